/*
 * Runs background removal for one clip: it downloads the needed resources if asked, then queues
 * the task on the editor session and publishes each step as a state. What a run shares with cancel
 * and with disposal lives in a separately owned Core, so a suspended run can finish after the
 * notifier is gone. Cancelling sets a flag and tells the repository, and the run reads the flag
 * again before it queues anything. Started means that the task is queued, not that the removal is
 * done.
 */
#include <velmor/features/media/background_removal_controller.hpp>

#include <fmt/format.h>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/errors/app_failure.hpp>
#include <velmor/integrations/runtime/processing_configuration.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/workflows/background_removal.hpp>

namespace velmor::features::media {

using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;
using integrations::runtime::ProcessingCapability;

std::string toString(BackgroundRemovalFailure failure) {
  switch (failure) {
    case BackgroundRemovalFailure::download:
      return "BackgroundRemovalFailure.download";
    case BackgroundRemovalFailure::start:
      return "BackgroundRemovalFailure.start";
    case BackgroundRemovalFailure::rejected:
      return "BackgroundRemovalFailure.rejected";
  }
  return "BackgroundRemovalFailure.start";
}

std::string toString(const BackgroundRemovalState& state) {
  struct Text {
    std::string operator()(const RemovalIdle&) const { return "BackgroundRemovalState.idle()"; }
    std::string operator()(const RemovalDownloading&) const { return "BackgroundRemovalState.downloading()"; }
    std::string operator()(const RemovalStarting&) const { return "BackgroundRemovalState.starting()"; }
    std::string operator()(const RemovalStarted&) const { return "BackgroundRemovalState.started()"; }
    std::string operator()(const RemovalCancelled&) const { return "BackgroundRemovalState.cancelled()"; }
    std::string operator()(const RemovalFailed& f) const {
      return fmt::format("BackgroundRemovalState.failed(failure: {}, message: {})", media::toString(f.failure),
                         f.message.value_or("null"));
    }
  };
  return std::visit(Text{}, state);
}

// Covers the two states in which a run is under way; start uses it both to refuse a second run and
// to notice one that ended without a result.
bool busy(const BackgroundRemovalState& state) noexcept {
  return std::holds_alternative<RemovalDownloading>(state) || std::holds_alternative<RemovalStarting>(state);
}

std::ostream& operator<<(std::ostream& out, const BackgroundRemovalKey& key) {
  return out << "(" << key.session << ", " << key.target.toString() << ")";
}

// What a run reads and changes; it outlives the notifier, which it then no longer publishes to.
struct BackgroundRemovalController::Core {
  BackgroundRemovalController* owner = nullptr;  // null once disposed
  // Reset by each run and set by cancel or disposal. It matters between the download and the
  // queueing, where no exception may tell of the cancellation.
  bool cancelRequested = false;
  // The repository of the current run, set by start and cleared at its end, so that cancel reaches
  // the one in use even if its caller passes another.
  std::shared_ptr<ProcessingResourceRepository> active;

  [[nodiscard]] bool mounted() const noexcept { return owner != nullptr; }
  // Does nothing without an owner, so a run need not check before it reports a step.
  void publish(BackgroundRemovalState state) const {
    if (owner != nullptr) owner->setState(std::move(state));
  }
};

BackgroundRemovalController::BackgroundRemovalController(BackgroundRemovalKey key)
    : key_(std::move(key)), core_(std::make_shared<Core>()) {
  core_->owner = this;
}

// Clears the owner here too, so a run that still holds the core cannot reach a destroyed notifier,
// whether or not the dispose callback has run.
BackgroundRemovalController::~BackgroundRemovalController() { core_->owner = nullptr; }

BackgroundRemovalState BackgroundRemovalController::build(providers::Ref& ref) {
  ref_.emplace(ref);
  // Captures the core and not this, so the callback does not depend on the notifier's lifetime.
  // The flag also keeps a download that finishes later from queueing a task.
  ref.onDispose([core = core_] {
    core->cancelRequested = true;
    core->owner = nullptr;
  });
  return RemovalIdle{};
}

bool BackgroundRemovalController::cancelRequested() const noexcept { return core_->cancelRequested; }

void BackgroundRemovalController::togglePause(ProcessingResourceRepository& repository) {
  if (repository.downloadPausedFor(ProcessingCapability::backgroundRemoval)) {
    repository.resumeDownload(ProcessingCapability::backgroundRemoval);
  } else {
    repository.pauseDownload(ProcessingCapability::backgroundRemoval);
  }
}

// Only asks for the end. The cancelled state is published by start when it resumes, and a task
// that is already queued is not withdrawn here.
void BackgroundRemovalController::cancel(const std::shared_ptr<ProcessingResourceRepository>& repository) {
  core_->cancelRequested = true;
  const std::shared_ptr<ProcessingResourceRepository> target = core_->active ? core_->active : repository;
  if (target) target->cancel(ProcessingCapability::backgroundRemoval);
}

namespace {

// Configures the service with the worker and the model below the repository's location and queues
// the task; completes once it is queued.
async::Task<void> queueRemoval(EditorTimelineSession& session, const ProcessingResourceRepository& repository,
                               const detail::BackgroundRemovalClipTarget& target) {
  const std::optional<integrations::runtime::ProcessingConfiguration> configuration =
      integrations::runtime::ProcessingConfiguration::configured(
          session.executor(), [](const native_bridge::DiagnosticEvent& e) { diagnostics::AppDiagnostics::report(e); },
          repository.processingRoot().parent_path().string());
  // A configuration without a background removal model is as useless here as none; start turns
  // this exception into a failed state.
  if (!configuration || !configuration->backgroundRemovalModel) {
    throw AppException(AppFailure(AppErrorCode::startBackgroundRemovalFailed));
  }
  const editor::ProcessingBackendPair pair{configuration->processing, configuration->backgroundRemovalModel};
  const editor::BackgroundRemovalBackend backend = editor::backgroundRemovalBackendOf(pair.backend);
  editor::EditorBackgroundRemovals& removals = session.backgroundRemovals();
  // The backend and model configured here are the same two that go into the task below.
  removals.configure(backend, pair.model);
  auto starting = removals.start(target.clipId, target.mediaId, target.name, target.sequence,
                                 {.backend = backend, .model = pair.model});
  (void)co_await std::move(starting);
}

}  // namespace

// A closed session throws to the caller before any state has changed, whereas failures of the
// download or the queueing end up as a failed state. With download false the run goes straight to
// starting.
async::Task<void> BackgroundRemovalController::start(std::shared_ptr<ProcessingResourceRepository> repository,
                                                     bool download) {
  // The busy state is published before the first suspension, so a second call during a run returns
  // here.
  if (busy(state())) co_return;
  // Local copies of the core, and of the target below, are used after the waits, since the
  // notifier and its members may be gone by then.
  const std::shared_ptr<Core> core = core_;
  providers::KeepAliveLink keep = ref_->keepAlive();
  // The key does not keep the session alive; this lock does so for the length of the run.
  const std::shared_ptr<EditorTimelineSession> session = key_.session.lock();
  if (session == nullptr) throw AppException(AppFailure(AppErrorCode::timelineSessionClosed));
  const std::function<void()> release = session->retainViews();
  const detail::BackgroundRemovalClipTarget target = key_.target;
  core->active = repository;
  core->cancelRequested = false;
  core->publish(download ? BackgroundRemovalState(RemovalDownloading{}) : BackgroundRemovalState(RemovalStarting{}));
  // Tells the last handler which phase failed. Without a download it is true from the start, so a
  // failure can only be one of starting.
  bool downloaded = !download;
  try {
    if (download) {
      auto ensuring = repository->ensureAvailable(ProcessingCapability::backgroundRemoval);
      (void)co_await std::move(ensuring);
    }
    downloaded = true;
    // The download may succeed although the user has cancelled or the session has begun to close.
    // The task is then not queued, and the state stays busy until the check after the handlers.
    if (!core->cancelRequested && core->mounted() && !session->disposed() && !session->closing()) {
      core->publish(RemovalStarting{});
      auto queueing = queueRemoval(*session, *repository, target);
      co_await std::move(queueing);
      core->publish(RemovalStarted{});
    }
  } catch (const integrations::runtime::ProcessingResourceCancelledException&) {
    core->publish(RemovalCancelled{});
  } catch (const editor::CommandRejected& rejected) {
    // A rejected command is the one failure that carries its own message to the state.
    core->publish(RemovalFailed{BackgroundRemovalFailure::rejected, rejected.message()});
  } catch (...) {
    core->publish(
        RemovalFailed{downloaded ? BackgroundRemovalFailure::start : BackgroundRemovalFailure::download, std::nullopt});
  }
  // The other outcomes have published a state that is not busy, so a busy one here means that
  // queueing was skipped.
  if (core->mounted() && busy(core->owner->state())) core->publish(RemovalCancelled{});
  core->active.reset();
  // The handlers above turn exceptions into states, so a failed run gets here as well and gives
  // back the views it retained.
  release();
}

const providers::Family<BackgroundRemovalKey, providers::NotifierProvider<BackgroundRemovalController>>
    backgroundRemovalControllerProvider("backgroundRemovalControllerProvider", [](const BackgroundRemovalKey& key) {
      return std::make_unique<providers::NotifierProvider<BackgroundRemovalController>>(
          "backgroundRemovalControllerProvider", [key] { return std::make_unique<BackgroundRemovalController>(key); },
          true);
    });

}  // namespace velmor::features::media
