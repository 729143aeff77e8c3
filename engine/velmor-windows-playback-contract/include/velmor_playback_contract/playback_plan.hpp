#pragma once
// The complete description of what the engine plays at one revision, and its decoder.
//
// A plan is a value: copies never change one another. Its layers are shared records (`LayerList`),
// so copying a plan copies one reference per layer, and a plan patched from another shares every
// layer the patch leaves alone; the layers' raw JSON members are immutable and shared too. The
// decoder fixes only the plan's shape; whether the engine can play it is decided by
// `validate_playback_plan`.

#include <cstdint>
#include <expected>
#include <vector>

#include <velmor_playback_contract/audio_layer.hpp>
#include <velmor_playback_contract/color_policy.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_playback_contract/layer_list.hpp>
#include <velmor_playback_contract/media_reference.hpp>
#include <velmor_playback_contract/video_layer.hpp>

namespace velmor::playback_contract {

using VisualLayers = LayerList<VideoLayer>;
using AudioLayers = LayerList<AudioLayer>;

struct PlaybackPlan {
  ToneMapping tone_mapping;              // absent: mode none
  ColorOverrides input_color_overrides;  // visual layer id -> colour space
  ColorSpace output_color_space = ColorSpace::rec709;
  std::uint64_t revision = 0;
  Time duration;
  Size render_size;
  Time frame_duration;
  std::vector<MediaReference> media;
  VisualLayers visual_layers;
  AudioLayers audio_layers;

  // Field by field over the whole record: texts byte for byte, doubles by value (NaN is never
  // equal, -0 equals 0), times by numerator and denominator as stored (1/2 differs from 2/4, so
  // compare validated plans, whose times are reduced).
  friend bool operator==(const PlaybackPlan&, const PlaybackPlan&) = default;
};

// Decodes the "plan" value of a request (consumed). Keys are visited in the parsed object's byte
// order and each value is decoded as its key is met, so of several bad values the first in byte
// order is reported; then the first missing required key in the order revision, duration,
// renderSize, frameDuration, media, visualLayers, audioLayers. JSON null is refused everywhere.
// Any failure is the malformedData error (domain platform) with the reader's text; nothing of a
// partly decoded plan survives.
[[nodiscard]] std::expected<PlaybackPlan, EngineError> deserialize_playback_plan(Json&& value);

// The same decoding with the reader's failure kept as it is.
[[nodiscard]] ReadResult<PlaybackPlan> read_playback_plan(Json&& value);

}  // namespace velmor::playback_contract
