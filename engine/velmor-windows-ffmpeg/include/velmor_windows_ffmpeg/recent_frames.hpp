#pragma once
// The recent-frames cache of a video reader.
//
// Entries are kept oldest first; each covers [frame start, end), where end is the start of the
// frame decoded after it, so the reader's newest frame is never in it. Software frames are held by
// shared reference (no copy) and charged the real size of their data buffers against the byte
// limit. A non-increasing frame time (end <= start) empties and disables the cache until a software
// flush or a fresh reader. Push is O(frames) (at most 32); find walks newest to oldest.

#include <cstdint>
#include <deque>
#include <optional>

#include <velmor_windows_ffmpeg/reader_frame.hpp>

namespace velmor::ffmpeg {

struct RecentFrame {
  SharedReaderFrame frame;
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;
};

struct RecentFrames {
  std::deque<RecentFrame> entries;
  std::uint64_t max_frames = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t bytes = 0;
  bool enabled = true;

  // 32 frames and 128 MiB for a reader with a device, 8 frames and 32 MiB without.
  [[nodiscard]] static RecentFrames with_limits(bool hardware);

  void clear() noexcept {
    entries.clear();
    bytes = 0;
  }
};

// The bytes a frame is charged: the sum of its (up to eight) data buffers; none for a frame with
// extended buffers, without buffers, or whose sum overflows.
[[nodiscard]] std::optional<std::uint64_t> software_frame_bytes(const AVFrame& frame) noexcept;

// Stores a frame with its end, evicting the oldest entries to stay within both limits.
void push_recent_frame(RecentFrames& cache, SharedReaderFrame frame, std::uint64_t end);

// The newest entry whose [start, end) holds t.
[[nodiscard]] SharedReaderFrame find_recent_frame(const RecentFrames& cache, std::uint64_t t) noexcept;

}  // namespace velmor::ffmpeg
