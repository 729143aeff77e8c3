#include <velmor_timeline/layout/layout_update.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_pipeline_timelines.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_projection_catalog.hpp>

namespace velmor::timeline::layout::layout_update_test {
namespace {

using kernel_test::Builder;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::handleOf;
using kernel_test::storylineOf;
using kernel_test::T;
using testing::failure;
using Handles = std::vector<ElementHandle>;

// a b c on main; x hangs above on a's end, y on x.
TimelineKernel connectedKernel() {
  Builder b;
  b.clip("a", 100).clip("b", 100).clip("c", 100).clip("x", 50).clip("y", 20);
  b.storyline("main", {"a", "b", "c"});
  b.connect("kx", "a", "x", 100, 0).connect("ky", "x", "y", 10, 0);
  return b.kernel();
}

TimelineVersionRef insertAtStart(TimelineKernel& kernel, const std::string& id) {
  return commitEdit(kernel, [&](TimelineTransaction& t) {
    t.insertPayload(clipDto(id, 10), 0, storylineOf(kernel.current(), "main"));
  });
}

const std::string kFullOnly = "full layout update requires initial scene projection";

TEST(TimelineLayoutUpdate, BetweenBindsTheKernelsChangeSet) {
  TimelineKernel kernel = connectedKernel();
  const TimelineVersionRef v0 = kernel.current();

  const TimelineLayoutUpdate initial = TimelineLayoutUpdate::initial(v0);
  EXPECT_TRUE(initial.full() && initial.isInitial());
  EXPECT_EQ(failure<StateFailure>([&] { (void)initial.connectionRecordChanges(); }), kFullOnly);

  const TimelineLayoutUpdate same = TimelineLayoutUpdate::between(kernel, v0, v0);
  EXPECT_FALSE(same.full());
  EXPECT_TRUE(same.changedElements().toVector().empty());
  EXPECT_TRUE(same.connectionRecordChanges().empty());

  const TimelineVersionRef v1 = insertAtStart(kernel, "n1");
  const TimelineVersionRef v2 = insertAtStart(kernel, "n2");
  const TimelineLayoutUpdate skipping = TimelineLayoutUpdate::between(kernel, v0, v2);
  EXPECT_TRUE(skipping.full());
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { (void)skipping.connectionRecordChanges(); }, [&] { (void)skipping.transitionRecordChanges(); },
           [&] { (void)skipping.connectionProjectionTargets(); },
           [&] {
             (void)skipping.serialConnectionProjectionTargets([](auto) { return true; },
                                                              [](auto, auto) { return true; });
           }}) {
    EXPECT_EQ(failure<StateFailure>(call), kFullOnly);
  }

  // Back over an undone step: the step's change set reversed.
  const TimelineLayoutUpdate forward = TimelineLayoutUpdate::between(kernel, v1, v2);
  kernel.undo();
  const TimelineLayoutUpdate back = TimelineLayoutUpdate::between(kernel, v2, v1);
  EXPECT_FALSE(back.full());
  EXPECT_EQ(back.changeSet().fromRevision(), v2->revision());
  EXPECT_EQ(back.changeSet().toRevision(), v1->revision());
  EXPECT_EQ(back.changedElements().toVector(), forward.changedElements().toVector());
  EXPECT_EQ(back.changedStorylines().toVector(), forward.changedStorylines().toVector());

  const TimelineKernel other = connectedKernel();
  EXPECT_ANY_THROW((void)TimelineLayoutUpdate::between(kernel, v0, other.current()));
}

TEST(TimelineLayoutUpdate, ConnectionTargetsFollowWhatMoved) {
  TimelineKernel kernel = connectedKernel();
  const TimelineVersionRef v0 = kernel.current();
  const ElementHandle x = handleOf(v0, "x");
  const ElementHandle y = handleOf(v0, "y");

  const TimelineVersionRef plain = insertAtStart(kernel, "n");
  EXPECT_TRUE(TimelineLayoutUpdate::between(kernel, v0, plain).connectionProjectionTargets().empty());

  // Re-anchored on b where x already starts: only x.
  const TimelineVersionRef reanchored =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.reanchor(handleOf(plain, "b"), T(0), ConnectionId("kx")); });
  ASSERT_EQ(reanchored->sharedQuery().connectionForTarget(x)->anchor(), handleOf(plain, "b"));
  EXPECT_EQ(TimelineLayoutUpdate::between(kernel, plain, reanchored).connectionProjectionTargets(), (Handles{x}));

  // Re-anchored and moved to the other side: y, anchored inside x's subtree, comes along unless
  // filtered out. (A side move alone changes only the order, which the scene builder reads.)
  const TimelineVersionRef below = commitEdit(kernel, [&](TimelineTransaction& t) {
    t.reanchor(handleOf(plain, "a"), T(100), ConnectionId("kx"));
    const std::vector<ConnectionId> ids{ConnectionId("kx")};
    t.moveSparseConnectionOrder(ConnectionOrderBoundary{std::nullopt, std::nullopt, -1}, ids, ConnectionSide::below);
  });
  const TimelineLayoutUpdate sideChange = TimelineLayoutUpdate::between(kernel, reanchored, below);
  EXPECT_EQ(sideChange.connectionProjectionTargets(), (Handles{x, y}));
  EXPECT_EQ(sideChange.connectionProjectionTargets([](StorylineHandle) { return false; }), (Handles{x}));
}

TEST(TimelineLayoutUpdate, SerialTargetsComeFromChangedMemberRanges) {
  TimelineKernel kernel = connectedKernel();
  const TimelineVersionRef v0 = kernel.current();
  const StorylineHandle main = storylineOf(v0, "main");
  const TimelineVersionRef v1 = insertAtStart(kernel, "n");
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v0, v1);
  const auto all = [](StorylineHandle) { return true; };
  std::vector<StorylineHandle> asked;
  Handles targets = update.serialConnectionProjectionTargets(all, [&](StorylineHandle s, StorylineHandle t) {
    asked.push_back(t);
    return s == main;
  });
  std::ranges::sort(targets, {}, &ElementHandle::packedKey);
  Handles expected{handleOf(v0, "x"), handleOf(v0, "y")};
  std::ranges::sort(expected, {}, &ElementHandle::packedKey);
  EXPECT_EQ(targets, expected);
  EXPECT_TRUE(std::ranges::all_of(asked, [&](StorylineHandle t) { return t == main; }));
  EXPECT_TRUE(
      update.serialConnectionProjectionTargets([](auto) { return false; }, [](auto, auto) { return true; }).empty());
  EXPECT_TRUE(update.serialConnectionProjectionTargets(all, [](auto, auto) { return false; }).empty());
}

TEST(TimelineLayoutUpdate, SerialTargetsLeaveOutAnchorsKeptInPlace) {
  // a b c on main; z hangs on c.
  Builder b;
  b.clip("a", 100).clip("b", 100).clip("c", 100).clip("z", 30);
  b.storyline("main", {"a", "b", "c"});
  b.connect("kz", "c", "z", 10, 0);
  TimelineKernel kernel = b.kernel();
  const TimelineVersionRef v0 = kernel.current();
  const auto all = [](StorylineHandle) { return true; };
  const auto any = [](StorylineHandle, StorylineHandle) { return true; };
  const auto targetsAfter = [&](const std::function<void(TimelineTransaction&)>& edit) {
    const TimelineVersionRef v1 = commitEdit(kernel, edit);
    Handles targets = TimelineLayoutUpdate::between(kernel, v0, v1).serialConnectionProjectionTargets(all, any);
    kernel.undo();
    return targets;
  };
  const Handles z{handleOf(v0, "z")};
  // c one place on at the same time: z stays where it was.
  EXPECT_TRUE(
      targetsAfter([&](TimelineTransaction& t) { (void)t.blade(T(50), handleOf(v0, "a"), ElementId("a2")); }).empty());
  // The same place on with c later, or with c's connections changed: z may have moved.
  EXPECT_EQ(
      targetsAfter([&](TimelineTransaction& t) { t.insertPayload(clipDto("n", 10), 0, storylineOf(v0, "main")); }), z);
  EXPECT_EQ(targetsAfter([&](TimelineTransaction& t) {
              (void)t.blade(T(50), handleOf(v0, "a"), ElementId("a2"));
              t.setConnectionPlacement(handleOf(v0, "c"), T(20), ConnectionId("kz"), T(0));
            }),
            z);
  // Asked for shifts, c later along main gives z there, by c's own move, and not as a target; c
  // with its connections changed still gives z as a target.
  const auto shiftsAfter = [&](const std::function<void(TimelineTransaction&)>& edit) {
    const TimelineVersionRef v1 = commitEdit(kernel, edit);
    std::vector<ShiftedConnectionTarget> shifted;
    const Handles targets =
        TimelineLayoutUpdate::between(kernel, v0, v1).serialConnectionProjectionTargets(all, any, 1'000, &shifted);
    const ElementHandle c = handleOf(v0, "c");
    const std::int64_t moved = v1->sharedQuery().localContext(c).start - v0->sharedQuery().localContext(c).start;
    kernel.undo();
    return std::tuple{targets, shifted, moved};
  };
  const auto [insertTargets, insertShifts, insertMoved] =
      shiftsAfter([&](TimelineTransaction& t) { t.insertPayload(clipDto("n", 10), 0, storylineOf(v0, "main")); });
  EXPECT_TRUE(insertTargets.empty());
  ASSERT_EQ(insertShifts.size(), 1u);
  EXPECT_EQ(insertShifts[0].target, z[0]);
  EXPECT_NE(insertMoved, 0);
  EXPECT_EQ(insertShifts[0].shift, insertMoved);
  const auto [placedTargets, placedShifts, placedMoved] = shiftsAfter([&](TimelineTransaction& t) {
    t.insertPayload(clipDto("n", 10), 0, storylineOf(v0, "main"));
    t.setConnectionPlacement(handleOf(v0, "c"), T(20), ConnectionId("kz"), T(0));
  });
  EXPECT_EQ(placedTargets, z);
  EXPECT_TRUE(placedShifts.empty());
}

// A ripple moves the members after it as runs of pages both versions share, containers among them
// with anchors inside: each anchor that is a member of main gives its targets shifted by its own
// move, the anchors inside the containers (another storyline) give none.
TEST(TimelineLayoutUpdate, SerialShiftsComeFromTheRunsMembersAlone) {
  TimelineKernel kernel = TimelineKernel::importDto(pipeline_timelines::nested(600));
  const TimelineVersionRef v0 = kernel.current();
  const TimelineVersionRef v1 = commitEdit(
      kernel, [&](TimelineTransaction& t) { pipeline_timelines::rippleTrimStartEdit()(t, v0->sharedQuery()); });
  const StorylineHandle main = v0->roots().primaryStoryline;
  std::vector<ShiftedConnectionTarget> shifted;
  const Handles targets = TimelineLayoutUpdate::between(kernel, v0, v1)
                              .serialConnectionProjectionTargets(
                                  [&](StorylineHandle s) { return s == main; },
                                  [&](StorylineHandle s, StorylineHandle t) { return s == main && t == main; },
                                  std::numeric_limits<std::size_t>::max(), &shifted);
  const TimelineQuery& q0 = v0->sharedQuery();
  const TimelineQuery& q1 = v1->sharedQuery();
  // Every connected clip of a member after the trimmed one: two anchors' worth stay in place.
  std::size_t moved = 0;
  for (const ConnectionRecord& c : q1.connectionsInSemanticOrder(main, ConnectionSide::above)) {
    moved += q1.localContext(c.anchor()).start != q0.localContext(c.anchor()).start ? 1 : 0;
  }
  for (const ConnectionRecord& c : q1.connectionsInSemanticOrder(main, ConnectionSide::below)) {
    moved += q1.localContext(c.anchor()).start != q0.localContext(c.anchor()).start ? 1 : 0;
  }
  EXPECT_GT(moved, 500u);
  EXPECT_EQ(shifted.size() + targets.size(), moved);
  for (const ShiftedConnectionTarget& s : shifted) {
    const ElementHandle anchor = q1.connectionForTarget(s.target)->anchor();
    ASSERT_EQ(q1.localContext(anchor).storyline, main) << q1.element(s.target).id().value();
    EXPECT_EQ(s.shift, q1.localContext(anchor).start - q0.localContext(anchor).start);
  }
}

// A ripple at clip-200 of 600 moves the members after it as runs both versions share, while one
// connection leaves clip-10, untouched before the ripple, for a member of a run: one that anchored
// nothing yet, or one that already anchors a clip (its anchors then count the same on both sides).
// The connection's target must come from the run's member on the next side, with the other moved
// anchors' targets shifted by the ripple.
TEST(TimelineLayoutUpdate, AnAnchorJoiningAMovedRunGivesItsTargets) {
  Builder b;
  std::vector<std::string> members;
  for (int i = 0; i < 600; ++i) {
    const std::string id = "clip-" + std::to_string(i);
    b.clip(id, 100);
    members.push_back(id);
    if (i % 2 == 0) {
      const std::string target = "c-" + std::to_string(i);
      b.clip(target, 50).connect("k-" + std::to_string(i), id, target, 0, 0);
    }
  }
  b.storyline("main", members);
  TimelineKernel kernel = b.kernel();
  const TimelineVersionRef v0 = kernel.current();
  const StorylineHandle main = storylineOf(v0, "main");
  const auto all = [](StorylineHandle) { return true; };
  const auto any = [](StorylineHandle, StorylineHandle) { return true; };
  // The joined member, and the anchors whose targets move by the ripple alone: each even member from
  // clip-200 on, less clip-400 where its connections change.
  for (const auto& [joined, moved] :
       std::vector<std::pair<std::string, std::size_t>>{{"clip-401", 200}, {"clip-400", 199}}) {
    SCOPED_TRACE(joined);
    const TimelineVersionRef v1 = commitEdit(kernel, [&](TimelineTransaction& t) {
      t.insertPayload(clipDto("n", 10), 200, main);
      t.setConnectionPlacement(handleOf(v0, joined), T(0), ConnectionId("k-10"), T(0));
    });
    const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v0, v1);
    ASSERT_FALSE(update.storylineMemberChangeKinds(main).shiftedCurrent.empty());
    std::vector<ShiftedConnectionTarget> shifted;
    const Handles targets = update.serialConnectionProjectionTargets(all, any, 1'000, &shifted);
    EXPECT_NE(std::ranges::find(targets, handleOf(v0, "c-10")), targets.end());
    const TimelineQuery& q0 = v0->sharedQuery();
    const TimelineQuery& q1 = v1->sharedQuery();
    EXPECT_EQ(shifted.size(), moved);
    for (const ShiftedConnectionTarget& s : shifted) {
      const ElementHandle anchor = q1.connectionForTarget(s.target)->anchor();
      EXPECT_EQ(s.shift, q1.localContext(anchor).start - q0.localContext(anchor).start);
    }
    kernel.undo();
  }
}

TEST(LayoutProjectionCatalog, RegistersEachContextUnderItsOwnStack) {
  const TimelineKernel kernel = connectedKernel();
  const StorylineHandle main = storylineOf(kernel.current(), "main");
  const LayoutStackKey above{main, ConnectionSide::above};
  const LayoutStackKey below{main, ConnectionSide::below};
  const TimelineQuery& query = kernel.current()->sharedQuery();
  EXPECT_FALSE(LayoutProjectionCatalog::empty().hasUnqualified(main));

  const LayoutProjectionCatalog catalog = LayoutProjectionCatalog::empty().added(above, query).added(below, query);
  EXPECT_TRUE(catalog.hasUnqualified(main));
  EXPECT_TRUE(catalog.matching(above).contains(above));
  EXPECT_EQ(catalog.matching(below).length(), 1);
  EXPECT_TRUE(catalog.matching(LayoutStackKey{StorylineHandle(7, 1), ConnectionSide::above}).isEmpty());
  EXPECT_FALSE(catalog.hasUnqualified(StorylineHandle(7, 1)));
  EXPECT_TRUE(catalog.added(above, query).registrations().isIdenticalTo(catalog.registrations()));
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_update_test
