/*
 * Gives each error code a name and joins code, optional element and message into the text of one
 * exception.
 */
#include <velmor_execution/execution_error.hpp>

#include <array>

namespace velmor::execution {

namespace {
std::string text(ExecutionErrorCode code, const std::string& message, const std::optional<std::string>& element) {
  std::string out = "ExecutionException(" + std::string(name(code));
  // With an element the text reads like `ExecutionException(missingMedia:clip7): message`; without
  // one the colon and identifier are left out.
  if (element) out += ":" + *element;
  return out + "): " + message;
}
}  // namespace

std::string_view name(ExecutionErrorCode code) noexcept {
  // The code is used directly as an index, so this order must match the enumerators, and a new
  // code needs its name here.
  static constexpr std::array<std::string_view, 5> names{"conflictingMedia", "missingMedia", "missingParameterBinding",
                                                         "missingTransitionBinding", "unsupported"};
  return names[static_cast<std::size_t>(code)];
}

std::string toString(ExecutionErrorCode code) { return "ExecutionErrorCode." + std::string(name(code)); }

// The base class is initialised first, so the text is built before message and element are moved
// into the members.
ExecutionException::ExecutionException(ExecutionErrorCode code, std::string message, std::optional<std::string> element)
    : std::runtime_error(text(code, message, element)),
      code_(code),
      message_(std::move(message)),
      element_(std::move(element)) {}

}  // namespace velmor::execution
