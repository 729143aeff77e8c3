// Mixed preview windows: the block writer every preview file shares and the rendering thread.

#include <fcntl.h>
#include <pthread.h>

#include "audio_render/file_io.hpp"
#include "audio_render/preview_mix.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/preview_audio.hpp>
#include <velmor_windows_ffmpeg/pcm_sink.hpp>

namespace velmor::runtime {

using detail::FileDescriptor;
using detail::last_error;
using detail::write_all;

namespace {

constexpr std::uint64_t kLargestFrame = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// Fills an existing file with the frames from start up to but not including end, as a WAV header
// followed by 16-bit stereo samples. The open call does not create the file. An error or a
// cancellation returns at once and leaves the file partly written, so the caller has to discard
// it.
AudioResult<void> detail::write_mixed_frames(PreparedAudio& prepared, const std::filesystem::path& path,
                                             std::uint64_t start, std::uint64_t end, CancelTest cancel,
                                             const PreviewAudioOptions& options) {
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(runtime_error_from_io(last_error()));
  const std::uint64_t frames = end - start;
  // The header goes first and already holds the final frame count, which is why the length has to
  // be known before any mixing.
  if (auto written = write_all(fd.get(), prepared_wav_header(static_cast<std::uint32_t>(frames))))
    return std::unexpected(runtime_error_from_io(written));
  std::vector<std::byte> bytes;
  for (std::uint64_t cursor = start; cursor < end;) {
    const std::uint64_t n = std::min(end - cursor, kPreviewMixBlockFrames);
    // The hook runs before the cancel test, so a cancellation it triggers stops this very block.
    if (options.before_block) options.before_block(cursor);
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
    if (cursor > kLargestFrame) return std::unexpected(failed_runtime_error("number too large to fit in target type"));
    const auto first = static_cast<std::int64_t>(cursor);
    // The start of the block fits a signed frame number by now; this makes sure that its end does
    // too.
    if (!checked::add(first, static_cast<std::int64_t>(n))) return std::unexpected(pcm_frame_overflow_error());
    // Two doubles for each frame, left then right, starting from silence for each block.
    std::vector<double> mix(2 * n, 0.0);
    if (auto mixed = detail::mix_block_layers(prepared, first, mix, cancel); !mixed)
      return std::unexpected(std::move(mixed.error()));
    const std::vector<float> samples = mix_to_f32_clamped(std::move(mix));
    bytes.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The sample is viewed as unsigned bits so that it splits cleanly into a low and a high
      // byte, low first as WAV wants: -2 is 0xFFFE and is stored as FE, FF.
      const auto v = static_cast<std::uint16_t>(ffmpeg::wav_sample(samples[i], 1.0F));
      bytes[2 * i] = static_cast<std::byte>(v & 0xff);
      bytes[2 * i + 1] = static_cast<std::byte>(v >> 8);
    }
    if (auto written = write_all(fd.get(), bytes)) return std::unexpected(runtime_error_from_io(written));
    cursor += n;
  }
  return {};
}

AudioResult<SharedMixedWindow> mix_audio_window(PreparedAudio& prepared, std::uint64_t start, std::uint64_t total,
                                                CancelTest cancel, const PreviewAudioOptions& options) {
  if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
  // The sum saturates, so a start near the top of the range cannot wrap round to a small end. The
  // last window is cut at total, and a start at or past total is refused below.
  const std::uint64_t end = std::min(checked::saturating_add(start, kMixedWindowFrames), total);
  if (start >= end) return std::unexpected(playback_contract::runtime_error("Empty mixed audio window"));
  auto file = create_temporary_file("velmor-audio-window-", ".wav", options.folder);
  if (!file) return std::unexpected(std::move(file.error()));
  // A failure drops the only holder of the file, which deletes it.
  if (auto written = detail::write_mixed_frames(prepared, (*file)->path(), start, end, cancel, options); !written)
    return std::unexpected(std::move(written.error()));
  return std::make_shared<const MixedAudioWindow>(MixedAudioWindow{start, end, std::move(*file)});
}

MixedAudioWindows::MixedAudioWindows() {
  // The lock is free here: registering its mutex lets virtual clocks wake the waits on it.
  if (auto guard = fields.lock()) {
    std::mutex* mutex = guard->native().mutex();
    guard->unlock();
    wait_target_.emplace(*mutex, changed);
  }
}

// Replaces any request still waiting, so only the latest one is rendered. The caller passes in the
// fields, which the rendering thread reads under their lock.
void request_mixed_window(MixedAudioWindowsFields& fields, MixedAudioWindows& state,
                          std::atomic<std::uint64_t>& generation, std::uint64_t start) {
  // Raising the generation makes a render already under way stale. If it was 4, fetch_add returns
  // 4 and this request carries 5.
  const std::uint64_t g = generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  // A failure left by an earlier request must not be taken for the answer to this one.
  fields.failure.error.reset();
  fields.requested = MixedWindowRequest{start, g};
  state.changed.notify_all();
}

// Runs until stop is set or the lock is broken: it waits for a request, mixes it without holding
// the lock, then publishes the result under the lock. Whoever sets stop must also notify the
// condition, or a waiting thread would sleep on.
void render_mixed_audio_window(MixedWindowsRendering rendering) {
  (void)pthread_setname_np(pthread_self(), "velmor-mixed-au");  // the OS keeps 15 characters
  MixedAudioWindows& state = *rendering.windows;
  const std::atomic<bool>& stop = *rendering.stop;
  const std::atomic<std::uint64_t>& generation = *rendering.generation;
  // Shelved sources outlive this thread; the readers they keep between windows end with it.
  struct ReleaseReaders {
    const PreparedAudio& prepared;
    ~ReleaseReaders() { detail::release_pcm_readers(prepared); }
  } const release{rendering.prepared};
  for (;;) {
    MixedWindowRequest request;
    {
      auto guard = state.fields.lock();
      if (!guard) return;
      // The condition is tested again after each wake, since a wake may be spurious or meant for
      // another waiter.
      while (!(*guard)->requested && !stop.load(std::memory_order_acquire)) {
        state.changed.wait(guard->native());
        if (guard->broken()) return;
      }
      if (stop.load(std::memory_order_acquire)) return;
      // Taking the request empties the slot, so one that arrives during the mix is found on the
      // next round.
      request = *std::exchange((*guard)->requested, std::nullopt);
      (*guard)->rendering = request;
    }
    const CancelFlagOrGeneration stale{&stop, &generation, request.generation};
    auto result = mix_audio_window(rendering.prepared, request.start_frame, rendering.total_frames, CancelTest(stale),
                                   *rendering.options);
    std::deque<SharedMixedWindow> dropped;  // released after the lock, with their files
    auto guard = state.fields.lock();
    if (!guard) return;  // the result goes with this frame, and a window's file with it
    auto& fields = **guard;
    fields.rendering.reset();
    // Staleness is tested again under the lock. A superseded result is neither kept nor reported,
    // which also keeps its cancellation error from showing up as a failure.
    if (!stale()) {
      if (result) {
        fields.windows.push_front(std::move(*result));
        // The newest window is at the front, so the ones rendered longest ago leave first.
        while (fields.windows.size() > kMixedWindowsKept) {
          dropped.push_back(std::move(fields.windows.back()));
          fields.windows.pop_back();
        }
        fields.failure.error.reset();
      } else {
        fields.failure = MixedWindowFailure{request.start_frame, std::move(result.error())};
      }
    }
    // Waiters are woken even after a stale result, because the rendering mark has been cleared in
    // that case too.
    state.changed.notify_all();
  }
}

}  // namespace velmor::runtime
