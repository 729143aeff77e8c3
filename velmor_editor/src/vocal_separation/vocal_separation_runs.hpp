#pragma once
// The state behind EditorVocalSeparations: the task table, the reader of published output and the
// runs. A run holds the service's liveness flag and ends quietly when the service is gone.

#include <memory>

#include "session/long_task.hpp"
#include <velmor_async/worker.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>

namespace velmor::editor::detail {

class VocalSeparationRuns {
 public:
  explicit VocalSeparationRuns(EditorVocalSeparations& service) : service_(service) {}
  ~VocalSeparationRuns() { *alive = false; }

  [[nodiscard]] EditorSession& session() const noexcept { return service_.session_; }
  // cancel when asked, interrupt once the service or the session closes, else none.
  [[nodiscard]] native_bridge::ProcessingTaskSignal signalOf(bool cancelRequested) const;
  // The session's open check: CommandRejected "closed" "Project session is closing or closed".
  void checkSessionOpen() const;
  void notify() { session().notifyListeners(); }
  async::Worker& artifacts();

  // Starts the run inside the task's diagnostic context.
  void launch(std::shared_ptr<EditorVocalSeparationTask> task, async::Task<PreparedEditorMedia> preparation);
  async::Task<void> restoreTask(const project::Json& record);

  TaskTable<EditorVocalSeparationTask> table;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

 private:
  async::Task<void> runSteps(std::shared_ptr<EditorVocalSeparationTask> task,
                             async::Task<PreparedEditorMedia> preparation);
  async::Task<std::string> outputDirectory(std::shared_ptr<EditorVocalSeparationTask> task, std::string sourceUri,
                                           std::int64_t sourceDurationMs);
  async::Task<native_bridge::VocalSeparationResult> separate(std::shared_ptr<EditorVocalSeparationTask> task,
                                                             native_bridge::VocalSeparationRequest request);

  EditorVocalSeparations& service_;
  std::unique_ptr<async::Worker> artifacts_;
};

}  // namespace velmor::editor::detail
