#pragma once
// The start of a caption generation. `SubtitleStart` (one per timeline session) starts the
// subtitle workflow at once when the session has both processing models; `SubtitleDownload` (one
// for the application) first downloads the missing speech and translation packages, configures
// the session's processing engines with them and then starts it. Both end in the same start step,
// which sends a `StartTranscription` to the session's subtitle workflows.
//
//   SubtitleDownload: idle, started, failed, cancelled —start→ downloading(stage, progress, paused)
//   —resources there, engine configured, workflow started→ started; —download failed→
//   failed(download); —configuring or starting failed→ failed(engine); —cancelled→ cancelled
//   SubtitleStart:    idle, started, failed, cancelled —start→ starting —→ started | failed(start)
//
// One download runs for the whole application: a start while one runs is ignored, for every
// session. A run holds a views lease on its session, and a direct start also its own provider,
// until it ends; a notifier disposed meanwhile publishes nothing more. UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <velmor/features/media/processing_targets.hpp>
#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::media {

using integrations::runtime::ProcessingCapability;
using integrations::runtime::ProcessingResourceRepository;

// One caption generation as the dialog asks for it. The session is held weakly: a request kept
// in a finished state does not keep its session's timeline in memory.
struct SubtitleRequest {
  TimelineSessionKey session;
  std::optional<workspace::SequenceId> sequence;
  std::optional<detail::TranscriptionClipTarget> target;
  std::string language = "auto";
  std::string targetLanguage = "none";

  [[nodiscard]] bool belongsTo(const EditorTimelineSession* session) const noexcept {
    return this->session.is(session);
  }
  friend bool operator==(const SubtitleRequest&, const SubtitleRequest&) = default;
  [[nodiscard]] std::string toString() const;
};

enum class SubtitleStartFailure : std::uint8_t { start, download, engine };
// "SubtitleStartFailure.start", …
[[nodiscard]] std::string toString(SubtitleStartFailure failure);

struct SubtitleIdle {
  friend bool operator==(const SubtitleIdle&, const SubtitleIdle&) = default;
};
struct SubtitleStarting {
  SubtitleRequest request;
  friend bool operator==(const SubtitleStarting&, const SubtitleStarting&) = default;
};
struct SubtitleDownloading {
  SubtitleRequest request;
  ProcessingCapability stage = ProcessingCapability::transcription;
  std::shared_ptr<ProcessingResourceRepository> repository;
  double progress = 0;
  bool paused = false;

  // Only the repository and the paused flag change; the other fields stay.
  [[nodiscard]] SubtitleDownloading copyWith(std::optional<std::shared_ptr<ProcessingResourceRepository>> repository,
                                             std::optional<bool> paused) const;
  friend bool operator==(const SubtitleDownloading&, const SubtitleDownloading&) = default;
};
struct SubtitleStarted {
  SubtitleRequest request;
  friend bool operator==(const SubtitleStarted&, const SubtitleStarted&) = default;
};
struct SubtitleFailed {
  SubtitleRequest request;
  SubtitleStartFailure failure = SubtitleStartFailure::start;
  friend bool operator==(const SubtitleFailed&, const SubtitleFailed&) = default;
};
struct SubtitleCancelled {
  SubtitleRequest request;
  friend bool operator==(const SubtitleCancelled&, const SubtitleCancelled&) = default;
};

using SubtitleDownloadState = std::variant<SubtitleIdle, SubtitleStarting, SubtitleDownloading, SubtitleStarted,
                                           SubtitleFailed, SubtitleCancelled>;

// "SubtitleDownloadState.idle()", "SubtitleDownloadState.downloading(request: …, stage: …, …)", …
[[nodiscard]] std::string toString(const SubtitleDownloadState& state);
// The state's request; none for idle.
[[nodiscard]] const SubtitleRequest* requestOf(const SubtitleDownloadState& state) noexcept;
// Starting or downloading.
[[nodiscard]] bool busy(const SubtitleDownloadState& state) noexcept;

namespace detail {
// The shared start step: a `StartTranscription` (the target's media, clip and audio track, the
// request's language, 6 threads) sent to the session's subtitle workflows with the task name (the
// target's name, else the media id), the sequence and the translation language. CommandRejected
// "missingSequence" "Sequence or media does not exist" without a sequence or a media id.
async::Task<void> startSubtitles(SubtitleRequest request);
}  // namespace detail

class SubtitleDownload final : public providers::Notifier<SubtitleDownloadState> {
 public:
  SubtitleDownload();
  ~SubtitleDownload() override;

  SubtitleDownloadState build(providers::Ref& ref) override;
  // Ignored while busy. AppException(timelineSessionClosed) before anything changes when the
  // session gives no lease.
  async::Task<void> start(SubtitleRequest request);
  void togglePause();
  void cancel();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

class SubtitleStart final : public providers::Notifier<SubtitleDownloadState> {
 public:
  SubtitleStart();
  ~SubtitleStart() override;

  SubtitleDownloadState build(providers::Ref& ref) override;
  // Ignored while busy; the lease's failure before anything changes.
  async::Task<void> start(SubtitleRequest request);
  void reset();

 private:
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(false);
  std::optional<providers::Ref> ref_;
};

// "subtitleDownloadProvider": the application's one download, for the container's life.
extern const providers::NotifierProvider<SubtitleDownload> subtitleDownloadProvider;
// "subtitleStartProvider", by session; disposed when unwatched and no start keeps it.
extern const providers::Family<TimelineSessionKey, providers::NotifierProvider<SubtitleStart>> subtitleStartProvider;

}  // namespace velmor::features::media
