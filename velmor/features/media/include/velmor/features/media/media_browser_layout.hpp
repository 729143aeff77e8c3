#pragma once
// The media pane's arithmetic, apart from its widgets: the body's columns, tile widths and row
// extents, the scroll offset of a browse anchor and the anchor at an offset, the filter row by its
// width, and the resource tabs' wheel and reveal offsets. Every position follows from an index and
// these numbers alone: nothing is measured from a laid-out child.

#include <optional>

namespace velmor::features::media {

struct MediaBodyInput {
  double width = 0;          // W, the body's width
  bool desktop = true;       // desktop presentation, else touch
  bool compact = false;      // read only when not desktop
  bool grid = true;          // grid layout, else list
  double extent = 120;       // E, the grid size's tile extent (desktop)
  double lineHeight = 14.4;  // L, one line of the small body style (touch)
  double labelHeight = 32;   // G, `DesktopMediaAssetTile.gridLabelHeight` (desktop)
};

struct MediaBodyMetrics {
  double gap = 8;         // b, between columns (and rows on the desktop)
  double padding = 16;    // p, on every side
  double innerWidth = 1;  // d
  int columns = 1;        // n
  double tileWidth = 1;   // w
  double rowExtent = 1;   // R: a grid row, or a list item without its gap
  double rowGap = 8;      // between grid rows
  // Top of one row to the top of the next: R + b on the desktop, the extent and its gap otherwise.
  [[nodiscard]] double stride() const noexcept { return rowExtent + rowGap; }
};

[[nodiscard]] MediaBodyMetrics mediaBodyMetrics(const MediaBodyInput& input) noexcept;

// The grid's rows for `count` items, or the list's items.
[[nodiscard]] int mediaRowCount(int count, int columns) noexcept;
// The content's height: padding above and below, every row with its gap but the grid's last.
[[nodiscard]] double mediaContentHeight(int count, int columns, const MediaBodyMetrics& metrics, bool grid,
                                        bool desktop) noexcept;

// The desktop offset that shows the anchored asset's row at the top, `fraction` of it scrolled
// past: 0 without an anchor (index < 0) or at the very top, else (row + fraction)·S + 16, clamped
// to [0, largest offset]; S = R + 8.
[[nodiscard]] double mediaAnchorOffset(int index, int columns, double fraction, int count, double rowExtent,
                                       double viewportHeight, bool grid) noexcept;
// The largest desktop offset: N·S + 32 − (8 in a grid of rows) − H, never below 0.
[[nodiscard]] double mediaLargestOffset(int count, int columns, double rowExtent, double viewportHeight,
                                        bool grid) noexcept;

struct MediaAnchorPosition {
  int index = 0;        // of the top visible row's first asset
  double fraction = 0;  // of that row scrolled past
  friend bool operator==(const MediaAnchorPosition&, const MediaAnchorPosition&) = default;
};
// The anchor at a desktop offset: x = max(0, (offset − 16) / S), its whole rows and the rest.
// None when there is no asset.
[[nodiscard]] std::optional<MediaAnchorPosition> mediaAnchorAt(double offset, double stride, int columns,
                                                               int count) noexcept;

// The filter row at width W: the magnifier from 160 on, the three menus apart from 400 on (one
// combined menu below).
struct MediaFilterRowLayout {
  bool magnifier = true;
  bool separateMenus = true;
  friend bool operator==(const MediaFilterRowLayout&, const MediaFilterRowLayout&) = default;
};
[[nodiscard]] constexpr MediaFilterRowLayout mediaFilterRowLayout(double width) noexcept {
  return {width >= 160, width >= 400};
}

// A wheel over the tab row: the vertical delta, else the horizontal one; the offset it leads to,
// clamped to [0, maxOffset], only when that differs from `offset` (the row claims the event then).
[[nodiscard]] std::optional<double> tabWheelTarget(double offset, double maxOffset, double deltaX,
                                                   double deltaY) noexcept;

// The offset that shows the selected tab: the first tab at the start, the last at the end; any
// other scrolled into view, first to the trailing edge when it lies beyond it, then to the leading
// edge when it lies before it.
struct TabRevealInput {
  double offset = 0;
  double maxOffset = 0;
  double viewport = 0;
  double tabStart = 0;
  double tabEnd = 0;
  bool first = false;
  bool last = false;
};
[[nodiscard]] double tabRevealOffset(const TabRevealInput& input) noexcept;

}  // namespace velmor::features::media
