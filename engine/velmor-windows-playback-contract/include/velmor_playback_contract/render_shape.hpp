#pragma once
// A flat generated figure (rectangle, rounded rectangle or ellipse) drawn into its own canvas.

#include <optional>
#include <string>

#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

struct RenderShape {
  std::string kind;  // "rectangle", "roundedRectangle" or "ellipse"; validation refuses others
  Size canvas;
  std::string fill;    // "#RRGGBBAA"
  std::string stroke;  // "#RRGGBBAA"
  double stroke_width = 0.0;
  double radius = 0.0;

  friend bool operator==(const RenderShape&, const RenderShape&) = default;
};

// All keys but "radius" (default 0) required, missing ones reported in the order kind, canvas,
// fill, stroke, strokeWidth; JSON null gives none.
[[nodiscard]] ReadResult<std::optional<RenderShape>> deserialize_render_shape(Json&& value);

}  // namespace velmor::playback_contract
