/*
 * Runs trims and cascading deletes against a published timeline and checks the kernel and the
 * layout after the commit. The kernels hang a clip x from another clip, so the tests can follow
 * what happens to a connection when its anchor is shortened, moved or deleted. A trim that cuts
 * the anchor away from under x has to keep x in place by way of a gap at the end of the storyline.
 * Previews and delete plans are tied to the state they were made from, and the tests check that a
 * stale or foreign one is refused.
 */
#include <velmor_timeline/layout/layout_interval_edit.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::IdSource;
using edit_fixture::PublishedTimeline;
using kernel_test::members;
using solver_fixture::failureOf;

// Places the container far from zero, so that mixing up time inside the container with absolute
// time gives a plainly wrong result.
constexpr std::int64_t kTrimTenSeconds = 14'112'000'000;

// main: a [0,100) b [100,200) [+ an end gap g of 20]; x [180,230) hangs above b at 80.
TimelineKernel primaryKernel(bool endGap) {
  kernel_test::Builder b;
  b.clip("a", 100).clip("b", 100).clip("x", 50);
  std::vector<std::string> main = {"a", "b"};
  if (endGap) {
    b.clipAt("g", 0, 20, 20, {}, ElementStructure::gap);
    main.push_back("g");
  }
  // The connection attaches x 80 into b, which gives 100 + 80 = 180, so x runs 30 past the end of
  // b.
  b.storyline("main", main).connect("kx", "b", "x", 80, 0);
  return b.kernel();
}

// The same inside a container placed at 10 s: main: pad [0,10 s) cc; cc shows inner: p q [+ g].
TimelineKernel containedKernel(bool endGap) {
  // The container's length matches its contents: 100 + 100, and 20 more when the gap is there.
  kernel_test::Builder b;
  b.clip("pad", kTrimTenSeconds)
      .container("cc", "inner", endGap ? 220 : 200)
      .clip("p", 100)
      .clip("q", 100)
      .clip("x", 50);
  std::vector<std::string> inner = {"p", "q"};
  if (endGap) {
    b.clipAt("g", 0, 20, 20, {}, ElementStructure::gap);
    inner.push_back("g");
  }
  b.storyline("main", {"pad", "cc"}).storyline("inner", inner).connect("kx", "q", "x", 80, 0);
  return b.kernel();
}

// One combination of where the trimmed storyline lives and whether it already ends in a gap.
struct TailCase {
  const char* name;
  bool contained;
  bool endGap;
};

class TrimHandoffTest : public ::testing::TestWithParam<TailCase> {};

// Cuts the last clip from 100 to 50 although x is attached at 80. That anchor point no longer
// exists on the clip, so the connection must move to a gap while x keeps its absolute start.
TEST_P(TrimHandoffTest, AConnectedClipPastTheNewEndKeepsItsTimeOnATailGap) {
  const TailCase& c = GetParam();
  PublishedTimeline t(c.contained ? containedKernel(c.endGap) : primaryKernel(c.endGap));
  const std::string storyline = c.contained ? "inner" : "main";
  const std::string trimmed = c.contained ? "q" : "b";
  // Read before the trim, in absolute time, so the same check works inside and outside the
  // container.
  const std::int64_t xStart = t.query().absoluteStart(t.handle("x"));
  IdSource ids{"gap"};
  auto preview = kLayoutIntervalEdit.previewTrim(ids.elements(), 50, LayoutTrimEdge::trailing, t.handle(trimmed),
                                                 t.engine, t.kernel, t.projection);
  ASSERT_TRUE(preview);
  (void)t.commit(*preview);
  const TimelineQuery& q = t.query();
  // An existing end gap is extended from 20 to 80 and uses no new id; otherwise a gap is created
  // with the first id from the source.
  const std::string gap = c.endGap ? "g" : "gap1";
  EXPECT_EQ(members(t.kernel, storyline), (std::vector<std::string>{c.contained ? "p" : "a", trimmed, gap}));
  EXPECT_EQ(ids.next, c.endGap ? 0 : 1);
  // The storyline now ends where x ends, in its own time: 150 + 80.
  EXPECT_EQ(q.element(t.handle(gap)).duration(), 80);
  EXPECT_EQ(q.absoluteStart(t.handle("x")), xStart);
  const ConnectionRecord kx = *q.connectionForTarget(t.handle("x"));
  EXPECT_EQ(kx.anchor(), t.handle(gap));
  // The gap starts at 150 in the storyline and x at 180, so the new anchor time is 30.
  EXPECT_EQ(kx.anchorTime(), 30);
  t.expectFreshLayout(c.name);
}

// Covers both tails on the primary storyline and inside the container.
INSTANTIATE_TEST_SUITE_P(Tails, TrimHandoffTest,
                         ::testing::Values(TailCase{"new gap", false, false}, TailCase{"end gap", false, true},
                                           TailCase{"new gap in container", true, false},
                                           TailCase{"end gap in container", true, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts just letters, digits and underscores in parameter
                           // names, so "new gap" has to become "new_gap".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST(TrimTest, RefusesAnEmptyClipAndPreviewsNothingForTheSameLength) {
  PublishedTimeline t(primaryKernel(false));
  IdSource ids{"gap"};
  const auto trim = [&](std::int64_t d) {
    return kLayoutIntervalEdit.previewTrim(ids.elements(), d, LayoutTrimEdge::trailing, t.handle("a"), t.engine,
                                           t.kernel, t.projection);
  };
  EXPECT_EQ(kernel_test::modelFailure([&] { (void)trim(0); }), "invalidDuration: trim must retain a positive duration");
  // "a" is already 100 long, so there is no edit to make and the result is empty rather than a
  // preview without changes.
  EXPECT_FALSE(trim(100));
  // A projection built again for the same version is still refused: the trim wants the very one
  // that is published, not an equal one.
  EXPECT_EQ(failureOf<StateFailure>([&] {
              (void)kLayoutIntervalEdit.previewTrim(ids.elements(), 50, LayoutTrimEdge::trailing, t.handle("a"),
                                                    t.engine, t.kernel,
                                                    PublishedTimeline::builtProjection(t.kernel.current()));
            }),
            "trim requires the exact published projection");
}

TEST(TrimTest, ARippleNearTheStartMovesTheConnectedClipsWithTheirAnchors) {
  PublishedTimeline t(primaryKernel(false));
  IdSource ids{"gap"};
  auto preview = kLayoutIntervalEdit.previewTrim(ids.elements(), 40, LayoutTrimEdge::trailing, t.handle("a"), t.engine,
                                                 t.kernel, t.projection);
  ASSERT_TRUE(preview);
  (void)t.commit(*preview);
  // "a" loses 60, so "b" starts at 40 and x, still attached 80 into it, at 120. The anchor
  // survives, so no gap is needed.
  EXPECT_EQ(t.query().absoluteStart(t.handle("x")), 120);
  t.expectFreshLayout("after the ripple");
}

TEST(TrimTest, AtThePlayheadEverySelectedClipAroundItIsTrimmed) {
  PublishedTimeline t(primaryKernel(false));
  IdSource ids{"gap"};
  const std::vector<ElementHandle> selection = {t.handle("a"), t.handle("b")};
  // Time 100 is where "a" ends and "b" begins, so it lies inside neither of them.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
              (void)kLayoutIntervalEdit.previewTrimAtTime(ids.elements(), LayoutTrimEdge::trailing, selection, t.engine,
                                                          t.kernel, t.projection, t.storyline("main"), 100);
            }),
            "playhead is not inside a selected clip");
  // Time 50 lies inside "a" alone. Its first 50 are cut and "b" moves up to 50 with its length
  // unchanged, which puts x at 50 + 80 = 130.
  auto preview = kLayoutIntervalEdit.previewTrimAtTime(ids.elements(), LayoutTrimEdge::leading, selection, t.engine,
                                                       t.kernel, t.projection, t.storyline("main"), 50);
  (void)t.commit(preview);
  EXPECT_EQ(t.query().element(t.handle("a")).duration(), 50);
  EXPECT_EQ(t.query().absoluteStart(t.handle("x")), 130);
  t.expectFreshLayout("after the playhead trim");
}

TEST(CascadeDeleteTest, APrimaryClipGoesWithItsConnectedClipInOneErase) {
  PublishedTimeline t(primaryKernel(false));
  // The selection names both the clip and the one hanging from it, with the dependent first; x
  // must be erased once and not looked up again after its anchor is gone.
  const std::vector<ElementHandle> selection = {t.handle("x"), t.handle("b")};
  const LayoutCascadeDeleteEdit plan =
      LayoutCascadeDeleteEdit::selection(selection, t.storyline("main"), t.kernel.current());
  auto preview = plan.preview(t.engine, t.kernel, t.projection);
  (void)t.commit(preview);
  EXPECT_EQ(members(t.kernel, "main"), std::vector<std::string>{"a"});
  EXPECT_FALSE(t.query().elementById(ElementId("x")));
  t.expectFreshLayout("after the delete");
  // The plan was made for the version before the commit, so it cannot be previewed a second time.
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)plan.preview(t.engine, t.kernel, t.projection); }),
            "delete selection plan is stale");
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)LayoutCascadeDeleteEdit::selection({}, t.storyline("main"), t.kernel.current()); }),
            "empty element selection");
  // The negative index is refused when the plan is created, before a kernel is involved.
  EXPECT_EQ(failureOf<RangeFailure>([&] { (void)LayoutCascadeDeleteEdit::serialRange(-1, t.storyline("main")); }),
            "Value not in range");
}

TEST(CascadeDeleteTest, ConnectedClipsGoByTheirConnections) {
  PublishedTimeline t(edit_fixture::plainKernel());
  const std::vector<ElementHandle> selection = {t.handle("w"), t.handle("y"), t.handle("z")};
  auto preview = LayoutCascadeDeleteEdit::selection(selection, t.storyline("main"), t.kernel.current())
                     .preview(t.engine, t.kernel, t.projection);
  (void)t.commit(preview);
  for (const char* gone : {"w", "y", "z"}) EXPECT_FALSE(t.query().elementById(ElementId(gone))) << gone;
  EXPECT_TRUE(t.query().elementById(ElementId("x")));
  // Made after the first commit. This plan names the connection instead of the clip, and deleting
  // by it removes the clip at its far end.
  auto byConnection = LayoutCascadeDeleteEdit::connection(ConnectionId("kx")).preview(t.engine, t.kernel, t.projection);
  (void)t.commit(byConnection);
  EXPECT_FALSE(t.query().elementById(ElementId("x")));
  t.expectFreshLayout("after deleting by connection");
}

}  // namespace
}  // namespace velmor::timeline::layout
