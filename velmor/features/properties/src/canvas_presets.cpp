/*
 * Holds fixed tables of canvas sizes and frame rates, and names a canvas by its ratio.
 * canvasRatioLabel() compares proportions rather than pixel sizes and gives nothing when no ratio
 * preset fits; label() then falls back to the custom() text for the given widget.
 */
#include <velmor/features/properties/canvas_presets.hpp>

#include <cmath>

#include "property_texts.hpp"

namespace velmor::features::properties {

const std::array<CanvasPreset, 4> projectCanvasRatioPresets{{
    {"16:9", 1920, 1080},
    {"4:3", 1440, 1080},
    {"1:1", 1080, 1080},
    {"9:16", 1080, 1920},
}};

const std::array<CanvasPreset, 5> projectResolutionPresets{{
    {"1920 \u00D7 1080", 1920, 1080},
    {"3840 \u00D7 2160", 3840, 2160},
    {"1280 \u00D7 720", 1280, 720},
    {"1080 \u00D7 1920", 1080, 1920},
    {"1080 \u00D7 1080", 1080, 1080},
}};

const std::array<FrameRatePreset, 9>& projectFrameRates() {
  // Built on first use: a RationalTime reduces itself when made.
  static const std::array<FrameRatePreset, 9> rates{{
      {"23.976", timeline::RationalTime(1001, 24000)},
      {"24", timeline::RationalTime(1, 24)},
      {"25", timeline::RationalTime(1, 25)},
      {"29.97", timeline::RationalTime(1001, 30000)},
      {"30", timeline::RationalTime(1, 30)},
      {"50", timeline::RationalTime(1, 50)},
      {"59.94", timeline::RationalTime(1001, 60000)},
      {"60", timeline::RationalTime(1, 60)},
      {"120", timeline::RationalTime(1, 120)},
  }};
  return rates;
}

std::optional<std::string_view> canvasRatioLabel(const execution::ProjectCanvas& canvas) noexcept {
  const double ratio = canvas.width / canvas.height;
  for (const CanvasPreset& preset : projectCanvasRatioPresets) {
    // Ratios are quotients of doubles, so they are compared within a tolerance. It is narrow: a
    // ratio of 1.7786 (1366 by 768) is not taken for 16:9 (1.7778).
    if (std::abs(static_cast<double>(preset.width) / preset.height - ratio) < 0.000001) return preset.label;
  }
  return std::nullopt;
}

QString ProjectCanvasLabel::label(const execution::ProjectCanvas& canvas, const QWidget* context) {
  if (const std::optional<std::string_view> preset = canvasRatioLabel(canvas)) {
    return QString::fromUtf8(preset->data(), static_cast<qsizetype>(preset->size()));
  }
  return detail::textsOf(context).custom();
}

}  // namespace velmor::features::properties
