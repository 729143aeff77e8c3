/*
 * Lays out and runs a floating chat card that is anchored to the bottom of its widget, with a
 * conversation region that slides open above a composer row. reveal_, from 0 to 1, sets the
 * region's height through layoutPanel() and is moved by the animation or by dragging the strip.
 * Whether the conversation is open belongs to the owner: toggle() only asks, and the answer
 * arrives through setConfig(), which starts the animation. Chat, project, navigation and input
 * listeners feed the refresh methods, which derive what the widgets show from config_, chrome_ and
 * model_. Reference validation and scrolling to the end are put off until after a frame and
 * merged.
 */
#include "velmor/features/assistant/floating_agent_panel.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QEasingCurve>
#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>

#include "agent_panel_parts.hpp"
#include "agent_panel_state.hpp"
#include <velmor/features/assistant/agent_attachments.hpp>
#include <velmor/features/assistant/agent_message_list.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/composer_suggestion_surface.hpp>
#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/features/assistant/composer_triggers.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

constexpr int kPanelHeaderHeight = 40;
// One more than the header height. layoutPanel() keeps the content at least this tall, so while
// the region is lower than that its edge cuts the content off and the header is not squeezed.
constexpr int kMinimumContent = 41;
constexpr int kStripInset = 22;
constexpr int kStripHeight = 8;
constexpr int kBarWidth = 28;
constexpr int kBarHeight = 2;
constexpr int kRadius = 22;
constexpr int kInset = 8;
constexpr int kPendingAttachmentGap = 6;
constexpr int kTitleCaret = 16;
constexpr double kMenuWidth = 262;
constexpr double kMenuHeight = 200;
constexpr int kFloatingFieldLines = 5;
constexpr int kFloatingFieldMinimum = 28;

// The pending attachments in rows, 6 apart.
class AttachmentWrap final : public QWidget {
 public:
  explicit AttachmentWrap(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("floating-agent-attachments"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The height depends on how many rows the items need at a given width, so the surrounding
    // column has to ask heightForWidth().
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // Takes ownership of the items and deletes the previous ones, so pointers to earlier items must
  // not be used after this call.
  void setItems(std::vector<QWidget*> items) {
    for (QWidget* item : items_) delete item;
    items_ = std::move(items);
    for (QWidget* item : items_) {
      item->setParent(this);
      item->show();
    }
    updateGeometry();
    place();
  }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  // Runs the same flow calculation as place(), so the height reserved by the column matches the
  // rows actually placed.
  [[nodiscard]] int heightForWidth(int width) const override {
    int height = 0;
    (void)detail::flowRects(sizes(), width, kPendingAttachmentGap, false, height);
    return height;
  }
  [[nodiscard]] QSize sizeHint() const override { return {width(), heightForWidth(std::max(width(), 1))}; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  [[nodiscard]] std::vector<QSize> sizes() const {
    std::vector<QSize> sizes;
    for (const QWidget* item : items_) sizes.push_back(item->sizeHint());
    return sizes;
  }
  void place() {
    int height = 0;
    const std::vector<QRect> rects = detail::flowRects(sizes(), width(), kPendingAttachmentGap, false, height);
    // Relies on flowRects() giving one rectangle per size, in the same order.
    for (std::size_t i = 0; i < items_.size(); ++i) items_[i]->setGeometry(rects[i]);
  }
  std::vector<QWidget*> items_;
};

// A row that reports its new size to whoever lays it out.
class ReportingWidget final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    // A layout request from inside the row changes its size hint. updateGeometry() passes that on
    // to the layout or parent outside, after the base class has handled the event.
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return handled;
  }
};

// The panel's surface: a rounded card in the theme's surface colour.
class Material final : public QWidget {
 public:
  explicit Material(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("floating-agent-material")); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.fillPath(path, ui::toQColor(ui::AppTheme::of(this).scheme.surface));
  }
};

}  // namespace

// The grab strip: a short bar on the top edge over the whole width of the resize handle. A press
// that ends without movement is a tap and toggles the conversation.
class FloatingAgentPanel::Strip final : public QWidget {
 public:
  explicit Strip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("floating-agent-grab-strip"));
    ui::setAccessibleRole(this, 0x2B);  // QAccessible::PushButton
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ui::ThemeData& t = ui::AppTheme::of(this);
    // Centres the bar in both directions. A strip 300 wide and 8 high puts it at x 136 and y 3.
    const QRectF bar((width() - kBarWidth) / 2.0, (height() - kBarHeight) / 2.0, kBarWidth, kBarHeight);
    QPainterPath path;
    path.addRoundedRect(bar, kBarHeight / 2.0, kBarHeight / 2.0);
    p.fillPath(path, ui::toQColor(ui::alphaScaled(t.scheme.onSurface, 0.28)));
  }
};

// The order matters here. The widgets and choice_ must exist before listeners are added and
// refresh() runs, because the callbacks use them without checking for null.
FloatingAgentPanel::FloatingAgentPanel(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent),
      container_(container),
      config_(std::move(config)),
      projects_(container.read(composerProjectsProvider)),
      media_(container.read(agentPanelMediaViewsProvider)),
      navigation_(container.read(agentConversationNavigationProvider)) {
  setObjectName(QStringLiteral("floating-agent-panel"));
  // From here on config_.input is not null, and setConfig() keeps it that way, so the other
  // methods use it unchecked.
  if (!config_.input) config_.input = std::make_shared<ComposerDocumentController>();
  // The first state is shown at once, without an animation.
  reveal_ = config_.conversationOpen ? 1 : 0;
  animation_ = new QVariantAnimation(this);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setReveal(v.toDouble()); });
  choice_ = std::make_unique<detail::PanelModelChoice>(container_, this, true, [this] { refresh(); });
  build();
  bindComposer();
  inputListener_ = config_.input->addListener([this] {
    refreshComposer();
    scheduleValidation();
  });
  // A change in the projects can alter the suggestions, the import state, the attachment views and
  // the validity of references, so all of these are brought up to date.
  if (projects_)
    projectsListener_ = projects_->addListener([this] {
      refreshSurface();
      refreshComposer();
      scheduleValidation();
    });
  watchNavigation();
  watchChat();
  refresh();
  setReachable(config_.conversationOpen);
  applyStyle();
  scheduleValidation();
}

FloatingAgentPanel::~FloatingAgentPanel() {
  // The animation and the listeners call back into this object, so they are stopped or removed
  // before its members go.
  animation_->stop();
  chat_.close();
  unbindComposer();
  if (inputListener_ != 0) config_.input->removeListener(inputListener_);
  if (projects_ && projectsListener_ != 0) projects_->removeListener(projectsListener_);
  if (navigation_ && navigationListener_ != 0) navigation_->removeListener(navigationListener_);
}

// A selected conversation takes precedence. The draft key identifies the chat only while no
// conversation is selected.
std::optional<std::string> FloatingAgentPanel::draftKey() const {
  if (config_.selection.selectedId) return std::nullopt;
  return config_.selection.draftKey;
}

// Without a project there is no chat, and watchChat(), send(), resume() and stop() all treat the
// empty key as nothing to act on.
std::optional<ChatKey> FloatingAgentPanel::chatKey() const {
  const std::optional<std::string> project = projectId();
  if (!project) return std::nullopt;
  return ChatKey{*project, config_.selection.selectedId, draftKey()};
}

ComposerTextField* FloatingAgentPanel::field() const noexcept { return surface_ ? surface_->field() : nullptr; }
QLabel* FloatingAgentPanel::errorLabel() const noexcept { return error_; }
QWidget* FloatingAgentPanel::grabStrip() const noexcept { return strip_; }
QLabel* FloatingAgentPanel::invalidReferenceNote() const noexcept { return invalid_; }

// An import counts whether this panel's composer started it or the project store reports one for
// the same project.
bool FloatingAgentPanel::importing() const {
  if (config_.composer && config_.composer->importing()) return true;
  const std::optional<std::string> project = projectId();
  if (!project || !projects_) return false;
  return projects_->importLoading(*project);
}

// The store's assets are used only while its active project is the one in config_. Otherwise they
// would belong to another project, and the copy in config_ is returned instead.
std::vector<project::AssetDocument> FloatingAgentPanel::liveAssets() const {
  if (projects_) {
    if (std::optional<AssistantProjectState> state = projects_->state();
        state && state->activeProjectId == config_.projectState.activeProjectId) {
      return std::move(state->assets);
    }
  }
  return config_.projectState.assets;
}

// The loaded conversation's title comes first, then the title in the navigation list, which covers
// a selected conversation that has not loaded yet. The last resort is the text for a new
// conversation.
QString FloatingAgentPanel::title() const {
  if (chrome_.conversation) return QString::fromStdString(chrome_.conversation->title);
  if (navigation_ && config_.selection.selectedId && projectId()) {
    if (const auto listed = navigation_->conversations(*projectId())) {
      for (const ConversationMetadata& c : *listed) {
        if (c.id == *config_.selection.selectedId) return QString::fromStdString(c.title);
      }
    }
  }
  return detail::panelTexts(this).agentNewConversation();
}

// material_ starts without a parent because buildRoot() places it. buildRoot() runs last, since it
// ends in layoutPanel(), which uses every widget made before it.
void FloatingAgentPanel::build() {
  material_ = new Material(nullptr);
  region_ = new QWidget(material_);
  region_->setObjectName(QStringLiteral("floating-agent-conversation-region"));
  buildContent();
  divider_ = new QWidget(region_);
  divider_->setObjectName(QStringLiteral("floating-agent-input-divider"));
  divider_->setAutoFillBackground(true);
  buildBottom();
  strip_ = new Strip(material_);
  shared::WorkspaceResizeHandle::Config handle;
  handle.axis = Qt::Vertical;
  handle.direction = -1;
  handle.onStart = [this] { startResize(); };
  handle.onChanged = [this](double size) { dragTo(size); };
  handle.onEnd = [this] { finishResize(); };
  handle_ = new shared::WorkspaceResizeHandle(std::move(handle), container_.executor(), strip_);
  handle_->setObjectName(QStringLiteral("floating-agent-resize-handle"));
  buildRoot();
}

void FloatingAgentPanel::buildContent() {
  content_ = new QWidget(region_);
  content_->setObjectName(QStringLiteral("floating-agent-conversation"));
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  collapse_ = detail::iconButton(
      "floating-agent-collapse", detail::PanelGlyphs::collapse, texts.agentCollapseConversation(),
      detail::controlIconStyle(), [this] { toggle(); }, content_);
  dock_ = detail::iconButton(
      "floating-agent-dock", detail::PanelGlyphs::dock, texts.agentDock(), detail::controlIconStyle(),
      [this] {
        if (config_.onDock) config_.onDock();
      },
      content_);
  buildMenu();
  AgentMessageList::Config list;
  list.form = AgentMessageForm::floating;
  list.container = &container_;
  list.reply = {projectId(), config_.selection.selectedId, draftKey()};
  if (media_) list.previews = media_->previews;
  list_ = new AgentMessageList(std::move(list), content_);
  list_->setObjectName(QStringLiteral("floating-agent-messages"));
  list_->onContentChanged = [this] {
    // nearEnd_ holds the position from the last scroll, before the content changed. A reader who
    // has scrolled up is therefore not pulled down by new content.
    if (nearEnd_) followAfterFrame();
  };
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { nearEnd_ = list_->distanceToEnd() < kFollowDistance; });
}

// The title is fixed into the trigger when the menu is built, so a new title needs a new menu.
// shownTitle_ records it for the comparison in refreshHeader().
void FloatingAgentPanel::buildMenu() {
  delete menu_;
  titleTrigger_ = nullptr;
  shownTitle_ = title();
  ui::AppDropdownMenu::Config menu;
  menu.minWidth = kMenuWidth;
  menu.maxHeight = kMenuHeight;
  // The entries are made when the menu asks for them, so they read the conversations and the
  // selection as they are then, not as they were when the menu was built.
  menu.items = [this] {
    std::vector<QWidget*> entries;
    ui::AppMenuItem::Config fresh;
    fresh.label = detail::utf8(detail::panelTexts(this).agentNewConversation());
    // The handlers hold their own copy of navigation_ instead of this, so they do not depend on
    // the panel when pressed.
    fresh.onPressed = [navigation = navigation_] {
      if (navigation) navigation->newConversation();
    };
    auto* first = new ui::AppMenuItem(std::move(fresh));
    first->setObjectName(QStringLiteral("floating-agent-new-conversation"));
    entries.push_back(first);
    const std::optional<std::string> project = projectId();
    // Without navigation or a project the menu offers just the entry for a new conversation.
    if (!navigation_ || !project) return entries;
    for (const ConversationMetadata& c :
         navigation_->conversations(*project).value_or(std::vector<ConversationMetadata>{})) {
      ui::AppMenuItem::Config item;
      item.label = c.title;
      item.selected = c.id == config_.selection.selectedId;
      item.onPressed = [navigation = navigation_, c] {
        navigation->activate(c);
        navigation->rememberSelection(c);
      };
      auto* entry = new ui::AppMenuItem(std::move(item));
      entry->setObjectName(QString::fromStdString("floating-agent-conversation-" + c.id));
      entries.push_back(entry);
    }
    return entries;
  };
  const QString text = shownTitle_;
  menu.builder = [this, text](QWidget* parent, std::function<void()> toggleMenu) -> QWidget* {
    ui::AppToolbarDropdownButton::Config button;
    button.key = "agent-floating-title";
    button.onPressed = std::move(toggleMenu);
    button.child = new detail::TriggerLabel(text, std::nullopt, true, kTitleCaret, nullptr);
    auto* trigger = new ui::AppToolbarDropdownButton(std::move(button), parent);
    titleTrigger_ = trigger;
    return trigger;
  };
  menu_ = new ui::AppDropdownMenu(std::move(menu), content_);
  menu_->show();
  // A menu rebuilt while the conversation is closed would bring focusable widgets back into the
  // hidden region. setReachable() would not correct that, because the state itself has not
  // changed.
  if (!reachable_) excludeFocus(menu_);
}

void FloatingAgentPanel::buildBottom() {
  bottom_ = new ReportingWidget(material_);
  bottom_->setObjectName(QStringLiteral("floating-agent-bottom"));
  // bottom_ is positioned by layoutPanel() and not by a layout of the panel, so its layout
  // requests have to be caught in eventFilter().
  bottom_->installEventFilter(this);
  auto* column = new QVBoxLayout(bottom_);
  column->setContentsMargins(kInset, kInset, kInset, kInset);
  column->setSpacing(6);
  error_ = new detail::PanelLabel(QStringLiteral("floating-agent-error"), bottom_);
  error_->hide();
  column->addWidget(error_);
  recoveryRow_ = new QWidget(bottom_);
  auto* recovery = new QHBoxLayout(recoveryRow_);
  recovery->setContentsMargins(0, 0, 0, 0);
  recoveryRow_->hide();
  column->addWidget(recoveryRow_);
  invalid_ = new detail::PanelLabel(QStringLiteral("floating-agent-reference-invalid"), bottom_);
  invalid_->hide();
  column->addWidget(invalid_);
  attachments_ = new AttachmentWrap(bottom_);
  attachments_->hide();
  column->addWidget(attachments_);
  ComposerSuggestionSurface::Config surface;
  surface.controller = config_.input.get();
  surface.onSend = [this] { send(); };
  surface.fieldBuilder = [this](QWidget* parent, ComposerDocumentController* controller) {
    auto* field = new ComposerTextField(controller, parent);
    field->setObjectName(QStringLiteral("floating-agent-input"));
    field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Mouse presses in a scroll area go to its viewport, so the filter that opens the conversation
    // has to sit there and not on the field.
    field->viewport()->installEventFilter(this);
    return field;
  };
  surface.frameBuilder = [this](QWidget* parent, ComposerTextField* field) { return buildRow(parent, field); };
  surface_ = new ComposerSuggestionSurface(std::move(surface), bottom_);
  surface_->setObjectName(QStringLiteral("floating-agent-input-area"));
  column->addWidget(surface_);
}

QWidget* FloatingAgentPanel::buildRow(QWidget* parent, ComposerTextField* field) {
  row_ = new ReportingWidget(parent);
  row_->setObjectName(QStringLiteral("floating-agent-composer"));
  auto* row = new QHBoxLayout(row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  attach_ = detail::iconButton(
      "floating-agent-attach", detail::PanelGlyphs::attach, texts.addAttachment(), detail::controlIconStyle(),
      [this] { pickAttachments(); }, row_);
  row->addWidget(attach_, 0, Qt::AlignBottom);
  field->setParent(row_);
  // Bottom alignment keeps the buttons level with the last line as the field grows.
  row->addWidget(field, 1, Qt::AlignBottom);
  modelButton_ = new FloatingAgentModelButton({}, row_);
  row->addWidget(modelButton_, 0, Qt::AlignBottom);
  const ui::ButtonStyle accent = detail::withControlIcon(ui::AppTheme::accentIconButtonStyle(t));
  send_ = detail::iconButton(
      "floating-agent-send", detail::PanelGlyphs::send, texts.sendMessage(), accent, [this] { send(); }, row_);
  ui::ButtonStyle stopStyle = accent;
  stopStyle.iconSize = 12;
  stop_ = detail::iconButton(
      "floating-agent-stop", detail::PanelGlyphs::stop, texts.stopReply(), stopStyle, [this] { stop(); }, row_);
  // Both buttons stay in the row, and refreshComposer() shows one or the other depending on
  // whether a reply is running.
  row->addWidget(send_, 0, Qt::AlignBottom);
  row->addWidget(stop_, 0, Qt::AlignBottom);
  return row_;
}

void FloatingAgentPanel::buildRoot() {
  QWidget* old = root_;
  // The card moves out of the old root first. Otherwise deleting that root below would delete the
  // card and everything in it, since a QWidget deletes its children.
  material_->setParent(this);
  AgentAttachmentDropRegion::Config region;
  region.projectId = projectId();
  region.controller = config_.composer;
  region.child = material_;
  region.projects = projects_;
  auto* drop = new AgentAttachmentDropRegion(std::move(region));
  drop->setObjectName(QStringLiteral("floating-agent-drop"));
  root_ = drop;
  // The feedback listener may wrap the drop region, in which case the wrapper becomes the root
  // that is positioned and later deleted.
  if (media_ && media_->feedbackListener && config_.composer) root_ = media_->feedbackListener(config_.composer, drop);
  root_->setParent(this);
  root_->show();
  material_->show();
  delete old;
  layoutPanel();
}

void FloatingAgentPanel::bindComposer() {
  if (config_.composer) composerListener_ = config_.composer->addListener([this] { refreshComposer(); });
}

void FloatingAgentPanel::unbindComposer() noexcept {
  if (config_.composer && composerListener_ != 0) config_.composer->removeListener(composerListener_);
  // Clearing the id makes a second call harmless and lets bindComposer() start afresh.
  composerListener_ = 0;
}

void FloatingAgentPanel::watchNavigation() {
  if (!navigation_) return;
  navigationListener_ = navigation_->addListener([this] { refreshHeader(); });
}

// Keeps a subscription for one chat at a time. watchedKey_ records which one, so that setConfig()
// can tell when to change it. The present state is read first, as the listener is written for
// later changes.
void FloatingAgentPanel::watchChat() {
  const std::optional<ChatKey> key = chatKey();
  watchedKey_ = key;
  chat_.close();
  if (!key) {
    // Without a chat the previous conversation, messages and error must not stay in view.
    chrome_ = ChatState{};
    return;
  }
  chrome_ = chatChrome(container_.read(chatControllerProvider(*key)));
  chat_ = container_.listen(
      chatControllerProvider(*key),
      std::function<void(const ChatState*, const ChatState&)>([this](const ChatState*, const ChatState& next) {
        // Measured before refresh(), which can make the list longer. Afterwards, a reader who was
        // at the end could already appear to be far from it.
        const bool near = list_->distanceToEnd() < kFollowDistance;
        if (!detail::sameChrome(chrome_, next)) {
          chrome_ = chatChrome(next);
          refresh();
        }
        if (near && isVisible()) followAfterFrame();
      }));
}

void FloatingAgentPanel::setConfig(Config config) {
  // The differences are taken before config_ is overwritten, as the old values are needed to
  // detect them.
  const bool openChanged = config.conversationOpen != config_.conversationOpen;
  const bool inputChanged = config.input != config_.input && config.input;
  const bool composerChanged = config.composer != config_.composer;
  // A config without an input keeps the current one, so the user's draft and its listener carry
  // on.
  if (!config.input) config.input = config_.input;
  // The listeners on the old input and composer are removed while config_ still refers to them.
  // After the move below there would be no way to reach them.
  if (inputChanged) config_.input->removeListener(inputListener_);
  if (composerChanged) unbindComposer();
  config_ = std::move(config);
  if (inputChanged) {
    inputListener_ = config_.input->addListener([this] {
      refreshComposer();
      scheduleValidation();
    });
  }
  if (composerChanged) {
    bindComposer();
    shownAttachments_.clear();
    // The drop region is given its composer when it is created, so another composer needs a new
    // root around the same card.
    buildRoot();
  }
  if (chatKey() != watchedKey_) {
    // Another chat: its own list and reply region.
    delete list_;
    list_ = nullptr;
    AgentMessageList::Config list;
    list.form = AgentMessageForm::floating;
    list.container = &container_;
    list.reply = {projectId(), config_.selection.selectedId, draftKey()};
    if (media_) list.previews = media_->previews;
    list_ = new AgentMessageList(std::move(list), content_);
    list_->setObjectName(QStringLiteral("floating-agent-messages"));
    list_->onContentChanged = [this] {
      if (nearEnd_) followAfterFrame();
    };
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { nearEnd_ = list_->distanceToEnd() < kFollowDistance; });
    list_->show();
    // The new list arrives with its own focusable widgets, which must stay out of reach while the
    // conversation is closed.
    if (!reachable_) excludeFocus(list_);
    watchChat();
  }
  refresh();
  layoutPanel();
  if (openChanged) {
    // During a drag the region stays usable whatever the owner decides. finishResize() then
    // applies the configured state.
    setReachable(config_.conversationOpen || resizing_);
    animateReveal(config_.conversationOpen);
  }
  // Another draft means the user has moved to another conversation context, so the list goes to
  // its end.
  if (inputChanged) followAfterFrame();
  scheduleValidation();
}

// model_ must be worked out before refreshComposer(), because both the model button and
// sendAllowed() read it.
void FloatingAgentPanel::refresh() {
  const ConversationMetadata* conversation = chrome_.conversation ? &*chrome_.conversation : nullptr;
  model_ = agentModelState({choice_->settings(), choice_->runtimeAvailable(), conversation,
                            config_.selection.selectedId.has_value(),
                            config_.composer && config_.composer->usingDraftModel()});
  choice_->bind(agentModelOperationKey(projectId(), config_.selection.selectedId, draftKey()), chatKey(),
                config_.composer);
  list_->setMessages(chrome_.messages);
  refreshHeader();
  refreshFooter();
  refreshSurface();
  refreshComposer();
}

void FloatingAgentPanel::refreshHeader() {
  // The menu is rebuilt only when its title differs, so frequent refreshes do not replace it
  // needlessly.
  if (title() != shownTitle_) {
    buildMenu();
    layoutPanel();
  }
}

void FloatingAgentPanel::refreshFooter() {
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  error_->setVisible(chrome_.error.has_value());
  if (chrome_.error) error_->setText(agentChatErrorMessage(texts, *chrome_.error));
  Recovery recovery = Recovery::none;
  // A failed export offers another try at the summary, while a required recovery, an interruption
  // or the turn limit offers to resume the task. Other errors show their text without a button.
  if (chrome_.error == AgentChatError::exportReplyFailed) {
    recovery = Recovery::summary;
  } else if (chrome_.error == AgentChatError::recoveryRequired || chrome_.error == AgentChatError::interrupted ||
             chrome_.error == AgentChatError::turnLimit) {
    recovery = Recovery::resume;
  }
  // The button is replaced only when the kind of recovery changes. Whether it can be pressed is
  // decided on every call below, since the busy state and the timeline can change on their own.
  if (recovery != recoveryKind_) {
    delete recovery_;
    recovery_ = nullptr;
    recoveryKind_ = recovery;
    if (recovery != Recovery::none) {
      const bool summary = recovery == Recovery::summary;
      ui::AppStyledButton::Config button;
      button.style = ui::AppTheme::of(this).textButton.value_or(ui::ButtonStyle{});
      button.text = detail::utf8(summary ? texts.agentRetrySummary() : texts.agentResumeTask());
      button.key = summary ? "floating-agent-retry-summary" : "floating-agent-resume-task";
      button.onPressed = [this, summary] { resume(summary); };
      recovery_ = new ui::AppStyledButton(std::move(button), recoveryRow_);
      static_cast<QBoxLayout*>(recoveryRow_->layout())->addWidget(recovery_, 0, Qt::AlignLeft);
    }
    recoveryRow_->setVisible(recovery_ != nullptr);
  }
  if (recovery_) {
    recovery_->setEnabled(chatKey().has_value() && config_.projectState.openTimelineId.has_value() && !chrome_.busy);
  }
}

void FloatingAgentPanel::refreshSurface() {
  ComposerSuggestionSurface::Config surface;
  surface.controller = config_.input.get();
  // The suggestion menu is as wide as the card without its insets, so a panel 360 wide gives 344.
  // resizeEvent() calls this method again for that reason.
  surface.menuWidth = std::max(0, width() - 2 * kInset);
  if (const std::optional<std::string> project = projectId()) surface.projectId = QString::fromStdString(*project);
  surface.assets = liveAssets();
  surface.timelines = config_.projectState.timelines;
  surface.onSend = [this] { send(); };
  surface_->setConfig(std::move(surface));
}

void FloatingAgentPanel::refreshComposer() {
  const bool busy = chrome_.busy;
  attach_->setEnabled(projectId().has_value() && !importing() && !config_.projectState.projectBusy);
  AgentModelMenuConfig menu;
  menu.state = model_;
  menu.locked = busy || choice_->choosing();
  menu.onChoose = [this](const std::string& provider, const std::string& model) {
    // The busy state is read when a model is chosen and not when the menu is set up, so the choice
    // is judged by the present state.
    choice_->choose(provider, model, chrome_.busy);
  };
  menu.onConfigure = [this] { choice_->openSettings(); };
  modelButton_->setConfig(std::move(menu));
  send_->setVisible(!busy);
  stop_->setVisible(busy);
  stop_->setEnabled(!chrome_.stopping);
  // sendAllowed() depends on the input, the model, the imports and the attachments. The listeners
  // for these lead here, which keeps the button in line with the check in send().
  send_->setEnabled(sendAllowed());
  invalid_->setText(detail::panelTexts(this).composerReferenceInvalid());
  invalid_->setVisible(config_.input->hasInvalidReferences());
  refreshAttachments();
}

void FloatingAgentPanel::refreshAttachments() {
  static const std::vector<AgentMediaAttachment> kNone;
  const std::vector<AgentMediaAttachment>& pending = config_.composer ? config_.composer->attachments() : kNone;
  const std::vector<project::AssetDocument> assets = liveAssets();
  const auto find = [&](const QString& id) -> const project::AssetDocument* {
    for (const project::AssetDocument& a : assets) {
      if (QString::fromStdString(a.id()) == id) return &a;
    }
    return nullptr;
  };
  // The shape pairs each attachment id with whether its asset is known. When an asset appears,
  // (id, false) becomes (id, true) and the chip is replaced by a card. If the ids and flags are
  // unchanged, the existing views are kept.
  std::vector<std::pair<QString, bool>> shape;
  for (const AgentMediaAttachment& a : pending) shape.emplace_back(a.id, find(a.id) != nullptr);
  if (shape == shownAttachments_) return;
  shownAttachments_ = std::move(shape);
  std::vector<QWidget*> views;
  for (const AgentMediaAttachment& attachment : pending) {
    // The weak pointer keeps a view from prolonging the composer's life. If the composer is gone,
    // pressing remove does nothing.
    auto remove = [composer = std::weak_ptr(config_.composer), id = attachment.id] {
      if (auto c = composer.lock()) c->remove(id);
    };
    QWidget* view = nullptr;
    if (const project::AssetDocument* asset = find(attachment.id)) {
      view = new AgentAttachmentCard(*asset, remove, media_ ? media_->previews : AgentAttachmentCard::Previews{});
      view->setObjectName(QStringLiteral("floating-agent-attachment-") + attachment.id);
    } else {
      view = new detail::AttachmentChip(attachment.name, remove, nullptr);
      view->setObjectName(QStringLiteral("floating-agent-attachment-chip-") + attachment.id);
    }
    views.push_back(view);
  }
  attachmentViews_ = views;
  static_cast<AttachmentWrap*>(attachments_)->setItems(std::move(views));
  attachments_->setVisible(!pending.empty());
}

// Sending needs a chat, an open timeline, an available model, valid references and no import or
// model choice in progress. Text made up of spaces counts as empty, but one attachment is enough
// without text.
bool FloatingAgentPanel::sendAllowed() const {
  if (!chatKey() || !config_.projectState.openTimelineId || !model_.available || importing()) return false;
  if (choice_->choosing() || config_.input->hasInvalidReferences()) return false;
  const bool hasAttachment = config_.composer && !config_.composer->attachments().empty();
  return !config_.input->text().trimmed().isEmpty() || hasAttachment;
}

void FloatingAgentPanel::validate() {
  AssistantProjectState state = config_.projectState;
  // References are checked against the live assets, because the copy in config_ may be older than
  // an import that has just finished.
  state.assets = liveAssets();
  std::optional<QString> project;
  if (projectId()) project = QString::fromStdString(*projectId());
  ComposerReferenceValidator(std::move(state), std::move(project)).validate(*config_.input);
}

void FloatingAgentPanel::send() {
  // The scheduled validation may not have run yet. Checking now makes sendAllowed() judge the
  // references as they stand at this moment.
  validate();
  const std::optional<ChatKey> key = chatKey();
  if (!key || chrome_.busy || !config_.composer || !sendAllowed()) return;
  // The draft is taken only after every check has passed, so a refused send leaves the user's text
  // and attachments in place.
  const QString text = takeAgentDraft(*config_.input, *config_.composer);
  // Opens the conversation so that the reply can be seen. The key was copied above, so the message
  // still goes to the chat it was written for if the owner changes the config in response.
  if (!config_.conversationOpen) toggle();
  container_.notifier(chatControllerProvider(*key))
      .send(text.toStdString(), config_.onConversationUpdated, *config_.projectState.openTimelineId, config_.onCreated)
      .detach();
}

// Sends a fixed text in place of the draft, so whatever the user has typed stays in the field. The
// two flags at the end are opposites: resuming passes true and false, retrying the summary passes
// false and true.
void FloatingAgentPanel::resume(bool summary) {
  const std::optional<ChatKey> key = chatKey();
  if (!key || !config_.projectState.openTimelineId || chrome_.busy) return;
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  const QString text = summary ? texts.agentRetrySummary() : texts.agentResumeTask();
  container_.notifier(chatControllerProvider(*key))
      .send(text.toStdString(), config_.onConversationUpdated, *config_.projectState.openTimelineId, {}, !summary,
            summary)
      .detach();
}

void FloatingAgentPanel::stop() {
  const std::optional<ChatKey> key = chatKey();
  // A stop already under way is not requested again.
  if (!key || chrome_.stopping) return;
  container_.notifier(chatControllerProvider(*key)).stop().detach();
}

namespace {
// The composer is passed by value, so the coroutine itself keeps it alive while it waits. It uses
// nothing of the panel, which may be destroyed before the picking ends.
async::Task<void> pickFor(std::shared_ptr<AgentComposerController> composer) {
  try {
    auto picking = composer->pickAttachments();
    (void)co_await std::move(picking);
  } catch (...) {
    // The composer's import feedback has recorded it.
  }
}
}  // namespace

void FloatingAgentPanel::pickAttachments() {
  // Checks the conditions again and does not rely on the button being disabled, since they may
  // have changed since the last refresh.
  if (config_.composer && projectId() && !importing() && !config_.projectState.projectBusy) {
    pickFor(config_.composer).detach();
  }
}

// reveal_ and config_ are not changed here. If the owner ignores the request, the panel stays as
// it is.
void FloatingAgentPanel::toggle() {
  if (config_.onToggleConversation) config_.onToggleConversation();
}

void FloatingAgentPanel::scheduleValidation() {
  // Several changes within one frame lead to a single validation.
  if (validationScheduled_) return;
  validationScheduled_ = true;
  detail::afterFrame(this, [this] {
    // Cleared before validate(), so a change that the validation itself sets off can schedule
    // another pass.
    validationScheduled_ = false;
    validate();
  });
}

void FloatingAgentPanel::followAfterFrame() {
  if (followScheduled_) return;
  followScheduled_ = true;
  // Waiting for the frame lets new messages be laid out first, so the end is measured with them.
  // list_ is read when the callback runs, which makes it the current list even if setConfig() has
  // replaced it meanwhile.
  detail::afterFrame(this, [this] {
    followScheduled_ = false;
    list_->jumpToEnd();
    nearEnd_ = true;
  });
}

// --- the reveal ----------------------------------------------------------------------------------

int FloatingAgentPanel::availableHeight() const {
  // The owner limits the panel by setting a maximum height. QWIDGETSIZE_MAX is Qt's value for no
  // limit, and then the present height is used.
  return maximumHeight() < QWIDGETSIZE_MAX ? maximumHeight() : height();
}

int FloatingAgentPanel::maximumRegionHeight() const { return std::max(0, availableHeight() - kBottomReserve); }

int FloatingAgentPanel::regionHeight(int width) const {
  const int bottom = bottomHeight(width);
  // The limit uses the real height of the bottom part, not the reserve. If the maximum region is
  // 480, half a reveal gives 240; with 600 available and a bottom of 150, a full reveal stops at
  // 450.
  const int wanted = static_cast<int>(std::lround(maximumRegionHeight() * reveal_));
  return std::clamp(wanted, 0, std::max(0, availableHeight() - bottom));
}

int FloatingAgentPanel::heightForWidth(int width) const {
  // An available height of 0, as before the first layout, counts as no limit and not as a panel
  // without height.
  return std::min(availableHeight() > 0 ? availableHeight() : QWIDGETSIZE_MAX,
                  regionHeight(width) + bottomHeight(width));
}

QSize FloatingAgentPanel::sizeHint() const {
  // 360 stands in until the widget has a width.
  const int w = width() > 0 ? width() : 360;
  return {w, heightForWidth(w)};
}

QSize FloatingAgentPanel::minimumSizeHint() const { return {0, bottomHeight(std::max(width(), 1))}; }

// The one place where reveal_ changes after construction. The clamp keeps it within 0 and 1 for
// both the animation and the drag.
void FloatingAgentPanel::setReveal(double value) {
  value = std::clamp(value, 0.0, 1.0);
  if (value == reveal_) return;
  reveal_ = value;
  layoutPanel();
  updateGeometry();
}

void FloatingAgentPanel::animateReveal(bool open) {
  const double target = open ? 1 : 0;
  animation_->stop();
  if (reveal_ == target) return;
  animation_->setStartValue(reveal_);
  animation_->setEndValue(target);
  // The time is proportional to the distance left, so moving from 0.75 to 1 takes a quarter of
  // kRevealMs. Starting from the present reveal avoids a jump when an animation or a drag is
  // interrupted.
  animation_->setDuration(std::max(1, static_cast<int>(std::lround(kRevealMs * std::abs(target - reveal_)))));
  animation_->start();
}

// Keeps the mouse and the Tab key away from a closed conversation, whose widgets still exist and
// are visible during the closing animation.
void FloatingAgentPanel::setReachable(bool reachable) {
  if (reachable == reachable_) return;
  reachable_ = reachable;
  content_->setAttribute(Qt::WA_TransparentForMouseEvents, !reachable);
  if (!reachable) {
    QWidget* focused = QApplication::focusWidget();
    if (focused != nullptr && content_->isAncestorOf(focused)) {
      // Focus is moved to the input before the policies change, so that keystrokes do not stay
      // with a widget in the closed region.
      if (ComposerTextField* f = field()) f->setFocus(Qt::OtherFocusReason);
    }
    excludeFocus(content_);
    return;
  }
  for (const auto& [w, policy] : focusPolicies_) {
    if (w) w->setFocusPolicy(policy);
  }
  focusPolicies_.clear();
}

void FloatingAgentPanel::excludeFocus(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // Skipping these also protects widgets that were excluded earlier. Recording one a second time
    // would save NoFocus as its policy, and reopening could leave it without focus.
    if (w->focusPolicy() == Qt::NoFocus) continue;
    focusPolicies_.emplace_back(w, w->focusPolicy());
    w->setFocusPolicy(Qt::NoFocus);
  }
  // findChildren() does not include the root itself, so a menu or list passed in on its own is
  // handled here.
  if (root != content_ && root->focusPolicy() != Qt::NoFocus) {
    focusPolicies_.emplace_back(root, root->focusPolicy());
    root->setFocusPolicy(Qt::NoFocus);
  }
}

int FloatingAgentPanel::bottomHeight(int width) const {
  return bottom_->hasHeightForWidth() ? bottom_->heightForWidth(width) : bottom_->sizeHint().height();
}

void FloatingAgentPanel::startResize() {
  animation_->stop();
  // The starting size is kept so that dragTo() can tell a tap from a drag.
  dragStart_ = reveal_ * maximumRegionHeight();
  dragged_ = false;
  resizing_ = true;
  // A closed conversation becomes usable as soon as it is being pulled open.
  setReachable(true);
}

// From a start of 240, a size of 240.6 is still a tap and 241 is a drag. Once set, dragged_ stays
// true, so returning to the starting point does not turn the drag back into a tap.
void FloatingAgentPanel::dragTo(double size) {
  // A press that barely moved stays a tap.
  if (std::abs(size - dragStart_) >= 1) dragged_ = true;
  const int maximum = maximumRegionHeight();
  if (maximum <= 0) return;
  setReveal(size / maximum);
  // The handle gets the clamped size back. With a maximum of 480, a size of 520 becomes a reveal
  // of 1 and an extent of 480.
  handle_->setExtent(reveal_ * maximum);
}

void FloatingAgentPanel::finishResize() {
  // An end without a start, or a second end, must not toggle the conversation.
  if (!resizing_) return;
  resizing_ = false;
  if (!dragged_) {
    // A tap on the strip.
    setReachable(config_.conversationOpen);
    toggle();
    return;
  }
  const bool open = reveal_ >= kOpenAt;
  setReachable(config_.conversationOpen);
  // If the release agrees with the configured state, the region only has to slide back to its full
  // or closed position. Otherwise the owner is asked, and the animation starts from setConfig().
  if (open == config_.conversationOpen) {
    animateReveal(open);
  } else {
    toggle();
  }
}

void FloatingAgentPanel::layoutPanel() {
  // Calls can arrive while the panel is still being built, before there is a root to place.
  if (bottom_ == nullptr || root_ == nullptr) return;
  const int w = width();
  const int bottom = bottomHeight(w);
  const int regionH = regionHeight(w);
  const int total = std::min(height(), regionH + bottom);
  // The card sits on the lower edge of the panel. With a height of 600, a region of 240 and a
  // bottom of 60, the root starts at y 300 and is 300 high.
  root_->setGeometry(0, std::max(0, height() - total), w, total);
  material_->setGeometry(0, 0, w, total);
  region_->setGeometry(0, 0, w, regionH);
  content_->setVisible(reveal_ > 0);
  const int contentH = std::max(regionH, kMinimumContent);
  content_->setGeometry(0, 0, w, contentH);
  collapse_->setGeometry(kInset, (kPanelHeaderHeight - collapse_->sizeHint().height()) / 2,
                         collapse_->sizeHint().width(), collapse_->sizeHint().height());
  const QSize dock = dock_->sizeHint();
  dock_->setGeometry(w - kInset - dock.width(), (kPanelHeaderHeight - dock.height()) / 2, dock.width(), dock.height());
  // QRect::right() is the last pixel inside the rectangle, so 1 is added to get past it, and then
  // a gap of 4.
  const int menuLeft = collapse_->geometry().right() + 1 + 4;
  const int menuWidth = std::max(0, dock_->geometry().left() - 4 - menuLeft);
  const int menuHeight = menu_->sizeHint().height();
  menu_->setGeometry(menuLeft, (kPanelHeaderHeight - menuHeight) / 2, std::min(menuWidth, menu_->sizeHint().width()),
                     menuHeight);
  list_->setGeometry(0, kPanelHeaderHeight, w, std::max(0, contentH - kPanelHeaderHeight));
  divider_->setGeometry(0, std::max(0, regionH - 1), w, 1);
  divider_->setVisible(regionH > 0);
  // The line lies over the lowest pixel row of the region, where the content would otherwise cover
  // it.
  divider_->raise();
  bottom_->setGeometry(0, regionH, w, bottom);
  strip_->setGeometry(kStripInset, 0, std::max(0, w - 2 * kStripInset), kStripHeight);
  // The handle is a child of the strip, so it takes the strip's own rectangle, which starts at 0,
  // 0.
  handle_->setGeometry(strip_->rect());
  // Animations and resizes also change the region, so the handle is told the present size here and
  // its next drag starts from the right value.
  handle_->setExtent(reveal_ * maximumRegionHeight());
  strip_->raise();
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  strip_->setAccessibleName(config_.conversationOpen ? texts.agentCollapseConversation()
                                                     : texts.agentExpandConversation());
}

void FloatingAgentPanel::applyStyle() {
  styled_ = detail::themeStamp(this);
  // Change events can reach the panel before build() has made the widgets styled here.
  if (divider_ == nullptr) return;
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPalette p = divider_->palette();
  p.setColor(QPalette::Window, ui::toQColor(t.dividerColor));
  divider_->setPalette(p);
  const ui::TextStyle small = t.textTheme.bodySmall;
  error_->setStyle(small, small.color.value_or(t.scheme.onSurfaceVariantOr()));
  invalid_->setStyle(small, t.scheme.error);
  if (ComposerTextField* f = field()) {
    ComposerTextField::Decoration decoration;
    decoration.hint = detail::panelTexts(this).assistantHint();
    decoration.padding = QMargins(8, 4, 8, 4);
    decoration.minimumHeight = kFloatingFieldMinimum;
    decoration.minimumLines = 1;
    decoration.maximumLines = kFloatingFieldLines;
    f->setDecoration(std::move(decoration));
  }
}

void FloatingAgentPanel::resizeEvent(QResizeEvent*) {
  // Row heights and the region's limit depend on the panel's size, so the layout is redone before
  // the suggestion surface gets its new width.
  layoutPanel();
  refreshSurface();
}

void FloatingAgentPanel::paintEvent(QPaintEvent*) {}

void FloatingAgentPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
      detail::themeChanged(event, this, styled_))
    applyStyle();
  if (event->type() == QEvent::LanguageChange) {
    // The menu is rebuilt even if the title stays the same, and before refresh(), which would
    // replace it only for a different title.
    buildMenu();
    refresh();
    layoutPanel();
  }
}

bool FloatingAgentPanel::eventFilter(QObject* watched, QEvent* event) {
  const ComposerTextField* f = field();
  if (f != nullptr && watched == f->viewport() && event->type() == QEvent::MouseButtonPress &&
      !config_.conversationOpen) {
    // The press is not consumed, so the field still gets focus and places its caret while the
    // conversation opens.
    toggle();
  }
  if (watched == bottom_ && event->type() == QEvent::LayoutRequest) {
    // The bottom part has grown or shrunk, for example by a line of text or an attachment. The
    // card is laid out again, and updateGeometry() tells the owner's layout about the new height.
    layoutPanel();
    updateGeometry();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmor::features::assistant
