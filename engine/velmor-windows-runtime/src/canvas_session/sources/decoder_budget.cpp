/*
 * Gives each non-canvas layer of a plan the key of the source that will feed it, and refuses plans
 * that need too many decoders. limit_video_decoders walks the layers by start time and packs those
 * with the same medium and track selection into lanes, where a lane stands for one decoder that
 * its layers use in turn. The lane number becomes part of the key, so layers with equal keys share
 * a source. Text and shape layers get a key of their own and use no lane.
 */
#include <algorithm>

#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_runtime/layer_sources.hpp>

namespace velmor::runtime {

// An explicit index 0 and the default selection become the same value; otherwise two layers on one
// track would get different keys and two decoders.
WireSelection normalised_selection(const WireSelection& selection) {
  if (const auto* index = std::get_if<WireSelection::Index>(&selection.kind); index != nullptr && index->value == 0)
    return WireSelection{};
  return selection;
}

namespace {

bool same_ranges(const VideoLayer& a, const VideoLayer& b) {
  return a.timeline_range == b.timeline_range && a.source_range == b.source_range && a.sample_start == b.sample_start &&
         a.source_end == b.source_end;
}

struct TrackLanes {
  std::string media_id;
  WireSelection selection;
  std::vector<const VideoLayer*> lanes;  // the layer last placed on each lane
};

}  // namespace

RuntimeError contract_time_error(const playback_contract::PlaybackContractError& error) {
  return RuntimeError{.message = playback_contract::display_text(error),
                      .detail = std::nullopt,
                      .retryable = true,
                      .code = playback_contract::ErrorCode::failed};
}

Sampled<LayerSourceKeys> limit_video_decoders(const VisualLayers& layers) {
  std::vector<const VideoLayer*> ordered;
  ordered.reserve(layers.size());
  for (const VideoLayer& layer : layers) {
    if (!layer.is_canvas) ordered.push_back(&layer);
  }
  // The lane search below looks only at the last layer placed on a lane, which is enough only when
  // layers arrive in order of their start.
  std::ranges::stable_sort(ordered, [](const VideoLayer* a, const VideoLayer* b) {
    return compare_times(a->timeline_range.start, b->timeline_range.start) < 0;
  });

  LayerSourceKeys keys;
  std::vector<TrackLanes> tracks;
  std::size_t lane_count = 0;
  for (const VideoLayer* layer : ordered) {
    if (layer->text || layer->shape) {
      keys.insert_or_assign(layer->id, SourceKey{"generated:" + layer->id, WireSelection{}, 0});
      continue;
    }
    const WireSelection selection = normalised_selection(layer->track_selection);
    auto track = std::ranges::find_if(
        tracks, [&](const TrackLanes& t) { return t.media_id == layer->media_id && t.selection == selection; });
    if (track == tracks.end()) track = tracks.insert(tracks.end(), TrackLanes{layer->media_id, selection, {}});
    auto& lanes = track->lanes;
    // Layers with identical ranges share a lane although they overlap, because one decoded frame
    // serves them both. Otherwise the first lane that is free by the layer's start is reused. With
    // A at 0 to 4 s, C at 2 to 6 s and B at 4 to 8 s, A opens lane 0, C opens lane 1 and B goes
    // back to lane 0, so two decoders are counted.
    auto lane = std::ranges::find_if(lanes, [&](const VideoLayer* placed) { return same_ranges(*placed, *layer); });
    if (lane == lanes.end()) {
      for (lane = lanes.begin(); lane != lanes.end(); ++lane) {
        const auto end = playback_contract::time_range_end((*lane)->timeline_range);
        if (!end) return std::unexpected(contract_time_error(end.error()));
        if (compare_times(*end, layer->timeline_range.start) <= 0) break;
      }
      if (lane == lanes.end()) {
        lanes.push_back(layer);
        lane = lanes.end() - 1;
        ++lane_count;
      } else {
        *lane = layer;
      }
    }
    keys.insert_or_assign(layer->id,
                          SourceKey{layer->media_id, selection, static_cast<std::uint64_t>(lane - lanes.begin())});
  }
  if (lane_count > kMaxVideoDecoders)
    return std::unexpected(playback_contract::runtime_error("Simultaneous video decoder budget exceeded"));
  return keys;
}

const MediaReference* find_layer_entry(std::span<const MediaReference> media, const VideoLayer& layer) {
  const auto found = std::ranges::find(media, layer.media_id, &MediaReference::id);
  return found == media.end() ? nullptr : &*found;
}

bool find_group_id(std::span<const std::string> ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

}  // namespace velmor::runtime
