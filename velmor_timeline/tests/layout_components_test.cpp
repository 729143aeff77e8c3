/*
 * Checks when layout components call their resolvers again and what reaches the solved scene. A
 * typical test builds components at the first version, commits an edit, makes the next projection
 * and update, advances, and compares the result with expected ids or with a fresh build. Updates
 * must chain: each starts at the version its components stand at, and the projection must be of
 * the version the update leads to. Call counters in the resolvers show whether a group was
 * resolved again, so baselines are read after any build that would raise them.
 */
#include <velmor_timeline/layout/layout_components.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_components_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout::layout_components_test {
namespace {

using namespace components_fixture;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::T;
using testing::failure;
using Ids = std::vector<LayoutBodyId>;

// Dereferences the lookup unchecked, so the scene must hold an order for the key. On a solved
// scene the list has the cues among the semantic bodies.
Ids orderOf(const LayoutScene& scene, const LayoutStackKey& key) {
  Ids ids;
  for (const LayoutBodyId& id : scene.orders().find(key)->order) ids.push_back(id);
  return ids;
}

// Members are initialised in declaration order and depend on it: v0 comes from kernel, scene from
// v0, and cc and x from v0. A kernel passed in replaces captionKernel() before those are read, so
// it must have main, cc and x too. Tests go on using handles looked up in v0 after later commits.
struct Fixture {
  Fixture() = default;
  explicit Fixture(TimelineKernel k) : kernel(std::move(k)) {}

  TimelineKernel kernel = captionKernel();
  TimelineVersionRef v0 = kernel.current();
  LayoutScene scene = semanticScene(v0);
  CaptionResolvers resolvers;
  LayoutBodyId cc = LayoutBodyId::element(handleOf(v0, "cc"));
  LayoutBodyId x = LayoutBodyId::element(handleOf(v0, "x"));

  TimelineLayoutComponents build(const Ids& owners) {
    return TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, resolvers.group(),
                                           projectionOf(v0, scene));
  }
  // The next version and its projection; the semantic scene is unchanged.
  std::pair<TimelineLayoutSceneProjection, TimelineLayoutUpdate> step(const TimelineVersionRef& from,
                                                                      const LayoutScene& base,
                                                                      const TimelineVersionRef& to) {
    // The empty delta makes a scene that follows base with nothing changed. Whatever then shows as
    // changed in the solved scene comes from the resolvers, not from a semantic body.
    return {projectionOf(to, base.delta({})), TimelineLayoutUpdate::between(kernel, from, to)};
  }
};

TEST(TimelineLayoutComponents, BuildExpandsOwnersIntoTheirCues) {
  Fixture f;
  const auto none = f.build({});
  EXPECT_TRUE(none.expandedOwners().empty());
  // With no owner expanded nothing is attached, so the solved scene has to match the semantic one.
  EXPECT_TRUE(none.solvedScene().isIdenticalTo(f.scene));

  const auto c = f.build({f.cc});
  // The resolver is handed the owner's absolute start and end.
  const TimelineQuery& q = f.v0->sharedQuery();
  EXPECT_EQ(f.resolvers.lastExtent, (LayoutOwnerExtent{q.absoluteStart(f.cc.source()), q.absoluteEnd(f.cc.source())}));
  EXPECT_EQ(c.expandedOwners(), (Ids{f.cc}));
  EXPECT_EQ(c.componentBodies(f.cc), (Ids{cueOf(f.v0, 0), cueOf(f.v0, 1)}));
  EXPECT_TRUE(c.isExpanded(f.cc));
  EXPECT_FALSE(c.isExpanded(f.x));
  EXPECT_TRUE(c.componentBodies(f.x).empty());
  // The cues' boundary lies between cc and x, so they land there, and their ordinals 0 and 1 put
  // c1's cue first.
  EXPECT_EQ(orderOf(c.solvedScene(), aboveOf(f.v0)), (Ids{f.cc, cueOf(f.v0, 0), cueOf(f.v0, 1), f.x}));
  EXPECT_TRUE(c.version() == f.v0);

  // An owner whose group is empty is still expanded.
  const auto empty = TimelineLayoutComponents::build(
      CaptionResolvers::dependencies(), std::vector<LayoutBodyId>{f.x},
      [](const auto&, const auto&, const auto&, const auto&) { return std::vector<LayoutDerivedAttachment>{}; },
      projectionOf(f.v0, f.scene));
  // Being expanded follows from the owner list, not from having bodies. An empty componentBodies
  // therefore cannot tell this owner from one never expanded, as x was above; isExpanded or
  // expandedOwners must be asked.
  EXPECT_EQ(empty.expandedOwners(), (Ids{f.x}));
  EXPECT_TRUE(empty.componentBodies(f.x).empty());

  // A group body must be derived from the owner's own element.
  const auto foreign = [&](const TimelineQuery&, const LayoutBodyId&, const LayoutOwnerExtent&, const LayoutScene&) {
    // The cue names x as its source while the owner being expanded is cc. The mismatch must make
    // the build throw rather than attach the cue under the wrong owner.
    return std::vector<LayoutDerivedAttachment>{LayoutDerivedAttachment{
        LayoutBody(LayoutBodyId::derived("caption-cue", 0, handleOf(f.v0, "x"), 0), 0, 10, 1,
                   LayoutPartition{aboveOf(f.v0), LayoutDomainId("editor")}, LayoutPlacementClass::visualLike),
        LayoutOrderBoundary::end(), 0, 0}};
  };
  EXPECT_EQ(failure<LayoutStructuralError>([&] {
              (void)TimelineLayoutComponents::build(CaptionResolvers::dependencies(), std::vector<LayoutBodyId>{f.cc},
                                                    foreign, projectionOf(f.v0, f.scene));
            }),
            "component identity does not match its registered occurrence");
}

TEST(TimelineLayoutComponents, AdvanceReResolvesOnlyTouchedOwners) {
  Fixture f;
  const auto c0 = f.build({f.cc});
  // Read after the build, so the comparisons below count the calls made by advances alone.
  const int builtCalls = f.resolvers.groupCalls;

  // An edit no component depends on: no resolver call, the same lists.
  const TimelineVersionRef v1 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("tail", 10), 2, storylineOf(f.v0, "main")); });
  const auto [p1, u1] = f.step(f.v0, f.scene, v1);
  const auto c1 = c0.advance(p1, u1);
  EXPECT_EQ(f.resolvers.groupCalls, builtCalls);
  // Compares addresses, not contents: the list itself must be shared between the two versions,
  // which a rebuilt but equal list would fail.
  EXPECT_EQ(&c1.componentBodies(f.cc), &c0.componentBodies(f.cc));

  // A caption of the container changes: the owner is re-resolved once.
  const TimelineVersionRef v2 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.setDuration(handleOf(f.v0, "c1"), T(30)); });
  // The base is the scene of p1, not the fixture's first scene, so that scenes and updates both go
  // v0, v1, v2 without a gap.
  const auto [p2, u2] = f.step(v1, p1.scene(), v2);
  const auto c2 = c1.advance(p2, u2);
  EXPECT_EQ(f.resolvers.groupCalls, builtCalls + 1);
  // The cue starts at 0 with its owner, so c1's new duration of 30 is also its end; it was 40.
  EXPECT_EQ(c2.solvedScene().body(cueOf(f.v0, 0))->end(), 30);
  EXPECT_TRUE(c2.solvedScene().isDirectSuccessorOf(c1.solvedScene()));

  // Invalidating an expanded owner re-resolves it; one that is not expanded is refused.
  const TimelineVersionRef v3 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("tail2", 10), 3, storylineOf(f.v0, "main")); });
  const auto [p3, u3] = f.step(v2, p2.scene(), v3);
  const Ids invalid{f.x};
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)c2.advance(p3, u3, {}, invalid); }),
            "invalidated component owner is not expanded");
  const Ids again{f.cc};
  (void)c2.advance(p3, u3, {}, again);
  // One call came from retiming c1 and one from this invalidation. The refused advance before it
  // added none, so the owner was rejected without the group being resolved.
  EXPECT_EQ(f.resolvers.groupCalls, builtCalls + 2);
  // Expanding a second owner now.
  const Ids expand{f.x};
  // Starts from c2 once more with the same projection and update: an advance returns new
  // components and leaves its source as it was, so one step can be taken several times.
  const auto c3 = c2.advance(p3, u3, expand);
  EXPECT_EQ(c3.expandedOwners(), (Ids{f.cc, f.x}));
  // A newly expanded owner has to be entered in the dependencies as well, or later updates could
  // not find it through them.
  EXPECT_TRUE(c3.dependencies().contains(f.x));

  // Stale inputs are refused.
  const std::string stale = "component update requires exact Kernel and semantic versions";
  // c0 stands at v0, but the update runs from v1 to v2, so it does not start where the components
  // are.
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)c0.advance(p2, u2); }), stale);
  // Here the update does start at c1's version, v1, but the projection is also of v1 instead of
  // the update's target, v2.
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)c1.advance(p1, u2); }), stale);
}

TEST(TimelineLayoutComponents, ADeletedOwnerLeavesWithItsCues) {
  Fixture f;
  const auto c0 = f.build({f.cc});
  const TimelineVersionRef v1 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("kcc")); });
  // step() would keep the semantic scene, so the delta is written by hand. It takes cc out of the
  // bodies and also replaces the order, since an order still naming cc would refer to a body that
  // is gone.
  const LayoutScene scene1 =
      f.scene.delta({.removedBodies = {f.cc},
                     .upsertOrders = {LayoutStackOrder{aboveOf(f.v0), LayoutOrderSequence::of(Ids{f.x}), nullptr}}});
  // Neither an expansion nor an invalidation is passed: the advance must find out from the
  // projection and the update alone that cc has left.
  const auto c1 = c0.advance(projectionOf(v1, scene1), TimelineLayoutUpdate::between(f.kernel, f.v0, v1));
  EXPECT_TRUE(c1.expandedOwners().empty());
  EXPECT_FALSE(c1.isExpanded(f.cc));
  EXPECT_EQ(orderOf(c1.solvedScene(), aboveOf(f.v0)), (Ids{f.x}));
  EXPECT_FALSE(c1.solvedScene().containsBody(cueOf(f.v0, 0)));
}

// Cues that depend on their own member alone: each spans the owner's start for its member's
// duration, numbered by the member's index, so a member resolver may stand in for the group.
struct InPlaceCues {
  int groupCalls = 0;
  int memberCalls = 0;

  // Both resolvers make their cues here, so a cue resolved alone equals the one the whole group
  // would give. Start, boundary and rank depend on no other member; the member recorded in the
  // attachment ties the cue to its caption.
  static LayoutDerivedAttachment cueOf(const TimelineQuery& q, const LayoutBodyId& owner,
                                       const LayoutOwnerExtent& extent, const LayoutScene& scene, ElementHandle member,
                                       std::int64_t i) {
    const LayoutBody& body = scene.body(owner).value();
    return LayoutDerivedAttachment{
        LayoutBody(LayoutBodyId::derived("caption-cue", i, owner.source(), 0), extent.first,
                   extent.first + q.element(member).duration(), 1, body.partition(), LayoutPlacementClass::visualLike),
        LayoutOrderBoundary::end(), 0, i, member};
  }
  LayoutGroupResolver group() {
    return [this](const TimelineQuery& q, const LayoutBodyId& owner, const LayoutOwnerExtent& extent,
                  const LayoutScene& scene) {
      ++groupCalls;
      std::vector<LayoutDerivedAttachment> cues;
      std::int64_t i = 0;
      for (const ElementHandle m : q.storylineElements(*q.element(owner.source()).containerStoryline())) {
        cues.push_back(cueOf(q, owner, extent, scene, m, i++));
      }
      return cues;
    };
  }
  LayoutGroupMemberResolver members() {
    return [this](const TimelineQuery& q, const LayoutBodyId& owner, const LayoutOwnerExtent& extent,
                  const LayoutScene& scene,
                  std::span<const LayoutGroupMember> members) -> std::optional<std::vector<LayoutDerivedAttachment>> {
      // Counts calls, not members: several changed captions handed over together add one.
      ++memberCalls;
      std::vector<LayoutDerivedAttachment> cues;
      const ElementOwner caps(*q.element(owner.source()).containerStoryline());
      for (const LayoutGroupMember& m : members) {
        // A member that has left the container's storyline by this version gets no cue.
        if (q.ownerOf(m.element) != std::optional<ElementOwner>(caps)) continue;
        // The cue's number is taken from the one it had. A member with no earlier cue, or with
        // several, offers no single number to reuse, so the resolver gives no answer for the whole
        // call.
        if (m.previous.size() != 1) return std::nullopt;
        // Reusing the old ordinal holds only while the members keep their indexes. With g, c1, c2
        // in the storyline, c2 is number 2 before and after a change of its duration.
        cues.push_back(cueOf(q, owner, extent, scene, m.element, m.previous[0].ordinal));
      }
      return cues;
    };
  }
};

Ids idsOf(const LayoutChangedBodies& set) {
  Ids ids;
  for (const LayoutBodyId& id : set) ids.push_back(id);
  return ids;
}

// Bodies are compared by value and in iteration order. The stacks compared are those of b, and a
// must have an order for each of them, so callers pass the fresh build second.
void expectSameScene(const LayoutScene& a, const LayoutScene& b) {
  std::vector<LayoutBody> left, right;
  for (const LayoutSceneBodyRef body : a.allBodies()) left.push_back(body.value());
  for (const LayoutSceneBodyRef body : b.allBodies()) right.push_back(body.value());
  EXPECT_EQ(left, right);
  b.orders().forEach(
      [&](const LayoutStackKey& key, const LayoutStackOrder&) { EXPECT_EQ(orderOf(a, key), orderOf(b, key)); });
}

// captionKernel with the captions side by side over a gap that holds their container's length.
TimelineKernel parallelCaptionKernel() {
  kernel_test::Builder b;
  // g is as long as the container and outlasts both captions, so shortening c2 to 25 leaves the
  // length at 100 and the semantic scene can stay as it is. Being first in caps, g takes cue
  // number 0, c1 takes 1 and c2 takes 2.
  b.clip("a", 100).clip("b", 100).container("cc", "caps", 100).clip("g", 100).clip("c1", 40).clip("c2", 60);
  b.clip("x", 50).storyline("main", {"a", "b"}).storyline("caps", {"g", "c1", "c2"}, TimeDomain::parallel);
  b.connect("kcc", "a", "cc", 0, 0).connect("kx", "b", "x", 0, 0);
  return b.kernel();
}

TEST(TimelineLayoutComponents, MembersChangedInPlaceAreResolvedAlone) {
  Fixture f(parallelCaptionKernel());
  InPlaceCues cues;
  const Ids owners{f.cc};
  // Each use of this lambda resolves the group and raises groupCalls, so counts have to be checked
  // before it is called or read again afterwards.
  const auto built = [&](const TimelineVersionRef& v, const LayoutScene& scene) {
    return TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, cues.group(),
                                           projectionOf(v, scene), cues.members());
  };
  const auto c0 = built(f.v0, f.scene);
  const int groups = cues.groupCalls;

  // A payload of one caption: no body changes, the group is not resolved and its list is kept.
  const TimelineVersionRef v1 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.setPayloadRef(handleOf(f.v0, "c2"), PayloadRef("styled")); });
  const auto [p1, u1] = f.step(f.v0, f.scene, v1);
  const auto c1 = c0.advance(p1, u1);
  EXPECT_EQ(cues.groupCalls, groups);
  // The one changed caption goes to the member resolver, which returns the cue it already had.
  // Nothing differs, so the stored list is kept, as the address check below shows.
  EXPECT_EQ(cues.memberCalls, 1);
  EXPECT_EQ(&c1.componentBodies(f.cc), &c0.componentBodies(f.cc));
  EXPECT_TRUE(c1.solvedScene().changedBodies().isEmpty());

  // A caption's duration: only its cue changes, as a fresh build has it.
  const TimelineVersionRef v2 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.setDuration(handleOf(f.v0, "c2"), T(25)); });
  const auto [p2, u2] = f.step(v1, p1.scene(), v2);
  const auto c2 = c1.advance(p2, u2);
  // Checked before the fresh build further down, which would add a group call of its own.
  EXPECT_EQ(cues.groupCalls, groups);
  // The cue of c2 goes from 0 to 60 to 0 to 25. Side by side, c1's cue does not depend on it and
  // must not be named.
  EXPECT_EQ(idsOf(c2.solvedScene().changedBodies()), (Ids{cueOf(f.v0, 2)}));
  expectSameScene(c2.solvedScene(), built(v2, p2.scene()).solvedScene());

  // A caption inserted before the others moves their indexes: the whole group is resolved.
  const TimelineVersionRef v3 = commitEdit(f.kernel, [&](TimelineTransaction& t) {
    // The storyline becomes g, c0, c1, c2, so c1 goes from index 1 to 2 and c2 from 2 to 3. Had c2
    // kept its old number 2, it would clash with c1.
    t.insertPayload(clipDto("c0", 5), 1, storylineOf(f.v0, "caps"));
    t.setDuration(handleOf(f.v0, "c2"), T(20));
  });
  const auto [p3, u3] = f.step(v2, p2.scene(), v3);
  // Taken anew, since the comparison with a fresh build just above has raised the count.
  const int before = cues.groupCalls;
  const auto c3 = c2.advance(p3, u3);
  EXPECT_EQ(cues.groupCalls, before + 1);
  EXPECT_EQ(c3.componentBodies(f.cc).size(), 4U);
  expectSameScene(c3.solvedScene(), built(v3, p3.scene()).solvedScene());
}

TEST(TimelineLayoutComponents, AGroupResolvedAgainHandsOnlyItsChangedCues) {
  Fixture f;
  const auto c0 = f.build({f.cc});
  // Invalidated with nothing changed: resolved again, yet no cue reaches the solved scene.
  const TimelineVersionRef v1 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("tail", 10), 2, storylineOf(f.v0, "main")); });
  const auto [p1, u1] = f.step(f.v0, f.scene, v1);
  const Ids again{f.cc};
  // The invalidation forces the group to be resolved although no dependency changed; its cues must
  // then be compared with the stored ones and dropped as equal.
  const auto c1 = c0.advance(p1, u1, {}, again);
  EXPECT_TRUE(c1.solvedScene().changedBodies().isEmpty());
  // The first caption grows: both cues move (they lie end to end), and only they.
  const TimelineVersionRef v2 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.setDuration(handleOf(f.v0, "c1"), T(30)); });
  const auto [p2, u2] = f.step(v1, p1.scene(), v2);
  const auto c2 = c1.advance(p2, u2);
  // The first cue shrinks from 0 to 40 to 0 to 30. The second keeps its length of 60 but moves
  // from 40 to 100 to 30 to 90, so both are named, while cc and x are not.
  EXPECT_EQ(idsOf(c2.solvedScene().changedBodies()), (Ids{cueOf(f.v0, 0), cueOf(f.v0, 1)}));
  expectSameScene(c2.solvedScene(), TimelineLayoutComponents::build(CaptionResolvers::dependencies(), again,
                                                                    f.resolvers.group(), projectionOf(v2, p2.scene()))
                                        .solvedScene());
}

TEST(TimelineLayoutComponents, AGroupOfAsManyOtherCuesIsStoredAfresh) {
  Fixture f;
  // One cue per caption, named after the caption itself.
  const LayoutGroupResolver named = [](const TimelineQuery& q, const LayoutBodyId& owner,
                                       const LayoutOwnerExtent& extent, const LayoutScene& scene) {
    std::vector<LayoutDerivedAttachment> cues;
    const LayoutPartition partition = scene.body(owner)->partition();
    std::int64_t i = 0;
    for (const ElementHandle member : q.storylineElements(*q.element(owner.source()).containerStoryline())) {
      // The identity comes from the caption's handle instead of its index, so replacing a caption
      // gives a cue with another id in the same place. The ordinal stays positional.
      cues.push_back({LayoutBody(LayoutBodyId::derived("caption-cue", member.packedKey(), owner.source(), 0),
                                 extent.first, extent.second, 1, partition, LayoutPlacementClass::visualLike),
                      LayoutOrderBoundary::end(), 0, i++});
    }
    return cues;
  };
  const Ids owners{f.cc};
  const auto c0 =
      TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, named, projectionOf(f.v0, f.scene));
  // The first caption gives way to another: as many cues, one of them another.
  const TimelineVersionRef v1 = commitEdit(f.kernel, [&](TimelineTransaction& t) {
    // c3 takes the place and the length of c1, so the group still has two cues and c2's keeps its
    // id. Judging by the number of cues alone would leave the old list standing.
    t.erase(0, storylineOf(f.v0, "caps"));
    t.insertPayload(clipDto("c3", 40), 0, storylineOf(f.v0, "caps"));
  });
  const auto [p1, u1] = f.step(f.v0, f.scene, v1);
  const auto c1 = c0.advance(p1, u1);
  const auto built = TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, named, p1);
  // These two checks guard the test itself: the count must be equal and the ids must differ, or
  // the comparison after them would also hold for a list that was never replaced.
  ASSERT_EQ(built.componentBodies(f.cc).size(), c0.componentBodies(f.cc).size());
  EXPECT_NE(built.componentBodies(f.cc), c0.componentBodies(f.cc));
  EXPECT_EQ(c1.componentBodies(f.cc), built.componentBodies(f.cc));
  expectSameScene(c1.solvedScene(), built.solvedScene());
}

// A cue resolved again under its identity keeps its place only where its slot stays: a short
// caption's cue goes to the start of the order or of the stack below, a long one's after the owner
// above. Shortening the first caption moves its cue's slot (only its boundary, or only its stack)
// and the second cue's body; where no slot moves, cues that come against identity order move
// their bodies alone. Each advance matches a build afresh.
TEST(TimelineLayoutComponents, ACueWhoseSlotMovesIsAttachedAgain) {
  // boundary moves the short cue to the start of the same stack, stack moves it to the stack
  // below, and nothingCuesReversed leaves the slots alone but numbers the cues backwards.
  enum class Moves { boundary, stack, nothingCuesReversed };
  for (const Moves moves : {Moves::boundary, Moves::stack, Moves::nothingCuesReversed}) {
    Fixture f;
    const LayoutGroupResolver slotted = [moves](const TimelineQuery& q, const LayoutBodyId& owner,
                                                const LayoutOwnerExtent& extent, const LayoutScene& scene) {
      const LayoutPartition above = scene.body(owner)->partition();
      const LayoutPartition below{{above.key.storyline, ConnectionSide::below}, above.domain};
      // Index 1 is the body after the owner, which relies on cc coming first in the order with x
      // behind it, as semanticScene lays them out.
      const LayoutOrderBoundary after = LayoutOrderBoundary::between(owner, scene.orders().find(above.key)->order[1]);
      std::vector<LayoutDerivedAttachment> cues;
      std::int64_t start = extent.first;
      std::int64_t i = 0;
      for (const ElementHandle member : q.storylineElements(*q.element(owner.source()).containerStoryline())) {
        const std::int64_t end = start + q.element(member).duration();
        // The limit of 35 lies between c1's two durations: at 40 it counts as long, at 30 as
        // short. c2 stays at 60, so its cue never changes slot.
        const bool shorter = end - start <= 35 && moves != Moves::nothingCuesReversed;
        // Reversed, the cues are numbered 9 and 8 while their attachments keep ordinals 0 and 1,
        // so sorting by identity gives the opposite of their order in the stack.
        const std::int64_t ordinal = moves == Moves::nothingCuesReversed ? 9 - i : i;
        // In the stack case long cues use the begin boundary as well, so that c1's cue changes its
        // partition and nothing else about its slot. In the boundary case the partition stays
        // above and the boundary alone changes.
        cues.push_back({LayoutBody(LayoutBodyId::derived("caption-cue", ordinal, owner.source(), 0), start, end, 1,
                                   shorter && moves == Moves::stack ? below : above, LayoutPlacementClass::visualLike),
                        shorter || moves == Moves::stack ? LayoutOrderBoundary::begin() : after, 0, i});
        start = end;
        ++i;
      }
      return cues;
    };
    const Ids owners{f.cc};
    const auto c0 =
        TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, slotted, projectionOf(f.v0, f.scene));
    const TimelineVersionRef v1 =
        commitEdit(f.kernel, [&](TimelineTransaction& t) { t.setDuration(handleOf(f.v0, "c1"), T(30)); });
    const auto [p1, u1] = f.step(f.v0, f.scene, v1);
    const auto c1 = c0.advance(p1, u1);
    expectSameScene(
        c1.solvedScene(),
        TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, slotted, p1).solvedScene());
    // Two in all three cases: c1's cue, now 0 to 30, and c2's, now 30 to 90. Changing slot must
    // not add the owner or x to the changed bodies. The number printed on failure is the position
    // of the case in Moves, from 0.
    EXPECT_EQ(c1.solvedScene().changedBodies().length(), 2) << static_cast<int>(moves);
  }
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_components_test
