#pragma once
// A span of one medium's audio placed on a plan's timeline.
//
// `automation` and `volume_keyframes` are kept exactly as received and shared between copies; they
// always hold JSON arrays. Pitch policy and automation targets are judged when the audio is
// prepared, not here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_playback_contract/shared_json.hpp>
#include <velmor_playback_contract/wire_selection.hpp>

namespace velmor::playback_contract {

struct AudioLayer {
  std::string pitch_policy = "preserve";  // "preserve" or "shift"
  SharedJson automation = SharedJson::empty_list();
  std::optional<Time> sample_start;
  std::optional<Time> source_end;
  std::string id;
  std::string media_id;
  WireSelection track_selection;
  TimeRange source_range;
  TimeRange timeline_range;
  std::int32_t lane = 0;
  double volume = 0.0;  // linear gain
  SharedJson volume_keyframes = SharedJson::empty_list();

  friend bool operator==(const AudioLayer&, const AudioLayer&) = default;
};

// Required keys are checked in the order id, mediaId, sourceRange, timelineRange, volume.
[[nodiscard]] ReadResult<AudioLayer> deserialize_audio_layer(Json&& value);
// A JSON array of audio layers, in order; the first bad element fails the whole list.
[[nodiscard]] ReadResult<std::vector<AudioLayer>> deserialize_audio_layers(Json&& value);

}  // namespace velmor::playback_contract
