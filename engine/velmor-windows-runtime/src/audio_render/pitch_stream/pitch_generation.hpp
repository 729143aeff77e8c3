#pragma once
// The generation cycle of a pitch-preserving stream, shared by the disk cache and the in-memory
// stretch so that a layer sounds the same either way: feed the engine from the source in chunks of
// up to 8,192 frames (walking backwards for a reversed layer), push 2,112 silent frames and mark
// the end once the source is used up, then render 1,024 stream frames.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <velmor_runtime/pitch_disk_cache.hpp>

namespace velmor::runtime::detail {

inline constexpr std::uint64_t kPitchChunkFrames = 8'192;
inline constexpr std::uint64_t kPitchFlushFrames = 2'112;

struct PitchGeneration {
  PitchGeneration() = default;
  PitchGeneration(PitchSourceReader r, std::unique_ptr<TimeStretchEngine> e, std::int64_t start, std::uint64_t frames,
                  std::uint64_t output, bool backwards)
      : reader(std::move(r)),
        engine(std::move(e)),
        source_start(start),
        source_frames(frames),
        output_frames(output),
        reversed(backwards) {}

  PitchSourceReader reader;
  std::unique_ptr<TimeStretchEngine> engine;
  std::vector<float> source_chunk;
  std::int64_t source_start = 0;
  std::uint64_t source_frames = 0;
  std::uint64_t output_frames = 0;
  std::uint64_t consumed = 0;
  std::uint64_t chunk_position = 0;  // in floats
  std::uint64_t flushed = 0;
  std::uint64_t written = 0;
  bool reversed = false;
  bool input_finished = false;
  bool drained = false;
  std::array<float, 2 * kStretchBlockFrames> buffer{};

  // One cycle: the next n = min(output − written, 1,024) frames into `buffer` (the caller appends
  // them and adds n to `written`). Cancellation leaves every counter where it can resume.
  [[nodiscard]] AudioResult<std::uint64_t> cycle(CancelTest cancel);
};

// The engine for a speed, made and checked as a stream needs it: control 0, latency 0.
[[nodiscard]] AudioResult<std::unique_ptr<TimeStretchEngine>> make_stream_engine(const TimeStretchFactory& factory,
                                                                                 double speed);

// The whole stream of `source_frames` frames from `source_start` in memory: `output_frames`
// frames through the same cycles as the disk cache, so both sound the same.
[[nodiscard]] AudioResult<std::vector<float>> stretch_in_memory(PitchSourceReader reader, std::int64_t source_start,
                                                                std::uint64_t source_frames,
                                                                std::uint64_t output_frames, bool reversed,
                                                                double speed, const TimeStretchFactory& factory,
                                                                CancelTest cancel);

}  // namespace velmor::runtime::detail
