/*
 * Reads colour settings from JSON: colour space names, per-key overrides and the tone mapping
 * choice. Tone mapping is decided by its "mode" member, which is checked and removed before the
 * remaining members are read as headroom numbers. Failures come back as read errors that carry the
 * path of the offending member where one is known.
 */
#include <velmor_playback_contract/color_policy.hpp>

#include <array>

namespace velmor::playback_contract {
namespace {

// The position of a name is the numeric value of its ColorSpace, cast in both directions, so this
// list and the enumerators must keep the same order.
constexpr std::array<std::string_view, 6> kColorSpaceNames = {"rec709",     "sRGB",      "displayP3",
                                                              "rec2020HLG", "rec2020PQ", "linearRec2020"};
constexpr std::array<std::string_view, 2> kModeNames = {"none", "headroom"};
constexpr FieldKeys<2> kHeadroomKeys = {"source", "target"};

ReadResult<ToneMapping::Headroom> read_headroom(Json::object_t& object) {
  ToneMapping::Headroom headroom;
  auto seen = visit_fields(object, kHeadroomKeys, [&](std::size_t field, Json& v) -> ReadResult<void> {
    // Field is the index into kHeadroomKeys, so 0 is "source" and 1 is "target".
    return store(field == 0 ? headroom.source : headroom.target, read_number(v));
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto done = check_required(*seen, kHeadroomKeys, {0, 1}); !done) return std::unexpected(std::move(done.error()));
  return headroom;
}

}  // namespace

// A value outside the table is answered with "rec709" instead of reading past its end.
std::string_view color_space_name(ColorSpace space) noexcept {
  const auto index = static_cast<std::size_t>(space);
  return index < kColorSpaceNames.size() ? kColorSpaceNames[index] : "rec709";
}

ReadResult<ToneMapping> deserialize_tone_mapping(Json&& value) {
  auto object = read_object(value, "ToneMapping");
  if (!object) return std::unexpected(std::move(object.error()));
  const auto mode = (*object)->find("mode");
  if (mode == (*object)->end()) return std::unexpected(missing_field("mode"));
  if (!mode->second.is_string())
    return std::unexpected(invalid_type(mode->second, "a tone mapping mode").within("mode"));
  const auto& name = mode->second.get_ref<const std::string&>();
  // Mode "none" returns at once, so other members of the object are not looked at.
  if (name == "none") return ToneMapping{ToneMapping::None{}};
  if (name != "headroom") return std::unexpected(unknown_variant(name, kModeNames).within("mode"));
  (*object)->erase(mode);
  // The "mode" entry is gone by now, because kHeadroomKeys does not list it. The reference called
  // name pointed into that entry and must not be used from here on.
  auto headroom = read_headroom(**object);
  if (!headroom) return std::unexpected(std::move(headroom.error()));
  return ToneMapping{*headroom};
}

ReadResult<ColorSpace> deserialize_color_space(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a colour space name"));
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kColorSpaceNames.size(); ++i) {
    if (kColorSpaceNames[i] == name) return static_cast<ColorSpace>(i);
  }
  return std::unexpected(unknown_variant(name, kColorSpaceNames));
}

ReadResult<ColorOverrides> deserialize_color_overrides(Json&& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  ColorOverrides overrides;
  for (auto& [key, space] : value.get_ref<Json::object_t&>()) {
    auto read = deserialize_color_space(space);
    if (!read) return std::unexpected(std::move(read.error()).within(key));
    // The end hint only saves lookups when keys arrive in ascending order; the result is the same
    // without it.
    overrides.emplace_hint(overrides.end(), key, *read);
  }
  return overrides;
}

}  // namespace velmor::playback_contract
