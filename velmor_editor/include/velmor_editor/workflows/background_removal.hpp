#pragma once
// Background removal: the session's tasks that remove the background of the media under one clip
// with a matting model in the processing worker and then put the published foreground (a PNG for
// a still image, a ".mov" for other media) in the clip's place as one undoable edit.
//
// A task is recorded in the project on every change ("kind" "backgroundRemoval"); after a restart
// the records are listed again, unfinished ones as interrupted. One task runs at a time; at most
// 32 are kept, oldest dropped first.
//
// Everything runs on the session's loop; nothing is locked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_native_bridge/processing/velmor_processing.hpp>

namespace velmor::editor {

enum class BackgroundRemovalStatus : std::uint8_t {
  queued,
  running,
  applying,
  succeeded,
  failed,
  cancelling,
  cancelled,
  interrupted
};
template <>
struct EnumNames<BackgroundRemovalStatus> {
  static constexpr std::string_view type = "BackgroundRemovalStatus";
  static constexpr std::string_view list =
      "queued, running, applying, succeeded, failed, cancelling, cancelled, interrupted";
};

// Runs one processing request: in this system the `execute` of one processing client.
using BackgroundRemovalBackend = std::function<async::Task<native_bridge::ProcessingResult>(
    const native_bridge::NativeProcessingRequest& request, native_bridge::ProcessingProgressCallback onProgress,
    native_bridge::ProcessingTaskSignalCallback taskSignal)>;

// The client's `execute`; the client is kept alive by the function.
[[nodiscard]] BackgroundRemovalBackend backgroundRemovalBackendOf(
    std::shared_ptr<native_bridge::VelmorProcessing> processing);

struct BackgroundRemovalTask {
  std::string taskId;
  timeline::SequenceId sequence;
  std::string clipId;
  std::string mediaId;
  // The media's display name, which names the result.
  std::string name;
  BackgroundRemovalStatus status = BackgroundRemovalStatus::queued;
  std::optional<native_bridge::ProcessingProgress> progress{};
  std::optional<std::string> error{};
  bool cancelRequested = false;

  [[nodiscard]] bool terminal() const noexcept;
  // "taskId", "sequenceId", "clipId", "mediaId", "name", "status", "error" (null when none), and
  // "progress" when reported.
  [[nodiscard]] project::Json toJson() const;
  // "kind" "backgroundRemoval", "id", "sequence", "clipId", "mediaId", "name", "status", "error".
  [[nodiscard]] project::Json record() const;
};

// The name of the replacement medium: `name` without its last extension, "-foreground" and
// ".png" or ".mov".
[[nodiscard]] std::string foregroundName(const std::string& name, bool still);

struct BackgroundRemovalStart {
  // Fall back to the configured ones.
  BackgroundRemovalBackend backend{};
  std::optional<std::string> model{};
  std::optional<std::string> operationId{};
};

namespace detail {
class BackgroundRemovalRuns;
}

class EditorBackgroundRemovals {
 public:
  explicit EditorBackgroundRemovals(EditorSession& session);
  EditorBackgroundRemovals(const EditorBackgroundRemovals&) = delete;
  EditorBackgroundRemovals& operator=(const EditorBackgroundRemovals&) = delete;
  ~EditorBackgroundRemovals();

  // A backend and a model location are configured.
  [[nodiscard]] bool hasBackend() const noexcept { return backend_ && model_.has_value(); }
  // CommandRejected "closed" "Session is closed"; "busy" while a task is unfinished.
  void configure(BackgroundRemovalBackend backend, std::optional<std::string> model);

  // Returns once the task exists and its first record is written (or with the task an operation id
  // already names); the run goes on. CommandRejected "closed", "unavailable",
  // "operationIdConflict", "busy"; the first record write's failure.
  async::Task<std::shared_ptr<BackgroundRemovalTask>> start(std::string clipId, std::string mediaId, std::string name,
                                                            timeline::SequenceId sequence,
                                                            BackgroundRemovalStart options = {});
  // Completes once the cancellation is recorded. CommandRejected "closed" "Task service is closed",
  // "missingTask".
  async::Task<void> cancel(std::string taskId);
  // CommandRejected "missingTask" "Background removal task does not exist".
  [[nodiscard]] std::shared_ptr<BackgroundRemovalTask> task(const std::string& taskId) const;
  [[nodiscard]] const std::vector<std::shared_ptr<BackgroundRemovalTask>>& tasks() const noexcept;
  [[nodiscard]] std::vector<project::Json> taskForms() const;
  [[nodiscard]] std::int64_t runningCount() const;

  // The "backgroundRemoval" records, oldest first. A record that does not read is reported and
  // skipped.
  async::Task<void> restore(std::vector<project::Json> records);
  // Waits until every start, cancel and run has ended; running tasks end interrupted.
  async::Task<void> close();

 private:
  friend class detail::BackgroundRemovalRuns;

  EditorSession& session_;
  BackgroundRemovalBackend backend_;
  std::optional<std::string> model_;
  std::unique_ptr<detail::BackgroundRemovalRuns> runs_;
  bool closed_ = false;
};

}  // namespace velmor::editor
