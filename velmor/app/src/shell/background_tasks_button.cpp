/*
 * Shows a button that opens a popover of background tasks, with a dot on it while work is going
 * on. Two selectors reduce their sources to a yes or no, one for running tasks in the registry and
 * one for downloads, and both lead to showBadge, which combines them. The button itself, its
 * popover and the dot are children placed by hand on resize.
 */
#include <velmor/app/background_tasks_button.hpp>

#include <algorithm>

#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::app {
namespace {

constexpr char32_t kTasksGlyph = 0xEADC;  // list-checks
constexpr int kBadgeSize = 8;             // the dot and its ring
constexpr int kBadgeInset = 3;

// Falls back to English when the widget has no localization context above it.
QString tasksTooltip(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return texts->backgroundTasks();
  return l10n::lookupAppLocalizations(l10n::AppLocale("en")).backgroundTasks();
}

}  // namespace

// The dot: the theme's primary colour inside a ring of the surface, so it reads over the glyph.
class BackgroundTasksButton::Badge final : public QWidget {
 public:
  explicit Badge(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("background-tasks-badge"));
    // The dot lies over the button, so clicks on it have to fall through to what is beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(kBadgeSize, kBadgeSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::toQColor(t.scheme.surface));
    p.drawEllipse(QRectF(0, 0, kBadgeSize, kBadgeSize));
    p.setBrush(ui::toQColor(t.scheme.primary));
    // Inset by 1.5 on each side, the 8 pixel ring leaves a dot 5 pixels across.
    p.drawEllipse(QRectF(1.5, 1.5, kBadgeSize - 3, kBadgeSize - 3));
  }
};

BackgroundTasksButton::BackgroundTasksButton(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("background-tasks"));
  ui::AppPopover::Config pop;
  pop.width = kPopoverWidth;
  pop.maxHeight = kPopoverMaxHeight;
  pop.padding = ui::Insets::all(kPopoverPadding);
  pop.alignEnd = config_.alignEnd;
  pop.builder = [](QWidget* host, std::function<void()> toggle) -> QWidget* {
    ui::AppStyledButton::Config c;
    c.style = ui::AppTheme::iconButtonStyle(ui::AppTheme::of(host));
    // All three sizes are set alike so that neither the content nor the base style can stretch or
    // shrink the button.
    c.style.fixedSize = c.style.minimumSize = c.style.maximumSize = ui::Size{kButtonSize, kButtonSize};
    c.style.padding = ui::Insets{};
    c.style.iconSize = kIconSize;
    c.style.shape = ui::Shape{ui::ShapeKind::roundedRectangle, 6, std::nullopt};
    c.glyph = kTasksGlyph;
    c.tooltip = tasksTooltip(host).toStdString();
    c.key = "background-tasks-button";
    c.onPressed = std::move(toggle);
    return new ui::AppStyledButton(std::move(c), host);
  };
  // Without a content function the popover still gets a named, empty widget rather than null.
  pop.content = [this]() -> QWidget* {
    if (config_.content) return config_.content();
    auto* slot = new QWidget;
    slot->setObjectName(QStringLiteral("background-tasks-content"));
    return slot;
  };
  popover_ = new ui::AppPopover(std::move(pop), this);
  badge_ = new Badge(this);
  badge_->hide();

  workspace::BackgroundTaskRegistry* registry = config_.registry.get();
  // A null registry counts as nothing running. Going from one task to three leaves the value true.
  running_ = new shared::ListenableSelector<bool>(
      registry, [registry] { return registry != nullptr && registry->runningCount() > 0; },
      [this](const bool&) { showBadge(); }, this);
  // The selector's function keeps its own copy of the callable, which may be empty and then counts
  // as no download.
  const Downloads downloads = config_.downloads;
  downloading_ = new shared::ListenableSelector<bool>(
      downloads.notifier, [downloads] { return downloads.running && downloads.running(); },
      [this](const bool&) { showBadge(); }, this);
  // The selectors are widgets just to live in the parent's tree, so they are given no area.
  for (QWidget* selector : {static_cast<QWidget*>(running_), static_cast<QWidget*>(downloading_)}) {
    selector->setFixedSize(0, 0);
  }
  // Sets the first state. It reads both selectors, so it has to come after both are created.
  showBadge();
  setFixedSize(kButtonSize, kButtonSize);
}

BackgroundTasksButton::~BackgroundTasksButton() = default;

// The returned function refers to the repository without owning it, so the repository must outlive
// every copy of the result.
BackgroundTasksButton::Downloads BackgroundTasksButton::downloadsOf(
    integrations::runtime::ProcessingResourceRepository& repository) {
  return {&repository, [&repository] {
            if (repository.subtitleDownloading()) return true;
            const auto installs = repository.installs();
            return std::ranges::any_of(installs, [](const integrations::runtime::ProcessingResourceInstall& install) {
              return install.state == integrations::runtime::ProcessingResourceState::downloading;
            });
          }};
}

// Asks for the dot's own hidden flag: isVisible would also be false whenever the button's window
// is not on screen.
bool BackgroundTasksButton::badgeVisible() const noexcept { return !badge_->isHidden(); }

void BackgroundTasksButton::showBadge() {
  badge_->setVisible(running_->value() || downloading_->value());
  badge_->raise();
}

void BackgroundTasksButton::resizeEvent(QResizeEvent*) {
  popover_->setGeometry(rect());
  // Measured from the right edge: at a width of 32 the dot sits at x = 32 - 8 - 3 = 21, y = 3.
  badge_->move(width() - kBadgeSize - kBadgeInset, kBadgeInset);
}

}  // namespace velmor::app
