#pragma once
// The failure of the processing worker client: a code, a message and the backend that failed
// (none when no backend is to blame). Text form: ProcessingException(<code>): <message>; the
// backend is not part of it.

#include <optional>
#include <stdexcept>
#include <string>

namespace velmor::native_bridge {

class ProcessingException : public std::runtime_error {
 public:
  ProcessingException(std::string code, std::string message, std::optional<std::string> backend = std::nullopt);

  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<std::string>& backend() const noexcept { return backend_; }

 private:
  std::string code_;
  std::string message_;
  std::optional<std::string> backend_;
};

}  // namespace velmor::native_bridge
