/*
 * Checks the arithmetic between timeline ticks and screen pixels, the heights of the viewport's
 * bands, and the rounding helpers. A camera keeps its origin as a whole tick plus a fraction in
 * [0, 1), and panning or zooming returns a new camera, so the tests can chain calls and compare
 * states. Most expected values are small sums done by hand, with others placed at the 64-bit
 * limits to tell results that saturate from those that must fail. Refusals are compared by their
 * full text, which also pins the argument that is blamed.
 */
#include <velmor_timeline/layout/layout_camera.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {
namespace {

using testing::failure;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const TimelineViewportRect kViewport(1920, 600);

// "<name>: <message>" of the argument failure f raises.
template <class F>
std::string argumentFailure(F&& f) {
  // Only ArgumentFailure is turned into text; another exception leaves the helper and fails the
  // test. A failure without an argument name gives an empty name, which is why some expected texts
  // begin with ": ".
  try {
    f();
  } catch (const ArgumentFailure& e) {
    return e.name().value_or("") + ": " + e.message();
  }
  return "no failure";
}

TEST(TimelineCamera, ProjectsTicksBothWays) {
  const TimelineCamera camera(0, 0.5, 0.25);
  // Tick 10 lies 10 - 0.25 = 9.75 ticks after the origin, and at 0.5 pixels a tick that is 4.875
  // pixels.
  EXPECT_DOUBLE_EQ(camera.screenXForTick(10, kViewport), 4.875);
  EXPECT_EQ(camera.tickAtScreenX(kViewport, 4.875), 10);
  EXPECT_EQ(camera.tickAtScreenX(kViewport, 0.125), 1);  // 0.25 + 0.25 rounds up
  // Half away from zero below the origin too.
  EXPECT_EQ(TimelineCamera(0, 0.5).tickAtScreenX(kViewport, -1.25), -3);

  // The offset 30 is subtracted on the way to the screen (100 - 30 = 70) and added back on the way
  // to the world.
  const TimelineCamera lifted(0, 1, 0, 30);
  EXPECT_DOUBLE_EQ(lifted.screenYForWorld(kViewport, 100), 70);
  EXPECT_DOUBLE_EQ(lifted.worldYForScreen(kViewport, 70), 100);
}

TEST(TimelineCamera, PanAndZoomKeepTheFractionNormalised) {
  const TimelineCamera panned = TimelineCamera(0, 0.5, 0.25).panBy(-0.75);  // -1.5 ticks
  // 0.25 - 1.5 = -1.25 is split by rounding down, into -2 and 0.75; cutting towards zero would
  // leave a negative fraction.
  EXPECT_EQ(panned.baseTick(), -2);
  EXPECT_DOUBLE_EQ(panned.fractionalTick(), 0.75);
  // The fraction reaches 0.5 + 0.5 = 1, which is outside its range, so it is carried into the base
  // tick.
  const TimelineCamera whole = TimelineCamera(5, 1, 0.5).panBy(0.5, 12);
  EXPECT_EQ(whole.baseTick(), 6);
  EXPECT_DOUBLE_EQ(whole.fractionalTick(), 0);
  EXPECT_DOUBLE_EQ(whole.verticalOffset(), 12);

  // The point under the pointer stays there over many zooms, also far out on the timeline.
  for (const std::int64_t base : {std::int64_t{0}, std::int64_t{1'000'000'000'000'000}}) {
    TimelineCamera camera(base, 0.5, 0.25);
    const double x = 731.3;
    const double anchor = 0.25 + x / 0.5;  // ticks after base
    // Each zoom starts from the camera the last one returned, so small errors could add up. The
    // scale goes times 3, then divided by 2.5, a gain of 1.2 for each pair.
    for (int i = 0; i < 100; ++i) {
      camera = camera.zoomAt(kViewport, i % 2 == 0 ? camera.pixelsPerTick() * 3 : camera.pixelsPerTick() / 2.5, x);
      // The base ticks are subtracted as integers before the change to double. Near 1e15 a double
      // only resolves steps of 0.125, which at the later scales would be hundreds of pixels.
      const double at =
          (static_cast<double>(base - camera.baseTick()) + (anchor - camera.fractionalTick())) * camera.pixelsPerTick();
      ASSERT_NEAR(at, x, 0.001) << "base " << base << " zoom " << i;
    }
  }
}

TEST(TimelineCamera, VisibleTicksSaturateAtTheLimits) {
  const TimelineCamera camera(100, 0.5, 0.25);
  // A viewport without width sees the empty range at the base tick; rounding the fraction outwards
  // would otherwise give 101 as the end.
  EXPECT_EQ(camera.visibleTicks(TimelineViewportRect(0, 10)), (ViewportTickRange{100, 100}));
  // Ten pixels are 20 ticks, so the right edge is at 20.25 after the base and the end rounds up to
  // 121.
  EXPECT_EQ(camera.visibleTicks(TimelineViewportRect(10, 10)), (ViewportTickRange{100, 121}));
  // One pixel of overscan is 2 ticks on each side: the start is 0.25 - 2 = -1.75, rounded down to
  // 98, and the end is 22.25, rounded up to 123.
  EXPECT_EQ(camera.visibleTicks(TimelineViewportRect(10, 10), 1), (ViewportTickRange{98, 123}));
  const ViewportTickRange far = TimelineCamera(kMax - 10, 1).visibleTicks(kViewport, 1e300);
  // The start adds the saturated minimum to the base (no overflow); the end saturates.
  EXPECT_EQ(far, (ViewportTickRange{-11, kMax}));
  EXPECT_EQ((ViewportTickRange{0, 100}).toString(), "ViewportTickRange(0, 100)");
}

TEST(TimelineCamera, RefusesInvalidInput) {
  const TimelineCamera camera(0, 1);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string failure;
  };
  // The values sit at or past the edge of what is allowed, such as a fraction of exactly 1, which
  // belongs to the next base tick.
  const std::vector<Case> cases = {
      {"fraction 1", [] { TimelineCamera(0, 1, 1.0); }, "fractionalTick: must be finite in [0, 1)"},
      {"negative fraction", [] { TimelineCamera(0, 1, -0.1); }, "fractionalTick: must be finite in [0, 1)"},
      {"zero scale", [] { TimelineCamera(0, 0); }, "pixelsPerTick: must be finite and positive"},
      {"infinite offset", [&] { TimelineCamera(0, 1, 0, inf); }, "verticalOffset: must be finite"},
      {"screen x", [&] { (void)camera.tickAtScreenX(kViewport, nan); }, "screenX: must be finite"},
      {"world y", [&] { (void)camera.screenYForWorld(kViewport, inf); }, "worldY: must be finite"},
      {"screen y", [&] { (void)camera.worldYForScreen(kViewport, nan); }, "screenY: must be finite"},
      {"overscan", [&] { (void)camera.visibleTicks(kViewport, -1); },
       "overscanPixels: must be finite and non-negative"},
      {"pan", [&] { (void)camera.panBy(1, nan); }, ": camera pan must be finite"},
      {"zoom scale", [&] { (void)camera.zoomAt(kViewport, -2, 0); }, "pixelsPerTick: must be finite and positive"},
      {"viewport", [&] { TimelineViewportRect(nan, 1); }, ": viewport coordinates must be finite"},
      {"viewport width", [] { TimelineViewportRect(-1, 1); }, ": viewport dimensions must be non-negative"},
  };
  for (const Case& c : cases) EXPECT_EQ(argumentFailure(c.call), c.failure) << c.name;
  EXPECT_NO_THROW(TimelineCamera(0, 1, 0.0));

  // The tick is taken relative to the base, and the smallest 64-bit value minus 1 does not fit.
  EXPECT_EQ(failure<LayoutNumericOverflow>(
                [] { (void)TimelineCamera(1, 1).screenXForTick(std::numeric_limits<std::int64_t>::min(), kViewport); }),
            "signed 64-bit overflow during camera relative tick");
  // The pan itself is only 2 ticks; it is the sum with the base that overflows.
  EXPECT_EQ(failure<LayoutNumericOverflow>([] { (void)TimelineCamera(kMax, 1).panBy(2); }),
            "signed 64-bit overflow during camera origin update");
  // Here the pan alone is beyond 64 bits once it is divided by the scale, so a different step
  // reports it.
  EXPECT_EQ(failure<LayoutNumericOverflow>([] { (void)TimelineCamera(0, 1e-300).panBy(1e300); }),
            "signed 64-bit overflow during camera state update");
}

TEST(TimelineViewportGeometry, BandMetrics) {
  EXPECT_EQ(argumentFailure([] { TimelineViewportGeometry({}, 87, 47); }), ": viewport band heights must be positive");
  const TimelineViewportGeometry plain({}, 88, 48);
  EXPECT_EQ(plain.primaryClipTop(), 54);
  const ElementHandle headed(3, 1);
  const ElementHandle other(4, 1);
  const std::vector<ElementHandle> owners{headed};
  const TimelineViewportGeometry tall(owners, 98, 58);
  // An owner in the list gets a header: its clip is 92 high, 16 more than the 76 of a clip that is
  // not listed.
  EXPECT_EQ(tall.primaryClipTopFor(&headed), 48);
  EXPECT_EQ(tall.primaryClipHeightFor(&headed), 92);
  EXPECT_EQ(tall.primaryClipHeightFor(&other), 76);
  // A null element counts as one without a header.
  EXPECT_EQ(tall.headerHeightFor(nullptr), 0);
  // The two overflow cases put the huge height in one band at a time, so each message shows which
  // bottom edge was being summed.
  EXPECT_EQ(failure<LayoutNumericOverflow>([] { TimelineViewportGeometry({}, kMax, 0); }),
            "signed 64-bit overflow during viewport Primary bottom");
  EXPECT_EQ(failure<LayoutNumericOverflow>([] { TimelineViewportGeometry({}, 88, kMax - 10); }),
            "signed 64-bit overflow during viewport transition bottom");

  const std::vector<ElementHandle> both{headed, other};
  const std::vector<ElementHandle> reversed{other, headed};
  const TimelineViewportGeometry a(both, 98, 58);
  const TimelineViewportGeometry b(reversed, 98, 58);
  // The owners count as a set, so their order must change neither equality nor the hash.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // Differing owners or a difference of 1 in one band height must keep two geometries apart.
  EXPECT_NE(a, tall);
  EXPECT_NE(a, TimelineViewportGeometry(both, 98, 57));
}

TEST(LayoutRounding, HalfAwayFromZero) {
  // The whole tick and the fraction are rounded together: -3 + 0.5 = -2.5 goes to -3, while 2 +
  // 0.5 goes to 3.
  EXPECT_EQ(detail::roundNormalizedTickOffset(-3, 0.5), -3);
  EXPECT_EQ(detail::roundNormalizedTickOffset(2, 0.5), 3);
  EXPECT_EQ(detail::roundNormalizedTickOffset(2, 0.49), 2);
  EXPECT_EQ(detail::roundLayoutCoordinate("drag pointer y", -2.5), -3);
  // A value too large for 64 bits is held at the limit, but NaN has no nearest tick and fails; the
  // text passed first names the coordinate in that message.
  EXPECT_EQ(detail::roundLayoutCoordinate("drag pointer y", 1e300), kMax);
  EXPECT_EQ(failure<LayoutNumericOverflow>([] { (void)detail::roundLayoutCoordinate("drag requested top", NAN); }),
            "signed 64-bit overflow during drag requested top");
  EXPECT_EQ(detail::clampedInt64Add(kMax - 1, 5), kMax);
  // -5 - kMax lies 4 below the smallest 64-bit value, so the sum stops at that limit instead of
  // wrapping round.
  EXPECT_EQ(detail::clampedInt64Add(-5, -kMax), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(detail::clampedInt64Add(-5, 7), 2);
}

}  // namespace
}  // namespace velmor::timeline::layout
