#pragma once
// The canvas editing mode of the program preview: at most one clip at a time has its four-corner
// distortion, its masks or its obscure region edited on the picture. The controller holds one
// record; entering any mode ends the one before.

#include <cstdint>

#include <velmor_timeline/model/identifier.hpp>

namespace velmor::preview {

enum class PreviewCanvasEditMode : std::uint8_t { distortion, mask, obscure };

struct PreviewCanvasEditing {
  PreviewCanvasEditMode mode = PreviewCanvasEditMode::distortion;
  timeline::ElementId element;
  // The control that entered the mode, compared by identity; null for none.
  const void* owner = nullptr;
  // Distortion only: a corner drag moves its paired corner mirror-wise.
  bool perspective = false;
};

}  // namespace velmor::preview
