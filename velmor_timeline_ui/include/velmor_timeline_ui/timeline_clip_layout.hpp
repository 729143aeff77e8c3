#pragma once
// TimelineClipLayout: one painted timeline item split into its header, body, name, preview and
// waveform rectangles. `bounds` is in viewport pixels; every other rectangle is local to its
// top-left corner and fixed when the layout is built.

#include <velmor_timeline_ui/timeline_viewport.hpp>

namespace velmor::timeline_ui {

class TimelineClipLayout {
 public:
  TimelineClipLayout(TimelineRect bounds, double headerHeight, double nameHeight, bool audioOnly, bool hasVideoAudio);

  // The rectangle less min(max(width, 0) / 4, 1) on its left and right.
  [[nodiscard]] static TimelineRect insetBounds(const TimelineRect& rect) noexcept;

  [[nodiscard]] const TimelineRect& bounds() const noexcept { return bounds_; }
  [[nodiscard]] const TimelineRect& header() const noexcept { return header_; }
  [[nodiscard]] const TimelineRect& body() const noexcept { return body_; }
  [[nodiscard]] const TimelineRect& bodyPaintBounds() const noexcept { return bodyPaintBounds_; }
  [[nodiscard]] const TimelineRect& name() const noexcept { return name_; }
  [[nodiscard]] const TimelineRect& preview() const noexcept { return preview_; }
  [[nodiscard]] const TimelineRect& waveformBackground() const noexcept { return waveformBackground_; }
  [[nodiscard]] const TimelineRect& waveform() const noexcept { return waveform_; }

  // A local rectangle in viewport pixels.
  [[nodiscard]] TimelineRect toViewport(const TimelineRect& local) const noexcept;
  // The centre of the body, local.
  [[nodiscard]] double keyframeCenterX() const noexcept { return (body_.left + body_.right) / 2; }
  [[nodiscard]] double keyframeCenterY() const noexcept { return (body_.top + body_.bottom) / 2; }

 private:
  TimelineRect bounds_;
  TimelineRect header_;
  TimelineRect body_;
  TimelineRect bodyPaintBounds_;
  TimelineRect name_;
  TimelineRect preview_;
  TimelineRect waveformBackground_;
  TimelineRect waveform_;
};

}  // namespace velmor::timeline_ui
