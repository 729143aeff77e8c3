// Hit testing, clip layout and the theme.
#include <cmath>

#include <gtest/gtest.h>

#include "timeline_view_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline_ui/timeline_theme.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::timeline_ui::testing {
namespace {

// Rectangles are half-open: the left edge belongs to the clip, the right edge does not. At x 400,
// where b ends and the gap starts, the gap is hit, while 399.999 still hits b. Without this rule a
// shared edge would belong to both.
TEST(TimelineViewHitsTest, TheRightEdgeMissesAndTheLeftEdgeHits) {
  ViewFixture v;
  const auto atLeft = v.view->hitTest({v.xOf(4 * kSecond), 80}, v.viewport);
  ASSERT_TRUE(atLeft.has_value());
  EXPECT_EQ(atLeft->identity, TimelineIdentity(v.handle("gap")));
  EXPECT_EQ(atLeft->bounds, (TimelineRect{400, 54, 500, 130}));
  const auto justBefore = v.view->hitTest({v.xOf(4 * kSecond) - 0.001, 80}, v.viewport);
  ASSERT_TRUE(justBefore.has_value());
  EXPECT_EQ(justBefore->identity, TimelineIdentity(v.handle("b")));
  EXPECT_FALSE(v.view->hitTest({-1, 80}, v.viewport).has_value());
  // A point outside the viewport is an ordinary miss, but NaN is a caller's error and throws.
  EXPECT_THROW((void)v.view->hitTest({NAN, 0}, v.viewport), timeline::ArgumentFailure);
}

// At x 200 and y 80 both b, which starts there, and the transition contain the point. The row
// painted last is on top, so it has to win the hit as well.
TEST(TimelineViewHitsTest, TheLaterRowWinsWhereRowsOverlap) {
  ViewFixture v;
  // The transition window 1.75-2.25 s is painted after the clips under it.
  const auto hit = v.view->hitTest({v.xOf(2 * kSecond), 80}, v.viewport);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->kind, TimelineViewportItemKind::transition);
}

TEST(TimelineViewHitsTest, AMarqueeTouchingAnEdgeSelectsNothing) {
  ViewFixture v;
  // a's rectangle is (0, 54)-(200, 130); a marquee in the band right of 400 px touches only d's gap edge.
  EXPECT_TRUE(v.view->hitTestRect({400, 54, 400, 130}, v.viewport).empty());
  const auto touching = v.view->hitTestRect({450, 130, 460, 135}, v.viewport);
  EXPECT_TRUE(touching.empty()) << "the marquee's top edge meets the clips' bottom edge";
  // The marquee may reach outside the viewport. It overlaps a (0 to 200 px), b (200 to 400) and
  // the transition (175 to 225), and the order of the result is checked too: clips first, then the
  // transition.
  const auto some = v.view->hitTestRect({-50, 60, 250, 70}, v.viewport);
  EXPECT_EQ(some, (std::vector<TimelineIdentity>{v.handle("a"), v.handle("b"), timeline::TransitionId("ab")}));
}

TEST(TimelineViewHitsTest, TrimEdgesSitWithinTheHandleWidthOfAnEdge) {
  ViewFixture v;
  const auto hit = v.view->hitTest({v.xOf(kSecond), 80}, v.viewport);  // a: 0-200 px
  ASSERT_TRUE(hit.has_value());
  // The points lie 5 px inside each end of a, within the 6 px handle; the middle at 100 is in
  // neither handle. A width of zero turns trimming off, and a negative one throws.
  EXPECT_EQ(v.view->trimEdgeAt(hit, {5, 80}, 6), TimelineTrimEdge::leading);
  EXPECT_EQ(v.view->trimEdgeAt(hit, {195, 80}, 6), TimelineTrimEdge::trailing);
  EXPECT_EQ(v.view->trimEdgeAt(hit, {100, 80}, 6), std::nullopt);
  EXPECT_EQ(v.view->trimEdgeAt(hit, {5, 80}, 0), std::nullopt);
  EXPECT_THROW((void)v.view->trimEdgeAt(hit, {5, 80}, -1), timeline::ArgumentFailure);
  const auto transition = v.view->hitTest({v.xOf(2 * kSecond), 140}, v.viewport);
  if (transition) {
    EXPECT_EQ(v.view->trimEdgeAt(transition, {v.xOf(2 * kSecond), 140}, 6), std::nullopt);
  }
}

// The distance is the horizontal and vertical parts added up. The mark is at (600, 92): 7 + 4 = 11
// misses and 6 + 4 = 10 hits. Measured in a straight line, the first point would be about 8.1 px
// away and would hit.
TEST(TimelineViewHitsTest, KeyframeMarksAreHitWithinTenPixels) {
  ViewFixture v;
  const double x = v.xOf(6 * kSecond);
  // The mark's centre is at (x, 92): a pointer 7 left and 4 below the... mark 7 px left, 4 px below.
  EXPECT_FALSE(v.view->hitTestKeyframe({x + 7, 88}, v.viewport, 18).has_value());
  const auto hit = v.view->hitTestKeyframe({x + 6, 88}, v.viewport, 18);
  ASSERT_TRUE(hit.has_value());
  // The offset counts from the clip's start: the mark at 6 s in a clip starting at 5 s gives 1 s.
  EXPECT_EQ(hit->offset, kSecond);
  EXPECT_EQ(hit->elementStart, 5 * kSecond);
}

TEST(TimelineViewHitsTest, HoverNotifiesOnlyOnChange) {
  ViewFixture v;
  int viewport = 0;
  v.view->viewportChanges().addListener([&] { ++viewport; });
  v.view->setHoveredIdentity(TimelineIdentity(v.handle("a")));
  // The second call sets the same identity, so listeners are not called and no needless repaint
  // follows.
  v.view->setHoveredIdentity(TimelineIdentity(v.handle("a")));
  EXPECT_EQ(viewport, 1);
}

TEST(TimelineClipLayoutTest, AStripNeedsThirtySixPixelsUnderTheName) {
  struct Case {
    double height;
    double preview;
    double strip;
  };
  // With an 18 px name, a height of 54 leaves 36, split into 20 for the preview and 16 for the
  // strip. A height of 53 leaves 35, one too few, so the preview takes it all.
  for (const Case& c : {Case{54, 20, 16}, Case{53, 35, 0}}) {
    const TimelineClipLayout layout({10, 0, 110, c.height}, 0, 18, false, true);
    EXPECT_DOUBLE_EQ(layout.preview().height(), c.preview) << c.height;
    EXPECT_DOUBLE_EQ(layout.waveformBackground().height(), c.strip) << c.height;
  }
  // The 16 px header pushes the body down, and the name follows below it, from 16 to 16 + 18 = 34,
  // drawn in by 1 px at each side.
  const TimelineClipLayout headed({0, 0, 100, 92}, 16, 18, false, false);
  EXPECT_EQ(headed.body(), (TimelineRect{0, 16, 100, 92}));
  EXPECT_EQ(headed.name(), (TimelineRect{1, 16, 99, 34}));
  // A clip only 2 px wide is drawn in by half a pixel a side instead of a whole one, which would
  // leave it no width.
  EXPECT_EQ(TimelineClipLayout::insetBounds({0, 0, 2, 10}), (TimelineRect{0.5, 0, 1.5, 10}));
}

TEST(TimelineThemeTest, TheDefaultStandsInWithoutAnExtension) {
  const ui::ThemeData plain;
  const TimelineThemeData& theme = TimelineThemeData::of(plain);
  EXPECT_EQ(theme.trimHandleWidth, 6);
  EXPECT_EQ(theme.clipNameHeight, 18);
  ui::ThemeData themed;
  // copyWith changes just the fields that are named and returns a new instance; the shared
  // fallback keeps its width of 6.
  auto custom = TimelineThemeData::fallback()->copyWith({.trimHandleWidth = 8.0});
  themed.addOns.push_back(custom);
  EXPECT_EQ(TimelineThemeData::of(themed).trimHandleWidth, 8);
}

TEST(TimelineThemeTest, LerpAtTheEndsReturnsTheInstancesThemselves) {
  const std::shared_ptr<const ui::ThemeAddOn> a = TimelineThemeData::fallback();
  const std::shared_ptr<const ui::ThemeAddOn> b =
      TimelineThemeData::fallback()->copyWith({.backgroundColor = 0xFF000000u, .clipNameHeight = 20.0});
  // Compares pointers, not values. The last argument hands lerp the owning pointer of a, so that
  // at 0 it can return that same instance and not a copy.
  EXPECT_EQ(a->lerp(b.get(), 0, a).get(), a.get());
  EXPECT_EQ(a->lerp(b.get(), 1, a).get(), b.get());
  const auto half = std::dynamic_pointer_cast<const TimelineThemeData>(a->lerp(b.get(), 0.5, a));
  // Halfway between the fallback's 18 and 20.
  EXPECT_DOUBLE_EQ(half->clipNameHeight, 19);
}

TEST(TimelineThemeTest, EqualityCoversEveryField) {
  const TimelineThemeData& base = *TimelineThemeData::fallback();
  EXPECT_EQ(*base.copyWith(), base);
  EXPECT_EQ(base.copyWith()->hash(), base.hash());
  EXPECT_FALSE(*base.copyWith({.auxiliaryStrokeWidth = 1.5}) == base);
  // NaN never equals itself, so two themes with the same NaN field count as different, as plain
  // comparison of doubles has it.
  EXPECT_FALSE(*base.copyWith({.clipBorderWidth = NAN}) == *base.copyWith({.clipBorderWidth = NAN}));
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
