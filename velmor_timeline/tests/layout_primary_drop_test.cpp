#include <velmor_timeline/layout/layout_primary_drop.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_tail_move.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {
namespace {

using solver_fixture::failureOf;

// main: m0 … m6, ten ticks each; k1 k2 k3 hang above m0 m1 m2; q above m5 carries r.
TimelineKernel sevenKernel() {
  kernel_test::Builder b;
  std::vector<std::string> members;
  for (int i = 0; i < 7; ++i) {
    b.clip("m" + std::to_string(i), 10);
    members.push_back("m" + std::to_string(i));
  }
  b.clip("k1", 5).clip("k2", 5).clip("k3", 5).clip("q", 5).clip("r", 3);
  b.storyline("main", members);
  b.connect("c1", "m0", "k1", 0, 0).connect("c2", "m1", "k2", 0, 0).connect("c3", "m2", "k3", 0, 0);
  b.connect("cq", "m5", "q", 0, 0).connect("cr", "q", "r", 0, 0);
  return b.kernel();
}

struct Drop {
  edit_fixture::PublishedTimeline t;
  explicit Drop(TimelineKernel kernel) : t(std::move(kernel)) {}

  std::vector<ElementHandle> handles(std::initializer_list<const char*> ids) const {
    std::vector<ElementHandle> out;
    for (const char* id : ids) out.push_back(t.handle(id));
    return out;
  }
  LayoutPrimaryDropEdit edit(std::initializer_list<const char*> roots, std::int64_t index,
                             std::initializer_list<const char*> accompanying = {},
                             std::optional<const char*> reference = std::nullopt) const {
    return LayoutPrimaryDropEdit(handles(roots),
                                 LayoutPrimaryDropTarget{t.kernel.current(), t.storyline("main"), index},
                                 handles(accompanying), reference ? std::optional(t.handle(*reference)) : std::nullopt);
  }
  std::optional<LayoutConnectionEditPreview> preview(const LayoutPrimaryDropEdit& e) {
    return e.preview(t.engine, t.kernel, t.projection);
  }
  std::vector<std::string> members() const {
    std::vector<std::string> ids;
    for (const ElementHandle h : t.query().storylineElements(t.storyline("main"))) {
      ids.push_back(t.query().element(h).id().value());
    }
    return ids;
  }
};

TEST(PrimaryDropTest, ARunDroppedOnItselfChangesNothing) {
  Drop d(sevenKernel());
  EXPECT_FALSE(d.preview(d.edit({"m2", "m3"}, 4)));
  EXPECT_FALSE(d.preview(d.edit({"m2", "m3"}, 3)));
  EXPECT_FALSE(d.preview(d.edit({"m2"}, 2)));
}

TEST(PrimaryDropTest, SerialRunsLandInOrderAndConnectedClipsOneAfterAnother) {
  {
    Drop d(sevenKernel());
    std::optional<LayoutConnectionEditPreview> p = d.preview(d.edit({"m2", "m3", "m6"}, 0));
    ASSERT_TRUE(p);
    (void)d.t.commit(*p);
    EXPECT_EQ(d.members(), (std::vector<std::string>{"m2", "m3", "m6", "m0", "m1", "m4", "m5"}));
    d.t.expectFreshLayout("after the serial drop");
  }
  {
    Drop d(sevenKernel());
    std::optional<LayoutConnectionEditPreview> p = d.preview(d.edit({"k1", "k2", "k3"}, 4));
    ASSERT_TRUE(p);
    (void)d.t.commit(*p);
    EXPECT_EQ(d.members(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "k1", "k2", "k3", "m4", "m5", "m6"}));
    d.t.expectFreshLayout("after the connected drop");
  }
}

// main: m0 … m39, ten ticks each; every even clip carries a clip of 15 ticks above that overlaps
// the next one's, so the connected clips stand in two lanes.
TimelineKernel ridersKernel() {
  kernel_test::Builder b;
  std::vector<std::string> members;
  for (int i = 0; i < 40; ++i) {
    const std::string m = "m" + std::to_string(i);
    b.clip(m, 10);
    members.push_back(m);
    if (i % 2 == 0)
      b.clip("k" + std::to_string(i), 15).connect("c" + std::to_string(i), m, "k" + std::to_string(i), 0, 0);
  }
  b.storyline("main", members);
  return b.kernel();
}

// A clip dropped across a run carries its connected clip over the run, which moves as one: the
// layout the preview publishes is the one a fresh solve gives, either way and on a clip without one.
TEST(PrimaryDropTest, ADropAcrossARunOfConnectedClipsLaysOutAsAFreshSolve) {
  const struct {
    const char* clip;
    std::int64_t index;
  } drops[] = {{"m30", 5}, {"m6", 35}, {"m21", 2}};
  for (const auto& drop : drops) {
    Drop d(ridersKernel());
    std::optional<LayoutConnectionEditPreview> p = d.preview(d.edit({drop.clip}, drop.index));
    ASSERT_TRUE(p) << drop.clip;
    (void)d.t.commit(*p);
    d.t.expectFreshLayout(std::string("after dropping ") + drop.clip);
  }
}

// main: m0 … m5, ten ticks each; k [8,18) above m0 at 8 pushes g [10,15) above m1 a lane out; s
// [29,34) above m2 at 9; j [35,43) above m3 at 5. m1 dropped at 4 lands at [30,40) while m2 and m3
// move ten ticks earlier: g now meets j at [25,33), which it did not meet before the move, and keeps
// its lane outward of it; s, which it met where it stood before, is left alone.
TEST(PrimaryDropTest, TheDroppedClipMeetsTheShiftedClipsWhereTheyNowStand) {
  kernel_test::Builder b;
  std::vector<std::string> members;
  for (int i = 0; i < 6; ++i) {
    b.clip("m" + std::to_string(i), 10);
    members.push_back("m" + std::to_string(i));
  }
  b.clip("k", 10).clip("g", 5).clip("s", 5).clip("j", 8).storyline("main", members);
  b.connect("ck", "m0", "k", 8, 0).connect("cg", "m1", "g", 0, 0).connect("cs", "m2", "s", 9, 0);
  b.connect("cj", "m3", "j", 5, 0);
  Drop d(b.kernel());
  const auto top = [&](const LayoutVersion& layout, const char* id) {
    return layout.placementOf(LayoutBodyId::element(d.t.handle(id)))->top;
  };
  const std::int64_t outer = top(*d.t.engine.current(), "g");
  const std::int64_t inner = top(*d.t.engine.current(), "k");
  ASSERT_LT(outer, inner);
  std::optional<LayoutConnectionEditPreview> p = d.preview(d.edit({"m1"}, 4));
  ASSERT_TRUE(p);
  const LayoutVersion shown = p->layout();
  (void)d.t.commit(*p);
  EXPECT_EQ(d.members(), (std::vector<std::string>{"m0", "m2", "m3", "m1", "m4", "m5"}));
  EXPECT_EQ(top(shown, "g"), outer);
  for (const char* id : {"j", "s", "k"}) EXPECT_EQ(top(shown, id), inner) << id;
  d.t.expectFreshLayout("after the drop");
}

// Below main m0 … m5 (ten ticks each): audio au [10,15) on m1; p [28,36) on m2 at 8 pushes s
// [29,34) on m2 at 9 a lane out. m1 dropped at 4 lands at [30,40) and au at [30,35), where p and s
// stood before the ripple moved them ten ticks earlier: meeting them there would hold the audio
// inward of visual clips and refuse the drop. It meets nothing and keeps its lane.
TEST(PrimaryDropTest, TheDroppedClipMeetsNothingWhereTheShiftedClipsStoodBefore) {
  kernel_test::Builder b;
  std::vector<std::string> members;
  for (int i = 0; i < 6; ++i) {
    b.clip("m" + std::to_string(i), 10);
    members.push_back("m" + std::to_string(i));
  }
  b.clip("au", 5).clip("p", 8).clip("s", 5).storyline("main", members);
  b.connect("cau", "m1", "au", 0, 0, ConnectionSide::below).connect("cp", "m2", "p", 8, 0, ConnectionSide::below);
  b.connect("cs", "m2", "s", 9, 0, ConnectionSide::below);
  Drop d(b.kernel());
  const auto top = [&](const LayoutVersion& layout, const char* id) {
    return layout.placementOf(LayoutBodyId::element(d.t.handle(id)))->top;
  };
  const std::int64_t inner = top(*d.t.engine.current(), "au");
  ASSERT_EQ(top(*d.t.engine.current(), "p"), inner);
  ASSERT_NE(top(*d.t.engine.current(), "s"), inner);
  std::optional<LayoutConnectionEditPreview> p = d.preview(d.edit({"m1"}, 4));
  ASSERT_TRUE(p);
  EXPECT_EQ(top(p->layout(), "au"), inner);
  (void)d.t.commit(*p);
  d.t.expectFreshLayout("after the drop");
}

TEST(PrimaryDropTest, RefusedDrops) {
  Drop d(sevenKernel());
  const TimelineVersionRef before = d.t.kernel.current();
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)d.preview(d.edit({"m0", "k1"}, 0)); }),
            "mixed serial/connected drop needs an explicit group plan");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)d.preview(d.edit({}, 0)); }),
            "drop requires unique movement roots");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)d.preview(d.edit({"m3", "m1"}, 0)); }),
            "serial drag requires opened-definition members in timeline order");
  EXPECT_EQ(failureOf<LayoutPolicyViolation>([&] { (void)d.preview(d.edit({"q"}, 0)); }),
            "Move or remove connected clips before dragging into or out of Primary / "
            "拖入或拖出主轴前，请先移动或移除连接片段");
  EXPECT_TRUE(d.t.kernel.current() == before);
  EXPECT_FALSE(d.t.kernel.writerActive());
}

TEST(PrimaryDropTest, AccompanyingClipsFollowTheReferenceOrAreRefused) {
  {
    Drop d(edit_fixture::plainKernel());
    std::optional<LayoutConnectionEditPreview> p = d.preview(d.edit({"c"}, 0, {"z"}, "c"));
    ASSERT_TRUE(p);
    (void)d.t.commit(*p);
    EXPECT_EQ(d.members(), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(d.t.query().absoluteStart(d.t.handle("z")), 0);
    EXPECT_EQ(d.t.query().connectionForTarget(d.t.handle("z"))->anchor(), d.t.handle("c"));
    d.t.expectFreshLayout("after the mixed drop");
  }
  {
    Drop d(edit_fixture::plainKernel());
    try {
      (void)d.preview(d.edit({"a"}, 3, {"z"}, "a"));
      FAIL() << "no failure";
    } catch (const LayoutPolicyViolation& e) {
      EXPECT_EQ(e.message(), "group drop has no legal connection anchor");
      EXPECT_EQ(e.bodies(), std::vector{LayoutBodyId::element(d.t.handle("z"))});
    }
    EXPECT_FALSE(d.t.kernel.writerActive());
  }
}

TEST(PrimaryDropTest, AMixedDropReanchorsOnTheTailGapItCarries) {
  // z pushed past the end grows the tail gap to [300, 380); then b is dropped at the end with w
  // following it by 100 ticks, onto that gap.
  Drop d(edit_fixture::plainKernel());
  edit_fixture::IdSource ids{"tail"};
  const LayoutConnectionSelection z =
      LayoutConnectionSelection::build(d.t.projection, std::vector{LayoutBodyId::element(d.t.handle("z"))});
  std::optional<LayoutConnectionEditPreview> previous;
  for (const std::int64_t delta : {150, 200, 250, 300}) {
    if (previous) previous->cancel();
    previous =
        kLayoutTailConnectionMove.previewIfNeeded(ids.elements(), ConnectionSide::above, d.t.engine, d.t.kernel,
                                                  ConnectionSide::above, previous ? &*previous : nullptr, z, delta, 0);
    ASSERT_TRUE(previous);
  }
  previous->cancel();
  ASSERT_EQ(previous->tailGap()->gapEnd, 380);
  std::optional<LayoutConnectionEditPreview> p =
      d.edit({"b"}, 3, {"w"}, "b").preview(d.t.engine, d.t.kernel, d.t.projection, &*previous);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tailGap(), previous->tailGap());
  (void)d.t.commit(*p);
  EXPECT_EQ(d.members(), (std::vector<std::string>{"a", "c", "b", "tail1"}));
  const TimelineQuery& q = d.t.query();
  EXPECT_EQ(q.connectionForTarget(d.t.handle("w"))->anchor(), d.t.handle("tail1"));
  EXPECT_EQ(q.absoluteStart(d.t.handle("w")), 350);
  d.t.expectFreshLayout("after the mixed drop onto the tail gap");
}

TEST(PrimaryDropTest, AnExpandedContainerCannotBeDropped) {
  TimelineKernel kernel = components_fixture::captionKernel();
  const TimelineVersionRef v = kernel.current();
  TimelineLayoutEngine engine(kernel);
  components_fixture::CaptionResolvers resolvers;
  const LayoutBodyId cc = edit_fixture::bodyOf(v, "cc");
  const TimelineLayoutComponents components = TimelineLayoutComponents::build(
      components_fixture::CaptionResolvers::dependencies(), std::vector{cc}, resolvers.group(),
      components_fixture::projectionOf(v, components_fixture::semanticScene(v)));
  (void)engine.buildComponents(kernel, components, components_fixture::editorPolicy(v));
  const LayoutPrimaryDropEdit edit(
      {cc.source()}, kTimelineLayoutTargetResolver.resolveOpenedPrimaryDropTarget(0, components.sceneProjection()));
  try {
    (void)edit.preview(engine, kernel, components.sceneProjection());
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "drop requires collapsed sources");
    EXPECT_EQ(e.bodies(), std::vector{cc});
  }
}

}  // namespace
}  // namespace velmor::timeline::layout
