#pragma once
// Vocal separation: the session's tasks that split one audio stream of a project medium into a
// vocals stem and an instrumental stem in the processing worker, and the edit that imports those
// stems as project media and connects them below the separated clip.
//
// A task is recorded in the project on every persistent change ("kind" "vocal"); after a restart
// output the worker had published is attached again, and repeating the same start request
// resumes an unfinished task in its output directory or returns the succeeded one. One task runs
// at a time; at most 32 are kept, oldest dropped first (their records stay).
//
// Everything runs on the session's loop; waits are asynchronous, nothing is locked.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_editor/session/processing_services.hpp>

namespace velmor::editor {

// The same seven states, named and stored alike.
using VocalSeparationStatus = TranscriptionStatus;

struct EditorVocalSeparationTask {
  std::string taskId;
  std::shared_ptr<const StartVocalSeparation> command;
  VocalSeparationStatus status = VocalSeparationStatus::queued;
  std::optional<native_bridge::VocalSeparationProgress> progress{};
  std::optional<native_bridge::VocalSeparationResult> result{};
  std::optional<std::string> error{};
  // The last run's worker request {"source", "destination", "model", "sourceDurationMs"}, or null.
  project::Json request = nullptr;
  bool cancelRequested = false;
  TaskSignal done{};
  TaskSignal stopSignal{};
  // The stems imported as project media, in import order; empty after a restore.
  std::vector<std::pair<VocalStem, PreparedEditorMedia>> managedMedia{};

  [[nodiscard]] bool terminal() const noexcept { return !unfinished(status); }
  [[nodiscard]] const PreparedEditorMedia* managed(VocalStem stem) const noexcept;
  // "taskId", "mediaId", "status", "retryAvailable", "retryInstruction", "provider", "audioStream",
  // then "progress", "error" and "result" when set.
  [[nodiscard]] project::Json toJson() const;
  // "kind" "vocal", "id", "command", "status", "error", "request".
  [[nodiscard]] project::Json record() const;
};

// {"mediaId", "destination", "audioStream", "threads"}: the form a command is stored and compared in.
[[nodiscard]] project::Json vocalCommandForm(const StartVocalSeparation& command);

namespace detail {
class VocalSeparationRuns;
}

class EditorVocalSeparations {
 public:
  // Backend and model both given or both absent (the session checks it).
  EditorVocalSeparations(EditorSession& session, ProcessingBackendPair backend);
  EditorVocalSeparations(const EditorVocalSeparations&) = delete;
  EditorVocalSeparations& operator=(const EditorVocalSeparations&) = delete;
  ~EditorVocalSeparations();

  [[nodiscard]] bool available() const noexcept { return backend_.complete(); }
  [[nodiscard]] bool closed() const noexcept { return closed_; }

  // CommandRejected "closed" (session or service), "busy" "Wait for vocal tasks before changing
  // models" for a change while a task is unfinished.
  void checkConfiguration(const ProcessingBackendPair& backend) const;
  void configure(ProcessingBackendPair backend);

  // Returns once the task exists and its first record is written; the run goes on. CommandRejected
  // "closed", "unavailable", "busy", "invalidArguments"; the first record write's failure.
  async::Task<std::shared_ptr<EditorVocalSeparationTask>> start(std::shared_ptr<const StartVocalSeparation> command,
                                                                std::optional<std::string> taskId);
  // CommandRejected "missingTask" "Vocal separation task does not exist".
  [[nodiscard]] std::shared_ptr<EditorVocalSeparationTask> task(const std::string& taskId) const;
  [[nodiscard]] const std::vector<std::shared_ptr<EditorVocalSeparationTask>>& tasks() const noexcept;
  // Query forms, oldest first.
  [[nodiscard]] std::vector<project::Json> taskForms() const;
  void cancel(const std::string& taskId);

  // The "vocal" records, oldest first. A record that does not read is reported and skipped.
  async::Task<void> restore(std::vector<project::Json> records);
  // Stops every unfinished task (it ends interrupted) and waits for all of them.
  async::Task<void> close();

 private:
  friend class detail::VocalSeparationRuns;

  EditorSession& session_;
  ProcessingBackendPair backend_;
  std::unique_ptr<detail::VocalSeparationRuns> runs_;
  bool closed_ = false;
};

// The stems of a succeeded task as project media and, when asked, as audio clips connected below
// the separated clip in one edit.
class EditorVocalSeparationEditing {
 public:
  // Without insertion {"inserted": false, "mediaIds"}; with it {"inserted": true, "clipIds",
  // "mediaIds"}, in the command's stem order. CommandRejected "closed", "missingSequence",
  // "staleVersion", "invalidArguments", "missingTask", "taskNotReady", "missingClip",
  // "sourceMismatch", "cancelled"; import and edit failures pass through. Stems imported before a
  // failure stay in the project and in the task.
  static async::Task<project::Json> applyVocalSeparation(EditorSession& session, timeline::SequenceId sequence,
                                                         std::shared_ptr<const ApplyVocalSeparation> command,
                                                         std::function<bool()> isCancelled);
};

}  // namespace velmor::editor
