/*
 * Checks how a solved layout version answers questions about its bodies. Placements are stored in
 * coordinates local to their domain, and a read may first add a lane and top shift and then the
 * domain's origin to reach world coordinates. The fixture collects bodies, stack policies, domain
 * trees and stored placements, and its version() turns them into an immutable result to query.
 * Other tests cover the frames that accumulate such shifts, viewport queries, reverse supports
 * with order ranks, and the merging of sorted member runs.
 */
#include <velmor_timeline/layout/layout_version.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout::layout_version_test {
namespace {

const LayoutStackKey kAbove{storylineHandleAt(0), ConnectionSide::above};
const LayoutStackKey kBelow{storylineHandleAt(0), ConnectionSide::below};
const LayoutDomainId kEditor{"editor"};
const LayoutDomainId kInner{"inner"}, kOuter{"outer"};

// The generation is fixed at 1, so these identities sort by slot and the expected lists below can
// be written in slot order.
LayoutBodyId idOf(int slot) { return LayoutBodyId::element(ElementHandle(slot, 1)); }

// A version built from bodies and their stored placements, with one domain tree per stack.
struct Fixture {
  std::vector<LayoutBody> bodies;
  std::vector<LayoutStackOrder> orders;
  PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef> placements;
  PersistentLayoutMap<LayoutStackKey, LayoutDomainTree> trees;
  std::vector<LayoutStackPolicy> stackPolicies;

  // Extents are given in the order of the domains, innermost first. The tree is built from the
  // policy just appended, so both describe the same boundary and domains. The map is persistent:
  // updated() returns a new one, which has to be assigned back.
  void stack(const LayoutStackKey& key, std::int64_t boundary, std::vector<LayoutDomainId> domains,
             std::vector<std::int64_t> extents) {
    stackPolicies.emplace_back(key, boundary, std::move(domains));
    trees = trees.updated(key, LayoutDomainTree(extents, stackPolicies.back()));
  }
  // Adds the body and its stored placement together, so a body added here counts as solved. The
  // top is local, before the domain's origin is applied. The returned pointer is the stored
  // object, which lets a test tell a shared placement from a copy.
  LayoutPlacementRef place(int slot, const LayoutPartition& partition, std::int64_t top, std::int64_t height,
                           LayoutCertificate certificate = {}) {
    bodies.emplace_back(idOf(slot), 0, 100, height, partition, LayoutPlacementClass::visualLike);
    auto placement = std::make_shared<const LayoutPlacement>(
        LayoutPlacement{idOf(slot), 1, top, height, partition, std::move(certificate)});
    placements = placements.updated(idOf(slot), placement);
    return placement;
  }
  // Extra bodies enter the scene alone, without a placement or a partition entry, which is how a
  // test gets a body the version has not solved. The fixture itself is not changed.
  [[nodiscard]] LayoutVersion version(std::vector<LayoutBody> extraSceneBodies = {}) const {
    PersistentLayoutMap<LayoutPartition, LayoutPartitionBodies> partitions;
    std::map<LayoutPartition, std::vector<LayoutBodyId>> grouped;
    // Identities are grouped in the order the bodies were placed, and each partition receives its
    // group as one list.
    for (const auto& b : bodies) grouped[b.partition()].push_back(b.id());
    for (auto& [partition, ids] : grouped) partitions = partitions.updated(partition, LayoutPartitionBodies(ids));
    auto sceneBodies = bodies;
    sceneBodies.insert(sceneBodies.end(), extraSceneBodies.begin(), extraSceneBodies.end());
    return createLayoutVersionInternal(trees, nullptr, partitions, placements, LayoutPolicy(stackPolicies),
                                       LayoutScene(sceneBodies, orders));
  }
};

// Collects the identities the query returns for the span 0 to 100, which meets the bodies made by
// place(), so that only the vertical window decides the outcome.
std::vector<LayoutBodyId> viewport(const LayoutVersion& v, const LayoutPartition& p, double top, double bottom) {
  std::vector<const LayoutBody*> out;
  v.queryViewportBodiesInto(0, 100, p, out, top, bottom);
  std::vector<LayoutBodyId> ids;
  for (const auto* b : out) ids.push_back(b->id());
  return ids;
}

// An outer domain's origin is the summed extent of the domains inside it, applied away from the
// boundary: down for a stack below, up for one above. With an inner extent of 30, a local top of
// 20 above becomes -10, and 150 below becomes 180.
TEST(LayoutVersion, ProjectionMovesOuterDomainsOutward) {
  Fixture f;
  f.stack(kBelow, 136, {kEditor}, {40});
  f.stack(kAbove, 48, {kInner, kOuter}, {30, 20});
  f.stack({storylineHandleAt(1), ConnectionSide::below}, 136, {kInner, kOuter}, {30, 20});
  const auto single = f.place(1, {kBelow, kEditor}, 142, 20);
  f.place(2, {kAbove, kOuter}, 20, 10);
  f.place(3, {{storylineHandleAt(1), ConnectionSide::below}, kOuter}, 150, 10);
  const auto version = f.version();
  EXPECT_EQ(version.placementOf(idOf(1)).get(), single.get());  // origin 0: the stored object
  EXPECT_EQ(version.placementOf(idOf(2))->top, -10);
  EXPECT_EQ(version.placementOf(idOf(3))->top, 180);
  // The local read leaves out the domain's origin, so it still gives the stored 150 where
  // placementOf gives 180.
  EXPECT_EQ(version.localPlacement(idOf(3))->top(), 150);
  EXPECT_EQ(version.domainProjectionOffset({kAbove, kOuter}), -30);
  // The map view projects too, both on lookup and while iterating, and it visits placements in
  // identity order, hence 142, -10, 180 for slots 1, 2 and 3.
  EXPECT_EQ(version.placements().find(idOf(2))->top, -10);
  EXPECT_EQ(version.placements().length(), 3);
  std::vector<std::int64_t> tops;
  version.placements().forEach([&](const LayoutBodyId&, const LayoutPlacementRef& p) { tops.push_back(p->top); });
  EXPECT_EQ(tops, (std::vector<std::int64_t>{142, -10, 180}));
  // An identity without a placement gives null here, whereas placementOf throws for a body that is
  // not solved, as the next test checks.
  EXPECT_EQ(version.placements().find(idOf(9)), nullptr);
}

TEST(LayoutVersion, UnsolvedBodiesAndUnknownDomainsAreRefused) {
  Fixture f;
  f.stack(kBelow, 136, {kEditor}, {40});
  f.place(1, {kBelow, kEditor}, 142, 20);
  // Body 5 is known to the scene but has no placement, so being in the scene is not enough for
  // placementOf.
  const auto version = f.version({LayoutBody(idOf(5), 0, 10, 5, {kBelow, kEditor}, LayoutPlacementClass::audioOnly)});
  try {
    (void)version.placementOf(idOf(5));
    ADD_FAILURE();
  } catch (const StateFailure& e) {
    EXPECT_EQ(e.message(), "body is not present in this layout version");
  }
  const auto foreign =
      std::make_shared<const LayoutPlacement>(LayoutPlacement{idOf(6), 1, 142, 5, {kBelow, {"elsewhere"}}, {}});
  // The stack has a tree, but the tree has no domain called "elsewhere", so there is no origin to
  // project with.
  EXPECT_THROW((void)version.projectPlacement(LayoutLocalPlacementRef(&foreign, {})), LayoutStructuralError);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  Fixture far;
  far.stack(kBelow, 0, {kInner, kOuter}, {10, 0});
  // The stored placement is itself in range. Projection adds the inner extent of 10 to a top 5
  // below the maximum, so the overflow appears when the placement is read, not when the version is
  // built.
  far.place(1, {kBelow, kOuter}, kMax - 5, 1);
  try {
    (void)far.version().placementOf(idOf(1));
    ADD_FAILURE();
  } catch (const LayoutNumericOverflow& e) {
    EXPECT_EQ(e.message(), "signed 64-bit overflow during project below domain");
  }
}

// A stored placement reads through its partition's frames newest first while each held it (by the
// start it had in the version that made it): each moves its start back by the frame's ticks, and one
// that did not hold it ends the walk. Dropping a partition's frames keeps the others in order.
TEST(LayoutVersion, PlacementFramesShiftWhatTheyHeld) {
  // A frame lists its partition, the start it holds from, the ticks it moved things by, and its
  // lane and top shift. At start 200 the newer frame holds (200 >= 50) and moves the start back to
  // 180; the older one holds too (180 >= 100), so the shifts add up to {3, 12}. From 115 the walk
  // reaches 95, below 100, and keeps only {2, 7}.
  const LayoutPartition p{kBelow, kEditor}, q{kAbove, kEditor};
  const LayoutPlacementFrames frames =
      LayoutPlacementFrames{}.with({p, 100, 10, {1, 5}}).with({p, 50, 20, {2, 7}}).with({q, 0, 0, {4, 4}});
  EXPECT_EQ(frames.length(), 3U);
  const auto at = [](const LayoutPartition& partition) { return LayoutPlacement{idOf(1), 1, 0, 10, partition, {}}; };
  struct Case {
    const char* name;
    LayoutPlacementFrames frames;
    LayoutPlacement stored;
    std::int64_t start;
    LayoutPlacementShift shift;
  };
  // Here the older frame starts at 0 and would hold a start of 50, but the newer one starts at 100
  // and does not. The walk ends there, so the expected shift is zero and not {1, 1}.
  const LayoutPlacementFrames later = LayoutPlacementFrames{}.with({p, 0, 10, {1, 1}}).with({p, 100, 0, {2, 2}});
  for (const Case& c : {
           Case{"both frames of its partition", frames, at(p), 200, {3, 12}},
           Case{"the later only: moved back before the earlier one's start", frames, at(p), 115, {2, 7}},
           Case{"before both", frames, at(p), 40, {0, 0}},
           Case{"another partition", frames, at(q), 0, {4, 4}},
           Case{"written by the later frame's solve: the earlier one is not read", later, at(p), 50, {0, 0}},
           Case{"held by both", later, at(p), 150, {3, 3}},
       }) {
    EXPECT_EQ(c.frames.shiftOf(c.stored, c.start), c.shift) << c.name;
  }
  EXPECT_TRUE(frames.names(p));
  EXPECT_FALSE(frames.names(LayoutPartition{kAbove, kInner}));
  // The predicate picks the partitions to drop. The original frames stay as they were, which is
  // why the same object can be filtered again below.
  const LayoutPlacementFrames withoutP = frames.without([&](const LayoutPartition& x) { return x == p; });
  EXPECT_EQ(withoutP.length(), 1U);
  EXPECT_FALSE(withoutP.names(p));
  EXPECT_EQ(withoutP.shiftOf(at(q), 0), (LayoutPlacementShift{4, 4}));
  const LayoutPlacementFrames withoutQ = frames.without([&](const LayoutPartition& x) { return x == q; });
  EXPECT_EQ(withoutQ.length(), 2U);
  EXPECT_EQ(withoutQ.shiftOf(at(p), 200), (LayoutPlacementShift{3, 12})) << "the older frames kept in order";
  EXPECT_TRUE(frames.without([](const LayoutPartition&) { return false; }).names(q));
}

// A placement read through a shift keeps its shape and moves its lane and top, in its comparisons,
// its far depth, the placement it lends or shares and its projection; a version reads every stored
// placement, an absent one as null.
TEST(LayoutVersion, LocalPlacementsAreReadThroughAShift) {
  Fixture f;
  f.stack(kBelow, 136, {kInner, kOuter}, {30, 20});
  const LayoutPartition inner{kBelow, kInner}, outer{kBelow, kOuter};
  const LayoutPlacementRef stored = f.place(2, inner, 150, 10, {idOf(1), idOf(1)});
  const LayoutPlacementRef farther = f.place(1, outer, 140, 5);
  // The expected result written out by hand: the shift {2, -30} takes lane 1 to 3 and top 150 to
  // 120, and the remaining fields stay as stored.
  LayoutPlacement read = *stored;
  read.lane = 3;
  read.top = 120;
  const LayoutLocalPlacementRef moved(&stored, {2, -30});
  EXPECT_EQ(moved->lane(), 3);
  EXPECT_EQ(moved->top(), 120);
  EXPECT_EQ(moved.id(), stored->id);
  EXPECT_EQ(moved.height(), stored->height);
  EXPECT_EQ(moved.partition(), stored->partition);
  EXPECT_EQ(moved.certificate(), stored->certificate);
  EXPECT_EQ(moved.value(), read);
  EXPECT_EQ(*moved.shared(), read);
  // stored() hands back the original object without the shift, unlike value() and shared(), which
  // give the moved placement.
  EXPECT_EQ(moved.stored(), stored);
  EXPECT_TRUE(moved.readsAs(read));
  EXPECT_FALSE(moved.readsAs(*stored));
  EXPECT_EQ(*LayoutLocalPlacementRead(moved), read);
  const LayoutStackPolicy policy(kBelow, 136, {kInner, kOuter});
  // The far depth must come out the same whether it is taken through the shift or from a placement
  // already moved, otherwise depth comparisons would depend on how a placement is held.
  EXPECT_EQ(layoutLocalFarDepth(policy, moved), layoutLocalFarDepth(policy, read));
  // Unshifted, the stored object itself.
  const LayoutLocalPlacementRef same(&stored, {});
  EXPECT_EQ(same.shared(), stored);
  EXPECT_EQ(&*LayoutLocalPlacementRead(same), stored.get());

  const auto version = f.version();
  // Projected as read: at origin 0 a shifted read is a copy, past it moved by the origin too.
  EXPECT_EQ(*version.projectPlacement(moved), read);
  // Both movements apply: the stored top 140, the shift of 7, and the outer domain's origin of 30
  // give 177.
  EXPECT_EQ(version.projectPlacement(LayoutLocalPlacementRef(&farther, {1, 7}))->top, 140 + 7 + 30);
  // Absence carries through as null: an unknown identity has no local placement, and reading a
  // null stored placement gives null as well.
  EXPECT_EQ(version.localPlacement(idOf(9)), nullptr);
  EXPECT_EQ(version.allLocalPlacements().readOf(nullptr), nullptr);
  std::vector<LayoutBodyId> ids;
  for (const LayoutLocalPlacementRef placement : version.allLocalPlacements()) ids.push_back(placement.id());
  // Body 2 was placed first, so this order shows that iteration follows identity and not
  // insertion.
  EXPECT_EQ(ids, (std::vector<LayoutBodyId>{idOf(1), idOf(2)}));
}

// Local depth is measured outward from the boundary. Below, world 142 to 162 from boundary 136 is
// depth 6 to 26; above, the direction flips, so world 22 to 42 from boundary 48 is also 6 to 26. A
// window that merely touches a body's edge, such as 162 to 200, does not match it.
TEST(LayoutVersion, ViewportQueriesUseWorldDepths) {
  Fixture f;
  f.stack(kBelow, 136, {kEditor}, {40});
  f.stack(kAbove, 48, {kEditor}, {40});
  f.place(1, {kBelow, kEditor}, 142, 20);  // local depths 6..26
  f.place(2, {kAbove, kEditor}, 22, 20);   // world 22..42, local 6..26
  const auto version = f.version();
  const LayoutPartition below{kBelow, kEditor}, above{kAbove, kEditor};
  EXPECT_EQ(viewport(version, below, 140, 170), std::vector<LayoutBodyId>{idOf(1)});
  EXPECT_TRUE(viewport(version, below, 162, 200).empty());
  EXPECT_TRUE(viewport(version, below, 100, 142).empty());
  EXPECT_EQ(viewport(version, above, 40, 60), std::vector<LayoutBodyId>{idOf(2)});
  EXPECT_TRUE(viewport(version, above, 42, 60).empty());
  EXPECT_TRUE(viewport(version, above, 0, 22).empty());

  // The null entry shows whether the query clears the vector. A window of zero height is accepted
  // but matches nothing, even though 150 lies inside body 1.
  std::vector<const LayoutBody*> out{nullptr};
  version.queryViewportBodiesInto(0, 100, below, out, 150, 150);
  EXPECT_TRUE(out.empty());
  out.push_back(nullptr);
  try {
    // A reversed window is refused before the output is touched: the null entry pushed above is
    // still there afterwards, which the size check relies on.
    version.queryViewportBodiesInto(0, 100, below, out, 170, 150);
    ADD_FAILURE();
  } catch (const ArgumentFailure& e) {
    EXPECT_EQ(e.message(), "invalid viewport world interval");
  }
  EXPECT_EQ(out.size(), 1u);
  // No stack was set up for this storyline. The query counts that as no result, clears the output
  // and does not throw.
  version.queryViewportBodiesInto(0, 100, {{storylineHandleAt(4), ConnectionSide::below}, kEditor}, out, 0, 500);
  EXPECT_TRUE(out.empty());
  out.push_back(nullptr);
  version.queryViewportBodiesInto(0, 100, {kBelow, {"other"}}, out, 0, 500);  // tree but no index
  EXPECT_TRUE(out.empty());
}

TEST(LayoutVersion, ReverseSupportsAndOrderRanks) {
  Fixture f;
  f.stack(kBelow, 136, {kEditor}, {80});
  f.stack(kAbove, 48, {kEditor}, {0});
  f.place(1, {kBelow, kEditor}, 142, 20);
  // Bodies 2 and 3 both name 1 as lane support, while 3 rests on 2 for its top. Reversed, 1 maps
  // to {2, 3} for lanes and 2 maps to {3} for tops.
  f.place(2, {kBelow, kEditor}, 166, 20, {.laneSupport = idOf(1), .topSupport = idOf(1)});
  f.place(3, {kBelow, kEditor}, 190, 20, {.laneSupport = idOf(1), .topSupport = idOf(2)});
  f.orders.push_back(LayoutStackOrder{kBelow, LayoutOrderSequence::of({idOf(3), idOf(1), idOf(2)}), nullptr});
  const auto version = f.version({LayoutBody(idOf(7), 0, 10, 5, {kAbove, kEditor}, LayoutPlacementClass::audioOnly)});
  const auto* lane = version.laneReverseSupports().find(idOf(1));
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(lane->length(), 2);
  EXPECT_TRUE(lane->contains(idOf(2)) && lane->contains(idOf(3)));
  EXPECT_EQ(version.topReverseSupports().find(idOf(2))->length(), 1);
  // Nothing rests on body 3, so it has no entry at all; callers get null and not an empty set.
  EXPECT_EQ(version.laneReverseSupports().find(idOf(3)), nullptr);
  EXPECT_EQ(version.topReverseSupports().find(idOf(3)), nullptr);

  const auto ranks = version.orderRanks();
  // A rank is the zero-based position in the body's stack order, here 3, 1, 2, not a position by
  // identity.
  EXPECT_EQ(ranks.find(idOf(3)), 0);
  EXPECT_EQ(ranks.find(idOf(2)), 2);
  EXPECT_EQ(ranks.find(idOf(7)), std::nullopt);  // its stack has no order
  EXPECT_FALSE(ranks.containsKey(idOf(7)));
  // The length counts the scene's bodies, so body 7 is included although it has no rank. Length
  // can therefore exceed the number of identities that find() answers.
  EXPECT_EQ(ranks.length(), 4);
  EXPECT_EQ(version.rangeIndexes().find({kBelow, kEditor})->query(0, 1).size(), 3u);

  // The view form of a partition's bodies filters the stack order by partition.
  const LayoutPartitionBodies view(version.scene(), {kBelow, kEditor}, 3);
  EXPECT_EQ(view.toVector(), (std::vector<LayoutBodyId>{idOf(3), idOf(1), idOf(2)}));
  EXPECT_EQ(view[1], idOf(1));
  // The view was given a count of 3, so the valid indexes are 0 to 2 and at() refuses the first
  // one past them.
  EXPECT_THROW((void)view.at(3), RangeFailure);
}

// The members of framed runs are read in identity order through the runs' heads, each run found
// where its members descend: runs interleaved, an element beside its own caption cue, a list that
// does not ascend, and more runs than are kept apart (merged once).
TEST(LayoutVersion, FramedRunsReadTheirMembersInIdentityOrder) {
  // For the same source a cue sorts before its element, because "caption-cue" precedes "element".
  // Listing elements and then their cues therefore descends at the first cue and starts a new run
  // there.
  const auto cue = [](int slot) { return LayoutBodyId::derived("caption-cue", 0, ElementHandle(slot, 1), 0); };
  struct Case {
    std::string name;
    // Each list of members, and whether it is known to ascend.
    std::vector<std::pair<std::vector<LayoutBodyId>, bool>> lists;
    // Runs expected after all lists are added. For example 5, 6, 1, 2, 9 descends once, at 1, and
    // makes two runs. Three runs stay apart in the cases below, while five or six are folded into
    // one.
    std::size_t runs;
  };
  const std::vector<Case> cases{
      {"one run", {{{idOf(1), idOf(2), idOf(5)}, true}}, 1},
      {"three interleaved",
       {{{idOf(1), idOf(4), idOf(7)}, true}, {{idOf(2), idOf(5)}, true}, {{idOf(3), idOf(6), idOf(8), idOf(9)}, true}},
       3},
      {"elements then their cues",
       {{{idOf(1), idOf(2), idOf(3), cue(1), cue(3)}, false}, {{idOf(4), idOf(6)}, true}},
       3},
      {"a list that does not ascend", {{{idOf(5), idOf(6), idOf(1), idOf(2), idOf(9)}, false}}, 2},
      {"past the runs kept apart", {{{idOf(10), idOf(9), idOf(8), idOf(7), idOf(6), idOf(5)}, false}}, 1},
      {"a later list past them",
       {{{idOf(1), idOf(3)}, true}, {{idOf(8), idOf(2), idOf(7), idOf(4), idOf(6), idOf(5)}, false}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Owns the placements that the member lists point into. It must outlive the runs being read,
    // since those lists hold addresses and not copies.
    std::vector<std::vector<LayoutPlacementRef>> stored;
    std::vector<std::vector<const LayoutPlacementRef*>> members;
    std::vector<LayoutBodyId> all;
    for (const auto& [ids, ascending] : c.lists) {
      std::vector<LayoutPlacementRef>& refs = stored.emplace_back();
      for (const LayoutBodyId& id : ids) {
        refs.push_back(std::make_shared<const LayoutPlacement>(LayoutPlacement{id, 0, 0, 1, {kAbove, kEditor}, {}}));
        all.push_back(id);
      }
      std::vector<const LayoutPlacementRef*>& list = members.emplace_back();
      // Addresses are taken only once refs is full, because a later push_back could reallocate and
      // leave them dangling. Growing the outer vector is harmless: it moves the inner vectors,
      // whose elements stay where they are.
      for (const LayoutPlacementRef& ref : refs) list.push_back(&ref);
    }
    detail::LayoutFramedRuns runs;
    // The flag tells add() that a list is already known to ascend; a list passed with false has
    // its descents looked for.
    for (std::size_t i = 0; i < members.size(); ++i) runs.add(members[i], c.lists[i].second);
    EXPECT_EQ(runs.runCount(), c.runs);
    EXPECT_EQ(runs.size(), all.size());
    // Sorting gives the reference the cursor is compared with, and the binary search further down
    // needs it sorted too.
    std::ranges::sort(all);
    std::vector<LayoutBodyId> read;
    for (auto cursor = runs.cursor(); !cursor.done(); cursor.next()) read.push_back(cursor.front().id);
    EXPECT_EQ(read, all);
    // Asked in ascending order, members and others between them.
    std::vector<LayoutBodyId> asked{cue(2), idOf(11)};
    for (int slot = 0; slot <= 11; ++slot) asked.push_back(idOf(slot));
    std::ranges::sort(asked);
    // A fresh cursor is needed because reading the members ran the earlier one to its end. The
    // cursor and the finder keep separate positions and must agree on each identity asked.
    auto cursor = runs.cursor();
    detail::LayoutFramedRuns::Finder finder(runs);
    for (const LayoutBodyId& id : asked) {
      const bool member = std::ranges::binary_search(all, id);
      EXPECT_EQ(cursor.holds(id), member) << id.toString();
      EXPECT_EQ(finder.holds(id), member) << id.toString();
    }
  }
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_version_test
