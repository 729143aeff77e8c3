#pragma once
// Failures of the timeline kernel.
//
// Every refusal of the kernel derives from TimelineFailure, so a caller that stores or loads
// timelines can catch "anything the kernel refused" in one place. A PreconditionFailure is a
// caller's error (for example asking for a storyline the version lacks) and deliberately does not
// derive from it: no operation catches it.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::timeline {

class TimelineFailure : public std::exception {
 public:
  // Each failure's destructor is its key function: its vtable is compiled once, in failures.cpp.
  ~TimelineFailure() override;
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
  // The message without the failure's kind prefix.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 protected:
  TimelineFailure(std::string message, std::string text) : message_(std::move(message)), text_(std::move(text)) {}

 private:
  std::string message_;
  std::string text_;
};

enum class TimelineModelErrorCode : std::uint8_t {
  duplicateElementId,
  duplicateStorylineId,
  duplicateConnectionId,
  duplicateTransitionId,
  unknownElement,
  unknownStoryline,
  multipleOwners,
  unreachableNode,
  structuralCycle,
  invalidDuration,
  invalidTransition,
  invalidConnectionPoint,
  invalidContainer,
  invalidSelection,
  tickOverflow,
};

[[nodiscard]] std::string_view memberName(TimelineModelErrorCode code) noexcept;

// The timeline would violate its model. Text form:
// "TimelineModelException(<code>): <message>".
class TimelineModelException : public TimelineFailure {
 public:
  TimelineModelException(TimelineModelErrorCode code, std::string message);
  [[nodiscard]] TimelineModelErrorCode code() const noexcept { return code_; }

 private:
  TimelineModelErrorCode code_;
};

// An argument is unacceptable: its name, a message and the offending value's text. Some failures
// carry the message alone.
class ArgumentFailure : public TimelineFailure {
 public:
  ArgumentFailure(std::string name, std::string message, std::string value);
  explicit ArgumentFailure(std::string message);
  ~ArgumentFailure() override;
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }
  [[nodiscard]] const std::optional<std::string>& value() const noexcept { return value_; }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> value_;
};

// The object or the timeline is not in a state that allows the operation.
class StateFailure : public TimelineFailure {
 public:
  explicit StateFailure(std::string message);
  ~StateFailure() override;
};

// A number lies outside the range a type or an index allows; the argument's name and the valid
// range are given where known.
class RangeFailure : public TimelineFailure {
 public:
  explicit RangeFailure(std::string message);
  RangeFailure(std::string message, std::string name, std::int64_t start, std::int64_t end);
  // The argument's name, a message and the offending value (name first, as ArgumentFailure).
  RangeFailure(std::string name, std::string message, std::int64_t value);
  ~RangeFailure() override;
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }
  [[nodiscard]] const std::optional<std::int64_t>& value() const noexcept { return value_; }

 private:
  std::optional<std::string> name_;
  std::optional<std::int64_t> value_;
};

// A list was read at an index outside it.
class IndexFailure : public TimelineFailure {
 public:
  IndexFailure(std::int64_t index, std::int64_t length, std::string name = "index");
  [[nodiscard]] std::int64_t index() const noexcept { return index_; }
  [[nodiscard]] std::int64_t length() const noexcept { return length_; }

 private:
  std::int64_t index_;
  std::int64_t length_;
};

// A call broke a precondition that the operation does not check for the caller.
class PreconditionFailure : public std::logic_error {
 public:
  explicit PreconditionFailure(const std::string& message) : std::logic_error(message) {}
};

// The shared failure of every checked tick sum in the kernel.
[[noreturn]] void throwTickOverflow();
// The shared failure of sums over retime segments, effect windows and phase segments.
[[noreturn]] void throwRetimeOverflow();

inline constexpr std::string_view kTickOverflowMessage = "timeline arithmetic overflows signed 64-bit ticks";
inline constexpr std::string_view kRetimeOverflowMessage = "retime arithmetic overflows signed 64-bit ticks";

}  // namespace velmor::timeline
