#pragma once
// The editor's layout rules, as pure functions of their arguments.
//
// `decideEditorLayout` picks what the editor shows for a width: the media panel docked on the
// left (from 582 wide), the properties panel docked on the right (562, or 824 beside the media
// panel), and which one, if any, lies over the right edge instead. `expandedEditorGeometry`
// places the docked layout's areas and its three resize handles in a width and height.

#include <cstdint>
#include <optional>

#include <QtCore/QRectF>

namespace velmor::features::editor {

enum class EditorTool : std::uint8_t { media, properties };

struct EditorLayoutInputs {
  double width = 0;
  bool mediaWanted = true;
  bool propertiesOpen = false;
  bool desktopToolChosen = false;
  EditorTool desktopTool = EditorTool::properties;
};

struct EditorLayoutDecision {
  bool mediaDocked = false;
  bool propertiesDocked = false;
  // The panel laid over the right edge, none when everything wanted is docked.
  std::optional<EditorTool> tool;
  friend bool operator==(const EditorLayoutDecision&, const EditorLayoutDecision&) = default;
};

inline constexpr double kMediaDockWidth = 582;
inline constexpr double kPropertiesDockWidth = 562;
inline constexpr double kSidePanelSpan = 262;

[[nodiscard]] EditorLayoutDecision decideEditorLayout(const EditorLayoutInputs& inputs) noexcept;

struct ExpandedEditorGeometry {
  static constexpr double kGap = 2;
  static constexpr double kPropertiesWidth = 240;
  static constexpr double kDefaultMediaWidth = 260;
  static constexpr double kMediaMinimum = 220;
  static constexpr double kPreviewMinimum = 320;
  static constexpr double kHandleThickness = 10;

  double timelineHeight = 0;
  double mediaMinimum = 0;
  double mediaMaximum = 0;
  // 0 while media is not shown.
  double mediaWidth = 0;
  // 0 while properties are not shown.
  double propertiesWidth = 0;
  QRectF media;
  QRectF preview;
  QRectF propertiesDivider;
  QRectF properties;
  QRectF timeline;
  // Empty while media is not shown.
  QRectF mediaHandle;
  QRectF timelineHandle;
  QRectF junction;
};

// The stored sizes may be none: the media panel is then 260 wide and the timeline takes the
// shell's default share of the height.
[[nodiscard]] ExpandedEditorGeometry expandedEditorGeometry(double width, double height, bool mediaShown,
                                                            bool propertiesShown, std::optional<double> mediaWidth,
                                                            std::optional<double> timelineHeight) noexcept;

}  // namespace velmor::features::editor
