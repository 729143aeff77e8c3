/*
 * Shows the background removal dialog, choosing its page from three sources: the resource
 * repository, the install snapshot and the removal controller. Changes in any of them, or in the
 * session, end in State::refresh, which picks loading, load failure, confirmation or download and
 * builds a new page widget only when the page's shape calls for it. The buttons act on the
 * controller or the repository, and the results come back through the same watches. Once the
 * controller reports a started removal, the dialog closes and leaves a notice. Callbacks that may
 * run late check that the dialog still exists.
 */
#include <velmor/features/media/background_removal_dialog.hpp>

#include <algorithm>

#include <QtCore/QEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "media_texts.hpp"
#include "tasks/task_summary.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/features/media/background_removal_controller.hpp>
#include <velmor/integrations/runtime/processing_configuration.hpp>
#include <velmor/integrations/runtime/processing_resource_state.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/shared/resource_download_dialog.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

using integrations::runtime::ProcessingCapability;
using integrations::runtime::ProcessingResourceInstall;
using integrations::runtime::ProcessingResourcesSnapshot;
using integrations::runtime::ProcessingResourceState;
using Page = BackgroundRemovalDialog::Page;

namespace {

constexpr ProcessingCapability kCapability = ProcessingCapability::backgroundRemoval;

// What the page shows; a change of it builds the page anew.
struct PageShape {
  // The error text belongs to the shape, so a new message on the confirmation page builds that
  // page again, while the enabled state of its button does not.
  Page page = Page::loading;
  std::optional<QString> error;
  friend bool operator==(const PageShape&, const PageShape&) = default;
};

}  // namespace

struct BackgroundRemovalDialog::State {
  // The key is built from the session member, not from the moved parameter, so session must stay
  // declared before key.
  State(BackgroundRemovalDialog& v, providers::ProviderContainer& c, std::shared_ptr<EditorTimelineSession> s,
        detail::BackgroundRemovalClipTarget t, QWidget* o)
      : view(v), container(c), session(std::move(s)), key{TimelineSessionKey(session), std::move(t)}, opener(o) {}

  BackgroundRemovalDialog& view;
  // Held by reference: the container has to outlive the dialog, whose destructor still closes
  // subscriptions made on it.
  providers::ProviderContainer& container;
  std::shared_ptr<EditorTimelineSession> session;
  BackgroundRemovalKey key;
  // The opener may be deleted while the dialog is up; the QPointer then reads as null.
  QPointer<QWidget> opener;
  // Gives back the session views retained in the constructor; called once, in the destructor.
  std::function<void()> release;
  // Lets the first RemovalStarted schedule the closing and makes repeated reports of it harmless.
  bool startedHandled = false;
  providers::Subscription controllerWatch;
  providers::Subscription repositoryWatch;
  providers::Subscription resourcesWatch;
  // Compared by address to notice a changed repository, and not dereferenced.
  ProcessingResourceRepository* watchedRepository = nullptr;
  editor::EditorListener sessionListener;
  // Late callbacks hold this weakly, and it expires together with the State.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // The page's outermost widget. The three pointers that follow lead to it or into it, so
  // clearShown resets them together.
  QWidget* shown = nullptr;
  ui::AppDialog* dialog = nullptr;
  ui::AppStyledButton* startButton = nullptr;
  shared::ProcessingResourceDownloadDialog* download = nullptr;
  // Empty means that nothing valid is on screen, which forces the next refresh to build a page.
  std::optional<PageShape> shape;

  [[nodiscard]] const l10n::AppLocalizations& texts() const { return detail::textsOf(&view); }
  BackgroundRemovalController& controller() { return container.notifier(backgroundRemovalControllerProvider(key)); }
  [[nodiscard]] const BackgroundRemovalState& controllerState() {
    return container.read(backgroundRemovalControllerProvider(key));
  }
  // A session that is closing already counts as not editable, so no removal can be started from
  // the page during that time.
  [[nodiscard]] bool editable() const { return !session->disposed() && !session->closing(); }
  [[nodiscard]] std::optional<QString> error();
  // Once: a dismissed dialog may stay on screen while its route closes, but no longer counts as
  // shown.
  void dismiss() {
    // Marked before the callback runs, so a callback that leads back here does not close the route
    // twice.
    if (dismissed) return;
    dismissed = true;
    if (view.onDismiss) view.onDismiss();
  }
  bool dismissed = false;

  void refresh();
  void showRepositoryPage(const std::shared_ptr<ProcessingResourceRepository>& repository);
  void watchResources(ProcessingResourceRepository& repository);
  void clearShown();
  void adopt(QWidget* next);
  void showLoading();
  void showLoadFailed();
  void showConfirmation(const PageShape& next, const std::shared_ptr<ProcessingResourceRepository>& repository);
  void showDownload(const PageShape& next, const std::shared_ptr<ProcessingResourceRepository>& repository,
                    const ProcessingResourcesSnapshot& snapshot, const ProcessingResourceInstall& install);
  void cancelDownload(const std::shared_ptr<ProcessingResourceRepository>& repository, bool running);
  void onControllerState(const BackgroundRemovalState& next);
};

std::optional<QString> BackgroundRemovalDialog::State::error() {
  const auto* failed = std::get_if<RemovalFailed>(&controllerState());
  if (failed == nullptr) return std::nullopt;
  switch (failed->failure) {
    case BackgroundRemovalFailure::download:
      return texts().backgroundRemovalDownloadFailed();
    case BackgroundRemovalFailure::start:
      return texts().startBackgroundRemovalFailed();
    case BackgroundRemovalFailure::rejected:
      // A rejection without a message gives an empty text, which is still an engaged error and so
      // differs from having none.
      return QString::fromStdString(failed->message.value_or(std::string()));
  }
  return std::nullopt;
}

void BackgroundRemovalDialog::State::clearShown() {
  if (shown != nullptr) {
    // Hidden now and deleted later: one of its buttons may be running the callback that got here.
    shown->hide();
    shown->deleteLater();
  }
  shown = nullptr;
  dialog = nullptr;
  startButton = nullptr;
  download = nullptr;
  shape.reset();
}

// The page is in no layout, so it gets its size by hand here; resizeEvent covers later changes.
// updateGeometry then tells the surroundings that the size hint may have changed.
void BackgroundRemovalDialog::State::adopt(QWidget* next) {
  shown = next;
  shown->setGeometry(view.rect());
  shown->show();
  view.updateGeometry();
}

void BackgroundRemovalDialog::State::refresh() {
  const providers::AsyncValue<std::shared_ptr<ProcessingResourceRepository>>& repository =
      container.read(integrations::runtime::processingResourceRepositoryProvider);
  // The error is tested first, so a value that has an error and is loading at the same time shows
  // the failure page.
  if (repository.hasError()) {
    if (shape != PageShape{Page::loadFailed, std::nullopt}) showLoadFailed();
  } else if (repository.isLoading || !repository.value || *repository.value == nullptr) {
    // Refresh runs on every notification; comparing shapes keeps the indicator from being rebuilt
    // and its delay from starting over.
    if (shape != PageShape{Page::loading, std::nullopt}) showLoading();
  } else {
    showRepositoryPage(*repository.value);
  }
}

void BackgroundRemovalDialog::State::watchResources(ProcessingResourceRepository& repository) {
  // Called on each refresh of a repository page, so the same repository must not be subscribed to
  // again.
  if (watchedRepository == &repository) return;
  watchedRepository = &repository;
  resourcesWatch =
      container.listen(integrations::runtime::processingResourcesProvider(&repository),
                       [this](const ProcessingResourcesSnapshot*, const ProcessingResourcesSnapshot&) { refresh(); });
}

void BackgroundRemovalDialog::State::showRepositoryPage(
    const std::shared_ptr<ProcessingResourceRepository>& repository) {
  // The provider is listened to before its snapshot is read below, so a change after the read
  // brings another refresh.
  watchResources(*repository);
  const ProcessingResourcesSnapshot& snapshot =
      container.read(integrations::runtime::processingResourcesProvider(repository.get()));
  const auto record = std::ranges::find_if(snapshot.installs, [](const ProcessingResourceInstall& install) {
    return install.package.capability == kCapability;
  });
  // A snapshot without a record for this capability falls back to what the repository itself
  // reports.
  const ProcessingResourceInstall install =
      record != snapshot.installs.end() ? *record : repository->installFor(kCapability);
  bool ready = install.state == ProcessingResourceState::installed;
  // While a download runs, the lookup on disk is skipped and the download page stays, whatever
  // files are already there.
  if (!ready && install.state != ProcessingResourceState::downloading) {
    // The model file may be in place without an install record.
    const auto configuration = integrations::runtime::ProcessingConfiguration::configured(
        container.executor(), [](const native_bridge::DiagnosticEvent& e) { diagnostics::AppDiagnostics::report(e); },
        repository->processingRoot().parent_path().string());
    ready = configuration && configuration->backgroundRemovalModel;
  }
  const PageShape next{ready ? Page::confirmation : Page::download, error()};
  if (ready) {
    showConfirmation(next, repository);
  } else {
    showDownload(next, repository, snapshot, install);
  }
}

void BackgroundRemovalDialog::State::showLoading() {
  clearShown();
  ui::AppDialog::Config config;
  config.width = kWidth;
  config.content = [](QWidget* parent) -> QWidget* {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 12, 0, 12);
    row->addStretch(1);
    row->addWidget(new detail::CircularProgressIndicator(box));
    row->addStretch(1);
    return box;
  };
  // Here shown is the delaying indicator and dialog is the frame inside it; heightForWidth relies
  // on that difference.
  auto* frame = new ui::AppDialog(std::move(config), nullptr);
  auto* delayed = new ui::DelayedLoadingIndicator(frame, &view);
  delayed->setObjectName(QStringLiteral("background-removal-loading"));
  adopt(delayed);
  dialog = frame;
  shape = PageShape{Page::loading, std::nullopt};
}

void BackgroundRemovalDialog::State::showLoadFailed() {
  clearShown();
  ui::AppDialog::Config config;
  config.title = texts().removeBackground().toStdString();
  config.width = kWidth;
  config.content = [text = texts().loadResourceLocationFailed()](QWidget* parent) -> QWidget* {
    const ui::ThemeData& t = ui::AppTheme::of(parent);
    auto* label = detail::cardLabel(text, t.textTheme.bodyMedium, t.scheme.onSurface, parent);
    label->setObjectName(QStringLiteral("background-removal-load-failed"));
    return label;
  };
  auto* frame = new ui::AppDialog(std::move(config), &view);
  adopt(frame);
  dialog = frame;
  shape = PageShape{Page::loadFailed, std::nullopt};
}

void BackgroundRemovalDialog::State::showConfirmation(const PageShape& next,
                                                      const std::shared_ptr<ProcessingResourceRepository>& repository) {
  const BackgroundRemovalState& now = controllerState();
  const bool enabled = !busy(now) && editable();
  // On an unchanged page only the button is updated, so the page does not flicker or lose the
  // focus when, say, the controller becomes busy.
  if (shape == next && startButton != nullptr) {
    startButton->setEnabled(enabled);
    return;
  }
  clearShown();
  const l10n::AppLocalizations& t = texts();
  ui::AppDialog::Config config;
  config.title = t.removeBackground().toStdString();
  config.description = t.backgroundRemovalDestructiveHint().toStdString();
  config.width = kWidth;
  // The content is set only for an error; otherwise the page has just its title, description and
  // actions.
  if (next.error) {
    config.content = [error = *next.error](QWidget* parent) -> QWidget* {
      const ui::ThemeData& theme = ui::AppTheme::of(parent);
      auto* box = new QWidget(parent);
      auto* column = new QVBoxLayout(box);
      column->setContentsMargins(0, 12, 0, 0);
      auto* label = detail::cardLabel(error, theme.textTheme.bodyMedium, theme.scheme.error, box);
      label->setObjectName(QStringLiteral("background-removal-error-text"));
      column->addWidget(label);
      return box;
    };
  }
  ui::AppDialogAction close;
  close.label = t.closeAction().toStdString();
  // Capturing this is sound because the button belongs to a page of the view, which owns this
  // State.
  close.onPressed = [this] { dismiss(); };
  close.key = "background-removal-close";
  config.actions.push_back(std::move(close));
  ui::AppDialogAction start;
  start.label = t.startBackgroundRemoval().toStdString();
  start.kind = ui::AppDialogAction::Kind::filled;
  start.key = "start-background-removal";
  // The task is detached, as the click handler cannot wait; its outcome returns through the
  // controller watch. The captured pointer keeps the repository alive as long as the button.
  start.onPressed = [this, repository] { controller().start(repository).detach(); };
  config.actions.push_back(std::move(start));
  auto* frame = new ui::AppDialog(std::move(config), &view);
  adopt(frame);
  dialog = frame;
  // The start action was added last, so its button is the last one. Another action added after it
  // would break this lookup.
  startButton = frame->actionButtons().back();
  startButton->setEnabled(enabled);
  shape = next;
}

void BackgroundRemovalDialog::State::showDownload(const PageShape& next,
                                                  const std::shared_ptr<ProcessingResourceRepository>& repository,
                                                  const ProcessingResourcesSnapshot& snapshot,
                                                  const ProcessingResourceInstall& install) {
  const l10n::AppLocalizations& t = texts();
  const bool running = install.state == ProcessingResourceState::downloading;
  const std::int64_t total = install.package.bytes();
  shared::ProcessingResourceDownloadDialog::Fields f;
  f.title = t.backgroundRemovalDownloadTask().toStdString();
  f.description = t.backgroundRemovalResourceRequired().toStdString();
  f.resourceLabel = t.backgroundRemovalResourceName().toStdString();
  f.sizeText = t.subtitleResourcesDownloadSize(detail::qs(ui::formatResourceBytes(total))).toStdString();
  f.downloading = running;
  // Pause and rate are looked up per capability, since the snapshot covers others as well; without
  // a measured rate, 0 is shown.
  f.paused = snapshot.paused.contains(kCapability);
  f.receivedBytes = install.downloadedBytes;
  f.totalBytes = total;
  const auto rate = snapshot.rates.find(kCapability);
  f.bytesPerSecond = rate != snapshot.rates.end() ? rate->second : 0;
  if (next.error) f.errorText = next.error->toStdString();
  // Both conditions are read again at the moment of the click, because a download may have begun
  // since these fields were filled.
  f.onDownload = [this, repository] {
    const bool downloading = repository->installFor(kCapability).state == ProcessingResourceState::downloading;
    if (std::holds_alternative<RemovalDownloading>(controllerState()) || downloading) return;
    controller().start(repository, true).detach();
  };
  f.onTogglePause = [this, repository] { controller().togglePause(*repository); };
  // The value of running is the one these fields were built with; refilling them on the next
  // refresh replaces the callback too.
  f.onCancel = [this, repository, running] { cancelDownload(repository, running); };
  f.onBackground = [this] { dismiss(); };
  f.downloadKey = "download-background-removal-resource";
  f.pauseKey = "pause-background-removal-resource";
  f.backgroundKey = "background-background-removal-resource";
  // Progress arrives often, so an open download page takes new fields in place. An error that
  // comes or goes is handled the same way, unlike on the confirmation page.
  if (shape && shape->page == Page::download && download != nullptr) {
    download->setFields(std::move(f));
    shape = next;
    view.updateGeometry();
    return;
  }
  clearShown();
  auto* page = new shared::ProcessingResourceDownloadDialog(std::move(f), &view);
  adopt(page);
  download = page;
  shape = next;
}

void BackgroundRemovalDialog::State::cancelDownload(const std::shared_ptr<ProcessingResourceRepository>& repository,
                                                    bool running) {
  // The lambda captures nothing and takes all it needs as parameters, which are copied into the
  // coroutine frame. Captures would be lost with the lambda object when this method returns, while
  // the question may still be open.
  const auto run = [](State* self, std::weak_ptr<bool> alive, QPointer<BackgroundRemovalDialog> owner,
                      std::shared_ptr<ProcessingResourceRepository> repository, bool running) -> async::Task<void> {
    // A running download is cancelled only after the user confirms, and a refusal leaves the
    // dialog as it was. With nothing running there is no question and no cancel, just the
    // dismissal.
    if (running) {
      auto asking = integrations::runtime::confirmResourceDownloadCancellation(owner);
      const bool confirmed = co_await std::move(asking);
      if (!confirmed) co_return;
    }
    // The dialog may have been destroyed while the question was open, so self must not be touched
    // before this check.
    if (alive.expired() || !owner) co_return;
    if (running) self->controller().cancel(repository);
    self->dismiss();
  };
  run(this, alive, QPointer<BackgroundRemovalDialog>(&view), repository, running).detach();
}

void BackgroundRemovalDialog::State::onControllerState(const BackgroundRemovalState& next) {
  // The flag is set before the call is queued, so further notifications in the meantime do not
  // queue a second closing.
  if (!startedHandled && std::holds_alternative<RemovalStarted>(next)) {
    startedHandled = true;
    QPointer<BackgroundRemovalDialog> owner(&view);
    QPointer<QWidget> from = opener;
    const QString notice = texts().backgroundRemovalTaskStarted();
    // After the notification that told it, never inside it.
    QMetaObject::invokeMethod(
        &view,
        [owner, from, notice] {
          // The user may have closed the dialog between the queuing and this call; then no notice
          // appears.
          if (!owner || owner->state_->dismissed) return;
          // The host is looked up before the dismissal, starting from the opener, which normally
          // remains when the dialog goes; the dialog itself is the second choice.
          shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(from);
          if (host == nullptr) host = shared::ErrorNotificationHost::maybeOf(owner);
          owner->state_->dismiss();
          if (host != nullptr) host->showMessage(notice);
        },
        Qt::QueuedConnection);
  }
  // Runs at once, while the closing is still queued, so the page matches the new state until then.
  refresh();
}

// ---- The view ------------------------------------------------------------------------------------

BackgroundRemovalDialog::BackgroundRemovalDialog(providers::ProviderContainer& container,
                                                 std::shared_ptr<EditorTimelineSession> session,
                                                 detail::BackgroundRemovalClipTarget target, QWidget* opener,
                                                 QWidget* parent)
    : QWidget(parent),
      state_(std::make_unique<State>(*this, container, std::move(session), std::move(target), opener)) {
  setObjectName(QStringLiteral("background-removal-dialog"));
  State& s = *state_;
  // Retained before the listeners are set up and released in the destructor as its last step.
  s.release = s.session->retainViews();
  s.controllerWatch = container.listen(
      backgroundRemovalControllerProvider(s.key),
      [this](const BackgroundRemovalState*, const BackgroundRemovalState& next) { state_->onControllerState(next); });
  s.repositoryWatch = container.listen(integrations::runtime::processingResourceRepositoryProvider,
                                       [this](const auto*, const auto&) { state_->refresh(); });
  // Kept in the State because removeListener needs the same object again. The session matters here
  // through editable(), which decides whether the start button can be pressed.
  s.sessionListener = std::make_shared<const std::function<void()>>([this, alive = std::weak_ptr<bool>(s.alive)] {
    if (!alive.expired()) state_->refresh();
  });
  s.session->addListener(s.sessionListener);
  // The first page is built directly, without waiting for a notification.
  s.refresh();
}

BackgroundRemovalDialog::~BackgroundRemovalDialog() {
  State& s = *state_;
  *s.alive = false;
  // The callbacks use state_, so they are disconnected here, while it still exists.
  s.session->removeListener(s.sessionListener);
  s.resourcesWatch.close();
  s.repositoryWatch.close();
  s.controllerWatch.close();
  if (s.release) s.release();
}

BackgroundRemovalDialog::Page BackgroundRemovalDialog::page() const noexcept {
  // Without a shape, as before the first refresh, the dialog reports itself as loading.
  return state_->shape ? state_->shape->page : Page::loading;
}
ui::AppDialog* BackgroundRemovalDialog::dialog() const noexcept { return state_->dialog; }
shared::ProcessingResourceDownloadDialog* BackgroundRemovalDialog::downloadDialog() const noexcept {
  return state_->download;
}

int BackgroundRemovalDialog::heightForWidth(int width) const {
  const QWidget* shown = state_->shown;
  if (shown == nullptr) return 0;
  // On the loading page the height is that of the frame, not of the indicator around it.
  if (state_->shape && state_->shape->page == Page::loading) return state_->dialog->heightForWidth(width);
  return shown->hasHeightForWidth() ? shown->heightForWidth(width) : shown->sizeHint().height();
}

QSize BackgroundRemovalDialog::sizeHint() const {
  // The download page has a width of its own, and the height is computed for whichever width
  // applies.
  const bool download = state_->download != nullptr;
  const int w = static_cast<int>(download ? shared::ProcessingResourceDownloadDialog::kWidth : kWidth);
  return {w, heightForWidth(w)};
}

void BackgroundRemovalDialog::resizeEvent(QResizeEvent*) {
  if (state_->shown != nullptr) state_->shown->setGeometry(rect());
}

void BackgroundRemovalDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // Texts are fixed when a page is built, and a refresh alone would find an unchanged shape and
    // keep the old language. Clearing first forces a new page.
    state_->clearShown();
    state_->refresh();
  }
  QWidget::changeEvent(event);
}

async::Task<void> showBackgroundRemovalDialog(QWidget* context, providers::ProviderContainer& container,
                                              std::shared_ptr<EditorTimelineSession> session,
                                              detail::BackgroundRemovalClipTarget target) {
  // A closed session fails here, before the route goes up.
  session->retainViews()();
  // Capturing by reference works because this coroutine stays suspended on the dialog below, which
  // keeps its parameters in place while the route is open.
  const std::function<QWidget*(ui::AppDialogRoute<bool>&)> build = [&](ui::AppDialogRoute<bool>& route) -> QWidget* {
    auto* dialog = new BackgroundRemovalDialog(container, session, target, context, route.host());
    // Every way of closing from within ends here, through State::dismiss, and closes the route
    // without a value.
    dialog->onDismiss = [&route] { route.close(std::nullopt); };
    return dialog;
  };
  auto showing = ui::showAppDialog<bool>(context, build);
  (void)co_await std::move(showing);
}

}  // namespace velmor::features::media
