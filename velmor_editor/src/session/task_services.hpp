#pragma once
// The session's vocal separation and background removal services over the project's task
// records. No worker runs these tasks yet, so a start is refused "unavailable"; the services hold
// the tasks restored from the records, answer them by id and keep their backends.

#include <velmor_editor/session/processing_services.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace velmor::editor::detail {

struct TaskServiceHooks {
  // Stores a task's record (the save session's writeProcessingTask).
  std::function<async::Task<void>(std::string taskId, project::Json record)> write;
  // A record that could not be restored; the others still are.
  std::function<void(const project::Json& record, std::exception_ptr error)> skipped;
};

[[nodiscard]] std::unique_ptr<EditorVocalSeparations> makeVocalSeparations(TaskServiceHooks hooks,
                                                                           ProcessingBackendPair backend);
[[nodiscard]] std::unique_ptr<EditorBackgroundRemovals> makeBackgroundRemovals(TaskServiceHooks hooks);

}  // namespace velmor::editor::detail
