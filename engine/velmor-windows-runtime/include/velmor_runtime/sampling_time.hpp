#pragma once
// Exact sampling time: a signed 128-bit numerator over a denominator of at least 1, in lowest
// terms after every operation (so equal times have identical fields; zero is 0/1), and the
// conversions between contract times, 100 ns ticks, frame grids and 48 kHz PCM frames.
//
// Every operation returns its exact result or a `RuntimeError` (invalidArgument, not retryable,
// unless stated): "Invalid sampling time denominator", "Sampling time overflow" (a product, sum,
// negation or rounded result that does not fit), "Invalid sampling duration" (a divisor at or
// below 0). Nothing rounds silently, wraps or clamps; nothing allocates but an error's message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include <velmor_base/checked.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/engine_rates.hpp>

namespace velmor::runtime {

using checked::i128;
using playback_contract::compare_times;
using playback_contract::RuntimeError;
using playback_contract::Time;
using playback_contract::TimeRange;

template <class T>
using Sampled = std::expected<T, RuntimeError>;

struct SamplingTime {
  i128 numerator = 0;
  i128 denominator = 1;

  // Fields compared as stored; normalised values make this equality of amounts.
  friend constexpr bool operator==(const SamplingTime&, const SamplingTime&) noexcept = default;
};

// The positions start + n × step (n = 0, 1, ...) over one positive common denominator, unreduced.
struct SamplePositionLine {
  i128 start_numerator = 0;
  i128 step_numerator = 0;
  i128 denominator = 1;
};

struct PcmFrameSpan {
  std::uint64_t source_frames = 0;
  std::uint64_t output_frames = 0;
  double speed = 0.0;
};

using playback_contract::kEngineChannels;
using playback_contract::kEngineSampleRate;
using playback_contract::kTicksPerSecond;

[[nodiscard]] RuntimeError sampling_overflow_error();

// Refuses a denominator below 1 (signs are never moved from the denominator).
[[nodiscard]] Sampled<SamplingTime> sampling_time_new(i128 numerator, i128 denominator);
[[nodiscard]] Sampled<SamplingTime> sampling_time_from_time(Time time);
[[nodiscard]] Sampled<SamplingTime> sampling_time_add(SamplingTime a, SamplingTime b);
[[nodiscard]] Sampled<SamplingTime> sampling_time_sub(SamplingTime a, SamplingTime b);
// Reduces crosswise first, so products of reduced values overflow as late as possible.
[[nodiscard]] Sampled<SamplingTime> sampling_time_mul(SamplingTime a, SamplingTime b);
// "Invalid sampling duration" unless b > 0.
[[nodiscard]] Sampled<SamplingTime> sampling_time_div(SamplingTime a, SamplingTime b);
// Toward minus infinity.
[[nodiscard]] Sampled<std::int64_t> sampling_time_floor(SamplingTime a);
// Toward plus infinity.
[[nodiscard]] Sampled<std::int64_t> sampling_time_ceil(SamplingTime a);
// To nearest, exact halves away from zero.
[[nodiscard]] Sampled<std::int64_t> sampling_time_round(SamplingTime a);
// (a's numerator, b's numerator) over the common denominator of a and b.
[[nodiscard]] Sampled<SamplePositionLine> sampling_time_common_denominator(SamplingTime a, SamplingTime b);

struct SamplePosition {
  std::int64_t frame = 0;  // floored
  double fraction = 0.0;   // in [0, 1)
};
[[nodiscard]] Sampled<SamplePosition> split_sample_position(const SamplePositionLine& line, std::uint64_t index);

// The positions (A + d × B) / L of consecutive d, stepped by carries: the same frame and fraction
// as `split_sample_position` at every d (its overflow included) for one add and compare a step.
// Denominators from 2^62 on fall back to its exact division at every d.
class SamplePositionWalk {
 public:
  SamplePositionWalk(const SamplePositionLine& line, std::uint64_t d) : line_(line), d_(d) {
    if (line.denominator >= (i128{1} << 62)) return;
    i128 q = line.step_numerator / line.denominator;
    i128 r = line.step_numerator % line.denominator;
    if (r < 0) {
      r += line.denominator;
      --q;
    }
    if (!checked::fits_int64(q)) return;
    fast_ = true;
    step_frames_ = static_cast<std::int64_t>(q);
    step_remainder_ = static_cast<std::int64_t>(r);
    denominator_ = static_cast<std::int64_t>(line.denominator);
  }

  // The position of frame d (first the d given at construction), then moves to d + 1.
  Sampled<SamplePosition> next() {
    if (!fast_ || !primed_) {
      auto position = split_sample_position(line_, d_);
      if (!position || !fast_) {
        ++d_;
        return position;
      }
      // The exact split fits, so its remainder does too.
      const i128 t = line_.start_numerator + line_.step_numerator * static_cast<i128>(d_);
      frame_ = position->frame;
      remainder_ = static_cast<std::int64_t>(t - static_cast<i128>(frame_) * line_.denominator);
      primed_ = true;
    }
    if (overflowed_) return std::unexpected(sampling_overflow_error());
    const SamplePosition position{frame_, static_cast<double>(remainder_) / static_cast<double>(denominator_)};
    ++d_;
    remainder_ += step_remainder_;
    std::int64_t carry = 0;
    if (remainder_ >= denominator_) {
      remainder_ -= denominator_;
      carry = 1;
    }
    overflowed_ =
        __builtin_add_overflow(frame_, step_frames_, &frame_) || __builtin_add_overflow(frame_, carry, &frame_);
    return position;
  }

 private:
  SamplePositionLine line_;
  std::uint64_t d_;
  bool fast_ = false;
  bool primed_ = false;
  bool overflowed_ = false;
  std::int64_t frame_ = 0;
  std::int64_t remainder_ = 0;
  std::int64_t step_frames_ = 0;
  std::int64_t step_remainder_ = 0;
  std::int64_t denominator_ = 1;
};

// Truncated toward zero (−1/3 s is −3,333,333 ticks); "Zero time denominator", "Time overflow".
[[nodiscard]] Sampled<std::int64_t> time_to_ticks(Time time);
// The last instant of the grid 0, d, 2d, ... strictly before `time`, over d's denominator
// (unreduced); 0/1 when there is none or d is not positive; "Frame grid overflow".
[[nodiscard]] Sampled<Time> previous_frame_boundary(Time time, Time frame_duration);
[[nodiscard]] Sampled<std::int64_t> time_to_frame_ceil(Time time, std::uint32_t rate);
[[nodiscard]] Sampled<SamplingTime> range_end_sampling_time(const TimeRange& range);
[[nodiscard]] Sampled<std::int64_t> range_end_to_frame_ceil(const TimeRange& range, std::uint32_t rate);
[[nodiscard]] Sampled<SamplingTime> explicit_time_or_range_end(const TimeRange& range, const std::optional<Time>& time);

// The timeline instant mapped linearly onto the layer's source window [sample start or source
// start, source end or source range end] over its timeline range; not clamped outside the range.
[[nodiscard]] Sampled<SamplingTime> map_timeline_to_source(const TimeRange& source_range,
                                                           const TimeRange& timeline_range,
                                                           const std::optional<Time>& sample_start,
                                                           const std::optional<Time>& source_end, SamplingTime time);

// The source span in 48 kHz frames (rounded) against the output duration it fills (rounded up);
// speed = source ÷ output in doubles. A negative output count is "number too small to fit in
// target type" (code failed).
[[nodiscard]] Sampled<PcmFrameSpan> pcm_frame_span(SamplingTime start, SamplingTime end, SamplingTime duration);
// Whether the span plays more than 20 % off its natural speed, within a quarter to four times, with
// frames on both sides.
[[nodiscard]] Sampled<bool> needs_time_stretch(SamplingTime start, SamplingTime end, SamplingTime duration);

// The session clock: the stored position, or, while the rate is not 0, the position advanced by the
// wall time since the anchor, in whole ticks, capped at the plan's duration.
struct PlaybackClock {
  Time position;
  std::chrono::steady_clock::time_point anchor;
  float rate = 0.0f;                  // the effective rate; 0 while paused
  std::optional<Time> plan_duration;  // none without an installed plan
};
[[nodiscard]] Time current_playback_time(const PlaybackClock& clock, std::chrono::steady_clock::time_point now);

}  // namespace velmor::runtime
