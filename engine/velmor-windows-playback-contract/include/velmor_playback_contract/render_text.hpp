#pragma once
// A caption-like text that the engine draws itself into a picture of size `canvas`.

#include <optional>
#include <string>

#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

struct RenderText {
  std::string text;  // UTF-8
  Size canvas;
  double font_size = 0.0;
  std::optional<std::string> font_name;   // none: the renderer's default family
  std::string text_alignment = "center";  // validation accepts natural, left, center, right
  std::string color;                      // "#RRGGBB"
  std::string background_color = "#00000000";
  double position_y = 0.0;
  std::string stroke_color;  // "#RRGGBB"
  double stroke_width = 0.0;
  double padding = 0.0;
  bool bottom_aligned = false;

  friend bool operator==(const RenderText&, const RenderText&) = default;
};

// JSON null gives none. Required keys are checked in the order text, canvas, fontSize, color,
// positionY, strokeColor, strokeWidth, padding, bottomAligned; only "fontName" also takes null.
[[nodiscard]] ReadResult<std::optional<RenderText>> deserialize_render_text(Json&& value);

}  // namespace velmor::playback_contract
