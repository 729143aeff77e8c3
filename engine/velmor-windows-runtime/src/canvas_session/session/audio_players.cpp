// The preview audio players of a plan being installed: one player of prepared audio when the
// layers need mixing (or the assessed track must be decoded by FFmpeg), else one player per
// layer straight from its file.

#include <algorithm>

#include <velmor_base/checked.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {

using playback_contract::AudioLayer;
using playback_contract::ErrorCode;
using playback_contract::runtime_error;

namespace {

// Builds the players a plan's audio needs and hands them back as a list of entries. No layers give
// an empty list. Two or more layers, a layer that needs mixing, or a track resolved to prepared
// audio give one entry for the whole plan, made by prepared_player. Otherwise the track found for
// the layer is opened directly, and prepared_player serves only as the fallback when no codec is
// found. An error at any step ends the build and drops the players made so far.
constexpr std::size_t kPlayerBudget = 16;

bool equal_times(Time a, Time b) { return compare_times(a, b) == 0; }

// Only the message survives the conversion. The hresult is dropped, so code that chooses by it, as
// the codec fallback below does, must look at it before calling this.
RuntimeError player_error(const PlayerError& error) {
  return RuntimeError{error.message, std::nullopt, true, ErrorCode::failed};
}

// Opens the prepared file and wraps it in an entry whose single layer is an adjusted copy of the
// one passed in. The plan's own layer is not changed.
Sampled<AudioPlayerEntry> prepared_player(PreviewAudio& audio, const PlaybackPlan& plan, const AudioLayer& layer,
                                          const PreparedAudioFile& prepared, bool with_length) {
  AudioLayer copy = layer;
  // The copy runs from zero for the plan's whole duration, with no automation, no sample bounds
  // and unit volume. Keeping the layer's own values would apply one layer's trims and gain to
  // audio prepared for the plan.
  copy.source_range = copy.timeline_range = {Time{0, 1}, plan.duration};
  copy.sample_start.reset();
  copy.source_end.reset();
  copy.automation = playback_contract::SharedJson::empty_list();
  copy.volume = 1.0;
  auto player = audio.load_player(prepared.path, -1);
  if (!player) return std::unexpected(player_error(player.error()));
  AudioPlayerEntry entry;
  entry.player = std::move(*player);
  entry.layers.push_back(std::move(copy));
  entry.loaded_path = prepared.path;
  // The order of the cases matters: software audio wins over a mix, and a mix over the plain file.
  // Only a mixed window sets the entry's base.
  if (prepared.software) {
    entry.source = SoftwareAudio{prepared.software};
  } else if (prepared.mix && std::holds_alternative<MixedWindows>(*prepared.mix)) {
    const auto& mixed = std::get<MixedWindows>(*prepared.mix);
    // Converts the window's first frame to ticks. The product is formed in 128 bits because frames
    // times ticks per second can exceed 64 bits, and multiplying before dividing keeps the
    // fraction of a second.
    entry.base = static_cast<std::int64_t>(static_cast<checked::i128>(mixed.handle->initial_window()->start_frame) *
                                           kTicksPerSecond / kEngineSampleRate);
    entry.source = mixed;
  } else if (prepared.mix) {
    entry.source = std::get<PreparedFile>(*prepared.mix);
  } else {
    // With neither software audio nor a mix, the entry has no handle, and an unknown frame count
    // becomes 0.
    entry.source = PreparedFile{nullptr, prepared.frames_48k.value_or(0)};
  }
  // The length stays unset when the caller did not ask for it or the frame count is unknown.
  if (with_length && prepared.frames_48k) {
    entry.prepared_length_ticks = static_cast<std::uint64_t>(static_cast<checked::i128>(*prepared.frames_48k) *
                                                             kTicksPerSecond / kEngineSampleRate);
  }
  return entry;
}

}  // namespace

// Tells whether a layer asks for more than playing its file straight through at a volume of at
// most 1.0. A volume of 0.5 alone gives false and 1.5 gives true; a four-second source range on a
// two-second timeline range also gives true.
bool audio_needs_mixing(const AudioLayers& layers) {
  return std::ranges::any_of(layers, [](const AudioLayer& layer) {
    if (!layer.automation.get().empty() || layer.volume > 1.0) return true;
    if (!equal_times(layer.source_range.duration, layer.timeline_range.duration)) return true;
    if (layer.sample_start && !equal_times(*layer.sample_start, layer.source_range.start)) return true;
    if (layer.source_end) {
      // An end that cannot be computed counts as different, so the layer goes to mixing.
      auto end = playback_contract::time_range_end(layer.source_range);
      if (!end || !equal_times(*layer.source_end, *end)) return true;
    }
    return false;
  });
}

Sampled<std::vector<AudioPlayerEntry>> build_audio_players(PreviewAudio& audio, const PlaybackPlan& plan,
                                                           Time position) {
  const auto& layers = plan.audio_layers;
  std::vector<AudioPlayerEntry> players;
  if (layers.empty()) return players;
  bool prepared_track = false;
  ResolvedAudioTracks tracks;
  // From two layers up the plan is always mixed, even when each layer could play by itself. Tracks
  // are resolved only when this is false.
  const bool mixed = layers.size() >= 2 || audio_needs_mixing(layers);
  if (!mixed) {
    auto resolved = audio.resolve_audio_tracks(plan);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    tracks = std::move(*resolved);
    prepared_track = std::ranges::any_of(tracks, [](const auto& entry) { return entry.second.prepared_audio; });
  }
  if (mixed || prepared_track) {
    // Only the mix depends on the position; the assessment takes the plan alone.
    auto prepared = mixed ? audio.prepare_preview_audio(plan, position) : audio.schedule_backend_assessment(plan);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto entry = prepared_player(audio, plan, layers.front(), *prepared, true);
    if (!entry) return std::unexpected(std::move(entry.error()));
    players.push_back(std::move(*entry));
    return players;
  }
  std::vector<const AudioLayer*> ordered;
  for (const auto& layer : layers) ordered.push_back(&layer);
  std::ranges::stable_sort(ordered, [](const AudioLayer* a, const AudioLayer* b) {
    return compare_times(a->timeline_range.start, b->timeline_range.start) < 0;
  });
  for (const AudioLayer* layer : ordered) {
    auto reusable = std::ranges::find_if(players, [&](const AudioPlayerEntry& entry) {
      if (entry.playing || entry.layers.empty()) return false;
      const auto& last = entry.layers.back();
      auto end = playback_contract::time_range_end(last.timeline_range);
      return last.media_id == layer->media_id &&
             normalised_selection(last.track_selection) == normalised_selection(layer->track_selection) && end &&
             compare_times(*end, layer->timeline_range.start) <= 0;
    });
    if (reusable != players.end()) {
      reusable->layers.push_back(*layer);
      continue;
    }
    if (players.size() >= kPlayerBudget) return std::unexpected(runtime_error("Preview audio player budget exceeded"));
    // The selection is normalised before the lookup, so the keys of the resolved tracks must be in
    // the same form.
    auto track = tracks.find({layer->media_id, normalised_selection(layer->track_selection)});
    if (track == tracks.end()) return std::unexpected(runtime_error("Missing audio track"));
    if (track->second.stream_index < 0) return std::unexpected(runtime_error("Invalid audio stream index"));
    auto player = audio.load_player(track->second.path, track->second.stream_index);
    // Only a missing codec leads to the FFmpeg attempt; every other load error is returned further
    // down.
    if (!player && player.error().hresult == kTopologyCodecNotFound) {
      auto prepared = audio.schedule_backend_assessment(plan);
      if (!prepared) {
        auto fallback = std::move(prepared.error());
        // Both messages are kept, since the second failure alone would hide why the fallback was
        // tried.
        fallback.message = "MFPlay: " + player.error().message + "; FFmpeg: " + fallback.message;
        return std::unexpected(std::move(fallback));
      }
      auto entry = prepared_player(audio, plan, *layer, *prepared, false);
      if (!entry) return std::unexpected(std::move(entry.error()));
      players.push_back(std::move(*entry));
      continue;
    }
    if (!player) return std::unexpected(player_error(player.error()));
    // A volume above 1.0 has already sent the plan to mixing, so the limit cuts nothing audible
    // here.
    if (auto volume = (*player)->set_volume(static_cast<float>(std::min(layer->volume, 1.0))); !volume) {
      return std::unexpected(player_error(volume.error()));
    }
    AudioPlayerEntry entry;
    entry.player = std::move(*player);
    entry.layers.push_back(*layer);
    players.push_back(std::move(entry));
  }
  return players;
}

}  // namespace velmor::runtime
