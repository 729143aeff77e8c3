/*
 * Computes the media browser's tile sizes, scroll range and scroll anchors, and the scroll offsets
 * of its tab strip. mediaBodyMetrics derives columns and row sizes from the available width, and
 * the other functions turn item counts and offsets into positions. The anchor functions work with
 * fixed spacing that equals the desktop gap and padding, so those numbers must change together.
 */
#include <velmor/features/media/media_browser_layout.hpp>

#include <algorithm>
#include <cmath>

namespace velmor::features::media {

namespace {

constexpr double kDesktopGap = 8;
constexpr double kDesktopPadding = 16;
constexpr double kListCoverHeight = 46;

}  // namespace

MediaBodyMetrics mediaBodyMetrics(const MediaBodyInput& input) noexcept {
  MediaBodyMetrics m;
  const bool compact = !input.desktop && input.compact;
  m.gap = compact ? 6 : kDesktopGap;
  m.padding = input.desktop ? kDesktopPadding : (compact ? 8 : 12);
  m.innerWidth = std::max(input.width - 2 * m.padding, 1.0);
  if (input.desktop) {
    // Rounding up makes the extent the largest tile width, not the smallest. An inner width of 300
    // with extent 100 gives 308 / 108, rounded up to 3 columns, and tiles of (300 - 16) / 3, about
    // 94.7.
    m.columns = std::max(1, static_cast<int>(std::ceil((m.innerWidth + 8) / (input.extent + 8))));
  } else {
    const double minimum = compact ? 120 : 160;
    m.columns = std::max(1, static_cast<int>(std::ceil((m.innerWidth + m.gap) / (minimum + m.gap))));
  }
  if (!input.grid && !input.desktop) m.columns = 1;
  m.tileWidth = (m.innerWidth - m.gap * (m.columns - 1)) / m.columns;
  if (input.desktop) {
    m.rowGap = m.gap;
    m.rowExtent = input.grid ? (m.tileWidth - 16) * 9.0 / 16.0 + 4 + input.labelHeight + 16
                             : std::max(input.labelHeight + 16, 48.0);
  } else if (input.grid) {
    m.rowGap = compact ? m.gap : 12;
    m.rowExtent = m.tileWidth * 9.0 / 16.0 + (compact ? 6 : 8) + input.lineHeight + 2;
  } else {
    m.rowGap = m.gap;
    m.rowExtent = kListCoverHeight + (compact ? 6 : 8) + input.lineHeight;
  }
  return m;
}

// Integer division rounded up: 7 items in 3 columns give (7 + 2) / 3 = 3 rows.
int mediaRowCount(int count, int columns) noexcept {
  if (count <= 0) return 0;
  const int n = std::max(1, columns);
  return (count + n - 1) / n;
}

double mediaContentHeight(int count, int columns, const MediaBodyMetrics& metrics, bool grid, bool desktop) noexcept {
  const int rows = mediaRowCount(count, grid ? columns : 1);
  if (rows == 0) return 2 * metrics.padding;
  // The desktop list gives every item its gap below it; grids and the touch list only between rows.
  const bool trailingGap = !grid && desktop;
  return 2 * metrics.padding + rows * metrics.stride() - (trailingGap ? 0 : metrics.rowGap);
}

// The 8 is the gap and the 32 is the padding at both ends; a grid has no gap after its last row.
// Ten items in 3 columns with row extent 92 and viewport 300 give 4 * 100 + 32 - 8 - 300 = 124.
double mediaLargestOffset(int count, int columns, double rowExtent, double viewportHeight, bool grid) noexcept {
  const int rows = mediaRowCount(count, columns);
  const double stride = rowExtent + 8;
  return std::max(0.0, rows * stride + 32 - (grid && rows > 0 ? 8 : 0) - viewportHeight);
}

// Reverses mediaAnchorAt, apart from the clamping. Index 6 in 3 columns with fraction 0.5 and row
// extent 92 lies at 2.5 * 100 + 16 = 266, from which mediaAnchorAt finds index 6 and 0.5 again.
double mediaAnchorOffset(int index, int columns, double fraction, int count, double rowExtent, double viewportHeight,
                         bool grid) noexcept {
  const int n = std::max(1, columns);
  const int row = index >= 0 ? index / n : 0;
  const double phi = index >= 0 ? fraction : 0;
  // The very top is offset 0, so the padding above the first row stays in view.
  if (row == 0 && phi == 0) return 0;
  const double offset = (row + phi) * (rowExtent + 8) + 16;
  return std::clamp(offset, 0.0, mediaLargestOffset(count, n, rowExtent, viewportHeight, grid));
}

std::optional<MediaAnchorPosition> mediaAnchorAt(double offset, double stride, int columns, int count) noexcept {
  if (count <= 0 || stride <= 0) return std::nullopt;
  const double x = std::max(0.0, (offset - 16) / stride);
  const double row = std::floor(x);
  const double first = std::max(1, columns) * row;
  // Compared as doubles before the cast, so an offset far past the end gives the last item.
  const int index = first >= count - 1 ? count - 1 : static_cast<int>(first);
  return MediaAnchorPosition{index, x - row};
}

std::optional<double> tabWheelTarget(double offset, double maxOffset, double deltaX, double deltaY) noexcept {
  const double delta = deltaY != 0 ? deltaY : deltaX;
  if (delta == 0) return std::nullopt;
  const double target = std::clamp(offset + delta, 0.0, std::max(0.0, maxOffset));
  if (target == offset) return std::nullopt;
  return target;
}

double tabRevealOffset(const TabRevealInput& input) noexcept {
  const double maximum = std::max(0.0, input.maxOffset);
  if (input.first) return 0;
  if (input.last) return maximum;
  double offset = input.offset;
  if (input.tabEnd > offset + input.viewport) offset = input.tabEnd - input.viewport;
  // Checked last, so a tab wider than the viewport shows its start.
  if (input.tabStart < offset) offset = input.tabStart;
  return std::clamp(offset, 0.0, maximum);
}

}  // namespace velmor::features::media
