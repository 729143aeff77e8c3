#pragma once
// A medium made of still images shown one after another, each for `frame_duration`.

#include <optional>
#include <string>
#include <vector>

#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

struct ImageSequenceSource {
  std::vector<std::string> uris;  // display order
  Time frame_duration;

  friend bool operator==(const ImageSequenceSource&, const ImageSequenceSource&) = default;
};

// {"uris": [string...], "frameDuration": time}, both required; JSON null gives none. The texts are
// moved out of the value.
[[nodiscard]] ReadResult<std::optional<ImageSequenceSource>> deserialize_image_sequence_source(Json&& value);

}  // namespace velmor::playback_contract
