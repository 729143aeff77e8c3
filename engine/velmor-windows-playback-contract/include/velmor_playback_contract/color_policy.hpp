#pragma once
// A plan's colour policy on the wire: tone mapping, colour spaces and per-layer input overrides.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

// {"mode": "none"} (other keys ignored) or {"mode": "headroom", "source": n, "target": n}.
struct ToneMapping {
  struct None {
    friend constexpr bool operator==(None, None) noexcept = default;
  };
  struct Headroom {
    double source = 0.0;
    double target = 0.0;
    friend constexpr bool operator==(const Headroom&, const Headroom&) noexcept = default;
  };

  std::variant<None, Headroom> mode;

  friend bool operator==(const ToneMapping&, const ToneMapping&) = default;
};

// Values in wire order; the names are exact and case-sensitive.
enum class ColorSpace : std::uint8_t { rec709, sRGB, displayP3, rec2020HLG, rec2020PQ, linearRec2020 };

// The wire name, e.g. "linearRec2020".
[[nodiscard]] std::string_view color_space_name(ColorSpace space) noexcept;

// Layer id -> colour space, ordered by the bytes of the id.
using ColorOverrides = std::map<std::string, ColorSpace, std::less<>>;

[[nodiscard]] ReadResult<ToneMapping> deserialize_tone_mapping(Json&& value);
[[nodiscard]] ReadResult<ColorSpace> deserialize_color_space(const Json& value);
[[nodiscard]] ReadResult<ColorOverrides> deserialize_color_overrides(Json&& value);

}  // namespace velmor::playback_contract
