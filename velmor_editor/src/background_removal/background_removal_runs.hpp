#pragma once
// The state behind EditorBackgroundRemovals: the task table, the work that `close` waits for, and
// the runs. Everything holds the service's liveness flag and ends quietly when it is gone.

#include <map>
#include <memory>

#include "session/long_task.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/background_removal.hpp>

namespace velmor::editor::detail {

class BackgroundRemovalRuns {
 public:
  explicit BackgroundRemovalRuns(EditorBackgroundRemovals& service) : service_(service) {}
  ~BackgroundRemovalRuns() { *alive = false; }

  [[nodiscard]] EditorSession& session() const noexcept { return service_.session_; }
  // Closed, or the session disposed or closing.
  [[nodiscard]] bool stopping() const;
  [[nodiscard]] native_bridge::ProcessingTaskSignal signalOf(const BackgroundRemovalTask& task) const;
  void notify() { session().notifyListeners(); }
  async::Task<void> save(const BackgroundRemovalTask& task);

  // Work that `close` waits for: a start, a cancel or a run. `finished` takes it out again.
  [[nodiscard]] std::int64_t beginWork();
  void finished(std::int64_t work);
  async::Task<void> drain();

  async::Task<std::shared_ptr<BackgroundRemovalTask>> startSteps(std::shared_ptr<BackgroundRemovalTask> request,
                                                                 BackgroundRemovalBackend backend, std::string model);
  async::Task<void> cancelSteps(std::string taskId);
  void restoreTask(const project::Json& record);

  TaskTable<BackgroundRemovalTask> table;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

 private:
  void launch(std::shared_ptr<BackgroundRemovalTask> task, BackgroundRemovalBackend backend, std::string model);
  async::Task<void> runSteps(std::shared_ptr<BackgroundRemovalTask> task, BackgroundRemovalBackend backend,
                             std::string model);

  EditorBackgroundRemovals& service_;
  std::int64_t nextWork_ = 0;
  std::map<std::int64_t, std::shared_ptr<TaskSignal>> pending_;
};

}  // namespace velmor::editor::detail
