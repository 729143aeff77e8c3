// The body's per-asset actions: the context menu's entries, the rename and remove dialogs, the
// notice of an operation that failed, and the asset drag.
#include <QtCore/QPointer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

#include "../media_texts.hpp"
#include "../selectable_asset.hpp"
#include "media_body_state.hpp"
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

namespace {

// How long a reference to the rename editor is still held after its dialog has answered.
constexpr std::chrono::milliseconds kRenameEditorLinger{200};

// Strips white space at both ends only, so "  my clip " becomes "my clip".
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

}  // namespace

// The common condition for the menu's entries: this pane's project is the active one, it is not
// busy, and no drop is being checked. A missing project state counts as no.
bool MediaBrowserBody::State::canAct() const {
  const workspace::ProjectState* state = container.notifier(workspace::projectsProvider).current();
  return state != nullptr && state->activeProject && state->activeProject->id == config.projectId &&
         !state->projectBusy && !checkingDrop();
}

// Adding needs more than canAct: an asset not known to be unavailable, a session with an active
// sequence, and a project timeline that is the one this pane watches. While the watched id still
// belongs to another timeline, the entry stays disabled.
bool MediaBrowserBody::State::canAdd(const std::optional<MediaAvailability>& availability) const {
  if (!canAct() || isUnavailable(availability) || session == nullptr || !session->activeSequenceId()) return false;
  const workspace::ProjectState* state = container.notifier(workspace::projectsProvider).current();
  return state != nullptr && state->timeline && watchedTimelineId == state->timeline->id();
}

// Looser than canAct, since it neither compares the active project with this pane's nor asks for a
// timeline.
bool MediaBrowserBody::State::draggable(const std::optional<MediaAvailability>& availability) const {
  const workspace::ProjectState* state = container.notifier(workspace::projectsProvider).current();
  return config.allowsDrag && state != nullptr && !state->projectBusy && !checkingDrop() &&
         !isUnavailable(availability);
}

// The order add, rename, reveal, remove is fixed: menuEntries matches actions and object names to
// these entries by index. An entry that does not apply is disabled and not left out, so the
// indexes hold.
std::vector<MediaBrowserBody::MenuEntry> MediaBrowserBody::State::describeMenu(
    const AssetDocument&, const std::optional<MediaAvailability>& availability) const {
  const l10n::AppLocalizations& texts = detail::textsOf(&body);
  const bool act = canAct();
  // Revealing a file is offered on desktop platforms only.
  const bool reveal = act && container.read(integrations::platform::platformCapabilitiesProvider()).isDesktop;
  return {{texts.addToTimeline(), canAdd(availability), false},
          {texts.rename(), act, false},
          {texts.revealFileManager(), reveal, false},
          {texts.removeMedia(), act, true}};
}

std::vector<QWidget*> MediaBrowserBody::State::menuEntries(const AssetDocument& asset,
                                                           const std::optional<MediaAvailability>& availability) {
  const std::vector<MediaBrowserBody::MenuEntry> entries = describeMenu(asset, availability);
  // Must stay in the order of describeMenu. Each action copies the asset, because the reference
  // passed in need not last until an item is pressed.
  const std::array<std::function<void()>, 4> actions{
      [this, asset] { action([controller = controller, asset] { return controller->insertAsset(asset); }); },
      [this, asset] { renameAsset(asset); },
      [this, asset] { action([controller = controller, asset] { return controller->reveal(asset); }); },
      [this, asset] { removeAsset(asset); }};
  const std::array<const char*, 4> keys{"media-menu-add", "media-menu-rename", "media-menu-reveal",
                                        "media-menu-remove"};
  std::vector<QWidget*> widgets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Sets the destructive entry apart. The result has five widgets for four entries, so its
    // indexes do not match those of entries.
    if (i == 3) widgets.push_back(new ui::AppMenuSeparator);
    ui::AppMenuItem::Config item;
    item.label = entries[i].label.toStdString();
    // A disabled entry gets no handler at all, so no action can start from it.
    if (entries[i].enabled) item.onPressed = actions[i];
    item.destructive = entries[i].destructive;
    auto* widget = new ui::AppMenuItem(std::move(item));
    widget->setObjectName(QString::fromLatin1(keys[i]));
    widgets.push_back(widget);
  }
  return widgets;
}

// Starts an operation without waiting for it, and shows a notice if it returns false or throws.
// Success is silent here.
void MediaBrowserBody::State::action(std::function<async::Task<bool>()> operation) {
  // The lambda captures nothing on purpose. Its closure is gone once action returns, while the
  // coroutine may still be suspended; parameters are copied into the coroutine's own frame and
  // last as long as it does.
  const auto run = [](std::function<async::Task<bool>()> op, std::weak_ptr<bool> alive, State* self,
                      QPointer<MediaBrowserBody> owner) -> async::Task<void> {
    bool done = false;
    try {
      // The call is inside the try as well, so an exception thrown before the first suspension
      // ends as a failure notice too.
      auto running = op();
      done = co_await std::move(running);
    } catch (...) {
      done = false;
    }
    // The body may have been destroyed during the wait. self is a plain pointer, so it may be used
    // only after this check.
    if (done || alive.expired() || !owner) co_return;
    const workspace::ProjectState* state = self->container.notifier(workspace::projectsProvider).current();
    // The project's own error is preferred as the more exact one; the general code stands in when
    // the state holds none.
    const errors::AppFailure failure =
        state != nullptr && state->error ? *state->error : errors::AppFailure(errors::AppErrorCode::operationFailed);
    // Without a notification host around the body, the failure is not shown.
    if (shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(owner)) {
      host->showFailure(failure, l10n::LocalizedAppMessages::failureMessage(detail::textsOf(owner), failure));
    }
  };
  run(std::move(operation), alive, this, QPointer<MediaBrowserBody>(&body)).detach();
}

namespace {

ui::AppDialogAction dialogAction(QString label, std::function<void()> onPressed) {
  ui::AppDialogAction action;
  action.label = label.toStdString();
  action.onPressed = std::move(onPressed);
  return action;
}

// The rename dialog: a name field over the editor, Cancel and Save (enabled while the trimmed name
// is not empty); submitting the field saves as well.
QWidget* renameDialog(const l10n::AppLocalizations& texts, const std::shared_ptr<ui::TextEditingController>& editor,
                      ui::AppDialogRoute<std::string>& route) {
  // Used by both the button and the field's submit. A blank name leaves the dialog open, so
  // submitting cannot get past the disabled button; " intro " closes it with "intro".
  const auto save = [editor, &route] {
    const std::string name = trimmed(editor->text());
    if (!name.empty()) route.close(name);
  };
  ui::AppDialog::Config config;
  config.title = texts.renameMedia().toStdString();
  config.content = [editor, label = texts.name().toStdString(), save](QWidget* parent) -> QWidget* {
    ui::AppTextField::Config input;
    // The field gets a plain pointer, so the editor has to outlive it; renameAsset keeps a
    // reference past the closing for this.
    input.controller = editor.get();
    input.onSubmitted = [save](const std::string&) { save(); };
    auto* field = new ui::AppTextField(std::move(input), nullptr);
    field->setObjectName(QStringLiteral("media-rename-field"));
    ui::AppField::Config labelled;
    labelled.label = label;
    labelled.child = field;
    return new ui::AppField(std::move(labelled), parent);
  };
  // No value means cancelled, which the caller can tell apart from a name.
  config.actions.push_back(dialogAction(texts.cancel(), [&route] { route.close(std::nullopt); }));
  ui::AppDialogAction confirm = dialogAction(texts.save(), save);
  confirm.kind = ui::AppDialogAction::Kind::filled;
  confirm.key = "media-rename-save";
  // Save must be the last action, since the button is looked up with back() below.
  config.actions.push_back(std::move(confirm));
  config.width = 400;
  auto* dialog = new ui::AppDialog(std::move(config), route.host());
  ui::AppStyledButton* saveButton = dialog->actionButtons().back();
  // The button is held weakly because the editor lives longer than the dialog and may still notify
  // its listeners.
  const auto follow = [editor, saveButton = QPointer<ui::AppStyledButton>(saveButton)] {
    if (saveButton) saveButton->setEnabled(!trimmed(editor->text()).empty());
  };
  editor->addListener(follow);
  // Sets the starting state, as the listener runs only on later changes: an asset with a blank
  // name opens with Save disabled.
  follow();
  if (auto* field =
          dynamic_cast<ui::AppTextField*>(dialog->findChild<QWidget*>(QStringLiteral("media-rename-field")))) {
    // Focused once the dialog is on screen.
    QPointer<QWidget> input = field->input();
    // Queued, so it runs once control is back in the event loop. With field as context, Qt drops
    // the call if the field is deleted first; the QPointer covers the input itself.
    QMetaObject::invokeMethod(
        field,
        [input] {
          if (input) input->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
  }
  return dialog;
}

// The remove dialog. The name stays plain text: the dialog's own description would read markup.
QWidget* removeDialog(const l10n::AppLocalizations& texts, const QString& name, ui::AppDialogRoute<bool>& route) {
  ui::AppDialog::Config config;
  config.title = texts.removeMedia().toStdString();
  config.content = [message = texts.removeMediaConfirmation(name)](QWidget* parent) -> QWidget* {
    auto* label = new QLabel(message, parent);
    label->setObjectName(QStringLiteral("media-remove-message"));
    // By default QLabel guesses the format, and an asset named "<b>intro</b>" would lose its tags
    // and turn bold.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
  };
  config.actions.push_back(dialogAction(texts.cancel(), [&route] { route.close(false); }));
  ui::AppDialogAction confirm = dialogAction(texts.remove(), [&route] { route.close(true); });
  confirm.destructive = true;
  confirm.key = "media-remove-confirm";
  config.actions.push_back(std::move(confirm));
  config.width = 400;
  return new ui::AppDialog(std::move(config), route.host());
}

}  // namespace

// Asks for a name and passes the rename to action, which reports a failure. The asset is taken by
// value because it is needed again after the dialog closes.
void MediaBrowserBody::State::renameAsset(AssetDocument asset) {
  const auto run = [](State* self, std::weak_ptr<bool> alive, QPointer<MediaBrowserBody> owner,
                      AssetDocument asset) -> async::Task<void> {
    auto editor = std::make_shared<ui::TextEditingController>(asset.name());
    const l10n::AppLocalizations& texts = detail::textsOf(owner);
    const std::function<QWidget*(ui::AppDialogRoute<std::string>&)> build =
        [editor, &texts](ui::AppDialogRoute<std::string>& route) { return renameDialog(texts, editor, route); };
    auto showing = ui::showAppDialog<std::string>(owner, build);
    const std::optional<std::string> name = co_await std::move(showing);
    // The editor outlives the dialog's closing frames.
    if (async::Executor* executor = ui::ThemeScope::executorOf(owner)) {
      // Scheduled before the return below so that a cancelled dialog keeps its editor as well. The
      // task does nothing; its capture is what holds the reference.
      executor->scheduleAfter(kRenameEditorLinger, [editor] {});
    }
    // The pane may have gone while the dialog was open, so self is not touched before this. A name
    // left unchanged is still sent to the controller.
    if (alive.expired() || !owner || !name) co_return;
    self->action([controller = self->controller, asset, name = *name] { return controller->rename(asset, name); });
  };
  run(this, alive, QPointer<MediaBrowserBody>(&body), std::move(asset)).detach();
}

// Follows the same path as renameAsset: the dialog first, then action with its failure notice.
void MediaBrowserBody::State::removeAsset(AssetDocument asset) {
  const auto run = [](State* self, std::weak_ptr<bool> alive, QPointer<MediaBrowserBody> owner,
                      AssetDocument asset) -> async::Task<void> {
    const l10n::AppLocalizations& texts = detail::textsOf(owner);
    const std::function<QWidget*(ui::AppDialogRoute<bool>&)> build =
        [&texts, name = QString::fromStdString(asset.name())](ui::AppDialogRoute<bool>& route) {
          return removeDialog(texts, name, route);
        };
    auto showing = ui::showAppDialog<bool>(owner, build);
    const std::optional<bool> confirmed = co_await std::move(showing);
    // Comparing the optional with true sends both an explicit false and a missing answer down the
    // same way out, so only the confirm button removes anything.
    if (alive.expired() || !owner || confirmed != true) co_return;
    self->action([controller = self->controller, asset] { return controller->remove(asset); });
  };
  run(this, alive, QPointer<MediaBrowserBody>(&body), std::move(asset)).detach();
}

void MediaBrowserBody::State::startDrag(const AssetDocument& asset, detail::SelectableAsset& frame,
                                        QPointF globalPosition) {
  // The frame checked the asset's own availability; the pane's state may have changed since.
  if (dragRunning || shared::MediaAssetDragSession::current() != nullptr || !draggable(std::nullopt)) return;
  // Shared with the end callback below, which still needs it when the drag is over.
  auto drag = std::make_shared<shared::MediaAssetDrag>(config.projectId, asset.id());
  shared::MediaAssetDragSession* session =
      shared::MediaAssetDragSession::start(&frame, drag, QString::fromStdString(asset.name()), globalPosition);
  // Blocks a second drag from this pane until onEnded clears it.
  dragRunning = true;
  // The drag can end after the pane is gone. Its feedback is set either way through the shared
  // pointer, while dragRunning is a member and is written only if the pane still lives. The result
  // is ignored, so a drop and a cancelled drag both clear the flag.
  session->onEnded = [this, alive = std::weak_ptr<bool>(alive), drag](bool) {
    drag->feedback().set(true);
    if (!alive.expired()) dragRunning = false;
  };
}

}  // namespace velmor::features::media
