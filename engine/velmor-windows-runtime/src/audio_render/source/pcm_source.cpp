/*
 * Serves 48 kHz stereo samples of a source from a cache of fixed-size, aligned windows. A frame
 * request is split at window borders; each window is either found in the cache or decoded once,
 * fitted to its exact range with silence where nothing was decoded, and stored. The cache lock is
 * taken before the source's decoder lock and held during the decode, so a second reader of the
 * same window waits and then finds it cached. Cancellation is asked before each window and while
 * samples are appended.
 */
#include <velmor_runtime/pcm_source.hpp>

#include <algorithm>

#include <velmor_media/assessed_decoders.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_windows_ffmpeg/sample_clock.hpp>

namespace velmor::runtime {
namespace {

// Steps 2 to 7 of a window read: under the cache lock, a hit or one decode under the decoder lock.
AudioResult<PcmBlock> window_at(PcmSource& source, std::int64_t frame, PcmWindowCache& cache, CancelTest cancel) {
  auto entries = cache.entries().lock();
  if (!entries) return std::unexpected(poisoned_lock_error());
  // Rounds down to a window border, with negative frames counted as 0. For a window of W frames,
  // frame 2W + 5 belongs to the window starting at 2W.
  const std::int64_t start = std::max<std::int64_t>(frame, 0) / kPcmWindowFrames * kPcmWindowFrames;
  auto& list = **entries;
  const auto hit = std::ranges::find_if(
      list, [&](const PcmWindowCache::Entry& e) { return e.source_key == source.key && e.start == start; });
  if (hit != list.end()) {
    // A hit moves to the back of the list, which keeps the least recently used window at the
    // front, where eviction takes it.
    PcmWindowCache::Entry entry = std::move(*hit);
    list.erase(hit);
    list.push_back(std::move(entry));
    return PcmBlock{list.back().samples, start};
  }

  std::shared_ptr<std::vector<float>> window;
  {
    auto decoder = source.decoder.lock();
    if (!decoder) return std::unexpected(poisoned_lock_error());
    auto decoded = decode_pcm_window(source, **decoder, start, start + kPcmWindowFrames, cancel);
    // Nothing is stored on failure, so the next read of this window tries the decode again.
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const std::int64_t first = ffmpeg::signed_ticks_to_48k_frames(decoded->start);
    const auto count = static_cast<std::int64_t>(decoded->samples.size() / 2);
    if (first == start && count == kPcmWindowFrames) {
      window = std::make_shared<std::vector<float>>(std::move(decoded->samples));  // exactly the window
    } else {
      // The decode may begin early, begin late or end short. Starting from zeros, only the overlap
      // is copied. For a window [1000, 2000) and 1,050 frames decoded from 900, frames 1000 to
      // 1949 are copied and the last 50 stay silent.
      window = std::make_shared<std::vector<float>>(static_cast<std::size_t>(kPcmWindowFrames) * 2, 0.0F);
      const std::int64_t from = std::max(start, first);
      const std::int64_t to = std::min(checked::saturating_add(first, count), start + kPcmWindowFrames);
      if (from < to) {
        std::copy_n(decoded->samples.begin() + (from - first) * 2, (to - from) * 2,
                    window->begin() + (from - start) * 2);
      }
    }
  }
  // Stored as the most recently used entry before the front is trimmed. An evicted window stays
  // alive for as long as a returned block shares it.
  list.push_back({window, start, source.key});
  while (list.size() > kPcmWindowCacheCapacity) list.pop_front();
  return PcmBlock{std::move(window), start};
}

}  // namespace

AudioResult<std::shared_ptr<PcmSource>> open_pcm_source(std::uint64_t key,
                                                        std::shared_ptr<const media::AssessedMedia> assessment,
                                                        windows_media_foundation::NativeTrack track) {
  const auto assessed = media::lookup_assessed_track(*assessment, track.stream_index);
  if (!assessed) return std::unexpected(audio_preparation_error(assessed.error()));
  // The assessment settles which decoder comes first; a later fallback can still move the source
  // from Media Foundation to FFmpeg.
  const auto backend = assessed->get().use_ffmpeg ? DecodeBackend::FFmpeg : DecodeBackend::MediaFoundation;
  return std::make_shared<PcmSource>(std::move(track), std::move(assessment), key, backend);
}

// Returns false only when cancelled, and then adds nothing; the decoders take that as the signal
// to stop.
bool append_pcm_samples(PcmSampleSink& sink, std::span<const float> samples) {
  if (sink.cancel()) return false;
  sink.samples.insert(sink.samples.end(), samples.begin(), samples.end());
  return true;
}

namespace detail {

AudioResult<PcmBlock> read_pcm_window(PcmSource& source, std::int64_t frame, PcmWindowCache& cache, CancelTest cancel) {
  if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
  return window_at(source, frame, cache, cancel);
}

AudioResult<std::vector<float>> read_pcm_frames(PcmSource& source, PcmWindowCache& cache, std::int64_t first,
                                                std::uint64_t count, CancelTest cancel) {
  // Half the 64-bit maximum keeps the doubled sample count in range, and the checked sum keeps
  // every `first + i` below from overflowing.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2) ||
      !checked::add(first, static_cast<std::int64_t>(count)))
    return std::unexpected(pcm_frame_overflow_error());
  std::vector<float> out(static_cast<std::size_t>(count) * 2, 0.0F);
  std::uint64_t i = 0;
  while (i < count) {
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
    const std::int64_t frame = first + static_cast<std::int64_t>(i);
    if (frame < 0) {
      // Silence up to frame 0 in one step.
      i += static_cast<std::uint64_t>(std::min<std::int64_t>(-frame, static_cast<std::int64_t>(count - i)));
      continue;
    }
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());
    auto window = window_at(source, frame, cache, cancel);
    if (!window) return std::unexpected(std::move(window.error()));
    const std::int64_t offset = frame - window->start;
    // Copies up to the window's end or the request's, whichever is nearer. From 100 frames before
    // a border, a request for 300 takes 100 here and 200 from the next window.
    const auto n = std::min<std::uint64_t>(count - i, static_cast<std::uint64_t>(kPcmWindowFrames - offset));
    std::copy_n(window->samples->begin() + offset * 2, n * 2, out.begin() + static_cast<std::ptrdiff_t>(i * 2));
    i += n;
  }
  return out;
}

}  // namespace detail
}  // namespace velmor::runtime
