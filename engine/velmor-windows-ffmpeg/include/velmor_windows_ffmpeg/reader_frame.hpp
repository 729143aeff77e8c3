#pragma once
// One decoded frame of a video reader.
//
// Immutable once made and shared by reference counting between the reader's two newest frames,
// its recent-frames cache and any output that holds it. The start is in ticks (100 ns) on the
// file's own timeline, where the container's start is 0.

#include <cstdint>
#include <memory>

#include <velmor_base/ffmpeg_handles.hpp>

namespace velmor::ffmpeg {

struct ReaderFrame {
  std::uint64_t start = 0;
  FramePtr frame;
};

using SharedReaderFrame = std::shared_ptr<const ReaderFrame>;

}  // namespace velmor::ffmpeg
