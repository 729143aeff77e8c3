/*
 * Builds the assistant's chat panel: a message list filling the body and, laid over its bottom
 * edge, a footer with errors, notes and the composer card. State comes in through listeners on the
 * chat, the projects, the input and the composer, which lead to the refresh methods that push it
 * into the widgets. Geometry takes a separate path: events on the body run layoutBody, which
 * schedules a measurement of the footer, and the measured height becomes the list's bottom
 * padding. Work that must wait for layout runs after the frame, with a flag so that repeated
 * requests become one. Sending, resuming and stopping go to the chat controller for the current
 * chat key as detached tasks.
 */
#include "velmor/features/assistant/agent_chat_panel.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>

#include "agent_panel_parts.hpp"
#include "agent_panel_state.hpp"
#include <velmor/features/assistant/agent_attachments.hpp>
#include <velmor/features/assistant/agent_message_list.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/composer_suggestion_surface.hpp>
#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/features/assistant/composer_triggers.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

constexpr int kEdge = 16;         // the footer from the panel's edges
constexpr int kColumnInset = 32;  // the panel's width beyond the content column
using detail::kMaxColumn;
constexpr int kClearance = 24;  // the list's room beyond the footer
constexpr int kSurfaceInset = 8;
constexpr int kCardRadius = 22;
constexpr int kAttachmentStrip = 138;
constexpr int kAttachmentGap = 8;
constexpr int kControlGap = 5;
constexpr int kControlInset = 8;
// Lower bound for the height limit that layoutBody gives the field, so a low panel still leaves
// room to type.
constexpr int kFieldMinimum = 62;
constexpr int kFieldLines = 12;
constexpr int kInputBarWidth = 8;

// Errors after which the task can be continued. A failed export reply is not among them, as
// refreshFooter offers a summary retry for it instead.
bool resumes(AgentChatError error) {
  return error == AgentChatError::recoveryRequired || error == AgentChatError::interrupted ||
         error == AgentChatError::turnLimit;
}

// The attachments of a draft as the cards show them: each media id and whether its asset exists.
std::vector<std::pair<QString, bool>> attachmentShape(const std::vector<AgentMediaAttachment>& attachments,
                                                      const std::optional<AssistantProjectState>& state) {
  std::vector<std::pair<QString, bool>> shape;
  for (const AgentMediaAttachment& a : attachments) {
    // The flag is part of the shape because an asset can turn up after its attachment: the ids
    // stay equal, but the flag goes from false to true and the cards are built again. Without a
    // project state each flag is false.
    shape.emplace_back(a.id, state && state->asset(a.id.toStdString()) != nullptr);
  }
  return shape;
}

// The cards show an asset's name, kind and preview: a change of those shows them again.
bool sameAssets(const std::vector<project::AssetDocument>& a, const std::vector<project::AssetDocument>& b) {
  // With both end iterators given, lists of different length compare unequal instead of reading
  // past the shorter one. Order counts too: the same assets in another order are a change.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.id() == y.id() && x.name() == y.name() && x.location() == y.location() &&
           x.contentHash() == y.contentHash();
  });
}

}  // namespace

// The footer lays its rows out itself; every change of its size reaches the panel.
class AgentChatPanel::Footer final : public QWidget {
 public:
  explicit Footer(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("agent-footer")); }

 protected:
  // The body has no layout of its own, so updateGeometry makes Qt post a LayoutRequest to it while
  // it is visible. The panel's event filter catches that and runs layoutBody. Without this step a
  // growing field would not move the footer.
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return handled;
  }
};

// The composer card: a rounded surface in the composer's colour behind the field and controls.
class AgentChatPanel::Card final : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("agent-composer")); }
  void setColor(ui::Argb color) {
    color_ = color;
    update();
  }
  [[nodiscard]] ui::Argb color() const noexcept { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
    p.fillPath(path, ui::toQColor(color_));
  }
  // Passes a size change of the field or the attachment strip up to the card's parent, as the
  // footer does for its own rows.
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return handled;
  }

 private:
  ui::Argb color_ = 0;
};

// The order matters. The widgets are built before the listeners are added, since their callbacks
// touch those widgets, and watchChat fills chrome_ before the first refresh reads it. Without a
// given input the panel makes its own, so input_ is never null afterwards; composer_, projects_
// and media_ may be null and are checked at use.
AgentChatPanel::AgentChatPanel(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent),
      container_(container),
      config_(std::move(config)),
      input_(config_.input),
      composer_(config_.composer),
      projects_(container.read(composerProjectsProvider)),
      media_(container.read(agentPanelMediaViewsProvider)),
      state_(std::make_shared<std::optional<AssistantProjectState>>()) {
  setObjectName(QStringLiteral("agent-chat-panel"));
  if (!input_) input_ = std::make_shared<ComposerDocumentController>();
  if (projects_) *state_ = projects_->state();
  choice_ = std::make_unique<detail::PanelModelChoice>(container_, this, false, [this] { refresh(); });
  build();
  bindComposer();
  inputListener_ = input_->addListener([this] {
    refreshComposer();
    scheduleValidation();
  });
  if (projects_) projectsListener_ = projects_->addListener([this] { projectsChanged(); });
  watchChat();
  refresh();
  applyStyle();
  scheduleValidation();
}

// The listeners capture this, so they are closed or removed here. The input, the composer and the
// projects are shared objects that can outlive the panel and would otherwise call into a destroyed
// one.
AgentChatPanel::~AgentChatPanel() {
  *alive_ = false;
  chat_.close();
  unbindComposer();
  if (inputListener_ != 0) input_->removeListener(inputListener_);
  if (projects_ && projectsListener_ != 0) projects_->removeListener(projectsListener_);
}

// Without a project there is no chat, and callers treat the empty key as nothing to send to or
// watch. The draft key counts only while there is no conversation id; once one is set, the draft
// key is left out.
std::optional<ChatKey> AgentChatPanel::chatKey() const {
  if (!config_.projectId) return std::nullopt;
  return ChatKey{*config_.projectId, config_.conversationId, config_.conversationId ? std::nullopt : config_.draftKey};
}

// The inset is the edge of 16 on both sides. A panel 400 wide gives 368, or kMaxColumn if that is
// smaller, and a panel narrower than 32 gives 0 rather than a negative width.
int AgentChatPanel::contentWidth() const { return std::clamp(width() - kColumnInset, 0, kMaxColumn); }

bool AgentChatPanel::choosingModel() const { return choice_->choosing(); }

// An import counts whether the composer or the project reports it. While one runs, refreshComposer
// disables the attach button and sendAllowed refuses, so a message can't leave before its
// attachments are in.
bool AgentChatPanel::importingAttachments() const {
  if (composer_ && composer_->importing()) return true;
  if (!config_.projectId || !projects_) return false;
  return projects_->importLoading(*config_.projectId);
}

QScrollBar* AgentChatPanel::conversationScrollBar() const noexcept { return bar_; }
QScrollBar* AgentChatPanel::inputScrollBar() const noexcept { return inputBar_; }
QWidget* AgentChatPanel::edgeFade() const noexcept { return fade_; }
QWidget* AgentChatPanel::footer() const noexcept { return footer_; }
QWidget* AgentChatPanel::composerCard() const noexcept { return card_; }
QWidget* AgentChatPanel::attachmentStrip() const noexcept { return attachments_; }
QLabel* AgentChatPanel::errorLabel() const noexcept { return error_; }
QLabel* AgentChatPanel::unavailableNote() const noexcept { return unavailable_; }
QLabel* AgentChatPanel::invalidReferenceNote() const noexcept { return invalid_; }

ComposerTextField* AgentChatPanel::field() const noexcept { return surface_ ? surface_->field() : nullptr; }

// The footer is created after the conversation so that it is stacked above it, both being children
// of the body. buildRoot comes last because giving the body its size triggers layoutBody, which
// needs both parts.
void AgentChatPanel::build() {
  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("agent-chat-body"));
  body_->installEventFilter(this);
  buildConversation();
  buildFooter();
  buildRoot();
}

// Creates the list, its fade and its scroll bar as children of one widget, so deleting
// conversation_ removes all three. setConfig does that before it calls this again for another
// chat.
void AgentChatPanel::buildConversation() {
  conversation_ = new QWidget(body_);
  conversation_->setObjectName(QStringLiteral("agent-conversation"));
  AgentMessageList::Config list;
  list.form = AgentMessageForm::docked;
  list.container = &container_;
  list.reply = {config_.projectId, config_.conversationId, config_.draftKey};
  // Captures the shared state holder rather than a copy of the state. projectsChanged replaces the
  // value inside the holder, so later lookups see the new assets without a new list.
  list.asset = [state = state_](const QString& mediaId) -> std::optional<project::AssetDocument> {
    if (!*state) return std::nullopt;
    const project::AssetDocument* asset = (*state)->asset(mediaId.toStdString());
    return asset ? std::optional(*asset) : std::nullopt;
  };
  if (media_) list.previews = media_->previews;
  list_ = new AgentMessageList(std::move(list), conversation_);
  list_->setObjectName(QStringLiteral("agent-conversation-list"));
  list_->onContentChanged = [this] {
    if (followBottom_) followAfterFrame();
  };
  fade_ = new detail::ListEdgeFade(list_->verticalScrollBar(), conversation_);
  bar_ = new detail::MirrorScrollBar(list_->verticalScrollBar(), QStringLiteral("agent-conversation-scrollbar"),
                                     conversation_);
  // Following depends on where the list stands: scrolling up beyond kFollowDistance stops it, and
  // coming back near the end starts it again.
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { followBottom_ = list_->distanceToEnd() < kFollowDistance; });
}

void AgentChatPanel::buildFooter() {
  footer_ = new Footer(body_);
  auto* column = new QVBoxLayout(footer_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  error_ = new detail::PanelLabel(QStringLiteral("agent-chat-error"), footer_);
  column->addWidget(error_);
  recoveryRow_ = new QHBoxLayout;
  recoveryRow_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(recoveryRow_);
  unavailable_ = new detail::PanelLabel(QStringLiteral("agent-model-unavailable"), footer_);
  column->addWidget(unavailable_);
  // The column's own spacing of 4 is added as well, so 8 - 4 = 4 here makes a gap of 8 between a
  // visible note and the composer surface.
  column->addSpacing(kSurfaceInset - column->spacing());
  ComposerSuggestionSurface::Config surface;
  surface.controller = input_.get();
  surface.onSend = [this] { send(); };
  // The field's own scroll bars are off because a mirror bar on the card shows its position. A
  // changed scroll range is looked at after the frame, when the field has its final size.
  surface.fieldBuilder = [this](QWidget* parent, ComposerDocumentController* controller) {
    auto* field = new ComposerTextField(controller, parent);
    field->setObjectName(QStringLiteral("agent-composer-input"));
    field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(field->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this] { detail::afterFrame(this, [this] { checkInputOverflow(); }); });
    return field;
  };
  surface.frameBuilder = [this](QWidget* parent, ComposerTextField* field) { return buildCard(parent, field); };
  surface_ = new ComposerSuggestionSurface(std::move(surface), footer_);
  surface_->setObjectName(QStringLiteral("agent-composer-surface"));
  column->addWidget(surface_, 0, Qt::AlignHCenter);
  error_->hide();
  unavailable_->hide();
}

// Fills in card_, the strip, the buttons, the picker and the note that refreshComposer uses
// without null checks, so it has to run before the first refresh. The field is handed in ready
// made and becomes a child of the card.
QWidget* AgentChatPanel::buildCard(QWidget* parent, ComposerTextField* field) {
  card_ = new Card(parent);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(0, 0, 0, kControlInset);
  column->setSpacing(0);
  attachments_ = new QScrollArea(card_);
  attachments_->setObjectName(QStringLiteral("agent-composer-attachments"));
  attachments_->setFrameShape(QFrame::NoFrame);
  attachments_->setFixedHeight(kAttachmentStrip);
  attachments_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  attachments_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row inside keeps the size refreshAttachments gives it, so it can be wider than the strip
  // and scroll sideways.
  attachments_->setWidgetResizable(false);
  attachments_->viewport()->setAutoFillBackground(false);
  attachments_->hide();
  column->addWidget(attachments_);
  field->setParent(card_);
  column->addWidget(field);
  inputBar_ = new detail::MirrorScrollBar(field->verticalScrollBar(), QStringLiteral("agent-input-scrollbar"), card_);
  invalid_ = new detail::PanelLabel(QStringLiteral("agent-reference-invalid"), card_);
  invalid_->setContentsMargins(12, 0, 12, 4);
  invalid_->hide();
  column->addWidget(invalid_);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(kControlInset, 0, kControlInset, 0);
  row->setSpacing(kControlGap);
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  attach_ = detail::iconButton(
      "agent-attach", detail::PanelGlyphs::attach, texts.addAttachment(), detail::controlIconStyle(),
      [this] { pickAttachments(); }, card_);
  row->addWidget(attach_);
  // Starts with an empty config; refreshComposer supplies the model state and the callbacks.
  picker_ = new AgentModelPicker({}, card_);
  row->addWidget(picker_, 1, Qt::AlignLeft | Qt::AlignVCenter);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  send_ = detail::iconButton(
      "agent-send", detail::PanelGlyphs::send, texts.sendMessage(), detail::sendButtonStyle(t), [this] { send(); },
      card_);
  stop_ = detail::iconButton(
      "agent-stop", detail::PanelGlyphs::stop, texts.stopReply(),
      detail::withControlIcon(ui::AppTheme::primaryIconButtonStyle(t)), [this] { stop(); }, card_);
  // Send and stop share the end of the row. refreshComposer shows exactly one of them, depending
  // on whether the chat is busy.
  row->addWidget(send_);
  row->addWidget(stop_);
  column->addLayout(row);
  return card_;
}

// Wraps the body in a drop region for the current composer and, if the media views supply one, in
// a feedback listener around that. It runs again when the composer changes, with the same body
// each time.
void AgentChatPanel::buildRoot() {
  QWidget* old = root_;
  // Takes the body out of the old wrapper first. Otherwise deleting the old root at the end would
  // delete the body and everything in it.
  body_->setParent(this);
  AgentAttachmentDropRegion::Config region;
  region.projectId = config_.projectId;
  region.controller = composer_;
  region.child = body_;
  region.projects = projects_;
  auto* drop = new AgentAttachmentDropRegion(std::move(region));
  drop->setObjectName(QStringLiteral("agent-attachment-drop"));
  root_ = drop;
  if (media_ && media_->feedbackListener && composer_) root_ = media_->feedbackListener(composer_, drop);
  root_->setParent(this);
  root_->setGeometry(rect());
  root_->show();
  // setParent hides a widget, so the body has to be shown again after it was moved.
  body_->show();
  delete old;
}

void AgentChatPanel::bindComposer() {
  if (composer_) composerListener_ = composer_->addListener([this] { refreshComposer(); });
}

// Setting the id back to 0 makes a second call harmless. It must run while composer_ still points
// to the controller that gave out the id.
void AgentChatPanel::unbindComposer() noexcept {
  if (composer_ && composerListener_ != 0) composer_->removeListener(composerListener_);
  composerListener_ = 0;
}

// Compares the chat's identity before config_ is overwritten. If project, conversation and draft
// key are all unchanged, only the config is replaced and the contents refreshed; the list, its
// scroll position and the bound composer stay.
void AgentChatPanel::setConfig(Config config) {
  const bool moved = config.projectId != config_.projectId || config.conversationId != config_.conversationId ||
                     config.draftKey != config_.draftKey;
  config.input = config_.input;  // the input taken first stays
  std::shared_ptr<AgentComposerController> composer = config.composer;
  config_ = std::move(config);
  if (moved) {
    // Another chat: its own list and reply region, and the composer of that draft or conversation.
    delete conversation_;
    buildConversation();
    // A new child is stacked on top of its siblings, so without this the rebuilt conversation
    // would cover the footer.
    conversation_->lower();
    conversation_->show();
    // The new list and fade have no bottom inset yet. Starting from 0 makes the next measurement
    // count as a change, even if the footer is as high as before, and so footerMeasured sets the
    // inset on them.
    footerHeight_ = 0;
    followBottom_ = true;
    if (composer != composer_) {
      unbindComposer();
      composer_ = std::move(composer);
      bindComposer();
      shownAttachments_.clear();
      buildRoot();
    }
    watchChat();
    layoutBody();
  }
  refresh();
}

// Ends the old subscription before starting the next, so a chat the panel has left can't write
// into chrome_. Without a key, chrome_ becomes an empty state and the next refresh hides the
// conversation.
void AgentChatPanel::watchChat() {
  const std::optional<ChatKey> key = chatKey();
  chat_.close();
  if (!key) {
    chrome_ = ChatState{};
    return;
  }
  chrome_ = chatChrome(container_.read(chatControllerProvider(*key)));
  chat_ = container_.listen(chatControllerProvider(*key), std::function<void(const ChatState*, const ChatState&)>(
                                                              [this](const ChatState*, const ChatState& next) {
                                                                // Comes before the comparison, so an update that
                                                                // leaves the chrome equal still keeps the end in
                                                                // view. A hidden panel skips it and catches up in
                                                                // showEvent.
                                                                if (followBottom_ && isVisible()) followAfterFrame();
                                                                if (detail::sameChrome(chrome_, next)) return;
                                                                chrome_ = chatChrome(next);
                                                                refresh();
                                                              }));
}

void AgentChatPanel::projectsChanged() {
  std::optional<AssistantProjectState> next = projects_ ? projects_->state() : std::nullopt;
  // Has to be worked out before the old state is replaced below. A missing state on either side
  // counts as a change, as there is nothing to compare.
  const bool assetsChanged = !next || !*state_ || !sameAssets(next->assets, (*state_)->assets);
  *state_ = std::move(next);
  // The list looks assets up through the shared state, so it is refreshed only after the new state
  // is in place.
  if (assetsChanged) list_->refreshAttachments();
  shownAttachments_.clear();
  refreshSurface();
  refreshComposer();
  scheduleValidation();
}

// Brings all widgets in line with config_, chrome_ and the model choice. model_ is set first
// because the footer's note, the picker and sendAllowed read it further down.
void AgentChatPanel::refresh() {
  const ConversationMetadata* conversation = chrome_.conversation ? &*chrome_.conversation : nullptr;
  model_ = agentModelState({choice_->settings(), choice_->runtimeAvailable(), conversation,
                            config_.conversationId.has_value(), composer_ && composer_->usingDraftModel()});
  choice_->bind(agentModelOperationKey(config_.projectId, config_.conversationId, config_.draftKey), chatKey(),
                composer_);
  // An empty chat hides the whole conversation, with its fade and scroll bar.
  conversation_->setVisible(!chrome_.messages.empty());
  list_->setMessages(chrome_.messages);
  refreshFooter();
  refreshSurface();
  refreshComposer();
}

void AgentChatPanel::refreshFooter() {
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  error_->setVisible(chrome_.error.has_value());
  if (chrome_.error) error_->setText(agentChatErrorMessage(texts, *chrome_.error));
  Recovery recovery = Recovery::none;
  if (chrome_.error && resumes(*chrome_.error)) recovery = Recovery::resume;
  if (chrome_.error == AgentChatError::exportReplyFailed) recovery = Recovery::summary;
  // The button is rebuilt only when the kind of recovery changes, so other refreshes leave the
  // existing one alone. An error that goes away gives none, which deletes the button and adds no
  // new one.
  if (recovery != recoveryKind_) {
    delete recovery_;
    recovery_ = nullptr;
    recoveryKind_ = recovery;
    if (recovery != Recovery::none) {
      const bool summary = recovery == Recovery::summary;
      ui::AppStyledButton::Config button;
      button.style = ui::AppTheme::of(this).textButton.value_or(ui::ButtonStyle{});
      button.text = detail::utf8(summary ? texts.agentRetrySummary() : texts.agentResumeTask());
      button.key = summary ? "agent-retry-summary" : "agent-resume-task";
      button.onPressed = [this, summary] { resume(summary); };
      recovery_ = new ui::AppStyledButton(std::move(button), footer_);
      recoveryRow_->addWidget(recovery_, 0, Qt::AlignLeft);
    }
  }
  // Stands outside the rebuild because busy and the timeline can change while the kind stays the
  // same. The conditions match those resume checks.
  if (recovery_) recovery_->setEnabled(!chrome_.busy && config_.timelineId.has_value());
  unavailable_->setText(texts.agentModelUnavailable());
  // Shown only for a loaded conversation bound to a model that is not available; a new draft never
  // shows it.
  unavailable_->setVisible(model_.conversationBound && !model_.available && chrome_.conversation.has_value());
}

void AgentChatPanel::refreshSurface() {
  ComposerSuggestionSurface::Config surface;
  surface.controller = input_.get();
  surface.menuWidth = contentWidth();
  // The surface gets the project state's active project, while validate uses the project id from
  // config_.
  if (*state_ && (*state_)->activeProjectId) surface.projectId = QString::fromStdString(*(*state_)->activeProjectId);
  if (*state_) {
    surface.assets = (*state_)->assets;
    surface.timelines = (*state_)->timelines;
  }
  surface.onSend = [this] { send(); };
  surface_->setConfig(std::move(surface));
}

void AgentChatPanel::refreshComposer() {
  const bool busy = chrome_.busy;
  attach_->setEnabled(config_.projectId.has_value() && !importingAttachments());
  AgentModelMenuConfig menu;
  menu.state = model_;
  menu.locked = busy || choosingModel();
  menu.onChoose = [this](const std::string& provider, const std::string& model) { chooseModel(provider, model); };
  menu.onConfigure = [this] { choice_->openSettings(); };
  picker_->setConfig(std::move(menu));
  send_->setVisible(!busy);
  stop_->setVisible(busy);
  stop_->setEnabled(!chrome_.stopping);
  // Must follow any change to the text, the attachments, the model or an import, which is why the
  // input and composer listeners both lead here.
  send_->setEnabled(sendAllowed());
  const bool invalid = input_->hasInvalidReferences();
  invalid_->setText(detail::panelTexts(this).composerReferenceInvalid());
  invalid_->setVisible(invalid);
  refreshAttachments();
}

void AgentChatPanel::refreshAttachments() {
  static const std::vector<AgentMediaAttachment> kNone;
  const std::vector<AgentMediaAttachment>& pending = composer_ ? composer_->attachments() : kNone;
  auto shape = attachmentShape(pending, *state_);
  // Keeps the cards if ids and asset flags are the same, as this runs on every input change. The
  // widget check lets the first call through, when an empty draft already equals the empty shape.
  if (shape == shownAttachments_ && attachments_->widget() != nullptr) return;
  shownAttachments_ = std::move(shape);
  auto* row = new QWidget;
  row->setAutoFillBackground(false);
  int x = kAttachmentGap;
  for (const AgentMediaAttachment& attachment : pending) {
    const project::AssetDocument* asset = *state_ ? (*state_)->asset(attachment.id.toStdString()) : nullptr;
    if (asset == nullptr) continue;  // no card until the project has the asset
    // The remove callback holds the composer weakly, so a card doesn't keep it alive, and does
    // nothing once the composer is gone.
    auto* card = new AgentAttachmentCard(
        *asset,
        [composer = std::weak_ptr(composer_), id = attachment.id] {
          if (auto c = composer.lock()) c->remove(id);
        },
        media_ ? media_->previews : AgentAttachmentCard::Previews{}, row);
    card->setObjectName(QStringLiteral("agent-attachment-") + attachment.id);
    card->move(x, kAttachmentGap / 2);
    // Cards are placed by hand with a gap before, between and after them. Two cards 100 wide start
    // at 8 and 116 and leave x at 224, which becomes the row's width.
    x += card->sizeHint().width() + kAttachmentGap;
  }
  row->resize(std::max(x, 1), kAttachmentStrip);
  // takeWidget hands ownership back, so the old row is deleted here together with its cards. On
  // the first call it returns null and the delete does nothing.
  delete attachments_->takeWidget();
  attachments_->setWidget(row);
  attachments_->setVisible(!pending.empty());
}

// Says whether the draft itself can go out: text of only white space counts as empty, but an
// attachment alone is enough. A busy chat or a model choice in progress is not checked here; send
// tests those itself.
bool AgentChatPanel::sendAllowed() const {
  if (!chatKey() || !config_.timelineId || !model_.available || importingAttachments()) return false;
  if (input_->hasInvalidReferences()) return false;
  const bool hasAttachment = composer_ && !composer_->attachments().empty();
  return !input_->text().trimmed().isEmpty() || hasAttachment;
}

void AgentChatPanel::validate() {
  std::optional<QString> projectId;
  if (config_.projectId) projectId = QString::fromStdString(*config_.projectId);
  ComposerReferenceValidator(*state_, std::move(projectId)).validate(*input_);
}

void AgentChatPanel::send() {
  // A validation scheduled by the last edit may not have run yet. Running it now means sendAllowed
  // judges the references as they stand at this moment.
  validate();
  const std::optional<ChatKey> key = chatKey();
  if (!key || choosingModel() || chrome_.busy || !composer_ || !sendAllowed()) return;
  // Reached only after every check has passed, so a refused send leaves the draft as it was. The
  // composer is dereferenced here, hence the null check above.
  const QString text = takeAgentDraft(*input_, *composer_);
  // Sending brings the reader back to the end, even after scrolling up.
  followBottom_ = true;
  container_.notifier(chatControllerProvider(*key))
      .send(text.toStdString(), config_.onConversationUpdated, *config_.timelineId, config_.onCreated)
      .detach();
}

// Sends the button's own label as the message and leaves the draft in the composer alone. Exactly
// one of the last two arguments is true: the first for resuming a task, the second for retrying a
// summary.
void AgentChatPanel::resume(bool summary) {
  const std::optional<ChatKey> key = chatKey();
  if (!key || !config_.timelineId || chrome_.busy) return;
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  const QString text = summary ? texts.agentRetrySummary() : texts.agentResumeTask();
  container_.notifier(chatControllerProvider(*key))
      .send(text.toStdString(), config_.onConversationUpdated, *config_.timelineId, {}, !summary, summary)
      .detach();
}

void AgentChatPanel::stop() {
  const std::optional<ChatKey> key = chatKey();
  if (!key || chrome_.stopping) return;
  container_.notifier(chatControllerProvider(*key)).stop().detach();
}

namespace {
// Takes the pointer by value so that the coroutine holds the composer until picking ends, even if
// the panel is destroyed meanwhile. It runs detached with nobody to receive an exception, so it
// catches them all.
async::Task<void> pickInto(std::shared_ptr<AgentComposerController> composer) {
  try {
    auto picking = composer->pickAttachments();
    (void)co_await std::move(picking);
  } catch (...) {
    // The composer's import feedback has recorded it.
  }
}
}  // namespace

void AgentChatPanel::pickAttachments() {
  if (composer_ && config_.projectId && !importingAttachments()) pickInto(composer_).detach();
}

void AgentChatPanel::chooseModel(const std::string& providerId, const std::string& modelId) {
  choice_->choose(providerId, modelId, chrome_.busy);
}

void AgentChatPanel::scheduleValidation() {
  if (validationScheduled_) return;
  validationScheduled_ = true;
  detail::afterFrame(this, [this] {
    // Cleared before validating, so a change made during validation can schedule another run
    // instead of being lost.
    validationScheduled_ = false;
    validate();
  });
}

void AgentChatPanel::checkInputOverflow() {
  const ComposerTextField* f = field();
  const bool overflows = f != nullptr && f->verticalScrollBar()->maximum() > 0;
  if (overflows == inputOverflows_) return;
  inputOverflows_ = overflows;
  inputBar_->setHeld(overflows);
}

// Waits for the frame because the end of the list is known only after new content is laid out.
// Several updates within one frame lead to a single jump.
void AgentChatPanel::followAfterFrame() {
  if (followScheduled_) return;
  followScheduled_ = true;
  detail::afterFrame(this, [this] {
    followScheduled_ = false;
    list_->jumpToEnd();
  });
}

void AgentChatPanel::scheduleFooterMeasure() {
  if (footerMeasureScheduled_) return;
  footerMeasureScheduled_ = true;
  detail::afterFrame(this, [this] {
    footerMeasureScheduled_ = false;
    // A hidden footer counts as height 0, which leaves only kClearance below the list.
    footerMeasured(footer_->isVisible() ? footer_->height() : 0);
  });
}

void AgentChatPanel::footerMeasured(double height) {
  // Ends the cycle in which layoutBody schedules a measurement and a measurement runs layoutBody.
  // If the height goes from 0 to 120, the layout runs once more; the next measurement finds 120
  // again and stops here.
  if (std::abs(height - footerHeight_) <= 0.5) return;
  footerHeight_ = height;
  fade_->setBottomInset(clearance());
  list_->setBottomPadding(clearance());
  layoutBody();
  if (followBottom_) followAfterFrame();
}

// Places everything in the body by hand. The surface's width and the field's height limit come
// before the footer is measured, since its height depends on both.
void AgentChatPanel::layoutBody() {
  if (body_ == nullptr) return;
  const QRect area = body_->rect();
  conversation_->setGeometry(area);
  list_->setGeometry(conversation_->rect());
  fade_->setGeometry(conversation_->rect());
  const int barWidth = kInputBarWidth;
  bar_->setGeometry(area.width() - barWidth, 0, barWidth, std::max(0, area.height() - clearance()));
  const int column = contentWidth();
  surface_->setFixedWidth(column);
  ComposerTextField* f = field();
  // The field may take a quarter of the body: 600 high gives 150, while 200 would give 50 and is
  // raised to 62. It is set only when it differs, since a new decoration can request a layout and
  // bring control back here.
  if (const int limit = std::max(kFieldMinimum, area.height() / 4);
      f != nullptr && f->decoration().maximumHeight != limit) {
    ComposerTextField::Decoration decoration = f->decoration();
    decoration.maximumHeight = limit;
    f->setDecoration(std::move(decoration));
  }
  const int width = std::max(0, area.width() - 2 * kEdge);
  const int height = footer_->hasHeightForWidth() ? footer_->heightForWidth(width) : footer_->sizeHint().height();
  footer_->setGeometry(kEdge, area.height() - kEdge - height, width, height);
  if (f != nullptr) {
    // The field and its bar are both children of the card, so the field's geometry can be used for
    // the bar without mapping. Raising the bar keeps it above the field.
    const QRect at = f->geometry();
    inputBar_->setGeometry(at.right() - kInputBarWidth, at.top(), kInputBarWidth, at.height());
    inputBar_->raise();
  }
  scheduleFooterMeasure();
}

// Rounds up so that the list never gets less room than the footer takes: 120.4 becomes 121, plus
// 24 makes 145.
int AgentChatPanel::clearance() const { return static_cast<int>(std::ceil(footerHeight_)) + kClearance; }

void AgentChatPanel::applyStyle() {
  if (card_ == nullptr) return;
  // Remembers the theme these styles were taken from, so changeEvent can tell whether a later
  // event changed it.
  styled_ = detail::themeStamp(this);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const ui::TextStyle small = t.textTheme.bodySmall;
  const ui::Argb muted = small.color.value_or(t.scheme.onSurfaceVariantOr());
  error_->setStyle(small, muted);
  unavailable_->setStyle(small, muted);
  invalid_->setStyle(small, t.scheme.error);
  card_->setColor(config_.composerColor.value_or(ui::surfacesOf(t).composer));
  if (ComposerTextField* f = field()) {
    const ComposerInputDecoration input = AppComposerStyle::inputDecoration(t);
    // Starts from the present decoration to keep the maximum height set by layoutBody; only the
    // hint, the padding and the lower and line limits are replaced.
    ComposerTextField::Decoration decoration = f->decoration();
    decoration.hint = detail::panelTexts(this).assistantHint();
    decoration.padding =
        QMargins(static_cast<int>(input.contentPadding.left), static_cast<int>(input.contentPadding.top),
                 static_cast<int>(input.contentPadding.right), static_cast<int>(input.contentPadding.bottom));
    decoration.minimumHeight = input.minimumHeight;
    decoration.minimumLines = 1;
    decoration.maximumLines = kFieldLines;
    f->setDecoration(std::move(decoration));
  }
}

void AgentChatPanel::resizeEvent(QResizeEvent*) {
  // The root is in no layout, so it gets its size here. The body's resize that follows reaches
  // layoutBody through the event filter.
  if (root_ != nullptr) root_->setGeometry(rect());
}

void AgentChatPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (followBottom_) followAfterFrame();
}

void AgentChatPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new parent can bring another theme, as the theme is looked up from this widget, so it counts
  // like a style change.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
      detail::themeChanged(event, this, styled_))
    applyStyle();
  if (event->type() == QEvent::LanguageChange) refresh();
}

bool AgentChatPanel::eventFilter(QObject* watched, QEvent* event) {
  // Only watches: the event still goes on to the body, as the base class result is returned.
  if (watched == body_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) layoutBody();
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmor::features::assistant
