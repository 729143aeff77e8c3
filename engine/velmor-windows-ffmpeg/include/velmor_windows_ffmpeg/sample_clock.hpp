#pragma once
// The engine's 48 kHz sample clock: frame 0 is media time 0, frame k begins at k / 48,000 s.
//
// Ticks are signed 64-bit counts of 100 ns. Every conversion is exact integer arithmetic with a
// 128-bit intermediate and saturates at its result type's bounds instead of wrapping. The
// roundings differ on purpose: interval bounds round up (a bound built from whole frames maps back
// to the same frame), decoded timestamps round half away from zero, frames become ticks rounding
// toward zero.

#include <cstdint>
#include <limits>

#include <velmor_base/checked.hpp>
#include <velmor_playback_contract/engine_rates.hpp>

namespace velmor::ffmpeg {

using playback_contract::kEngineChannels;
using playback_contract::kEngineSampleRate;
using playback_contract::kTicksPerSecond;

// ceil(max(t, 0) × 48,000 / 10^7); a product beyond 2^64 − 1 counts as 2^64 − 1, so the result
// never exceeds 1,844,674,407,371.
[[nodiscard]] constexpr std::uint64_t ticks_to_48k_frames(std::int64_t ticks) noexcept {
  const checked::u128 t = ticks > 0 ? static_cast<checked::u128>(ticks) : 0;
  checked::u128 product = t * kEngineSampleRate;
  if (product > std::numeric_limits<std::uint64_t>::max()) product = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>((product + kTicksPerSecond - 1) / kTicksPerSecond);
}

// f × 10^7 / 48,000 truncated toward zero.
[[nodiscard]] constexpr std::int64_t frames_48k_to_ticks(std::int64_t frames) noexcept {
  return checked::saturate<std::int64_t>(static_cast<checked::i128>(frames) * kTicksPerSecond / kEngineSampleRate);
}

// t × 48,000 / 10^7 rounded half away from zero.
[[nodiscard]] constexpr std::int64_t signed_ticks_to_48k_frames(std::int64_t ticks) noexcept {
  const checked::i128 product = static_cast<checked::i128>(ticks) * kEngineSampleRate;
  const checked::i128 half = ticks < 0 ? -kTicksPerSecond / 2 : kTicksPerSecond / 2;
  return checked::saturate<std::int64_t>((product + half) / kTicksPerSecond);
}

// A half-open interval [start, end) of media time in ticks.
struct TickInterval {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct TicksWithRemainder {
  std::int64_t ticks = 0;
  std::int64_t remainder = 0;
  friend bool operator==(const TicksWithRemainder&, const TicksWithRemainder&) = default;
};

// n samples at `rate` as ticks, rounding down, with the remainder of the division. A rate of 0
// counts as 1; a negative count, or n × 10^7 beyond the signed range, counts as 2^63 − 1 ticks·rate.
[[nodiscard]] constexpr TicksWithRemainder samples_to_ticks(std::int64_t samples, std::uint32_t rate) noexcept {
  std::int64_t v = std::numeric_limits<std::int64_t>::max();
  if (samples >= 0) v = checked::saturating_mul(samples, kTicksPerSecond);
  const std::int64_t r = rate == 0 ? 1 : static_cast<std::int64_t>(rate);
  return {v / r, v % r};
}

// pts × num × 10^7 / den truncated toward zero. Callers pass den ≥ 1 (an opened decoder's time
// base guarantees it); 0 counts as 1.
[[nodiscard]] constexpr std::int64_t pts_to_ticks(std::int64_t pts, std::int32_t num, std::int32_t den) noexcept {
  const checked::i128 product = static_cast<checked::i128>(pts) * num * kTicksPerSecond;
  return checked::saturate<std::int64_t>(product / (den == 0 ? 1 : den));
}

// The stream time ts × num / den s in ticks, truncated toward zero, less origin_us µs (the
// container's start) as whole ticks: the truncation comes before the origin is taken off, so a
// negative timestamp rounds up and a time less than a tick before the origin still counts as 0.
// Unlike pts_to_ticks it neither saturates nor narrows: ts may be the sum of two 64-bit
// timestamps, and every such time fits the result exactly. Callers pass num, den ≥ 1.
[[nodiscard]] constexpr checked::i128 ticks_from_stream_time(checked::i128 ts, std::int32_t num, std::int32_t den,
                                                             std::int64_t origin_us = 0) noexcept {
  constexpr std::int64_t kTicksPerMicrosecond = kTicksPerSecond / 1'000'000;
  return ts * num * kTicksPerSecond / den - checked::i128{origin_us} * kTicksPerMicrosecond;
}

}  // namespace velmor::ffmpeg
