/*
 * Works out which assistant model is current and usable, and shows that choice in a docked picker
 * and in a round floating button. agentModelState filters the configured providers, takes the
 * current ids from the conversation or else from the settings, and derives the flags that the
 * widgets' config carries. Both widgets build their menu from the same entry builder and report
 * presses through callbacks in that config. A new config rebuilds the child controls only when its
 * state or lock differs, and a language change rebuilds them too.
 */
#include "velmor/features/assistant/agent_model_choice.hpp"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include "agent_panel_parts.hpp"
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

constexpr double kPickerMenuWidth = 220;
constexpr double kPickerMenuHeight = 320;
constexpr double kFloatingMenuWidth = 262;
constexpr double kFloatingMenuHeight = 200;
constexpr int kCaretSize = 14;

// A provider counts only if its stored type name is one that the ia library recognises; an unknown
// name yields an empty optional and so false.
bool usableType(const std::string& apiType) { return ia::agentApiTypeNamed(apiType).has_value(); }

// The result points into `providers`, so it lives only as long as that vector stays unchanged. A
// missing provider id or model id gives null.
const ia::AgentModelSettings* findModel(const std::vector<ia::AgentProviderSettings>& providers,
                                        const std::optional<std::string>& providerId,
                                        const std::optional<std::string>& modelId) {
  if (!providerId || !modelId) return nullptr;
  for (const ia::AgentProviderSettings& provider : providers) {
    if (provider.id != *providerId) continue;
    for (const ia::AgentModelSettings& model : provider.models) {
      if (model.id == *modelId) return &model;
    }
    // The first provider with the right id settles the search: if it lacks the model, later
    // providers are not tried, even where they list the same model id.
    return nullptr;
  }
  return nullptr;
}

// The menu's entries: the providers' names and models, then a divider and "Configure models".
std::vector<QWidget*> modelEntries(const AgentModelMenuConfig& config, const QWidget* context, bool sessionLabel) {
  // The entries are created without a parent and handed over as raw pointers; nothing here keeps
  // hold of them.
  const l10n::AppLocalizations& texts = detail::panelTexts(context);
  std::vector<QWidget*> entries;
  if (sessionLabel && config.state.conversationBound) {
    entries.push_back(new ui::AppMenuLabel(detail::utf8(texts.agentModelChangeSession())));
  }
  for (const ia::AgentProviderSettings& provider : config.state.providers) {
    entries.push_back(new ui::AppMenuLabel(provider.name));
    for (const ia::AgentModelSettings& model : provider.models) {
      ui::AppMenuItem::Config item;
      item.label = model.id;
      item.selected = config.state.isCurrent(provider.id, model.id);
      // Callback and ids are captured by copy, because the loop's references end with this call
      // while the entry is pressed later. An empty callback makes the press do nothing.
      item.onPressed = [choose = config.onChoose, providerId = provider.id, modelId = model.id] {
        if (choose) choose(providerId, modelId);
      };
      auto* entry = new ui::AppMenuItem(std::move(item));
      // Both ids go into the name, since two providers may offer the same model id: provider "p1"
      // with model "m1" gives "agent-model-p1-m1".
      entry->setObjectName(QString::fromStdString("agent-model-" + provider.id + "-" + model.id));
      entries.push_back(entry);
    }
  }
  entries.push_back(new ui::AppMenuSeparator);
  ui::AppMenuItem::Config configure;
  configure.label = detail::utf8(texts.agentConfigureModel());
  configure.onPressed = [open = config.onConfigure] {
    if (open) open();
  };
  auto* item = new ui::AppMenuItem(std::move(configure));
  item->setObjectName(QStringLiteral("agent-model-configure"));
  entries.push_back(item);
  return entries;
}

// Reading modelId without a check relies on hasCurrentModel being true only when the id is set.
// agentModelState keeps that rule, because findModel fails without an id; a state filled in by
// hand must keep it too.
QString currentModelText(const AgentModelState& state, const QString& none) {
  return state.hasCurrentModel ? QString::fromStdString(*state.modelId) : none;
}

}  // namespace

// Returns copies, so the result does not depend on how long `settings` lives. A provider that is
// enabled but has no models is dropped, and null settings give an empty list. The settings' own
// `enabled` flag is not looked at here.
std::vector<ia::AgentProviderSettings> usableAgentProviders(const ia::AgentSettingsState* settings) {
  std::vector<ia::AgentProviderSettings> usable;
  if (settings == nullptr) return usable;
  for (const ia::AgentProviderSettings& provider : settings->providers) {
    if (provider.enabled && usableType(provider.apiType) && !provider.models.empty()) usable.push_back(provider);
  }
  return usable;
}

AgentModelState agentModelState(const AgentModelInputs& in) {
  AgentModelState state;
  state.providers = usableAgentProviders(in.settings);
  // The conversation's ids win outright: if it has none, the selected ids from the settings are
  // not used in their place.
  if (in.conversation != nullptr) {
    state.providerId = in.conversation->providerId;
    state.modelId = in.conversation->modelId;
  } else if (in.settings != nullptr) {
    state.providerId = in.settings->selectedProviderId;
    state.modelId = in.settings->selectedModelId;
  }
  // Searched in the filtered list, so a chosen model whose provider has since been disabled no
  // longer counts as current, although its ids stay in the state.
  state.hasCurrentModel = findModel(state.providers, state.providerId, state.modelId) != nullptr;
  // A selected conversation binds the state even while its data is null, unless a draft model is
  // in use. With conversation null, conversationSelected true and usingDraftModel false, the state
  // is bound and `available` comes out false.
  state.conversationBound = in.conversation != nullptr || (in.conversationSelected && !in.usingDraftModel);
  if (state.conversationBound) {
    state.available =
        in.conversation != nullptr && in.settings != nullptr && in.settings->enabled && state.hasCurrentModel;
  } else {
    // Without a bound conversation the caller's runtime flag alone decides; hasCurrentModel has no
    // part in it.
    state.available = in.runtimeAvailable;
  }
  return state;
}

std::ostream& operator<<(std::ostream& out, const AgentModelState& s) {
  out << "AgentModelState(providers: " << s.providers.size() << ", current: " << s.providerId.value_or("null") << "/"
      << s.modelId.value_or("null") << ", hasCurrentModel: " << s.hasCurrentModel
      << ", conversationBound: " << s.conversationBound << ", available: " << s.available << ")";
  return out;
}

// The conversation id takes precedence over the draft key. Project "a" with only draft "d1" gives
// "agent-model-a-d1"; with no ids at all the key is "agent-model-null-new".
std::string agentModelOperationKey(const std::optional<std::string>& projectId,
                                   const std::optional<std::string>& conversationId,
                                   const std::optional<std::string>& draftKey) {
  return "agent-model-" + projectId.value_or("null") + "-" + conversationId.value_or(draftKey.value_or("new"));
}

// --- the docked picker ---------------------------------------------------------------------------

AgentModelPicker::AgentModelPicker(AgentModelMenuConfig config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  rebuild();
}

void AgentModelPicker::setConfig(AgentModelMenuConfig config) {
  // Compared before the move below, which empties `config`. Callbacks are left out of the
  // comparison; new ones still take effect without a rebuild, because the control's lambdas read
  // config_ through `this`.
  const bool same = config.state == config_.state && config.locked == config_.locked;
  config_ = std::move(config);
  if (!same) rebuild();
}

bool AgentModelPicker::menuOpen() const { return menu_ != nullptr && menu_->isOpen(); }

// Does nothing while locked, or when there are no providers and therefore no menu.
void AgentModelPicker::press() {
  if (config_.locked || menu_ == nullptr) return;
  menu_->toggle();
}

std::vector<QWidget*> AgentModelPicker::entries() const { return modelEntries(config_, this, true); }

void AgentModelPicker::rebuild() {
  // control_ is the same object as menu_ or trigger_, depending on the branch taken last time, so
  // all three are cleared along with the delete to leave no stale pointer.
  delete control_;
  control_ = nullptr;
  trigger_ = nullptr;
  menu_ = nullptr;
  const ui::ThemeData& t = ui::AppTheme::of(parentWidget() != nullptr ? parentWidget() : this);
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  // With nothing to choose from, a plain button leads to the configuration. menu_ stays null,
  // which is what menuOpen and press test for.
  if (config_.state.providers.empty()) {
    ui::AppToolbarDropdownButton::Config button;
    button.key = "agent-configure-model";
    button.style = detail::controlButtonStyle(t);
    button.onPressed = [this] {
      if (config_.onConfigure) config_.onConfigure();
    };
    button.child = new detail::TriggerLabel(texts.agentConfigureModel(), detail::PanelGlyphs::configure, false,
                                            kCaretSize, nullptr);
    auto* configure = new ui::AppToolbarDropdownButton(std::move(button), this);
    control_ = configure;
    trigger_ = configure;
  } else {
    ui::AppDropdownMenu::Config menu;
    menu.items = [this] { return entries(); };
    menu.enabled = !config_.locked;
    menu.minWidth = kPickerMenuWidth;
    menu.maxHeight = kPickerMenuHeight;
    const ui::ButtonStyle style = detail::controlButtonStyle(t);
    const QString text = currentModelText(config_.state, texts.agentSelectModel());
    // Style and text are captured by value because they are locals of rebuild. The toggle passed
    // in is ignored: the button goes through press, so the lock check there applies to it as well.
    menu.builder = [this, style, text](QWidget* parent, std::function<void()>) -> QWidget* {
      ui::AppToolbarDropdownButton::Config button;
      button.key = "agent-model-picker";
      button.style = style;
      button.onPressed = [this] { press(); };
      button.child = new detail::TriggerLabel(text, std::nullopt, true, kCaretSize, nullptr);
      auto* trigger = new ui::AppToolbarDropdownButton(std::move(button), parent);
      trigger_ = trigger;
      return trigger;
    };
    menu_ = new ui::AppDropdownMenu(std::move(menu), this);
    control_ = menu_;
  }
  control_->setGeometry(rect());
  // A child created after its parent is already visible stays hidden until it is shown explicitly.
  control_->show();
  updateGeometry();
}

QSize AgentModelPicker::sizeHint() const { return control_ != nullptr ? control_->sizeHint() : QSize(); }

// Zero width lets a layout squeeze the picker as far as it needs, while the height stays that of
// the control.
QSize AgentModelPicker::minimumSizeHint() const { return {0, control_ != nullptr ? control_->sizeHint().height() : 0}; }

void AgentModelPicker::resizeEvent(QResizeEvent*) {
  if (control_ == nullptr) return;
  // Left-aligned in the room it is given, never wider than it needs.
  control_->setGeometry(0, 0, std::min(width(), control_->sizeHint().width()), height());
}

void AgentModelPicker::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The trigger's text is fixed at build time, so a new language needs new controls.
  if (event->type() == QEvent::LanguageChange) rebuild();
}

// --- the floating button -------------------------------------------------------------------------

FloatingAgentModelButton::FloatingAgentModelButton(AgentModelMenuConfig config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  rebuild();
}

void FloatingAgentModelButton::setConfig(AgentModelMenuConfig config) {
  const bool same = config.state == config_.state && config.locked == config_.locked;
  config_ = std::move(config);
  if (!same) rebuild();
}

bool FloatingAgentModelButton::menuOpen() const { return menu_ != nullptr && menu_->isOpen(); }

// Passes false, so the session label is left out here even when the state is bound to a
// conversation.
std::vector<QWidget*> FloatingAgentModelButton::entries() const { return modelEntries(config_, this, false); }

// Unlike the docked picker, this builds a menu even without providers; its entries are then just
// the divider and the configure item.
void FloatingAgentModelButton::rebuild() {
  delete menu_;
  trigger_ = nullptr;
  const ui::ThemeData& t = ui::AppTheme::of(parentWidget() != nullptr ? parentWidget() : this);
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  ui::AppDropdownMenu::Config menu;
  menu.items = [this] { return entries(); };
  menu.enabled = !config_.locked;
  menu.minWidth = kFloatingMenuWidth;
  menu.maxHeight = kFloatingMenuHeight;
  const QString tooltip = currentModelText(config_.state, texts.agentConfigureModel());
  // Order matters: the icon size rules replace the minimum size and padding of the text button
  // style but keep its foreground, then the circle is set, and styleFor receives the finished
  // combination.
  ui::ButtonStyle style = detail::withControlIcon(detail::controlButtonStyle(t));
  style.shape = ui::Shape{ui::ShapeKind::circle, 0, std::nullopt};
  style = ui::AppToolbarDropdownButton::styleFor(t, style);
  menu.builder = [this, style, tooltip](QWidget* parent, std::function<void()> toggle) -> QWidget* {
    auto* trigger = detail::iconButton("floating-agent-model-picker", detail::PanelGlyphs::model, tooltip, style,
                                       std::move(toggle), parent);
    trigger_ = trigger;
    return trigger;
  };
  menu_ = new ui::AppDropdownMenu(std::move(menu), this);
  menu_->setGeometry(rect());
  menu_->show();
  updateGeometry();
}

// A fixed square from the composer's icon size, independent of the menu and the model name, which
// appears only in the tooltip.
QSize FloatingAgentModelButton::sizeHint() const {
  const int size = AppComposerStyle::controlIcon().size;
  return {size, size};
}

void FloatingAgentModelButton::resizeEvent(QResizeEvent*) {
  if (menu_ != nullptr) menu_->setGeometry(rect());
}

void FloatingAgentModelButton::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) rebuild();
}

}  // namespace velmor::features::assistant
