// The player's side of an AC-3 preparation: which file holds the audio past a position, decoding
// 30 s seek ranges on demand, and how far the loaded file reaches.

#include <algorithm>
#include <limits>

#include <velmor_base/checked.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_runtime/ac3_preview_audio.hpp>
#include <velmor_runtime/audio_errors.hpp>

namespace velmor::runtime {
namespace {

using checked::saturating_add;
using playback_contract::kEngineSampleRate;
using playback_contract::kTicksPerSecond;

RuntimeError lock_failed(std::string_view text) { return failed_runtime_error(text); }

// Frames needed from plan time 0 to cover the 2 s past `position`, rounded up, saturating.
std::uint64_t needed_frames(std::int64_t position) noexcept {
  // Positions are relative to the start of the source range. A lead that is still negative becomes
  // 0, as the unsigned cast below would turn it into a huge count.
  const std::int64_t lead = std::max<std::int64_t>(saturating_add(position, kSoftwareAudioLeadTicks), 0);
  // Adding one less than the divisor rounds up, while the window's own frame count was rounded
  // down, so a partly covered frame never counts as available. Position 5 s needs 7 s, which is
  // 336,000 frames at 48 kHz.
  const auto frames =
      (static_cast<unsigned __int128>(lead) * kEngineSampleRate + kTicksPerSecond - 1) / kTicksPerSecond;
  return frames > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(frames);
}

// Whether the complete file is finished without failure.
Sampled<bool> complete_file_ready(const SoftwareAudioSource& source) {
  auto outcome = source.completion->outcome.lock();
  if (!outcome) return std::unexpected(lock_failed("AC-3 preparation lock failed"));
  // A failed preparation is not an error here: it reads as not ready, and callers go on to the
  // seek ranges.
  return (*outcome)->done && !(*outcome)->failure_text;
}

}  // namespace

// Tells whether the loaded file ends before the wanted lead. The lead is capped at the length of
// the range: at 59 s of 60 s it asks for 60 s, not 61 s, so a fully loaded range is not reported
// as uncovered near its end.
Sampled<bool> software_audio_uncovered(const SoftwareAudioSource& source, std::int64_t position) {
  const std::int64_t length = checked::saturating_sub(source.end, source.start);
  const std::int64_t wanted = std::min(length, saturating_add(position, kSoftwareAudioLeadTicks));
  auto loaded = source.loaded_end.lock();
  if (!loaded) return std::unexpected(lock_failed("Software audio loaded range lock failed"));
  return wanted > **loaded;
}

// Makes sure some file holds the audio after `position`, trying the cheapest first: the window,
// then the finished complete file, then a cached or newly decoded seek range. Call it before
// choose_software_audio_file, which decodes nothing itself.
Sampled<void> ensure_software_audio(SoftwareAudioSource& source, std::int64_t position) {
  if (needed_frames(position) <= source.window_frame_count) return {};
  auto ready = complete_file_ready(source);
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (*ready) return {};

  const std::int64_t s = std::max<std::int64_t>(position, 0);
  const std::int64_t e = saturating_add(s, kSeekRangeTicks);
  // Held through the decode to the end, so a second caller waits and can then find the range just
  // made. The decoder lock is taken inside this one, and that order must stay the same everywhere.
  auto cache = source.seek_cache.lock();
  if (!cache) return std::unexpected(lock_failed("AC-3 seek cache lock failed"));
  auto& entries = **cache;
  // A hit must contain the full range: with 40 to 70 s cached, position 45 s asks for 45 to 75 s
  // and is decoded anew.
  if (auto hit = std::ranges::find_if(entries,
                                      [&](const SeekCacheEntry& entry) { return entry.start <= s && e <= entry.end; });
      hit != entries.end()) {
    // Moves the hit to the front and shifts the newer entries back by one, so the back stays the
    // least recently used.
    std::rotate(entries.begin(), hit, std::next(hit));
    return {};
  }

  // A failure drops the only holder of the file, which deletes it.
  auto file = create_prepared_wav("velmor-audio-seek-");
  if (!file) return std::unexpected(std::move(file.error()));
  {
    auto decoder = source.decoder.lock();
    if (!decoder) return std::unexpected(lock_failed("AC-3 reader lock failed"));
    // Cache times count from the range's start, but the request needs source times: with the start
    // at 100 s, position 40 s reads 140 to 170 s, cut at the source's end. The fresh state and
    // flag keep this write apart from the complete file's.
    const PreparedWavRequest request{.source_path = source.media_path,
                                     .destination_path = (*file)->path(),
                                     .ac3_state = std::make_shared<Ac3PreparationState>(),
                                     .cancel_flag = std::make_shared<std::atomic<bool>>(false),
                                     .start = saturating_add(source.start, s),
                                     .end = std::min(saturating_add(source.start, e), source.end),
                                     .stream_index = source.stream_index,
                                     .gain = source.volume};
    // Unwraps the lock guard and then the optional; null is passed when no decoder is kept.
    auto* kept = **decoder ? &***decoder : nullptr;
    if (auto written = write_prepared_wav(request, kept); !written) return std::unexpected(std::move(written.error()));
  }
  entries.push_front(SeekCacheEntry{s, e, std::move(*file)});
  // Deleting a 30 s file takes about a millisecond: the releaser does it off this thread.
  while (entries.size() > kSeekCacheSize) {
    // The file is moved out first, so popping the entry deletes nothing on this thread.
    source.releaser.release(std::move(entries.back().file));
    entries.pop_back();
  }
  return {};
}

// Pairs a path with the position at which that file begins: 0 for the window and the complete
// file, the entry's start for a seek range. The order of choice matches ensure_software_audio, and
// an empty result means no file covers the lead.
Sampled<std::optional<ChosenAudioFile>> choose_software_audio_file(const SoftwareAudioSource& source,
                                                                   std::int64_t position) {
  if (needed_frames(position) <= source.window_frame_count) return ChosenAudioFile{source.window_file->path(), 0};
  auto ready = complete_file_ready(source);
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (*ready) return ChosenAudioFile{source.complete_file->path(), 0};

  const std::int64_t lead = saturating_add(position, kSoftwareAudioLeadTicks);
  auto cache = source.seek_cache.lock();
  if (!cache) return std::unexpected(lock_failed("AC-3 seek cache lock failed"));
  // Newest first matters: an entry of 40 to 70 s also contains the lead of position 39 s but
  // starts too late for it, and the range just ensured is met before it.
  for (const SeekCacheEntry& entry : **cache) {
    if (entry.start <= lead && lead < entry.end) return ChosenAudioFile{entry.file->path(), entry.start};
  }
  return std::nullopt;
}

// Stores how far the loaded file reaches, which software_audio_uncovered compares against. On
// failure the earlier value stays.
Sampled<void> record_software_audio_load(SoftwareAudioSource& source, const std::filesystem::path& loaded) {
  std::int64_t reach = 0;
  if (loaded == source.window_file->path()) {
    const std::uint64_t ticks =
        checked::saturating_mul(source.window_frame_count, static_cast<std::uint64_t>(kTicksPerSecond));
    // Division rounds down, so the reach does not go past the frames the window holds; even a
    // saturated product fits int64 after it.
    reach = static_cast<std::int64_t>(ticks / kEngineSampleRate);
  } else if (loaded == source.complete_file->path()) {
    reach = checked::saturating_sub(source.end, source.start);
  } else {
    auto cache = source.seek_cache.lock();
    if (!cache) return std::unexpected(lock_failed("AC-3 seek cache lock failed"));
    const auto& entries = **cache;
    auto hit = std::ranges::find_if(entries, [&](const SeekCacheEntry& entry) { return entry.file->path() == loaded; });
    // The entry can be evicted between choosing the file and loading it.
    if (hit == entries.end())
      return std::unexpected(playback_contract::runtime_error("Software audio source expired before loading"));
    reach = hit->end;
  }
  auto loaded_end = source.loaded_end.lock();
  if (!loaded_end) return std::unexpected(lock_failed("Software audio loaded range lock failed"));
  **loaded_end = reach;
  return {};
}

}  // namespace velmor::runtime
