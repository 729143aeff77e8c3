/*
 * Names the model's error codes and builds its exception types. Each constructor hands the base
 * class two texts, the bare message and a longer description that adds the kind of failure and,
 * where given, the argument name and offending value. The two throw functions at the end give
 * overflow sites one place that pairs the tick overflow code with its message.
 */
#include <velmor_timeline/model/failures.hpp>

#include <fmt/format.h>

namespace velmor::timeline {

std::string_view memberName(TimelineModelErrorCode code) noexcept {
  // Has no default label, so a compiler with switch warnings on can point out an enumerator that
  // lacks a name.
  switch (code) {
    case TimelineModelErrorCode::duplicateElementId:
      return "duplicateElementId";
    case TimelineModelErrorCode::duplicateStorylineId:
      return "duplicateStorylineId";
    case TimelineModelErrorCode::duplicateConnectionId:
      return "duplicateConnectionId";
    case TimelineModelErrorCode::duplicateTransitionId:
      return "duplicateTransitionId";
    case TimelineModelErrorCode::unknownElement:
      return "unknownElement";
    case TimelineModelErrorCode::unknownStoryline:
      return "unknownStoryline";
    case TimelineModelErrorCode::multipleOwners:
      return "multipleOwners";
    case TimelineModelErrorCode::unreachableNode:
      return "unreachableNode";
    case TimelineModelErrorCode::structuralCycle:
      return "structuralCycle";
    case TimelineModelErrorCode::invalidDuration:
      return "invalidDuration";
    case TimelineModelErrorCode::invalidTransition:
      return "invalidTransition";
    case TimelineModelErrorCode::invalidConnectionPoint:
      return "invalidConnectionPoint";
    case TimelineModelErrorCode::invalidContainer:
      return "invalidContainer";
    case TimelineModelErrorCode::invalidSelection:
      return "invalidSelection";
    case TimelineModelErrorCode::tickOverflow:
      return "tickOverflow";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum.
  return "unknown";
}

TimelineModelException::TimelineModelException(TimelineModelErrorCode code, std::string message)
    : TimelineFailure(message, fmt::format("TimelineModelException({}): {}", memberName(code), message)), code_(code) {}

// The base arguments are evaluated in no fixed order and message is read twice among them, so it
// is copied, not moved. name and value are moved only after the base is built. A sample
// description is "Invalid argument (duration): must not be negative: -1/2".
ArgumentFailure::ArgumentFailure(std::string name, std::string message, std::string value)
    : TimelineFailure(message, fmt::format("Invalid argument ({}): {}: {}", name, message, value)),
      name_(std::move(name)),
      value_(std::move(value)) {}

ArgumentFailure::ArgumentFailure(std::string message)
    : TimelineFailure(message, fmt::format("Invalid argument(s): {}", message)) {}

StateFailure::StateFailure(std::string message) : TimelineFailure(message, fmt::format("Bad state: {}", message)) {}

RangeFailure::RangeFailure(std::string message) : TimelineFailure(message, fmt::format("RangeError: {}", message)) {}

// Takes message before name, while the overload below takes name first. Both are strings, so a
// swapped pair still compiles.
RangeFailure::RangeFailure(std::string message, std::string name, std::int64_t start, std::int64_t end)
    : TimelineFailure(message, fmt::format("RangeError ({}): {}: valid range is {}..{}", name, message, start, end)),
      name_(std::move(name)) {}

RangeFailure::RangeFailure(std::string name, std::string message, std::int64_t value)
    : TimelineFailure(message, fmt::format("RangeError ({}): {}: {}", name, message, value)),
      name_(std::move(name)),
      value_(value) {}

// Index 5 with length 3 gives the message "Index out of range: index should be less than 3: 5";
// name goes into the description alone. The base is TimelineFailure directly, so a handler for
// RangeFailure does not catch this, although the description begins with RangeError.
IndexFailure::IndexFailure(std::int64_t index, std::int64_t length, std::string name)
    : TimelineFailure(
          fmt::format("Index out of range: index should be less than {}: {}", length, index),
          fmt::format("RangeError ({}): Index out of range: index should be less than {}: {}", name, length, index)),
      index_(index),
      length_(length) {}

TimelineFailure::~TimelineFailure() = default;
ArgumentFailure::~ArgumentFailure() = default;
StateFailure::~StateFailure() = default;
RangeFailure::~RangeFailure() = default;

void throwTickOverflow() {
  throw TimelineModelException(TimelineModelErrorCode::tickOverflow, std::string(kTickOverflowMessage));
}

// Uses the same code as throwTickOverflow, so a handler that tests only the code treats both
// alike.
void throwRetimeOverflow() {
  throw TimelineModelException(TimelineModelErrorCode::tickOverflow, std::string(kRetimeOverflowMessage));
}

}  // namespace velmor::timeline
