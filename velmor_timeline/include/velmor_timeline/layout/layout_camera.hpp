#pragma once
// The timeline's viewport arithmetic: the viewport rectangle, the camera that maps ticks and world
// depth to screen pixels and back, the fixed band metrics of the primary storyline and transitions,
// and the tick range a viewport shows.
//
// All are immutable values; every operation is constant time. The camera keeps its left edge as a
// whole tick plus a fraction in [0, 1), so positions far out on the timeline (10^15 ticks) keep
// sub-pixel precision that one double could not. Validation fails with ArgumentFailure (named where
// the argument has a name); arithmetic leaving its range fails with LayoutNumericOverflow.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <velmor_timeline/engine/handles.hpp>

namespace velmor::timeline::layout {

// The viewport in logical pixels; left and top are always 0.
class TimelineViewportRect {
 public:
  // ArgumentFailure "viewport coordinates must be finite", then "viewport dimensions must be
  // non-negative".
  TimelineViewportRect(double width, double height);

  [[nodiscard]] static constexpr double left() noexcept { return 0; }
  [[nodiscard]] static constexpr double top() noexcept { return 0; }
  [[nodiscard]] double width() const noexcept { return width_; }
  [[nodiscard]] double height() const noexcept { return height_; }

 private:
  double width_;
  double height_;
};

// The ticks [start, end] a viewport shows; start <= end.
struct ViewportTickRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  // "ViewportTickRange(0, 100)".
  [[nodiscard]] std::string toString() const;
  friend constexpr bool operator==(const ViewportTickRange&, const ViewportTickRange&) noexcept = default;
};

class TimelineCamera {
 public:
  // 60 pixels per second, the first camera of a sequence.
  static constexpr double kDefaultPixelsPerTick = 60.0 / 1'411'200'000.0;

  // ArgumentFailure named "fractionalTick" "must be finite in [0, 1)", "pixelsPerTick" "must be
  // finite and positive", "verticalOffset" "must be finite".
  TimelineCamera(std::int64_t baseTick, double pixelsPerTick, double fractionalTick = 0, double verticalOffset = 0);

  [[nodiscard]] std::int64_t baseTick() const noexcept { return baseTick_; }
  [[nodiscard]] double fractionalTick() const noexcept { return fractionalTick_; }
  [[nodiscard]] double pixelsPerTick() const noexcept { return pixelsPerTick_; }
  [[nodiscard]] double verticalOffset() const noexcept { return verticalOffset_; }

  [[nodiscard]] double screenXForTick(std::int64_t tick, const TimelineViewportRect& viewport) const;
  // Rounded half away from zero.
  [[nodiscard]] std::int64_t tickAtScreenX(const TimelineViewportRect& viewport, double screenX) const;
  [[nodiscard]] double screenYForWorld(const TimelineViewportRect& viewport, double worldY) const;
  [[nodiscard]] double worldYForScreen(const TimelineViewportRect& viewport, double screenY) const;
  // Saturates at the 64-bit limits instead of failing.
  [[nodiscard]] ViewportTickRange visibleTicks(const TimelineViewportRect& viewport, double overscanPixels = 0) const;
  // A positive dx moves the view later in time.
  [[nodiscard]] TimelineCamera panBy(double horizontalPixels, double verticalPixels = 0) const;
  // The tick under screenX stays under it.
  [[nodiscard]] TimelineCamera zoomAt(const TimelineViewportRect& viewport, double pixelsPerTick, double screenX) const;

  friend bool operator==(const TimelineCamera&, const TimelineCamera&) = default;

 private:
  struct Unchecked {};
  TimelineCamera(Unchecked, std::int64_t baseTick, double fractionalTick, double pixelsPerTick, double verticalOffset)
      : baseTick_(baseTick),
        fractionalTick_(fractionalTick),
        pixelsPerTick_(pixelsPerTick),
        verticalOffset_(verticalOffset) {}
  static void checkScale(double value);
  // The camera at left edge baseTick + fraction, normalised to a fraction in [0, 1).
  [[nodiscard]] TimelineCamera shifted(double fraction, double pixelsPerTick, double verticalOffset) const;

  std::int64_t baseTick_;
  double fractionalTick_;
  double pixelsPerTick_;
  double verticalOffset_;
};

// The fixed vertical metrics of the primary band and the transition band of one sequence.
class TimelineViewportGeometry {
 public:
  static constexpr std::int64_t kPrimaryTop = 48;
  static constexpr std::int64_t kPrimaryClipHeight = 76;
  static constexpr std::int64_t kPrimaryMinimumHeight = 88;
  static constexpr std::int64_t kHeaderHeight = 16;
  static constexpr std::int64_t kTransitionHeight = 88;

  // ArgumentFailure "viewport band heights must be positive" below 88; LayoutNumericOverflow when a
  // band's bottom leaves the 64-bit range.
  TimelineViewportGeometry(std::span<const ElementHandle> headedOwners, std::int64_t primaryHeight,
                           std::int64_t transitionTop);

  [[nodiscard]] static constexpr std::int64_t primaryTop() noexcept { return kPrimaryTop; }
  [[nodiscard]] std::int64_t primaryHeight() const noexcept { return primaryHeight_; }
  [[nodiscard]] std::int64_t transitionTop() const noexcept { return transitionTop_; }
  [[nodiscard]] static constexpr std::int64_t transitionHeight() noexcept { return kTransitionHeight; }
  [[nodiscard]] bool isHeaded(ElementHandle owner) const { return headedOwners_->contains(owner.packedKey()); }
  [[nodiscard]] std::size_t headedOwnerCount() const noexcept { return headedOwners_->size(); }

  // 16 for a headed owner, else 0 (also without an owner).
  [[nodiscard]] std::int64_t headerHeightFor(const ElementHandle* owner) const {
    return owner != nullptr && isHeaded(*owner) ? kHeaderHeight : 0;
  }
  [[nodiscard]] std::int64_t primaryClipHeightFor(const ElementHandle* owner) const {
    return headerHeightFor(owner) + kPrimaryClipHeight;
  }
  // The clip's bottom lies 6 pixels above the band's bottom.
  [[nodiscard]] std::int64_t primaryClipTop() const noexcept { return primaryHeight_ - 34; }
  // A header grows the clip upwards.
  [[nodiscard]] std::int64_t primaryClipTopFor(const ElementHandle* owner) const {
    return primaryClipTop() - headerHeightFor(owner);
  }

  [[nodiscard]] std::size_t hash() const noexcept;
  friend bool operator==(const TimelineViewportGeometry& a, const TimelineViewportGeometry& b);

 private:
  std::int64_t primaryHeight_;
  std::int64_t transitionTop_;
  std::shared_ptr<const std::unordered_set<std::int64_t>> headedOwners_;
};

namespace detail {
// a + b, saturating at the limit on the side b points to.
[[nodiscard]] std::int64_t clampedInt64Add(std::int64_t a, std::int64_t b) noexcept;
// Half away from zero, saturating; LayoutNumericOverflow "signed 64-bit overflow during " + label for
// a value that is not finite.
[[nodiscard]] std::int64_t roundLayoutCoordinate(std::string_view label, double value);
// tick + fraction rounded half away from zero; fraction in [0, 1).
[[nodiscard]] std::int64_t roundNormalizedTickOffset(std::int64_t tick, double fraction);
}  // namespace detail

}  // namespace velmor::timeline::layout
