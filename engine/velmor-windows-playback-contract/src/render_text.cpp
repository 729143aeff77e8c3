/*
 * Reads a JSON value into an optional RenderText. Null ends the read early with an empty optional;
 * otherwise read_record drives read_field, which picks a reader by field index and stores the
 * value in the matching member.
 */
#include <velmor_playback_contract/render_text.hpp>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace render_text_fields {
namespace {

enum Field : std::size_t {
  text,
  canvas,
  fontSize,
  fontName,
  textAlignment,
  color,
  backgroundColor,
  positionY,
  strokeColor,
  strokeWidth,
  padding,
  bottomAligned,
};
constexpr FieldKeys<12> kKeys = {
    "text",      "canvas",      "fontSize",    "fontName", "textAlignment", "color", "backgroundColor",
    "positionY", "strokeColor", "strokeWidth", "padding",  "bottomAligned",
};
// Catches a field added to only one of the two lists: bottomAligned is 11, so the table must have
// 12 keys and end with that name.
static_assert(kKeys.size() == bottomAligned + 1 && kKeys[bottomAligned] == "bottomAligned", "fields and keys in step");

ReadResult<void> read_field(RenderText& out, std::size_t field, Json& v) {
  switch (field) {
    case Field::text:
      return store(out.text, read_string(v));
    case Field::canvas:
      return store(out.canvas, deserialize_size(v));
    case Field::fontSize:
      return store(out.font_size, read_number(v));
    case Field::fontName:
      // Unlike the other fields, this passes the raw JSON and the reader itself, so store_nullable
      // can look at the value before read_string is applied.
      return store_nullable(out.font_name, v, read_string);
    case Field::textAlignment:
      return store(out.text_alignment, read_string(v));
    case Field::color:
      return store(out.color, read_string(v));
    case Field::backgroundColor:
      return store(out.background_color, read_string(v));
    case Field::positionY:
      return store(out.position_y, read_number(v));
    case Field::strokeColor:
      return store(out.stroke_color, read_string(v));
    case Field::strokeWidth:
      return store(out.stroke_width, read_number(v));
    case Field::padding:
      return store(out.padding, read_number(v));
    // Serves bottomAligned, the only boolean here.
    default:
      return store(out.bottom_aligned, read_bool(v));
  }
}

}  // namespace
}  // namespace render_text_fields

ReadResult<std::optional<RenderText>> deserialize_render_text(Json&& value) {
  using namespace render_text_fields;
  if (value.is_null()) return std::nullopt;
  // fontName, textAlignment and backgroundColor are the keys missing from this list.
  return read_record<RenderText>(
      value, "RenderText", kKeys,
      {text, canvas, fontSize, color, positionY, strokeColor, strokeWidth, padding, bottomAligned}, read_field);
}

}  // namespace velmor::playback_contract
