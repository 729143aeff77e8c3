#pragma once
// Plan pieces, and the media context, that the renderer and export tests share.

#include <cstdint>
#include <memory>
#include <string>

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/export_pipeline.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_media/media_services.hpp>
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

// A time as the session requests carry it: the numerator as a string.
inline nlohmann::json time_json(std::int64_t numerator, std::uint32_t denominator = 1) {
  return {{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}

// A fresh media context over a store of its own.
inline std::shared_ptr<ffi::SharedMediaContext> media_context() {
  return std::make_shared<ffi::SharedMediaContext>(
      ffi::SharedMediaContext{media::create_media_services(media::new_media_service_store())});
}

}  // namespace velmor::render_windows::testing
