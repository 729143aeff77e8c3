/*
 * Exercises the engine that keeps a layout for kernel versions and moves both through undo and
 * redo. An edit goes through a fixed sequence: preview a kernel version, prepare the layout
 * against the published base, publish the kernel, then publish the layout. The tests check that
 * sequence, the refusals when a step is out of order or a base is stale, and what history keeps
 * after undo, rebuild and branching. Two fixtures drive it, one with hand-made scenes through the
 * internal entry points and one with components through the public ones. The last tests compare
 * incremental reflow with a full solve, on built cases and on random edits.
 */
#include <velmor_timeline/layout/layout_engine.hpp>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_components_fixture.hpp"
#include "layout_solver_fixture.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout::layout_engine_test {
namespace {

using kernel_test::Builder;
using kernel_test::clipDto;
using kernel_test::storylineOf;
using namespace solver_fixture;
using testing::failure;
using Ids = std::vector<LayoutBodyId>;

TimelineKernel kernelOfClips() {
  Builder b;
  b.clip("c0", 100).clip("c1", 100).storyline("main", {"c0", "c1"});
  return b.kernel();
}

LayoutBody nested(int slot, std::int64_t height, const LayoutDomainId& domain) {
  return bodyOf(slot, 0, 100, height, kNested, LayoutPlacementClass::visualLike, domain);
}

// A kernel, its engine built over three bodies, and edits made as a planner makes them: an
// unrecorded kernel preview, the layout prepared against the published base, kernel first.
struct EngineFixture {
  // The kernel is declared before the engine because members are initialised in declaration order
  // and the engine is constructed from it.
  TimelineKernel kernel = kernelOfClips();
  TimelineLayoutEngine engine{kernel};
  // One policy object serves the build and the later prepares, since preparation compares policies
  // by identity and refuses an equal copy.
  LayoutPolicy policy = threeStacks();
  // Numbers the inserted clips x0, x1 and so on, so that repeated previews do not reuse an id.
  int inserted = 0;

  // Bodies 1 and 2 overlap in time over [50,100), so a change in the height of body 1 can move
  // body 2. Bodies 3 and 4 lie in two domains of the nested stack, which lets a test provoke a
  // domain shift.
  LayoutApplyResult build() {
    return TimelineLayoutEngineInternals::build(
        engine, policy,
        sceneOf({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10), nested(3, 10, kInner), nested(4, 10, kOuter)}));
  }
  // Returns an unpublished successor of the current version, so kernel.current() stays the base
  // until publishPreview. The inserted clip merely makes the kernel version differ; the scene is
  // edited separately, through the delta given to prepare.
  TimelineVersionRef preview() {
    TimelineTransaction t = kernel.forkVersion(kernel.current());
    t.insertPayload(clipDto("x" + std::to_string(inserted++), 10), 0, storylineOf(kernel.current(), "main"));
    return t.finishPreview();
  }
  // Derives the scene from the one the engine has published, because an unrelated scene is
  // refused. The engine must already hold a layout, as engine.current() is dereferenced without a
  // check, and the kernel must still be on the base version.
  LayoutPreparedUpdate prepare(const TimelineVersionRef& target, const LayoutSceneDelta& delta) {
    const LayoutScene scene = engine.current()->scene().delta(delta);
    return TimelineLayoutEngineInternals::prepare(engine, policy, scene,
                                                  TimelineLayoutUpdate::between(kernel, kernel.current(), target));
  }
  // The order matters twice. The layout is prepared while kernel.current() is still the base,
  // because prepare takes the update's start from it, and it is published after the kernel,
  // because an earlier publish is refused.
  LayoutApplyResult commit(const LayoutSceneDelta& delta) {
    const TimelineVersionRef target = preview();
    LayoutPreparedUpdate prepared = prepare(target, delta);
    kernel.publishPreview(target);
    return prepared.publish();
  }
};

// Raises body 1 from height 10 to 30 and keeps its time range, so the stack order needs no change.
const LayoutSceneDelta kGrowFirst{.upsertBodies = {bodyOf(1, 0, 100, 30)}};

TEST(TimelineLayoutEngine, BuildPublishesEveryBodyOnceAndOnlyOnce) {
  EngineFixture f;
  const LayoutApplyResult built = f.build();
  EXPECT_EQ(built.changedBodies(), (Ids{idOf(1), idOf(2), idOf(3), idOf(4)}));
  EXPECT_TRUE(built.domainShifts().empty());
  ASSERT_TRUE(f.engine.current().has_value());
  EXPECT_TRUE(f.engine.current()->isIdenticalTo(built.layout()));
  EXPECT_TRUE(built.layout().kernel() == f.kernel.current());
  // A second build is refused even with the same policy and the same bodies; later changes have to
  // arrive as deltas.
  EXPECT_EQ(failure<StateFailure>([&] { f.build(); }),
            "full layout build is initialization-only; publish an adjacent delta");
}

TEST(TimelineLayoutEngine, AnEmptyEngineRefusesEverythingButTheBuild) {
  EngineFixture f;
  // The target is a proper successor of the current version, so the missing base layout is what
  // the refusal below is about.
  const TimelineVersionRef target = f.preview();
  const LayoutScene scene = sceneOf({bodyOf(1, 0, 100, 10)});
  // The internals are called directly because the fixture's prepare would dereference the engine's
  // empty current layout.
  EXPECT_EQ(failure<StateFailure>([&] {
              (void)TimelineLayoutEngineInternals::prepare(
                  f.engine, f.policy, scene.delta({}),
                  TimelineLayoutUpdate::between(f.kernel, f.kernel.current(), target));
            }),
            "layout preparation requires an exact published base");
  // The kernel has no earlier version either, but the missing layout is reported ahead of "nothing
  // to undo".
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.undo(); }), "current Kernel version has no published Layout root");
  EXPECT_EQ(failure<StateFailure>([&] { TimelineLayoutEngineInternals::rebuild(f.engine, f.policy, scene); }),
            "component rebuild requires the current Kernel root");
  EXPECT_FALSE(f.engine.current().has_value());
}

TEST(TimelineLayoutEngine, PublishFollowsTheKernelAndClosesTheUpdate) {
  EngineFixture f;
  const LayoutVersion base = f.build().layout();
  const TimelineVersionRef target = f.preview();
  LayoutPreparedUpdate prepared = f.prepare(target, kGrowFirst);
  // Preparing changed nothing.
  EXPECT_TRUE(f.engine.current()->isIdenticalTo(base));
  EXPECT_NO_THROW(prepared.validateBase());
  EXPECT_EQ(failure<StateFailure>([&] { prepared.publish(); }),
            "prepared Layout cannot publish before its Kernel version");
  // A publish that comes too early leaves the update open, so the same object can be published
  // once the kernel has moved.
  EXPECT_FALSE(prepared.closed());

  f.kernel.publishPreview(target);
  const LayoutApplyResult published = prepared.publish();
  // Body 2 is listed although the delta did not name it: it overlaps body 1 and is pushed by the
  // extra height. The nested stack is untouched, so bodies 3 and 4 are absent.
  EXPECT_EQ(published.changedBodies(), (Ids{idOf(1), idOf(2)}));
  // The new height of 30 enters the sum, which puts the top of body 2 at 176; with the old height
  // of 10 it would be 156.
  EXPECT_EQ(published.layout().placementOf(idOf(2))->top, 136 + 6 + 30 + 4);
  EXPECT_TRUE(f.engine.current()->isIdenticalTo(published.layout()));
  EXPECT_EQ(failure<StateFailure>([&] { prepared.publish(); }), "prepared layout is closed or its base is stale");
}

TEST(TimelineLayoutEngine, CancelledAndStaleUpdatesCannotPublish) {
  EngineFixture f;
  const LayoutVersion base = f.build().layout();
  {
    // The cancelled update leaves both kernel and engine on the base, so the next block starts
    // from the same state.
    const TimelineVersionRef target = f.preview();
    LayoutPreparedUpdate prepared = f.prepare(target, kGrowFirst);
    prepared.cancel();
    EXPECT_TRUE(f.engine.current()->isIdenticalTo(base));
    EXPECT_EQ(failure<StateFailure>([&] { prepared.validateBase(); }),
              "prepared layout is closed or its base is stale");
  }
  {
    // Two previews of one base: committing the first makes the second stale.
    const TimelineVersionRef first = f.preview();
    LayoutPreparedUpdate one = f.prepare(first, kGrowFirst);
    const TimelineVersionRef second = f.preview();
    LayoutPreparedUpdate two = f.prepare(second, kGrowFirst);
    f.kernel.publishPreview(first);
    one.publish();
    // The second update was prepared on the layout that publishing the first one replaced.
    EXPECT_EQ(failure<StateFailure>([&] { two.validateBase(); }), "prepared layout is closed or its base is stale");
  }
  {
    // A rebuild replaces the base.
    const TimelineVersionRef target = f.preview();
    LayoutPreparedUpdate prepared = f.prepare(target, kGrowFirst);
    // The rebuild swaps the layout while the kernel stays on its version, so matching kernel
    // versions alone are not enough to make a prepared update valid.
    TimelineLayoutEngineInternals::rebuild(f.engine, f.policy, sceneOf({bodyOf(1, 0, 100, 10)}));
    // The kernel is moved to the target first, so the refusal cannot be the one about publishing
    // ahead of the kernel.
    f.kernel.publishPreview(target);
    EXPECT_EQ(failure<StateFailure>([&] { prepared.publish(); }), "prepared layout is closed or its base is stale");
  }
}

TEST(TimelineLayoutEngine, PreparationRefusesWhatIsNotADirectSuccessor) {
  EngineFixture f;
  const LayoutVersion base = f.build().layout();
  const TimelineVersionRef target = f.preview();
  const auto update = TimelineLayoutUpdate::between(f.kernel, f.kernel.current(), target);
  const std::string notAdjacent = "normal layout publication requires exact adjacent Kernel, policy and scene roots";
  // An equal policy is another policy; a scene not made from the base scene is another scene.
  EXPECT_EQ(failure<StateFailure>([&] {
              (void)TimelineLayoutEngineInternals::prepare(f.engine, threeStacks(), base.scene().delta(kGrowFirst),
                                                           update);
            }),
            notAdjacent);
  EXPECT_EQ(failure<StateFailure>([&] {
              (void)TimelineLayoutEngineInternals::prepare(f.engine, f.policy, sceneOf({bodyOf(1, 0, 100, 30)}),
                                                           update);
            }),
            notAdjacent);
  // A new body outside every order.
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)f.prepare(target, {.upsertBodies = {bodyOf(9, 0, 10, 10)}}); }),
            "scene delta is not eligible for certificate-local reflow");
  EXPECT_TRUE(f.engine.current()->isIdenticalTo(base));
}

TEST(TimelineLayoutEngine, ADeltaWithoutChangedStacksReRootsThePreviousLayout) {
  EngineFixture f;
  const LayoutVersion base = f.build().layout();
  // The scene delta is empty but the kernel still gains a clip, so a new layout version is needed
  // for the new kernel version.
  const LayoutApplyResult result = f.commit({});
  EXPECT_TRUE(result.changedBodies().empty());
  EXPECT_FALSE(result.layout().isIdenticalTo(base));
  EXPECT_TRUE(result.layout().kernel() == f.kernel.current());
  // Identity is checked, not equality: placements and range indexes are carried over from the base
  // rather than computed again.
  EXPECT_TRUE(result.layout().storedLocalPlacements().isIdenticalTo(base.storedLocalPlacements()));
  EXPECT_TRUE(result.layout().rangeIndexes().isIdenticalTo(base.rangeIndexes()));
}

TEST(TimelineLayoutEngine, UndoAndRedoReplayTheRetainedTransition) {
  EngineFixture f;
  const LayoutVersion base = f.build().layout();
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.undo(); }), "nothing to undo");
  // The refused undo must not have moved the kernel.
  EXPECT_EQ(f.kernel.currentIndex(), 0U);

  // Both nested bodies grow from 10 to 30. Domain origins are the sums of the extents before them,
  // so of the two domains just the second one moves, by the first one's growth of 20.
  const LayoutApplyResult commit = f.commit({.upsertBodies = {nested(3, 30, kInner), nested(4, 30, kOuter)}});
  ASSERT_EQ(commit.domainShifts(), (std::vector<LayoutDomainShift>{{kNested, kInner, 20}}));

  // Undo moves kernel and engine together and returns the retained base object, with no new solve.
  // The shifts of the commit come back negated, 20 as -20, while the list of changed bodies serves
  // both directions.
  const LayoutApplyResult undone = f.engine.undo();
  EXPECT_TRUE(undone.layout().isIdenticalTo(base));
  EXPECT_TRUE(undone.changedBodies().isSharedWith(commit.changedBodies()));  // the same list
  EXPECT_EQ(undone.domainShifts(), (std::vector<LayoutDomainShift>{{kNested, kInner, -20}}));
  EXPECT_EQ(f.kernel.currentIndex(), 0U);
  EXPECT_TRUE(f.engine.current()->isIdenticalTo(base));

  const LayoutApplyResult redone = f.engine.redo();
  EXPECT_TRUE(redone.layout().isIdenticalTo(commit.layout()));
  EXPECT_EQ(redone.domainShifts(), commit.domainShifts());
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.redo(); }), "nothing to redo");
}

TEST(TimelineLayoutEngine, AnEditAfterAnUndoLetsTheAbandonedBranchGo) {
  EngineFixture f;
  const LayoutVersion base = f.build().layout();
  // The weak pointer watches the version without keeping it alive. The commit result is a
  // temporary that ends with this statement, so from here on the test holds no owning reference
  // that could hide a leak in the engine.
  const std::weak_ptr<const TimelineVersion> abandoned = f.commit(kGrowFirst).layout().kernel();
  f.engine.undo();
  EXPECT_FALSE(abandoned.expired());  // still the redo neighbour
  // Committing from the undone position replaces the redo neighbour, and the history becomes the
  // base followed by this layout.
  const LayoutApplyResult replaced = f.commit({.upsertBodies = {bodyOf(2, 50, 150, 20)}});
  EXPECT_TRUE(abandoned.expired());  // its layout held it until the engine let it go
  EXPECT_TRUE(f.engine.undo().layout().isIdenticalTo(base));
  EXPECT_TRUE(f.engine.redo().layout().isIdenticalTo(replaced.layout()));
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.redo(); }), "nothing to redo");
}

// The kernel has one edit before the engine exists, so it has an older version for which the
// engine holds no layout. Undo must find that out before moving the kernel, which is why the index
// is still 1 afterwards.
TEST(TimelineLayoutEngine, UndoBeforeTheEngineHasNoRetainedLayout) {
  TimelineKernel kernel = kernelOfClips();
  kernel_test::commitEdit(kernel, [&](TimelineTransaction& t) {
    t.insertPayload(clipDto("early", 10), 0, storylineOf(kernel.current(), "main"));
  });
  TimelineLayoutEngine engine(kernel);
  TimelineLayoutEngineInternals::build(engine, threeStacks(), sceneOf({bodyOf(1, 0, 100, 10)}));
  EXPECT_EQ(failure<StateFailure>([&] { engine.undo(); }), "target Kernel version has no adjacent retained Layout");
  EXPECT_EQ(kernel.currentIndex(), 1U);
}

// Builds three versions, steps back to the middle one and replaces its layout. The transitions on
// both sides were recorded against the old middle layout, so they have to be made anew from the
// rebuilt one.
TEST(TimelineLayoutEngine, ARebuildIsLinkedToBothRetainedNeighbours) {
  EngineFixture f;
  const LayoutVersion first = f.build().layout();
  f.commit(kGrowFirst);
  const LayoutApplyResult third = f.commit({.upsertBodies = {bodyOf(2, 50, 150, 20)}});
  f.engine.undo();  // back on the middle version, with a redo neighbour
  // The new scene holds just bodies 1 and 2. Body 1 goes from 30 to 50 and pushes body 2, while
  // bodies 3 and 4 disappear; a body that vanishes counts as changed, so four ids are reported.
  const LayoutApplyResult rebuilt = TimelineLayoutEngineInternals::rebuild(
      f.engine, f.policy, sceneOf({bodyOf(1, 0, 100, 50), bodyOf(2, 50, 150, 10)}));
  EXPECT_EQ(rebuilt.changedBodies(), (Ids{idOf(1), idOf(2), idOf(3), idOf(4)}));
  EXPECT_TRUE(f.engine.current()->isIdenticalTo(rebuilt.layout()));

  const LayoutApplyResult redone = f.engine.redo();
  // The neighbour itself is the retained object; what differs after the rebuild is the list of
  // changes leading to it.
  EXPECT_TRUE(redone.layout().isIdenticalTo(third.layout()));
  // Bodies 3 and 4 return on the way to the third layout, so they are listed although the original
  // third commit had not touched them.
  EXPECT_EQ(redone.changedBodies(), (Ids{idOf(1), idOf(2), idOf(3), idOf(4)}));
  // The transition out of a rebuilt layout reports its changes as bodies and carries no domain
  // shifts.
  EXPECT_TRUE(redone.domainShifts().empty());
  EXPECT_TRUE(f.engine.undo().layout().isIdenticalTo(rebuilt.layout()));
  const LayoutApplyResult toFirst = f.engine.undo();
  EXPECT_TRUE(toFirst.layout().isIdenticalTo(first));
  EXPECT_EQ(toFirst.changedBodies(), (Ids{idOf(1), idOf(2), idOf(3), idOf(4)}));
  // Editing on the rebuilt layout again goes incrementally.
  f.engine.redo();
  const LayoutApplyResult edited = f.commit({.upsertBodies = {bodyOf(1, 0, 100, 10)}});
  // Bodies 3 and 4 are not in the rebuilt scene, so dropping body 1 from 50 to 10 affects just
  // itself and body 2.
  EXPECT_EQ(edited.changedBodies(), (Ids{idOf(1), idOf(2)}));
}

// Compares two layouts solved separately, so no shared history helps the comparison. Body 5 is in
// one of them alone and is listed in both directions, which covers an added and a removed body.
TEST(TimelineLayoutEngine, ChangedPlacementsCompareProjectedPlacements) {
  const LayoutPolicy policy = threeStacks();
  const LayoutVersion a =
      kTimelineLayoutSolver.solve(nullptr, nullptr, policy, sceneOf({nested(3, 10, kInner), nested(4, 10, kOuter)}));
  const LayoutVersion b = kTimelineLayoutSolver.solve(
      nullptr, nullptr, policy, sceneOf({nested(3, 20, kInner), nested(4, 10, kOuter), bodyOf(5, 0, 10, 10)}));
  // Body 4 is stored unchanged in its domain but lies further out: it changed.
  EXPECT_EQ(layoutChangedPlacements(&a, b), (Ids{idOf(3), idOf(4), idOf(5)}));
  EXPECT_EQ(layoutChangedPlacements(&b, a), (Ids{idOf(3), idOf(4), idOf(5)}));
  EXPECT_TRUE(layoutChangedPlacements(&a, a).empty());
}

// The editor's path: components over the caption kernel, edits through prepareComponents.
struct ComponentFixture {
  TimelineKernel kernel = components_fixture::captionKernel();
  TimelineLayoutEngine engine{kernel};
  components_fixture::CaptionResolvers resolvers;
  LayoutPolicy policy = components_fixture::editorPolicy(kernel.current());
  LayoutBodyId cc = LayoutBodyId::element(kernel_test::handleOf(kernel.current(), "cc"));

  // Builds components from scratch for the current kernel version, unlike the commit below, which
  // derives them from the published ones. Each call gives a distinct root, even for the same
  // version.
  TimelineLayoutComponents componentsNow() {
    const TimelineVersionRef v = kernel.current();
    return TimelineLayoutComponents::build(components_fixture::CaptionResolvers::dependencies(), Ids{cc},
                                           resolvers.group(),
                                           components_fixture::projectionOf(v, components_fixture::semanticScene(v)));
  }
  // Trims "c1" and takes the change through kernel and engine in the required order. Components
  // must have been published before, because engine.currentComponents() is dereferenced.
  LayoutApplyResult commitCaptionTrim(std::int64_t duration) {
    TimelineTransaction t = kernel.forkVersion(kernel.current());
    t.setDuration(kernel_test::handleOf(kernel.current(), "c1"), kernel_test::T(duration));
    const TimelineVersionRef target = t.finishPreview();
    const TimelineLayoutComponents published = *engine.currentComponents();
    // The scene delta is empty on purpose: the new duration is in the target version and the
    // update, and the components derive the changed cue bodies from there.
    const auto projection = components_fixture::projectionOf(target, published.sceneProjection().scene().delta({}));
    LayoutPreparedUpdate prepared = engine.prepareComponents(
        {}, {}, kernel, projection, TimelineLayoutUpdate::between(kernel, kernel.current(), target));
    kernel.publishPreview(target);
    return prepared.publish();
  }
};

TEST(TimelineLayoutEngine, ComponentsTravelWithTheirLayouts) {
  ComponentFixture f;
  const TimelineLayoutComponents first = f.componentsNow();
  const LayoutApplyResult built = f.engine.buildComponents(f.kernel, first, f.policy);
  EXPECT_EQ(built.changedBodies().size(), 4U);  // cc, x and two cues
  EXPECT_TRUE(f.engine.currentComponents()->isIdenticalTo(first));

  const LayoutApplyResult edited = f.commitCaptionTrim(30);
  const TimelineLayoutComponents second = *f.engine.currentComponents();
  EXPECT_FALSE(second.isIdenticalTo(first));
  EXPECT_TRUE(second.version() == f.kernel.current());
  // The layout is solved on the scene that the components hold, so the two must share one root and
  // not merely look alike.
  EXPECT_TRUE(edited.layout().scene().isIdenticalTo(second.solvedScene()));
  EXPECT_EQ(edited.layout().placementOf(components_fixture::cueOf(f.kernel.current(), 0))->id,
            components_fixture::cueOf(f.kernel.current(), 0));

  f.engine.undo();
  // Undo and redo bring back the retained component objects along with the layouts, so a later
  // edit prepares against the matching pair.
  EXPECT_TRUE(f.engine.currentComponents()->isIdenticalTo(first));
  f.engine.redo();
  EXPECT_TRUE(f.engine.currentComponents()->isIdenticalTo(second));

  // Rebuilding an undone version keeps undo, redo and components working.
  f.engine.undo();
  // These components describe the same version as the first ones but are a different root, so the
  // checks below can tell which of the two the engine returns.
  const TimelineLayoutComponents rebuiltComponents = f.componentsNow();
  const LayoutApplyResult rebuilt = f.engine.rebuildComponents(f.kernel, rebuiltComponents, f.policy);
  EXPECT_TRUE(f.engine.currentComponents()->isIdenticalTo(rebuiltComponents));
  EXPECT_TRUE(f.engine.redo().layout().isIdenticalTo(edited.layout()));
  EXPECT_TRUE(f.engine.currentComponents()->isIdenticalTo(second));
  EXPECT_TRUE(f.engine.undo().layout().isIdenticalTo(rebuilt.layout()));
  EXPECT_TRUE(f.engine.currentComponents()->isIdenticalTo(rebuiltComponents));
  // Prepares on the rebuilt components, not on the original ones, and abandons the edit with
  // duration 30 that was still available for redo.
  const LayoutApplyResult again = f.commitCaptionTrim(20);
  EXPECT_TRUE(f.engine.currentComponents()->version() == f.kernel.current());
  // The cue ends at the trimmed duration, which shows that the change reached the solved scene
  // through an empty scene delta.
  EXPECT_EQ(again.layout().scene().body(components_fixture::cueOf(f.kernel.current(), 0))->end(), 20);
}

TEST(TimelineLayoutEngine, ComponentEntryPointsCheckTheirRoots) {
  ComponentFixture f;
  const TimelineLayoutComponents first = f.componentsNow();
  // This kernel is built the same way as the engine's own, so a refusal shows that the engine
  // checks which kernel object it is given.
  TimelineKernel other = components_fixture::captionKernel();
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.buildComponents(other, first, f.policy); }),
            "layout engine belongs to another TimelineKernel");
  // Components and version are right, but nothing has been published yet that a rebuild could
  // replace.
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.rebuildComponents(f.kernel, first, f.policy); }),
            "component rebuild requires the current Kernel root");
  f.engine.buildComponents(f.kernel, first, f.policy);
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.buildComponents(f.kernel, first, f.policy); }),
            "full layout build is initialization-only; publish an adjacent delta");

  TimelineTransaction t = f.kernel.forkVersion(f.kernel.current());
  t.setDuration(kernel_test::handleOf(f.kernel.current(), "c1"), kernel_test::T(30));
  const TimelineVersionRef target = t.finishPreview();
  const auto update = TimelineLayoutUpdate::between(f.kernel, f.kernel.current(), target);
  const auto projection = components_fixture::projectionOf(target, first.sceneProjection().scene().delta({}));
  // Components of the preview version are not those of the current one.
  const TimelineLayoutComponents advanced = first.advance(projection, update);
  // The engine is already built, yet the version mismatch is reported, so it is checked before the
  // rule that a build happens once.
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.buildComponents(f.kernel, advanced, f.policy); }),
            "component build requires the current Kernel version");
  EXPECT_EQ(failure<StateFailure>([&] { f.engine.rebuildComponents(f.kernel, advanced, f.policy); }),
            "component rebuild requires the current Kernel root");
  // The update starts at the target instead of the published version, so it does not continue from
  // the component root that the engine holds.
  EXPECT_EQ(failure<StateFailure>([&] {
              (void)f.engine.prepareComponents({}, {}, f.kernel, projection,
                                               TimelineLayoutUpdate::between(f.kernel, target, target));
            }),
            "component preparation requires the exact published component root");

  // Without components published, only the internal path prepares.
  ComponentFixture bare;
  // The internal build publishes a layout with no components, which leaves prepareComponents
  // without a base even though the engine is not empty.
  TimelineLayoutEngineInternals::build(bare.engine, bare.policy,
                                       components_fixture::semanticScene(bare.kernel.current()));
  EXPECT_EQ(
      failure<StateFailure>([&] { (void)bare.engine.prepareComponents({}, {}, bare.kernel, projection, update); }),
      "component preparation requires the exact published component root");
}

// A body entering a stack's order early re-places, in turn, the later bodies it reaches through
// overlaps: where that cascade runs through a dense stack, the reflow outgrows its budget and the
// automatic switch solves afresh; elsewhere it reflows. Either way the layout is the full solver's.
TEST(TimelineLayoutEngine, ACascadeThroughADenseStackOutgrowsTheReflowBudget) {
  const LayoutPolicy policy = twoStacks();
  struct Case {
    const char* name;
    std::int64_t spacing;  // between the starts of the 200 bodies, each 100 long
    std::int64_t rank;     // where the new body enters
    bool reflows;
  };
  // Dense bodies start 1 apart and are 100 long, so each overlaps many of its neighbours. Sparse
  // bodies start 200 apart and do not overlap one another, so a push ends at the first body it
  // reaches. Entering last leaves no later body to re-place.
  const std::vector<Case> cases = {
      {"dense, entering first", 1, 0, false},
      {"dense, entering last", 1, 200, true},
      {"sparse, entering first", 200, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LayoutBody> bodies;
    for (int i = 1; i <= 200; ++i) bodies.push_back(bodyOf(i, i * c.spacing, i * c.spacing + 100, 10));
    const LayoutScene scene = sceneOf(bodies);
    const LayoutVersion layout = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene);
    // In the dense scene [0,10) meets the bodies starting at 1 to 9, and the push spreads from
    // them. In the sparse scene [0,250) reaches just the first body, at [200,300).
    const LayoutBody added = bodyOf(500, 0, c.spacing == 1 ? 10 : 250, 10);
    const LayoutOrderSequence& order = scene.orders().find(kBelow)->order;
    const LayoutScene edited = scene.delta(
        {.upsertBodies = {added}, .upsertOrders = {{kBelow, order.inserted(c.rank, {added.id()}), nullptr}}});
    // The size of the edit does not give the cascade away beforehand: one new body looks cheap in
    // all three cases. That is why the reflow also needs a budget while it runs.
    EXPECT_FALSE(detail::reflowFavoursFullSolve(layout, edited));
    const auto& solver = kTimelineIncrementalLayoutSolver;
    const std::optional<std::int64_t> budget = solver.reflowBudget(layout, edited);
    // An absent budget counts as not reflowing; with a budget, an empty result means that the
    // reflow ran past it.
    EXPECT_EQ(budget && solver.reflowWithin(*budget, nullptr, policy, layout, edited).has_value(), c.reflows);
    const auto automatic = detail::reflowLayout(LayoutReflowMode::automatic, nullptr, policy, layout, edited);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited), automatic.layout, c.name);
  }
}

// Random eligible deltas laid out by reflow and by a full solve: the same layout, changed bodies and
// domain shifts, whatever path the automatic switch takes.
TEST(TimelineLayoutEngine, BothReflowPathsAgree) {
  // The fixed seed makes a failing step repeatable. The engine's output sequence is set by the
  // standard, and the plain remainder below avoids the library's distributions, whose results may
  // differ between implementations.
  std::mt19937_64 random(0x1a7e);
  // Gives a value from 0 to n - 1; n must be positive, because the remainder by zero is undefined.
  const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
  const LayoutPolicy policy = threeStacks();
  const std::vector<LayoutPartition> partitions{
      {kBelow, kEditor}, {kAbove, kEditor}, {kNested, kInner}, {kNested, kOuter}};
  std::vector<LayoutBody> bodies;
  // Shared by the initial bodies and the later insertions, and not lowered on removal, so an id is
  // not used twice.
  int next = 1;
  for (; next <= 40; ++next) {
    // The remainder deals the 40 bodies out evenly, ten to each partition.
    const LayoutPartition& p = partitions[static_cast<std::size_t>(next % 4)];
    const std::int64_t start = pick(500);
    bodies.emplace_back(idOf(next), start, start + 20 + pick(200), 5 + pick(40), p, LayoutPlacementClass::visualLike);
  }
  LayoutScene scene = sceneOf(bodies);
  LayoutVersion layout = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene);
  // Counts the steps at which the automatic switch would choose the full solve.
  int fullPaths = 0;
  for (int step = 0; step < 1500; ++step) {
    LayoutSceneDelta delta;
    const int kind = static_cast<int>(pick(3));
    std::vector<LayoutBodyId> ids;
    for (const LayoutBodyId& id : scene.bodyIds()) ids.push_back(id);
    if (kind == 0 && !ids.empty()) {
      // Reshape up to a third of the bodies (past the changed share, the switch solves fully).
      std::set<LayoutBodyId> chosen;
      // With 40 bodies this draws 1 to 20 times. The inner maximum keeps the argument of pick
      // positive when a single body is left.
      const std::int64_t count = 1 + pick(std::max<std::int64_t>(1, std::ssize(ids) / 2));
      // Repeated draws collapse in the set, so the delta names a body once.
      for (std::int64_t i = 0; i < count; ++i) chosen.insert(ids[static_cast<std::size_t>(pick(std::ssize(ids)))]);
      for (const LayoutBodyId& id : chosen) {
        const LayoutBody& b = scene.body(id).value();
        // Moves the start by -40 to 40 and stops at 0: a body at 15 that draws -40 starts at 0,
        // not at -25.
        const std::int64_t start = std::max<std::int64_t>(0, b.start() + pick(81) - 40);
        // Partition and placement class are kept, so the body stays at its rank and the delta
        // needs no new order.
        delta.upsertBodies.emplace_back(id, start, start + 20 + pick(200), 5 + pick(40), b.partition(),
                                        b.placementClass());
      }
    } else if (kind == 1 || ids.size() < 5) {
      const LayoutPartition& p = partitions[static_cast<std::size_t>(pick(4))];
      const std::int64_t start = pick(500);
      const LayoutBody body(idOf(next++), start, start + 20 + pick(200), 5 + pick(40), p,
                            LayoutPlacementClass::visualLike);
      const LayoutOrderSequence& order = scene.orders().find(p.key)->order;
      delta.upsertBodies.push_back(body);
      // The extra 1 lets the new body land after the last rank as well. The body and its order go
      // into one delta, because a body outside the order is not eligible for reflow. Both nested
      // domains share one stack key, so their bodies may alternate in it.
      delta.upsertOrders.push_back({p.key, order.inserted(pick(order.length() + 1), {body.id()}), nullptr});
    } else {
      const LayoutBodyId id = ids[static_cast<std::size_t>(pick(std::ssize(ids)))];
      const LayoutStackKey key = scene.body(id)->partition().key;
      const LayoutOrderSequence& order = scene.orders().find(key)->order;
      const std::int64_t rank = order.rankOf(id);
      delta.removedBodies.push_back(id);
      // The range is half-open, so [rank, rank + 1) takes out exactly the removed body.
      delta.upsertOrders.push_back({key, order.erased(rank, rank + 1), nullptr});
    }
    const LayoutScene edited = scene.delta(delta);
    // Both modes start from the same layout and the same edited scene, so a difference can come
    // just from the path taken.
    const auto incremental = detail::reflowLayout(LayoutReflowMode::incremental, nullptr, policy, layout, edited);
    const auto full = detail::reflowLayout(LayoutReflowMode::full, nullptr, policy, layout, edited);
    const std::string context = "step " + std::to_string(step);
    expectSameLayout(incremental.layout, full.layout, context);
    // Stops at the first disagreement, because the later steps build on this result and would fail
    // as a consequence.
    ASSERT_EQ(incremental.changedBodies, full.changedBodies) << context;
    ASSERT_EQ(incremental.domainShifts, full.domainShifts) << context;
    if (detail::reflowFavoursFullSolve(layout, edited)) ++fullPaths;
    scene = edited;
    // Even steps go on from the incremental result and odd ones from the full one, so either path
    // must be able to continue from what the other produced.
    layout = step % 2 == 0 ? incremental.layout : full.layout;
  }
  // Without a delta large enough for the full path, the run would not have covered both sides of
  // the switch.
  EXPECT_GT(fullPaths, 0);
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_engine_test
