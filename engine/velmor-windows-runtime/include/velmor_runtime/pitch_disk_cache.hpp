#pragma once
// The pitch-preserving stream of one layer, stretched lazily into a temporary file and served in
// blocks of 4,097 frames at multiples of 4,096 (consecutive blocks share one frame, so a frame and
// the next always lie in one block). Stream frame 0 is the layer's first timeline frame.
//
// Invariants and costs:
// - The file ("velmor-pitch-XXXXXX.pcm", headerless little-endian float frames, left then right)
//   holds stream frames 0 to `written` − 1 and only grows; it is deleted with the last holder.
// - A read generates no further than the end of the block it asks for; an earlier block costs one
//   seek and one read. Memory stays at one source chunk (≤ 8,192 frames), one render block and the
//   engine, whatever the stream's length.
// - One lock over the whole state, held through a read (generation and file access included); it
//   is taken before the reader's window-cache and decoder locks, never after. A fault escaping
//   while held poisons it for good.
// - Any failure of generation except a cancellation sticks: every later read answers it. A
//   cancelled read changes nothing the next read would repeat or skip.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <velmor_runtime/pcm_source.hpp>
#include <velmor_runtime/sampling_time.hpp>
#include <velmor_runtime/time_stretch.hpp>

namespace velmor::runtime {

inline constexpr std::int64_t kPitchBlockStep = 4'096;
inline constexpr std::int64_t kPitchBlockFrames = 4'097;
inline constexpr std::uint64_t kPitchCacheMaxBytes = 17'179'869'184;  // 16 GiB

// Source frames [first, first + count) as count × 2 floats, or the reader's failure.
using PitchSourceReader =
    std::function<AudioResult<std::vector<float>>(std::int64_t first, std::uint64_t count, const CancelCallback&)>;

struct PitchStreamOptions {
  TimeStretchFactory engine;     // empty: `create_time_stretch_engine`
  std::filesystem::path folder;  // empty: the system's temporary folder
};

class PitchDiskCache;

// The stream of the source between two source times (seconds; end before start plays backwards)
// stretched to `duration`. Refuses speeds outside [0.25, 4] or within 0.2 of 1 and zero counts
// ("Pitch stream requires the wide graph range") and streams over 16 GiB.
[[nodiscard]] AudioResult<std::shared_ptr<PitchDiskCache>> open_pitch_disk_cache(
    std::shared_ptr<PcmSource> source, SamplingTime start, SamplingTime end, SamplingTime duration,
    const PitchStreamOptions& options = {});
// The same over any reader of source frames.
[[nodiscard]] AudioResult<std::shared_ptr<PitchDiskCache>> open_pitch_stream(PitchSourceReader reader,
                                                                             SamplingTime start, SamplingTime end,
                                                                             SamplingTime duration,
                                                                             const PitchStreamOptions& options = {});

[[nodiscard]] const std::filesystem::path& pitch_cache_path(const PitchDiskCache& cache) noexcept;
[[nodiscard]] std::uint64_t pitch_cache_output_frames(const PitchDiskCache& cache) noexcept;

namespace detail {
[[nodiscard]] AudioResult<PcmBlock> read_pitch_block(PitchDiskCache& cache, std::int64_t frame, CancelTest cancel);
}  // namespace detail

// The block holding `frame` (a frame at or below 0 reads the block at 0); frames at or past the
// stream's end are silent.
template <CancelCondition C>
[[nodiscard]] AudioResult<PcmBlock> read_pitch_block(PitchDiskCache& cache, std::int64_t frame, const C& cancel) {
  return detail::read_pitch_block(cache, frame, CancelTest(cancel));
}

}  // namespace velmor::runtime
