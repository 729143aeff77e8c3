/*
 * Decodes a track selection, a JSON object whose "kind" decides which other member it must have.
 * The kind is looked up first, since the set of permitted members depends on it; then the matching
 * branch reads its one value or, for "default", checks that nothing else is present. Errors found
 * on the way are returned at once.
 */
#include <velmor_playback_contract/wire_selection.hpp>

#include <array>
#include <string>

namespace velmor::playback_contract {
namespace {

constexpr std::array<std::string_view, 3> kKinds = {"default", "id", "index"};

// Reads the one value member `name` (besides "kind") as T.
template <class T>
ReadResult<T> read_kind_member(const Json::object_t& object, std::string_view name) {
  // Serves only the error text, which lists both permitted keys.
  const FieldKeys<2> keys = {"kind", name};
  std::optional<T> value;
  for (const auto& [key, member] : object) {
    if (key == "kind") continue;
    // A member that belongs to another kind counts as unknown too: {"kind": "id", "index": 1} is
    // refused because of "index".
    if (key != name) return std::unexpected(unknown_field(key, keys));
    auto read = read_integer<T>(member);
    if (!read) return std::unexpected(std::move(read.error()).within(key));
    value = *read;
  }
  // Reached with no value when "kind" was the only member.
  if (!value) return std::unexpected(missing_field(name));
  return *value;
}

}  // namespace

ReadResult<WireSelection> deserialize_wire_selection(const Json& value) {
  auto object = read_object(value, "WireSelection");
  if (!object) return std::unexpected(std::move(object.error()));
  const auto kind = (*object)->find("kind");
  if (kind == (*object)->end()) return std::unexpected(missing_field("kind"));
  if (!kind->second.is_string()) return std::unexpected(invalid_type(kind->second, "a selection kind").within("kind"));
  const auto& name = kind->second.get_ref<const std::string&>();
  if (name == "default") {
    for (const auto& [key, member] : **object) {
      // Strict here as well: {"kind": "default", "id": 1} is an error, not a default with a spare
      // member.
      if (key != "kind") return std::unexpected(unknown_field(key, std::array<std::string_view, 1>{"kind"}));
    }
    return WireSelection{WireSelection::Default{}};
  }
  if (name == "id") {
    auto id = read_kind_member<std::int32_t>(**object, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    return WireSelection{WireSelection::Id{*id}};
  }
  if (name == "index") {
    auto index = read_kind_member<std::uint16_t>(**object, "index");
    if (!index) return std::unexpected(std::move(index.error()));
    return WireSelection{WireSelection::Index{*index}};
  }
  // The error is placed under "kind", since the member is there but its text matches none of
  // kKinds.
  return std::unexpected(unknown_variant(name, kKinds).within("kind"));
}

}  // namespace velmor::playback_contract
