#pragma once
// Edit diagnostic scopes: every edit of a session runs inside one, which names the edit (timeline,
// sequence, operation, operation id, the version before) in the task's diagnostic context, so every
// event raised while it runs carries that identity. A scope reports at most one "committed" event
// (the session's commit does) and one failure event. An edit nested in an edit of the same
// session adds its keys to the outer scope and counts against the outer scope's two reports; the
// outermost entry point is kept.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor_async/context.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor {

namespace detail {

struct EditDiagnosticScope {
  const EditorSession* session = nullptr;
  std::string operation;
  project::Json context;
  bool failureReported = false;
  bool commitReported = false;
};

// The running task's scope, or null.
[[nodiscard]] std::shared_ptr<EditDiagnosticScope> currentEditScope();
// The task context an edit runs in: the outer scope widened by `context`, or a new outermost one.
[[nodiscard]] async::Context editContext(EditorSession& session, const std::string& operation,
                                         const SequenceId& sequence, const project::Json& context,
                                         const std::optional<std::string>& operationId);

}  // namespace detail

// Reports the failure once per scope of this session; nothing outside one.
void reportEditFailure(EditorSession& session, const std::exception_ptr& error, const std::string& stackTrace = {});

template <class Action>
std::invoke_result_t<Action&> runEdit(EditorSession& session, const std::string& operation, const SequenceId& sequence,
                                      Action&& action, const project::Json& context = project::Json::object()) {
  async::ContextScope scope(detail::editContext(session, operation, sequence, context, std::nullopt));
  try {
    return action();
  } catch (...) {
    reportEditFailure(session, std::current_exception());
    throw;
  }
}

template <class T>
async::Task<T> runEditAsync(EditorSession& session, std::string operation, SequenceId sequence,
                            std::function<async::Task<T>()> action, project::Json context = project::Json::object(),
                            std::optional<std::string> operationId = std::nullopt) {
  async::ContextScope scope(detail::editContext(session, operation, sequence, context, operationId));
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      co_return;
    } else {
      co_return co_await action();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  reportEditFailure(session, failure);
  std::rethrow_exception(failure);
}

// The identifying keys of a command, after "expectedVersion" when it carries one.
[[nodiscard]] project::Json editCommandDiagnosticContext(const EditorCommand& command);
// "entryPoint": "command", then the command's keys.
[[nodiscard]] project::Json diagnosticContextFor(const EditorCommand& command);

}  // namespace velmor::editor
