/*
 * Drives a time-stretch engine one output block at a time. Each cycle tops up the engine with
 * source frames, adds silence and the end mark once the source is used up, and then renders a
 * block. The counters in the generation carry the state from one cycle to the next, and the caller
 * must store the block and advance written before it asks for another.
 */
#include "audio_render/pitch_stream/pitch_generation.hpp"

#include <algorithm>
#include <cmath>

#include <velmor_base/wide_integer.hpp>
#include <velmor_runtime/audio_errors.hpp>

namespace velmor::runtime::detail {
namespace {

constexpr std::array<float, 2 * kPitchFlushFrames> kSilence{};

RuntimeError invalid_source_pcm() { return failed_runtime_error("Invalid pitch source PCM"); }

bool all_finite(std::span<const float> samples) {
  return std::ranges::all_of(samples, [](float v) { return std::isfinite(v); });
}

// Frame j trades places with frame m − 1 − j; each frame keeps left before right.
void reverse_frames(std::vector<float>& samples) {
  // With five frames, 0 and 4 swap, then 1 and 3, and the middle one stays.
  const std::size_t frames = samples.size() / 2;
  for (std::size_t j = 0; j < frames / 2; ++j) {
    const std::size_t k = frames - 1 - j;
    std::swap(samples[2 * j], samples[2 * k]);
    std::swap(samples[2 * j + 1], samples[2 * k + 1]);
  }
}

}  // namespace

AudioResult<std::uint64_t> PitchGeneration::cycle(CancelTest cancel) {
  if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
  // The last block may be short: with 2,500 output frames and 2,048 written, n is 452, though the
  // engine still renders a full buffer.
  const std::uint64_t n = std::min<std::uint64_t>(output_frames - written, kStretchBlockFrames);
  buffer.fill(0.0F);
  // Once the engine has run dry it is not called again. The buffer was cleared above, so any
  // frames still owed are silence.
  if (!drained) {
    while (consumed < source_frames) {
      if (engine->input_capacity() == 0) break;
      if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
      // The engine may take only part of a chunk. The rest waits here, even across cycles, and the
      // reader is called only when it is used up.
      if (chunk_position >= source_chunk.size()) {
        const std::uint64_t m = std::min(source_frames - consumed, kPitchChunkFrames);
        // A reversed layer reads the frames just before the point it has reached: from 100,000
        // with nothing consumed, a chunk of 8,192 starts at 91,808. The wide type keeps the signed
        // and unsigned terms from wrapping before the range check.
        const checked::i128 first = reversed ? static_cast<checked::i128>(source_start) - consumed - m
                                             : static_cast<checked::i128>(source_start) + consumed;
        if (!checked::fits_int64(first)) return std::unexpected(failed_runtime_error("Pitch source clock overflow"));
        const CancelCallback stop{[cancel] { return cancel(); }};
        auto chunk = reader(static_cast<std::int64_t>(first), m, stop);
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        if (chunk->size() != 2 * m || !all_finite(*chunk)) return std::unexpected(invalid_source_pcm());
        if (reversed) reverse_frames(*chunk);
        source_chunk = std::move(*chunk);
        chunk_position = 0;
      }
      // The engine counts frames and the chunk position counts floats, so 500 frames taken move
      // the position by 1,000.
      const std::size_t taken = engine->push(std::span<const float>(source_chunk).subspan(chunk_position));
      if (taken == 0) break;
      chunk_position += 2 * taken;
      consumed += taken;
    }
    if (consumed == source_frames) {
      // The silence pushes the last source frames through the engine. It may take several cycles,
      // as the engine accepts only what it has room for.
      while (flushed < kPitchFlushFrames && engine->input_capacity() > 0) {
        const std::uint64_t count = kPitchFlushFrames - flushed;
        const std::size_t taken = engine->push(std::span<const float>(kSilence).first(2 * count));
        if (taken == 0) break;
        flushed += taken;
      }
      // If the engine does not accept the end mark yet, the flag stays false and the next cycle
      // tries again.
      if (flushed == kPitchFlushFrames && !input_finished) input_finished = engine->finish_input();
    }
    const std::uint64_t before = engine->underruns();
    engine->render(buffer);
    // A rise in the underrun count means that the engine ran short during this render. After the
    // end mark that is the normal end of the stream; before it, audio would be missing, so it is
    // an error.
    if (engine->underruns() > before) {
      if (!input_finished) return std::unexpected(failed_runtime_error("Pitch processing starved before source EOF"));
      drained = true;  // this cycle's block is still written
    }
  }
  if (!all_finite(buffer)) return std::unexpected(failed_runtime_error("Non-finite pitch output"));
  return n;
}

AudioResult<std::unique_ptr<TimeStretchEngine>> make_stream_engine(const TimeStretchFactory& factory, double speed) {
  // An empty factory selects the built-in engine.
  auto engine = factory ? factory(speed) : create_time_stretch_engine(speed);
  if (!engine) return std::unexpected(failed_runtime_error(engine.error()));
  (*engine)->publish_control(0.0);
  // Output is stored from its first frame with no offset, so an engine with latency would shift
  // the whole stream.
  if ((*engine)->latency() != 0) return std::unexpected(failed_runtime_error("Unexpected wide pitch graph latency"));
  return std::move(*engine);
}

AudioResult<std::vector<float>> stretch_in_memory(PitchSourceReader reader, std::int64_t source_start,
                                                  std::uint64_t source_frames, std::uint64_t output_frames,
                                                  bool reversed, double speed, const TimeStretchFactory& factory,
                                                  CancelTest cancel) {
  auto engine = make_stream_engine(factory, speed);
  if (!engine) return std::unexpected(std::move(engine.error()));
  PitchGeneration generation(std::move(reader), std::move(*engine), source_start, source_frames, output_frames,
                             reversed);
  // Sized for the full stream at two floats a frame, so each cycle copies to twice the frame count
  // written so far. A failure or cancellation discards it all.
  std::vector<float> out(static_cast<std::size_t>(output_frames) * 2);
  while (generation.written < output_frames) {
    auto n = generation.cycle(cancel);
    if (!n) return std::unexpected(std::move(n.error()));
    std::copy_n(generation.buffer.begin(), *n * 2, out.begin() + static_cast<std::ptrdiff_t>(generation.written * 2));
    generation.written += *n;
  }
  return out;
}

}  // namespace velmor::runtime::detail
