#pragma once
// The preview tool bars' arithmetic of ticks (1,411,200,000 a second): the time read-outs, where a
// seek may land and where a frame step goes. Pure functions of their arguments.

#include <cstdint>
#include <string>

#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::features::preview::detail {

inline constexpr std::int64_t kTicksPerSecond = 1'411'200'000;

// The timeline's times are named in full: a source that declares velmor::features::timeline before
// this header would otherwise find that namespace here.

// The frame duration in ticks; a duration that is not a whole number of ticks, or none above 0,
// gives the 30 fps frame (47,040,000).
[[nodiscard]] std::int64_t frameTicks(const ::velmor::timeline::RationalTime& frameDuration) noexcept;

// The tool bar's "HH:MM:SS:FF" of `ticks` (negative counts as 0): whole frames of the duration,
// their seconds at the rounded frame rate (halves away from zero, at least 1 a second, so a frame
// longer than two seconds still counts), the frame within its second. Hours may pass two digits.
[[nodiscard]] std::string toolbarTime(std::int64_t ticks, const ::velmor::timeline::RationalTime& frameDuration);

// The full-screen bar's "MM:SS" below an hour, "H:MM:SS" from an hour on; frames are not shown.
[[nodiscard]] std::string fullscreenTime(std::int64_t ticks);

// A seek's tick held within 0 … the last frame's start.
[[nodiscard]] std::int64_t seekTarget(std::int64_t tick, std::int64_t durationTicks, std::int64_t frameLength) noexcept;

// The tool bar's step: one frame length from `position`, keeping its offset within the frame (the
// seek then holds it within the timeline).
[[nodiscard]] std::int64_t toolbarStepTarget(std::int64_t position, std::int64_t frameLength, int direction) noexcept;

// The full-screen bar's step: to the start of the frame before or after the one holding
// `position`, held within 0 … the duration.
[[nodiscard]] std::int64_t frameBoundaryStep(std::int64_t position, std::int64_t frameLength,
                                             std::int64_t durationTicks, int direction) noexcept;

}  // namespace velmor::features::preview::detail
