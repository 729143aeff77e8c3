/*
 * These tests check three ways of editing a primary storyline: lifting a member off it, inserting
 * a clip into it, and placing a clip that comes from outside. Each builds a small kernel, asks for
 * a preview at a given tick, then commits or cancels it and reads positions and anchors back from
 * the current version. After a commit, the layout the engine published is compared with one solved
 * from scratch. Refused edits are checked by their message, and in several cases by the kernel
 * being left with no active writer.
 */
#include <velmor_timeline/layout/layout_primary_edit.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_incoming_clip.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::PublishedTimeline;
using kernel_test::clipDto;
using solver_fixture::failureOf;

// main: a b au c, a hundred ticks each and nothing connected; au is audio.
TimelineKernel looseKernel() {
  kernel_test::Builder b;
  // In ticks the members stand at a [0,100), b [100,200), au [200,300) and c [300,400); the
  // expected positions below are worked out from these.
  b.clip("a", 100).clip("b", 100).clip("au", 100).clip("c", 100);
  b.storyline("main", {"a", "b", "au", "c"});
  return b.kernel();
}

// An empty list is allowed and gives a main storyline with no members, which the last incoming
// clip test relies on.
TimelineKernel soloKernel(std::vector<std::string> members = {"solo"}) {
  kernel_test::Builder b;
  for (const std::string& m : members) b.clip(m, 100);
  b.storyline("main", members);
  return b.kernel();
}

// Keeps one timeline and one id source across several previews, so a test can follow a refused
// preview with an accepted one on the same state.
struct Detach {
  PublishedTimeline t;
  edit_fixture::IdSource ids{"gap"};
  explicit Detach(TimelineKernel kernel) : t(std::move(kernel)) {}

  // The start is the absolute tick asked for, and it may be negative. Passing the preceding
  // preview as previous imitates a drag that goes on from it.
  LayoutConnectionEditPreview preview(const char* element, std::int64_t start,
                                      ConnectionSide side = ConnectionSide::above,
                                      const LayoutConnectionEditPreview* previous = nullptr) {
    return kLayoutPrimaryDetachEdit.preview(ConnectionId("kd"), ids.elements(), t.engine, t.kernel, t.projection, 0,
                                            side, t.handle(element), start, previous);
  }
};

// Lifting solo leaves main without members, so nothing but a tail gap can carry the clip. At -1 no
// gap is made and the preview is refused; at 30 one is.
TEST(PrimaryDetachTest, TheOnlyMemberNeedsATailGap) {
  Detach d(soloKernel());
  try {
    (void)d.preview("solo", -1);
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "no remaining Primary member can anchor this clip");
    EXPECT_EQ(e.bodies(), std::vector{LayoutBodyId::element(d.t.handle("solo"))});
  }
  LayoutConnectionEditPreview onGap = d.preview("solo", 30);
  ASSERT_TRUE(onGap.tailGap());
  (void)d.t.commit(onGap);
  const TimelineQuery& q = d.t.query();
  const ElementHandle solo = d.t.handle("solo");
  const ElementHandle gap = q.connectionForTarget(solo)->anchor();
  EXPECT_EQ(q.element(gap).structure(), ElementStructure::gap);
  // The gap takes the first id of the source even though a preview was refused before it.
  EXPECT_EQ(q.element(gap).id(), ElementId("gap1"));
  EXPECT_EQ(q.storylineLength(d.t.storyline("main")), 1);
  // The clip was asked for at 30 but starts at 0, and the gap is the one element left in main.
  EXPECT_EQ(q.absoluteStart(solo), 0);
  d.t.expectFreshLayout("after detaching the only member");
}

TEST(PrimaryDetachTest, MembersHangOnWhatLiesUnderThemAfterTheRipple) {
  {
    Detach d(looseKernel());
    // With c lifted, the rest still ends at 300, so tick 250 falls in au [200,300) and c hangs
    // there.
    LayoutConnectionEditPreview last = d.preview("c", 250);
    (void)d.t.commit(last);
    const ConnectionRecord c = *d.t.query().connectionForTarget(d.t.handle("c"));
    EXPECT_EQ(c.anchor(), d.t.handle("au"));
    EXPECT_EQ(d.t.query().absoluteStart(d.t.handle("c")), 250);
    EXPECT_EQ(d.t.query().connectionOrderLocation(d.t.handle("c"))->side, ConnectionSide::above);
    d.t.expectFreshLayout("after detaching the last member");
  }
  {
    // Audio dragged up hangs below.
    Detach d(looseKernel());
    // The requested side is above, but audio ends up below, so the side passed in is not binding
    // for it.
    LayoutConnectionEditPreview audio = d.preview("au", 20, ConnectionSide::above);
    (void)d.t.commit(audio);
    EXPECT_EQ(d.t.query().connectionOrderLocation(d.t.handle("au"))->side, ConnectionSide::below);
    d.t.expectFreshLayout("after detaching audio");
  }
  Detach d(looseKernel());
  // At -500 the clip would cover [-500,-400), which touches no remaining member, and it lies
  // before main, where no tail gap helps.
  EXPECT_EQ(failureOf<LayoutPolicyViolation>([&] { (void)d.preview("a", -500); }),
            "drop has no legal post-ripple anchor");
}

TEST(PrimaryDetachTest, BeforeTheTailGapWithNowhereToHangIsRefused) {
  Detach d(looseKernel());
  const TimelineVersionRef before = d.t.kernel.current();
  // Without c the members end at 300, so a start of 350 needs a gap. That gap spans [300,400),
  // although the clip itself would run on to 450.
  LayoutConnectionEditPreview past = d.preview("c", 350);
  ASSERT_TRUE(past.tailGap());
  EXPECT_EQ(past.tailGap()->gapStart, 300);
  EXPECT_EQ(past.tailGap()->gapEnd, 400);
  past.cancel();
  // The cancelled preview is still handed in as previous, so this shows that a gap from an earlier
  // step of the drag gives no anchor to a clip at [-200,-100).
  try {
    (void)d.preview("c", -200, ConnectionSide::above, &past);
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "drop has no legal post-ripple anchor");
    EXPECT_EQ(e.bodies(), std::vector{LayoutBodyId::element(d.t.handle("c"))});
  }
  // Neither the cancelled preview nor the refused one may leave a new version or an open writer
  // behind.
  EXPECT_TRUE(d.t.kernel.current() == before);
  EXPECT_FALSE(d.t.kernel.writerActive());
}

// A kernel whose engine publishes components (none expanded) over the builder's projection.
struct ComponentTimeline {
  // The kernel must stay the first member: members are initialised in declaration order, and both
  // the engine and the policy are built from it.
  TimelineKernel kernel;
  TimelineLayoutEngine engine{kernel};
  LayoutPolicy policy = components_fixture::editorPolicy(kernel.current());
  components_fixture::CaptionResolvers resolvers;

  explicit ComponentTimeline(TimelineKernel k) : kernel(std::move(k)) {
    (void)engine.buildComponents(kernel,
                                 TimelineLayoutComponents::build(components_fixture::CaptionResolvers::dependencies(),
                                                                 std::vector<LayoutBodyId>{}, resolvers.group(),
                                                                 PublishedTimeline::builtProjection(kernel.current())),
                                 policy);
  }
  // Solves the current version with no previous layout and the policy taken at construction, then
  // compares. The engine must also have published for exactly this version, or an out-of-date
  // layout could pass.
  void expectFreshLayout(const std::string& context) {
    const TimelineVersionRef current = kernel.current();
    const LayoutVersion fresh =
        kTimelineLayoutSolver.solve(current, nullptr, policy, PublishedTimeline::builtProjection(current).scene());
    ASSERT_TRUE(engine.current()) << context;
    EXPECT_TRUE(engine.current()->kernel() == current) << context;
    solver_fixture::expectSameLayout(fresh, *engine.current(), context);
  }
  // The target's duration and the payload's are separate parameters so that a test can make them
  // disagree.
  LayoutPrimaryInsertEdit insert(std::int64_t at, std::int64_t duration, std::int64_t payloadDuration) const {
    return LayoutPrimaryInsertEdit(
        kTimelineLayoutTargetResolver.resolvePrimaryInsertTarget(duration, at, kernel.current()),
        clipDto("new", payloadDuration), ElementId("split"), ElementId("pad"));
  }
};

TEST(PrimaryInsertTest, AnInsertCommitsWithItsLayout) {
  ComponentTimeline c(looseKernel());
  // The target reserves 40 ticks while the payload has 41, so the preview is refused before any
  // writer stays open.
  EXPECT_EQ(failureOf<ArgumentFailure>([&] { (void)c.insert(50, 40, 41).preview(c.kernel); }),
            "insert payload duration differs from resolved target");
  EXPECT_FALSE(c.kernel.writerActive());

  LayoutPrimaryEditPreview edit = c.insert(50, 40, 40).preview(c.kernel);
  // Both previews and both layouts are prepared before the first commit, because they must share
  // one base version. Preparing after the commit would already fail, as the last check shows.
  LayoutPrimaryEditPreview stale = c.insert(450, 40, 40).preview(c.kernel);
  LayoutPrimaryLayoutPreview staleLayout = stale.prepareProjectedComponents(c.engine);
  LayoutPrimaryLayoutPreview layout = edit.prepareProjectedComponents(c.engine);
  (void)layout.commit();
  const TimelineVersionRef after = c.kernel.current();
  const TimelineQuery& q = after->sharedQuery();
  // The insert at 50 cuts a [0,100) in two: new takes [50,90) and the second half of a, under the
  // id split, starts at 90.
  EXPECT_EQ(q.absoluteStart(kernel_test::handleOf(after, "new")), 50);
  EXPECT_EQ(q.absoluteStart(kernel_test::handleOf(after, "split")), 90);
  c.expectFreshLayout("after the insert");

  // The other preview's base is gone: nothing is published.
  EXPECT_ANY_THROW((void)staleLayout.commit());
  EXPECT_TRUE(c.kernel.current() == after);
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)stale.publishKernel(); }),
            "Primary target belongs to another Kernel version");
  // Once its layout has been committed, an edit cannot be published a second time.
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)edit.publishKernel(); }), "Primary preview is closed");
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)edit.prepareProjectedComponents(c.engine); }),
            "Primary components require the exact published component base");
}

TEST(IncomingClipTest, PlacementsComeFromOneSeed) {
  ComponentTimeline c(looseKernel());
  const LayoutIncomingClip incoming(false, ConnectionId("kin"), clipDto("in", 30), c.engine, ElementId("tail"),
                                    c.kernel);
  // Two placements from the same seed are independent; past the end a tail gap reaches to the
  // clip's end.
  LayoutConnectionEditPreview first = incoming.place(0, ConnectionSide::above, 150);
  // Cancelling the first placement must not use up the seed, since the next one is made from the
  // same incoming clip.
  first.cancel();
  LayoutConnectionEditPreview past = incoming.place(0, ConnectionSide::below, 450);
  (void)past.commit();
  const TimelineVersionRef after = c.kernel.current();
  const TimelineQuery& q = after->sharedQuery();
  const ElementHandle in = kernel_test::handleOf(after, "in");
  const ElementHandle tail = kernel_test::handleOf(after, "tail");
  // Main ends at 400 and the clip covers [450,480), so the gap spans [400,480) and the clip hangs
  // on it 50 ticks in.
  EXPECT_EQ(q.connectionForTarget(in)->anchor(), tail);
  EXPECT_EQ(q.absoluteStart(tail), 400);
  EXPECT_EQ(q.absoluteEnd(tail), 480);
  EXPECT_EQ(q.absoluteStart(in), 450);
  EXPECT_EQ(q.connectionOrderLocation(in)->side, ConnectionSide::below);
  c.expectFreshLayout("after the incoming clip");
  // The incoming clip is tied to the version it was built on. Its own commit replaced that
  // version, so a further placement is refused and a new drag needs a new object.
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)incoming.place(0, std::nullopt, 10); }),
            "Timeline changed during incoming drag");
}

TEST(IncomingClipTest, AnEmptyPrimaryStorylineTakesTheSeed) {
  ComponentTimeline c(soloKernel({}));
  const LayoutIncomingClip incoming(true, ConnectionId("kin"), clipDto("in", 30), c.engine, ElementId("tail"),
                                    c.kernel);
  // With nothing in main, neither the side nor the start of 200 matters: the projected version is
  // the seed itself, with or without a side.
  for (const std::optional<ConnectionSide> side :
       {std::optional(ConnectionSide::above), std::optional<ConnectionSide>()}) {
    LayoutConnectionEditPreview p = incoming.place(0, side, 200);
    EXPECT_TRUE(p.projected().version() == incoming.seed());
    p.cancel();
  }
  LayoutConnectionEditPreview p = incoming.place(0, ConnectionSide::below, 0);
  (void)p.commit();
  // The clip became a member of main, not a connected clip, although a side was passed.
  EXPECT_EQ(c.kernel.current()->sharedQuery().storylineLength(kernel_test::storylineOf(c.kernel.current(), "main")), 1);
  c.expectFreshLayout("after the seed");

  // This engine was not set up through buildComponents as in ComponentTimeline, so the constructor
  // itself throws, before any placement.
  PublishedTimeline plain(soloKernel());
  EXPECT_EQ(failureOf<StateFailure>([&] {
              (void)LayoutIncomingClip(false, ConnectionId("k"), clipDto("in", 30), plain.engine, ElementId("t"),
                                       plain.kernel);
            }),
            "Primary components require the exact published component base");
}

}  // namespace
}  // namespace velmor::timeline::layout
