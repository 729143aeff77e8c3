#pragma once
// The layout engine's typed failures.
//
// Every layout refusal derives from LayoutException, itself a TimelineFailure. The text form is the
// concrete type's name, ": " and the message ("LayoutStructuralError: unknown domain"); message()
// gives the message alone.

#include <string>
#include <string_view>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

class LayoutException : public TimelineFailure {
 protected:
  LayoutException(std::string_view type, std::string message) : TimelineFailure(message, typed(type, message)) {}
  // A failure whose text is its message alone.
  explicit LayoutException(std::string message) : TimelineFailure(message, message) {}

 private:
  // One named string appended to: g++ 12 reports a chain of + falsely as out of bounds in some batches.
  static std::string typed(std::string_view type, const std::string& message) {
    std::string text(type);
    text += ": ";
    text += message;
    return text;
  }
};

// A tick, depth or lane computation left the signed 64-bit range.
class LayoutNumericOverflow : public LayoutException {
 public:
  explicit LayoutNumericOverflow(std::string message) : LayoutException("LayoutNumericOverflow", std::move(message)) {}
};

// The inputs of a layout operation contradict each other or break an invariant.
class LayoutStructuralError : public LayoutException {
 public:
  explicit LayoutStructuralError(std::string message) : LayoutException("LayoutStructuralError", std::move(message)) {}
};

}  // namespace velmor::timeline::layout
