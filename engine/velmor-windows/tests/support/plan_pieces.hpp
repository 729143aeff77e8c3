#pragma once
// Plan pieces the renderer and export tests share.

#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::render_windows::testing {

// Media "m"'s sound over [0 s, 2 s) at full volume.
inline playback_contract::AudioLayer audio_layer() {
  playback_contract::AudioLayer layer;
  layer.id = "a";
  layer.media_id = "m";
  layer.volume = 1.0;
  layer.source_range = layer.timeline_range = {playback_contract::Time{0, 1}, playback_contract::Time{2, 1}};
  return layer;
}

}  // namespace velmor::render_windows::testing
