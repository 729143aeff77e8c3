#pragma once
// Diagnostic events and the task-scoped diagnostic context: every event raised while a task runs
// carries the context of that task (and of the tasks it was started from) under its own entries.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <velmor_async/context.hpp>
#include <velmor_project/json.hpp>

namespace velmor::editor {

enum class DiagnosticSeverity : std::uint8_t { info, warning, error };

struct DiagnosticEvent {
  std::string component;
  std::string operation;
  DiagnosticSeverity severity = DiagnosticSeverity::info;
  // A JSON object.
  project::Json context = project::Json::object();
  std::exception_ptr error{};
  std::string stackTrace{};
};

using DiagnosticReporter = std::function<void(const DiagnosticEvent&)>;

// The running task's diagnostic context; the empty object outside any.
[[nodiscard]] project::Json currentDiagnosticContext();
// The running task's context with `context` as its diagnostic context.
[[nodiscard]] async::Context withDiagnosticContext(const async::Context& base, project::Json context);

// Sends the event with the task's context beneath its own entries; nothing without a reporter.
void reportDiagnostic(const DiagnosticReporter& reporter, DiagnosticEvent event);

// The text of a failure, for events and messages.
[[nodiscard]] std::string errorText(const std::exception_ptr& error);

}  // namespace velmor::editor
