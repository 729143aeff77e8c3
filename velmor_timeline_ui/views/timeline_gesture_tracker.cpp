/*
 * Turns raw pointer positions and trackpad steps into gesture callbacks: a start, updates with the
 * focal point and the scale since the start, and an end, or else a single tap. When a pointer
 * joins or one of several lifts, restart() takes a new baseline, and advance() compares the
 * present positions with it. A trackpad gesture replaces the pointers and reports two fingers. An
 * id must go through down() before move() or up(), which ignore unknown ids.
 */
#include <velmor_timeline_ui/timeline_gesture_tracker.hpp>

#include <cmath>

namespace velmor::timeline_ui {

int GestureTracker::pointerCount() const noexcept { return trackpad_ ? 2 : static_cast<int>(pointers_.size()); }

GestureTracker::Point GestureTracker::focal() const {
  if (trackpad_) return *trackpad_;
  Point sum;
  for (const auto& [id, p] : pointers_) {
    sum.x += p.position.x;
    sum.y += p.position.y;
  }
  const auto n = static_cast<double>(std::max<std::size_t>(pointers_.size(), 1));
  return {sum.x / n, sum.y / n};
}

// The mean distance of the pointers from their focal point. Two at x = 0 and 100 give 50; spread
// to 0 and 200 they give 100, so scale() is 2.
double GestureTracker::span() const {
  if (pointers_.size() < 2) return 0;
  const Point c = focal();
  double total = 0;
  for (const auto& [id, p] : pointers_) total += std::hypot(p.position.x - c.x, p.position.y - c.y);
  return total / static_cast<double>(pointers_.size());
}

double GestureTracker::scale() const {
  if (trackpad_) return trackpadScale_;
  return initialSpan_ > 0 ? span() / initialSpan_ : 1;
}

void GestureTracker::restart() {
  if (started_) {
    started_ = false;
    if (callbacks_.scaleEnd) callbacks_.scaleEnd(pointerCount());
  }
  initialFocal_ = focal();
  initialSpan_ = span();
  trackpadScale_ = 1;
}

void GestureTracker::advance() {
  if (pointerCount() == 0) return;
  const Point f = focal();
  if (!started_) {
    const double moved = std::hypot(f.x - initialFocal_.x, f.y - initialFocal_.y);
    if (moved <= slop_ && std::abs(scale() - 1) <= 1e-6) return;
    started_ = true;
    tapPossible_ = false;
    // The start carries the baseline point and the update below follows at once with the present
    // one, so the travel inside the slop is not lost.
    if (callbacks_.scaleStart) callbacks_.scaleStart(initialFocal_, pointerCount());
  }
  if (callbacks_.scaleUpdate) callbacks_.scaleUpdate(f, scale(), pointerCount());
}

void GestureTracker::down(std::int64_t pointer, Point position, TimelinePointerKind kind) {
  const bool first = pointers_.empty() && !trackpad_;
  pointers_[pointer] = Tracked{position, kind};
  tapPossible_ = first;
  if (first) slop_ = kind == TimelinePointerKind::touch ? kTouchSlop : kPreciseSlop;
  const bool wasStarted = started_;
  restart();
  // A pointer joining a running gesture starts it again at once.
  if (wasStarted) {
    started_ = true;
    if (callbacks_.scaleStart) callbacks_.scaleStart(initialFocal_, pointerCount());
  }
}

void GestureTracker::move(std::int64_t pointer, Point position) {
  auto found = pointers_.find(pointer);
  if (found == pointers_.end()) return;
  found->second.position = position;
  advance();
}

void GestureTracker::up(std::int64_t pointer, Point position) {
  auto found = pointers_.find(pointer);
  if (found == pointers_.end()) return;
  found->second.position = position;
  // Decided before the pointer is erased, since a tap needs it to be the one pointer left and no
  // gesture to have started.
  const bool tap = tapPossible_ && !started_ && pointers_.size() == 1;
  pointers_.erase(found);
  if (pointers_.empty()) {
    if (started_) {
      started_ = false;
      if (callbacks_.scaleEnd) callbacks_.scaleEnd(0);
    } else if (tap && callbacks_.tapUp) {
      callbacks_.tapUp(position);
    }
    tapPossible_ = false;
    return;
  }
  const bool wasStarted = started_;
  // With fingers at 0 and 100, lifting the second moves the focal point from 50 to 0. The new
  // baseline keeps that jump from counting as a movement.
  restart();
  if (wasStarted) {
    started_ = true;
    if (callbacks_.scaleStart) callbacks_.scaleStart(initialFocal_, pointerCount());
  }
}

// Drops everything without a callback, so later moves and releases of pointers still held are
// ignored until they go down again.
void GestureTracker::cancel() noexcept {
  pointers_.clear();
  trackpad_.reset();
  started_ = false;
  tapPossible_ = false;
}

void GestureTracker::trackpadBegin(Point focal) {
  pointers_.clear();
  trackpad_ = focal;
  tapPossible_ = false;
  initialFocal_ = focal;
  trackpadScale_ = 1;
  started_ = true;
  if (callbacks_.scaleStart) callbacks_.scaleStart(focal, 2);
}

void GestureTracker::trackpadPan(double dx, double dy) {
  if (!trackpad_) return;
  trackpad_->x += dx;
  trackpad_->y += dy;
  if (callbacks_.scaleUpdate) callbacks_.scaleUpdate(*trackpad_, trackpadScale_, 2);
}

void GestureTracker::trackpadScale(double factor) {
  if (!trackpad_ || !std::isfinite(factor) || !(factor > 0)) return;
  trackpadScale_ *= factor;
  if (callbacks_.scaleUpdate) callbacks_.scaleUpdate(*trackpad_, trackpadScale_, 2);
}

void GestureTracker::trackpadEnd() {
  if (!trackpad_) return;
  trackpad_.reset();
  started_ = false;
  if (callbacks_.scaleEnd) callbacks_.scaleEnd(0);
}

}  // namespace velmor::timeline_ui
