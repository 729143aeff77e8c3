/*
 * Checks that an index of selected elements answers range queries correctly as selections are
 * added and removed and as the timeline moves from one version to the next. Each test builds a
 * small kernel, starts from an empty index on one version and derives further indexes with
 * subscribe and advance, which return new values, so earlier ones stay usable as baselines.
 * Expected results come from a second route: a freshly subscribed index, a plain walk of merged
 * intervals, or handles listed by hand. An index belongs to one version, so sequences and updates
 * given to it must match that version, and several checks pin the exact failure text when they do
 * not.
 */
#include <velmor_timeline/layout/layout_owner_selection.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "test_view.hpp"
#include "transaction_fixture.hpp"

namespace velmor::timeline::layout {
namespace {

using kernel_test::Builder;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::handleOf;
using kernel_test::storylineOf;
using kernel_test::T;
using testing::failure;
using Handles = std::vector<ElementHandle>;

// main: a sidebox box b; box holds inner: i1 i2; sidebox holds side: s1 s2.
TimelineKernel nestedSelectionKernel() {
  Builder b;
  // Elements are created in an order different from main's, so a result in tour order cannot come
  // from creation order by accident. The two inner clips of 50 fill their container's 100 exactly.
  b.clip("a", 100).container("box", "inner", 100).clip("b", 100).clip("i1", 50).clip("i2", 50);
  b.container("sidebox", "side", 100).clip("s1", 50).clip("s2", 50);
  b.storyline("main", {"a", "sidebox", "box", "b"}).storyline("inner", {"i1", "i2"}).storyline("side", {"s1", "s2"});
  return b.kernel();
}

// Keeps the order of ids and does not sort. An expectation built with it must therefore name its
// elements in the order the query returns them, while a subscription list may name them in any
// order.
Handles handles(const TimelineVersionRef& v, const std::vector<std::string>& ids) {
  Handles out;
  for (const auto& id : ids) out.push_back(handleOf(v, id));
  return out;
}

// Every selected element of the whole ownership tour and of each storyline, in order.
std::vector<Handles> everything(const LayoutOwnerSelectionIndex& index) {
  const TimelineQuery& q = index.version()->sharedQuery();
  const auto tour = q.ownershipSequence();
  // A null tour gets the range 0 to 0, so its member count is not read. The final true goes with
  // the ownership tour, and the storyline sequences below pass false.
  std::vector<Handles> all{timeline::detail::TestView::inRange(index, tour, 0, tour ? tour->memberCount() : 0, true)};
  for (const StorylineHandle s : q.storylineHandles()) {
    const auto seq = q.storylineSequence(s);
    // One entry is added per storyline even when nothing in it is selected, so two results compare
    // position by position.
    all.push_back(timeline::detail::TestView::inRange(index, seq, 0, seq ? seq->memberCount() : 0, false));
  }
  return all;
}

// The first argument of subscribe adds elements and the second removes them. Going one, two, back
// adds b and takes it away again, so the page counts must return to their earlier values, and
// removing the last elements must leave no page behind.
TEST(LayoutOwnerSelectionIndex, SubscriptionsCountPagesBothWays) {
  const TimelineKernel kernel = nestedSelectionKernel();
  const TimelineVersionRef v = kernel.current();
  const auto empty = LayoutOwnerSelectionIndex::empty(v);
  const Handles ai1 = handles(v, {"a", "i1"});
  const auto one = empty.subscribe(ai1, {});
  EXPECT_TRUE(one.contains(ai1[0]) && one.contains(ai1[1]));
  EXPECT_EQ(everything(one)[0], (Handles{ai1[0], ai1[1]}));  // tour order
  // Identity is asked for here, not equality: a subscription that changes nothing has to keep the
  // same selected map.
  EXPECT_TRUE(one.subscribe({}, {}).selected().isIdenticalTo(one.selected()));

  const Handles b = handles(v, {"b"});
  const auto two = one.subscribe(b, {});
  const auto back = two.subscribe({}, b);
  EXPECT_EQ(back.serialPages().length(), one.serialPages().length());
  EXPECT_EQ(back.ownershipPages().length(), one.ownershipPages().length());
  EXPECT_EQ(everything(back), everything(one));
  const auto none = back.subscribe({}, ai1);
  EXPECT_TRUE(none.serialPages().isEmpty() && none.ownershipPages().isEmpty());

  const std::string inconsistent = "duplicate or inconsistent owner subscription";
  // Three ways to break the counts: the same element twice in one list, adding one already
  // selected, and removing one that is not selected. The last uses b, which belongs to two but not
  // to one.
  EXPECT_EQ(failure<StateFailure>([&] { (void)empty.subscribe(handles(v, {"a", "a"}), {}); }), inconsistent);
  EXPECT_EQ(failure<StateFailure>([&] { (void)one.subscribe(handles(v, {"a"}), {}); }), inconsistent);
  EXPECT_EQ(failure<StateFailure>([&] { (void)one.subscribe({}, b); }), inconsistent);
  // Another generation of a selected element's slot is no selected element.
  const Handles stale{ElementHandle(ai1[0].slot(), ai1[0].generation() + 1)};
  EXPECT_FALSE(one.contains(stale[0]));
  EXPECT_EQ(failure<StateFailure>([&] { (void)one.subscribe({}, stale); }), inconsistent);
}

TEST(LayoutOwnerSelectionIndex, RangeQueries) {
  const TimelineKernel kernel = nestedSelectionKernel();
  const TimelineVersionRef v = kernel.current();
  // Subscribed out of tour order on purpose: the tour meets s1 before i2, because sidebox precedes
  // box in main.
  const auto index = LayoutOwnerSelectionIndex::empty(v).subscribe(handles(v, {"a", "i2", "b", "s1"}), {});
  const TimelineQuery& q = v->sharedQuery();
  const auto main = q.storylineSequence(storylineOf(v, "main"));
  // Ranges are half-open. Positions 1 to 4 of main cover sidebox, box and b, and of these b alone
  // is selected; a sits at 0, while s1 and i2 belong to the inner storylines and are not reported
  // for main.
  EXPECT_EQ(timeline::detail::TestView::inRange(index, main, 1, 4, false), handles(v, {"b"}));
  EXPECT_TRUE(timeline::detail::TestView::inRange(index, main, 2, 2, false).empty());
  // Main has four members, so an end of 5 lies one past the last allowed bound.
  EXPECT_EQ(failure<RangeFailure>([&] { (void)timeline::detail::TestView::inRange(index, main, 0, 5, false); }),
            "invalid owner range");

  const std::int64_t n = q.ownershipSequence()->memberCount();
  const Handles whole = timeline::detail::TestView::inRange(index, q.ownershipSequence(), 0, n, true);
  // Touching and overlapping intervals are merged: each element once, in tour order.
  EXPECT_EQ(timeline::detail::TestView::inOwnershipRanges(index, {{4, n}, {0, 4}}), whole);
  EXPECT_EQ(timeline::detail::TestView::inOwnershipRanges(index, {{0, n - 1}, {2, n}}), whole);
  EXPECT_TRUE(timeline::detail::TestView::inOwnershipRanges(index, {}).empty());

  // A second kernel with the same content, then edited, supplies a main sequence the index's
  // version does not hold. The range 0 to 1 is valid in itself, so the failure can come just from
  // the foreign sequence.
  TimelineKernel other = nestedSelectionKernel();
  const TimelineVersionRef later = commitEdit(other, [&](TimelineTransaction& t) {
    t.insertPayload(clipDto("x", 10), 0, storylineOf(other.current(), "main"));
  });
  EXPECT_EQ(failure<StateFailure>([&] {
              (void)timeline::detail::TestView::inRange(
                  index, later->sharedQuery().storylineSequence(storylineOf(later, "main")), 0, 1, false);
            }),
            "owner range uses a foreign sequence page");
}

// The walk of each merged interval, in order: what inOwnershipRanges gives whichever way it looks.
Handles walkedRanges(const LayoutOwnerSelectionIndex& index, std::vector<RopeInterval> intervals) {
  // Sorting by start lets one pass merge everything, since an interval can then touch only the
  // last one kept. For example {4, 9} and {0, 4} become {0, 9}.
  std::ranges::sort(intervals, {}, &RopeInterval::start);
  std::vector<RopeInterval> merged;
  for (const RopeInterval& r : intervals) {
    if (!merged.empty() && r.start <= merged.back().end) {
      // The larger end is kept because an interval may lie inside the one before it: {0, 10}
      // followed by {3, 9} must stay {0, 10}.
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  Handles out;
  const auto tour = index.version()->sharedQuery().ownershipSequence();
  for (const RopeInterval& r : merged) {
    for (const ElementHandle e : timeline::detail::TestView::inRange(index, tour, r.start, r.end, true)) {
      out.push_back(e);
    }
  }
  return out;
}

// Compares inOwnershipRanges with the plain walk for small selections over wide ranges. The cases
// cover unsorted, touching, nested and separated intervals, and gaps placed on or inside a
// selected element, where an off-by-one would show.
TEST(LayoutOwnerSelectionIndex, WideOwnershipRangesFindWhatTheWalkFinds) {
  TimelineKernel kernel = kernel_test::longBoxKernel();
  const TimelineVersionRef v = kernel.current();
  const TimelineQuery& q = v->sharedQuery();
  const std::int64_t n = q.ownershipSequence()->memberCount();
  // Dereferenced without a check, so c3, box and i4 must be attached in this version.
  const RopeInterval c3 = *q.ownershipIntervalIfAttached(handleOf(v, "c3"));
  const RopeInterval box = *q.ownershipIntervalIfAttached(handleOf(v, "box"));
  const RopeInterval i4 = *q.ownershipIntervalIfAttached(handleOf(v, "i4"));
  const std::vector<std::vector<RopeInterval>> cases{
      {{0, n}},
      {{n / 2, n}, {0, n / 2}},
      {{1, n - 1}, {3, 9}},
      {{0, c3.start}, {c3.start + 1, n}},  // a gap holding just c3's enter token
      {{c3.start, n}},
      {{0, i4.start}, {i4.end, n}},
      {{box.start, box.end}},
      {{0, 2}, {c3.start, c3.end}},
  };
  // The selections vary in shape: a single clip, a clip with one inside the box, and the box
  // itself with a late clip.
  for (const auto& names : std::vector<std::vector<std::string>>{{"c3"}, {"c3", "i4"}, {"box", "c29"}}) {
    const auto index = LayoutOwnerSelectionIndex::empty(v).subscribe(handles(v, names), {});
    for (const auto& intervals : cases) {
      EXPECT_EQ(timeline::detail::TestView::inOwnershipRanges(index, intervals), walkedRanges(index, intervals))
          << names.front() << " over " << intervals.size() << " intervals from " << intervals.front().start;
    }
  }
  const auto one = LayoutOwnerSelectionIndex::empty(v).subscribe(handles(v, {"c3"}), {});
  EXPECT_EQ(failure<RangeFailure>([&] { (void)timeline::detail::TestView::inOwnershipRanges(one, {{0, n + 1}}); }),
            "invalid owner range");

  // A selected element erased by the next version is in no range of it.
  const auto two = LayoutOwnerSelectionIndex::empty(v).subscribe(handles(v, {"c3", "c20"}), {});
  // Position 21 of main has to be c20, as the expectation below leaves c3 alone. If the fixture's
  // member order changes, this number must change with it.
  const TimelineVersionRef later =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.erase(21, storylineOf(v, "main")); });
  const auto advanced = two.advance(TimelineLayoutUpdate::between(kernel, v, later));
  const std::int64_t m = later->sharedQuery().ownershipSequence()->memberCount();
  // The handles are looked up in the old version and compared with results from the new one, so
  // this also relies on c3 keeping its handle across the edit.
  EXPECT_EQ(timeline::detail::TestView::inOwnershipRanges(advanced, {{0, m}}), handles(v, {"c3"}));
}

// Carries a selection through two edits and compares each advanced index with one subscribed
// afresh on the same version. Candidate lists are tested for membership rather than exact content,
// so they may name more elements than those checked.
TEST(LayoutOwnerSelectionIndex, AdvanceCountsLikeAFreshIndexAndFindsCandidates) {
  TimelineKernel kernel = nestedSelectionKernel();
  const TimelineVersionRef v0 = kernel.current();
  const auto emptyNext = LayoutOwnerSelectionIndex::empty(v0);
  const Handles chosen = handles(v0, {"i1", "s2", "b"});
  const auto index = LayoutOwnerSelectionIndex::empty(v0).subscribe(chosen, {});

  // Changing the box's duration touches its subtree, not the side container's.
  const TimelineVersionRef v1 =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.trimContainerView(handleOf(v0, "box"), T(80)); });
  const auto update = TimelineLayoutUpdate::between(kernel, v0, v1);
  const auto advanced = index.advance(update);
  EXPECT_TRUE(advanced.version() == v1);
  EXPECT_EQ(everything(advanced), everything(LayoutOwnerSelectionIndex::empty(v1).subscribe(chosen, {})));
  // Called on the advanced index, with the index it came from and the update that joins them; all
  // three must agree.
  const Handles canonical = advanced.canonicalCandidates(index, update);
  EXPECT_NE(std::ranges::find(canonical, handleOf(v0, "i1")), canonical.end());
  // s2 lives under sidebox, which the trim of box leaves alone, so neither candidate list may name
  // it.
  EXPECT_EQ(std::ranges::find(canonical, handleOf(v0, "s2")), canonical.end());
  const Handles serial = advanced.serialCandidates(index, update);
  EXPECT_EQ(std::ranges::find(serial, handleOf(v0, "s2")), serial.end());

  // An insertion at the start of main moves every member after it.
  const TimelineVersionRef v2 = commitEdit(
      kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("x", 10), 0, storylineOf(v1, "main")); });
  const auto update2 = TimelineLayoutUpdate::between(kernel, v1, v2);
  const auto advanced2 = advanced.advance(update2);
  EXPECT_EQ(everything(advanced2), everything(LayoutOwnerSelectionIndex::empty(v2).subscribe(chosen, {})));
  const Handles serial2 = advanced2.serialCandidates(advanced, update2);
  EXPECT_NE(std::ranges::find(serial2, handleOf(v0, "b")), serial2.end());

  // An index with nothing selected still has to move to the new version, without gaining pages.
  const auto emptyAdvanced = emptyNext.advance(update);
  EXPECT_TRUE(emptyAdvanced.version() == v1 && emptyAdvanced.ownershipPages().isEmpty());

  const std::string adjacent = "owner index requires its exact adjacent version";
  // The first update starts at v1 while the index is at v0. The second starts at the right version
  // but skips over v1, so it is refused as well.
  EXPECT_EQ(failure<StateFailure>([&] { (void)index.advance(update2); }), adjacent);
  EXPECT_EQ(failure<StateFailure>([&] { (void)index.advance(TimelineLayoutUpdate::between(kernel, v0, v2)); }),
            adjacent);
  // The versions line up here, and the removed b is the one difference, so this isolates the check
  // on subscriptions.
  const auto resubscribed = advanced.subscribe({}, handles(v0, {"b"}));
  EXPECT_EQ(failure<StateFailure>([&] { (void)resubscribed.serialCandidates(index, update); }),
            "serial candidates require unchanged subscriptions and exact versions");
  // The reverse case: subscriptions are the same, but the index is still at v0 while the update
  // ends at v1.
  EXPECT_EQ(failure<StateFailure>([&] { (void)index.canonicalCandidates(index, update); }),
            "canonical candidates require unchanged subscriptions and exact versions");
}

}  // namespace
}  // namespace velmor::timeline::layout
