/*
 * Divides a clip's rectangle into header, name, preview and waveform areas. The constructor
 * derives each area from the ones before it, in coordinates local to the clip's top left corner,
 * and clamps sizes so that a small clip gets empty areas and not inverted ones. toViewport moves
 * such a local rectangle to the clip's place in the view.
 */
#include <velmor_timeline_ui/timeline_clip_layout.hpp>

#include <algorithm>

namespace velmor::timeline_ui {

namespace {

constexpr double kWaveformStrip = 16;
// The strip shows only under a preview at least this tall.
constexpr double kStripMinimumSpace = 36;
constexpr double kWaveformInset = 2;
constexpr double kWaveformMinimumExtent = 4;

// A background too small for the insets gives an empty rectangle at its corner. Audio-only clips
// keep the full width, so their width is not tested.
TimelineRect waveformIn(const TimelineRect& background, bool audioOnly) {
  const bool tooSmall =
      background.height() <= kWaveformMinimumExtent || (!audioOnly && background.width() <= kWaveformMinimumExtent);
  if (tooSmall) return {background.left, background.top, background.left, background.top};
  if (audioOnly) {
    return {background.left, background.top + kWaveformInset, background.right, background.bottom - kWaveformInset};
  }
  return {background.left + kWaveformInset, background.top + kWaveformInset, background.right - kWaveformInset,
          background.bottom - kWaveformInset};
}

}  // namespace

// Takes a quarter of the width from each side, at most 1 pixel. A clip 2 pixels wide loses 0.5 on
// each side and still shows 1.
TimelineRect TimelineClipLayout::insetBounds(const TimelineRect& rect) noexcept {
  const double inset = std::min(std::max(rect.width(), 0.0) / 4, 1.0);
  return {rect.left + inset, rect.top, rect.right - inset, rect.bottom};
}

TimelineClipLayout::TimelineClipLayout(TimelineRect bounds, double headerHeight, double nameHeight, bool audioOnly,
                                       bool hasVideoAudio)
    : bounds_(bounds) {
  const double w = std::max(bounds.width(), 0.0);
  const double h = std::max(bounds.height(), 0.0);
  const double hh = std::clamp(headerHeight, 0.0, h);
  header_ = {0, 0, w, hh};
  body_ = {0, hh, w, h};
  bodyPaintBounds_ = insetBounds(body_);
  const double n = std::clamp(nameHeight, 0.0, body_.height());
  name_ = {bodyPaintBounds_.left, body_.top, bodyPaintBounds_.right, body_.top + n};
  // With 44 pixels left under the name, the strip takes 16 and the preview 28. With 30 left, s is
  // 0, the preview gets everything and the waveform background has no height.
  const double s = hasVideoAudio && body_.bottom - name_.bottom >= kStripMinimumSpace ? kWaveformStrip : 0;
  preview_ = {bodyPaintBounds_.left, name_.bottom, bodyPaintBounds_.right, body_.bottom - s};
  waveformBackground_ =
      audioOnly ? TimelineRect{bodyPaintBounds_.left, name_.bottom, bodyPaintBounds_.right, body_.bottom}
                : TimelineRect{bodyPaintBounds_.left, body_.bottom - s, bodyPaintBounds_.right, body_.bottom};
  waveform_ = waveformIn(waveformBackground_, audioOnly);
}

TimelineRect TimelineClipLayout::toViewport(const TimelineRect& local) const noexcept {
  return {local.left + bounds_.left, local.top + bounds_.top, local.right + bounds_.left, local.bottom + bounds_.top};
}

}  // namespace velmor::timeline_ui
