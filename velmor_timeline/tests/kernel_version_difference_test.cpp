/*
 * Commits edits to small timelines and checks what a version's query reports as changed against
 * another version. Most tests keep the kernel's current version, commit one edit, then ask the
 * later version for differences from the kept one. Ranges called current index into the version
 * being asked, those called previous into the version passed in, and both are half-open. Handles
 * looked up in the earlier version are used on the later one too, so they have to outlive the
 * commit.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

using kernel_test::Builder;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::handleOf;
using kernel_test::members;
using kernel_test::storylineOf;
using kernel_test::T;
using testing::failure;
using Ranges = std::vector<RopeIndexRange>;

// Ids run from c0 to c(n-1) in storyline order, so an id's number is also its starting index: with
// 300 clips, c299 is the last member.
Builder clips(int n) {
  Builder b;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back("c" + std::to_string(i));
    b.clip(ids.back(), 100);
  }
  b.storyline("main", ids);
  return b;
}

TEST(VersionDifferences, MemberChangesNameInsertedAndRemovedMembers) {
  TimelineKernel kernel = clips(5).kernel();
  const TimelineVersionRef before = kernel.current();
  const StorylineHandle main = storylineOf(before, "main");
  // The new member takes index 2 and pushes c2, c3 and c4 up by one. Only {2, 3} is new, and the
  // earlier version lost nothing, so its side stays empty.
  const TimelineVersionRef inserted =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("x", 10), 2, main); });
  const TimelineQuery& q = inserted->sharedQuery();
  const StorylineMemberChanges membership = q.storylineMemberChangesFrom(before, main, true);
  EXPECT_EQ(membership.current, (Ranges{{2, 3}}));
  EXPECT_EQ(membership.previous, Ranges{});
  // Without membershipOnly the later members moved too.
  const StorylineMemberChanges moved = q.storylineMemberChangesFrom(before, main);
  // Reading front() or back() of an empty vector is undefined, so an empty result has to stop the
  // test here.
  ASSERT_FALSE(moved.current.empty());
  EXPECT_EQ(moved.current.front().start, 2);
  EXPECT_EQ(moved.current.back().end, 6);

  // Index 5 is the last of the six members. Nothing follows it to move, so even the full
  // comparison names only the erased index, on the previous side.
  const TimelineVersionRef erased = commitEdit(kernel, [&](TimelineTransaction& t) { t.erase(5, main); });
  const StorylineMemberChanges last = erased->sharedQuery().storylineMemberChangesFrom(inserted, main);
  EXPECT_EQ(last.current, Ranges{});
  EXPECT_EQ(last.previous, (Ranges{{5, 6}}));

  // q still belongs to the inserted version, so this compares that version with itself.
  const StorylineMemberChanges same = q.storylineMemberChangesFrom(inserted, main);
  EXPECT_TRUE(same.current.empty() && same.previous.empty());
}

// Each shifted run lies within the changed ranges, and the other version holds the same members
// there at the run's index and start shifts.
void expectShiftedRuns(const std::vector<RopeShiftedRange>& runs, const Ranges& changed, const TimelineQuery& here,
                       const TimelineQuery& there, StorylineHandle s) {
  for (const RopeShiftedRange& run : runs) {
    // A run with both shifts zero would describe members that did not move, which do not belong in
    // the list.
    EXPECT_TRUE(run.indexShift != 0 || run.startShift != 0);
    // One changed range has to hold the whole run; a run lying across two ranges fails.
    EXPECT_TRUE(std::ranges::any_of(
        changed, [&](const RopeIndexRange& r) { return r.start <= run.range.start && run.range.end <= r.end; }));
    // Shifts lead from this version to the other. After an insertion at 3, the member at index 4
    // here was at 3 there, so its indexShift is -1. Only start is adjusted before comparing, so
    // the rest of an entry has to match as it stands.
    std::vector<RopeRangeEntry> moved = here.memberStartsInStorylineRange(s, run.range.start, run.range.end);
    for (RopeRangeEntry& e : moved) e.start += run.startShift;
    EXPECT_EQ(moved,
              there.memberStartsInStorylineRange(s, run.range.start + run.indexShift, run.range.end + run.indexShift));
  }
}

// Both kinds found in one comparison are each kind found alone, in either direction, over edits
// that change membership, placement only, both, or nothing, across many rope pages.
TEST(VersionDifferences, BothKindsAtOnceEqualEachKindAlone) {
  // The edit also receives the version before it, because some cases look up a clip's handle by
  // id.
  struct Case {
    const char* name;
    std::function<void(TimelineTransaction&, const TimelineVersionRef&, StorylineHandle)> edit;
  };
  const std::vector<Case> cases{
      {"insert near the start", [](auto& t, auto&, auto s) { t.insertPayload(clipDto("x", 10), 3, s); }},
      {"erase in the middle", [](auto& t, auto&, auto s) { t.erase(150, s); }},
      {"ripple trim", [](auto& t, auto& v, auto) { t.rippleTrim(handleOf(v, "c10"), T(40)); }},
      {"trim the last", [](auto& t, auto& v, auto) { t.setDuration(handleOf(v, "c299"), T(40)); }},
      {"reorder a run", [](auto& t, auto&, auto s) { t.splice(20, s, 220, s, 40); }},
      {"erase and append",
       [](auto& t, auto&, auto s) {
         t.erase(0, s);
         t.append(clipDto("y", 100), s);
       }},
      {"nothing", [](auto&, auto&, auto) {}},
  };
  // An empty run list passes expectShiftedRuns without checking anything, so this count proves
  // that at least one comparison really produced runs.
  int shiftedCases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh kernel, so the indexes and ids in the table hold whatever the
    // other cases did.
    TimelineKernel kernel = clips(300).kernel();
    const TimelineVersionRef before = kernel.current();
    const StorylineHandle main = storylineOf(before, "main");
    const TimelineVersionRef after = commitEdit(kernel, [&](TimelineTransaction& t) { c.edit(t, before, main); });
    // Swapping the pair turns an insertion into a removal, which covers the previous side with the
    // same edits.
    for (const auto& [from, to] : {std::pair{before, after}, std::pair{after, before}}) {
      const TimelineQuery& q = to->sharedQuery();
      const StorylineMemberChangeKinds kinds = q.storylineMemberChangeKindsFrom(from, main);
      EXPECT_EQ(kinds.all, q.storylineMemberChangesFrom(from, main));
      EXPECT_EQ(kinds.membershipOnly, q.storylineMemberChangesFrom(from, main, true));
      const TimelineQuery& p = from->sharedQuery();
      expectShiftedRuns(kinds.shiftedCurrent, kinds.all.current, q, p, main);
      // Previous ranges index into the version passed in, so the two queries trade places here.
      expectShiftedRuns(kinds.shiftedPrevious, kinds.all.previous, p, q, main);
      shiftedCases += kinds.shiftedCurrent.empty() ? 0 : 1;
    }
  }
  EXPECT_GT(shiftedCases, 0);
}

TEST(VersionDifferences, TransitionAndConnectionChanges) {
  const TimeRange media(T(0), T(1000));
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "b", "c"})
                              .clipAt("a", 100, 100, 100, {.mediaRange = media})
                              .clipAt("b", 100, 100, 100, {.mediaRange = media})
                              .clipAt("c", 100, 100, 100, {.mediaRange = media})
                              .clip("x", 10)
                              .clip("y", 10)
                              .connect("cx", "a", "x", 10, 0)
                              .connect("cy", "a", "y", 20, 0)
                              .clip("z", 10)
                              .connect("cz", "b", "z", 20, 0)
                              .transition("ab", "main", "a", "b", 10, -5, TransitionTiming::mediaHandles)
                              .kernel();
  const TimelineVersionRef before = kernel.current();
  const auto h = [&](const char* id) { return handleOf(before, id); };
  // Index 1 is b, the clip the transition shares with a. cy has moved to c by then, and cz is left
  // alone on purpose so that its record stays equal.
  const TimelineVersionRef after = commitEdit(kernel, [&](TimelineTransaction& t) {
    t.eraseConnected(ConnectionId("cx"));
    t.reanchor(h("c"), T(5), ConnectionId("cy"), true);
    t.erase(1, storylineOf(before, "main"));  // takes the transition with it
  });
  const TimelineQuery& q = after->sharedQuery();
  const std::vector<TransitionRecordChange> transitions = q.transitionRecordChangesFrom(before);
  // The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(transitions.size(), 1U);
  EXPECT_EQ(transitions[0].id, TransitionId("ab"));
  EXPECT_TRUE(transitions[0].before.has_value());
  EXPECT_FALSE(transitions[0].after.has_value());

  const std::vector<ConnectionRecordChange> connections = q.connectionRecordChangesFrom(before);
  // Only cx, erased, and cy, moved from a to c, have different records. cz lost its anchor's place
  // but not its record, so it must not be listed here.
  ASSERT_EQ(connections.size(), 2U);
  EXPECT_EQ(connections[0].target, h("x"));
  EXPECT_FALSE(connections[0].after.has_value());
  EXPECT_EQ(connections[1].target, h("y"));
  EXPECT_EQ(connections[1].after->anchor(), h("c"));
  EXPECT_EQ(connections[1].before->anchor(), h("a"));

  // b left the storyline, so z, hanging on b with an unchanged record, is no longer live.
  const std::vector<StorylineHandle> changed{storylineOf(before, "main")};
  // Liveness has its own query, which is given the storylines that changed; record comparison
  // alone would miss z.
  EXPECT_EQ(q.connectionLivenessChangesFrom(before, changed), (std::vector<ElementHandle>{h("z")}));
  EXPECT_TRUE(q.transitionRecordChangesFrom(after).empty());
  EXPECT_TRUE(q.connectionRecordChangesFrom(after).empty());
}

TEST(VersionDifferences, ConnectionOrdersReuseRunsOfThePreviousOrder) {
  Builder b = clips(1);
  // The three clips hang on c0 with the same numbers, and the checks below expect them together on
  // the above side.
  for (const char* id : {"p", "q", "r"}) b.clip(id, 10).connect(std::string("c") + id, "c0", id, 10, 0);
  TimelineKernel kernel = b.kernel();
  const TimelineVersionRef before = kernel.current();
  const StorylineHandle main = storylineOf(before, "main");
  // Comparing a version with itself leaves nothing to rebuild, so one reused run covers the three
  // connections. The below side has none and gives no segments, not an empty run.
  const auto same = before->sharedQuery().connectionOrderSegmentsFrom(before, main, ConnectionSide::above);
  EXPECT_EQ(same, (std::vector<RopeOrderSegment>{RopeOrderSegment::reused(0, 3)}));
  EXPECT_TRUE(before->sharedQuery().connectionOrderSegmentsFrom(before, main, ConnectionSide::below).empty());
}

TEST(VersionDifferences, VersionsOfAnotherKernelAreRefused) {
  // Both kernels are built alike, so the refusal can only come from which kernel a version belongs
  // to, not from its content.
  TimelineKernel one = Builder{}.storyline("main", {}).kernel();
  TimelineKernel two = Builder{}.storyline("main", {}).kernel();
  const StorylineHandle main = storylineOf(one.current(), "main");
  EXPECT_EQ(failure<ArgumentFailure>(
                [&] { (void)one.current()->sharedQuery().storylineMemberChangesFrom(two.current(), main); }),
            "versions belong to different Kernels");
  EXPECT_EQ(
      failure<ArgumentFailure>([&] { (void)one.current()->sharedQuery().transitionRecordChangesFrom(two.current()); }),
      "versions belong to different Kernels");
}

}  // namespace
}  // namespace velmor::timeline
