/*
 * Converts between timeline ticks and screen pixels for a camera placed at a whole tick plus a
 * fraction in [0, 1). Projections take the tick difference in integers and only then go to
 * doubles, so distant positions keep their precision. Panning and zooming return a new camera
 * through shifted, which moves whole ticks out of the fraction. The viewport geometry holds band
 * positions and a shared set of owner keys, compared and hashed by content.
 */
#include <velmor_timeline/layout/layout_camera.hpp>

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An integral double converted, saturating at the 64-bit limits; never NaN here.
std::int64_t saturate(double integral) noexcept {
  // As a double this literal is 2^63, one past the largest value, so the comparison has to include
  // equality: casting 2^63 itself would be undefined.
  if (integral >= 9223372036854775807.0) return kMax;
  if (integral <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(integral);
}

std::string valueText(double value) { return fmt::format("{}", value); }

void requireFinite(double value, const char* name) {
  if (!std::isfinite(value)) throw ArgumentFailure(name, "must be finite", valueText(value));
}

// For computed results, where a non-finite value means overflow; requireFinite reports the same
// condition in a caller's argument.
double finiteOr(double value, const char* what) {
  if (!std::isfinite(value)) throwLayoutOverflow(what);
  return value;
}

}  // namespace

TimelineViewportRect::TimelineViewportRect(double width, double height) : width_(width), height_(height) {
  // NaN passes the sign test below, since NaN < 0 is false, so finiteness needs its own check.
  if (!std::isfinite(width) || !std::isfinite(height)) throw ArgumentFailure("viewport coordinates must be finite");
  if (width < 0 || height < 0) throw ArgumentFailure("viewport dimensions must be non-negative");
}

std::string ViewportTickRange::toString() const { return fmt::format("ViewportTickRange({}, {})", start, end); }

TimelineCamera::TimelineCamera(std::int64_t baseTick, double pixelsPerTick, double fractionalTick,
                               double verticalOffset)
    : baseTick_(baseTick),
      fractionalTick_(fractionalTick),
      pixelsPerTick_(pixelsPerTick),
      verticalOffset_(verticalOffset) {
  if (!std::isfinite(fractionalTick) || fractionalTick < 0 || fractionalTick >= 1) {
    throw ArgumentFailure("fractionalTick", "must be finite in [0, 1)", valueText(fractionalTick));
  }
  checkScale(pixelsPerTick);
  requireFinite(verticalOffset, "verticalOffset");
}

// The scale is a divisor in the inverse projection, the visible range, pan and zoom, hence zero is
// refused as well as negatives.
void TimelineCamera::checkScale(double value) {
  if (!std::isfinite(value) || value <= 0) {
    throw ArgumentFailure("pixelsPerTick", "must be finite and positive", valueText(value));
  }
}

double TimelineCamera::screenXForTick(std::int64_t tick, const TimelineViewportRect& viewport) const {
  // Subtracting as integers is exact, whereas doubles lose single ticks beyond 2^53. With base
  // 100, fraction 0.5 and scale 2, tick 110 lands at (10 - 0.5) * 2 = 19 pixels from the left
  // edge.
  const std::int64_t relative = checked::sub_or_throw(tick, baseTick_, LayoutOverflow{"camera relative tick"});
  const double x = (static_cast<double>(relative) - fractionalTick_) * pixelsPerTick_ + viewport.left();
  return finiteOr(x, "camera horizontal projection");
}

// Undoes screenXForTick and rounds to the nearest tick: in that example 19 pixels give 0.5 + 9.5 =
// 10, hence tick 110.
std::int64_t TimelineCamera::tickAtScreenX(const TimelineViewportRect& viewport, double screenX) const {
  requireFinite(screenX, "screenX");
  const double t =
      finiteOr(fractionalTick_ + (screenX - viewport.left()) / pixelsPerTick_, "camera inverse projection");
  return checked::add_or_throw(baseTick_, saturate(std::round(t)), LayoutOverflow{"camera inverse tick"});
}

double TimelineCamera::screenYForWorld(const TimelineViewportRect& viewport, double worldY) const {
  requireFinite(worldY, "worldY");
  return finiteOr(worldY + viewport.top() - verticalOffset_, "camera vertical projection");
}

double TimelineCamera::worldYForScreen(const TimelineViewportRect& viewport, double screenY) const {
  requireFinite(screenY, "screenY");
  return finiteOr(screenY - viewport.top() + verticalOffset_, "camera inverse vertical projection");
}

// Widens outwards to whole ticks and clamps at the 64-bit limits where the projections would
// throw. With base 100, fraction 0.5, scale 2, width 20 and overscan 4, the start is 100 +
// floor(-1.5) = 98 and the end 100 + ceil(12.5) = 113.
ViewportTickRange TimelineCamera::visibleTicks(const TimelineViewportRect& viewport, double overscanPixels) const {
  if (!std::isfinite(overscanPixels) || overscanPixels < 0) {
    throw ArgumentFailure("overscanPixels", "must be finite and non-negative", valueText(overscanPixels));
  }
  const std::int64_t start =
      detail::clampedInt64Add(baseTick_, saturate(std::floor(fractionalTick_ - overscanPixels / pixelsPerTick_)));
  // A viewport without width gets an empty range, whatever the overscan.
  if (viewport.width() == 0) return {start, start};
  const std::int64_t end = detail::clampedInt64Add(
      baseTick_, saturate(std::ceil(fractionalTick_ + (viewport.width() + overscanPixels) / pixelsPerTick_)));
  return {start, std::max(start, end)};
}

TimelineCamera TimelineCamera::panBy(double horizontalPixels, double verticalPixels) const {
  if (!std::isfinite(horizontalPixels) || !std::isfinite(verticalPixels)) {
    throw ArgumentFailure("camera pan must be finite");
  }
  // Positive pixels move the camera towards later ticks: fraction 0.5 at scale 2 panned by 5
  // becomes 3.0, which is three whole ticks and fraction 0.
  return shifted(fractionalTick_ + horizontalPixels / pixelsPerTick_, pixelsPerTick_, verticalOffset_ + verticalPixels);
}

TimelineCamera TimelineCamera::zoomAt(const TimelineViewportRect& viewport, double pixelsPerTick,
                                      double screenX) const {
  requireFinite(screenX, "screenX");
  checkScale(pixelsPerTick);
  const double s = screenX - viewport.left();
  // Keeps the time under screenX in place. With base 100, fraction 0 and s = 20, going from scale
  // 2 to 4 gives 10 - 5 = 5, so the base becomes 105 and pixel 20 still shows tick 110.
  return shifted((fractionalTick_ + s / pixelsPerTick_) - s / pixelsPerTick, pixelsPerTick, verticalOffset_);
}

TimelineCamera TimelineCamera::shifted(double fraction, double pixelsPerTick, double verticalOffset) const {
  if (!std::isfinite(fraction) || !std::isfinite(verticalOffset)) throwLayoutOverflow("camera state update");
  // floor, not truncation, keeps the remainder non-negative: -0.25 splits into -1 and 0.75.
  const double whole = std::floor(fraction);
  std::int64_t base = checked::add_or_throw(baseTick_, saturate(whole), LayoutOverflow{"camera origin update"});
  double f = fraction - whole;
  // Rounding can produce exactly 1: for a fraction of -1e-20 the floor is -1 and the difference
  // rounds to 1.0. The carry then restores the base and leaves fraction 0.
  if (f >= 1) {
    base = checked::add_or_throw(base, std::int64_t{1}, LayoutOverflow{"camera origin normalization"});
    f = 0;
  } else if (f < 0) {
    base = checked::sub_or_throw(base, std::int64_t{1}, LayoutOverflow{"camera origin normalization"});
    f += 1;
  }
  // The public constructor's conditions already hold here: the fraction is normalised, the offset
  // was tested above, and the scale is this camera's own or was checked by zoomAt.
  return TimelineCamera(Unchecked{}, base, f, pixelsPerTick, verticalOffset);
}

// The Primary height must reach both the clip height and the band minimum. The two sums are
// computed only to make sure that the band bottoms fit in 64 bits.
TimelineViewportGeometry::TimelineViewportGeometry(std::span<const ElementHandle> headedOwners,
                                                   std::int64_t primaryHeight, std::int64_t transitionTop)
    : primaryHeight_(primaryHeight), transitionTop_(transitionTop) {
  if (primaryHeight <= 0 || primaryHeight < kPrimaryClipHeight || primaryHeight < kPrimaryMinimumHeight) {
    throw ArgumentFailure("viewport band heights must be positive");
  }
  (void)checked::add_or_throw(kPrimaryTop, primaryHeight, LayoutOverflow{"viewport Primary bottom"});
  (void)checked::add_or_throw(transitionTop, kTransitionHeight, LayoutOverflow{"viewport transition bottom"});
  // Repeated handles collapse in the set, so neither repeats nor order in the input affect
  // equality or the hash.
  auto owners = std::make_shared<std::unordered_set<std::int64_t>>();
  for (const ElementHandle owner : headedOwners) owners->insert(owner.packedKey());
  headedOwners_ = std::move(owners);
}

std::size_t TimelineViewportGeometry::hash() const noexcept {
  const auto mix = [](std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  const std::hash<std::int64_t> h;
  std::size_t owners = 0;  // order-independent
  // Equal sets may iterate in different orders, and addition gives the same total for each of
  // them.
  for (const std::int64_t key : *headedOwners_) owners += h(key) * 0x9e3779b97f4a7c15ULL;
  std::size_t seed = 0;
  for (const std::int64_t field : {kPrimaryTop, primaryHeight_, kPrimaryClipHeight, kPrimaryMinimumHeight}) {
    seed = mix(seed, h(field));
  }
  seed = mix(seed, owners);
  for (const std::int64_t field : {kHeaderHeight, transitionTop_, kTransitionHeight}) seed = mix(seed, h(field));
  return seed;
}

bool operator==(const TimelineViewportGeometry& a, const TimelineViewportGeometry& b) {
  if (a.primaryHeight_ != b.primaryHeight_ || a.transitionTop_ != b.transitionTop_) return false;
  if (a.headedOwners_->size() != b.headedOwners_->size()) return false;
  // Sets hold no repeats, so with equal sizes checking one direction is enough.
  for (const std::int64_t key : *a.headedOwners_) {
    if (!b.headedOwners_->contains(key)) return false;
  }
  return true;
}

namespace detail {

std::int64_t clampedInt64Add(std::int64_t a, std::int64_t b) noexcept {
  // Compares against the remaining room before adding, because signed overflow is undefined. kMax
  // - 3 plus 5 gives kMax.
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Infinity and NaN throw, while a
// finite value beyond 64 bits saturates.
std::int64_t roundLayoutCoordinate(std::string_view label, double value) {
  if (!std::isfinite(value)) throwLayoutOverflow(label);
  return saturate(std::round(value));
}

// Rounds tick + fraction with the same tie rule as std::round: 3 and 0.5 give 4, while -3 and 0.5,
// which is -2.5, stay at -3.
std::int64_t roundNormalizedTickOffset(std::int64_t tick, double fraction) {
  if (fraction > 0.5 || (fraction == 0.5 && tick >= 0)) {
    return checked::add_or_throw(tick, std::int64_t{1}, LayoutOverflow{"drag nearest tick"});
  }
  return tick;
}

}  // namespace detail
}  // namespace velmor::timeline::layout
