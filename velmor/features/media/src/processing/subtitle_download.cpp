/*
 * Gets the recognition and translation engines ready and starts subtitle tasks, telling watchers
 * of each stage through one state variant at a time. SubtitleDownload waits for the resource
 * repository, fetches what the session lacks, configures the session's engines and then goes
 * through detail::startSubtitles; SubtitleStart goes straight to that same step. Both ignore a
 * second start while busy, and both retain the session's views for the length of a run. After a
 * suspension a run reaches its notifier through shared data, the Core or the mounted flag, because
 * the notifier may be gone by then.
 */
#include <velmor/features/media/subtitle_download.hpp>

#include <set>

#include <fmt/format.h>

#include "provider_waits.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/errors/app_failure.hpp>
#include <velmor/integrations/runtime/processing_configuration.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/commands/task_commands.hpp>

namespace velmor::features::media {

using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;
using integrations::runtime::ProcessingResourceCancelledException;

namespace {

constexpr std::int64_t kSubtitleThreads = 6;

std::string targetText(const std::optional<detail::TranscriptionClipTarget>& target) {
  return target ? target->toString() : "null";
}

std::string capabilityText(ProcessingCapability capability) {
  return "ProcessingCapability." + std::string(integrations::runtime::name(capability));
}

}  // namespace

std::string SubtitleRequest::toString() const {
  // The address identifies the session without locking it, so a request can still be printed after
  // its session has gone.
  return fmt::format("SubtitleRequest(session: {}, sequence: {}, target: {}, language: {}, targetLanguage: {})",
                     static_cast<const void*>(session.address), sequence ? sequence->value() : "null",
                     targetText(target), language, targetLanguage);
}

std::string toString(SubtitleStartFailure failure) {
  switch (failure) {
    case SubtitleStartFailure::start:
      return "SubtitleStartFailure.start";
    case SubtitleStartFailure::download:
      return "SubtitleStartFailure.download";
    case SubtitleStartFailure::engine:
      return "SubtitleStartFailure.engine";
  }
  return "SubtitleStartFailure.start";
}

// The repository has two layers of "absent": nullopt keeps the present pointer, while an engaged
// optional holding null clears it. So copyWith(std::nullopt, true) changes the pause flag and
// nothing else.
SubtitleDownloading SubtitleDownloading::copyWith(
    std::optional<std::shared_ptr<ProcessingResourceRepository>> nextRepository, std::optional<bool> nextPaused) const {
  SubtitleDownloading copy = *this;
  if (nextRepository) copy.repository = std::move(*nextRepository);
  if (nextPaused) copy.paused = *nextPaused;
  return copy;
}

std::string toString(const SubtitleDownloadState& state) {
  struct Text {
    std::string operator()(const SubtitleIdle&) const { return "SubtitleDownloadState.idle()"; }
    std::string operator()(const SubtitleStarting& s) const {
      return "SubtitleDownloadState.starting(request: " + s.request.toString() + ")";
    }
    std::string operator()(const SubtitleDownloading& s) const {
      return fmt::format(
          "SubtitleDownloadState.downloading(request: {}, stage: {}, repository: {}, progress: {}, paused: {})",
          s.request.toString(), capabilityText(s.stage), s.repository ? "ProcessingResourceRepository" : "null",
          s.progress, s.paused);
    }
    std::string operator()(const SubtitleStarted& s) const {
      return "SubtitleDownloadState.started(request: " + s.request.toString() + ")";
    }
    std::string operator()(const SubtitleFailed& s) const {
      return "SubtitleDownloadState.failed(request: " + s.request.toString() +
             ", failure: " + media::toString(s.failure) + ")";
    }
    std::string operator()(const SubtitleCancelled& s) const {
      return "SubtitleDownloadState.cancelled(request: " + s.request.toString() + ")";
    }
  };
  return std::visit(Text{}, state);
}

// The pointer leads into the given state and is valid only until that state is replaced or
// destroyed. An idle state has no request and gives null.
const SubtitleRequest* requestOf(const SubtitleDownloadState& state) noexcept {
  return std::visit(
      []<class S>(const S& s) -> const SubtitleRequest* {
        if constexpr (std::is_same_v<S, SubtitleIdle>) {
          return nullptr;
        } else {
          return &s.request;
        }
      },
      state);
}

// These two variants mean that a run is under way: the start methods return at once on them, and
// cancel does nothing outside them.
bool busy(const SubtitleDownloadState& state) noexcept {
  return std::holds_alternative<SubtitleStarting>(state) || std::holds_alternative<SubtitleDownloading>(state);
}

// ---- The shared start step ---------------------------------------------------------------------

async::Task<void> detail::startSubtitles(SubtitleRequest request) {
  // An engaged mediaId implies an engaged target, which is what lets the code after the check
  // dereference request.target.
  const std::optional<std::string> mediaId =
      request.target ? std::optional<std::string>(request.target->mediaId) : std::nullopt;
  // The locked pointer stays in the coroutine frame, so the session lives until the workflow's
  // start has completed.
  const std::shared_ptr<EditorTimelineSession> session = request.session.lock();
  if (!request.sequence || !mediaId || mediaId->empty() || session == nullptr) {
    throw editor::CommandRejected("missingSequence", "Sequence or media does not exist");
  }
  // A clip without a name is listed under its media id.
  const std::string name = request.target->name.value_or(*mediaId);
  auto command = std::make_shared<const editor::StartTranscription>(
      *mediaId, editor::StartTranscriptionOptions{.language = request.language,
                                                  .clipId = request.target->clipId,
                                                  .audioStream = request.target->audioStream,
                                                  .threads = kSubtitleThreads});
  auto starting =
      session->subtitleWorkflows().start(std::move(command), name, *request.sequence, request.targetLanguage);
  (void)co_await std::move(starting);
}

// ---- The download and start --------------------------------------------------------------------

struct SubtitleDownload::Core {
  SubtitleDownload* owner = nullptr;  // null once disposed
  providers::ProviderContainer* container = nullptr;
  // Set by cancel and by disposal, and cleared when the next run begins.
  bool cancelled = false;
  // Filled once the run has its repository and reset when the run ends; while it is null, pause
  // and cancel have nothing to forward to.
  std::shared_ptr<ProcessingResourceRepository> repository;

  [[nodiscard]] bool mounted() const noexcept { return owner != nullptr; }
  [[nodiscard]] const SubtitleDownloading* downloading() const {
    return owner != nullptr ? std::get_if<SubtitleDownloading>(&owner->state()) : nullptr;
  }
  // Results that arrive after disposal are dropped here, so the run can publish without checking
  // first.
  void publish(SubtitleDownloadState state) const {
    if (owner != nullptr) owner->setState(std::move(state));
  }
  [[nodiscard]] bool stopped() const noexcept { return cancelled || owner == nullptr; }
};

SubtitleDownload::SubtitleDownload() : core_(std::make_shared<Core>()) { core_->owner = this; }

// A suspended run may still hold the Core; clearing the owner makes that run see itself as stopped
// and keeps it from touching the destroyed notifier.
SubtitleDownload::~SubtitleDownload() { core_->owner = nullptr; }

SubtitleDownloadState SubtitleDownload::build(providers::Ref& ref) {
  core_->container = &ref.container();
  // The callback holds the Core rather than the notifier, so it stays valid in whatever order the
  // two are torn down. Clearing the owner before cancelling means that notifications caused by the
  // cancel publish nothing.
  ref.onDispose([core = core_] {
    core->cancelled = true;
    core->owner = nullptr;
    if (core->repository) core->repository->cancelSubtitleResources();
  });
  return SubtitleIdle{};
}

void SubtitleDownload::togglePause() {
  const auto* downloading = std::get_if<SubtitleDownloading>(&state());
  if (downloading == nullptr) return;
  // Copied out first, because downloading points into the state that setState replaces on the next
  // line.
  const bool wasPaused = downloading->paused;
  setState(downloading->copyWith(std::nullopt, !wasPaused));
  // Before the repository has arrived the pause lives in the state alone; downloadResources reads
  // it from there and passes it on.
  if (!core_->repository) return;
  if (wasPaused) {
    core_->repository->resumeSubtitleResources();
  } else {
    core_->repository->pauseSubtitleResources();
  }
}

// Publishes nothing itself. The running start ends with SubtitleCancelled, either through the
// repository's cancellation exception or through the check after its try block, which also covers
// a cancel made before the repository was known.
void SubtitleDownload::cancel() {
  if (!busy(state())) return;
  core_->cancelled = true;
  if (core_->repository) core_->repository->cancelSubtitleResources();
}

namespace {

struct EngineParts {
  editor::ProcessingBackendPair recognition;
  editor::ProcessingBackendPair translation;
};

// The session's own backends and models, each completed by the processing configuration below
// the repository's location. AppException(subtitleEngineUnavailable) when one stays missing.
EngineParts engineParts(const EditorTimelineSession& session, const ProcessingResourceRepository& repository) {
  EngineParts parts;
  if (const editor::EditorTranscriptions* own = session.transcriptions()) {
    parts.recognition = own->recognition();
    parts.translation = own->translation();
  }
  const std::optional<integrations::runtime::ProcessingConfiguration> configuration =
      integrations::runtime::ProcessingConfiguration::configured(
          session.executor(), [](const native_bridge::DiagnosticEvent& e) { diagnostics::AppDiagnostics::report(e); },
          repository.processingRoot().parent_path().string());
  // Values the session already has win. A session with a complete recognition pair but no
  // translation pair takes just the translation backend and model from the configuration.
  if (configuration) {
    // The one worker serves both sides.
    if (!parts.recognition.backend) parts.recognition.backend = configuration->processing;
    if (!parts.recognition.model) parts.recognition.model = configuration->transcriptionModel;
    if (!parts.translation.backend) parts.translation.backend = configuration->processing;
    if (!parts.translation.model) parts.translation.model = configuration->translationModel;
  }
  // Without a configuration this still passes if the session's own two pairs are complete.
  if (!parts.recognition.complete() || !parts.translation.complete()) {
    throw AppException(AppFailure(AppErrorCode::subtitleEngineUnavailable));
  }
  return parts;
}

// Downloads what the session lacks, with the state following the repository. False when the run
// was cancelled or its notifier went meanwhile.
async::Task<bool> downloadResources(std::shared_ptr<SubtitleDownload::Core> core,
                                    std::shared_ptr<ProcessingResourceRepository> repository,
                                    std::set<ProcessingCapability> provided) {
  const SubtitleDownloading* before = core->downloading();
  // Read before the publish below, which replaces the state that before points into.
  const bool pausedEarly = before != nullptr && before->paused;
  if (before != nullptr) core->publish(before->copyWith(repository, std::nullopt));
  const auto onProgress = [core, repository](ProcessingCapability stage, double fraction) {
    const SubtitleDownloading* now = core->downloading();
    if (now == nullptr) return;
    // The request and the pause flag come from the current state, so a progress report does not
    // undo a pause made since the last one.
    core->publish(SubtitleDownloading{now->request, stage, repository, fraction, now->paused});
  };
  auto ensuring = repository->ensureSubtitleResources(std::move(provided), onProgress);
  // A pause pressed while the repository was still awaited is replayed here, after the download
  // has been requested and before it is awaited.
  if (pausedEarly) repository->pauseSubtitleResources();
  co_await std::move(ensuring);
  co_return !core->stopped();
}

}  // namespace

async::Task<void> SubtitleDownload::start(SubtitleRequest request) {
  if (busy(state())) co_return;
  const std::shared_ptr<Core> core = core_;
  // Clears the mark of an earlier cancelled run, which would otherwise stop this one at its first
  // check.
  core->cancelled = false;
  const std::shared_ptr<EditorTimelineSession> session = request.session.lock();
  // Thrown before the views are retained or a state is published, so there is nothing to undo.
  if (session == nullptr) throw AppException(AppFailure(AppErrorCode::timelineSessionClosed));
  const std::function<void()> release = session->retainViews();
  const editor::EditorTranscriptions* own = session->transcriptions();
  const bool recognition = own != nullptr && own->recognitionAvailable();
  const bool translation = own != nullptr && own->translationAvailable();
  // The first stage shown is the one that is lacking: translation if recognition is already
  // available, otherwise transcription. Publishing before the first suspension also makes the
  // notifier busy, which shuts out a second start.
  core->publish(SubtitleDownloading{
      request, recognition ? ProcessingCapability::translation : ProcessingCapability::transcription, nullptr, 0,
      false});
  std::optional<providers::ChangeNotifier::ListenerId> listening;
  std::shared_ptr<ProcessingResourceRepository> repository;
  // Tells the two failure kinds apart: an exception before it is set counts as a download failure,
  // one after it as an engine failure, including a rejected start command.
  bool engine = false;
  try {
    auto waiting = detail::processingRepository(*core->container);
    repository = co_await std::move(waiting);
    // The wait may have outlasted a cancel or the notifier; then nothing is downloaded and the
    // code after the try block settles the state.
    if (!core->stopped()) {
      core->repository = repository;
      listening = repository->addListener([core, repository] {
        if (const SubtitleDownloading* now = core->downloading()) {
          core->publish(now->copyWith(std::nullopt, repository->subtitlePaused()));
        }
      });
      // Names what the session can already do. With recognition available and translation not, the
      // set holds transcription alone.
      std::set<ProcessingCapability> provided;
      if (recognition) provided.insert(ProcessingCapability::transcription);
      if (translation) provided.insert(ProcessingCapability::translation);
      auto downloading = downloadResources(core, repository, std::move(provided));
      if (co_await std::move(downloading)) {
        engine = true;
        const EngineParts parts = engineParts(*session, *repository);
        session->configureProcessing(parts.recognition, parts.translation);
        // A stop noticed here leaves the session configured but starts no task.
        if (!core->stopped()) {
          auto starting = detail::startSubtitles(request);
          co_await std::move(starting);
          core->publish(SubtitleStarted{request});
        }
      }
    }
  } catch (const ProcessingResourceCancelledException&) {
    core->publish(SubtitleCancelled{request});
  } catch (...) {
    core->publish(SubtitleFailed{request, engine ? SubtitleStartFailure::engine : SubtitleStartFailure::download});
  }
  // Empty if the run stopped or failed before listening; when it is engaged, repository is
  // non-null.
  if (listening) repository->removeListener(*listening);
  core->repository.reset();
  // The busy check protects a final state already published: a late cancel does not turn
  // SubtitleStarted or SubtitleFailed into SubtitleCancelled.
  if (core->mounted() && core->cancelled && busy(core->owner->state())) core->publish(SubtitleCancelled{request});
  // Both handlers above end normally, so failed and cancelled runs reach this release too.
  release();
}

// ---- The direct start --------------------------------------------------------------------------

SubtitleStart::SubtitleStart() = default;

SubtitleStart::~SubtitleStart() { *mounted_ = false; }

SubtitleDownloadState SubtitleStart::build(providers::Ref& ref) {
  ref_.emplace(ref);
  *mounted_ = true;
  ref.onDispose([mounted = mounted_] { *mounted = false; });
  return SubtitleIdle{};
}

void SubtitleStart::reset() {
  if (!busy(state())) setState(SubtitleIdle{});
}

async::Task<void> SubtitleStart::start(SubtitleRequest request) {
  if (busy(state())) co_return;
  // The link lives in the coroutine frame and so keeps the provider for as long as the run lasts.
  providers::KeepAliveLink keep = ref_->keepAlive();
  const std::shared_ptr<EditorTimelineSession> session = request.session.lock();
  if (session == nullptr) throw AppException(AppFailure(AppErrorCode::timelineSessionClosed));
  const std::function<void()> release = session->retainViews();
  const std::shared_ptr<bool> mounted = mounted_;
  setState(SubtitleStarting{request});
  // Success is assumed and replaced in the handler, which leaves a single place to publish the
  // result.
  SubtitleDownloadState outcome = SubtitleStarted{request};
  try {
    auto starting = detail::startSubtitles(request);
    co_await std::move(starting);
  } catch (...) {
    outcome = SubtitleFailed{request, SubtitleStartFailure::start};
  }
  // The flag is read through the local copy, because this may no longer exist after the await;
  // setState is reached only when it does.
  if (*mounted) setState(std::move(outcome));
  release();
}

// ---- Providers ---------------------------------------------------------------------------------

const providers::NotifierProvider<SubtitleDownload> subtitleDownloadProvider("subtitleDownloadProvider");

// The key selects one notifier per session but is not passed to it; the session itself comes with
// the request.
const providers::Family<TimelineSessionKey, providers::NotifierProvider<SubtitleStart>> subtitleStartProvider(
    "subtitleStartProvider", [](const TimelineSessionKey&) {
      return std::make_unique<providers::NotifierProvider<SubtitleStart>>(
          "subtitleStartProvider", [] { return std::make_unique<SubtitleStart>(); }, true);
    });

}  // namespace velmor::features::media
