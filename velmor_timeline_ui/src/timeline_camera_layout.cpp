// The controller's camera: the limits every camera passes, viewport configuration and first
// placement, panning, zooming, fitting and paging during playback.
#include <algorithm>
#include <cmath>
#include <limits>

#include "timeline_view_drags.hpp"
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {

namespace {

// Held as a double so that the seconds computed in overviewSecondsFor keep their fraction; an
// integer division would cut it off.
constexpr double kTicksPerSecond = 1'411'200'000.0;
// Twenty seconds across the width: an empty timeline's first zoom and fit span.
constexpr std::int64_t kEmptySpanTicks = 28'224'000'000;
// Fitting and the zoom-out limit leave a quarter of the content's length free, so 60 seconds of
// content are fitted as 75.
constexpr double kContentMargin = 1.25;
// The deepest zoom draws one frame 32 pixels wide, whatever the frame length is.
constexpr double kMaximumPixelsPerFrame = 32;
constexpr double kFollowTolerance = 0.000001;

// Compares exactly, with no tolerance, so even the smallest change counts as a new camera and is
// published.
bool sameCamera(const TimelineCamera& a, const TimelineCamera& b) noexcept {
  return a.baseTick() == b.baseTick() && a.fractionalTick() == b.fractionalTick() &&
         a.pixelsPerTick() == b.pixelsPerTick() && a.verticalOffset() == b.verticalOffset();
}

// Unlike std::clamp, this accepts low above high, in which case low wins. A NaN value also comes
// out as low.
double clampedOffset(double value, double low, double high) { return std::max(low, std::min(value, high)); }

}  // namespace

// A base before tick 0 becomes exactly tick 0 and its fraction is dropped: base -1 with fraction
// 0.5 gives 0 and 0. Zoom and vertical offset are kept.
TimelineCamera clampTimelineCameraOrigin(const TimelineCamera& camera) {
  if (camera.baseTick() >= 0) return camera;
  return TimelineCamera(0, camera.pixelsPerTick(), 0, camera.verticalOffset());
}

// Applies the limits without touching controller state. The camera comes back unchanged while
// there is no configuration or no usable size. Otherwise the horizontal position is capped on the
// right and the vertical offset is chosen by the placement; a base below zero is left to
// clampTimelineCameraOrigin.
TimelineCamera resolveTimelineCamera(const std::optional<TimelineViewportConfiguration>& configuration,
                                     const TimelineCamera& camera, TimelineCameraPlacement placement,
                                     double primaryBandCentre, double currentVerticalOffset) {
  // The negated comparisons also turn away a NaN size, which a plain test for <= 0 would let
  // through.
  if (!configuration || !(configuration->width > 0) || !(configuration->height > 0)) return camera;
  const TimelineViewportConfiguration& c = *configuration;
  const bool initializeEmpty = placement == TimelineCameraPlacement::initialize && c.contentEndTick == 0;
  const double zoom = initializeEmpty ? c.width / static_cast<double>(kEmptySpanTicks) : camera.pixelsPerTick();
  const double visible = c.width / zoom;
  const double whole = std::ceil(visible);
  // The view may run half a screen past the content's end. With an end of 1000 and 400.5 ticks
  // visible, half rounds up to 201 and the limit is 1201. Without content the limit stays 0, which
  // pins the camera to the start.
  std::int64_t limit = 0;
  if (c.contentEndTick != 0) {
    const double half = std::ceil(visible / 2);
    const auto room = static_cast<double>(std::numeric_limits<std::int64_t>::max() - c.contentEndTick);
    limit = c.contentEndTick + static_cast<std::int64_t>(std::min(half, room));
  }
  const auto limitTicks = static_cast<double>(limit);
  // Base and fraction together put the right edge on the limit. In the example whole is 401, so
  // the largest base is 800 and the largest fraction 0.5, and 800.5 + 400.5 is 1201. When the
  // limit is less than one screen, both are 0.
  const auto largestBase = static_cast<std::int64_t>(std::max(0.0, limitTicks - whole));
  const double largestFraction = limitTicks < whole ? 0 : whole - visible;
  const bool reset = placement == TimelineCameraPlacement::resetPrimary || initializeEmpty;
  // Base and fraction are compared as a pair; the fraction matters only when the bases are equal.
  const bool beyond = camera.baseTick() > largestBase ||
                      (camera.baseTick() == largestBase && camera.fractionalTick() > largestFraction);
  double offset = 0;
  if (placement != TimelineCameraPlacement::preserve) {
    // Any placement other than preserve puts the centre of the primary band in the middle of the
    // height.
    offset = primaryBandCentre - c.height / 2;
  } else if (c.bottom - c.top > c.height) {
    // Content taller than the view scrolls between its top edge and its bottom edge.
    offset = clampedOffset(camera.verticalOffset(), c.top, c.bottom - c.height);
  } else {
    // Content that fits keeps the current offset and ignores the requested one, so vertical
    // panning does not move it. The bounds swap roles here: with top 0, bottom 200 and height 500
    // the offset stays within -300 to 0, which keeps all the content in view.
    offset = clampedOffset(currentVerticalOffset, c.bottom - c.height, c.top);
  }
  if (reset) return TimelineCamera(0, zoom, 0, offset);
  // For a tiny visible span, whole - visible can round up to 1, so the fraction is held just below
  // 1 and stays a part of one tick.
  if (beyond)
    return TimelineCamera(largestBase, zoom, std::clamp(largestFraction, 0.0, std::nextafter(1.0, 0.0)), offset);
  return TimelineCamera(camera.baseTick(), zoom, camera.fractionalTick(), offset);
}

// Hands the live camera's vertical offset along beside the requested camera, because content that
// fits the height keeps the live one.
TimelineCamera TimelineViewController::resolveCamera(const TimelineCamera& camera, TimelineCameraPlacement placement) {
  const double centre = static_cast<double>(geometry_.primaryHeight()) / 2 + 48;
  return resolveTimelineCamera(viewportConfiguration_, camera, placement, centre, camera_.verticalOffset());
}

void TimelineViewController::setCamera(const TimelineCamera& camera) {
  applyCamera(resolveCamera(clampTimelineCameraOrigin(camera)));
}

// An equal camera is dropped without a notification. The pending flag is cleared because the
// change is published right here; otherwise reconcileViewport would publish it a second time.
void TimelineViewController::applyCamera(const TimelineCamera& camera) {
  if (sameCamera(camera, camera_)) return;
  camera_ = camera;
  cameraPublicationPending_ = false;
  publishCameraChange();
}

// A playhead change that was held back goes out first. A running drag is then fed its last pointer
// input again, because the same screen position means another tick under the new camera. Without a
// drag, a viewport notification is enough.
void TimelineViewController::publishCameraChange() {
  if (playheadPublicationPending_) {
    playheadPublicationPending_ = false;
    playheadChanges_.notifyListeners();
  }
  if (activeKeyframeDrag_) {
    const auto [pointer, viewport] = activeKeyframeDrag_->lastInput();
    updateDrag(pointer, viewport);
  } else if (activeTrim_) {
    const auto [pointer, viewport] = activeTrim_->lastInput();
    updateDrag(pointer, viewport);
  } else if (activeDrag_) {
    const auto [pointer, viewport] = activeDrag_->lastInput();
    updateDrag(pointer, viewport);
  } else {
    notifyViewport();
  }
}

void TimelineViewController::panBy(double horizontalPixels, double verticalPixels) {
  // NaN counts as a move, so the camera reports it.
  if (horizontalPixels == 0 && verticalPixels == 0) return;
  setCamera(camera_.panBy(horizontalPixels, verticalPixels));
}

// Zooms around the anchor first, then pans by the pointer's movement. A pointer going from x 100
// to 130 pans by -30, so the content moves with it. The limits are applied once, to the combined
// result.
void TimelineViewController::navigate(TimelinePoint previous, TimelinePoint current,
                                      const TimelineViewportRect& viewport, bool anchorToPlayhead, double scale) {
  // Zero, negative, infinite and NaN scales throw before the camera is touched.
  if (!std::isfinite(scale) || !(scale > 0)) {
    throw timeline::ArgumentFailure("scale", "must be finite and positive", std::to_string(scale));
  }
  double zoom = camera_.pixelsPerTick();
  // A scale of exactly 1 skips the clamp, so a plain pan keeps the zoom even if it lies outside
  // the current range.
  if (scale != 1) zoom = std::clamp(zoom * scale, minimumPixelsPerTick(viewport.width()), maxPixelsPerTick());
  const double anchor = anchorToPlayhead ? zoomAnchor(viewport) : previous.x;
  const TimelineCamera zoomed = camera_.zoomAt(viewport, zoom, anchor);
  setCamera(zoomed.panBy(previous.x - current.x, previous.y - current.y));
}

// The playhead is the anchor while it is on screen, both edges included; otherwise the middle of
// the view is.
double TimelineViewController::zoomAnchor(const TimelineViewportRect& viewport) const {
  const double x = camera_.screenXForTick(playheadTick_, viewport);
  return x >= 0 && x <= viewport.width() ? x : viewport.width() / 2;
}

double TimelineViewController::maxPixelsPerTick() const {
  return kMaximumPixelsPerFrame / static_cast<double>(frameTicks());
}

// The widest view spans maximumVisibleSeconds. The width counts as at least 1 pixel, which keeps
// the zoom above zero, and the result never exceeds maxPixelsPerTick, as the std::clamp calls
// using both need ordered bounds.
double TimelineViewController::minimumPixelsPerTick(double viewportWidth) {
  const double span = static_cast<double>(maximumVisibleSeconds()) * kTicksPerSecond;
  return std::min(maxPixelsPerTick(), std::max(viewportWidth, 1.0) / span);
}

std::int64_t TimelineViewController::maximumVisibleSeconds() { return overviewSecondsFor(contentEndTick()); }

// Rounds the content's length plus margin up to a fixed step, so the zoom-out limit changes in
// jumps and not with every edit. 480 seconds need exactly 600 and get 600; 600 seconds need 750
// and get 1800.
std::int64_t TimelineViewController::overviewSecondsFor(std::int64_t endTick) {
  if (endTick < 0) throw timeline::ArgumentFailure("endTick", "must be non-negative", std::to_string(endTick));
  const double seconds = static_cast<double>(endTick) / kTicksPerSecond * kContentMargin;
  for (const std::int64_t step : {600, 1'800, 3'600, 7'200, 14'400}) {
    if (static_cast<double>(step) >= seconds) return step;
  }
  // Beyond four hours the step doubles from eight: 30,000 seconds of content need 37,500 and get
  // 57,600.
  std::int64_t step = 28'800;
  while (static_cast<double>(step) < seconds) step *= 2;
  return step;
}

std::int64_t TimelineViewController::navigationContentEndTick() {
  const std::int64_t end = contentEndTick();
  return std::max<std::int64_t>(0, navigationEndTick_ ? std::max(end, *navigationEndTick_) : end);
}

// Shows the whole content from tick 0 and keeps the vertical offset. With 60 seconds of content in
// 1500 pixels the span is 75 seconds, which gives 20 pixels per second.
void TimelineViewController::fitTimeline() {
  if (!viewportConfiguration_ || !(viewportConfiguration_->width > 0)) return;
  const std::int64_t end = contentEndTick();
  const double span = end >= 1 ? static_cast<double>(end) * kContentMargin : static_cast<double>(kEmptySpanTicks);
  cancelDrag();
  const double width = viewportConfiguration_->width;
  const double zoom = std::clamp(width / span, minimumPixelsPerTick(width), maxPixelsPerTick());
  setCamera(TimelineCamera(0, zoom, 0, camera_.verticalOffset()));
}

// Turns pages by whole widths and leaves the view alone during a drag or scrubbing. In a width of
// 1000, a playhead at x 2500 pans by 2000 and lands at 500; one at -300 pans by -1000 and lands at
// 700, unless the camera limits stop it earlier.
void TimelineViewController::followPlayback() {
  if (!viewportConfiguration_ || !(viewportConfiguration_->width > 0) || interactionInProgress() || scrubbing_) return;
  const double width = viewportConfiguration_->width;
  const TimelineViewportRect viewport(width, std::max(viewportConfiguration_->height, 0.0));
  const double x = camera_.screenXForTick(playheadTick_, viewport);
  // After a page turn, rounding can leave the playhead a hair left of 0. Without the tolerance
  // that would turn the page back.
  if (x > -kFollowTolerance && x < width) return;
  setCamera(camera_.panBy(std::floor(x / width) * width));
}

// Only records the new values and marks them dirty; prepareViewport applies them. An equal
// configuration leaves the flag alone.
void TimelineViewController::configureViewport(std::int64_t contentEndTick, double bottom, double height, double top,
                                               double width) {
  const TimelineViewportConfiguration next{bottom, contentEndTick, height, top, width};
  if (viewportConfiguration_ && *viewportConfiguration_ == next) return;
  viewportConfiguration_ = next;
  viewportDirty_ = true;
}

// A drag begun before the first placement was measured against a camera that is about to be
// replaced, so it is dropped. The playhead goes back to the keyframe drag's initial tick, which
// has to be read before discardDrag. The two flags leave the notifications to publishCameraChange.
void TimelineViewController::discardForFirstPlacement() {
  if (!interactionInProgress()) return;
  if (activeKeyframeDrag_) playheadTick_ = activeKeyframeDrag_->initialTick();
  discardDrag();
  dragRejection_.reset();
  playheadPublicationPending_ = true;
  cameraPublicationPending_ = true;
}

void TimelineViewController::prepareViewport() {
  // The dirty flag stays set while the size is unusable, so the placement still happens once a
  // real size arrives.
  if (!viewportDirty_ || !viewportConfiguration_ || !(viewportConfiguration_->width > 0) ||
      !(viewportConfiguration_->height > 0)) {
    return;
  }
  viewportDirty_ = false;
  const bool first = !viewportInitialized_;
  if (first) {
    viewportInitialized_ = true;
    discardForFirstPlacement();
  }
  // Only the first usable size centres the primary band; later ones keep the position within the
  // limits. The camera is stored without notifying, and the pending flag leaves that to
  // reconcileViewport.
  const TimelineCamera resolved =
      resolveCamera(camera_, first ? TimelineCameraPlacement::initialize : TimelineCameraPlacement::preserve);
  if (!sameCamera(resolved, camera_)) {
    camera_ = resolved;
    cameraPublicationPending_ = true;
  }
}

void TimelineViewController::reconcileViewport() {
  prepareViewport();
  if (!cameraPublicationPending_) return;
  // Cleared before publishing, so a listener that calls back in here does not publish the same
  // change again.
  cameraPublicationPending_ = false;
  publishCameraChange();
}

void TimelineViewController::restoreViewState(const TimelineCamera& camera, std::int64_t playheadTick) {
  playheadTick_ = std::max<std::int64_t>(0, playheadTick);
  camera_ = clampTimelineCameraOrigin(camera);
  // Marking the view as initialized makes the next prepareViewport preserve the restored camera; a
  // first placement would centre it again. The dirty flag still has the limits applied to it.
  viewportInitialized_ = true;
  viewportDirty_ = true;
  notifyListeners();
}

}  // namespace velmor::timeline_ui
