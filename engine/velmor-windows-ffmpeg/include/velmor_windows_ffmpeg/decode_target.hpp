#pragma once
// The decode-target cell: the one piece of reader state shared across threads.
//
// The canvas session writes `target` (the time it will want next) and the reader's thread writes
// `acknowledged` (that target, when the request under way still has more decoding ahead than
// reaching the target would cost). Each word is loaded and stored whole; no lock is taken. The
// all-ones value means none.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmor::ffmpeg {

inline constexpr std::uint64_t kNoDecodeTarget = ~std::uint64_t{0};

struct DecodeTargetCell {
  std::atomic<std::uint64_t> target{kNoDecodeTarget};
  std::atomic<std::uint64_t> acknowledged{kNoDecodeTarget};
};

using SharedDecodeTarget = std::shared_ptr<DecodeTargetCell>;

[[nodiscard]] inline SharedDecodeTarget make_decode_target() { return std::make_shared<DecodeTargetCell>(); }

// Sets the target (none clears it); the acknowledgement is left alone.
inline void set_decode_target(DecodeTargetCell& cell, std::optional<std::uint64_t> time) noexcept {
  cell.target.store(time.value_or(kNoDecodeTarget), std::memory_order_relaxed);
}

[[nodiscard]] inline std::optional<std::uint64_t> decode_target(const DecodeTargetCell& cell) noexcept {
  const std::uint64_t t = cell.target.load(std::memory_order_relaxed);
  return t == kNoDecodeTarget ? std::nullopt : std::optional(t);
}

// True when a target is set and the acknowledgement names exactly it.
[[nodiscard]] inline bool decode_target_reached(const DecodeTargetCell& cell) noexcept {
  const std::uint64_t t = cell.target.load(std::memory_order_relaxed);
  return t != kNoDecodeTarget && cell.acknowledged.load(std::memory_order_relaxed) == t;
}

// 2 when reached, else 1 (pending).
[[nodiscard]] inline int decode_target_state(const DecodeTargetCell& cell) noexcept {
  return decode_target_reached(cell) ? 2 : 1;
}

inline void clear_decode_target_ack(DecodeTargetCell& cell) noexcept {
  cell.acknowledged.store(kNoDecodeTarget, std::memory_order_relaxed);
}

// Acknowledges `target` when the request still has more than max(16 frames, 1.5 keyframe
// distances) to decode (`remaining`); clears the acknowledgement otherwise, and always when the
// frame duration is 0. Products saturate; the halving truncates.
void acknowledge_decode_target(DecodeTargetCell& cell, std::uint64_t target, std::uint64_t remaining,
                               std::uint64_t keyframe_distance, std::uint64_t frame_duration) noexcept;

}  // namespace velmor::ffmpeg
