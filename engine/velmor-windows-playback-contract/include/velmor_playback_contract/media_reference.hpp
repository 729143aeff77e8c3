#pragma once
// One medium of a plan: its identity, where its data is read from, and whether it is a still
// image or a sequence of still images.

#include <optional>
#include <string>
#include <vector>

#include <velmor_playback_contract/image_sequence_source.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

struct MediaReference {
  std::string id;
  std::string uri;
  bool is_image = false;
  std::optional<ImageSequenceSource> image_sequence;
  // Set only at run time when a proxy would stand in for the medium; decoding leaves it false.
  bool proxy_selection = false;

  // All members, texts byte for byte.
  friend bool operator==(const MediaReference&, const MediaReference&) = default;
};

// A JSON array of {"id", "uri", "isImage"?, "imageSequence"?}; the first bad element fails the
// list. Empty ids, duplicate ids and image/sequence agreement are left to plan validation.
[[nodiscard]] ReadResult<std::vector<MediaReference>> deserialize_media_references(Json&& value);
[[nodiscard]] ReadResult<MediaReference> deserialize_media_reference(Json& value);

}  // namespace velmor::playback_contract
