/*
 * Exact rational time arithmetic on 128-bit integers, and the conversions from it to frames, ticks
 * and playback positions. Values are reduced to lowest terms with a positive denominator, and an
 * operation that would not fit returns an error instead of wrapping. Rounding is left to the last
 * step of a conversion, so sums and products add no error of their own. The playback clock is the
 * exception: it scales elapsed time in double precision and saturates.
 */
#include <velmor_runtime/sampling_time.hpp>

#include <cmath>
#include <limits>

namespace velmor::runtime {
namespace {

using checked::magnitude;
using checked::u128;
using playback_contract::runtime_error;

// The shift is done unsigned and then cast, giving -2^127.
constexpr i128 kMin128 = static_cast<i128>(static_cast<u128>(1) << 127U);

std::unexpected<RuntimeError> overflow() { return std::unexpected(sampling_overflow_error()); }

// Euclid on unsigned magnitudes; 0 when both are 0.
u128 gcd(u128 x, u128 y) noexcept { return checked::gcd(x, y); }

// Returns 1 where the divisor would be 0, so callers can divide by the result.
i128 positive_gcd(i128 magnitude_of, i128 other) noexcept {
  const u128 g = gcd(magnitude(magnitude_of), magnitude(other));
  return g == 0 ? 1 : static_cast<i128>(g);
}

// Stores the exact result and answers whether it fits.
bool mul(i128 a, i128 b, i128& out) noexcept {
  const auto product = checked::mul(a, b);
  // On overflow out becomes 0, which looks like a valid product, so callers must test the returned
  // flag.
  out = product.value_or(0);
  return product.has_value();
}
bool add(i128 a, i128 b, i128& out) noexcept {
  const auto sum = checked::add(a, b);
  out = sum.value_or(0);
  return sum.has_value();
}

// q = n / d truncated and r = n − q·d for a positive d.
struct Division {
  i128 q;
  i128 r;
};
// The remainder takes the sign of the numerator: -7/2 gives q = -3 and r = -1. Floor, ceil and
// round correct q from there.
Division divide(SamplingTime a) noexcept { return {a.numerator / a.denominator, a.numerator % a.denominator}; }

Sampled<std::int64_t> to_int64(i128 v) {
  if (!checked::fits_int64(v)) return overflow();
  return static_cast<std::int64_t>(v);
}

}  // namespace

RuntimeError sampling_overflow_error() { return runtime_error("Sampling time overflow"); }

// Other functions rely on the form made here: lowest terms and a denominator of at least 1. For
// example 6/4 becomes 3/2 and 0/5 becomes 0/1.
Sampled<SamplingTime> sampling_time_new(i128 numerator, i128 denominator) {
  if (denominator < 1) return std::unexpected(runtime_error("Invalid sampling time denominator"));
  const u128 g = gcd(magnitude(numerator), static_cast<u128>(denominator));
  // g >= 1 because the denominator is; the most negative numerator divides exactly as unsigned.
  if (g == 1) return SamplingTime{numerator, denominator};
  // Here g is at least 2, so the reduced magnitude is at most 2^126 and can be cast and negated.
  const i128 n = numerator < 0 ? -static_cast<i128>(magnitude(numerator) / g) : numerator / static_cast<i128>(g);
  return SamplingTime{n, denominator / static_cast<i128>(g)};
}

Sampled<SamplingTime> sampling_time_from_time(Time time) {
  if (time.denominator == 0) return std::unexpected(runtime_error("Invalid sampling time denominator"));
  return sampling_time_new(time.numerator, static_cast<i128>(time.denominator));
}

Sampled<SamplingTime> sampling_time_add(SamplingTime a, SamplingTime b) {
  // Dividing by the common divisor first keeps the products small. For 1/6 + 1/4, g = 2, x = 2, y
  // = 3 and d = 12, giving 5/12.
  const i128 g = positive_gcd(a.denominator, b.denominator);
  i128 x = 0, y = 0, n = 0, d = 0;
  if (!mul(a.numerator, b.denominator / g, x) || !mul(b.numerator, a.denominator / g, y) || !add(x, y, n) ||
      !mul(a.denominator, b.denominator / g, d)) {
    return overflow();
  }
  return sampling_time_new(n, d);
}

Sampled<SamplingTime> sampling_time_sub(SamplingTime a, SamplingTime b) {
  // -2^127 has no positive counterpart in 128 bits, so it is refused before the negation.
  if (b.numerator == kMin128) return overflow();
  auto negated = sampling_time_new(-b.numerator, b.denominator);
  if (!negated) return negated;
  return sampling_time_add(a, *negated);
}

Sampled<SamplingTime> sampling_time_mul(SamplingTime a, SamplingTime b) {
  // Cancelling across the two fractions before multiplying avoids overflows that the reduced
  // result would not have. For 2/3 × 9/4, g1 = 2 and g2 = 3, leaving 3/2.
  const i128 g1 = positive_gcd(a.numerator, b.denominator);
  const i128 g2 = positive_gcd(b.numerator, a.denominator);
  i128 n = 0, d = 0;
  if (!mul(a.numerator / g1, b.numerator / g2, n) || !mul(a.denominator / g2, b.denominator / g1, d)) return overflow();
  return sampling_time_new(n, d);
}

Sampled<SamplingTime> sampling_time_div(SamplingTime a, SamplingTime b) {
  // The divisor must be positive, because its numerator becomes the denominator of the reciprocal.
  if (b.numerator < 1) return std::unexpected(runtime_error("Invalid sampling duration"));
  auto reciprocal = sampling_time_new(b.denominator, b.numerator);
  if (!reciprocal) return reciprocal;
  return sampling_time_mul(a, *reciprocal);
}

Sampled<std::int64_t> sampling_time_floor(SamplingTime a) {
  auto [q, r] = divide(a);
  // Truncation rounds negative values up, so a negative remainder takes one more off: -7/2 goes
  // from -3 to -4.
  return to_int64(r < 0 ? q - 1 : q);
}

Sampled<std::int64_t> sampling_time_ceil(SamplingTime a) {
  auto [q, r] = divide(a);
  // Moves to the floor with a remainder of zero or more, so one test serves both signs: -7/2
  // becomes q = -4, r = 1 and ends at -3.
  if (r < 0) {
    q -= 1;
    r += a.denominator;
  }
  return to_int64(r != 0 ? q + 1 : q);
}

Sampled<std::int64_t> sampling_time_round(SamplingTime a) {
  auto [q, r] = divide(a);
  // Half the denominator rounded up: for 5 it is 3, so a remainder of 2 stays and 3 rounds away.
  // With an even denominator ties go away from zero, 5/2 to 3 and -5/2 to -3.
  const i128 half = a.denominator - a.denominator / 2;
  // The sign comes from the numerator because q may be 0, as for -1/2, which becomes -1.
  if (static_cast<i128>(magnitude(r)) >= half) q += a.numerator > 0 ? 1 : -1;
  return to_int64(q);
}

// Puts a start and a step over one denominator, so that sample i lies at (start + i × step) /
// denominator. Start 1/2 and step 1/3 give 3, 2 and 6. The line is not reduced further.
Sampled<SamplePositionLine> sampling_time_common_denominator(SamplingTime a, SamplingTime b) {
  const i128 g = positive_gcd(a.denominator, b.denominator);
  SamplePositionLine line;
  if (!mul(a.numerator, b.denominator / g, line.start_numerator) ||
      !mul(b.numerator, a.denominator / g, line.step_numerator) ||
      !mul(a.denominator, b.denominator / g, line.denominator)) {
    return overflow();
  }
  return line;
}

Sampled<SamplePosition> split_sample_position(const SamplePositionLine& line, std::uint64_t index) {
  i128 step = 0, t = 0;
  // Each position is computed from its index instead of by repeated addition, so positions can be
  // asked for in any order.
  if (!mul(line.step_numerator, static_cast<i128>(index), step) || !add(line.start_numerator, step, t)) {
    return overflow();
  }
  // Flooring keeps the remainder from going negative: t = -1 over 6 gives frame -1 and fraction
  // 5/6, not frame 0 and -1/6.
  const i128 frame = checked::floor_div(t, line.denominator);
  if (!checked::fits_int64(frame)) return overflow();
  const i128 remainder = t - frame * line.denominator;
  return SamplePosition{static_cast<std::int64_t>(frame),
                        static_cast<double>(remainder) / static_cast<double>(line.denominator)};
}

Sampled<std::int64_t> time_to_ticks(Time time) {
  if (time.denominator == 0) return std::unexpected(runtime_error("Zero time denominator"));
  // The product is widened to 128 bits before the division, which truncates toward zero and drops
  // any part of a tick.
  const i128 q = static_cast<i128>(time.numerator) * kTicksPerSecond / static_cast<i128>(time.denominator);
  if (!checked::fits_int64(q)) return std::unexpected(runtime_error("Time overflow"));
  return static_cast<std::int64_t>(q);
}

// Finds the last frame boundary strictly before the time, on a grid that starts at 0. With frames
// of 1/25 s, 3/50 s gives 1/25, and 1/25 itself gives 0.
Sampled<Time> previous_frame_boundary(Time time, Time frame_duration) {
  const i128 a = static_cast<i128>(time.numerator) * frame_duration.denominator;
  const i128 b = static_cast<i128>(frame_duration.numerator) * time.denominator;
  // Times at or before zero, frame durations that are not positive and zero denominators all end
  // here.
  if (!(a > 0 && b > 0)) return Time{0, 1};
  // Taking 1 from a makes a time exactly on a boundary fall to the one before.
  const u128 k = static_cast<u128>(a - 1) / static_cast<u128>(b);
  const i128 n = static_cast<i128>(k) * frame_duration.numerator;  // k < 2^95, numerator < 2^63: no wrap
  if (k >> 64U != 0 || !checked::fits_int64(n)) return std::unexpected(runtime_error("Frame grid overflow"));
  return Time{static_cast<std::int64_t>(n), frame_duration.denominator};
}

// A partly covered frame counts as a whole one: 1/3 s at a rate of 25 is 8 1/3 frames and gives 9.
Sampled<std::int64_t> time_to_frame_ceil(Time time, std::uint32_t rate) {
  auto t = sampling_time_from_time(time);
  if (!t) return std::unexpected(std::move(t.error()));
  auto scaled = sampling_time_mul(*t, SamplingTime{rate, 1});
  if (!scaled) return std::unexpected(std::move(scaled.error()));
  return sampling_time_ceil(*scaled);
}

Sampled<SamplingTime> range_end_sampling_time(const TimeRange& range) {
  auto start = sampling_time_from_time(range.start);
  if (!start) return start;
  auto duration = sampling_time_from_time(range.duration);
  if (!duration) return duration;
  return sampling_time_add(*start, *duration);
}

Sampled<std::int64_t> range_end_to_frame_ceil(const TimeRange& range, std::uint32_t rate) {
  // Start and duration are added before rounding. From 1/3 s for 1/3 s at rate 25 the end is frame
  // 17; rounding both parts up first would give 18.
  auto end = range_end_sampling_time(range);
  if (!end) return std::unexpected(std::move(end.error()));
  auto scaled = sampling_time_mul(*end, SamplingTime{rate, 1});
  if (!scaled) return std::unexpected(std::move(scaled.error()));
  return sampling_time_ceil(*scaled);
}

Sampled<SamplingTime> explicit_time_or_range_end(const TimeRange& range, const std::optional<Time>& time) {
  return time ? sampling_time_from_time(*time) : range_end_sampling_time(range);
}

// Maps linearly: the part of the timeline range that has passed is taken of the source span and
// added to its start. With source 2 to 6 and a timeline starting at 10 for 2, time 11 has fraction
// 1/2 and maps to 4. Times outside the timeline range are extrapolated, not clamped.
Sampled<SamplingTime> map_timeline_to_source(const TimeRange& source_range, const TimeRange& timeline_range,
                                             const std::optional<Time>& sample_start,
                                             const std::optional<Time>& source_end, SamplingTime time) {
  auto s = sampling_time_from_time(sample_start.value_or(source_range.start));
  if (!s) return s;
  auto e = explicit_time_or_range_end(source_range, source_end);
  if (!e) return e;
  auto timeline_start = sampling_time_from_time(timeline_range.start);
  if (!timeline_start) return timeline_start;
  auto local = sampling_time_sub(time, *timeline_start);
  if (!local) return local;
  auto span = sampling_time_sub(*e, *s);
  if (!span) return span;
  auto duration = sampling_time_from_time(timeline_range.duration);
  if (!duration) return duration;
  // A zero or negative timeline duration is refused by this division.
  auto fraction = sampling_time_div(*local, *duration);
  if (!fraction) return fraction;
  auto offset = sampling_time_mul(*span, *fraction);
  if (!offset) return offset;
  return sampling_time_add(*s, *offset);
}

// Counts the frames read from the source span and those written for the duration. Source frames
// are rounded to nearest, while output frames round up so that the end of the duration is covered.
Sampled<PcmFrameSpan> pcm_frame_span(SamplingTime start, SamplingTime end, SamplingTime duration) {
  const SamplingTime rate{kEngineSampleRate, 1};
  auto span = sampling_time_sub(end, start);
  if (!span) return std::unexpected(std::move(span.error()));
  auto source_scaled = sampling_time_mul(*span, rate);
  if (!source_scaled) return std::unexpected(std::move(source_scaled.error()));
  auto source = sampling_time_round(*source_scaled);
  if (!source) return std::unexpected(std::move(source.error()));
  auto output_scaled = sampling_time_mul(duration, rate);
  if (!output_scaled) return std::unexpected(std::move(output_scaled.error()));
  auto output = sampling_time_ceil(*output_scaled);
  if (!output) return std::unexpected(std::move(output.error()));
  if (*output < 0) {
    return std::unexpected(RuntimeError{.message = "number too small to fit in target type",
                                        .detail = std::nullopt,
                                        .retryable = false,
                                        .code = playback_contract::ErrorCode::failed});
  }
  PcmFrameSpan result;
  // A span that runs backwards is counted by its length, so its direction is not kept in the
  // result.
  result.source_frames = checked::magnitude(*source);
  result.output_frames = static_cast<std::uint64_t>(*output);
  // This is source over output: 3 s of source in 2 s of output is about 1.5. With no source frames
  // it is 0, with no output frames infinite, and with neither NaN, so check the counts before
  // using it.
  result.speed = 1.0 / (static_cast<double>(result.output_frames) / static_cast<double>(result.source_frames));
  return result;
}

Sampled<bool> needs_time_stretch(SamplingTime start, SamplingTime end, SamplingTime duration) {
  const auto span = pcm_frame_span(start, end, duration);
  if (!span) return std::unexpected(span.error());
  if (span->source_frames == 0 || span->output_frames == 0) return false;
  // Speeds within 0.2 of normal and those outside 0.25 to 4 answer false: 1.1 and 5 do not
  // stretch, 1.5 does.
  return span->speed >= 0.25 && span->speed <= 4.0 && std::abs(1.0 - span->speed) > 0.2;
}

Time current_playback_time(const PlaybackClock& clock, std::chrono::steady_clock::time_point now) {
  // A stopped clock returns its position unchanged, without the limit to the plan's duration
  // below.
  if (clock.rate == 0.0) return clock.position;
  // A time before the anchor counts as no time passed.
  const auto elapsed = now > clock.anchor ? now - clock.anchor : std::chrono::steady_clock::duration::zero();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) +
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count()) /
          1'000'000'000.0;
  const double delta_ticks = seconds * clock.rate * static_cast<double>(kTicksPerSecond);
  std::int64_t delta = 0;
  // Casting a NaN or out-of-range double to an integer is undefined, so these cases are settled
  // before the cast.
  if (std::isnan(delta_ticks)) {
    delta = 0;
  } else if (delta_ticks > 9.223372036854775e18) {
    delta = std::numeric_limits<std::int64_t>::max();
  } else if (delta_ticks < -9.223372036854775e18) {
    delta = std::numeric_limits<std::int64_t>::min();
  } else {
    delta = static_cast<std::int64_t>(delta_ticks);
  }
  // A position that cannot be expressed in ticks counts as 0.
  const std::int64_t base = time_to_ticks(clock.position).value_or(0);
  const Time candidate{checked::saturating_add(base, delta), static_cast<std::uint32_t>(kTicksPerSecond)};
  // Just the upper end is limited; a negative rate can lead to a time before zero.
  if (clock.plan_duration && compare_times(*clock.plan_duration, candidate) < 0) return *clock.plan_duration;
  return candidate;
}

}  // namespace velmor::runtime
