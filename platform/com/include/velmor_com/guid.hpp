#pragma once
// A COM GUID: class, interface and attribute identifiers of every stand-in.

#include <compare>
#include <cstdint>

namespace velmor::com {

struct GUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};

inline constexpr GUID GUID_NULL{};

}  // namespace velmor::com
