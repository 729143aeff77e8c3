/*
 * Decides whether reaching a requested time is cheaper by decoding onward or by seeking to a
 * keyframe, and maintains the figures behind that choice. Measured times are blended into running
 * estimates, which come back as inputs to the verdict. A separate step publishes a decode target
 * through an atomic cell when enough work remains. Times are in ticks and costs in milliseconds.
 */
#include <velmor_windows_ffmpeg/cost_model.hpp>

#include <algorithm>
#include <limits>

#include <velmor_windows_ffmpeg/decode_target.hpp>
#include <velmor_windows_ffmpeg/sample_clock.hpp>

namespace velmor::ffmpeg {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
}  // namespace

// Truncates to whole ticks: 30000/1001 gives 333666. An invalid rate yields kMax, not zero.
std::uint64_t frame_duration_ticks(FrameRate rate) noexcept {
  if (rate.num <= 0 || rate.den <= 0) return kMax;
  const unsigned __int128 q =
      static_cast<unsigned __int128>(rate.den) * kTicksPerSecond / static_cast<unsigned>(rate.num);
  return q > kMax ? kMax : static_cast<std::uint64_t>(q);
}

SeekVerdict should_seek_instead_of_decoding(const SeekCostInputs& in, std::uint64_t t) noexcept {
  if (!in.hardware || !in.seek_enabled || !in.last_request_time || t <= *in.last_request_time ||
      !in.current_frame_start || !in.frame_duration || !in.keyframe) {
    return SeekVerdict::undecided;
  }
  const std::uint64_t c = *in.current_frame_start;
  const std::uint64_t k = *in.keyframe;
  const std::uint64_t f = *in.frame_duration;
  // A keyframe at or before the current frame would only repeat frames already decoded.
  if (t < k || t <= c || f == 0 || k <= c) return SeekVerdict::decode;
  const double frames = static_cast<double>(f);
  const double decode_cost = static_cast<double>(t - c) / frames * in.decode_cost_ms;
  // The margin favours decoding. With 1 ms per frame, a 5 ms seek, 100 frames to go and a keyframe
  // 10 frames before t, seeking costs (18 + 5) * 1.25 + 0.5 = 29.25 against 100, so it wins.
  const double seek_cost =
      ((static_cast<double>(t - k) / frames + 8.0) * in.decode_cost_ms + in.seek_cost_ms) * 1.25 + 0.5;
  return decode_cost > seek_cost ? SeekVerdict::seek : SeekVerdict::decode;
}

double update_decode_cost_estimate(double estimate, double elapsed_ms, std::uint64_t frames) noexcept {
  if (frames == 0) return estimate;
  // Clamping limits what one outlier can do: 100 ms over 10 frames counts as 5, moving an estimate
  // of 1.0 to 1.8.
  const double per_frame = std::clamp(elapsed_ms / static_cast<double>(frames), 0.02, 5.0);
  return 0.8 * estimate + 0.2 * per_frame;
}

double update_seek_cost_estimate(double estimate, double elapsed_ms) noexcept {
  return 0.8 * estimate + 0.2 * std::clamp(elapsed_ms, 0.02, 10.0);
}

void acknowledge_decode_target(DecodeTargetCell& cell, std::uint64_t target, std::uint64_t remaining,
                               std::uint64_t keyframe_distance, std::uint64_t frame_duration) noexcept {
  if (frame_duration == 0) {
    clear_decode_target_ack(cell);
    return;
  }
  // The larger of 16 frames and one and a half keyframe distances; remaining must exceed it, not
  // merely equal it.
  const std::uint64_t threshold =
      std::max(saturating_mul(16, frame_duration), saturating_mul(3, keyframe_distance) / 2);
  cell.acknowledged.store(remaining > threshold ? target : kNoDecodeTarget, std::memory_order_relaxed);
}

}  // namespace velmor::ffmpeg
