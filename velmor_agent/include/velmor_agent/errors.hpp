#pragma once
// Failures of the agent runtime. Everything the runtime refuses is an AgentException with a kind:
// an argument it cannot take, a state that forbids the call, a stored document in a format it
// cannot read, or a value of the wrong JSON type or an unknown name while reading one. File
// failures are std::system_error with the operating system's code. AgentCancelled stands apart:
// work stopped because its cancellation token was tripped, recognised by its type alone.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::agent {

enum class AgentErrorKind : std::uint8_t { argument, state, format, type, lookup };

[[nodiscard]] std::string_view name(AgentErrorKind kind) noexcept;

// what() is the message alone, as the runtime's texts fix it.
class AgentException : public std::runtime_error {
 public:
  AgentException(AgentErrorKind kind, const std::string& message, std::string argument = {})
      : std::runtime_error(message), kind_(kind), argument_(std::move(argument)) {}
  [[nodiscard]] AgentErrorKind kind() const noexcept { return kind_; }
  // The refused argument's name for argument errors that name one ("value"), else empty.
  [[nodiscard]] const std::string& argument() const noexcept { return argument_; }

 private:
  AgentErrorKind kind_;
  std::string argument_;
};

[[noreturn]] void throwArgument(const std::string& message, std::string argument = {});
[[noreturn]] void throwState(const std::string& message);
[[noreturn]] void throwFormat(const std::string& message);
[[noreturn]] void throwType(const std::string& message);

class AgentCancelled : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "AgentCancelled"; }
};

}  // namespace velmor::agent
