#pragma once
// The small enumerations of the timeline model. A member's name is its text in the exchange form;
// its text form is "<Enumeration>.<member>", for example ConnectionSide.above.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::timeline {

enum class ElementStructure : std::uint8_t { content, gap, container };
enum class TimeDomain : std::uint8_t { serial, parallel, selection, synchronizedSelection };
enum class ContainerViewMode : std::uint8_t { followDefinition, fixedRange };
enum class ConnectionSide : std::uint8_t { above, below };
enum class TransitionTiming : std::uint8_t { mediaHandles, overlap };
enum class ParameterSemantic : std::uint8_t { scalar, audioGainDb };
enum class TimelineCameraPlacement : std::uint8_t { preserve, initialize, resetPrimary };
enum class TimelineTimecodeFormat : std::uint8_t { nonDropFrame, dropFrame };
enum class ParameterInterpolation : std::uint8_t { linear, hold, easeIn, easeOut, easeInOut, bezier };

// Member names as written in the exchange form.
[[nodiscard]] std::string_view name(ElementStructure v) noexcept;
[[nodiscard]] std::string_view name(TimeDomain v) noexcept;
[[nodiscard]] std::string_view name(ContainerViewMode v) noexcept;
[[nodiscard]] std::string_view name(ConnectionSide v) noexcept;
[[nodiscard]] std::string_view name(TransitionTiming v) noexcept;
[[nodiscard]] std::string_view name(ParameterSemantic v) noexcept;
[[nodiscard]] std::string_view name(TimelineCameraPlacement v) noexcept;
[[nodiscard]] std::string_view name(TimelineTimecodeFormat v) noexcept;
[[nodiscard]] std::string_view name(ParameterInterpolation v) noexcept;

// "<Enumeration>.<member>".
[[nodiscard]] std::string toString(ElementStructure v);
[[nodiscard]] std::string toString(TimeDomain v);
[[nodiscard]] std::string toString(ContainerViewMode v);
[[nodiscard]] std::string toString(ConnectionSide v);
[[nodiscard]] std::string toString(TransitionTiming v);
[[nodiscard]] std::string toString(ParameterSemantic v);
[[nodiscard]] std::string toString(TimelineCameraPlacement v);
[[nodiscard]] std::string toString(TimelineTimecodeFormat v);
[[nodiscard]] std::string toString(ParameterInterpolation v);

// Looks a member up by its exchange-form name (exact, case-sensitive); none when unknown.
template <class E>
[[nodiscard]] std::optional<E> parseEnum(std::string_view text) noexcept;

}  // namespace velmor::timeline
