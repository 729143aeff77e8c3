/*
 * Checks how derived bodies, here caption cues, are woven into the stack orders of a semantic
 * scene. The composer's project builds a composed scene from nothing, while updateAttachments and
 * advance step from an existing projection, advance also taking a new source scene made by a
 * delta. Two yardsticks recur: a stepped result has to match a fresh projection of the same
 * attachments, and it has to be a direct successor of the composed scene before it. Some tests
 * also solve the stepped scene incrementally and compare that with a full solve. Refusals are
 * matched by their exact message.
 */
#include <velmor_timeline/layout/layout_appearance.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

using solver_fixture::bodyOf;
using solver_fixture::expectSameLayout;
using solver_fixture::idOf;
using solver_fixture::kAbove;
using solver_fixture::kBelow;
using solver_fixture::kEditor;
using solver_fixture::kNested;
using solver_fixture::sceneOf;
using solver_fixture::twoStacks;
using testing::failure;
using Ids = std::vector<LayoutBodyId>;

// Equal arguments give equal ids, so a test can name a cue without keeping it. The slot number
// goes into the element handle and says nothing about where the cue sits; the boundary decides
// that.
LayoutBodyId cueOf(int slot, std::int64_t ordinal) {
  return LayoutBodyId::derived("caption-cue", ordinal, ElementHandle(slot, 1), 0);
}

// The body spans 0 to 10 with height 1. The ordinal is used twice, in the id and as the tie-break
// after rank, and member keeps its default.
LayoutDerivedAttachment cue(int slot, std::int64_t ordinal, LayoutOrderBoundary boundary, std::int64_t rank,
                            const LayoutStackKey& key = kBelow) {
  return LayoutDerivedAttachment{
      LayoutBody(cueOf(slot, ordinal), 0, 10, 1, LayoutPartition{key, kEditor}, LayoutPlacementClass::visualLike),
      std::move(boundary), rank, ordinal};
}

// A missing stack and an empty one both come back as an empty list, so a test that cares about the
// difference has to ask the orders directly.
Ids orderOf(const LayoutScene& scene, const LayoutStackKey& key) {
  Ids ids;
  if (const LayoutStackOrder* o = scene.orders().find(key)) {
    for (const LayoutBodyId& id : o->order) ids.push_back(id);
  }
  return ids;
}

// Keeps the scene's own iteration order, so expected lists have to be written or sorted in
// identity order.
Ids changedOf(const LayoutScene& scene) {
  Ids ids;
  for (const LayoutBodyId& id : scene.changedBodies()) ids.push_back(id);
  return ids;
}

std::string structural(const std::function<void()>& f) { return failure<LayoutStructuralError>(f); }

// Below: 1 2 3; above: 4.
LayoutScene semantic() {
  // Each call builds an unrelated scene with equal content. advance accepts only a delta of its
  // own source, so a test has to hold on to one scene and derive from it.
  return sceneOf({bodyOf(1, 0, 100, 10), bodyOf(2, 0, 100, 10), bodyOf(3, 0, 100, 10), bodyOf(4, 0, 100, 10, kAbove)});
}

// Boundaries name their neighbours by id, so they resolve only while those two bodies are next to
// each other in the semantic order.
const auto k12 = LayoutOrderBoundary::between(idOf(1), idOf(2));
const auto k23 = LayoutOrderBoundary::between(idOf(2), idOf(3));

TEST(LayoutAppearance, ProjectOrdersASlotByRankThenOrdinal) {
  const LayoutScene scene = semantic();
  EXPECT_TRUE(kTimelineLayoutAppearanceComposer.project({}, scene).composed().isIdenticalTo(scene));

  // Rank decides before ordinal: cue 1.5 with rank 0 comes ahead of cue 1.0 with rank 1, although
  // it is given later and has the higher ordinal.
  const auto p = kTimelineLayoutAppearanceComposer.project(
      {cue(1, 0, k12, 1), cue(1, 5, k12, 0), cue(2, 0, LayoutOrderBoundary::end(), 0),
       cue(4, 0, LayoutOrderBoundary::begin(), 0, kAbove)},
      scene);
  EXPECT_EQ(orderOf(p.composed(), kBelow), (Ids{idOf(1), cueOf(1, 5), cueOf(1, 0), idOf(2), idOf(3), cueOf(2, 0)}));
  EXPECT_EQ(orderOf(p.composed(), kAbove), (Ids{cueOf(4, 0), idOf(4)}));
  EXPECT_TRUE(p.composed().isDirectSuccessorOf(scene));
  EXPECT_EQ(p.tracked().length(), 4);

  // An empty stack order has one slot.
  const LayoutScene withEmpty =
      LayoutScene({bodyOf(1, 0, 100, 10)}, {LayoutStackOrder{kBelow, LayoutOrderSequence::of(Ids{idOf(1)}), nullptr},
                                            LayoutStackOrder{kAbove, LayoutOrderSequence::of(Ids{}), nullptr}});
  // With no bodies in the stack there is no neighbour to name, yet end() still resolves because
  // the stack itself exists.
  const auto e =
      kTimelineLayoutAppearanceComposer.project({cue(1, 0, LayoutOrderBoundary::end(), 0, kAbove)}, withEmpty);
  EXPECT_EQ(orderOf(e.composed(), kAbove), (Ids{cueOf(1, 0)}));
}

TEST(LayoutAppearance, RefusalsOfTheComposer) {
  const LayoutScene scene = semantic();
  // Leaves cue 1.0 between 1 and 2; the update cases below count on it being there.
  const auto p = kTimelineLayoutAppearanceComposer.project({cue(1, 0, k12, 0)}, scene);
  const LayoutScene composed = p.composed();
  const auto update = [&](const std::vector<LayoutDerivedAttachment>& added, const Ids& removed) {
    // Returns a callable instead of calling, so the table can run it later. The two lists are
    // captured by copy because the parameters are gone by then; composed outlives the table.
    return [&, added, removed] { (void)kTimelineLayoutAppearanceComposer.update(composed, added, removed); };
  };
  // A valid attachment except that its body has an element's id instead of a derived one.
  LayoutDerivedAttachment elementBody = cue(1, 0, k12, 0);
  elementBody.body = bodyOf(9, 0, 10, 1);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string failure;
  };
  // Each entry breaks one rule and keeps the rest valid, so the message shows which check fired.
  // The present attachment asks for a different boundary than the one it has, so identity alone
  // makes it a duplicate. The non-adjacent boundary skips body 2, and the half boundary lacks its
  // second neighbour.
  const std::vector<Case> cases = {
      {"same rank and ordinal",
       [&] { (void)kTimelineLayoutAppearanceComposer.project({cue(1, 0, k12, 1), cue(2, 0, k12, 1)}, scene); },
       "derived attachment rank and ordinal must uniquely order a slot"},
      {"derived source", [&] { (void)kTimelineLayoutAppearanceComposer.project({}, composed); },
       "appearance source must be semantic"},
      {"derived boundary",
       [&] {
         (void)kTimelineLayoutAppearanceComposer.project(
             {cue(2, 0, LayoutOrderBoundary::between(idOf(1), cueOf(1, 0)), 0)}, scene);
       },
       "tracked attachment requires a semantic boundary"},
      {"element removal", update({}, {idOf(1)}), "appearance removal requires distinct derived identities"},
      {"repeated removal", update({}, {cueOf(1, 0), cueOf(1, 0)}),
       "appearance removal requires distinct derived identities"},
      {"absent removal", update({}, {cueOf(7, 0)}), "removed derived body is absent"},
      {"element attachment", update({elementBody}, {}), "appearance attachment must use a derived body identity"},
      {"present attachment", update({cue(1, 0, k23, 0)}, {}), "duplicate derived body " + cueOf(1, 0).toString()},
      {"negative rank", update({cue(2, 0, k23, -1)}, {}), "derived attachment ranks must be non-negative"},
      {"missing stack", update({cue(2, 0, k23, 0, kNested)}, {}),
       "derived body references missing stack " + kNested.toString()},
      {"non-adjacent", update({cue(2, 0, LayoutOrderBoundary::between(idOf(1), idOf(3)), 0)}, {}),
       "derived attachment boundary is stale or non-adjacent"},
      {"half boundary",
       update({cue(2, 0, LayoutOrderBoundary(LayoutBoundaryKind::between, idOf(1), std::nullopt), 0)}, {}),
       "invalid derived attachment boundary"},
  };
  for (const Case& c : cases) EXPECT_EQ(structural(c.call), c.failure) << c.name;
  // Removing and re-adding one id in a call is a move.
  const LayoutScene moved = kTimelineLayoutAppearanceComposer.update(composed, {cue(1, 0, k23, 0)}, {cueOf(1, 0)});
  // The cue goes from between 1 and 2 to between 2 and 3. Removals have to take effect before
  // additions, or the returning id would be refused as a duplicate.
  EXPECT_EQ(orderOf(moved, kBelow), (Ids{idOf(1), idOf(2), cueOf(1, 0), idOf(3)}));
}

TEST(LayoutAppearance, UpdateAttachmentsFindsTheSlotAmongTrackedBodies) {
  // Ranks 0 and 2 leave room for the rank 1 cue added next.
  const auto p = kTimelineLayoutAppearanceComposer.project({cue(1, 0, k12, 0), cue(1, 2, k12, 2)}, semantic());
  const auto q = p.updateAttachments({cue(1, 1, k12, 1), cue(3, 0, LayoutOrderBoundary::end(), 0)});
  // Bodies 1 and 2 are no longer neighbours in the composed order. k12 still names the slot, and
  // rank 1 finds its place between the cues already tracked there.
  EXPECT_EQ(orderOf(q.composed(), kBelow),
            (Ids{idOf(1), cueOf(1, 0), cueOf(1, 1), cueOf(1, 2), idOf(2), idOf(3), cueOf(3, 0)}));
  EXPECT_TRUE(q.composed().isDirectSuccessorOf(p.composed()));
  EXPECT_EQ(q.tracked().find(cueOf(1, 1))->get()->boundary, k12);  // the semantic boundary is kept

  const auto r = q.updateAttachments({}, {cueOf(1, 0), cueOf(3, 0)});
  EXPECT_EQ(orderOf(r.composed(), kBelow), (Ids{idOf(1), cueOf(1, 1), cueOf(1, 2), idOf(2), idOf(3)}));
  EXPECT_TRUE(r.updateAttachments().isIdenticalTo(r));

  // The composer checks removals first.
  EXPECT_EQ(structural([&] { (void)r.updateAttachments({}, {cueOf(3, 0)}); }), "removed derived body is absent");
  // Cue 1.1 is still tracked, so asking for another boundary does not make it a new attachment.
  EXPECT_EQ(structural([&] { (void)r.updateAttachments({cue(1, 1, k23, 0)}); }), "attachment identity already present");
  // A new id, but with rank 1 and ordinal 1 in k12, the very pair cue 1.1 already holds.
  EXPECT_EQ(structural([&] { (void)r.updateAttachments({cue(2, 1, k12, 1)}); }), "duplicate attachment slot rank");
  EXPECT_EQ(structural([&] { (void)r.updateAttachments({cue(2, 0, LayoutOrderBoundary::begin(), 0, kNested)}); }),
            "attachment stack is absent");
}

TEST(LayoutAppearance, ASemanticDeltaKeepsDerivedBodiesBesideTheirNeighbours) {
  const LayoutScene scene = semantic();
  const auto p = kTimelineLayoutAppearanceComposer.project(
      {cue(1, 0, k12, 0), cue(2, 0, k23, 0), cue(4, 0, LayoutOrderBoundary::end(), 0, kAbove)}, scene);
  // Advancing to the source it already stands on, with nothing to attach or remove, gives back the
  // same projection.
  EXPECT_TRUE(p.advance(scene).isIdenticalTo(p));

  // A new body 5 after 3 and a changed height on 2: the cues stay where they were.
  const LayoutStackOrder* below = scene.orders().find(kBelow);
  // Index 3 is just past the last body, so 5 lands after 3 and neither k12 nor k23 is split.
  const LayoutScene grown =
      scene.delta({.upsertBodies = {bodyOf(2, 0, 100, 30), bodyOf(5, 0, 100, 10)},
                   .upsertOrders = {LayoutStackOrder{kBelow, below->order.inserted(3, {idOf(5)}), nullptr}}});
  const auto a = p.advance(grown);
  EXPECT_EQ(orderOf(a.composed(), kBelow), (Ids{idOf(1), cueOf(1, 0), idOf(2), cueOf(2, 0), idOf(3), idOf(5)}));
  // The new height comes through from the source although only the cues belong to the projection.
  EXPECT_EQ(a.composed().body(idOf(2))->height(), 30);
  EXPECT_TRUE(a.composed().isDirectSuccessorOf(p.composed()));
  EXPECT_TRUE(a.source().isIdenticalTo(grown));
  // The other stack is untouched.
  EXPECT_TRUE(a.composed().orders().find(kAbove)->order.isIdenticalTo(p.composed().orders().find(kAbove)->order));

  // Deleting 2 displaces both cues next to it; their boundaries no longer resolve.
  const LayoutScene erased = scene.delta(
      {.removedBodies = {idOf(2)}, .upsertOrders = {LayoutStackOrder{kBelow, below->order.erased(1, 2), nullptr}}});
  // Index range 1 to 2 held body 2, the neighbour that both k12 and k23 name.
  EXPECT_EQ(structural([&] { (void)p.advance(erased); }), "derived attachment boundary is stale or non-adjacent");
  // Unless the same step removes them and attaches them again.
  const auto b =
      p.advance(erased, {cue(1, 0, LayoutOrderBoundary::between(idOf(1), idOf(3)), 0)}, {cueOf(1, 0), cueOf(2, 0)});
  // Cue 1.0 returns with a boundary that fits the new order, between 1 and 3. Cue 2.0 was only
  // removed, so it is gone.
  EXPECT_EQ(orderOf(b.composed(), kBelow), (Ids{idOf(1), cueOf(1, 0), idOf(3)}));
  EXPECT_FALSE(b.composed().containsBody(cueOf(2, 0)));
  EXPECT_TRUE(b.composed().isDirectSuccessorOf(p.composed()));

  // The content equals the source, but this scene was not made from it by a delta, and that link
  // is what advance requires.
  EXPECT_EQ(structural([&] { (void)p.advance(semantic()); }), "appearance requires an exact semantic scene delta");
  // A proper delta of the source, yet it brings in a derived body; those may enter only as
  // attachments.
  EXPECT_EQ(structural([&] { (void)p.advance(scene.delta({.upsertBodies = {cue(1, 9, k12, 0).body}})); }),
            "appearance source delta must be semantic");
}

TEST(LayoutAppearance, AStackThatLeavesTheSourceTakesItsCuesAlong) {
  const LayoutScene scene = semantic();
  const auto p = kTimelineLayoutAppearanceComposer.project({cue(4, 0, LayoutOrderBoundary::end(), 0, kAbove)}, scene);
  const LayoutScene gone = scene.delta({.removedBodies = {idOf(4)}, .removedStacks = {kAbove}});
  // Cues are not dropped silently with their stack. The caller has to name them as removed in the
  // same step, as the next call does.
  EXPECT_EQ(structural([&] { (void)p.advance(gone); }), "attachment stack is absent");
  const auto a = p.advance(gone, {}, {cueOf(4, 0)});
  EXPECT_FALSE(a.composed().orders().containsKey(kAbove));
  EXPECT_TRUE(a.tracked().empty());
}

// Cues that leave and come back in one call keep their place only where they would land there
// again: a new rank or boundary moves the cue as a fresh projection places it.
TEST(LayoutAppearance, ReturningCuesLandWhereAFreshProjectionPutsThem) {
  const LayoutScene scene = semantic();
  const std::vector<LayoutDerivedAttachment> first{cue(1, 0, k12, 0), cue(2, 0, k12, 1),
                                                   cue(3, 0, LayoutOrderBoundary::end(), 0)};
  const auto p = kTimelineLayoutAppearanceComposer.project(first, scene);
  // Only the height of 1 changes, so the boundaries used before still resolve and any difference
  // in order comes from the attachments.
  const LayoutScene next = scene.delta({.upsertBodies = {bodyOf(1, 0, 100, 30)}});
  const Ids leaving{cueOf(3, 0), cueOf(2, 0), cueOf(1, 0)};  // not in identity order
  // In turn: nothing changes; cue 1.0 goes from rank 0 to 2 and so behind cue 2.0; cue 2.0 moves
  // to k23, with the list given backwards; cue 2.0 stays away while cue 3.0 goes to the front.
  const std::vector<std::vector<LayoutDerivedAttachment>> cases{
      first,
      {cue(1, 0, k12, 2), cue(2, 0, k12, 1), cue(3, 0, LayoutOrderBoundary::end(), 0)},
      {cue(3, 0, LayoutOrderBoundary::end(), 0), cue(2, 0, k23, 1), cue(1, 0, k12, 0)},
      {cue(1, 0, k12, 0), cue(3, 0, LayoutOrderBoundary::begin(), 0)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LayoutScene composed = p.advance(next, cases[i], leaving).composed();
    // A projection from nothing on the same source serves as the expected result, so no case needs
    // a handwritten order.
    const LayoutScene fresh = kTimelineLayoutAppearanceComposer.project(cases[i], next).composed();
    EXPECT_EQ(orderOf(composed, kBelow), orderOf(fresh, kBelow)) << i;
    EXPECT_EQ(composed.bodyCount(), fresh.bodyCount()) << i;
    EXPECT_TRUE(composed.isDirectSuccessorOf(p.composed())) << i;
  }
  // 1 moves to the end: the cue at the end no longer follows a run that ends the new order, so it
  // is displaced, and goes back by its boundary with the body it returned with.
  const LayoutScene moved = scene.delta(
      {.upsertOrders = {LayoutStackOrder{kBelow, LayoutOrderSequence::of(Ids{idOf(2), idOf(3), idOf(1)}), nullptr}}});
  // The new order is 2, 3, 1, so 1 and 2 are no longer neighbours and nothing can return to k12.
  // Cue 1.0 is left out and cue 2.0 moves to k23.
  std::vector<LayoutDerivedAttachment> taller{cue(2, 0, k23, 1), cue(3, 0, LayoutOrderBoundary::end(), 0)};
  for (LayoutDerivedAttachment& a : taller) {
    a.body = LayoutBody(a.body.id(), 0, 10, 5, a.body.partition(), LayoutPlacementClass::visualLike);
  }
  const LayoutScene composed = p.advance(moved, taller, leaving).composed();
  const LayoutScene fresh = kTimelineLayoutAppearanceComposer.project(taller, moved).composed();
  EXPECT_EQ(orderOf(composed, kBelow), orderOf(fresh, kBelow));
  // The cue left with height 1, so 5 shows that the returning body was used, not the stored one.
  EXPECT_EQ(composed.body(cueOf(3, 0))->height(), 5);
}

// A cue back in its slot with only its body moved keeps its tracked attachment and reads with the
// body it came back with, the next step moving it from there; one back for another member is tracked
// again.
TEST(LayoutAppearance, ACueBackInItsSlotReadsWithTheBodyAndMemberItCameBackWith) {
  const LayoutScene scene = semantic();
  const auto p = kTimelineLayoutAppearanceComposer.project({cue(1, 0, k12, 0), cue(2, 0, k23, 0)}, scene);
  const LayoutScene next = scene.delta({.upsertBodies = {bodyOf(1, 0, 100, 30)}});
  // Two ways of coming back to the same slot: moved differs only in its body's span, other only in
  // its member.
  LayoutDerivedAttachment moved = cue(1, 0, k12, 0);
  moved.body = moved.body.copyWith(40, 50);
  LayoutDerivedAttachment other = cue(2, 0, k23, 0);
  other.member = ElementHandle(7, 1);
  const auto q = p.advance(next, {moved, other}, {cueOf(1, 0), cueOf(2, 0)});
  // Compares pointers: the tracked object is still the old one and holds the old body. Read a
  // cue's current state through attachment(), which joins the tracked entry with the body in the
  // composed scene.
  EXPECT_EQ(q.tracked().find(cueOf(1, 0))->get(), p.tracked().find(cueOf(1, 0))->get());
  EXPECT_TRUE(q.attachment(cueOf(1, 0))->body == moved.body);
  EXPECT_EQ(q.composed().body(cueOf(1, 0))->start(), 40);
  EXPECT_EQ(q.attachment(cueOf(2, 0))->member, other.member);
  // An element's id has no attachment, even though the composed scene holds that body.
  EXPECT_FALSE(q.attachment(idOf(1)).has_value());

  moved.body = moved.body.copyWith(60, 70);
  // The source stays the same, so only the cue moves. It starts from the 40 to 50 it had in q, not
  // from the span in its tracked entry.
  const auto r = q.advance(q.source(), {moved}, {cueOf(1, 0)});
  EXPECT_TRUE(r.attachment(cueOf(1, 0))->body == moved.body);
  EXPECT_EQ(r.composed().body(cueOf(1, 0))->end(), 70);
}

// Shifted groups move their stored bodies by their deltas in the pass that swaps the replaced ones,
// keep their tracked attachments, and are named changed, so the incremental solver lays them out as
// a full solve does; groups out of identity order, or naming a replaced or untracked body, are
// refused.
TEST(LayoutAppearance, AShiftedGroupMovesItsBodiesInTheirSlots) {
  const LayoutScene scene = semantic();
  const std::vector<LayoutDerivedAttachment> first{cue(1, 0, k12, 0), cue(2, 0, k23, 0), cue(2, 1, k23, 1),
                                                   cue(3, 0, LayoutOrderBoundary::end(), 0)};
  const auto p = kTimelineLayoutAppearanceComposer.project(first, scene);
  const LayoutPolicy policy = twoStacks();
  // The layout of the scene before the step, which the incremental solver below starts from.
  const LayoutVersion before = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, p.composed());
  const LayoutScene next = scene.delta({.upsertBodies = {bodyOf(2, 0, 100, 10).copyWith(50, 150)}});
  LayoutDerivedAttachment replaced = cue(1, 0, k12, 0);
  replaced.body = replaced.body.copyWith(20, 30);
  const Ids two{cueOf(2, 0), cueOf(2, 1)};
  const Ids three{cueOf(3, 0)};
  // Cue 1.0 is swapped for a new body at 20 to 30. The group of two moves by 50, from 0..10 to
  // 50..60, and cue 3.0 by -5, to -5..5.
  const auto q = p.advanceReplacingInternal(next, {}, {}, {replaced}, {{two, 50}, {three, -5}});

  // The same end state written out by hand, for a fresh projection to compare with. Positions 1
  // and 2 are cues 2.0 and 2.1.
  std::vector<LayoutDerivedAttachment> now = first;
  now[0].body = replaced.body;
  for (const std::size_t i : {1, 2}) now[i].body = now[i].body.copyWith(50, 60);
  now[3].body = now[3].body.copyWith(-5, 5);
  const LayoutScene fresh = kTimelineLayoutAppearanceComposer.project(now, next).composed();
  // Equal counts, together with finding each fresh body below, rule out leftover bodies in the
  // stepped scene.
  ASSERT_EQ(q.composed().bodyCount(), fresh.bodyCount());
  for (const LayoutSceneBodyRef read : fresh.allBodies()) {
    EXPECT_EQ(q.composed().body(read.id()).value(), read.value()) << read.id().toString();
  }
  EXPECT_EQ(orderOf(q.composed(), kBelow), orderOf(fresh, kBelow));
  // Pointer equality again: neither swapping nor shifting a body makes a new tracked entry, since
  // rank and boundary stay as they were.
  for (const LayoutDerivedAttachment& a : first) {
    EXPECT_EQ(q.tracked().find(a.body.id())->get(), p.tracked().find(a.body.id())->get());
  }
  // Body 2 moved as well but is not listed here, because derived() names only the cues touched.
  EXPECT_EQ(changedOf(q.derived()), (Ids{cueOf(1, 0), cueOf(2, 0), cueOf(2, 1), cueOf(3, 0)}));
  const auto incremental = kTimelineIncrementalLayoutSolver.solve(nullptr, policy, before, q.composed());
  expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, q.composed()), incremental.layout, "shifted");

  const Ids backwards{cueOf(2, 1), cueOf(2, 0)};
  const Ids untracked{cueOf(7, 0)};
  const Ids one{cueOf(1, 0)};
  const std::string order = "replaced and shifted derived bodies must be distinct and in identity order";
  // Refused calls leave p as it was, so the cases can share it.
  const auto shifting = [&](std::vector<LayoutDerivedShift> shifted, std::vector<LayoutDerivedAttachment> given) {
    return structural([&] { (void)p.advanceReplacingInternal(next, {}, {}, std::move(given), shifted); });
  };
  EXPECT_EQ(shifting({{backwards, 5}}, {}), order);
  // Identity order is required across groups too, not just inside one: here 3.0 comes before 2.0.
  EXPECT_EQ(shifting({{three, 5}, {two, 5}}, {}), order);
  // Cue 1.0 is both replaced and shifted, which would give it two new positions.
  EXPECT_EQ(shifting({{one, 5}}, {replaced}), order);
  EXPECT_EQ(shifting({{untracked, 5}}, {}), "tracked attachment without a derived body");
  // The start, 0, could still take the largest shift, but the end, 10, would pass the 64-bit
  // limit, so the move has to be refused instead of wrapping.
  EXPECT_EQ(failure<TimelineModelException>([&] {
              (void)p.advanceReplacingInternal(next, {}, {}, {}, {{two, std::numeric_limits<std::int64_t>::max()}});
            }),
            std::string(kTickOverflowMessage));
}

// One call's steps (a removal, a rebase that displaces a cue, its re-attachment, two additions) make
// one delta of the composed scene, in every body-map mode: a fresh projection's content, every body
// a step touched named, and order changes the incremental solver lays out as a full solve does.
class LayoutAppearanceJoinedSteps : public ::testing::TestWithParam<LayoutSceneDeltaMode> {
 protected:
  // The mode is static state shared by the whole process. TearDown puts automatic back so that
  // tests run later do not inherit the parameter.
  void SetUp() override { LayoutScene::setDeltaMode(GetParam()); }
  void TearDown() override { LayoutScene::setDeltaMode(LayoutSceneDeltaMode::automatic); }
};

TEST_P(LayoutAppearanceJoinedSteps, OneCallIsOneDeltaOfTheComposedScene) {
  const LayoutScene scene = semantic();
  // These three stay attached through the step; cue 1.0, added below, is the one that leaves.
  const std::vector<LayoutDerivedAttachment> kept{cue(2, 0, k23, 0), cue(3, 0, LayoutOrderBoundary::end(), 0),
                                                  cue(4, 0, LayoutOrderBoundary::end(), 0, kAbove)};
  std::vector<LayoutDerivedAttachment> first = kept;
  first.push_back(cue(1, 0, k12, 0));
  const auto p = kTimelineLayoutAppearanceComposer.project(first, scene);
  const LayoutPolicy policy = twoStacks();
  const LayoutVersion before = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, p.composed());

  // 1 and 3 grow and 5 enters after 3, which displaces the cue at the end; cue 1.0 leaves, 1.1 and a
  // cue before 4 arrive.
  const LayoutStackOrder* below = scene.orders().find(kBelow);
  const LayoutScene next =
      scene.delta({.upsertBodies = {bodyOf(1, 0, 100, 30), bodyOf(3, 0, 100, 20), bodyOf(5, 0, 100, 10)},
                   .upsertOrders = {LayoutStackOrder{kBelow, below->order.inserted(3, {idOf(5)}), nullptr}}});
  // Cue 1.1 takes the slot and rank that cue 1.0 gives up in the same call.
  const std::vector<LayoutDerivedAttachment> added{cue(1, 1, k12, 0),
                                                   cue(4, 1, LayoutOrderBoundary::begin(), 0, kAbove)};
  // Cue 3.0 is displaced but not named by the caller. Its end() boundary is resolved again on the
  // new order, which puts it after 5.
  const auto a = p.advance(next, added, {cueOf(1, 0)});

  std::vector<LayoutDerivedAttachment> all = kept;
  all.insert(all.end(), added.begin(), added.end());
  const LayoutScene fresh = kTimelineLayoutAppearanceComposer.project(all, next).composed();
  const LayoutScene& composed = a.composed();
  EXPECT_TRUE(composed.isDirectSuccessorOf(p.composed()));
  EXPECT_EQ(composed.bodyCount(), fresh.bodyCount());
  for (const LayoutSceneBodyRef read : fresh.allBodies()) {
    const LayoutBodyId& id = read.id();
    const LayoutBody body = read.value();
    const LayoutSceneBodyRef found = composed.body(id);
    // The assertion comes before value() so that a missing body ends the test with its id instead
    // of being read.
    ASSERT_NE(found, nullptr) << id.toString();
    EXPECT_EQ(found.value(), body) << id.toString();
  }
  EXPECT_EQ(orderOf(composed, kBelow),
            (Ids{idOf(1), cueOf(1, 1), idOf(2), cueOf(2, 0), idOf(3), idOf(5), cueOf(3, 0)}));
  EXPECT_EQ(orderOf(composed, kBelow), orderOf(fresh, kBelow));
  EXPECT_EQ(orderOf(composed, kAbove), (Ids{cueOf(4, 1), idOf(4), cueOf(4, 0)}));
  EXPECT_EQ(orderOf(composed, kAbove), orderOf(fresh, kAbove));

  // Bodies 1, 3 and 5 come from the source delta. Cue 1.0 is named although it is gone, cues 1.1
  // and 4.1 because they arrived, and cue 3.0 because it was attached again. Untouched cues 2.0
  // and 4.0 must not appear.
  Ids expected{idOf(1), idOf(3), idOf(5), cueOf(1, 0), cueOf(1, 1), cueOf(3, 0), cueOf(4, 1)};
  std::ranges::sort(expected);
  EXPECT_EQ(changedOf(composed), expected);
  // Body 5 and cue 1.1 change the lower order, cue 4.1 the upper one.
  EXPECT_EQ(composed.changedStacks().length(), 2);

  // Solving from the earlier layout relies on the changed bodies and stacks being complete; one
  // left out would keep its old place and differ from the full solve.
  const auto incremental = kTimelineIncrementalLayoutSolver.solve(nullptr, policy, before, composed);
  expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, composed), incremental.layout, "joined");
  // A second call carries on from the first.
  const auto b = a.advance(next, {}, {cueOf(4, 1)});
  EXPECT_EQ(orderOf(b.composed(), kAbove), (Ids{idOf(4), cueOf(4, 0)}));
  // Changes are counted from a's composed scene, so the ones made by the first call are not
  // repeated.
  EXPECT_EQ(changedOf(b.composed()), Ids{cueOf(4, 1)});
  EXPECT_EQ(b.composed().body(idOf(1))->height(), 30);
}

// Runs the same expectations once for each way of building the body map, so the choice of mode
// cannot alter a result.
INSTANTIATE_TEST_SUITE_P(Modes, LayoutAppearanceJoinedSteps,
                         ::testing::Values(LayoutSceneDeltaMode::incremental, LayoutSceneDeltaMode::rebuild,
                                           LayoutSceneDeltaMode::automatic));

}  // namespace
}  // namespace velmor::timeline::layout
