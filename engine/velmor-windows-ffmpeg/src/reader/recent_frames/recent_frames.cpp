/*
 * Keeps a short queue of decoded frames, each with the half-open time span it covers and its size
 * in bytes, so a repeated request needs no decoding. Pushing measures the frame, drops an entry
 * with the same start, then evicts from the oldest end until both limits hold. Lookup goes from
 * newest to oldest.
 */
#include <velmor_windows_ffmpeg/recent_frames.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <velmor_base/checked.hpp>
#include <velmor_windows_ffmpeg/d3d11va.hpp>

namespace velmor::ffmpeg {

RecentFrames RecentFrames::with_limits(bool hardware) {
  RecentFrames cache;
  cache.max_frames = hardware ? 32 : 8;
  cache.max_bytes = hardware ? 134'217'728 : 33'554'432;
  return cache;
}

std::optional<std::uint64_t> software_frame_bytes(const AVFrame& frame) noexcept {
  // The loop below sees only `buf`, so a frame with further buffers gets no size and is not
  // cached.
  if (frame.extended_buf != nullptr || frame.nb_extended_buf > 0) return std::nullopt;
  std::uint64_t total = 0;
  for (const AVBufferRef* buffer : frame.buf) {
    if (buffer == nullptr) continue;
    const auto sum = checked::add(total, static_cast<std::uint64_t>(buffer->size));
    if (!sum) return std::nullopt;
    total = *sum;
  }
  return total;
}

void push_recent_frame(RecentFrames& cache, SharedReaderFrame frame, std::uint64_t end) {
  if (frame == nullptr) return;
  // A frame that ends no later than it starts means times stopped advancing: the cache is emptied
  // and switched off, and nothing here switches it on again.
  if (end <= frame->start) {
    cache.clear();
    cache.enabled = false;
    return;
  }
  if (!cache.enabled || frame->frame == nullptr) return;
  std::optional<std::uint64_t> size;
  if (frame->frame->format == AV_PIX_FMT_D3D11) {
    std::uint64_t texture_bytes = 0;
    if (d3d11_frame_texture(frame->frame.get(), nullptr, nullptr, &texture_bytes) >= 0) size = texture_bytes;
  } else {
    size = software_frame_bytes(*frame->frame);
  }
  if (!size || cache.max_frames == 0 || *size == 0 || *size > cache.max_bytes) return;

  // Done before eviction, so the replaced entry's bytes do not push out a neighbour.
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->frame->start == frame->start) {
      cache.bytes -= it->bytes;
      cache.entries.erase(it);
      break;
    }
  }
  while (!cache.entries.empty() &&
         (cache.entries.size() >= cache.max_frames || cache.bytes + *size > cache.max_bytes)) {
    cache.bytes -= cache.entries.front().bytes;
    cache.entries.pop_front();
  }
  cache.entries.push_back(RecentFrame{std::move(frame), end, *size});
  cache.bytes += *size;
}

SharedReaderFrame find_recent_frame(const RecentFrames& cache, std::uint64_t t) noexcept {
  for (auto it = cache.entries.rbegin(); it != cache.entries.rend(); ++it) {
    if (it->frame->start <= t && t < it->end) return it->frame;
  }
  return nullptr;
}

}  // namespace velmor::ffmpeg
