/*
 * Maps error kinds to fixed names and raises AgentException through one short call per kind. Only
 * throwArgument also passes on the name of the argument at fault.
 */
#include <velmor_agent/errors.hpp>

namespace velmor::agent {

std::string_view name(AgentErrorKind kind) noexcept {
  switch (kind) {
    case AgentErrorKind::argument:
      return "argument";
    case AgentErrorKind::state:
      return "state";
    case AgentErrorKind::format:
      return "format";
    case AgentErrorKind::type:
      return "type";
    case AgentErrorKind::lookup:
      return "lookup";
  }
  // Reached only by a value outside the kinds listed above, such as a cast integer.
  return "unknown";
}

void throwArgument(const std::string& message, std::string argument) {
  throw AgentException(AgentErrorKind::argument, message, std::move(argument));
}
void throwState(const std::string& message) { throw AgentException(AgentErrorKind::state, message); }
void throwFormat(const std::string& message) { throw AgentException(AgentErrorKind::format, message); }
void throwType(const std::string& message) { throw AgentException(AgentErrorKind::type, message); }

}  // namespace velmor::agent
