/*
 * Builds a PlaybackPlan from a JSON object. The enum, the key table and read_field work as one
 * unit: read_record gets all three, and read_field turns a field index into a call to the matching
 * deserializer, whose result store puts into the plan. read_playback_plan reports a failure as a
 * ReadResult error, while deserialize_playback_plan converts that error to a malformed-data
 * EngineError.
 */
#include <velmor_playback_contract/playback_plan.hpp>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace playback_plan_fields {
namespace {

enum Field : std::size_t {
  toneMapping,
  inputColorOverrides,
  outputColorSpace,
  revision,
  duration,
  renderSize,
  frameDuration,
  media,
  visualLayers,
  audioLayers,
};
constexpr FieldKeys<10> kKeys = {
    "toneMapping", "inputColorOverrides", "outputColorSpace", "revision", "duration", "renderSize", "frameDuration",
    "media",       "visualLayers",        "audioLayers",
};
// The enumerators double as indexes into kKeys, so both lists must keep the same order. The check
// compares the count and the last entry, 9 + 1 == 10 and kKeys[9], so keep the earlier entries
// aligned by hand.
static_assert(kKeys.size() == audioLayers + 1 && kKeys[audioLayers] == "audioLayers", "fields and keys in step");

ReadResult<void> read_field(PlaybackPlan& plan, std::size_t field, Json& v) {
  switch (field) {
    case Field::toneMapping:
      return store(plan.tone_mapping, deserialize_tone_mapping(std::move(v)));
    case Field::inputColorOverrides:
      return store(plan.input_color_overrides, deserialize_color_overrides(std::move(v)));
    case Field::outputColorSpace:
      return store(plan.output_color_space, deserialize_color_space(v));
    case Field::revision:
      return store(plan.revision, deserialize_revision(v));
    case Field::duration:
      return store(plan.duration, deserialize_time(v));
    case Field::renderSize:
      return store(plan.render_size, deserialize_size(v));
    case Field::frameDuration:
      return store(plan.frame_duration, deserialize_time(v));
    case Field::media:
      return store(plan.media, deserialize_media_references(std::move(v)));
    case Field::visualLayers:
      return store(plan.visual_layers, deserialize_visual_layers(std::move(v)));
    // Index 9, audioLayers, lands here; a newly added field needs its own case, or it would be
    // read as audio layers.
    default:
      return store(plan.audio_layers, deserialize_audio_layers(std::move(v)));
  }
}

}  // namespace
}  // namespace playback_plan_fields

ReadResult<PlaybackPlan> read_playback_plan(Json&& value) {
  using namespace playback_plan_fields;
  return read_record<PlaybackPlan>(value, "PlaybackPlan", kKeys,
                                   {revision, duration, renderSize, frameDuration, media, visualLayers, audioLayers},
                                   read_field);
}

std::expected<PlaybackPlan, EngineError> deserialize_playback_plan(Json&& value) {
  auto plan = read_playback_plan(std::move(value));
  if (!plan) return std::unexpected(malformed_data_error(plan.error()));
  // Dereferencing gives an lvalue, so without the move the whole plan would be copied.
  return std::move(*plan);
}

}  // namespace velmor::playback_contract
