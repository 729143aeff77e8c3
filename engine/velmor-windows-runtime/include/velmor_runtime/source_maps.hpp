#pragma once
// The canvas worker's ordered maps over layer ids, source keys and media-track keys, and their
// exact-match lookups (none inserts). Absence is the caller's to turn into its own error.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <velmor_media/video_frame_payload.hpp>
#include <velmor_runtime/layer_sources.hpp>
#include <velmor_runtime/scene.hpp>

namespace velmor::runtime {

// A media track: the source key without its lane, in the same order.
struct MediaTrackKey {
  std::string media_id;
  WireSelection track_selection;

  friend bool operator==(const MediaTrackKey&, const MediaTrackKey&) = default;
  friend std::strong_ordering operator<=>(const MediaTrackKey& a, const MediaTrackKey& b) noexcept {
    if (const auto order = a.media_id.compare(b.media_id); order != 0) return order <=> 0;
    return a.track_selection <=> b.track_selection;
  }
};

using LayerIdSet = std::set<std::string, std::less<>>;
using DecodedFrames = std::map<SourceKey, media::DecodedFrameEntry>;

namespace detail {
template <class Map, class Key>
[[nodiscard]] auto find_mapped(Map& map, const Key& key) -> decltype(&map.begin()->second) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}
}  // namespace detail

[[nodiscard]] inline bool layer_ids_contain(const LayerIdSet& set, std::string_view id) { return set.contains(id); }

[[nodiscard]] inline const SourceKey* find_layer_source_key(const LayerSourceKeys& layer_sources,
                                                            std::string_view layer_id) {
  return detail::find_mapped(layer_sources, layer_id);
}

template <class Entry>
[[nodiscard]] auto find_media_track(std::map<MediaTrackKey, Entry>& table, const MediaTrackKey& key) {
  return detail::find_mapped(table, key);
}

[[nodiscard]] inline const media::DecodedFrameEntry* find_source_handle(const DecodedFrames& frames,
                                                                        const SourceKey& key) {
  return detail::find_mapped(frames, key);
}

template <class State>
[[nodiscard]] auto find_source_state(std::map<SourceKey, State>& states, const SourceKey& key) {
  return detail::find_mapped(states, key);
}

template <class Layer>
[[nodiscard]] auto find_source_layer(std::map<SourceKey, Layer>& first_layers, const SourceKey& key) {
  return detail::find_mapped(first_layers, key);
}

// A second reference to the picture and to each source it keeps alive.
[[nodiscard]] inline CanvasTexture clone_canvas_texture(const CanvasTexture& texture) { return texture; }

}  // namespace velmor::runtime
