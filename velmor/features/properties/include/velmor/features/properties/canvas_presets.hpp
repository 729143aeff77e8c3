#pragma once
// The canvas's preset tables: the aspect-ratio presets a canvas is named by, the resolutions the
// project settings dialog offers, and the frame rates it offers, each frame duration an exact
// reduced fraction. Labels are shown as they stand in every language.

#include <array>
#include <optional>
#include <string_view>

#include <QtCore/QString>

#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_timeline/model/rational_time.hpp>

class QWidget;

namespace velmor::features::properties {

struct CanvasPreset {
  std::string_view label;
  int width = 0;
  int height = 0;
};

// "16:9", "4:3", "1:1", "9:16".
extern const std::array<CanvasPreset, 4> projectCanvasRatioPresets;
// "1920 × 1080", "3840 × 2160", "1280 × 720", "1080 × 1920", "1080 × 1080".
extern const std::array<CanvasPreset, 5> projectResolutionPresets;

struct FrameRatePreset {
  std::string_view label;  // "29.97"
  timeline::RationalTime frameDuration;
};
// 23.976, 24, 25, 29.97, 30, 50, 59.94, 60 and 120 frames a second.
[[nodiscard]] const std::array<FrameRatePreset, 9>& projectFrameRates();

// The first ratio preset whose width over height lies within 0.000001 of the canvas's, or none.
[[nodiscard]] std::optional<std::string_view> canvasRatioLabel(const execution::ProjectCanvas& canvas) noexcept;

struct ProjectCanvasLabel {
  // The ratio preset's label, else "Custom" (localised).
  [[nodiscard]] static QString label(const execution::ProjectCanvas& canvas, const QWidget* context);
};

}  // namespace velmor::features::properties
