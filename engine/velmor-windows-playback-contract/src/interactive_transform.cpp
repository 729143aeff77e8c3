/*
 * Reads a list of layer transforms from JSON and turns a read failure into a malformed-data engine
 * error. Each record is driven by a key table whose indexes select the member to fill. A separate
 * step works on the raw JSON and removes null "distortion" entries, a key the table does not
 * contain, while refusing any that hold a value.
 */
#include <velmor_playback_contract/interactive_transform.hpp>

namespace velmor::playback_contract {
namespace interactive_transform_fields {
namespace {

// The order must match kKeys. The assertion below compares only the length and the last key, so
// entries in the middle have to be kept in step by hand.
enum Field : std::size_t { layerId, x, y, scale, scaleY, rotation, cornerRadius, cornerRadii, mask, obscure };
constexpr FieldKeys<10> kKeys = {
    "layerId", "x", "y", "scale", "scaleY", "rotation", "cornerRadius", "cornerRadii", "mask", "obscure",
};
static_assert(kKeys.size() == obscure + 1 && kKeys[obscure] == "obscure", "fields and keys in step");

ReadResult<std::array<double, 4>> read_corner_radii(Json& v) {
  auto array = read_array(v);
  if (!array) return std::unexpected(std::move(array.error()));
  const auto& elements = **array;
  // Too few and too many elements give different reasons; five elements produce "trailing
  // elements: 5 elements, expected an array of 4 numbers".
  if (elements.size() < 4) return std::unexpected(invalid_length(elements.size(), "an array of 4 numbers"));
  if (elements.size() > 4) {
    return std::unexpected(ReadError{
        "trailing elements: " + std::to_string(elements.size()) + " elements, expected an array of 4 numbers", {}});
  }
  std::array<double, 4> radii{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto radius = read_number(elements[i]);
    // The bracketed index lets ReadError::within attach an outer name without a dot, as in
    // "cornerRadii[2]".
    if (!radius) return std::unexpected(std::move(radius.error()).within("[" + std::to_string(i) + "]"));
    radii[i] = *radius;
  }
  return radii;
}

// Accepts any names, as long as each value is a number; a failure carries the name of the entry.
ReadResult<TransformParameters> read_parameters(Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  TransformParameters parameters;
  for (auto& [name, number] : v.get_ref<Json::object_t&>()) {
    auto read = read_number(number);
    if (!read) return std::unexpected(std::move(read.error()).within(name));
    parameters.emplace_hint(parameters.end(), name, *read);
  }
  return parameters;
}

ReadResult<void> read_field(InteractiveTransform& t, std::size_t field, Json& v) {
  switch (field) {
    case Field::layerId:
      return store(t.layer_id, read_string(v));
    case Field::x:
      return store(t.x, read_number(v));
    case Field::y:
      return store(t.y, read_number(v));
    case Field::scale:
      return store(t.scale, read_number(v));
    case Field::scaleY:
      return store_nullable(t.scale_y, v, read_number);
    case Field::rotation:
      return store(t.rotation, read_number(v));
    case Field::cornerRadius:
      return store_nullable(t.corner_radius, v, read_number);
    case Field::cornerRadii:
      return store_nullable(t.corner_radii, v, read_corner_radii);
    case Field::mask:
      return store_nullable(t.mask, v, read_parameters);
    // Stands for obscure, the last index. A new field needs its own case, or its value would be
    // stored there.
    default:
      return store_nullable(t.obscure, v, read_parameters);
  }
}

ReadResult<InteractiveTransform> read_transform(Json& value) {
  // The five listed fields are required; the others are the ones read_field stores as nullable.
  return read_record<InteractiveTransform>(value, "InteractiveTransform", kKeys, {layerId, x, y, scale, rotation},
                                           read_field);
}

}  // namespace
}  // namespace interactive_transform_fields

// Strings are moved out of the JSON value, so the caller should not read it afterwards.
std::expected<std::vector<InteractiveTransform>, EngineError> deserialize_interactive_transform(Json&& value) {
  using namespace interactive_transform_fields;
  auto list = read_list<InteractiveTransform>(value, read_transform);
  if (!list) return std::unexpected(malformed_data_error(list.error()));
  return std::move(*list);
}

// Anything that is not an array, and any element that is not an object, is left alone and is no
// failure here. When a non-null entry stops the loop, null entries in earlier transforms are
// already gone.
std::expected<void, RuntimeError> remove_transform_distortion(Json& transforms) {
  if (!transforms.is_array()) return {};
  for (Json& transform : transforms) {
    if (!transform.is_object()) continue;
    const auto distortion = transform.find("distortion");
    if (distortion == transform.end()) continue;
    if (!distortion->is_null()) return std::unexpected(not_implemented_error("preview.distortion"));
    transform.erase(distortion);
  }
  return {};
}

}  // namespace velmor::playback_contract
