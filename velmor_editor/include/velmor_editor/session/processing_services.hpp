#pragma once
// The processing task services a session owns: transcription with subtitle translation, vocal
// separation, background removal and the subtitle workflows. Each is made with the session and
// lives as long as it; tasks are answered as their JSON objects, which always hold "taskId" and
// "status".
//
// Task state is kept in the project's task records, one JSON object per task with its "kind"
// ("transcription", "translation", "vocal", "backgroundRemoval"), "id", "status" and "error". A
// session restores its services from those records; a task that was unfinished when its project
// closed comes back interrupted, since no worker runs it any more.

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_native_bridge/processing/velmor_processing.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/identifier.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct EditorTranscriptionTask {
  std::string taskId;
  std::shared_ptr<const StartTranscription> command;
  // The transcribed source interval, start and end.
  std::optional<std::pair<std::int64_t, std::int64_t>> range{};
  TranscriptionStatus status = TranscriptionStatus::queued;
  std::optional<std::string> error{};
  // The stored request object, or null.
  project::Json request = nullptr;

  // "taskId", "status", "mediaId", "clipId", "destination", "language", "audioStream", "threads",
  // "range", "error".
  [[nodiscard]] project::Json toJson() const;
  // The task record: "kind" "transcription", "id", "command", "range", "status", "error", "request".
  [[nodiscard]] project::Json record() const;
  // EditorFormatException for a record of another shape.
  [[nodiscard]] static EditorTranscriptionTask fromRecord(const project::Json& record);
};

class EditorTranscriptions {
 public:
  virtual ~EditorTranscriptions() = default;
  // A processing backend and a recognition model are set.
  [[nodiscard]] virtual bool recognitionAvailable() const = 0;
  // A translation backend and a translation model are set.
  [[nodiscard]] virtual bool translationAvailable() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> transcriptionTasks() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> translationTasks() const = 0;
  virtual async::Task<project::Json> start(std::shared_ptr<const StartTranscription> command,
                                           std::optional<std::string> operationId, timeline::SequenceId sequence) = 0;
  // CommandRejected "missingTask" "Transcription task does not exist".
  [[nodiscard]] virtual project::Json task(const std::string& taskId) const = 0;
  virtual void cancel(const std::string& taskId) = 0;
  virtual async::Task<project::Json> startTranslation(std::shared_ptr<const StartSubtitleTranslation> command,
                                                      std::optional<std::string> operationId) = 0;
  // CommandRejected "missingTask" "Subtitle translation task does not exist".
  [[nodiscard]] virtual project::Json translationTask(const std::string& taskId) const = 0;
  virtual void cancelTranslation(const std::string& taskId) = 0;

  // Stores both pairs as they are (absent ones included).
  virtual void configure(ProcessingBackendPair recognition, ProcessingBackendPair translation) = 0;
  // CommandRejected "closed" "Processing service is closed", ArgumentFailure "Each processing
  // backend requires its own model", CommandRejected "busy" "Wait for subtitle tasks before
  // changing models" while a task is unfinished; an unchanged configuration passes.
  virtual void checkConfiguration(const ProcessingBackendPair& recognition,
                                  const ProcessingBackendPair& translation) const = 0;
  // The "transcription" and "translation" records, oldest first; a later record of a task
  // replaces an earlier one.
  virtual async::Task<void> restore(std::vector<project::Json> records) = 0;
  // Stops accepting work and waits for the running tasks.
  virtual async::Task<void> close() = 0;
};

class EditorVocalSeparations {
 public:
  virtual ~EditorVocalSeparations() = default;
  // Backend and model are set.
  [[nodiscard]] virtual bool available() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> tasks() const = 0;
  virtual async::Task<project::Json> start(std::shared_ptr<const StartVocalSeparation> command,
                                           std::optional<std::string> operationId) = 0;
  // CommandRejected "missingTask" "Vocal separation task does not exist".
  [[nodiscard]] virtual project::Json task(const std::string& taskId) const = 0;
  virtual void cancel(const std::string& taskId) = 0;

  virtual void configure(ProcessingBackendPair backend) = 0;
  // The "vocal" records.
  virtual async::Task<void> restore(std::vector<project::Json> records) = 0;
  virtual async::Task<void> close() = 0;
};

class EditorBackgroundRemovals {
 public:
  virtual ~EditorBackgroundRemovals() = default;
  // A runner and a model location are configured.
  [[nodiscard]] virtual bool hasBackend() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> tasks() const = 0;
  virtual async::Task<project::Json> start(std::string clipId, std::string mediaId, std::string name,
                                           timeline::SequenceId sequence, std::optional<std::string> operationId) = 0;
  // CommandRejected "closed" "Task service is closed".
  virtual async::Task<void> cancel(std::string taskId) = 0;

  // The runner and the model location.
  virtual void configure(ProcessingBackendPair backend) = 0;
  // The "backgroundRemoval" records.
  virtual async::Task<void> restore(std::vector<project::Json> records) = 0;
  virtual async::Task<void> close() = 0;
};

// The subtitle workflows that run transcriptions and translations on the session's behalf; none
// keeps state across a restart here.
class EditorSubtitleWorkflows {
 public:
  virtual ~EditorSubtitleWorkflows() = default;
  virtual async::Task<void> restore(std::vector<project::Json> records) = 0;
  virtual async::Task<void> close() = 0;
};

}  // namespace velmor::editor
