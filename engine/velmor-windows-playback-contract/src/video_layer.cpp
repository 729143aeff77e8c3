/*
 * Turns the JSON of video layers into VideoLayer records, one layer or a whole list at a time. The
 * key table, a list of field numbers and read_field go to read_record, and read_field decodes one
 * value into the member that its field number selects. Field numbers and key texts are tied
 * together only by position, so the enum and the table have to change together.
 */
#include <velmor_playback_contract/video_layer.hpp>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace video_layer_fields {
namespace {

// Unscoped on purpose of use: the enumerators serve directly as std::size_t positions in kKeys and
// as case labels.
enum Field : std::size_t {
  isCanvas,
  text,
  shape,
  automation,
  groups,
  sampleStart,
  sourceEnd,
  id,
  mediaId,
  trackSelection,
  sourceRange,
  timelineRange,
  lane,
  geometry,
  opacity,
  blendMode,
  effects,
  inputColorSpace,
};
constexpr FieldKeys<18> kKeys = {
    "isCanvas",  "text",     "shape",   "automation",     "groups",      "sampleStart",
    "sourceEnd", "id",       "mediaId", "trackSelection", "sourceRange", "timelineRange",
    "lane",      "geometry", "opacity", "blendMode",      "effects",     "inputColorSpace",
};
// Checks the count and the last entry only; two keys swapped in the middle of the table would
// still compile and decode into the wrong members.
static_assert(kKeys.size() == inputColorSpace + 1 && kKeys[inputColorSpace] == "inputColorSpace",
              "fields and keys in step");

ReadResult<void> read_field(VideoLayer& layer, std::size_t field, Json& v) {
  switch (field) {
    case Field::isCanvas:
      return store(layer.is_canvas, read_bool(v));
    case Field::text:
      return store(layer.text, deserialize_render_text(std::move(v)));
    case Field::shape:
      return store(layer.shape, deserialize_render_shape(std::move(v)));
    case Field::automation:
      // Only the outer array is checked here. Its elements go into the layer as raw JSON, and v is
      // moved from afterwards.
      if (auto array = read_array(v); !array) return std::unexpected(std::move(array.error()));
      layer.automation = SharedAutomation(std::move(v));
      return {};
    case Field::groups:
      return store(layer.groups, read_shared_list(v));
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
    case Field::geometry:
      layer.geometry = SharedGeometry(std::move(v));
      return {};
    case Field::opacity:
      return store(layer.opacity, read_number(v));
    case Field::blendMode:
      // Kept as raw JSON whatever its type; this step can't fail.
      layer.blend_mode = SharedJson(std::move(v));
      return {};
    case Field::effects:
      return store(layer.effects, read_shared_list(v));
    // Stands for inputColorSpace, the one enumerator without a case label. A new field without its
    // own case would land here and be read as a color space.
    default:
      return store_nullable(layer.input_color_space, v, deserialize_color_space);
  }
}

}  // namespace
}  // namespace video_layer_fields

// The JSON value is built once, on the first call, and later calls return from the same static
// object.
SharedJson VideoLayer::default_blend_mode() {
  static const SharedJson normal{Json{{"kind", "normal"}}};
  return normal;
}

ReadResult<VideoLayer> deserialize_video_layer(Json&& value) {
  using namespace video_layer_fields;
  // The names in braces are Field enumerators brought in by the using directive, not strings.
  return read_record<VideoLayer>(value, "VideoLayer", kKeys, {id, mediaId, sourceRange, timelineRange, lane, opacity},
                                 read_field);
}

ReadResult<std::vector<VideoLayer>> deserialize_visual_layers(Json&& value) {
  return read_list<VideoLayer>(value, [](Json& element) { return deserialize_video_layer(std::move(element)); });
}

}  // namespace velmor::playback_contract
