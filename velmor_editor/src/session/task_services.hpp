#pragma once
// The session's processing task services over the project's task records. No processing worker
// runs here, so a start is refused "unavailable"; the services hold the tasks restored from the
// records, answer them by id and keep their backends.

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

[[nodiscard]] std::unique_ptr<EditorTranscriptions> makeTranscriptions(TaskServiceHooks hooks,
                                                                       ProcessingBackendPair recognition,
                                                                       ProcessingBackendPair translation);
[[nodiscard]] std::unique_ptr<EditorVocalSeparations> makeVocalSeparations(TaskServiceHooks hooks,
                                                                           ProcessingBackendPair backend);
[[nodiscard]] std::unique_ptr<EditorBackgroundRemovals> makeBackgroundRemovals(TaskServiceHooks hooks);
[[nodiscard]] std::unique_ptr<EditorSubtitleWorkflows> makeSubtitleWorkflows();

}  // namespace velmor::editor::detail
