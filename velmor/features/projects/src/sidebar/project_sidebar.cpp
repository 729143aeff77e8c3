/*
 * Joins the chat header, the conversation history and a supplied assistant widget into one sidebar
 * for the active project. Changes of the conversations, the projects, the selection or the inputs
 * all end in refresh, which takes a new snapshot and hands fresh configs to the header and to a
 * history menu already built. Choosing a conversation starts a journey of several waits, guarded
 * by a navigation token, that may first open another project or timeline. Renaming, relinking and
 * deleting are coroutines that check after their dialog whether the sidebar still exists.
 */
#include <velmor/features/projects/project_sidebar.hpp>

#include <algorithm>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "../menu_items.hpp"
#include "../texts.hpp"
#include <velmor/features/projects/conversation_selection.hpp>
#include <velmor/features/projects/name_dialog.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::projects {

namespace ia = integrations::agent;
using workspace::ProjectState;
using workspace::WorkspaceMode;

namespace {

constexpr char32_t kRestoreGlyph = 0xE038;  // arrow-counter-clockwise
constexpr char32_t kDeleteGlyph = 0xE4A6;   // trash

// Returned by reference to a static, so refresh can choose between it and the provider's snapshot
// without a temporary.
const ConversationSnapshot& emptySnapshot() {
  static const ConversationSnapshot empty;
  return empty;
}

ui::AppStyledButton* smallIconButton(const ui::ThemeData& theme, const std::string& key, char32_t glyph,
                                     const QString& tooltip, std::function<void()> onPressed) {
  ui::AppStyledButton::Config c;
  c.style = ui::AppTheme::projectTabActionStyle(theme, 24);
  c.style.iconSize = 14;
  c.glyph = glyph;
  c.tooltip = tooltip.toStdString();
  c.key = key;
  c.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(c));
}

// The providers that may take over a conversation: enabled, of a known API type, with its model.
// The column of a dialog's options. An option acts on the release and leaves the press to its
// parents; the column keeps the press, so that it does not reach the dialog's barrier, which would
// dismiss the dialog before the release chose.
class OptionColumn final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

// Returns copies in the order of the settings, so the dialog does not depend on the settings
// staying unchanged. The result is empty if no enabled provider of a known type offers the model.
std::vector<ia::AgentProviderSettings> relinkCandidates(const ia::AgentSettingsState& settings,
                                                        const std::string& modelId) {
  std::vector<ia::AgentProviderSettings> candidates;
  for (const auto& provider : settings.providers) {
    if (!provider.enabled || !ia::agentApiTypeNamed(provider.apiType)) continue;
    const bool hasModel = std::any_of(provider.models.begin(), provider.models.end(),
                                      [&](const ia::AgentModelSettings& m) { return m.id == modelId; });
    if (hasModel) candidates.push_back(provider);
  }
  return candidates;
}

}  // namespace

ProjectSidebar::ProjectSidebar(providers::ProviderContainer& container, ProjectSidebarInputs inputs, QWidget* assistant,
                               QWidget* parent)
    : QWidget(parent), container_(container), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("project-chat-sidebar"));
  // Made before setAssistant, which calls place, and place uses the divider without a check.
  divider_ = new QWidget(this);
  divider_->setObjectName(QStringLiteral("project-chat-divider"));
  setAssistant(assistant);
  sidebarWatch_ = container_.listen(conversationSidebarProvider, [this](const auto*, const auto&) { refresh(); });
  // Every new projects state moves the journey along or ends it.
  projectsWatch_ = container_.listen(workspace::projectsProvider, [this](const auto*, const auto& value) {
    // A state without a value leaves the navigation as it is; the sidebar is refreshed in either
    // case.
    if (value.value) navigation().update(navigationContextOf(*value.value));
    refresh();
  });
  // Creates the header, which does not exist before the first syncHeader.
  refresh();
}

ProjectSidebar::~ProjectSidebar() {
  if (navigation_) navigation_->dispose();
}

// Made at first use from the project state of that moment, so the destructor may find none.
SidebarNavigationController& ProjectSidebar::navigation() {
  if (!navigation_) navigation_ = std::make_unique<SidebarNavigationController>(navigationContextOf(projectState()));
  return *navigation_;
}

// The comparison has to come before the new inputs replace the old. A change of mode, library or
// resources cancels the navigation; a new project state alone just updates its context.
void ProjectSidebar::setInputs(ProjectSidebarInputs inputs) {
  const bool changed = inputs.mode != inputs_.mode || inputs.librarySelected != inputs_.librarySelected ||
                       inputs.resourcesSelected != inputs_.resourcesSelected;
  inputs_ = std::move(inputs);
  navigation().update(navigationContextOf(projectState()));
  if (changed) navigation().cancel();
  refresh();
}

// Takes ownership and deletes the widget held before. The early return matters: without it,
// passing the same widget again would delete the one to be kept.
void ProjectSidebar::setAssistant(QWidget* assistant) {
  if (assistant == assistant_) return;
  delete assistant_.data();
  assistant_ = assistant;
  if (assistant_ != nullptr) {
    assistant_->setParent(this);
    assistant_->show();
  }
  place();
}

// Gives the assistant back to the caller, hidden and without a parent, so the caller has to own it
// from here on. Clearing assistant_ keeps a later setAssistant from deleting it. The result is
// null if there was none.
QWidget* ProjectSidebar::takeAssistant() {
  QWidget* assistant = assistant_.data();
  assistant_ = nullptr;
  if (assistant != nullptr) {
    assistant->hide();
    assistant->setParent(nullptr);
  }
  place();
  return assistant;
}

// Prefers the provider's state and falls back to the one from the inputs while the provider has no
// value. It is a reference into either, so journey copies it before it waits.
const ProjectState& ProjectSidebar::projectState() const {
  const auto& value = container_.read(workspace::projectsProvider);
  return value.value ? *value.value : inputs_.projectState;
}

// Taken from the inputs, not from the projects provider as in projectState, so what the sidebar
// shows changes project with setInputs.
std::optional<std::string> ProjectSidebar::activeProjectId() const {
  if (!inputs_.projectState.activeProject) return std::nullopt;
  return inputs_.projectState.activeProject->id;
}

// Set if the provider reports an error or the snapshot was marked as a failed reload.
// historyConfig passes it on as the message below the rows.
std::optional<std::string> ProjectSidebar::conversationError() const {
  const auto& value = container_.read(conversationSidebarProvider);
  if (value.hasError() || snapshot_.reloadFailed) return textsOf(this).agentSessionRestoreFailed().toStdString();
  return std::nullopt;
}

// A copy, empty if there is no value, no active project or no group for that project.
std::vector<ConversationMetadata> ProjectSidebar::activeConversations() const {
  const auto& value = container_.read(conversationSidebarProvider);
  const auto active = activeProjectId();
  if (!value.value || !active) return {};
  const auto* group = value.value->group(*active);
  return group == nullptr ? std::vector<ConversationMetadata>() : *group;
}

// Searches the active project alone; a conversation of another project or one that has left the
// group gives nullopt.
std::optional<ConversationMetadata> ProjectSidebar::conversationOf(const std::string& id) const {
  for (const auto& conversation : activeConversations()) {
    if (conversation.id == id) return conversation;
  }
  return std::nullopt;
}

// The selection is kept per project; having no active project is a key of its own.
std::optional<std::string> ProjectSidebar::selectedId() const {
  return container_.notifier(conversationSelectionProvider({activeProjectId()})).state().selectedId;
}

void ProjectSidebar::watchSelection() {
  const auto active = activeProjectId();
  // An unset watchedProject_ can mean that nothing is watched yet or that the watch is for no
  // project. watchedAny_ tells the two apart, so the first call sets up a watch even without an
  // active project.
  if (watchedAny_ && watchedProject_ == active) return;
  watchedAny_ = true;
  watchedProject_ = active;
  selectionWatch_ = container_.listenSelect(
      conversationSelectionProvider({active}), [](const ConversationSelectionState& s) { return s.selectedId; },
      [this](const std::optional<std::string>&) { refresh(); });
}

// The selection watch is moved first, so it follows the active project. A snapshot of another
// project counts as empty, which keeps that project's trash out of this one's history.
void ProjectSidebar::refresh() {
  watchSelection();
  const auto& value = container_.read(conversationSidebarProvider);
  const auto active = activeProjectId();
  snapshot_ = value.value && value.value->projectId == active ? *value.value : emptySnapshot();
  syncHeader();
  // A history menu already built is fed in place, with the close function it was opened with.
  if (history_ != nullptr && closeHistory_) history_->setConfig(historyConfig(closeHistory_));
}

void ProjectSidebar::syncHeader() {
  const auto& texts = textsOf(this);
  const auto selected = selectedId();
  const std::optional<ConversationMetadata> current = selected ? conversationOf(*selected) : std::nullopt;
  ChatHeader::Config config;
  config.title = current ? current->title : texts.agentUntitledConversation().toStdString();
  // Remembers the menu and its close function, so that later refreshes can reach the menu while
  // the popover shows it.
  config.historyBuilder = [this](std::function<void()> close) -> QWidget* {
    closeHistory_ = close;
    auto* menu = new ChatHistoryMenu(historyConfig(std::move(close)));
    history_ = menu;
    return menu;
  };
  config.onNewConversation = [this] { newConversation(); };
  // With no conversation selected the actions stay empty, which disables the header's menu.
  if (current) config.actions = conversationActions(*current);
  config.busy = inputs_.projectState.projectBusy;
  // A new project gets a new header.
  if (header_ == nullptr || headerProject_ != activeProjectId()) {
    delete header_;
    header_ = new ChatHeader(std::move(config), this);
    header_->show();
    headerProject_ = activeProjectId();
    place();
  } else {
    header_->setConfig(std::move(config));
  }
}

// Gathers what the history menu needs. The callbacks look conversations up by id when they run, so
// they see the current list and not the one at the time of the call.
ChatHistoryMenu::Config ProjectSidebar::historyConfig(std::function<void()> close) {
  ChatHistoryMenu::Config config;
  for (const auto& conversation : activeConversations())
    config.entries.push_back({conversation.id, conversation.title});
  config.onSelect = [this, close](const std::string& id) {
    if (close) close();
    // A conversation that has gone since the menu was filled is passed over.
    if (const auto conversation = conversationOf(id)) selectConversation(*conversation).detach();
  };
  config.rowBuilder = [this](const std::string& id, std::function<void()> press) -> QWidget* {
    const auto conversation = conversationOf(id);
    // The list uses the returned row without a check, so an id no longer found gets an empty
    // widget instead of null.
    return conversation ? conversationRow(*conversation, std::move(press)) : new QWidget;
  };
  // Left unset for an empty trash, so the menu can take its small height when there is nothing
  // else to show.
  if (!snapshot_.trashed.empty()) config.footer = [this] { return trashSection(); };
  config.message = conversationError();
  return config;
}

QWidget* ProjectSidebar::conversationRow(const ConversationMetadata& conversation, std::function<void()> onSelected) {
  const std::optional<std::string> active = activeProjectIdOf(container_);
  const bool selected =
      conversation.projectId == active &&
      container_.notifier(conversationSelectionProvider({active})).state().selectedId == conversation.id;
  // The history menu passes a press that closes the popover first; without one, the row selects
  // the conversation directly.
  if (!onSelected) {
    onSelected = [this, conversation] { selectConversation(conversation).detach(); };
  }
  auto* item = new ui::AppMenuItem(
      menuItemConfig({.label = conversation.title, .onPressed = std::move(onSelected), .selected = selected}));
  item->setObjectName(QString::fromStdString("sidebar-conversation-" + conversation.id));
  return new ui::AppContextMenu([this, conversation] { return chatMenuWidgets(conversationActions(conversation)); },
                                item);
}

// Each action works on a copy of the metadata as it was when the entries were made. Trashing goes
// straight to the notifier, while the other actions run on the sidebar, which may be gone by the
// time of the press; hence the guarded pointer.
std::vector<ChatMenuEntry> ProjectSidebar::conversationActions(const ConversationMetadata& conversation) {
  const auto& texts = textsOf(this);
  const QPointer<ProjectSidebar> self(this);
  auto& sidebar = container_.notifier(conversationSidebarProvider);
  return {
      {.label = texts.rename().toStdString(),
       .onPressed =
           [self, conversation] {
             if (self != nullptr) self->renameConversation(conversation).detach();
           },
       .key = "conversation-rename"},
      {.label = texts.agentMoveToTrash().toStdString(),
       .onPressed = [&sidebar, conversation] { sidebar.trash(conversation).detach(); },
       .key = "conversation-trash"},
      {.label = texts.agentRelinkProvider().toStdString(),
       .onPressed =
           [self, conversation] {
             if (self != nullptr) self->relinkProvider(conversation).detach();
           },
       .key = "conversation-relink"},
      {.separator = true},
      {.label = texts.agentDeleteForever().toStdString() + "…",
       .onPressed =
           [self, conversation] {
             if (self != nullptr) self->deleteForever(conversation).detach();
           },
       .destructive = true,
       .key = "conversation-delete"},
  };
}

// Builds a new section from the current snapshot on each call and returns it without a parent. The
// history list takes it over as a trailing widget and deletes it at its next reset.
QWidget* ProjectSidebar::trashSection() {
  const auto& texts = textsOf(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  auto* section = new QWidget;
  section->setObjectName(QStringLiteral("project-chat-trash"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* divider = new QWidget;
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette dividerColor = divider->palette();
  dividerColor.setColor(QPalette::Window, QColor::fromRgba(theme.dividerColor));
  divider->setPalette(dividerColor);
  column->addWidget(divider);
  auto* title = new QLabel(texts.agentTrash());
  title->setObjectName(QStringLiteral("project-chat-trash-title"));
  title->setFont(ui::fontOf(theme.textTheme.labelSmall));
  title->setContentsMargins(8, 8, 8, 8);
  column->addWidget(title);
  auto& sidebar = container_.notifier(conversationSidebarProvider);
  const QPointer<ProjectSidebar> self(this);
  for (const auto& conversation : snapshot_.trashed) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString("project-chat-trashed-" + conversation.id));
    row->setFixedHeight(28);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 0, 8, 0);
    line->setSpacing(0);
    auto* name = new QLabel;
    const QFont font = ui::fontOf(ui::AppSidebarTypography::style(
        theme, {.fontSize = 13, .height = 18.0 / 13, .weight = 400, .color = std::nullopt}));
    name->setFont(font);
    // Cut at a fixed 200, as the row has no width yet. In a menu 300 wide a row has 284; margins
    // of 16 and two buttons of 24 leave 220 for the name. The tooltip keeps the full title.
    name->setText(QFontMetrics(font).elidedText(QString::fromStdString(conversation.title), Qt::ElideRight, 200));
    name->setToolTip(QString::fromStdString(conversation.title));
    line->addWidget(name, 1);
    line->addWidget(smallIconButton(theme, "project-chat-restore-" + conversation.id, kRestoreGlyph,
                                    texts.agentRestore(),
                                    [&sidebar, conversation] { sidebar.restore(conversation).detach(); }));
    line->addWidget(smallIconButton(theme, "project-chat-delete-" + conversation.id, kDeleteGlyph,
                                    texts.agentDeleteForever(), [self, conversation] {
                                      if (self != nullptr) self->deleteForever(conversation).detach();
                                    }));
    column->addWidget(row);
  }
  return section;
}

// ---- the operations ----

void ProjectSidebar::newConversation() {
  // Cancelled first, so that a conversation still being opened does not compete with the new one.
  navigation().cancel();
  container_.notifier(conversationSidebarProvider).newConversation();
}

// If an open drawer was closed, that was the way out and onDismiss is not called as well.
void ProjectSidebar::finishNavigation() {
  if (inputs_.closeOpenDrawer && inputs_.closeOpenDrawer()) return;
  if (inputs_.onDismiss) inputs_.onDismiss();
}

async::Task<void> ProjectSidebar::selectConversation(ConversationMetadata conversation) {
  const auto& projects = container_.read(workspace::projectsProvider);
  // While a project operation is running, the choice is dropped without a message.
  if (projects.value && projects.value->projectBusy) co_return;
  // Must run before the conversation is moved into journey below, since it reads the ids from it.
  const SidebarNavigationController::Token token = navigation().begin(conversation.projectId, conversation.timelineId);
  const QPointer<ProjectSidebar> self(this);
  // The failure is held until the navigation has been finished, then thrown on to whoever runs the
  // task.
  std::exception_ptr failure;
  try {
    auto travelling = journey(std::move(conversation), token);
    co_await std::move(travelling);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every way out ends the journey; a failure goes on to the error hooks.
  if (self != nullptr) self->navigation().finish(token);
  if (failure) std::rethrow_exception(failure);
}

async::Task<void> ProjectSidebar::journey(ConversationMetadata conversation, SidebarNavigationController::Token token) {
  const QPointer<ProjectSidebar> self(this);
  // The sidebar is tested first, so the token is not called once the sidebar is gone. It is asked
  // again after waits, because a newer choice may have replaced this one meanwhile.
  const auto current = [self, token] { return self != nullptr && token(); };
  // Taken as a local reference, so the steps after a wait do not reach it through a sidebar that
  // may have been destroyed.
  providers::ProviderContainer& container = container_;
  auto& sidebar = container.notifier(conversationSidebarProvider);
  auto& projects = container.notifier(workspace::projectsProvider);
  auto remembering = sidebar.rememberSelection(conversation);
  co_await std::move(remembering);
  if (!current()) co_return;
  const ProjectState state = projectState();
  // In the project already open, at most the timeline changes. If the conversation's timeline is
  // the current one or is not in the list, nothing is opened and the journey goes on to activate
  // it.
  if (state.activeProject && state.activeProject->id == conversation.projectId) {
    const bool other = !state.timeline || state.timeline->id() != conversation.timelineId;
    const bool known = std::any_of(state.timelines.begin(), state.timelines.end(),
                                   [&](const auto& t) { return t.id == conversation.timelineId; });
    if (other && known) {
      auto opening = projects.openTimeline(conversation.projectId, conversation.timelineId);
      if (!co_await std::move(opening)) co_return;
    }
  } else {
    const auto entry = std::find_if(state.recent.begin(), state.recent.end(),
                                    [&](const auto& p) { return p.id == conversation.projectId; });
    // Another project can be opened just if it is among the recent ones and available; otherwise
    // the journey ends here and the selection stays remembered.
    if (entry == state.recent.end() || entry->availability != workspace::ProjectAvailability::available) co_return;
    const std::string path = entry->path;
    // Passes the expected project id along with the path, and the check by which the opening can
    // learn that the journey is no longer wanted.
    auto opening = projects.open(
        path, {.expectedId = conversation.projectId, .timelineId = conversation.timelineId, .isCurrent = current});
    const bool opened = co_await std::move(opening);
    if (!current()) co_return;
    if (!opened) {
      // The timeline is gone: the project's own choice of timeline.
      self->navigation().useProjectDefault(token);
      // The same project once more, without a timeline id this time. A second refusal ends the
      // journey.
      auto reopening = projects.open(path, {.expectedId = conversation.projectId, .isCurrent = current});
      if (!co_await std::move(reopening)) co_return;
    }
  }
  if (!current()) co_return;
  // Read afresh, since state was copied before the opening. The conversation is activated just if
  // its project is the one now open.
  const ProjectState after = self->projectState();
  if (!after.activeProject || after.activeProject->id != conversation.projectId) co_return;
  sidebar.activate(conversation);
  if (self->inputs_.onModeChanged) self->inputs_.onModeChanged(WorkspaceMode::agent);
  self->finishNavigation();
}

// Takes the metadata by value, so it lives in the coroutine while the dialog is open.
async::Task<void> ProjectSidebar::renameConversation(ConversationMetadata conversation) {
  const auto& texts = textsOf(this);
  const QPointer<ProjectSidebar> self(this);
  auto asking = askName(this, {.hint = texts.name().toStdString(),
                               .title = texts.renameConversationTitle().toStdString(),
                               .description = texts.renameConversationDescription().toStdString(),
                               .initialValue = conversation.title,
                               .submitLabel = texts.save().toStdString()});
  const std::optional<std::string> name = co_await std::move(asking);
  // No name means that the dialog was dismissed. The sidebar is tested before container_ is used,
  // as that is a member of it.
  if (!name || self == nullptr) co_return;
  auto renaming = container_.notifier(conversationSidebarProvider).rename(std::move(conversation), *name);
  co_await std::move(renaming);
}

async::Task<void> ProjectSidebar::relinkProvider(ConversationMetadata conversation) {
  const QPointer<ProjectSidebar> self(this);
  providers::ProviderContainer& container = container_;
  // Waits for the settings to load, as the list of providers would otherwise be incomplete on an
  // early call.
  auto loading = container.notifier(ia::agentSettingsProvider).loaded();
  ia::AgentSettingsState settings = co_await loading;
  if (self == nullptr) co_return;
  // The settings as they stand now, with any change made since they loaded.
  if (const auto& current = container.read(ia::agentSettingsProvider); current.value) settings = *current.value;
  const auto candidates = relinkCandidates(settings, conversation.modelId);
  const auto& texts = textsOf(this);
  const std::string title = texts.agentRelinkProvider().toStdString();
  const QString required = texts.agentProviderRequired();
  auto showing = ui::showAppDialog<std::string>(this, [&](ui::AppDialogRoute<std::string>& route) -> QWidget* {
    ui::AppDialog::Config config;
    config.title = title;
    config.width = 420;
    config.content = [route = &route, candidates, required](QWidget* parent) -> QWidget* {
      auto* column = new OptionColumn(parent);
      column->setObjectName(QStringLiteral("relink-provider-options"));
      auto* layout = new QVBoxLayout(column);
      layout->setContentsMargins(0, 0, 0, 0);
      // With no candidate the dialog shows a note in place of options; dismissing it then leaves
      // the conversation unchanged.
      if (candidates.empty()) {
        auto* note = new QLabel(required, column);
        note->setObjectName(QStringLiteral("relink-provider-required"));
        note->setWordWrap(true);
        layout->addWidget(note);
      }
      for (const auto& provider : candidates) {
        auto* option =
            new ui::AppDialogOption({provider.name, [route, id = provider.id] { route->close(id); }}, column);
        option->setObjectName(QString::fromStdString("relink-provider-" + provider.id));
        layout->addWidget(option);
      }
      return column;
    };
    return new ui::AppDialog(std::move(config), route.host());
  });
  const std::optional<std::string> chosen = co_await std::move(showing);
  if (!chosen || self == nullptr) co_return;
  // The model id stays: the candidates were chosen because they offer that very model.
  conversation.providerId = *chosen;
  auto updating = container.notifier(conversationSidebarProvider).updateMetadata(std::move(conversation));
  co_await std::move(updating);
}

namespace {

// A dialog whose filled action is in the error colour with the on-error colour for its text: made
// under a region whose primary colours are the error ones (the dialog's filled action takes the
// primary colours; its buttons keep the style they are made with), then placed in the host.
QWidget* errorFilledDialog(ui::AppDialog::Config config, QWidget* host) {
  auto* tinted = new ui::ThemeScope(
      [](const ui::ThemeData& above) {
        ui::ThemeData theme = above;
        theme.scheme.primary = above.scheme.error;
        theme.scheme.onPrimary = above.scheme.onError;
        return theme;
      },
      host);
  auto* dialog = new ui::AppDialog(std::move(config), tinted);
  // Has to happen before tinted is deleted, since a widget deletes its children and the dialog
  // would go with it.
  dialog->setParent(host);
  delete tinted;
  return dialog;
}

}  // namespace

// Gives true for the confirming action alone; the cancel action and a dismissed dialog both give
// false.
async::Task<bool> ProjectSidebar::confirmDelete(ConversationMetadata item) {
  const auto& texts = textsOf(this);
  const std::string title = texts.agentDeleteForever().toStdString();
  const QString message = texts.agentDeleteConfirmation(QString::fromStdString(item.title));
  const std::string cancel = texts.cancel().toStdString();
  auto showing = ui::showAppDialog<bool>(this, [&](ui::AppDialogRoute<bool>& route) -> QWidget* {
    ui::AppDialog::Config config;
    config.title = title;
    config.width = 420;
    config.content = [message](QWidget* parent) -> QWidget* {
      auto* label = new QLabel(message, parent);
      label->setObjectName(QStringLiteral("delete-conversation-message"));
      label->setWordWrap(true);
      return label;
    };
    config.actions.push_back({.label = cancel, .onPressed = [&route] { route.close(false); }, .key = "delete-cancel"});
    config.actions.push_back({.label = title,
                              .onPressed = [&route] { route.close(true); },
                              .kind = ui::AppDialogAction::Kind::filled,
                              .key = "delete-confirm"});
    return errorFilledDialog(std::move(config), route.host());
  });
  const std::optional<bool> confirmed = co_await std::move(showing);
  co_return confirmed.value_or(false);
}

async::Task<void> ProjectSidebar::deleteForever(ConversationMetadata conversation) {
  const QPointer<ProjectSidebar> self(this);
  auto confirming = confirmDelete(conversation);
  const bool confirmed = co_await std::move(confirming);
  // Deleting needs a confirmation as well as a sidebar that outlived the dialog.
  if (!confirmed || self == nullptr) co_return;
  bool failed = false;
  try {
    auto deleting = container_.notifier(conversationSidebarProvider).deleteConversation(std::move(conversation));
    co_await std::move(deleting);
  } catch (...) {
    // The failure ends here, unlike in selectConversation, which throws it on. It is noted now and
    // reported below, if the sidebar still exists.
    failed = true;
  }
  if (!failed || self == nullptr) co_return;
  // The notice needs a host found from the sidebar; if there is none, nothing is shown.
  if (auto* host = shared::ErrorNotificationHost::maybeOf(self)) {
    host->show(shared::ErrorNotification{textsOf(self).operationFailed(), std::nullopt, true, std::nullopt, {}});
  }
}

// ---- layout ----

void ProjectSidebar::place() {
  // There is no header until the first refresh, yet place already runs when the constructor sets
  // the assistant.
  if (header_ != nullptr) header_->setGeometry(0, 0, width(), ChatHeader::kHeight);
  divider_->setGeometry(0, ChatHeader::kHeight, width(), 1);
  if (assistant_ != nullptr) {
    // The assistant gets all that is left below the header and the divider's single pixel; in a
    // very low sidebar its height stops at 0.
    assistant_->setGeometry(0, ChatHeader::kHeight + 1, width(), std::max(0, height() - ChatHeader::kHeight - 1));
  }
}

void ProjectSidebar::resizeEvent(QResizeEvent*) { place(); }

void ProjectSidebar::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(theme.scheme.surface));
  // divider_ supplies the geometry and does not fill itself, so the sidebar paints its colour
  // here, read from the theme on each paint.
  p.fillRect(divider_->geometry(), QColor::fromRgba(theme.dividerColor));
}

}  // namespace velmor::features::projects
