/*
 * Tests how a drag is shown as a preview layout and then committed as a kernel edit. A selection
 * over the published projection goes to connectedSelection, which answers with a version where
 * reservations replace the moved bodies, ghosts hold the moved sources and a group target records
 * the drop. previewResolved turns that target into an edit, and its commit publishes a new layout.
 * The preview also remembers its last successful answer as current. Policy, selection and target
 * are tied to the base they were made for, so mixing bases is refused. The last test checks the
 * movement of primary clips and the closure of carried clips.
 */
#include <velmor_timeline/layout/layout_preview.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::bodyOf;
using edit_fixture::listOf;
using solver_fixture::failureOf;
using Ids = std::vector<LayoutBodyId>;

// A drag over the plain kernel's published layout (above: x y z; below: w).
struct Drag {
  edit_fixture::PublishedTimeline t{edit_fixture::plainKernel()};
  // Reads t.engine and t.policy while the struct is being initialised, so t must stay declared
  // above it.
  TimelineLayoutPreview preview{*t.engine.current(), std::nullopt, t.policy};

  LayoutConnectionSelection select(std::initializer_list<const char*> ids) const {
    return edit_fixture::selectionOf(t, ids);
  }
  // Looks the id up in the kernel's version at the time of the call, so after a commit it reads
  // the new version.
  LayoutBodyId body(const char* id) const { return bodyOf(t.kernel.current(), id); }
  LayoutStackKey above() const { return components_fixture::aboveOf(t.kernel.current()); }
  // The semantic order a layout shows, reservations standing for their sources.
  Ids shownOrder(const LayoutVersion& layout, const LayoutStackKey& key) const {
    // The key must have an order in the layout, since the result of find is dereferenced
    // unchecked. Mapping reservations back to their sources lets one expected list serve both a
    // preview and a published layout.
    Ids out;
    for (const LayoutBodyId& id : listOf(layout.scene().orders().find(key)->order)) {
      out.push_back(id.isReservation() ? LayoutBodyId::element(id.source()) : id);
    }
    return out;
  }
};

TEST(LayoutPreviewTest, AFreshPreviewIsInvalidOnItsBase) {
  Drag d;
  const LayoutVersion base = *d.t.engine.current();
  for (const LayoutPreviewVersion& v :
       {d.preview.current(), d.preview.invalid(), d.preview.blockedByMediaPrecedence()}) {
    // With no drag yet, the preview hands back the base layout itself, not an equal copy solved
    // again.
    EXPECT_TRUE(v.base().isIdenticalTo(base));
    EXPECT_TRUE(v.version().isIdenticalTo(base));
    EXPECT_TRUE(v.ghosts().empty());
    EXPECT_TRUE(v.reservations().empty());
    EXPECT_FALSE(v.groupTarget());
  }
  // The braced list above runs its calls from left to right, so blockedByMediaPrecedence() came
  // last and is what current() now reports.
  EXPECT_EQ(d.preview.current().mode(), LayoutPreviewMode::blockedByMediaPrecedence);
  EXPECT_EQ(d.preview.invalid().mode(), LayoutPreviewMode::invalid);

  // A policy built separately is refused even though it comes from the kernel's current version.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
              (void)TimelineLayoutPreview(base, std::nullopt, components_fixture::editorPolicy(d.t.kernel.current()));
            }),
            "preview policy must match its base version");
  // This constructor call passes no target, and a primary insert cannot be described without one.
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)LayoutPreviewVersion(base, base, LayoutPreviewMode::primaryInsert); }),
            "Primary preview requires an exact target");
}

TEST(LayoutPreviewTest, ADragMovesReservationsAndLeavesTheKernelAlone) {
  Drag d;
  const TimelineVersionRef before = d.t.kernel.current();
  const LayoutVersion base = *d.t.engine.current();
  // x carries y; far to the left the earliest body stops at tick 0.
  const LayoutConnectionSelection selection = d.select({"x"});
  // x starts at 10 and y at 15, so of the 1000 ticks asked for only 10 can be used. Both bodies
  // take that same shortened shift, giving 0 and 5, and keep their distance of 5.
  const LayoutPreviewVersion v = d.preview.connectedSelection(selection, -1000, 0);
  ASSERT_EQ(v.mode(), LayoutPreviewMode::connected);
  ASSERT_EQ(v.ghosts().size(), 2u);
  EXPECT_EQ(v.ghosts()[0].id, d.body("x"));
  EXPECT_EQ(v.ghosts()[0].body.start(), 0);
  EXPECT_EQ(v.ghosts()[1].id, d.body("y"));
  EXPECT_EQ(v.ghosts()[1].body.start(), 5);
  // Each reservation stands in for its source: its id is new to the base scene, and the source is
  // gone from the preview scene. The id is made of the source handle, the index within the group
  // and 1.
  for (std::size_t i = 0; i < v.reservations().size(); ++i) {
    const LayoutReservation& r = v.reservations()[i];
    EXPECT_EQ(r.body.id(), LayoutBodyId::reservation(r.source.source(), static_cast<std::int64_t>(i), 1));
    EXPECT_EQ(base.scene().body(r.body.id()), nullptr);
    EXPECT_EQ(v.version().scene().body(r.source), nullptr);
    EXPECT_EQ(v.version().placementOf(r.body.id())->id, r.body.id());
  }
  EXPECT_EQ(d.shownOrder(v.version(), d.above()), (Ids{d.body("x"), d.body("y"), d.body("z")}));
  EXPECT_TRUE(v.version().kernel() == before);
  EXPECT_TRUE(d.t.kernel.current() == before);
  EXPECT_TRUE(d.preview.current().version().isIdenticalTo(v.version()));

  // The next pointer move resolves against what the user sees; a failure keeps current.
  const LayoutPreviewVersion next = d.preview.connectedSelection(selection, 30, 0);
  ASSERT_EQ(next.mode(), LayoutPreviewMode::connected);
  // 40 is x's base start of 10 plus 30. Counted from the 0 shown by the previous drag it would be
  // 30, so time offsets do not add up over successive moves.
  EXPECT_EQ(next.ghosts()[0].body.start(), 40);
  // Same kernel version and same clip, but a separately built projection: the selection is still
  // refused, because it is bound to the projection it was built from.
  const TimelineLayoutSceneProjection other = edit_fixture::PublishedTimeline::builtProjection(before);
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
              (void)d.preview.connectedSelection(LayoutConnectionSelection::build(other, Ids{d.body("x")}), 0, 0);
            }),
            "selection belongs to another preview base");
  EXPECT_TRUE(d.preview.current().version().isIdenticalTo(next.version()));
  EXPECT_TRUE(d.t.kernel.current() == before);
}

TEST(LayoutPreviewTest, ReservationsWithoutAProposedOrderTakeTheirSourcesSlots) {
  Drag d;
  const LayoutVersion base = *d.t.engine.current();
  const LayoutStackKey above = d.above();
  const LayoutStackKey below = components_fixture::belowOf(d.t.kernel.current());
  const LayoutBody& y = base.scene().body(d.body("y")).value();
  const LayoutBodyId ry = LayoutBodyId::reservation(y.id().source(), 0, 1);
  // The span 500 to 510 lies far from y's own place, to show that time has no say in the order.
  const LayoutReservation stays{y.id(), LayoutBody(ry, 500, 510, y.height(), y.partition(), y.placementClass())};
  const LayoutScene scene = detail::previewSceneWithoutSources(base, LayoutOrderOverride({}), {stays});
  // The reservation sits between x and z, exactly where y was.
  EXPECT_EQ(listOf(scene.orders().find(above)->order), (Ids{d.body("x"), ry, d.body("z")}));
  EXPECT_EQ(scene.body(y.id()), nullptr);

  // Into the other side only with that side's explicit order.
  const LayoutReservation leaves{
      y.id(), LayoutBody(ry, 500, 510, y.height(), LayoutPartition{below, y.partition().domain}, y.placementClass())};
  // y has no slot in the stack below that its reservation could take over, so without a given
  // order there is no position to choose.
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)detail::previewSceneWithoutSources(base, LayoutOrderOverride({}), {leaves}); }),
            "cross-stack reservation requires an explicit destination order");
  // Only the stack below is named here. The stack above needs no entry, as it merely loses y and
  // keeps x before z.
  const LayoutOrderOverride into({LayoutStackOrder{below, LayoutOrderSequence::of(Ids{ry, d.body("w")}), nullptr}});
  const LayoutScene crossed = detail::previewSceneWithoutSources(base, into, {leaves});
  EXPECT_EQ(listOf(crossed.orders().find(above)->order), (Ids{d.body("x"), d.body("z")}));
  EXPECT_EQ(listOf(crossed.orders().find(below)->order), (Ids{ry, d.body("w")}));
}

TEST(LayoutPreviewTest, AnExpandedContainerBringsItsComponentBodies) {
  TimelineKernel kernel = components_fixture::captionKernel();
  const TimelineVersionRef v = kernel.current();
  TimelineLayoutEngine engine(kernel);
  components_fixture::CaptionResolvers resolvers;
  const LayoutPolicy policy = components_fixture::editorPolicy(v);
  const LayoutBodyId cc = bodyOf(v, "cc");
  const TimelineLayoutComponents components =
      TimelineLayoutComponents::build(components_fixture::CaptionResolvers::dependencies(), Ids{cc}, resolvers.group(),
                                      components_fixture::projectionOf(v, components_fixture::semanticScene(v)));
  (void)engine.buildComponents(kernel, components, policy);
  // The preview gets the same components the engine was built with, so that moving the container
  // can bring its cues along.
  TimelineLayoutPreview preview(*engine.current(), components, policy);
  const LayoutPreviewVersion moved =
      preview.connectedSelection(LayoutConnectionSelection::build(components.sceneProjection(), Ids{cc}), 7, 0);
  ASSERT_EQ(moved.mode(), LayoutPreviewMode::connected);
  // The container comes first, then its cues in order; ghosts and reservations follow the same
  // sequence.
  const Ids expected = {cc, components_fixture::cueOf(v, 0), components_fixture::cueOf(v, 1)};
  ASSERT_EQ(moved.reservations().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(moved.ghosts()[i].id, expected[i]);
    // Cues are reserved under the container's own source handle, so only the index i tells the
    // three ids apart.
    EXPECT_EQ(moved.reservations()[i].body.id(),
              LayoutBodyId::reservation(cc.source(), static_cast<std::int64_t>(i), 1));
    EXPECT_EQ(moved.reservations()[i].body.start(), components.solvedScene().body(expected[i])->start() + 7);
  }
  // The base layout is the same, but a preview created without the components does not accept a
  // selection over their projection.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
              (void)TimelineLayoutPreview(*engine.current(), std::nullopt, policy)
                  .connectedSelection(LayoutConnectionSelection::build(components.sceneProjection(), Ids{cc}), 0, 0);
            }),
            "selection belongs to another preview base");
}

TEST(RigidConnectionMoveTest, CommittingTheResolvedTargetGivesTheOrderThePreviewShowed) {
  Drag d;
  // z moves over x and y, inward of both.
  const LayoutConnectionSelection selection = d.select({"z"});
  // z starts at 200, so a shift of -185 puts it at 15. The vertical offset of -1000 is what
  // carries it past x and y in the stack.
  const LayoutPreviewVersion shown = d.preview.connectedSelection(selection, -185, -1000);
  ASSERT_EQ(shown.mode(), LayoutPreviewMode::connected);
  const Ids order = d.shownOrder(shown.version(), d.above());
  EXPECT_EQ(order, (Ids{d.body("z"), d.body("x"), d.body("y")}));
  // The edit takes the target resolved during the drag together with the same time shift, so the
  // commit has to reproduce the order already shown.
  LayoutConnectionEditPreview edit =
      kLayoutRigidConnectionMove.previewResolved(d.t.engine, d.t.kernel, selection, *shown.groupTarget(), -185);
  (void)d.t.commit(edit);
  const LayoutVersion published = *d.t.engine.current();
  EXPECT_EQ(listOf(published.scene().orders().find(d.above())->order), order);
  EXPECT_EQ(published.scene().body(d.body("z"))->start(), 15);
  d.t.expectFreshLayout("after the resolved rigid move");

  // The target was resolved on a layout that is no longer published.
  EXPECT_EQ(failureOf<StateFailure>([&] {
              (void)kLayoutRigidConnectionMove.previewResolved(d.t.engine, d.t.kernel, selection, *shown.groupTarget(),
                                                               -185);
            }),
            "resolved drop requires the exact connected group base");
}

TEST(RigidConnectionMoveTest, PlacementsAndOrderEditsAreChecked) {
  Drag d;
  const TimelineVersionRef before = d.t.kernel.current();
  const LayoutConnectionSelection selection = d.select({"x"});
  const std::vector<LayoutConnectionAnchorPlacement> placements =
      kLayoutConnectionAnchorResolver.resolve(selection, 20);
  // Builds a call that can be run later. It keeps its own copies of edits and placements and
  // refers to the test's locals for the rest.
  const auto attempt = [&](const std::vector<LayoutConnectionOrderEdit>& edits,
                           const std::vector<LayoutConnectionAnchorPlacement>& p) {
    return [&, edits, p] {
      LayoutConnectionEditPreview preview =
          kLayoutRigidConnectionMove.preview(d.t.engine, d.t.kernel, edits, p, selection, 20);
      // Reached only if the preview did not throw; cancelling keeps an unexpected success from
      // staying open during the checks that follow.
      preview.cancel();
    };
  };
  std::vector<LayoutConnectionAnchorPlacement> twice = placements;
  twice.push_back(placements[0]);
  // Each movement root needs exactly one placement: a repeated root and an empty list both fail,
  // with different messages.
  EXPECT_EQ(failureOf<LayoutStructuralError>(attempt({}, twice)), "placements must uniquely cover movement roots");
  EXPECT_EQ(failureOf<LayoutStructuralError>(attempt({}, {})), "missing movement-root placement");
  // Swapping the two carried clips x and y breaks the block.
  const LayoutConnectionOrderEdit swap = LayoutConnectionPermutation{{ConnectionId("ky"), ConnectionId("kx")}};
  // The permutation is well formed but puts y before x inside the moved group, hence a policy
  // violation and not a structural error.
  EXPECT_EQ(failureOf<LayoutPolicyViolation>(attempt({swap}, placements)),
            "rigid placement changed internal group order");
  // None of the three refused attempts may leave a new version or a held writer behind, or the
  // plain move below could not start from the same base.
  EXPECT_TRUE(d.t.kernel.current() == before);
  EXPECT_FALSE(d.t.kernel.writerActive());

  // The plain move commits with x and its rider y 20 ticks later.
  LayoutConnectionEditPreview moved =
      kLayoutRigidConnectionMove.preview(d.t.engine, d.t.kernel, {}, placements, selection, 20);
  (void)d.t.commit(moved);
  // x goes from 10 to 30 and y from 15 to 35, although only x was given a placement.
  EXPECT_EQ(d.t.query().absoluteStart(d.t.handle("x")), 30);
  EXPECT_EQ(d.t.query().absoluteStart(d.t.handle("y")), 35);
  d.t.expectFreshLayout("after the rigid move");
}

}  // namespace
}  // namespace velmor::timeline::layout

namespace velmor::timeline::layout {
namespace {

TEST(PrimaryMovementTest, MovedBodiesMustBeShownAndRootsGroupByStoryline) {
  edit_fixture::PublishedTimeline t(edit_fixture::plainKernel());
  const TimelineVersionRef base = t.kernel.current();
  // The edited version changes only the duration of z, so the move of a requested below has no
  // support in the edit itself.
  const TimelineVersionRef version = detail::runForkedEdit(
      t.kernel, base, [&](TimelineTransaction& tx) { tx.setDuration(t.handle("z"), TimelineClock::fromTicks(25)); });
  const LayoutBodyId a = bodyOf(base, "a");
  // Caught by hand because the bodies named by the violation are checked as well as its message. a
  // is in neither stack of the plain kernel (above x y z, below w).
  try {
    (void)detail::preparePrimaryMovement(t.engine, t.kernel, t.projection, {{a, 0}}, version);
    // FAIL() also returns from the test, so the closure checks below do not run after a missing
    // violation.
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "move requires visible carried bodies");
    EXPECT_EQ(e.bodies(), Ids{a});
  }

  // x carries y; w is the only root below c.
  std::vector<std::vector<ElementHandle>> visits;
  // Both containers are filled by the closure call: carriedBy leads from the packed key of a
  // carried clip to its carrier, and all collects the key of every moving clip.
  std::unordered_map<std::int64_t, ElementHandle> carriedBy;
  std::unordered_set<std::int64_t> all;
  const LayoutConnectionSelection selection =
      LayoutConnectionSelection::build(t.projection, Ids{bodyOf(base, "x"), bodyOf(base, "w")});
  detail::populateConnectedMovementClosure([&](const auto& group) { visits.push_back(group); }, base->sharedQuery(),
                                           carriedBy, selection, all);
  // One visit covers clips from both sides, because groups are formed by storyline and not by
  // stack.
  ASSERT_EQ(visits.size(), 1u);
  // y was not selected; it enters through its carrier and stands directly after x, ahead of the
  // next root w.
  EXPECT_EQ(visits[0], (std::vector{t.handle("x"), t.handle("y"), t.handle("w")}));
  EXPECT_EQ(carriedBy.at(t.handle("y").packedKey()), t.handle("x"));
  EXPECT_EQ(all.size(), 3u);
}

}  // namespace
}  // namespace velmor::timeline::layout
