/*
 * Shows the agent providers as a scrolling list and swaps it for an editor page and back, fading
 * out, replacing the content at zero opacity and fading in again. Both pages live in one
 * transition widget, which carries the opacity effect. Changes to the stored settings rebuild the
 * list, while the state of the save operation drives the editor's saving look. Saves and switch
 * flips run as detached coroutines through named settings operations and report back only if the
 * panel still exists. From the start of the fade out to the end of the fade in, changing_ blocks
 * further page changes and switch flips, and mouse input is swallowed.
 */
#include <velmor/features/settings/agent_settings_panel.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "provider_editor.hpp"
#include "settings_widgets.hpp"
#include <velmor/features/settings/agent_provider_form.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/settings/settings_operation.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::settings {
namespace {

using integrations::agent::AgentApiType;
using integrations::agent::AgentProviderSettings;
using integrations::agent::agentSettingsProvider;
using velmor::settings::settingsOperationProvider;
using velmor::settings::SettingsOperationState;

constexpr char32_t kEditGlyph = 0xE3B4;
// Steps of 16 ms give about 60 opacity changes a second.
constexpr auto kFadeStep = std::chrono::milliseconds(16);
// The listener, the guards and the save itself must all use this one key, because the key selects
// which operation state they see.
const char* const kSaveOperation = "agent-save";

// Whatever is not one of the two tested types falls through to the last glyph, so a new API type
// shows that icon until it gets a branch here.
char32_t apiTypeGlyph(const std::string& stored) {
  const auto type = integrations::agent::agentApiTypeNamed(stored);
  if (type == AgentApiType::anthropicMessages) return 0xE74E;
  if (type == AgentApiType::openAiResponses) return 0xE7D2;
  return 0xE16C;
}

// One row of the provider list: its type's icon, name and models painted, the edit button and the
// switch as the only child controls (a list of a hundred providers builds few widgets).
class ProviderCard final : public QWidget {
 public:
  ProviderCard(const AgentProviderSettings& provider, std::function<void()> onEdit, std::function<void(bool)> onEnabled,
               QWidget* parent)
      : QWidget(parent), glyph_(apiTypeGlyph(provider.apiType)), name_(QString::fromStdString(provider.name)) {
    setObjectName(QString::fromStdString("agent-provider-" + provider.id));
    // The separator goes in only once there is text before it: models "a" and "b" give "a · b",
    // and a provider without models leaves the second line blank.
    for (const auto& model : provider.models) {
      models_ += (models_.isEmpty() ? QString() : QStringLiteral(" · ")) + QString::fromStdString(model.id);
    }
    // The painted name may be cut with an ellipsis, so the tooltip keeps the whole of it.
    setToolTip(name_);
    const l10n::AppLocalizations& texts = detail::textsOf(parent);
    edit_ = detail::iconButton(kEditGlyph, "agent-provider-edit-" + provider.id, texts.agentEditProvider(),
                               std::move(onEdit), this);
    ui::AppSwitch::Config enabled{provider.enabled, std::move(onEnabled), texts.agentEnableProvider().toStdString()};
    switch_ = new ui::AppSwitch(std::move(enabled), this);
    switch_->setObjectName(QString::fromStdString("agent-provider-enabled-" + provider.id));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  [[nodiscard]] QSize sizeHint() const override { return {320, kHeight}; }
  [[nodiscard]] QSize minimumSizeHint() const override { return {160, kHeight}; }

 protected:
  // Places the controls from the right edge inwards. In a card 320 wide with a switch 40 wide and
  // a button 32 wide, the switch starts at 280 and the button at 280 - 12 - 32 = 236. paintEvent
  // reads the button's position to find where the text must stop.
  void resizeEvent(QResizeEvent*) override {
    const QSize toggle = switch_->sizeHint();
    const QSize button = edit_->sizeHint();
    const int right = width() - toggle.width();
    switch_->setGeometry(right, (height() - toggle.height()) / 2, toggle.width(), toggle.height());
    edit_->setGeometry(right - 12 - button.width(), (height() - button.height()) / 2, button.width(), button.height());
  }
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter painter(this);
    painter.setPen(ui::toQColor(t.scheme.onSurface));
    painter.setFont(ui::iconFont(ui::IconFace::regular, 20));
    painter.drawText(QRect(0, 0, 20, height()), Qt::AlignCenter, ui::glyphText(glyph_));
    const int left = 32;
    // The text ends 12 before the edit button: a button at 236 leaves 236 - 12 - 32 = 192. In a
    // very narrow card the result would be negative, so it stops at 0.
    const int textWidth = std::max(0, edit_->x() - 12 - left);
    const QFont nameFont = ui::fontOf(t.textTheme.bodyMedium);
    const QFont modelsFont = ui::fontOf(t.textTheme.bodySmall);
    const int nameHeight = QFontMetrics(nameFont).height();
    const int modelsHeight = QFontMetrics(modelsFont).height();
    // Centres both lines and the gap of 2 as one block. With line heights 18 and 15 in a card 40
    // high, top is (40 - 18 - 2 - 15) / 2 = 2.
    const int top = (height() - nameHeight - 2 - modelsHeight) / 2;
    painter.setFont(nameFont);
    painter.drawText(QRect(left, top, textWidth, nameHeight), Qt::AlignLeading | Qt::AlignVCenter,
                     QFontMetrics(nameFont).elidedText(name_, Qt::ElideRight, textWidth));
    painter.setFont(modelsFont);
    painter.setPen(ui::toQColor(t.scheme.onSurfaceVariantOr()));
    painter.drawText(QRect(left, top + nameHeight + 2, textWidth, modelsHeight), Qt::AlignLeading | Qt::AlignVCenter,
                     QFontMetrics(modelsFont).elidedText(models_, Qt::ElideRight, textWidth));
  }

 private:
  static constexpr int kHeight = 40;
  char32_t glyph_;
  QString name_;
  QString models_;
  // Both controls are children of the card, so Qt deletes them with it.
  QWidget* edit_;
  ui::AppSwitch* switch_;
};

}  // namespace

AgentSettingsPanel::AgentSettingsPanel(providers::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container) {
  setObjectName(QStringLiteral("agent-settings-panel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("agent-settings-scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // The transition widget follows the viewport's width, so the pages reflow instead of scrolling
  // sideways.
  scroll_->setWidgetResizable(true);
  // A bar that is always there keeps the viewport equally wide for a short list and a long editor,
  // so the content does not shift when pages change.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  layout->addWidget(scroll_);
  // Created without a parent, because setWidget below hands its ownership to the scroll area.
  transition_ = new QWidget;
  transition_->setObjectName(QStringLiteral("agent-provider-page-transition"));
  transition_->setAutoFillBackground(false);
  auto* pages = new QVBoxLayout(transition_);
  pages->setContentsMargins(0, 0, 0, 0);
  scroll_->setWidget(transition_);
  // While the editor is up, a rebuild would replace it and lose what was typed. The change is not
  // lost: showPage rebuilds the list from the current settings on the way back.
  watches_.push_back(container_.listen(agentSettingsProvider, [this](const auto*, const auto&) {
    if (!editorShown_) rebuildList();
  }));
  watches_.push_back(container_.listen(settingsOperationProvider(kSaveOperation),
                                       [this](const SettingsOperationState*, const SettingsOperationState& s) {
                                         if (editor() != nullptr) editor_->setSaving(s.isLoading);
                                       }));
  rebuildList();
}

// Pending fade steps hold their own copy of alive_, so one that still fires after this sees false
// and does not touch the panel. The event filter may not be installed at this point, and removing
// it then does nothing.
AgentSettingsPanel::~AgentSettingsPanel() {
  *alive_ = false;
  if (timer_ != 0) clock().cancelTimer(timer_);
  QCoreApplication::instance()->removeEventFilter(this);
}

// Fades take the time, the timers and their cancelling from this one place: the theme scope's
// executor if there is one, otherwise the container's.
async::Executor& AgentSettingsPanel::clock() const {
  if (async::Executor* executor = ui::ThemeScope::executorOf(this)) return *executor;
  return container_.executor();
}

// Builds a new list page from the current settings and puts it in place of the current page. Cards
// appear only for a settled value: while the settings load or hold an error, the section has no
// cards and the add button gets a null callback.
void AgentSettingsPanel::rebuildList() {
  const auto& settings = container_.read(agentSettingsProvider);
  const l10n::AppLocalizations& t = detail::textsOf(this);
  const bool loaded = settings.value.has_value() && !settings.isLoading && !settings.hasError();
  std::vector<QWidget*> cards;
  if (loaded) {
    for (const AgentProviderSettings& provider : settings.value->providers) {
      // Each callback keeps its own copy of the provider, since the settings it was read from may
      // be replaced while the card is still shown.
      cards.push_back(new ProviderCard(
          provider, [this, provider] { showPage(true, provider); },
          [this, provider](bool enabled) { setProviderEnabled(provider, enabled); }, transition_));
    }
  }
  auto* add = detail::outlinedButton(QStringLiteral("+  ") + t.agentAddProvider(), "agent-add-provider",
                                     loaded ? std::function<void()>([this] { showPage(true, std::nullopt); }) : nullptr,
                                     transition_);
  auto* list = new SettingsPageSection({t.agentSettings(), std::move(cards), add}, transition_);
  list->setObjectName(QStringLiteral("agent-provider-list"));
  detail::replaceContent(transition_, page_, list);
}

// Starts the change to the editor or the list. A request is dropped while another change or a save
// runs, or when that page is already up. For the editor, a provider means edit it and nullopt
// means add a new one.
void AgentSettingsPanel::showPage(bool editor, std::optional<AgentProviderSettings> provider) {
  if (changing_ || container_.read(settingsOperationProvider(kSaveOperation)).isLoading) return;
  if (editor == editorShown_) return;
  changing_ = true;
  // A filter on the application sees the events of every object, so it is installed just for the
  // length of the change.
  QCoreApplication::instance()->installEventFilter(this);
  // The swap waits until the old page has faded to 0, so neither the jump to the top nor the new
  // content is seen. Until then editorShown_ keeps its old value, and a settings change can still
  // refresh the outgoing list.
  fade(1, 0, [this, editor, provider = std::move(provider)] {
    scroll_->verticalScrollBar()->setValue(0);
    editorShown_ = editor;
    // saveProvider takes the id from here, so this must match the provider the editor was opened
    // with.
    editing_ = provider;
    if (editor) {
      auto* page = new detail::ProviderEditor({provider, [this] { showPage(false, std::nullopt); },
                                               [this](const ProviderFormValue& value) { saveProvider(value); },
                                               container_.read(settingsOperationProvider(kSaveOperation)).isLoading},
                                              transition_);
      editor_ = page;
      editorGuard_ = page;
      detail::replaceContent(transition_, page_, page);
    } else {
      // Both editor pointers are cleared before rebuildList replaces the page, so that they do not
      // outlast the editor they point to.
      editor_ = nullptr;
      editorGuard_ = nullptr;
      rebuildList();
    }
    fade(0, 1, [this] {
      changing_ = false;
      QCoreApplication::instance()->removeEventFilter(this);
    });
  });
}

// Only one fade can run at a time, as its range, start, callback and timer are single fields.
// showPage keeps to this by starting the second fade from the first one's callback, when the first
// has no timer left.
void AgentSettingsPanel::fade(double from, double to, std::function<void()> done) {
  from_ = from;
  to_ = to;
  faded_ = std::move(done);
  start_ = clock().now();
  setOpacity(from);
  timer_ = clock().scheduleAfter(kFadeStep, [this, alive = alive_] {
    if (*alive) stepFade();
  });
}

// Sets the opacity from the time elapsed, not from the number of steps, so late timers do not
// lengthen a fade. A quarter of the way through a fade from 1 to 0, it is 1 + (0 - 1) * 0.25 =
// 0.75. The step schedules itself again until t reaches 1.
void AgentSettingsPanel::stepFade() {
  // This timer has fired, so its id must not be cancelled later.
  timer_ = 0;
  // A hidden panel runs no animation: it waits for the next step.
  const double t =
      isVisible()
          ? std::min(1.0, std::chrono::duration<double>(clock().now() - start_) / std::chrono::duration<double>(kFade))
          : 0.0;
  // Moving the start along while hidden lets the fade run its full length once the panel is
  // visible.
  if (!isVisible()) start_ = clock().now();
  setOpacity(from_ + (to_ - from_) * t);
  if (t < 1) {
    timer_ = clock().scheduleAfter(kFadeStep, [this, alive = alive_] {
      if (*alive) stepFade();
    });
    return;
  }
  // The callback is moved out and the field cleared before the call, because the callback may
  // start the next fade, which stores its own callback in faded_. Clearing it afterwards would
  // wipe that one, and the page change would never end.
  auto done = std::move(faded_);
  faded_ = nullptr;
  if (done) done();
}

void AgentSettingsPanel::setOpacity(double opacity) {
  opacity_ = opacity;
  // The effect is there only while a fade runs: at rest the page paints directly.
  if (opacity >= 1) {
    if (effect_ != nullptr) transition_->setGraphicsEffect(nullptr);  // deletes it
    effect_ = nullptr;
    return;
  }
  if (effect_ == nullptr) {
    // The transition widget owns the effect once it is set, so effect_ only refers to it.
    effect_ = new QGraphicsOpacityEffect(transition_);
    transition_->setGraphicsEffect(effect_);
  }
  effect_->setOpacity(opacity);
}

// Swallows presses, releases, double clicks and wheel turns aimed at the panel or its descendants
// while a page change runs. Other events, and those for widgets elsewhere, pass through.
bool AgentSettingsPanel::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (changing_ && widget != nullptr && (widget == this || isAncestorOf(widget))) return true;
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

namespace {

// The arguments are taken by value, since the coroutine outlives the call that started it. The
// after callback captures the bare panel, which is why it may run only once the QPointer has been
// checked.
async::Task<void> saveFlow(QPointer<AgentSettingsPanel> panel, providers::ProviderContainer* container,
                           integrations::agent::AgentProviderInput input, std::function<void(bool)> after) {
  // The action and the running task are named locals, so they stay in the coroutine frame until
  // the co_await is over.
  auto action = [container, input]() -> async::Task<void> {
    return container->notifier(agentSettingsProvider).upsertProvider(input);
  };
  auto running = container->notifier(settingsOperationProvider(kSaveOperation)).run(action);
  const bool saved = co_await running;
  if (!panel.isNull()) after(saved);
}

// Reports only a failure; success calls nothing back.
async::Task<void> enableFlow(QPointer<AgentSettingsPanel> panel, providers::ProviderContainer* container,
                             std::string id, bool enabled, std::function<void()> failed) {
  auto action = [container, id, enabled]() -> async::Task<void> {
    return container->notifier(agentSettingsProvider).setProviderEnabled(id, enabled);
  };
  // The provider's id is part of the key, so each provider has its own operation state and one
  // switch does not hold up another.
  auto running = container->notifier(settingsOperationProvider("agent-enable-" + id)).run(action);
  const bool done = co_await running;
  if (!done && !panel.isNull()) failed();
}

}  // namespace

void AgentSettingsPanel::saveProvider(const ProviderFormValue& value) {
  if (container_.read(settingsOperationProvider(kSaveOperation)).isLoading) return;
  // The input is filled by position, so the order must match the struct's fields. The id comes
  // from editing_ and is nullopt when a new provider is being added.
  integrations::agent::AgentProviderInput input{value.apiKey,  value.apiType,
                                                value.baseUrl, editing_ ? std::optional(editing_->id) : std::nullopt,
                                                value.models,  value.name};
  saveFlow(QPointer<AgentSettingsPanel>(this), &container_, std::move(input), [this](bool saved) {
    if (saved) {
      // showPage refuses while the save operation is loading, so this relies on the operation
      // having ended by the time its result arrives.
      showPage(false, std::nullopt);
    } else {
      showFailure();
    }
  }).detach();
}

// A flip is ignored during a page change or while an earlier one for the same provider still runs.
void AgentSettingsPanel::setProviderEnabled(const AgentProviderSettings& provider, bool enabled) {
  if (changing_) return;
  if (container_.read(settingsOperationProvider("agent-enable-" + provider.id)).isLoading) return;
  enableFlow(QPointer<AgentSettingsPanel>(this), &container_, provider.id, enabled, [this] {
    showFailure();
    rebuildList();  // the switch goes back to the stored flag
  }).detach();
}

// Without a notification host above the panel, nothing is shown.
void AgentSettingsPanel::showFailure() {
  if (auto* host = shared::ErrorNotificationHost::maybeOf(this)) {
    host->show(shared::ErrorNotification{detail::textsOf(this).agentSaveSettingsFailed(), std::nullopt, true, {}, {}});
  }
}

}  // namespace velmor::features::settings
