#pragma once
// GestureTracker: raw pointers in, scale gestures and taps out, by the timeline's gesture rules.
//
// A one-pointer drag is a scale gesture of one pointer (scale stays 1); two touches, or a trackpad
// gesture, make one of two. A gesture starts once its focal point has moved beyond the slop (2 px
// for a mouse or pen, 18 for touch) or the scale has changed; a change in the number of pointers
// ends a running gesture and starts it again from the new focal point and span. A pointer that goes
// up before any gesture started, with no other pointer seen, is a tap. Pure and synchronous.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace velmor::timeline_ui {

struct TimelinePoint;

enum class TimelinePointerKind : std::uint8_t { mouse, pen, touch, trackpad };

class GestureTracker {
 public:
  struct Point {
    double x = 0;
    double y = 0;
  };
  struct Callbacks {
    std::function<void(Point focal, int pointers)> scaleStart;
    std::function<void(Point focal, double scale, int pointers)> scaleUpdate;
    std::function<void(int pointers)> scaleEnd;
    std::function<void(Point position)> tapUp;
  };

  static constexpr double kPreciseSlop = 2;
  static constexpr double kTouchSlop = 18;

  explicit GestureTracker(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

  void down(std::int64_t pointer, Point position, TimelinePointerKind kind);
  void move(std::int64_t pointer, Point position);
  void up(std::int64_t pointer, Point position);
  // Forgets every pointer without ending the gesture (the caller cancels it).
  void cancel() noexcept;

  // A trackpad pan or pinch: two pointers at the focal point, moved and scaled as a whole.
  void trackpadBegin(Point focal);
  void trackpadPan(double dx, double dy);
  // Multiplies the gesture's scale by factor.
  void trackpadScale(double factor);
  void trackpadEnd();

  [[nodiscard]] bool started() const noexcept { return started_; }
  [[nodiscard]] int pointerCount() const noexcept;

 private:
  struct Tracked {
    Point position;
    TimelinePointerKind kind;
  };
  [[nodiscard]] Point focal() const;
  [[nodiscard]] double span() const;
  [[nodiscard]] double scale() const;
  void restart();
  void advance();

  Callbacks callbacks_;
  std::map<std::int64_t, Tracked> pointers_;
  std::optional<Point> trackpad_;
  double trackpadScale_ = 1;
  Point initialFocal_;
  double initialSpan_ = 0;
  bool started_ = false;
  bool tapPossible_ = false;
  double slop_ = kPreciseSlop;
};

}  // namespace velmor::timeline_ui
