#pragma once
// Failures of the render plan compilers.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::execution {

enum class ExecutionErrorCode : std::uint8_t {
  conflictingMedia,
  missingMedia,
  missingParameterBinding,
  missingTransitionBinding,
  unsupported,
};
[[nodiscard]] std::string_view name(ExecutionErrorCode code) noexcept;
// "ExecutionErrorCode.<name>".
[[nodiscard]] std::string toString(ExecutionErrorCode code);

// Text form: "ExecutionException(<code>[:<element>]): <message>".
class ExecutionException : public std::runtime_error {
 public:
  ExecutionException(ExecutionErrorCode code, std::string message, std::optional<std::string> element = std::nullopt);
  [[nodiscard]] ExecutionErrorCode code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<std::string>& element() const noexcept { return element_; }

 private:
  ExecutionErrorCode code_;
  std::string message_;
  std::optional<std::string> element_;
};

// The object or its input is not in a state that allows the operation.
class ExecutionStateError : public std::logic_error {
 public:
  explicit ExecutionStateError(const std::string& message) : std::logic_error(message) {}
};

}  // namespace velmor::execution
