/*
 * Decodes the audio layers of a plan from JSON. The enum, the key table and the switch describe
 * the same twelve members: read_record is handed the table together with read_field, which takes a
 * position in the table and stores the value into the matching AudioLayer member. A list is read
 * by running the single-layer decoder over its elements.
 */
#include <velmor_playback_contract/audio_layer.hpp>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace audio_layer_fields {
namespace {

// Each enumerator is the index of its key in kKeys, so a new member needs its place in both, and a
// case in read_field.
enum Field : std::size_t {
  pitchPolicy,
  automation,
  sampleStart,
  sourceEnd,
  id,
  mediaId,
  trackSelection,
  sourceRange,
  timelineRange,
  lane,
  volume,
  volumeKeyframes,
};
constexpr FieldKeys<12> kKeys = {
    "pitchPolicy",    "automation",  "sampleStart",   "sourceEnd", "id",     "mediaId",
    "trackSelection", "sourceRange", "timelineRange", "lane",      "volume", "volumeKeyframes",
};
// Checks the count and the last key only, so the order of the keys between must be kept by hand.
static_assert(kKeys.size() == volumeKeyframes + 1 && kKeys[volumeKeyframes] == "volumeKeyframes",
              "fields and keys in step");

ReadResult<void> read_field(AudioLayer& layer, std::size_t field, Json& v) {
  switch (field) {
    case Field::pitchPolicy:
      return store(layer.pitch_policy, read_string(v));
    case Field::automation:
      return store(layer.automation, read_shared_list(v));
    case Field::sampleStart:
      return store_nullable(layer.sample_start, v, deserialize_time);
    case Field::sourceEnd:
      return store_nullable(layer.source_end, v, deserialize_time);
    case Field::id:
      return store(layer.id, read_string(v));
    case Field::mediaId:
      return store(layer.media_id, read_string(v));
    case Field::trackSelection:
      return store(layer.track_selection, deserialize_wire_selection(v));
    case Field::sourceRange:
      return store(layer.source_range, deserialize_time_range(v));
    case Field::timelineRange:
      return store(layer.timeline_range, deserialize_time_range(v));
    case Field::lane:
      return store(layer.lane, read_integer<std::int32_t>(v));
    case Field::volume:
      return store(layer.volume, read_number(v));
    // Stands for volumeKeyframes, the one field without its own case; a field added without a case
    // would land here too.
    default:
      return store(layer.volume_keyframes, read_shared_list(v));
  }
}

}  // namespace
}  // namespace audio_layer_fields

ReadResult<AudioLayer> deserialize_audio_layer(Json&& value) {
  using namespace audio_layer_fields;
  // The braces name the required fields; lane is not among them.
  return read_record<AudioLayer>(value, "AudioLayer", kKeys, {id, mediaId, sourceRange, timelineRange, volume},
                                 read_field);
}

ReadResult<std::vector<AudioLayer>> deserialize_audio_layers(Json&& value) {
  return read_list<AudioLayer>(value, [](Json& element) { return deserialize_audio_layer(std::move(element)); });
}

}  // namespace velmor::playback_contract
