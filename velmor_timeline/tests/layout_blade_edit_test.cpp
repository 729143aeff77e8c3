/*
 * Checks edits that are planned against a published timeline and previewed through the layout
 * engine: cutting clips at the playhead, inserting a connected container, and moving or deleting
 * keyframes. The kernels are built from short clip lists, so the expected ticks can be worked out
 * by hand. The blade tests and the first keyframe test commit their previews and read the result
 * back through the fixture's query, while the insert test inspects its preview without committing.
 * A blade plan or a captured keyframe move belongs to the state it was taken from, so using it
 * again after a commit must fail.
 */
#include <velmor_timeline/layout/layout_blade_edit.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_connected_insert_edit.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_keyframe_move.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::IdSource;
using edit_fixture::PublishedTimeline;
using kernel_test::members;
using kernel_test::T;
using solver_fixture::failureOf;

// Far larger than the 200-tick storylines, so a mix-up of a container's own time with absolute
// time shows in the expected values.
constexpr std::int64_t kTenSeconds = 14'112'000'000;

// x [180,230) hangs on b at 80, in main (a b) or in a container at 10 s showing inner (p q).
TimelineKernel bladeKernel(bool contained) {
  kernel_test::Builder b;
  b.clip("x", 50);
  if (contained) {
    b.clip("pad", kTenSeconds).container("cc", "inner", 200).clip("p", 100).clip("q", 100);
    // q starts at 100 in inner, so x lies at 100 + 80 = 180 in inner's time but at kTenSeconds +
    // 180 in absolute time.
    b.storyline("main", {"pad", "cc"}).storyline("inner", {"p", "q"}).connect("kx", "q", "x", 80, 0);
  } else {
    b.clip("a", 100).clip("b", 100).storyline("main", {"a", "b"}).connect("kx", "b", "x", 80, 0);
  }
  return b.kernel();
}

TEST(BladeEditTest, CutsTheLaterClipFirstAndNamesBothRightHalves) {
  PublishedTimeline t(bladeKernel(false));
  IdSource ids{"cut"};
  // b is named before x on purpose: the order of the cuts must come from the start times (100 and
  // 180), not from the selection.
  const std::vector<ElementHandle> selection = {t.handle("b"), t.handle("x")};
  const LayoutBladeEdit plan = LayoutBladeEdit::selectionAtTime(ids.connections(), ids.elements(), selection,
                                                                t.storyline("main"), 190, t.kernel.current());
  // x lies inside b's ownership range, so it is cut first: its half takes cut1 and connection cut2.
  EXPECT_EQ(plan.createdIds(), (std::vector{ElementId("cut1"), ElementId("cut3")}));
  auto preview = plan.preview(t.engine, t.kernel, t.projection);
  (void)t.commit(preview);
  // b [100,200) keeps 90 ticks and cut3 takes the last 10 as the next member; cut1 is missing here
  // because x's half stays connected instead of joining the storyline.
  EXPECT_EQ(members(t.kernel, "main"), (std::vector<std::string>{"a", "b", "cut3"}));
  EXPECT_EQ(t.query().absoluteStart(t.handle("cut1")), 190);
  // x keeps [180,190), so 10 of its 50 ticks remain and cut1 holds the other 40.
  EXPECT_EQ(t.query().element(t.handle("x")).duration(), 10);
  t.expectFreshLayout("after the blade");
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)plan.preview(t.engine, t.kernel, t.projection); }),
            "blade selection plan is stale");
  // a covers [0,100) and its end is exclusive, so a playhead at 100 touches a without being inside
  // it.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
              (void)LayoutBladeEdit::selectionAtTime(ids.connections(), ids.elements(), {{t.handle("a")}},
                                                     t.storyline("main"), 100, t.kernel.current());
            }),
            "playhead is not inside a selected clip");
}

// The parameter picks the kernel: false hangs x in the main storyline, true in the one shown by
// the container.
class BladeTailTest : public ::testing::TestWithParam<bool> {};

TEST_P(BladeTailTest, ACutPastTheEndHangsTheRightHalfOnATailGap) {
  const bool contained = GetParam();
  PublishedTimeline t(bladeKernel(contained));
  const std::string storyline = contained ? "inner" : "main";
  // Read before the cut, since it is 180 in main but kTenSeconds + 180 in the container; the last
  // position check is relative to it and so holds for both.
  const std::int64_t xStart = t.query().absoluteStart(t.handle("x"));
  IdSource ids{"cut"};
  // The playhead 210 is in the time of the storyline passed in, also for inner. That storyline
  // ends at 200, so no member lies under the cut to carry the right half.
  const LayoutBladeEdit plan = LayoutBladeEdit::selectionAtTime(ids.connections(), ids.elements(), {{t.handle("x")}},
                                                                t.storyline(storyline), 210, t.kernel.current());
  auto preview = plan.preview(t.engine, t.kernel, t.projection);
  (void)t.commit(preview);
  const TimelineQuery& q = t.query();
  // The gap reaches x's end in the storyline's own time (230), whatever the storyline's position.
  EXPECT_EQ(members(t.kernel, storyline).back(), "cut1");
  EXPECT_EQ(q.element(t.handle("cut1")).duration(), 30);
  const ConnectionRecord right = *q.connectionForTarget(t.handle("cut2"));
  EXPECT_EQ(right.anchor(), t.handle("cut1"));
  // The gap begins at the old end 200, so the cut at 210 is 10 ticks into it.
  EXPECT_EQ(right.anchorTime(), 10);
  // The left half keeps [180,210), so the right half starts 30 ticks after x did.
  EXPECT_EQ(q.absoluteStart(t.handle("cut2")), xStart + 30);
  t.expectFreshLayout(contained ? "contained" : "primary");
}

INSTANTIATE_TEST_SUITE_P(Storylines, BladeTailTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InContainer" : "Primary"; });

TEST(ConnectedInsertTest, TheNewCaptionContainerComesOutExpandedWithItsCues) {
  PublishedTimeline t(bladeKernel(false));
  components_fixture::CaptionResolvers captions;
  const TimelineLayoutComponents components = TimelineLayoutComponents::build(
      components_fixture::CaptionResolvers::dependencies(), {}, captions.group(), t.projection);
  // A separate engine is built with the caption components, so that the preview's layout can hold
  // cue bodies; the fixture's own engine is not used here.
  TimelineLayoutEngine engine(t.kernel);
  (void)engine.buildComponents(t.kernel, components, t.policy);
  // The storyline and its cues are created in the same transaction before the container that
  // refers to them is returned. The cue lengths 30 + 20 fill the container's 50 ticks.
  const auto build = [](TimelineTransaction& tx) {
    const StorylineHandle caps = tx.createStoryline(StorylineId("caps"));
    (void)tx.append(kernel_test::clipDto("cue1", 30), caps);
    (void)tx.append(kernel_test::clipDto("cue2", 20), caps);
    return ElementDto(ElementId("cap-en"), ElementStructure::container, TimeRange(T(0), T(50)), T(50),
                      {.containerStorylineId = StorylineId("caps")});
  };
  auto preview =
      kLayoutConnectedInsertEdit.preview(t.handle("b"), build, ConnectionId("kcap"), engine, t.kernel, t.projection);
  // The container exists only in the projected version, so its handle has to be looked up there by
  // id; t.kernel's current version does not have it.
  const ElementHandle cap = preview.projected().version()->sharedQuery().elementById(ElementId("cap-en")).value();
  const LayoutBodyId owner = LayoutBodyId::element(cap);
  ASSERT_TRUE(preview.prepared().components());
  EXPECT_TRUE(preview.prepared().components()->isExpanded(owner));
  const LayoutScene& shown = preview.layout().scene();
  // The insert takes no offset, and the container lands at the start of b, which is 100.
  EXPECT_EQ(shown.body(owner)->start(), 100);
  for (std::int64_t i : {0, 1}) {
    EXPECT_NE(shown.body(LayoutBodyId::derived("caption-cue", i, cap, 0)), nullptr) << i;
  }
  // A failing build leaves no writer and no version.
  const auto versions = t.kernel.versions().size();
  // The builder's own exception must come through with its type and message intact.
  EXPECT_EQ(failureOf<StateFailure>([&] {
              (void)kLayoutConnectedInsertEdit.preview(
                  t.handle("b"), [](TimelineTransaction&) -> ElementDto { throw StateFailure("no language"); },
                  ConnectionId("kcap"), engine, t.kernel, t.projection);
            }),
            "no language");
  EXPECT_FALSE(t.kernel.writerActive());
  EXPECT_EQ(t.kernel.versions().size(), versions);
}

// k [0,100) with opacity keyframes at 30 and 60 and blur at 30 and 60; h [100,160) holds source 20.
TimelineKernel keyframeKernel() {
  const auto at = [](std::int64_t tick) { return ParameterKeyframeDto(T(tick), 1.0, ParameterInterpolation::linear); };
  kernel_test::Builder b;
  // The two channels share a keyframe only at 30; opacity alone has another at 60.
  b.clip("k", 100,
         {.parameters = {kernel_test::curve("opacity", {at(30), at(60)}), kernel_test::curve("blur", {at(30)})}});
  // The three segments fill the 60 ticks: [0,20) plays source 0 to 20, [20,40) stays at source 20,
  // and [40,60) plays source 20 to 40.
  b.clipAt("h", 0, 40, 60,
           {.retimeSegments = {RetimeSegmentDto(T(20), T(0), T(20)), RetimeSegmentDto(T(20), T(20), T(0)),
                               RetimeSegmentDto(T(20), T(20), T(20))},
            .parameters = {kernel_test::curve("opacity", {at(0)})}});
  b.storyline("main", {"k", "h"});
  TimelineKernel kernel = b.kernel();
  kernel.setFormat(TimelineFormat(RationalTime::timelineTicks(1)));
  return kernel;
}

// One captured offset stands for the keyframes of both channels there, so a move has to suit both
// or be refused as a whole.
TEST(KeyframePreviewTest, MovesEveryCapturedChannelOrRefusesTheTarget) {
  PublishedTimeline t(keyframeKernel());
  const LayoutKeyframeMove move = LayoutKeyframeMove::capture(t.handle("k"), 30, t.projection);
  // Moving to the captured offset itself changes nothing, so the result is empty rather than a
  // preview or a failure.
  EXPECT_FALSE(move.preview(t.engine, 30));
  // The clip covers [0,100), so 100 is already outside, as is -1. At 60 opacity's next keyframe
  // stands in the way, and that one channel is enough to refuse the move although blur has nothing
  // there.
  const struct {
    std::int64_t target;
    const char* message;
  } refusals[] = {{100, "keyframe target is outside the clip"},
                  {-1, "keyframe target is outside the clip"},
                  {60, "keyframe target is outside its neighboring frame boundaries"}};
  for (const auto& r : refusals) {
    EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)move.preview(t.engine, r.target); }), r.message) << r.target;
  }
  auto preview = move.preview(t.engine, 40);
  ASSERT_TRUE(preview);
  (void)t.commit(*preview);
  const ElementRecord& k = t.query().element(t.handle("k"));
  for (const char* channel : {"opacity", "blur"}) {
    EXPECT_TRUE((*k.parameters()->find(channel))->keyframeAt(40)) << channel;
    EXPECT_FALSE((*k.parameters()->find(channel))->keyframeAt(30)) << channel;
  }
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)move.preview(t.engine, 45); }),
            "keyframe move requires the exact published projection");
  // Deleting removes both channels' keyframes at the captured offset.
  auto removal = LayoutKeyframeMove::capture(t.handle("k"), 40, t.projection).previewDelete(t.engine);
  (void)t.commit(removal);
  // blur has lost its only keyframe, yet the channel is still looked up and dereferenced, so its
  // entry must outlive the last keyframe.
  EXPECT_FALSE((*t.query().element(t.handle("k")).parameters()->find("blur"))->keyframeAt(40));
  t.expectFreshLayout("after the keyframe edits");
}

TEST(KeyframePreviewTest, AHeldTargetHasNoUniqueSourceTick) {
  PublishedTimeline t(keyframeKernel());
  const LayoutKeyframeMove move = LayoutKeyframeMove::capture(t.handle("h"), 0, t.projection);
  // Offset 25 falls in the held segment [20,40), where every offset shows source 20, so no single
  // source tick belongs to the target.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)move.preview(t.engine, 25); }),
            "target time has a held, repeated or unrepresentable source mapping");
}

}  // namespace
}  // namespace velmor::timeline::layout
