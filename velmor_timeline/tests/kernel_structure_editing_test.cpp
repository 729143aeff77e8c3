/*
 * Checks edits that change which storyline holds an element and in what position: insert, append,
 * erase, splice, and dropping a connected clip. Expected member lists are compared in full, so a
 * wrong order fails as well as a wrong set. Transitions are followed along the way, because a
 * boundary loses its transition when one of its sides changes. After committed or published edits
 * the shared consistency check runs on the kernel, while refusals are matched by their exact
 * message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consistency.hpp"
#include "failure_message.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

using kernel_test::Builder;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::expectConsistent;
using kernel_test::handleOf;
using kernel_test::members;
using kernel_test::modelFailure;
using kernel_test::recordOf;
using kernel_test::storylineOf;
using kernel_test::T;
using testing::failure;

// Reads the ids from the exported form, so the lists expected by the tests follow the order of the
// export.
std::vector<std::string> transitions(const TimelineKernel& kernel) {
  std::vector<std::string> ids;
  const TimelineDto dto = kernel.exportDto();
  for (const TransitionDto& t : dto.transitions()) ids.push_back(t.id().value());
  return ids;
}

Builder fiveClips() {
  Builder b;
  b.storyline("main", {"c0", "c1", "c2", "c3", "c4"});
  // Equal lengths of 100 keep durations out of the picture, so the order of the members is the one
  // thing a splice can change.
  for (int i = 0; i < 5; ++i) b.clip("c" + std::to_string(i), 100);
  return b;
}

// A mediaHandles transition needs source on both sides of its boundary.
Builder handledClips() {
  // Source starts at tick 100 of 1000 and is 100 long, which leaves 100 ticks before and 800 after
  // each clip. The transitions of 10 ticks built on these clips fit well inside that.
  const TimeRange media(T(0), T(1000));
  Builder b;
  b.storyline("main", {"a", "b", "c"})
      .clipAt("a", 100, 100, 100, {.mediaRange = media})
      .clipAt("b", 100, 100, 100, {.mediaRange = media})
      .clipAt("c", 100, 100, 100, {.mediaRange = media});
  return b;
}

TEST(StructureEditing, InsertAppendAndEraseKeepTheTimelineConsistent) {
  TimelineKernel kernel = fiveClips().kernel();
  const StorylineHandle main = storylineOf(kernel.current(), "main");
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // Index 2 counts members before the insertion, so x lands between c1 and c2.
    t.insertPayload(clipDto("x", 50), 2, main);
    t.append(clipDto("y", 20), main);
    // x was added two calls earlier in this open transaction, so the duplicate check must see
    // uncommitted members too.
    EXPECT_EQ(modelFailure([&] { t.append(clipDto("x", 5), main); }), "duplicateElementId: duplicate element x");
    // There are seven members by now, five clips plus x and y. Index 7 would still mean the end,
    // and 8 is the first one out of range.
    EXPECT_EQ(failure<RangeFailure>([&] { t.insertPayload(clipDto("z", 5), 8, main); }),
              "Invalid value: Not in inclusive range 0..7: 8");
    // main is serial, where a position follows from the members before it, so an explicit offset
    // is refused.
    EXPECT_EQ(modelFailure([&] { t.append(clipDto("z", 5, {.parallelOffset = T(3)}), main); }),
              "invalidContainer: parallelOffset is only valid in an offset time domain");
  });
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"c0", "c1", "x", "c2", "c3", "c4", "y"}));
  expectConsistent(kernel);

  commitEdit(kernel, [&](TimelineTransaction& t) {
    t.erase(2, main);
    // Only liveness counts: the erased id can be used again.
    t.insertPayload(clipDto("x", 70), 0, main);
  });
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"x", "c0", "c1", "c2", "c3", "c4", "y"}));
  // The first x was 50 long. A duration of 70 shows that the id now leads to the new element.
  EXPECT_EQ(recordOf(kernel.current(), "x").duration(), 70);
  expectConsistent(kernel);
}

// A run is given by its length and its first index, and the destination counts positions as they
// were before the run is taken out.
TEST(StructureEditing, SpliceMovesRunsAndLeavesARunOnItsOwnPlaceUnchanged) {
  struct Case {
    std::int64_t count, sourceIndex, destinationIndex;
    std::vector<std::string> order;
  };
  // In the first row index 5 is the end of the old five-member list, so c0 and c1 go last. In the
  // third row the run covers indexes 1 and 2, and destination 3 is the gap right behind it. In the
  // last row c2, c3 and c4 go in front of c1.
  const std::vector<Case> cases = {
      {2, 0, 5, {"c2", "c3", "c4", "c0", "c1"}},
      {1, 4, 0, {"c4", "c0", "c1", "c2", "c3"}},
      {2, 1, 3, {"c0", "c1", "c2", "c3", "c4"}},  // lands where it is
      {3, 2, 1, {"c0", "c2", "c3", "c4", "c1"}},
  };
  for (const Case& c : cases) {
    // Packs the three numbers into one label, so 205 means two members from index 0 to index 5.
    SCOPED_TRACE(c.count * 100 + c.sourceIndex * 10 + c.destinationIndex);
    TimelineKernel kernel = fiveClips().kernel();
    const StorylineHandle main = storylineOf(kernel.current(), "main");
    const TimelineVersionRef v = commitEdit(
        kernel, [&](TimelineTransaction& t) { t.splice(c.count, main, c.destinationIndex, main, c.sourceIndex); });
    EXPECT_EQ(members(kernel, "main"), c.order);
    expectConsistent(kernel);
    // Picks out the row that lands where it is, the single one with destination 3. The version
    // must then report neither storyline nor element changes.
    if (c.destinationIndex == 3) {
      EXPECT_FALSE(v->changeSet().storylinesChanged() || v->changeSet().elementsChanged());
    }
  }
}

// t0 and end sit on the open ends of main, with a neighbour on one side only, while ab and bc join
// two members. The steps below take these away a few at a time.
TEST(StructureEditing, EraseAndSpliceRemoveTheTransitionsAroundTheMovedMembers) {
  TimelineKernel kernel = handledClips()
                              .transition("t0", "main", std::nullopt, "a", 10, 0, TransitionTiming::mediaHandles)
                              .transition("ab", "main", "a", "b", 10, -5, TransitionTiming::mediaHandles)
                              .transition("bc", "main", "b", "c", 10, -5, TransitionTiming::mediaHandles)
                              .transition("end", "main", "c", std::nullopt, 10, -10, TransitionTiming::mediaHandles)
                              .kernel();
  const StorylineHandle main = storylineOf(kernel.current(), "main");
  // Erasing b removes ab and bc, since both touch it. t0 and end stay because a is still first and
  // c still last.
  commitEdit(kernel, [&](TimelineTransaction& t) { t.erase(1, main); });
  EXPECT_EQ(transitions(kernel), (std::vector<std::string>{"t0", "end"}));
  expectConsistent(kernel);
  // c now has a follower, so the transition at its open end no longer has its place and goes.
  commitEdit(kernel, [&](TimelineTransaction& t) { t.append(clipDto("d", 10), main); });
  EXPECT_EQ(transitions(kernel), (std::vector<std::string>{"t0"}));
  // main is a, c, d here. Moving d from index 2 to the front means a is no longer first, which
  // removes t0 as well.
  commitEdit(kernel, [&](TimelineTransaction& t) { t.splice(1, main, 0, main, 2); });
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_TRUE(transitions(kernel).empty());
  expectConsistent(kernel);
}

TEST(StructureEditing, CrossStorylineSplicesNeedStorylinesOfOneKind) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a"})
                              .storyline("other", {"o1"})
                              .storyline("par", {"p1", "p2"}, TimeDomain::parallel)
                              .storyline("par2", {}, TimeDomain::parallel)
                              .storyline("sel", {"s1"}, TimeDomain::selection)
                              .clip("a", 100)
                              .clip("o1", 50)
                              .clip("p1", 50)
                              .clip("p2", 50)
                              .clip("s1", 50)
                              .kernel();
  // The refusals and the two allowed splices share one transaction, so the member lists at the end
  // also show that the refused calls moved nothing.
  const TimelineVersionRef v = kernel.current();
  TimelineTransaction t = kernel.forkVersion(v);
  const auto s = [&](const char* id) { return storylineOf(v, id); };
  EXPECT_EQ(failure<StateFailure>([&] { t.splice(1, s("par"), 0, s("other"), 0); }),
            "serial and synchronized Storylines require explicit membership edits");
  EXPECT_EQ(failure<StateFailure>([&] { t.splice(1, s("sel"), 0, s("other"), 0); }),
            "serial and selection Storylines require explicit membership edits");
  // Two parallel storylines are of one kind, yet a move between them is still refused and the
  // message points to moveParallelMember.
  EXPECT_EQ(failure<StateFailure>([&] { t.splice(1, s("par2"), 0, s("par"), 0); }),
            "cross-definition parallel moves require moveParallelMember");
  EXPECT_EQ(failure<RangeFailure>([&] { t.splice(-1, s("main"), 0, s("main"), 0); }), "Value not in range");
  t.splice(1, s("main"), 1, s("other"), 0);
  // Within one parallel storyline a splice is allowed: p2 goes from index 1 to index 0.
  t.splice(1, s("par"), 0, s("par"), 1);
  kernel.publishPreview(t.finishPreview());
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"a", "o1"}));
  EXPECT_EQ(members(kernel, "par"), (std::vector<std::string>{"p2", "p1"}));
  expectConsistent(kernel);
}

TEST(StructureEditing, ASpliceOutOfAConnectionsScopeNeedsAnOrderBoundary) {
  // Both sides are run because the refusal names the side whose order boundary is needed.
  for (const auto& [side, message] :
       {std::pair{ConnectionSide::above, "scope transfer requires an above order boundary"},
        std::pair{ConnectionSide::below, "scope transfer requires a below order boundary"}}) {
    // x hangs on m1 of main; moving m1 into "side" (a storyline of its own scope) moves x's scope.
    TimelineKernel kernel = Builder{}
                                .storyline("main", {"m1", "m2"})
                                .storyline("side", {"s1"})
                                .clip("m1", 100)
                                .clip("m2", 100)
                                .clip("s1", 100)
                                .clip("x", 10)
                                .connect("cx", "m1", "x", 5, 0, side)
                                .kernel();
    const TimelineVersionRef v = kernel.current();
    TimelineTransaction t = kernel.forkVersion(v);
    // This overload has no argument for an order boundary, so it cannot say where cx should stand
    // among the connections of the new scope.
    EXPECT_EQ(failure<StateFailure>([&] { t.splice(1, storylineOf(v, "side"), 0, storylineOf(v, "main"), 0); }),
              message);
    t.splice(1, storylineOf(v, "side"), 1, storylineOf(v, "main"), 1);  // m2 has no connections
    kernel.publishPreview(t.finishPreview());
    EXPECT_EQ(members(kernel, "side"), (std::vector<std::string>{"s1", "m2"}));
    expectConsistent(kernel);
  }
}

TEST(StructureEditing, ContainersBecomeOwnersAndEraseConnectedDropsTheClip) {
  TimelineKernel kernel =
      Builder{}.storyline("main", {"a"}).clip("a", 100).clip("x", 10).connect("cx", "a", "x", 5, 0).kernel();
  const StorylineHandle main = storylineOf(kernel.current(), "main");
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // A storyline created without a time domain is parallel, which is why i2 may carry an offset
    // below. i1 covers 0 to 40 and i2 covers 40 to 100, so the definition spans the 100 ticks that
    // box shows.
    const StorylineHandle inner = t.createStoryline(StorylineId("inner"));
    t.append(clipDto("i1", 40), inner);
    t.append(clipDto("i2", 60, {.parallelOffset = T(40)}), inner);
    // The element would be a member of inner and show inner at the same time.
    EXPECT_EQ(modelFailure([&] {
                t.append(ElementDto(ElementId("self"), ElementStructure::container, TimeRange(T(0), T(100)), T(100),
                                    {.containerStorylineId = StorylineId("inner")}),
                         inner);
              }),
              "structuralCycle: container would lie inside its own definition");
    t.append(ElementDto(ElementId("box"), ElementStructure::container, TimeRange(T(0), T(100)), T(100),
                        {.containerStorylineId = StorylineId("inner")}),
             main);
    // Drops the connection together with its clip x, so a second call finds no such connection.
    t.eraseConnected(ConnectionId("cx"));
    EXPECT_EQ(failure<StateFailure>([&] { t.eraseConnected(ConnectionId("cx")); }),
              "unknown or detached connection cx");
  });
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"a", "box"}));
  EXPECT_TRUE(kernel.exportDto().connections().empty());
  expectConsistent(kernel);
}

}  // namespace
}  // namespace velmor::timeline
