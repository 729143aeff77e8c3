/*
 * Checks edits to connections and transitions by comparing what the kernel reports after a commit,
 * or the text of a refusal, with literal values. Most tests build a small timeline with Builder,
 * take handles from the starting version and apply edits through commitEdit or a transaction
 * forked by hand. Those handles stay usable across later commits, so one set can serve a whole
 * chain of edits. Refused calls are often made in the same transaction as accepted ones, which
 * also shows that a refusal leaves the transaction usable. The order of steps matters in the
 * longer tests, because each block starts from the positions left by the previous commit.
 */
#include <set>

#include <gtest/gtest.h>

#include "consistency.hpp"
#include "failure_message.hpp"
#include "test_view.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>

namespace velmor::timeline {
namespace {

using kernel_test::Builder;
using kernel_test::commitEdit;
using kernel_test::expectConsistent;
using kernel_test::handleOf;
using kernel_test::modelFailure;
using kernel_test::recordOf;
using kernel_test::storylineOf;
using kernel_test::T;
using testing::failure;
using View = detail::TestView;

// Neither boundary names a neighbour, so edge alone picks the place: -1 puts the moved connections
// before the rest of their side, 1 puts them after.
constexpr ConnectionOrderBoundary kStart{.previous = std::nullopt, .next = std::nullopt, .edge = -1};
constexpr ConnectionOrderBoundary kEnd{.previous = std::nullopt, .next = std::nullopt, .edge = 1};

// Returns the ids of the connected clips, not of the connections, so "b" in a result stands for
// connection "cb". The storyline "main" is fixed here, so a kernel passed in must have one.
std::vector<std::string> order(const TimelineKernel& kernel, ConnectionSide side) {
  const TimelineVersionRef& v = kernel.current();
  std::vector<std::string> ids;
  for (const ConnectionRecord& c : v->sharedQuery().connectionsInSemanticOrder(storylineOf(v, "main"), side)) {
    ids.push_back(v->sharedQuery().element(c.target()).id().value());
  }
  return ids;
}

// Adds the prefix "c" to match the connection ids built in orderKernel: "e" becomes "ce". Tests
// can then use the same short letters for the arguments and for the results of order.
std::vector<ConnectionId> ids(std::initializer_list<const char*> names) {
  std::vector<ConnectionId> out;
  for (const char* n : names) out.emplace_back(std::string("c") + n);
  return out;
}

// All five clips hang on the same anchor at time 0 and on the same side, so time cannot tell them
// apart and the result shows the stored order. That order starts as a, b, c, d, e, as connected.
TimelineKernel orderKernel() {
  Builder b;
  b.storyline("main", {"m"}).clip("m", 100);
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    b.clip(n, 10).connect(std::string("c") + n, "m", n, 0, 0, ConnectionSide::above);
  }
  return b.kernel();
}

TEST(ConnectionOrderEditing, PermuteGivesTheSlotsInTheGivenOrder) {
  TimelineKernel kernel = orderKernel();
  // The two named connections hold slots 1 and 4 of a, b, c, d, e. The slots stay and are refilled
  // in argument order, so e takes slot 1 and b takes slot 4, giving a, e, c, d, b.
  commitEdit(kernel, [&](TimelineTransaction& t) { t.permuteConnectionOrder(ids({"e", "b"})); });
  EXPECT_EQ(order(kernel, ConnectionSide::above), (std::vector<std::string>{"a", "e", "c", "d", "b"}));
  // a already comes before d, so refilling their slots gives the same order and the change set
  // must not report a connection order change.
  const auto unchanged = commitEdit(kernel, [&](TimelineTransaction& t) { t.permuteConnectionOrder(ids({"a", "d"})); });
  EXPECT_FALSE(unchanged->changeSet().connectionOrdersChanged());
  // This transaction is never finished, so the consistency check at the end looks at the version
  // left by the two commits above.
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  EXPECT_EQ(failure<StateFailure>([&] { t.permuteConnectionOrder(ids({"a", "a"})); }),
            "duplicate connection in order permutation");
  EXPECT_EQ(failure<StateFailure>([&] { t.permuteConnectionOrder(ids({"a", "z"})); }), "unknown connection cz");
  expectConsistent(kernel);
}

// Moves a scattered set of connections to one place as a block. Unlike a permutation, the block
// keeps the order its members already had, whatever the order of the arguments.
TEST(ConnectionOrderEditing, SparseMovesToEitherEdgeAndSide) {
  struct Case {
    std::vector<ConnectionId> moved;
    ConnectionOrderBoundary boundary;
    ConnectionSide side;
    std::vector<std::string> above;
    std::vector<std::string> below;
    bool changed;
  };
  // The first row passes d before b yet expects b, d at the front. In the third row a and b
  // already lead the list, so nothing is marked as changed. The last row changes the side, so b
  // and d leave the upper list altogether and appear in the lower one.
  const std::vector<Case> cases = {
      {ids({"d", "b"}), kStart, ConnectionSide::above, {"b", "d", "a", "c", "e"}, {}, true},
      {ids({"b", "d"}), kEnd, ConnectionSide::above, {"a", "c", "e", "b", "d"}, {}, true},
      {ids({"a", "b"}), kStart, ConnectionSide::above, {"a", "b", "c", "d", "e"}, {}, false},
      {ids({"b", "d"}), kEnd, ConnectionSide::below, {"a", "c", "e"}, {"b", "d"}, true},
  };
  for (const Case& c : cases) {
    // A new kernel for each row keeps the starting order at a, b, c, d, e, which the expected
    // lists rely on.
    TimelineKernel kernel = orderKernel();
    const auto v =
        commitEdit(kernel, [&](TimelineTransaction& t) { t.moveSparseConnectionOrder(c.boundary, c.moved, c.side); });
    EXPECT_EQ(order(kernel, ConnectionSide::above), c.above);
    EXPECT_EQ(order(kernel, ConnectionSide::below), c.below);
    EXPECT_EQ(v->changeSet().connectionOrdersChanged(), c.changed);
    expectConsistent(kernel);
  }
}

TEST(ConnectionOrderEditing, ABoundaryTouchingAMovedTargetOrAStaleOneChangesNothing) {
  TimelineKernel kernel = orderKernel();
  const TimelineVersionRef v = kernel.current();
  // Both boundaries are built from the version before the edits, with edge 0 because named
  // neighbours give the place. The moves below then make one touch its own moved clip and the
  // other go out of date.
  const ConnectionOrderBoundary bc{handleOf(v, "b"), handleOf(v, "c"), 0};
  const ConnectionOrderBoundary ab{handleOf(v, "a"), handleOf(v, "b"), 0};
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // c is itself the right neighbour in this boundary, so it already stands where the move would
    // put it and the call leaves the order as it is.
    t.moveSparseConnectionOrder(bc, ids({"c"}), ConnectionSide::above);
    t.moveSparseConnectionOrder(kEnd, ids({"b"}), ConnectionSide::above);  // a, c, d, e, b
    // With b gone to the end, a is followed by c, so the pair a, b no longer describes a gap and d
    // cannot be placed there.
    EXPECT_EQ(failure<StateFailure>([&] { t.moveSparseConnectionOrder(ab, ids({"d"}), ConnectionSide::above); }),
              "connection order boundary is stale or non-adjacent");
  });
  EXPECT_EQ(order(kernel, ConnectionSide::above), (std::vector<std::string>{"a", "c", "d", "e", "b"}));
}

// One chain of edits on the same kernel, so each expected position depends on the commits before
// it. At the start a covers 0 to 100, b 100 to 200, c 200 to 300, and x starts at 10.
TEST(ConnectionEditing, LinkReanchorPlaceAndUnlinkKeepTheIndexesConsistent) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "b", "c"})
                              .clip("a", 100)
                              .clipAt("b", 0, 100, 100, {.mediaRange = TimeRange(T(0), T(300))})
                              .clipAt("c", 100, 100, 100, {.mediaRange = TimeRange(T(0), T(300))})
                              .clip("x", 20)
                              .connect("cx", "a", "x", 10, 0, ConnectionSide::above)
                              .transition("t1", "main", "b", "c", 10, 0, TransitionTiming::mediaHandles)
                              .kernel();
  const TimelineVersionRef v = kernel.current();
  const auto h = [&](const char* id) { return handleOf(v, id); };
  const StorylineHandle main = storylineOf(v, "main");
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // The same clip as anchor and target is the shortest possible ownership cycle.
    EXPECT_EQ(
        modelFailure([&] { t.link({h("a"), T(0), ConnectionId("cb"), kEnd, ConnectionSide::below, h("a"), T(0)}); }),
        "structuralCycle: connection would create an ownership cycle");
    // a is 100 ticks long, so 101 is refused while 100, used in the accepted link below, still
    // counts as inside: the end point is included.
    EXPECT_EQ(
        modelFailure([&] { t.link({h("a"), T(101), ConnectionId("cb"), kEnd, ConnectionSide::below, h("b"), T(0)}); }),
        "invalidConnectionPoint: connection point is outside an endpoint");
    t.link({h("a"), T(100), ConnectionId("cb"), kEnd, ConnectionSide::below, h("b"), T(0)});
  });
  EXPECT_EQ(kernel.current()->transitionCount(), 0);  // the transition beside b went
  // Linking b took it out of main, so c closes up from 200 to 100. b itself starts at anchor start
  // 0 plus anchor time 100 minus target time 0, which is also 100.
  EXPECT_EQ(kernel.current()->sharedQuery().absoluteStart(h("c")), 100);
  EXPECT_EQ(kernel.current()->sharedQuery().absoluteStart(h("b")), 100);
  expectConsistent(kernel);

  // c starts 0 ticks after a's end; reanchoring b to c at time 0 keeps b where it is.
  commitEdit(kernel, [&](TimelineTransaction& t) { t.reanchor(h("c"), T(0), ConnectionId("cb")); });
  EXPECT_EQ(kernel.current()->sharedQuery().connectionForTarget(h("b"))->targetTime(), 0);
  EXPECT_EQ(kernel.current()->sharedQuery().absoluteStart(h("b")), 100);
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // b starts at 100 and the new anchor point lies at 0. Keeping b in place would need a target
    // time of 0 - 100 = -100, which is before the start of b.
    EXPECT_EQ(modelFailure([&] { t.reanchor(h("a"), T(0), ConnectionId("cb")); }),
              "invalidConnectionPoint: preserving absolute time places the target point outside its clip");
    // With the last argument true the connection keeps its target time and the clip moves instead:
    // b goes from 100 to 0 + 50 - 0 = 50.
    t.reanchor(h("a"), T(50), ConnectionId("cb"), true);
  });
  EXPECT_EQ(kernel.current()->sharedQuery().absoluteStart(h("b")), 50);
  expectConsistent(kernel);

  commitEdit(kernel, [&](TimelineTransaction& t) {
    EXPECT_EQ(modelFailure([&] { t.setConnectionPlacement(h("x"), T(0), ConnectionId("cx"), T(0)); }),
              "structuralCycle: connection would create an ownership cycle");
    // x is 20 ticks long, so a target time of 21 falls one tick past its end.
    EXPECT_EQ(modelFailure([&] { t.setConnectionPlacement(h("c"), T(0), ConnectionId("cx"), T(21)); }),
              "invalidConnectionPoint: target point is outside the connected clip");
    // c starts at 100, so the anchor point is at 130. Tick 5 of x must meet it, which puts the
    // start of x at 125.
    t.setConnectionPlacement(h("c"), T(30), ConnectionId("cx"), T(5));
  });
  EXPECT_EQ(kernel.current()->sharedQuery().absoluteStart(h("x")), 125);
  expectConsistent(kernel);

  commitEdit(kernel, [&](TimelineTransaction& t) {
    // main holds a and c at this point, so an insertion index may run from 0 to 2, where 2 means
    // after the last member.
    EXPECT_EQ(failure<RangeFailure>([&] { t.unlink(ConnectionId("cb"), main, 3); }),
              "Invalid value: Not in inclusive range 0..2: 3");
    EXPECT_EQ(failure<StateFailure>([&] { t.unlink(ConnectionId("nope"), main, 0); }), "unknown connection nope");
    // b returns to main at index 0 with its 100 ticks, which pushes a from 0 to 100.
    t.unlink(ConnectionId("cb"), main, 0);
  });
  EXPECT_EQ(kernel.current()->sharedQuery().absoluteStart(h("a")), 100);
  EXPECT_FALSE(kernel.current()->sharedQuery().connectionForTarget(h("b")).has_value());
  expectConsistent(kernel);

  // The id is free again.
  commitEdit(kernel, [&](TimelineTransaction& t) {
    t.link({h("c"), T(0), ConnectionId("cb"), kStart, ConnectionSide::above, h("b"), T(0)});
    EXPECT_EQ(
        modelFailure([&] { t.link({h("c"), T(0), ConnectionId("cb"), kStart, ConnectionSide::above, h("a"), T(0)}); }),
        "duplicateConnectionId: duplicate connection cb");
  });
  expectConsistent(kernel);
}

// Covers two limits on changing where an element lives: a container may not become a member of the
// storyline it shows, and a selection container's chosen child may not leave its storyline.
TEST(ConnectionEditing, ContainersCannotEnterTheirOwnDefinitionAndSelectedChildrenStay) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"m", "sel"})
                              .storyline("cd", {"q"})
                              .storyline("sd", {"s1", "s2"}, TimeDomain::selection)
                              .clip("m", 100)
                              .container("cc", "cd", 20)
                              .clip("q", 20)
                              .container("sel", "sd", 10, {.selectedChildId = ElementId("s1")})
                              .clip("s1", 10)
                              .clip("s2", 10)
                              .connect("ccx", "m", "cc", 0, 0, ConnectionSide::above)
                              .kernel();
  const TimelineVersionRef v = kernel.current();
  TimelineTransaction t = kernel.forkVersion(v);
  // cc shows the storyline cd, so unlinking it into cd would make it contain itself.
  EXPECT_EQ(modelFailure([&] { t.unlink(ConnectionId("ccx"), storylineOf(v, "cd"), 0); }),
            "structuralCycle: container would lie inside its own definition");
  EXPECT_EQ(
      modelFailure([&] {
        t.link({handleOf(v, "m"), T(0), ConnectionId("cs"), kEnd, ConnectionSide::above, handleOf(v, "s1"), T(0)});
      }),
      "invalidSelection: a selected child cannot leave its definition");
  // s2 sits beside s1 in the same selection storyline, but sel has chosen s1, so s2 is free to
  // leave.
  t.link({handleOf(v, "m"), T(0), ConnectionId("cs"), kEnd, ConnectionSide::above, handleOf(v, "s2"), T(0)});
  kernel.publishPreview(t.finishPreview());
  expectConsistent(kernel);
}

// ---- Transitions ------------------------------------------------------------------------------

Builder transitionTimeline() {
  // Source starts at 400 inside media of 0 to 1000, which leaves unused material on both sides of
  // each clip for transitions that need it. The name is the end of the used source, for example
  // "500" for a.
  const auto media = [](std::int64_t start, std::int64_t length) {
    return ElementDtoOptions{.mediaRange = TimeRange(T(0), T(1000)), .name = std::to_string(start + length)};
  };
  return Builder{}
      .storyline("main", {"a", "b", "c", "d"})
      .clipAt("a", 400, 100, 100, media(400, 100))
      .clipAt("b", 400, 10, 10, media(400, 10))
      .clipAt("c", 400, 10, 10, media(400, 10))
      .clipAt("d", 400, 100, 100, media(400, 100));
}

TEST(TransitionEditing, WithoutOverlapTheRopeAdjustsByMinusOneAndBack) {
  TimelineKernel kernel = transitionTimeline().kernel();
  const TimelineVersionRef v = kernel.current();
  const StorylineHandle main = storylineOf(v, "main");
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // Goes through the test view to set the boundary directly on the open transaction. The offset
    // is left at its default.
    View::setTransitionBoundary(t, {.id = TransitionId("t"),
                                    .storyline = main,
                                    .left = handleOf(v, "a"),
                                    .right = handleOf(v, "b"),
                                    .duration = T(8),
                                    .timing = TransitionTiming::mediaHandles});
    const RopeRoot root = View::storyline(t, main).root();
    EXPECT_EQ(root->transitionCount(), 1);
    // The members add up to 100 + 10 + 10 + 100 = 220. A mediaHandles transition takes its
    // material from outside the used source, so the span is not shortened.
    EXPECT_EQ(root->span(), 220);
  });
  EXPECT_TRUE(kernel.current()->changeSet().transitionsChanged());
  (void)TimelineKernel::importDto(kernel.exportDto());
  const auto removed = commitEdit(kernel, [&](TimelineTransaction& t) {
    // Removing an id that does not exist is accepted silently, so the count below changes because
    // of the second call alone.
    t.removeTransition(TransitionId("unknown"));
    t.removeTransition(TransitionId("t"));
    EXPECT_EQ(View::storyline(t, main).root()->transitionCount(), 0);
  });
  EXPECT_EQ(kernel.current()->transitionCount(), 0);
  EXPECT_TRUE(removed->changeSet().transitionsChanged());
}

TEST(TransitionEditing, AFragmentedOverlapCannotCrossAnotherTransition) {
  TimelineKernel kernel =
      transitionTimeline().transition("t0", "main", "c", "d", 4, -2, TransitionTiming::overlap).kernel();
  const TimelineVersionRef v = kernel.current();
  ASSERT_EQ(v->transitionCount(), 1);
  TimelineTransaction t = kernel.forkVersion(v);
  EXPECT_EQ(View::storyline(t, storylineOf(v, "main")).root()->transitionCount(), 1);
  // An overlap of 30 at the boundary of a and b uses up b (10), c (10) and 10 ticks of d. It
  // therefore runs across the boundary between c and d, where t0 sits.
  const TransitionBoundaryArgs across{.id = TransitionId("t"),
                                      .storyline = storylineOf(v, "main"),
                                      .left = handleOf(v, "a"),
                                      .right = handleOf(v, "b"),
                                      .duration = T(30),
                                      .startOffset = T(-25),
                                      .timing = TransitionTiming::overlap};
  EXPECT_EQ(modelFailure([&] { View::setTransitionBoundary(t, across); }),
            "invalidTransition: fragmented overlap cannot cross another transition boundary");
  // Removing t0 in the same transaction is enough to free the boundary, since the check looks at
  // the transaction's own state and not at the published version.
  t.removeTransition(TransitionId("t0"));
  View::setTransitionBoundary(t, across);  // nothing in the way now
  // ... and no transition may now be set inside its overlap.
  EXPECT_EQ(modelFailure([&] {
              View::setTransitionBoundary(t, {.id = TransitionId("t2"),
                                              .storyline = storylineOf(v, "main"),
                                              .left = handleOf(v, "c"),
                                              .right = handleOf(v, "d"),
                                              .duration = T(4),
                                              .startOffset = T(-2),
                                              .timing = TransitionTiming::overlap});
            }),
            "invalidTransition: fragmented overlap cannot cross another transition boundary");
  kernel.publishPreview(t.finishPreview());
  (void)TimelineKernel::importDto(kernel.exportDto());
}

}  // namespace
}  // namespace velmor::timeline
