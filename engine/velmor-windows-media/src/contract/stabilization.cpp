/*
 * Computes, for each tracked sample, the correction that moves it onto the average of its
 * neighbours. The declared range and all samples are checked first with exact rational arithmetic,
 * then prefix sums give each window's mean in constant time, whatever the radius. One bad sample
 * or overflowing correction fails the whole call, so a returned result has exactly one correction
 * per sample, in the same order.
 */
#include <velmor_media/stabilization.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <velmor_base/wide_integer.hpp>

namespace velmor::media {
namespace {

using checked::u128;

MediaServiceError stabilization_error(const char* message) {
  return MediaServiceError{
      .message = message, .detail = std::nullopt, .retryable = false, .kind = MediaServiceErrorKind::invalidArgument};
}

// start + duration, reduced; none when it leaves the 64-bit value or 32-bit timescale.
struct RangeEnd {
  u128 numerator;
  u128 denominator;
};

// Adds over a common denominator: start 1/2 and duration 1/3 give (1*3 + 1*2)/6 = 5/6. Reduction
// comes before the limit test, so a large common denominator that cancels out is still accepted.
std::optional<RangeEnd> range_end(const MediaRational& start, const MediaRational& duration) {
  u128 numerator = u128{start.value()} * duration.timescale() + u128{duration.value()} * start.timescale();
  u128 denominator = u128{start.timescale()} * duration.timescale();
  const u128 divisor = checked::gcd(numerator, denominator);
  numerator /= divisor;
  denominator /= divisor;
  if (numerator > std::numeric_limits<std::uint64_t>::max() ||
      denominator > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return RangeEnd{numerator, denominator};
}

// Cross-multiplies to avoid rounding; a time equal to the end counts as inside.
bool at_most_end(const MediaRational& time, const RangeEnd& end) {
  // Both products stay below 2^96.
  return u128{time.value()} * end.denominator <= end.numerator * time.timescale();
}

// Sizes must be above zero because the scale corrections divide by them. The finite tests also
// keep NaN out of the sums, where it would spoil every later entry.
bool is_valid_sample(const TrackingSample& sample) {
  return std::isfinite(sample.center_x) && std::isfinite(sample.center_y) && std::isfinite(sample.size_x) &&
         std::isfinite(sample.size_y) && sample.size_x > 0.0 && sample.size_y > 0.0 &&
         std::isfinite(sample.rotation_degrees) && std::isfinite(sample.confidence) && sample.confidence >= 0.0 &&
         sample.confidence <= 1.0;
}

// Entry k holds the sum of the first k samples, so the sum over [lo, hi) is s[hi] - s[lo]. Values
// 2, 4, 6 give 0, 2, 6, 12, and the last two samples sum to 12 - 2 = 10.
struct PrefixSums {
  std::vector<double> center_x, center_y, size_x, size_y, rotation;

  explicit PrefixSums(const std::vector<TrackingSample>& samples) {
    // One entry more than there are samples: the leading zero lets a window start at index 0
    // without a special case.
    for (auto* sums : {&center_x, &center_y, &size_x, &size_y, &rotation}) sums->assign(samples.size() + 1, 0.0);
    for (std::size_t k = 0; k < samples.size(); ++k) {
      center_x[k + 1] = center_x[k] + samples[k].center_x;
      center_y[k + 1] = center_y[k] + samples[k].center_y;
      size_x[k + 1] = size_x[k] + samples[k].size_x;
      size_y[k + 1] = size_y[k] + samples[k].size_y;
      rotation[k + 1] = rotation[k] + samples[k].rotation_degrees;
    }
  }
};

// Finite samples can still overflow when summed or divided; infinity, NaN or a scale that falls to
// zero is caught here.
bool is_finite_correction(const StabilizationCorrection& c) {
  return std::isfinite(c.translation_x) && std::isfinite(c.translation_y) && std::isfinite(c.scale_x) &&
         std::isfinite(c.scale_y) && c.scale_x > 0.0 && c.scale_y > 0.0 && std::isfinite(c.rotation_degrees);
}

}  // namespace

MediaResult<StabilizationResult> compute_stabilization(const TrackingResult& tracking, StabilizationMode mode,
                                                       std::uint64_t smoothing_radius) {
  const auto& samples = tracking.samples;
  if (tracking.range_duration.value() == 0 || samples.empty()) {
    return std::unexpected(stabilization_error("stabilization requires samples inside a positive declared range"));
  }
  const auto end = range_end(tracking.range_start, tracking.range_duration);
  if (!end) return std::unexpected(stabilization_error("stabilization range exceeds supported media time"));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& time = samples[i].time;
    const bool inside = !media_time_less(time, tracking.range_start) && at_most_end(time, *end);
    // The order is strict, so two samples with the same time are rejected too.
    const bool ordered = i == 0 || media_time_less(samples[i - 1].time, time);
    if (!inside || !ordered || !is_valid_sample(samples[i])) {
      return std::unexpected(stabilization_error("invalid or unordered stabilization sample"));
    }
  }
  // `automatic` is settled here and the result reports the mode actually used, not the one asked
  // for.
  const StabilizationMode effective = mode == StabilizationMode::automatic ? StabilizationMode::smoothMotion : mode;
  const PrefixSums sums(samples);
  const std::size_t n = samples.size();
  StabilizationResult result{.range_start = tracking.range_start,
                             .range_duration = tracking.range_duration,
                             .mode = effective,
                             .corrections = {}};
  result.corrections.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The window is cut at both ends and is not shifted. With five samples and radius 2, sample 0
    // averages [0, 3), sample 2 [0, 5) and sample 4 [2, 5).
    const std::size_t lo = i >= smoothing_radius ? i - smoothing_radius : 0;
    // i + radius + 1 past n (or past the 64-bit range) is cut at n.
    const std::size_t hi = smoothing_radius >= n - i ? n : i + smoothing_radius + 1;
    // The window contains sample i itself, so hi - lo is at least 1.
    const double w = 1.0 / static_cast<double>(hi - lo);
    const auto mean = [&](const std::vector<double>& s) { return (s[hi] - s[lo]) * w; };
    const TrackingSample& sample = samples[i];
    // Offsets are mean minus sample: for centres 10, 14, 12 and radius 1 the middle sample has
    // mean 12 and correction -2. Scale and rotation start neutral and stay so outside
    // `smoothMotion`.
    StabilizationCorrection correction{.time = sample.time,
                                       .translation_x = mean(sums.center_x) - sample.center_x,
                                       .translation_y = mean(sums.center_y) - sample.center_y,
                                       .scale_x = 1.0,
                                       .scale_y = 1.0,
                                       .rotation_degrees = 0.0,
                                       .confidence = sample.confidence};
    if (effective == StabilizationMode::smoothMotion) {
      // Scale is a ratio, not a difference: size 2 in a window with mean 3 gives 1.5.
      correction.scale_x = mean(sums.size_x) / sample.size_x;
      correction.scale_y = mean(sums.size_y) / sample.size_y;
      correction.rotation_degrees = mean(sums.rotation) - sample.rotation_degrees;
    }
    if (!is_finite_correction(correction)) {
      return std::unexpected(stabilization_error("stabilization calculation overflowed"));
    }
    result.corrections.push_back(correction);
  }
  return result;
}

}  // namespace velmor::media
