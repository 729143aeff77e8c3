#pragma once
// The picture panel's two arrangements of one set of controls, chosen by the theme's control
// density. Desktop: titled groups; the alignment buttons in one row inside Position; the scale key
// among the Scale group's title actions and the aspect lock at the end of the W and H row. Touch:
// plain sections; an Alignment section whose two button groups share a row from 200 pixels of width
// on and stack below that; X and Y, W and H side by side from 240 pixels of the pair's width on and
// one above the other below that, each pair with its key button after it; the aspect lock beside
// the Scale title. The controls belong to the panel: an arrangement only holds them, and gives them
// back before it goes.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "panel_support.hpp"
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::properties {
class PropertyNumberInput;
}

namespace velmor::features::properties::detail {

inline constexpr int kPairThreshold = 240;
inline constexpr int kAlignmentThreshold = 200;

// What the arrangements place, built once by the panel.
struct PicturePieces {
  QWidget* strip = nullptr;  // the keyframe strip's section: the animation variant only
  const std::map<std::string, PropertyNumberInput*>* fields = nullptr;
  std::array<WidgetSlot*, 4> keys{};  // position, rotation, scale, corner radius
  std::array<QWidget*, 4> tools{};    // the same channels' key tools
  WidgetSlot* lock = nullptr;
  WidgetSlot* corners = nullptr;
  QWidget* distortion = nullptr;
  QWidget* strokes = nullptr;
  QWidget* effects = nullptr;
  QWidget* error = nullptr;
  // A press of an alignment button; none: no alignment buttons (the animation variant).
  std::function<void(editor::CanvasAlignment)> align;
};

struct PictureArrangement {
  QWidget* content = nullptr;  // every section, top to bottom
  QWidget* cornerPairs = nullptr;
  std::vector<ui::AppStyledButton*> alignButtons;
  bool desktop = true;
};

// Built under `context`'s theme texts; the caller places `content`.
[[nodiscard]] PictureArrangement arrangePicture(const PicturePieces& pieces, bool desktop, QWidget* context);
// Takes the pieces out of an arrangement into `holder`, so the arrangement can go without them.
void releasePieces(const PicturePieces& pieces, QWidget* holder);

}  // namespace velmor::features::properties::detail
