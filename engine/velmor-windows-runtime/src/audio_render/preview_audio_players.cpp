// Keeping the preview audio players in step with the playhead.

#include <velmor_runtime/preview_audio_players.hpp>

#include <cmath>
#include <limits>

#include <velmor_base/checked.hpp>
#include <velmor_runtime/ac3_preview_audio.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/layer_sources.hpp>
#include <velmor_runtime/sampling_time.hpp>

namespace velmor::runtime {
namespace {

using checked::i128;
using checked::saturating_add;
using checked::saturating_sub;
using playback_contract::AudioLayer;
using playback_contract::ErrorCode;

RuntimeError player_failure(const PlayerError& error) {
  return RuntimeError{error.message, std::nullopt, true, ErrorCode::failed};
}

RuntimeError mixed_lock_failed() { return failed_runtime_error("Mixed preview cache lock failed"); }

// start ≤ time < start + duration; a range whose end overflows holds no time.
bool layer_holds(const AudioLayer& layer, Time time) noexcept {
  if (compare_times(layer.timeline_range.start, time) > 0) return false;
  auto end = playback_contract::time_range_end(layer.timeline_range);
  return end && compare_times(time, *end) < 0;
}

// The first match in list order wins, so where two layers overlap in time the one earlier in the
// vector is played.
std::optional<std::size_t> layer_at(const std::vector<AudioLayer>& layers, Time time) noexcept {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layer_holds(layers[i], time)) return i;
  }
  return std::nullopt;
}

// Maps a timeline time to a tick position in the source: the distance from the layer's timeline
// start, added to its source start. With time 5 s, timeline start 3 s and source start 10 s the
// result is 12 s, or 120,000,000 ticks.
Sampled<std::int64_t> source_position(const AudioLayer& layer, Time time) {
  if (time.denominator == 0) return std::unexpected(playback_contract::runtime_error("Zero time denominator"));
  auto t = time_to_ticks(time);
  if (!t) return std::unexpected(std::move(t.error()));
  auto timeline = time_to_ticks(layer.timeline_range.start);
  if (!timeline) return std::unexpected(std::move(timeline.error()));
  auto source = time_to_ticks(layer.source_range.start);
  if (!source) return std::unexpected(std::move(source.error()));
  // Worked out in 128 bits so that the subtraction cannot overflow on the way; only the final
  // position has to fit 64 bits.
  const i128 pos = static_cast<i128>(*t) - *timeline + *source;
  if (!checked::fits_int64(pos)) return std::unexpected(audio_time_overflow_error());
  return static_cast<std::int64_t>(pos);
}

// The seek allowance for the time spent since `entered`: seconds × rate × 10^7, toward zero,
// saturating, NaN as 0.
std::int64_t elapsed_offset(gpu::WaitClock::time_point entered, gpu::WaitClock::time_point now, float rate) noexcept {
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - entered).count();
  // Whole seconds and the remaining nanoseconds are converted apart, which keeps the fraction
  // precise for long spans. 1.5 s at rate 2 gives 30,000,000 ticks.
  const double seconds = static_cast<double>(spent / 1'000'000'000) + static_cast<double>(spent % 1'000'000'000) / 1e9;
  const double ticks = seconds * static_cast<double>(rate) * kTicksPerSecond;
  if (std::isnan(ticks)) return 0;
  // As a double this literal rounds up to 2^63, so `>=` catches every value that the cast below
  // could not represent; such a cast would be undefined.
  if (ticks >= 9'223'372'036'854'775'807.0) return std::numeric_limits<std::int64_t>::max();
  if (ticks <= -9'223'372'036'854'775'808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ticks);
}

// Looks kPlayerLeadTicks past the position, so a window counts as used up slightly before the
// playhead leaves it. The coverage test and the window choice both go through here and therefore
// agree on the range.
MixedWindowNeed mixed_need(const MixedAudioWindowsHandle& handle, std::int64_t pos) noexcept {
  return mixed_window_need(saturating_add(pos, kPlayerLeadTicks), handle.total_frames());
}

// Only the playing window counts. A covering window that is merely in the list still gives true,
// which is what makes `sync_player` go on to `load_player` and switch to it.
Sampled<bool> mixed_uncovered(const MixedAudioWindowsHandle& handle, std::int64_t pos) {
  const auto need = mixed_need(handle, pos);
  auto guard = handle.state().fields.lock();
  if (!guard) return std::unexpected(mixed_lock_failed());
  const auto& playing = (*guard)->playing_window;
  return !(playing && playing->covers(need.first, need.end));
}

Sampled<bool> uncovered(const PreviewAudioSource& source, std::int64_t pos) {
  if (const auto* mixed = std::get_if<MixedWindows>(&source)) return mixed_uncovered(*mixed->handle, pos);
  if (const auto* software = std::get_if<SoftwareAudio>(&source))
    return software_audio_uncovered(*software->source, pos);
  // Other kinds of source have no windows to run out of, so coverage never causes a reload for
  // them.
  return false;
}

// M3: the covering window to load, kept in `loading_window` until it is adopted.
Sampled<std::optional<ChosenAudioFile>> choose_mixed_window(const MixedAudioWindowsHandle& handle, std::int64_t pos) {
  const auto need = mixed_need(handle, pos);
  SharedMixedWindow released;  // dropped after the lock: its file may go with it
  auto guard = handle.state().fields.lock();
  if (!guard) return std::unexpected(mixed_lock_failed());
  auto& fields = **guard;
  SharedMixedWindow chosen;
  // The playing window is preferred while it still covers the need: its path and base then match
  // what the player has loaded, and `load_player` skips the load.
  if (fields.playing_window && fields.playing_window->covers(need.first, need.end)) {
    chosen = fields.playing_window;
  } else {
    for (const auto& window : fields.windows) {
      if (window->covers(need.first, need.end)) {
        chosen = window;
        break;
      }
    }
  }
  // Runs even when nothing was found, so a stale loading window is not kept. The old one moves
  // into `released`, which is declared before the guard and so is destroyed after the lock is
  // given up.
  released = std::exchange(fields.loading_window, chosen);
  if (!chosen) return std::nullopt;
  // Converts the window's first frame to ticks, in 128 bits because the product can exceed 64. At
  // 48,000 frames per second, start frame 96,000 gives a base of 20,000,000 ticks.
  const auto base =
      static_cast<std::int64_t>(static_cast<i128>(chosen->start_frame) * kTicksPerSecond / kEngineSampleRate);
  return ChosenAudioFile{chosen->path(), base};
}

// M4: the loaded window becomes the playing one.
Sampled<void> adopt_mixed_window(const MixedAudioWindowsHandle& handle, const std::filesystem::path& loaded) {
  // Declared before the guard so that the replaced window is let go only after the unlock.
  SharedMixedWindow released;
  auto guard = handle.state().fields.lock();
  if (!guard) return std::unexpected(mixed_lock_failed());
  auto& fields = **guard;
  SharedMixedWindow window;
  // The lock was free while the player loaded the file, so the list may have changed since the
  // choice. `loading_window` is tried first because it has held on to the chosen window
  // throughout.
  if (fields.loading_window && fields.loading_window->path() == loaded) {
    window = fields.loading_window;
  } else {
    for (const auto& candidate : fields.windows) {
      if (candidate->path() == loaded) {
        window = candidate;
        break;
      }
    }
    if (!window && handle.initial_window()->path() == loaded) window = handle.initial_window();
  }
  // Returning here leaves the playing window as it was.
  if (!window) return std::unexpected(playback_contract::runtime_error("Mixed preview source expired before loading"));
  released = std::exchange(fields.playing_window, std::move(window));
  fields.loading_window.reset();
  return {};
}

// Must come before `choose_file`, which only picks among audio already there. The mixed case waits
// for the same lead-shifted position that `mixed_need` looks up.
Sampled<void> ensure_audio(PreviewAudioSource& source, std::int64_t pos) {
  if (auto* mixed = std::get_if<MixedWindows>(&source))
    return wait_mixed_preview_window(*mixed->handle, saturating_add(pos, kPlayerLeadTicks), nullptr);
  if (auto* software = std::get_if<SoftwareAudio>(&source)) return ensure_software_audio(*software->source, pos);
  return {};
}

// An empty result means there is no file to switch to; `load_player` then keeps whatever the
// player has and only adjusts volume, position and rate.
Sampled<std::optional<ChosenAudioFile>> choose_file(const PreviewAudioSource& source, std::int64_t pos) {
  if (const auto* mixed = std::get_if<MixedWindows>(&source)) return choose_mixed_window(*mixed->handle, pos);
  if (const auto* software = std::get_if<SoftwareAudio>(&source))
    return choose_software_audio_file(*software->source, pos);
  return std::nullopt;
}

Sampled<void> record_load(PreviewAudioSource& source, const std::filesystem::path& loaded) {
  if (auto* mixed = std::get_if<MixedWindows>(&source)) return adopt_mixed_window(*mixed->handle, loaded);
  if (auto* software = std::get_if<SoftwareAudio>(&source))
    return record_software_audio_load(*software->source, loaded);
  return {};
}

// Step 9: the needed audio, its file loaded when it changed, then volume, position, rate, play.
Sampled<void> load_player(PreviewAudioPlayer& p, const AudioLayer& layer, std::size_t index, std::int64_t pos,
                          float rate, bool force, const gpu::WaitClock& clock, gpu::WaitClock::time_point entered) {
  MediaPlayer& player = *p.player;
  if (auto ensured = ensure_audio(p.source, pos); !ensured) return ensured;
  auto chosen = choose_file(p.source, pos);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Both path and base have to match, since the base is what turns a source position into a
  // position in the file.
  if (*chosen && !(p.loaded_path && *p.loaded_path == (*chosen)->path && p.base == (*chosen)->base)) {
    if (p.playing) {
      if (auto paused = player.pause(); !paused) return std::unexpected(player_failure(paused.error()));
    }
    if (auto loaded = player.load((*chosen)->path); !loaded) return std::unexpected(player_failure(loaded.error()));
    if (auto recorded = record_load(p.source, (*chosen)->path); !recorded) return recorded;
    // The path is moved out only now because the load and `record_load` both needed it. Path and
    // base change together and only after both calls succeeded, so a failure leaves the old pair
    // in place.
    p.loaded_path = std::move((*chosen)->path);
    p.base = (*chosen)->base;
  }
  // Volumes above 1.0 are capped: 1.5 is set as 1.0, 0.4 stays 0.4.
  const auto volume = static_cast<float>(std::min(layer.volume, 1.0));
  if (auto set = player.set_volume(volume); !set) return std::unexpected(player_failure(set.error()));
  // Waiting and loading take time while the playhead moves on, so an unforced seek aims ahead by
  // that time: 40 ms at rate 1 adds 400,000 ticks. A forced seek lands exactly on the requested
  // position.
  const std::int64_t target = force ? pos : saturating_add(pos, elapsed_offset(entered, clock.now(), rate));
  // The file begins at `base`, so the seek is relative to it: target 125,000,000 with base
  // 120,000,000 seeks to 5,000,000.
  if (auto sought = player.seek(saturating_sub(target, p.base)); !sought)
    return std::unexpected(player_failure(sought.error()));
  if (auto set = player.set_rate(rate); !set) return std::unexpected(player_failure(set.error()));
  if (auto played = player.play(); !played) return std::unexpected(player_failure(played.error()));
  p.playing = true;
  p.layer_index = index;
  return {};
}

Sampled<void> sync_player(PreviewAudioPlayer& p, Time time, float rate, bool force, bool check_drift,
                          const gpu::WaitClock& clock, gpu::WaitClock::time_point entered) {
  // A rate of zero, a negative one or NaN fails the comparison and is treated like a time outside
  // all layers: the player is paused.
  const std::optional<std::size_t> found = rate > 0.0F ? layer_at(p.layers, time) : std::nullopt;
  if (!found) {
    if (p.playing) {
      if (auto paused = p.player->pause(); !paused) return std::unexpected(player_failure(paused.error()));
    }
    p.playing = false;
    return {};
  }
  const std::size_t i = *found;
  const AudioLayer& layer = p.layers[i];
  auto pos = source_position(layer, time);
  if (!pos) return std::unexpected(std::move(pos.error()));

  bool late = false;
  // Drift matters only for a player that carries on with the same layer unforced; in the other
  // cases `load_player` seeks anyway, so the position is not asked for.
  if (check_drift && p.playing && !force && p.layer_index == i) {
    auto position = p.player->position();
    if (!position) return std::unexpected(player_failure(position.error()));
    const std::int64_t expected = saturating_sub(*pos, p.base);
    // The player reports its position within the file, hence the comparison with the source
    // position less the base. A distance exactly at the limit is still accepted.
    const i128 distance = static_cast<i128>(*position) - expected;
    late = (distance < 0 ? -distance : distance) > kPlayerDriftLimitTicks;
  }
  auto missing = uncovered(p.source, *pos);
  if (!missing) return std::unexpected(std::move(missing.error()));

  // The usual case on a steady playhead: nothing is touched, so playback is not disturbed by a
  // needless seek. A change of layer always goes on to `load_player`, even if the file stays the
  // same.
  if (p.playing && !force && !late && p.layer_index == i && !*missing) return {};
  return load_player(p, layer, i, *pos, rate, force, clock, entered);
}

}  // namespace

// Syncs the players in order and stops at the first failure, leaving the later ones untouched in
// this call.
Sampled<void> sync_preview_audio(std::vector<PreviewAudioPlayer>& players, Time time, float rate, bool force,
                                 bool check_drift, const gpu::WaitClock* clock) {
  const gpu::WaitClock& used = clock != nullptr ? *clock : *gpu::steady_wait_clock();
  // Read once for all players, so a later player's seek also makes up for the time spent loading
  // the earlier ones.
  const auto entered = used.now();
  for (auto& player : players) {
    if (auto synced = sync_player(player, time, rate, force, check_drift, used, entered); !synced) return synced;
  }
  return {};
}

}  // namespace velmor::runtime
