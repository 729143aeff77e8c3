#pragma once
// Which track of a medium a layer or request uses.
//
// Totally ordered: by kind in declaration order (Default < Id < Index), then by value (Id as a
// signed 32-bit, Index as an unsigned 16-bit number). Index 0 and Default are different values
// here; callers that key sources treat them alike on their own.

#include <compare>
#include <cstdint>
#include <variant>

#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

struct WireSelection {
  // The medium's first track of the needed kind.
  struct Default {
    friend constexpr auto operator<=>(Default, Default) noexcept = default;
  };
  // The track whose container track ID is `value`.
  struct Id {
    std::int32_t value = 0;
    friend constexpr auto operator<=>(const Id&, const Id&) noexcept = default;
  };
  // The track at position `value` among the medium's tracks of the needed kind.
  struct Index {
    std::uint16_t value = 0;
    friend constexpr auto operator<=>(const Index&, const Index&) noexcept = default;
  };

  std::variant<Default, Id, Index> kind;

  [[nodiscard]] constexpr bool is_default() const noexcept { return std::holds_alternative<Default>(kind); }

  friend constexpr bool operator==(const WireSelection&, const WireSelection&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const WireSelection&, const WireSelection&) noexcept = default;
};

// {"kind": "default"}, {"kind": "id", "id": i32} or {"kind": "index", "index": u16}; "kind" is
// settled first, then only the one member of that kind is allowed.
[[nodiscard]] ReadResult<WireSelection> deserialize_wire_selection(const Json& value);

}  // namespace velmor::playback_contract
