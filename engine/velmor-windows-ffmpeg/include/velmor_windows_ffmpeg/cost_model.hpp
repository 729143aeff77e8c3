#pragma once
// The reader's cost model: when jumping ahead, is a container seek cheaper than decoding on?
//
// Pure functions over the reader's measured estimates, so that the choice is testable without a
// decoder. Only hardware readers get a verdict; software readers always come out undecided and
// fall back to the distance threshold.

#include <cstdint>
#include <optional>

namespace velmor::ffmpeg {

// A frame rate as numerator over denominator, both positive.
struct FrameRate {
  std::int32_t num = 0;
  std::int32_t den = 0;
  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

// A usable rate: both terms positive and at most 1000 frames per second.
[[nodiscard]] constexpr bool is_plausible_frame_rate(std::int64_t num, std::int64_t den) noexcept {
  return num > 0 && den > 0 && static_cast<double>(num) / static_cast<double>(den) <= 1000.0;
}

// One frame in ticks: den × 10,000,000 ÷ num, truncating, saturating at the 64-bit maximum.
[[nodiscard]] std::uint64_t frame_duration_ticks(FrameRate rate) noexcept;

enum class SeekVerdict : std::uint8_t { seek, decode, undecided };

// What the verdict looks at, gathered from a reader.
struct SeekCostInputs {
  bool hardware = false;
  bool seek_enabled = false;
  std::optional<std::uint64_t> last_request_time;
  std::optional<std::uint64_t> current_frame_start;
  std::optional<std::uint64_t> frame_duration;
  std::optional<std::uint64_t> keyframe;  // the indexed keyframe at or before the target
  double decode_cost_ms = 0.2;
  double seek_cost_ms = 0.5;
};

// Seek when decoding forward from the current frame is expected to cost more than 1.25 times a seek
// to the keyframe plus the frames from there (with 8 frames and 0.5 ms of margin).
[[nodiscard]] SeekVerdict should_seek_instead_of_decoding(const SeekCostInputs& in, std::uint64_t t) noexcept;

// Exponential blends (0.8 old, 0.2 new) of clamped samples: per-frame milliseconds in 0.02..5
// (nothing changes for 0 frames), per-seek milliseconds in 0.02..10.
[[nodiscard]] double update_decode_cost_estimate(double estimate, double elapsed_ms, std::uint64_t frames) noexcept;
[[nodiscard]] double update_seek_cost_estimate(double estimate, double elapsed_ms) noexcept;

}  // namespace velmor::ffmpeg
