/*
 * Reads a JSON value into an optional RenderShape, using read_record with a key table and a
 * per-field reader that share one index order.
 */
#include <velmor_playback_contract/render_shape.hpp>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace render_shape_fields {
namespace {

enum Field : std::size_t { kind, canvas, fill, stroke, strokeWidth, radius };
constexpr FieldKeys<6> kKeys = {"kind", "canvas", "fill", "stroke", "strokeWidth", "radius"};
static_assert(kKeys.size() == radius + 1 && kKeys[radius] == "radius", "fields and keys in step");

ReadResult<void> read_field(RenderShape& shape, std::size_t field, Json& v) {
  switch (field) {
    case Field::kind:
      return store(shape.kind, read_string(v));
    case Field::canvas:
      return store(shape.canvas, deserialize_size(v));
    case Field::fill:
      return store(shape.fill, read_string(v));
    case Field::stroke:
      return store(shape.stroke, read_string(v));
    case Field::strokeWidth:
      return store(shape.stroke_width, read_number(v));
    // Takes radius, index 5; any field added later needs a case above this one.
    default:
      return store(shape.radius, read_number(v));
  }
}

}  // namespace
}  // namespace render_shape_fields

ReadResult<std::optional<RenderShape>> deserialize_render_shape(Json&& value) {
  using namespace render_shape_fields;
  // Null is a successful read that holds no shape, so callers have to test the result and then the
  // optional inside it.
  if (value.is_null()) return std::nullopt;
  // The list names five of the six keys; radius is the one left out.
  return read_record<RenderShape>(value, "RenderShape", kKeys, {kind, canvas, fill, stroke, strokeWidth}, read_field);
}

}  // namespace velmor::playback_contract
