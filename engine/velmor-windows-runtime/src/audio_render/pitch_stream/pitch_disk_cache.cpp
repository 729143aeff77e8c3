/*
 * Keeps a pitch-preserving stretch of a source in a temporary file that grows on demand. Opening
 * checks the range and builds the engine but makes no audio. A read then generates the stream in
 * order up to the end of the wanted block, appends it to the file, and copies the block back from
 * there. Earlier parts are thus read again without being stretched twice. Generation, file growth
 * and the remembered failure share one lock, so readers of the same cache take turns.
 */
#include <velmor_runtime/pitch_disk_cache.hpp>

#include <bit>
#include <cmath>
#include <optional>

#include "audio_render/engine_rate.hpp"
#include "audio_render/file_io.hpp"
#include "audio_render/pitch_stream/pitch_generation.hpp"
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/prepared_wav.hpp>

namespace velmor::runtime {

static_assert(std::endian::native == std::endian::little, "the pitch cache file stores native floats");

// Both members are guarded by the cache's lock. Once failure is set, the generation is not
// advanced again.
struct PitchCacheState {
  detail::PitchGeneration generation;
  std::optional<RuntimeError> failure;
};

// Owns the file, its descriptor and the generation state. The output length is fixed at
// construction, so it can be read without the lock.
class PitchDiskCache {
 public:
  PitchDiskCache(std::shared_ptr<const TemporaryFile> file, int fd, std::uint64_t output_frames,
                 detail::PitchGeneration generation)
      : file_(std::move(file)),
        fd_(fd),
        output_frames_(output_frames),
        state_(PitchCacheState{std::move(generation), {}}) {}

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return file_->path(); }
  [[nodiscard]] std::uint64_t output_frames() const noexcept { return output_frames_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const playback_contract::PoisoningLock<PitchCacheState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<const TemporaryFile> file_;  // deleted after the descriptor is closed
  detail::FileDescriptor fd_;
  std::uint64_t output_frames_;
  playback_contract::PoisoningLock<PitchCacheState> state_;
};

namespace {

RuntimeError wide_range_error() { return failed_runtime_error("Pitch stream requires the wide graph range"); }

// Marked as not retryable, since the same range would need the same space again.
RuntimeError budget_error() {
  return RuntimeError{.message = "Pitch-preserving disk cache exceeds 16 GiB budget",
                      .detail = std::nullopt,
                      .retryable = false,
                      .code = ErrorCode::resourceExhausted};
}

// Appends every cycle up to `end` to the file.
AudioResult<void> generate_to(PitchDiskCache& cache, detail::PitchGeneration& generation, std::uint64_t end,
                              CancelTest cancel) {
  // Cycles are written whole, so the file may run past the wanted end: for 1,500 frames of a
  // longer stream, two cycles leave 2,048 in the file.
  while (generation.written < end) {
    auto n = generation.cycle(cancel);
    if (!n) return std::unexpected(std::move(n.error()));
    const auto bytes = std::as_bytes(std::span<const float>(generation.buffer).first(*n * 2));
    if (auto error = detail::write_all(cache.fd(), bytes)) return std::unexpected(runtime_error_from_io(error));
    // The count moves only after the write has succeeded, so it never claims frames that are not
    // in the file.
    generation.written += *n;
  }
  return {};
}

}  // namespace

AudioResult<std::shared_ptr<PitchDiskCache>> open_pitch_stream(PitchSourceReader reader, SamplingTime start,
                                                               SamplingTime end, SamplingTime duration,
                                                               const PitchStreamOptions& options) {
  const auto span = pcm_frame_span(start, end, duration);
  if (!span) return std::unexpected(span.error());
  const double speed = span->speed;
  // Speeds must lie from 0.25 to 4 and differ from 1 by more than 0.2: 1.5 and 0.5 pass, 1.1 does
  // not. The comparisons are negated so that a NaN speed is refused as well.
  if (span->source_frames == 0 || span->output_frames == 0 || !(speed >= 0.25 && speed <= 4.0) ||
      !(std::abs(1.0 - speed) > 0.2)) {
    return std::unexpected(wide_range_error());
  }
  // A frame takes 8 bytes, two floats of 4. Dividing the budget instead of multiplying the frames
  // rules out an overflow.
  if (span->output_frames > kPitchCacheMaxBytes / 8) return std::unexpected(budget_error());
  auto engine = detail::make_stream_engine(options.engine, speed);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // The start time becomes a frame number at the engine's rate, rounded to a whole frame.
  auto scaled = sampling_time_mul(start, detail::kEngineRate);
  if (!scaled) return std::unexpected(scaled.error());
  auto source_start = sampling_time_round(*scaled);
  if (!source_start) return std::unexpected(source_start.error());
  // Only the sign is used: a range from 5 s to 3 s gives -2 and is played backwards.
  auto backwards = sampling_time_sub(end, start);
  if (!backwards) return std::unexpected(backwards.error());
  auto file = create_temporary_file("velmor-pitch-", ".pcm", options.folder);
  if (!file) return std::unexpected(std::move(file.error()));
  // Appending sends each write to the end of the file, while reads name their own offset, so one
  // descriptor serves both.
  const int fd = ::open((*file)->path().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(runtime_error_from_io(detail::last_error()));

  detail::PitchGeneration generation(std::move(reader), std::move(*engine), *source_start, span->source_frames,
                                     span->output_frames, backwards->numerator < 0);
  return std::make_shared<PitchDiskCache>(std::move(*file), fd, span->output_frames, std::move(generation));
}

AudioResult<std::shared_ptr<PitchDiskCache>> open_pitch_disk_cache(std::shared_ptr<PcmSource> source,
                                                                   SamplingTime start, SamplingTime end,
                                                                   SamplingTime duration,
                                                                   const PitchStreamOptions& options) {
  // The reader's own window cache, so the stream never evicts a mixer's windows.
  auto windows = std::make_shared<PcmWindowCache>();
  // The reader owns the source and the window cache, so both live as long as the stream that calls
  // it.
  PitchSourceReader reader = [source = std::move(source), windows = std::move(windows)](
                                 std::int64_t first, std::uint64_t count, const CancelCallback& cancel) {
    return read_pcm_frames(*source, *windows, first, count, cancel);
  };
  return open_pitch_stream(std::move(reader), start, end, duration, options);
}

const std::filesystem::path& pitch_cache_path(const PitchDiskCache& cache) noexcept { return cache.path(); }

std::uint64_t pitch_cache_output_frames(const PitchDiskCache& cache) noexcept { return cache.output_frames(); }

namespace detail {

// Returns the block that holds the frame, generating whatever the file still lacks. The lock is
// held throughout, so a second reader waits until the first has finished, and then finds the
// frames already made.
AudioResult<PcmBlock> read_pitch_block(PitchDiskCache& cache, std::int64_t frame, CancelTest cancel) {
  auto state = cache.state().lock();
  if (!state) return std::unexpected(poisoned_lock_error());
  auto& [generation, failure] = **state;
  // A failed stream stays failed, and later reads get the same error, even for frames that are
  // already in the file.
  if (failure) return std::unexpected(*failure);
  // Rounds down to a multiple of the step, so all frames within one step ask for the same block.
  // Negative frames use the block at 0.
  const std::int64_t a = frame <= 0 ? 0 : frame / kPitchBlockStep * kPitchBlockStep;
  const std::uint64_t first = static_cast<std::uint64_t>(a);
  // The end is cut at the stream's length. For a block that starts past it, end lies below first:
  // the whole stream is generated, nothing is read, and the block is silent.
  const std::uint64_t end = std::min(cache.output_frames(), first + kPitchBlockFrames);
  if (auto generated = generate_to(cache, generation, end, cancel); !generated) {
    // A cancellation is not remembered, because the generation can resume where it stopped.
    if (generated.error().code != ErrorCode::cancelled) failure = generated.error();
    return std::unexpected(std::move(generated.error()));
  }
  // The block has its full size even at the end of the stream, where the rest stays silent.
  auto samples = std::make_shared<std::vector<float>>(2 * kPitchBlockFrames, 0.0F);
  if (end > first) {
    auto bytes = std::as_writable_bytes(std::span<float>(*samples).first((end - first) * 2));
    // Eight bytes a frame turn the frame number into an offset: frame 1,000 starts at byte 8,000.
    if (auto error = read_exact_at(cache.fd(), bytes, static_cast<off_t>(first * 8)))
      return std::unexpected(runtime_error_from_io(error));
  }
  return PcmBlock{std::move(samples), a};
}

}  // namespace detail
}  // namespace velmor::runtime
