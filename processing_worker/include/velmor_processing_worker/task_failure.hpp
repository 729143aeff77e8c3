#pragma once
// How a task ends other than by completing: a failure the worker reports, or a stop.

#include <optional>
#include <stdexcept>
#include <string>

namespace velmor::processing_worker {

// Reported as a "failed" event with this error.
class TaskFailure : public std::runtime_error {
 public:
  TaskFailure(std::string code, std::string message, std::optional<std::string> backend = std::nullopt)
      : std::runtime_error(message), code_(std::move(code)), backend_(std::move(backend)) {}
  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] const std::optional<std::string>& backend() const noexcept { return backend_; }

 private:
  std::string code_;
  std::optional<std::string> backend_;
};

[[noreturn]] inline void invalidRequest(const std::string& reason) { throw TaskFailure("invalidRequest", reason); }

// The task stopped: after a "cancel" line it reports "cancelled"; at the end of the input it
// reports nothing.
struct TaskStopped {
  bool endOfInput = false;
};

}  // namespace velmor::processing_worker
