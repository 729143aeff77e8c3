/*
 * Lays out the desktop window: a header strip across the top, a navigation rail at the left and
 * the content beside it, all on a background the frame paints. Header, rail and content each sit
 * in a transparent scroll area, so a window smaller than their minimum sizes scrolls instead of
 * squeezing them. The frame is a theme scope that derives the desktop theme from the one above it.
 * The rail's buttons hold copies of colours, texts and actions, so a change of config, theme or
 * language builds them anew.
 */
#include <velmor/app/desktop_window_frame.hpp>

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QScrollArea>

#include <velmor/app/editor_theme.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/window_header.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::app {

namespace {

constexpr char32_t kHomeGlyph = 0xE2C2;      // house
constexpr char32_t kWorkflowGlyph = 0xE6EC;  // flow-arrow
constexpr char32_t kSettingsGlyph = 0xE272;  // gear-six

const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

// A scroll area that draws nothing of its own: what lies behind it shows through.
QScrollArea* clearScrollArea(QWidget* parent, QWidget* content, Qt::ScrollBarPolicy across, Qt::ScrollBarPolicy down) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  // The content follows the viewport's size but stops at its own minimum, and from there on the
  // bars, where allowed, take over.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(across);
  area->setVerticalScrollBarPolicy(down);
  area->setAutoFillBackground(false);
  area->viewport()->setAutoFillBackground(false);
  area->setWidget(content);
  // Has to follow setWidget, which turns the content's background fill on.
  content->setAutoFillBackground(false);
  return area;
}

// Holds one child inset by `inset` on both sides, filling the height.
class InsetRow final : public QWidget {
 public:
  explicit InsetRow(int inset) : inset_(inset) {}
  // Takes ownership of the child and deletes the one it replaces. Null just empties the row.
  void setChild(QWidget* child) {
    // Without this, passing the current child again would delete it and then use it.
    if (child == child_) return;
    delete child_;
    child_ = child;
    if (child_ == nullptr) return;
    child_->setParent(this);
    child_->show();
    place();
  }
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  void place() {
    // With an inset of 8, a row 200 wide gives the child x = 8 and width 184; below 16 the width
    // stays at 0.
    if (child_ != nullptr) child_->setGeometry(inset_, 0, std::max(0, width() - 2 * inset_), height());
  }
  int inset_;
  QWidget* child_ = nullptr;
};

}  // namespace

// The rail's three buttons in their column.
class DesktopWindowFrame::Rail final : public QWidget {
 public:
  static constexpr int kButton = 32;
  static constexpr int kEdge = 10;
  static constexpr int kGap = 8;

  explicit Rail(QWidget* parent) : QWidget(parent) {
    // 10 + 32 + 8 + 32 + 32 + 10 = 124, the height at which Settings touches the bottom of
    // Workflow without covering it.
    setMinimumHeight(kEdge + kButton + kGap + kButton + kButton + kEdge);
  }

  // Replaces the buttons instead of updating them, so pointers to old buttons are invalid
  // afterwards. The theme and texts are looked up from the rail's place in the widget tree.
  void rebuild(const Config& config) {
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    const auto& texts = textsOf(this);
    // Home has no flag of its own: it is selected when neither of the others is.
    const bool homeSelected = !config.settingsSelected && !config.workflowSelected;
    home_ = button(theme, "desktop-rail-home", kHomeGlyph, texts.navigationHome(), homeSelected, true, config.onHome);
    workflow_ = button(theme, "desktop-rail-workflow", kWorkflowGlyph, texts.workflow(), config.workflowSelected, true,
                       config.onWorkflow);
    settings_ = button(theme, "desktop-rail-settings", kSettingsGlyph, texts.settings(), config.settingsSelected, false,
                       config.onSettings);
    place();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  QWidget* button(const ui::ThemeData& theme, const char* key, char32_t glyph, const QString& tooltip, bool selected,
                  bool tinted, const std::function<void()>& action) {
    ui::AppStyledButton::Config c;
    c.style = ui::AppTheme::iconButtonStyle(theme);
    c.style.fixedSize = c.style.minimumSize = c.style.maximumSize = ui::Size{kButton, kButton};
    c.style.padding = ui::Insets{};
    c.style.iconSize = 20;
    c.style.shape = ui::Shape{ui::ShapeKind::roundedRectangle, 8, std::nullopt};
    // Home and Workflow are tinted while selected; Settings only takes the selected colour.
    if (!tinted) c.style.background = ui::StateValue<ui::Argb>(ui::kTransparent);
    c.glyph = glyph;
    c.selected = selected;
    c.tooltip = tooltip.toStdString();
    c.key = key;
    // An empty action becomes a function that does nothing, so the button has something to call.
    c.onPressed = action ? action : [] {};
    auto* b = new ui::AppStyledButton(std::move(c), this);
    b->show();
    return b;
  }
  void place() {
    // A resize can arrive before the first rebuild has made the buttons.
    if (home_ == nullptr) return;
    const int x = (width() - kButton) / 2;
    home_->setGeometry(x, kEdge, kButton, kButton);
    workflow_->setGeometry(x, kEdge + kButton + kGap, kButton, kButton);
    // Pinned to the bottom: y = 558 at a height of 600, and 82 at the minimum of 124, just where
    // Workflow ends (50 + 32).
    settings_->setGeometry(x, std::max(height(), minimumHeight()) - kEdge - kButton, kButton, kButton);
  }

  QWidget* home_ = nullptr;
  QWidget* workflow_ = nullptr;
  QWidget* settings_ = nullptr;
};

// A null content is replaced by an empty widget, so the code below and place can use content_
// without a check.
DesktopWindowFrame::DesktopWindowFrame(Config config, QWidget* header, QWidget* content, QWidget* parent)
    : ui::ThemeScope([](const ui::ThemeData& theme) { return EditorTheme::desktop(theme); }, parent),
      config_(std::move(config)),
      content_(content != nullptr ? content : new QWidget) {
  setObjectName(QStringLiteral("desktop-window-frame"));
  headerStrip_ = new QWidget(this);
  headerStrip_->setObjectName(QStringLiteral("desktop-window-header"));
  headerRow_ = new InsetRow(8);
  headerRow_->setMinimumWidth(kMinimumHeaderWidth);
  headerScroll_ = clearScrollArea(nullptr, headerRow_, Qt::ScrollBarAsNeeded, Qt::ScrollBarAlwaysOff);
  auto* padding = new native::WindowHeaderPadding(headerScroll_, headerStrip_);
  padding->setObjectName(QStringLiteral("desktop-window-header-padding"));

  rail_ = new Rail(nullptr);
  railScroll_ = clearScrollArea(this, rail_, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAsNeeded);
  railScroll_->setObjectName(QStringLiteral("desktop-navigation-rail"));

  contentContainer_ = new QWidget(this);
  contentContainer_->setObjectName(QStringLiteral("desktop-content-container"));
  // Raises the content's minimum width when it is too small but keeps a larger one.
  content_->setMinimumWidth(std::max(content_->minimumWidth(), kMinimumContentWidth));
  contentScroll_ = clearScrollArea(nullptr, content_, Qt::ScrollBarAsNeeded, Qt::ScrollBarAlwaysOff);
  // The point is the container's position within the frame and must stay equal to the one place
  // gives it. The pane is not stored; place reaches it as a child of the container.
  new shared::WindowHeaderPane(QPointF(kRailWidth + kContentInset, kHeaderHeight), contentScroll_, contentContainer_);

  setHeader(header);
  // Comes after the rail has joined the frame's tree, so that it finds the desktop theme.
  rail_->rebuild(config_);
  // The buttons take their colours when built: a new theme (each step of its fade) builds them again.
  onThemeChanged([this] { rail_->rebuild(config_); });
  place();
}

void DesktopWindowFrame::setConfig(Config config) {
  config_ = std::move(config);
  rail_->rebuild(config_);
}

// The row owns the header: setting another one deletes the previous.
void DesktopWindowFrame::setHeader(QWidget* header) {
  static_cast<InsetRow*>(headerRow_)->setChild(header);
  header_ = header;
}

void DesktopWindowFrame::changeEvent(QEvent* event) {
  ui::ThemeScope::changeEvent(event);
  // Tooltips are copied into the buttons as strings, so they do not follow the language by
  // themselves.
  if (event->type() == QEvent::LanguageChange) rail_->rebuild(config_);
}

void DesktopWindowFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Cards that paint their own backdrop are opaque: Qt leaves them out of this region.
  painter.fillRect(rect(), ui::toQColor(backgroundOf(theme())));
}

void DesktopWindowFrame::resizeEvent(QResizeEvent*) { place(); }

void DesktopWindowFrame::place() {
  const int w = width();
  const int h = height();
  headerStrip_->setGeometry(0, 0, w, kHeaderHeight);
  // The strip has no layout, so its children are stretched by hand.
  for (QWidget* child : headerStrip_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    child->setGeometry(0, 0, w, kHeaderHeight);
  railScroll_->setGeometry(0, kHeaderHeight, kRailWidth, std::max(0, h - kHeaderHeight));
  // The inset is taken off at both sides and at the bottom; at the top the content meets the
  // header directly. A window too small for this gives 0 rather than a negative size.
  contentContainer_->setGeometry(kRailWidth + kContentInset, kHeaderHeight,
                                 std::max(0, w - kRailWidth - 2 * kContentInset),
                                 std::max(0, h - kHeaderHeight - kContentInset));
  for (QWidget* child : contentContainer_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->setGeometry(contentContainer_->rect());
  }
}

}  // namespace velmor::app
