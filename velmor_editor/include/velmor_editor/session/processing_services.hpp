#pragma once
// The processing task services a session owns: transcription with subtitle translation, vocal
// separation, background removal and the subtitle workflows. Each is made with the session and
// lives as long as it; tasks are answered as their JSON objects, which always hold "taskId" and
// "status".
//
// Task state is kept in the project's task records, one JSON object per task with its "kind"
// ("transcription", "translation", "subtitleWorkflow", "vocal", "backgroundRemoval") and "id". A
// session restores its services from those records; a task that was unfinished when its project
// closed comes back interrupted unless the output it had published reads back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_native_bridge/processing/velmor_processing.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorSession;

// A processing backend with its model location (a URI); either may be absent.
struct ProcessingBackendPair {
  std::shared_ptr<native_bridge::VelmorProcessing> backend{};
  std::optional<std::string> model{};

  [[nodiscard]] bool complete() const noexcept { return backend != nullptr && model.has_value(); }
  [[nodiscard]] bool empty() const noexcept { return backend == nullptr && !model.has_value(); }
  // Exactly one of the two is given.
  [[nodiscard]] bool half() const noexcept { return !complete() && !empty(); }
  friend bool operator==(const ProcessingBackendPair&, const ProcessingBackendPair&) = default;
};

// The backends a session is made with.
struct EditorProcessingBackends {
  ProcessingBackendPair recognition{};
  ProcessingBackendPair translation{};
  ProcessingBackendPair vocalSeparation{};
};

// The status of every task kind; `name` and `parseName` give its value names.
enum class TranscriptionStatus : std::uint8_t {
  queued,
  running,
  cancelling,
  succeeded,
  failed,
  cancelled,
  interrupted
};
template <>
struct EnumNames<TranscriptionStatus> {
  static constexpr std::string_view type = "TranscriptionStatus";
  static constexpr std::string_view list = "queued, running, cancelling, succeeded, failed, cancelled, interrupted";
};
// queued, running or cancelling.
[[nodiscard]] bool unfinished(TranscriptionStatus status) noexcept;

// Fires once; later fires do nothing. Waiters see it through its future.
class TaskSignal {
 public:
  void fire() {
    if (!completer_.isCompleted()) completer_.complete();
  }
  [[nodiscard]] bool fired() const noexcept { return completer_.isCompleted(); }
  [[nodiscard]] async::SharedFuture<> future() const { return completer_.future(); }

 private:
  async::Completer<> completer_;
};

// One speech recognition of an audio stream (all of it, or the source interval a clip uses). Cue
// times count from the recognition window's start, `sourceStartMs` into the audio track.
struct EditorTranscriptionTask {
  std::string taskId;
  std::shared_ptr<const StartTranscription> command;
  // The clip's source interval in ticks, start and end.
  std::optional<std::pair<std::int64_t, std::int64_t>> range{};
  std::int64_t sourceStartMs = 0;
  // The recognised media file's URI, once the run has prepared it.
  std::optional<std::string> source{};
  TranscriptionStatus status = TranscriptionStatus::queued;
  std::optional<native_bridge::ProcessingProgress> progress{};
  // Reported while the worker runs, or taken from recovered output.
  std::vector<native_bridge::TranscriptionCue> cues{};
  std::optional<native_bridge::AudioTranscriptionResult> result{};
  std::optional<std::string> error{};
  // The last run's worker request (paths), or null.
  project::Json request = nullptr;
  bool cancelRequested = false;
  TaskSignal done{};
  TaskSignal stopSignal{};

  [[nodiscard]] bool terminal() const noexcept { return !unfinished(status); }
  [[nodiscard]] const std::vector<native_bridge::TranscriptionCue>& timelineCues() const noexcept { return cues; }
  // The query form: "taskId", "mediaId", "status", "retryAvailable", ..., "timelineCueCount",
  // the cue preview or "result".
  [[nodiscard]] project::Json toJson() const;
  // "kind" "transcription", "id", "command", "range", "status", "error", "request".
  [[nodiscard]] project::Json record() const;
};

// One translation of a subtitle document.
struct EditorSubtitleTranslationTask {
  std::string taskId;
  std::shared_ptr<const StartSubtitleTranslation> command;
  TranscriptionStatus status = TranscriptionStatus::queued;
  std::optional<native_bridge::ProcessingProgress> progress{};
  std::optional<native_bridge::SubtitleTranslationResult> result{};
  std::optional<std::string> error{};
  project::Json request = nullptr;
  bool cancelRequested = false;
  TaskSignal done{};
  TaskSignal stopSignal{};

  [[nodiscard]] bool terminal() const noexcept { return !unfinished(status); }
  [[nodiscard]] project::Json toJson() const;
  // "kind" "translation", "id", "command", "status", "error", "request".
  [[nodiscard]] project::Json record() const;
};

// {"mediaId", "clipId", "destination", "language", "audioStream", "threads"}: the form a
// transcription command is stored and compared in.
[[nodiscard]] project::Json transcriptionCommandForm(const StartTranscription& command);
// CommandRejected-free rebuild of that form; EditorFormatException for a form of another shape.
[[nodiscard]] std::shared_ptr<const StartTranscription> transcriptionCommandFrom(const project::Json& form);

namespace detail {
class TranscriptionRuns;
}

// The session's speech recognition and subtitle translation tasks. At most one task of either
// kind is unfinished; each start returns once the task is recorded and its run goes on in the
// background, recording its state in the project as it goes. At most 32 tasks of each kind are
// kept, oldest dropped first; their records stay.
class EditorTranscriptions {
 public:
  EditorTranscriptions(EditorSession& session, ProcessingBackendPair recognition, ProcessingBackendPair translation);
  EditorTranscriptions(const EditorTranscriptions&) = delete;
  EditorTranscriptions& operator=(const EditorTranscriptions&) = delete;
  ~EditorTranscriptions();

  [[nodiscard]] bool recognitionAvailable() const noexcept { return recognition_.complete(); }
  [[nodiscard]] bool translationAvailable() const noexcept { return translation_.complete(); }
  // The configured backends and models, as given.
  [[nodiscard]] const ProcessingBackendPair& recognition() const noexcept { return recognition_; }
  [[nodiscard]] const ProcessingBackendPair& translation() const noexcept { return translation_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  // Query forms, oldest first.
  [[nodiscard]] std::vector<project::Json> transcriptionTasks() const;
  [[nodiscard]] std::vector<project::Json> translationTasks() const;
  [[nodiscard]] const std::vector<std::shared_ptr<EditorTranscriptionTask>>& transcriptionTaskList() const noexcept;
  [[nodiscard]] const std::vector<std::shared_ptr<EditorSubtitleTranslationTask>>& translationTaskList() const noexcept;

  // CommandRejected "closed", "unavailable", "busy", "invalidArguments", "missingClip",
  // "sourceMismatch", "noAudio"; the first record write's failure.
  async::Task<std::shared_ptr<EditorTranscriptionTask>> start(std::shared_ptr<const StartTranscription> command,
                                                              std::optional<std::string> taskId,
                                                              timeline::SequenceId sequence);
  // CommandRejected "missingTask" "Transcription task does not exist".
  [[nodiscard]] std::shared_ptr<EditorTranscriptionTask> task(const std::string& taskId) const;
  void cancel(const std::string& taskId);

  async::Task<std::shared_ptr<EditorSubtitleTranslationTask>> startTranslation(
      std::shared_ptr<const StartSubtitleTranslation> command, std::optional<std::string> taskId);
  // CommandRejected "missingTask" "Subtitle translation task does not exist".
  [[nodiscard]] std::shared_ptr<EditorSubtitleTranslationTask> translationTask(const std::string& taskId) const;
  void cancelTranslation(const std::string& taskId);

  // CommandRejected "closed"; ArgumentFailure "Each processing backend requires its own model";
  // CommandRejected "busy" "Wait for subtitle tasks before changing models" for a change while a
  // task is unfinished.
  void checkConfiguration(const ProcessingBackendPair& recognition, const ProcessingBackendPair& translation) const;
  void configure(ProcessingBackendPair recognition, ProcessingBackendPair translation);

  // The "transcription" and "translation" records, oldest first. A record that does not read is
  // reported and skipped; the others are restored, never unfinished.
  async::Task<void> restore(std::vector<project::Json> records);
  // Stops every unfinished task (it ends interrupted) and waits for all of them.
  async::Task<void> close();

 private:
  friend class detail::TranscriptionRuns;

  EditorSession& session_;
  ProcessingBackendPair recognition_;
  ProcessingBackendPair translation_;
  std::unique_ptr<detail::TranscriptionRuns> runs_;
  bool closed_ = false;
};

// The vocal separation and background removal services (velmor_editor/workflows/vocal_separation.hpp
// and background_removal.hpp).
class EditorVocalSeparations;
class EditorBackgroundRemovals;

// One subtitle job: a transcription, then (unless the target language is "none" or the spoken
// language already is it) a translation of its subtitle document.
struct SubtitleBackgroundTask {
  std::string id;
  timeline::SequenceId sequence;
  std::string name;
  std::shared_ptr<EditorTranscriptionTask> recognition;
  // A language code, or "none" for no translation.
  std::string targetLanguage;
  std::shared_ptr<EditorSubtitleTranslationTask> translation{};
  std::optional<std::string> error{};
  // While the translation step is still to be decided.
  bool followingUp = false;
  bool cancelled = false;

  [[nodiscard]] bool terminal() const noexcept;
  // "kind" "subtitleWorkflow", "id", "sequence", "name", "targetLanguage", "recognitionId",
  // "translationId", "command", "followingUp", "cancelled", "error".
  [[nodiscard]] project::Json record() const;
};

namespace detail {
class SubtitleJobs;
}

// The session's subtitle jobs. Each runs its commands through the session's command execution,
// is recorded in the project and comes back after a restart with the tasks it refers to.
class EditorSubtitleWorkflows {
 public:
  explicit EditorSubtitleWorkflows(EditorSession& session);
  EditorSubtitleWorkflows(const EditorSubtitleWorkflows&) = delete;
  EditorSubtitleWorkflows& operator=(const EditorSubtitleWorkflows&) = delete;
  ~EditorSubtitleWorkflows();

  // CommandRejected "closed" "Session is closed"; the transcription command's own refusals.
  async::Task<std::shared_ptr<SubtitleBackgroundTask>> start(std::shared_ptr<const StartTranscription> command,
                                                             std::string name, timeline::SequenceId sequence,
                                                             std::string targetLanguage);
  // A new job with the same request.
  async::Task<void> retry(std::shared_ptr<SubtitleBackgroundTask> job);
  // CommandRejected "closed" "Task service is closed".
  async::Task<void> cancel(std::shared_ptr<SubtitleBackgroundTask> job);
  // Unfinished jobs, plus unfinished transcriptions that no job owns.
  [[nodiscard]] std::int64_t runningCount() const;
  [[nodiscard]] const std::vector<std::shared_ptr<SubtitleBackgroundTask>>& tasks() const noexcept;

  // The "subtitleWorkflow" records, after the transcriptions were restored.
  async::Task<void> restore(std::vector<project::Json> records);
  // Waits until nothing that was started is left running.
  async::Task<void> close();

 private:
  std::unique_ptr<detail::SubtitleJobs> jobs_;
};

}  // namespace velmor::editor
