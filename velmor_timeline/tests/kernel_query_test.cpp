/*
 * Exercises TimelineQuery, the read side of one kernel version. Each test describes storylines,
 * clips, connections and transitions with Builder, turns them into a kernel, and asks a query
 * taken from the current version. States that need altered roots, such as connection cycles or a
 * rebuilt rope, come from versionWith, which yields a second version to query beside the first.
 * Storylines are often addressed by literal handles that follow the order of the storyline()
 * calls, so reordering those calls changes what a test asks. Many failures are compared by their
 * exact message text.
 */
#include <velmor_timeline/engine/kernel_query.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "kernel_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::timeline {
namespace {

using kernel_test::Builder;
using kernel_test::T;
using testing::failure;
using Timing = TransitionTiming;

// Slot 0 is the first storyline a builder declares, so tests that use this handle declare "main"
// first. Later storylines take slots 1, 2 and so on.
const StorylineHandle kMain(0, 1);

// Ties a kernel to a query on the version that is current at construction. The query's initializer
// reads the kernel, so the kernel member has to stay declared first.
struct Fixture {
  explicit Fixture(const Builder& b) : kernel(b.kernel()), query(kernel.current()->query()) {}
  // Looks the id up in the version's id index and not through the query, so the handles a test
  // compares against do not depend on the code being tested. A misspelt id throws at once.
  ElementHandle operator[](const char* id) const {
    const ElementHandle* h = kernel.current()->roots().elementIds.find(id);
    if (!h) throw std::logic_error(std::string("no element ") + id);
    return *h;
  }
  TimelineKernel kernel;
  TimelineQuery query;
};

// main: a(100) b(100); x1 on a (above), x3 on x1, x2 on b (below), x4 on a (above).
Builder connected() {
  Builder b;
  // clipAt takes source start, source duration and timeline duration. Here a lasts 10 ticks, which
  // puts b at 10.
  b.storyline("main", {"a", "b"})
      .clipAt("a", 10, 10, 10, {.mediaRange = TimeRange(T(0), T(30))})
      .clip("b", 100)
      .clip("x1", 20)
      .clip("x2", 30)
      .clip("x3", 5)
      .clip("x4", 10);
  // The two numbers are the anchor time and the target time. A target starts at its anchor's start
  // plus the first minus the second: x2 on b gives 10 + 0 - 5 = 5.
  b.connect("c1", "a", "x1", 5, 0)
      .connect("c3", "x1", "x3", 5, 0)
      .connect("c2", "b", "x2", 0, 5, ConnectionSide::below)
      .connect("c4", "a", "x4", 8, 0);
  return b;
}

TEST(Query, StaleHandlesAreNeitherLiveNorOwned) {
  Fixture f(connected());
  // Same slot as a but a different second number, so the slot is occupied and only that number
  // tells the handles apart.
  const ElementHandle stale(f["a"].slot(), 2);
  EXPECT_FALSE(f.query.isLive(stale));
  EXPECT_FALSE(f.query.ownerOf(stale));
  EXPECT_EQ(failure<StateFailure>([&] { (void)f.query.element(stale); }), "stale element handle ElementHandle(0:2)");
  EXPECT_EQ(f.query.elementById(ElementId("a")), f["a"]);
  EXPECT_EQ(f.query.elementById(ElementId("ghost")), std::nullopt);
  EXPECT_TRUE(f.query.isLive(f["x3"]));
  // An element's owner is either the connection it hangs on or the storyline it is a member of, so
  // callers must check which alternative they hold.
  EXPECT_TRUE(std::holds_alternative<ConnectionId>(*f.query.ownerOf(f["x3"])));
  EXPECT_EQ(std::get<StorylineHandle>(*f.query.ownerOf(f["b"])), kMain);
}

TEST(Query, ConnectionCyclesAndLostAnchorsAreNotLive) {
  Fixture f(connected());
  const ElementHandle x1 = f["x1"], x3 = f["x3"];
  // x1 hangs on x3, which hangs on x1.
  const auto cycle = kernel_test::versionWith(f.kernel, [&](VersionRoots& r) {
    // Records are keyed by their target, so this replaces c1's record for x1 and leaves x3's own
    // record, anchored to x1, in place. Neither clip then reaches a storyline member.
    r.connectionsByTarget =
        r.connectionsByTarget.set(x1.packedKey(), ConnectionRecord(ConnectionId("c1"), x3, x1, 0, 0));
  });
  TimelineQuery q = cycle->query();
  EXPECT_FALSE(q.isLive(x1));
  EXPECT_FALSE(q.isLive(x3));
  EXPECT_FALSE(q.ownerOf(x1));
  // Only the connection map was replaced, so finding the id is not enough: the lookup must also
  // reject an element that is not live.
  EXPECT_EQ(q.elementById(ElementId("x3")), std::nullopt);
  // x1 lost its connection: x3's record is still stored but it hangs on nothing.
  const auto lost = kernel_test::versionWith(
      f.kernel, [&](VersionRoots& r) { r.connectionsByTarget = r.connectionsByTarget.remove(x1.packedKey()); });
  TimelineQuery l = lost->query();
  EXPECT_EQ(l.connectionForTarget(x3), std::nullopt);
  // x3's stored record still names x1 as anchor, but a record whose anchor is not live does not
  // count.
  EXPECT_FALSE(l.hasConnectedClips(x1));
}

// main: a(100); x0 on a, x(i) on x(i-1): a chain longer than the walk isLive holds in place.
Builder longChain(int length) {
  Builder b;
  b.storyline("main", {"a"}).clip("a", 100);
  // Each clip anchors to the one declared just before it, and x0 anchors to a, so x(i) sits i + 1
  // connections away from the storyline.
  for (int i = 0; i < length; ++i) {
    const std::string id = "x" + std::to_string(i);
    b.clip(id, 5).connect("k" + std::to_string(i), i == 0 ? "a" : "x" + std::to_string(i - 1), id, 0, 0);
  }
  return b;
}

TEST(Query, LongConnectionChainsAndTheirCyclesAnswerForEveryLink) {
  // Must stay longer than the part of the walk held in place, or the test no longer reaches the
  // code for long chains.
  constexpr int kLength = 12;
  Fixture f(longChain(kLength));
  // The temporary string lives until the end of the full expression, which is long enough because
  // the lookup returns the handle by value.
  const auto x = [&](int i) { return f[("x" + std::to_string(i)).c_str()]; };
  // Asked from the far end first, then the links the walk cached on its way, in and past the
  // in-place part.
  TimelineQuery live = f.kernel.current()->query();
  // The far end comes first so that its walk passes every link. The later questions then meet
  // answers that walk may already have stored.
  for (const int i : {kLength - 1, 0, 3, kLength - 2}) EXPECT_TRUE(live.isLive(x(i))) << i;
  // x0 hangs on x5 instead of a: x5..x0 and everything on them form a cycle the walk from the far
  // end meets past its in-place part, returning to a link held in place.
  const ElementHandle x0 = x(0), x5 = x(5);
  // The loop itself is x0 to x5. The links x6 to x11 lie outside it but lead only into it, so they
  // must be dead as well.
  const auto cycle = kernel_test::versionWith(f.kernel, [&](VersionRoots& r) {
    r.connectionsByTarget =
        r.connectionsByTarget.set(x0.packedKey(), ConnectionRecord(ConnectionId("k0"), x5, x0, 0, 0));
  });
  TimelineQuery looped = cycle->query();
  for (const int i : {kLength - 1, 0, 5, 2, kLength - 2}) EXPECT_FALSE(looped.isLive(x(i))) << i;
  // The storyline member must stay live although the links that used to hang on it are not.
  EXPECT_TRUE(looped.isLive(f["a"]));
  // The same asked from a link inside the cycle first.
  TimelineQuery inside = cycle->query();
  for (const int i : {3, kLength - 1}) EXPECT_FALSE(inside.isLive(x(i))) << i;
}

TEST(Query, LocalContextsAndAbsoluteStartsFollowConnectionChains) {
  Fixture f(connected());
  // A local context is the owning storyline with the start inside it. For b that is 10, the length
  // of a.
  EXPECT_EQ(f.query.localContext(f["b"]), (LocalContext{kMain, 10}));
  EXPECT_EQ(f.query.absoluteStart(f["b"]), 10);
  // x3: a's start 0 + (5 - 0) + (5 - 0).
  EXPECT_EQ(f.query.localContext(f["x3"]), (LocalContext{kMain, 10}));
  EXPECT_EQ(f.query.localContext(f["x1"]), (LocalContext{kMain, 5}));
  // b starts at 10 and the connection subtracts 5, so x2 starts at 5, before its own anchor, and
  // ends at 5 + 30 = 35.
  EXPECT_EQ(f.query.absoluteStart(f["x2"]), 5);
  EXPECT_EQ(f.query.absoluteEnd(f["x2"]), 35);
  EXPECT_TRUE(f.query.validateProjectionContext(kMain));
  EXPECT_EQ(f.query.definitionDeltaInContext(7, kMain), 7);
  // This builder declares one storyline, so handle 1:1 matches none, and the query throws instead
  // of returning the delta unchanged.
  EXPECT_EQ(failure<StateFailure>([&] { (void)f.query.definitionDeltaInContext(7, StorylineHandle(1, 1)); }),
            "projection path does not reach the requested Storyline");
}

// main: pre(30) o(20, fixed view from 5 of def) ; def: d1(10) d2(10); free: f1.
Builder nested(bool secondInstance, bool retimed) {
  Builder b;
  b.storyline("main", {"pre", "o", "o2", "o3"})
      .storyline("def", {"d1", "d2"})
      .storyline("free", {"f1"})
      .storyline("par", {"p1"}, TimeDomain::parallel)
      .clip("pre", 30);
  // The options name no storyline yet. nestedFix rebuilds o with def filled in, so tests should
  // start from nestedFix.
  ElementDtoOptions o{.containerViewMode = ContainerViewMode::fixedRange};
  if (retimed) o.retimeSegments = {RetimeSegmentDto(T(15), T(5), T(15))};
  b.clipAt("o", 5, 15, 15, o, ElementStructure::container);
  b.clipAt("o2", 10, 50, 50, {.containerStorylineId = StorylineId("par")}, ElementStructure::container);
  // Either way o3 lasts 20 ticks, so the layout of main is the same and only the number of
  // containers showing def changes.
  if (secondInstance) {
    b.container("o3", "def", 20);
  } else {
    b.clip("o3", 20);
  }
  return b.clip("d1", 10).clip("d2", 10).clip("f1", 10).clip("p1", 50, {.parallelOffset = T(10)});
}

// Builds on nested and replaces o as a whole, keeping its id, source range and duration. The
// options are written out afresh, so the retime segment has to be repeated here to survive.
Builder nestedFix(bool secondInstance, bool retimed) {
  Builder b = nested(secondInstance, retimed);
  // o shows def.
  for (auto& e : b.elements) {
    if (e.id().value() == "o") {
      ElementDtoOptions o{.containerStorylineId = StorylineId("def"),
                          .containerViewMode = ContainerViewMode::fixedRange};
      // The segment maps 15 ticks onto 15 source ticks from 5, which is normal speed. What the
      // query refuses is the presence of a map, not a changed speed.
      if (retimed) o.retimeSegments = {RetimeSegmentDto(T(15), T(5), T(15))};
      e = ElementDto(e.id(), ElementStructure::container, e.sourceRange(), e.duration(), o);
    }
  }
  return b;
}

TEST(Query, AbsoluteStartNeedsOneUnretimedOccurrence) {
  Fixture one(nestedFix(false, false));
  // d2 starts at 10 inside def; o shows def from 5 and starts at 30.
  EXPECT_EQ(one.query.absoluteStart(one["d2"]), 35);
  // Storylines are numbered as declared: main 0, def 1, free 2, par 3.
  EXPECT_EQ(one.query.localContext(one["d2"]), (LocalContext{StorylineHandle(1, 1), 10}));
  // A parallel member's local start is its offset.
  EXPECT_EQ(one.query.localContext(one["p1"]), (LocalContext{StorylineHandle(3, 1), 10}));
  // o2 starts at 45 and shows par from 10, where p1 starts.
  EXPECT_EQ(one.query.absoluteStart(one["p1"]), 45);
  // Live means owned, not visible. f1 belongs to a storyline that no container shows, so it is
  // live but has no project time.
  EXPECT_TRUE(one.query.isLive(one["f1"]));
  EXPECT_EQ(failure<StateFailure>([&] { (void)one.query.absoluteStart(one["f1"]); }),
            "detached definition has no project-time occurrence");
  // Now both o and o3 show def, so d2 occurs twice and no single start can be returned.
  Fixture two(nestedFix(true, false));
  EXPECT_EQ(failure<StateFailure>([&] { (void)two.query.absoluteStart(two["d2"]); }),
            "shared definition elements require an explicit instance context");
  Fixture retimed(nestedFix(false, true));
  EXPECT_EQ(failure<StateFailure>([&] { (void)retimed.query.absoluteStart(retimed["d2"]); }),
            "retimed definition elements require an explicit occurrence context");
}

// Starts asked one after another with the rope leaf carried along: the same as asked alone, in
// any order over many leaves, into a container's definition and out again, and past a failure.
TEST(Query, AbsoluteStartsCarryingTheLeafEqualThoseAskedAlone) {
  Builder b;
  std::vector<std::string> members;
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) members.push_back("m" + std::to_string(i));
  // Puts the container between m49 and m50, so members on both sides of it are asked about.
  members.insert(members.begin() + 50, "o");
  b.storyline("main", members).storyline("def", {"d1", "d2"}).storyline("free", {"f1"});
  for (int i = 0; i < 100; ++i) {
    const std::string m = "m" + std::to_string(i);
    // Lengths cycle through 10, 17, 24, 31 and 38, so a start computed from the wrong leaf is
    // unlikely to agree by chance.
    b.clip(m, 10 + 7 * (i % 5));
    ids.push_back(m);
    if (i % 3 == 0) {
      // Every third member carries a connected clip shifted by i % 4 - 1 ticks. For m0 that is -1,
      // so xm0 starts one tick before its anchor.
      b.clip("x" + m, 5).connect("c" + m, m, "x" + m, i % 4, 1);
      ids.push_back("x" + m);
    }
  }
  b.clipAt("o", 5, 15, 15,
           {.containerStorylineId = StorylineId("def"), .containerViewMode = ContainerViewMode::fixedRange},
           ElementStructure::container);
  b.clip("d1", 10).clip("d2", 10).clip("f1", 10);
  // Places the container and its two definition clips among the members, so the carried leaf has
  // to leave main's rope and come back.
  ids.insert(ids.begin() + 40, {"d2", "o", "d1"});
  Fixture f(b);
  std::vector<std::string> order = ids;
  order.insert(order.end(), ids.rbegin(), ids.rend());
  // After the forward and backward passes comes a scattered one. There are 100 + 34 + 3 = 137 ids,
  // and since 137 is prime a stride of 37 visits each exactly once.
  for (std::size_t i = 0; i < ids.size(); ++i) order.push_back(ids[i * 37 % ids.size()]);
  // One leaf serves the whole loop on purpose: each answer starts from whatever the previous
  // question left in it.
  RopeLeafBase last;
  for (const std::string& id : order) {
    EXPECT_EQ(f.query.absoluteStart(f[id.c_str()], last), f.query.absoluteStart(f[id.c_str()])) << id;
  }
  EXPECT_EQ(failure<StateFailure>([&] { (void)f.query.absoluteStart(f["f1"], last); }),
            "detached definition has no project-time occurrence");
  // The call above threw while holding the same leaf. These two checks show that it can still be
  // passed on afterwards.
  EXPECT_EQ(f.query.absoluteStart(f["d2"], last), f.query.absoluteStart(f["d2"]));
  EXPECT_EQ(f.query.absoluteStart(f["m99"], last), f.query.absoluteStart(f["m99"]));
}

TEST(Query, ContainerDependentsReachOutwardInnermostFirst) {
  Builder b;
  b.storyline("main", {"outer"}).storyline("mid", {"inner"}).storyline("leaf", {"x"});
  b.container("outer", "mid", 10).container("inner", "leaf", 10).clip("x", 10);
  Fixture f(b);
  // x lies in leaf, which inner shows, and inner lies in mid, which outer shows. A change to x
  // therefore reaches both containers, the nearest first.
  const ElementHandle changed[] = {f["x"]};
  EXPECT_EQ(f.query.containerDependents(changed, {}), (std::vector<ElementHandle>{f["inner"], f["outer"]}));
  // Here mid itself is the changed storyline. Only outer shows it; inner is one of its members and
  // does not depend on it.
  const StorylineHandle storylines[] = {StorylineHandle(1, 1)};
  EXPECT_EQ(f.query.containerDependents({}, storylines), (std::vector<ElementHandle>{f["outer"]}));
}

TEST(Query, DefinitionInstancesOfSelectingDefinitions) {
  const auto build = [](int containers) {
    Builder b;
    std::vector<std::string> members;
    for (int i = 0; i < containers; ++i) members.push_back("k" + std::to_string(i));
    b.storyline("main", members).storyline("sel", {"s1", "s2"}, TimeDomain::selection);
    // Each container selects s2 when its index is even, s1 otherwise, so collection order differs
    // from key order.
    for (int i = 0; i < containers; ++i) {
      b.container(members[static_cast<std::size_t>(i)], "sel", 10,
                  {.selectedChildId = ElementId(i % 2 == 0 ? "s2" : "s1")});
    }
    return b.clip("s1", 10).clip("s2", 10);
  };
  Fixture two(build(2));
  // Owner k0 first, then k1 (collected by selected child: s1's containers precede s2's).
  EXPECT_EQ(two.query.definitionInstances(StorylineHandle(1, 1)), (std::vector<ElementHandle>{two["k0"], two["k1"]}));
  Fixture three(build(3));
  // Grouped by selected child the containers would come as k1, k0, k2, so this case tells the
  // required order apart from collection order.
  EXPECT_EQ(three.query.definitionInstances(StorylineHandle(1, 1)),
            (std::vector<ElementHandle>{three["k0"], three["k1"], three["k2"]}));
  // s1 and s2 are equally long, yet the span is still refused: sharing alone makes the caller name
  // an instance.
  EXPECT_EQ(failure<StateFailure>([&] { (void)three.query.storylineSpan(StorylineHandle(1, 1)); }),
            "shared selection definitions require an explicit instance");
}

TEST(Query, ConnectionOrders) {
  Fixture f(connected());
  // The order goes depth first: x1, then x3 which hangs on it, then x4, the next clip on a.
  const auto above = f.query.connectionsInSemanticOrder(kMain, ConnectionSide::above);
  // Must be an ASSERT, because the lines below index into the result.
  ASSERT_EQ(above.size(), 3U);
  EXPECT_EQ(above[0].target(), f["x1"]);
  EXPECT_EQ(above[1].target(), f["x3"]);
  // Each side counts on its own, so x2 has index 0 below although three connections lie above.
  EXPECT_EQ(f.query.connectionOrderLocation(f["x2"]), (ConnectionOrderLocation{kMain, ConnectionSide::below, 0}));
  EXPECT_EQ(f.query.connectionOrderLocation(f["x4"]), (ConnectionOrderLocation{kMain, ConnectionSide::above, 2}));
  EXPECT_EQ(f.query.connectionOrderLocation(f["a"]), std::nullopt);
  // x1 is first on its side, so there is no boundary in front of it. That is reported with empty
  // neighbours and -1, not as a failure.
  EXPECT_EQ(f.query.connectionOrderBoundaryBefore(f["x1"]), (ConnectionOrderBoundary{std::nullopt, std::nullopt, -1}));
  EXPECT_EQ(f.query.connectionOrderBoundaryBefore(f["x3"]), (ConnectionOrderBoundary{f["x1"], f["x3"], 0}));
  EXPECT_EQ(failure<StateFailure>([&] { (void)f.query.connectionOrderBoundaryBefore(f["a"]); }),
            "element is not a Storyline member");
  EXPECT_EQ(f.query.connectionForTarget(f["x3"])->anchor(), f["x1"]);
  EXPECT_EQ(f.query.connectionForTarget(f["a"]), std::nullopt);
  EXPECT_TRUE(f.query.hasConnectedClips(f["a"]));
  EXPECT_FALSE(f.query.hasConnectedClips(f["x2"]));
}

TEST(Query, ConnectionsInSubtreesAndRanges) {
  Fixture f(connected());
  const ElementHandle a[] = {f["a"]};
  std::vector<std::string> ids;
  for (const auto& c : f.query.connectionsInElementSubtrees(a)) ids.push_back(c.id().value());
  // Subtrees are listed level by level: c1 and c4 hang directly on a, then c3 on x1. This differs
  // from the depth-first semantic order. c2 is absent because its anchor b was not asked for.
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c4", "c3"}));
  // The predicate decides per storyline. Refusing all of them leaves an empty result even though a
  // was named directly.
  EXPECT_TRUE(f.query.connectionsInElementSubtrees(a, [](StorylineHandle) { return false; }).empty());
  EXPECT_EQ(f.query.connectionAnchorsInStorylineRange(kMain, 1, 2), std::vector<ElementHandle>{f["b"]});
  // The member range is half open, and connected clips that anchor others count too: a, x1 and b.
  // x2, x3 and x4 anchor nothing and are left out.
  EXPECT_EQ(f.query.connectionAnchorsInStorylineRange(kMain, 0, 2).size(), 3U);
  EXPECT_TRUE(f.query.connectionAnchorsInStorylineRange(kMain, 1, 1).empty());
  // An empty range is valid, but an end past the two members throws and is not cut back.
  EXPECT_THROW((void)f.query.connectionAnchorsInStorylineRange(kMain, 0, 3), RangeFailure);
}

TEST(Query, MovementRootsAreTheMovedClipsNotCarriedByOthers) {
  Fixture f(connected());
  // x3 already follows x1, so only x1 is a root; moving both would shift x3 twice. Listing x3
  // first shows that the input order does not decide.
  const ElementHandle moved[] = {f["x3"], f["x1"]};
  EXPECT_EQ(f.query.connectionMovementRoots(moved), std::vector<ElementHandle>{f["x1"]});
  const ElementHandle twice[] = {f["x1"], f["x1"]};
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)f.query.connectionMovementRoots(twice); }),
            "movement selection requires unique live connections");
  // a is a storyline member and no connection targets it, so it cannot take part in a connection
  // move.
  const ElementHandle member[] = {f["a"]};
  EXPECT_THROW((void)f.query.connectionMovementRoots(member), ArgumentFailure);
}

TEST(Query, MediaConstrainsTrimDurations) {
  Builder b;
  b.storyline("main", {"plain", "fast", "hold", "loose", "gap"})
      .clipAt("plain", 10, 10, 10, {.mediaRange = TimeRange(T(0), T(30))})
      .clipAt("fast", 0, 20, 10,
              {.retimeSegments = {RetimeSegmentDto(T(10), T(0), T(20))}, .mediaRange = TimeRange(T(0), T(100))})
      .clipAt("hold", 5, 1, 10,
              {.retimeSegments = {RetimeSegmentDto(T(10), T(5), T(0))}, .mediaRange = TimeRange(T(0), T(100))})
      .clip("loose", 10)
      .clipAt("gap", 0, 10, 10, {}, ElementStructure::gap);
  Fixture f(b);
  EXPECT_EQ(f.query.constrainMediaTrimDuration(f["plain"], 25, false), 20);  // (0 + 30 - 10) * 10 / 10
  // The flag picks the edge being trimmed. With true the clip grows backwards, so the limit is the
  // media before its source end, 20 - 0, and no longer the media after its source start.
  EXPECT_EQ(f.query.constrainMediaTrimDuration(f["plain"], 25, true), 20);   // (10 + 10 - 0) * 10 / 10
  EXPECT_EQ(f.query.constrainMediaTrimDuration(f["plain"], 15, false), 15);
  EXPECT_EQ(f.query.constrainMediaTrimDuration(f["fast"], 100, false), 50);  // 10 + 80 * 10 / 20
  // The segment covers no source time, a held frame, so a longer hold uses up no media and there
  // is no limit.
  EXPECT_EQ(f.query.constrainMediaTrimDuration(f["hold"], 1000, false), 1000);
  // This content clip has no media range and is held to its own 10 ticks, while the gap below has
  // none either and may grow to 25.
  EXPECT_EQ(f.query.constrainMediaTrimDuration(f["loose"], 25, false), 10);
  EXPECT_EQ(f.query.constrainMediaTrimDuration(f["gap"], 25, false), 25);
  // A duration of zero is refused, not raised to the smallest valid one.
  EXPECT_EQ(failure<RangeFailure>([&] { (void)f.query.constrainMediaTrimDuration(f["plain"], 0, false); }),
            "Value not in range");
}

// main: a(100) b(100) c(100), an overlap a|b from -10 for 20, a tail fade on c from -30.
Builder withTransitions() {
  Builder b;
  // The reduction of 5 pulls b to 95 and c to 195, so main ends at 295 and not 300. The effect
  // range is separate: it comes from the offset and duration given to the transition.
  b.storyline("main", {"a", "b", "c"})
      .clip("a", 100)
      .clip("b", 100)
      .clip("c", 100)
      .transition("ab", "main", "a", "b", 20, -10, Timing::overlap, {.overlapReduction = T(5)})
      .transition("end", "main", "c", std::nullopt, 30, -30, Timing::mediaHandles);
  return b;
}

TEST(Query, TransitionsAndTheirEffectRanges) {
  Fixture f(withTransitions());
  EXPECT_EQ(f.query.transitionById(TransitionId("ab"))->right(), f["b"]);
  EXPECT_EQ(f.query.transitionBefore(f["b"])->id(), TransitionId("ab"));
  EXPECT_EQ(f.query.transitionAtEnd(f["c"])->id(), TransitionId("end"));
  // a is the left side of ab, but nothing joins it to an earlier element.
  EXPECT_EQ(f.query.transitionBefore(f["a"]), std::nullopt);
  // The ab boundary is at 100; its effect covers [90, 110). The span is 295; the tail covers [265, 295).
  const auto ids = [&](std::int64_t s, std::int64_t e) {
    std::vector<std::string> out;
    for (const auto& r : f.query.transitionEffectRangesInTimeRange(kMain, s, e)) {
      out.push_back(r.transition.id().value() + "@" + std::to_string(r.start) + "-" + std::to_string(r.end));
    }
    return out;
  };
  // The full effect range is returned even when the query range covers only part of it, as the
  // query from 294 below shows.
  EXPECT_EQ(ids(0, 300), (std::vector<std::string>{"ab@90-110", "end@265-295"}));
  EXPECT_TRUE(ids(110, 200).empty());  // starts at the effect's end
  EXPECT_TRUE(ids(0, 90).empty());     // ends at the effect's start
  EXPECT_EQ(ids(294, 1000), (std::vector<std::string>{"end@265-295"}));
  // An empty interval is an error here, while the entry lookup below rejects only a start after
  // its end.
  EXPECT_EQ(failure<RangeFailure>([&] { (void)f.query.transitionEffectRangesInTimeRange(kMain, 5, 5); }),
            "invalid transition effect interval");
  // a runs to 100 and b begins at 95, so tick 97 belongs to both.
  EXPECT_EQ(f.query.storylineEntriesInLocalTimeRange(kMain, 97, 98).size(), 2U);  // a overlaps b there
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)f.query.storylineEntriesInLocalTimeRange(kMain, 5, 4); }),
            "start must not exceed end");
}

TEST(Query, StorylineSpansAndPositions) {
  Builder b;
  b.storyline("main", {"c", "s", "a"})
      .storyline("par", {"p1", "p2"}, TimeDomain::parallel)
      .storyline("sel", {"s1"}, TimeDomain::selection)
      .storyline("empty", {})
      .container("c", "par", 300)
      .container("s", "sel", 40, {.selectedChildId = ElementId("s1")})
      .clip("a", 10)
      .clip("p1", 100, {.parallelOffset = T(100)})
      .clip("p2", 200, {.parallelOffset = T(200)})
      .clip("s1", 40);
  // p1 covers [100, 200), p2 [200, 400): a fixed view from 100.
  for (auto& e : b.elements) {
    if (e.id().value() == "c") {
      e = ElementDto(e.id(), ElementStructure::container, TimeRange(T(100), T(300)), T(300),
                     {.containerStorylineId = StorylineId("par"), .containerViewMode = ContainerViewMode::fixedRange});
    }
  }
  Fixture f(b);
  // A parallel span runs from the earliest offset to the latest end, 400 - 100 = 300, so the empty
  // lead before p1 is not counted.
  EXPECT_EQ(f.query.storylineSpan(StorylineHandle(1, 1)), 300);
  // A selection storyline lasts as long as the child its container selects, here s1 with 40 ticks.
  EXPECT_EQ(f.query.storylineSpan(StorylineHandle(2, 1)), 40);
  EXPECT_EQ(f.query.storylineSpan(StorylineHandle(3, 1)), 0);
  EXPECT_EQ(f.query.storylineSpan(kMain), 350);
  EXPECT_EQ(f.query.positionOf(f["a"]), (StorylinePosition{2, 340, kMain}));
  EXPECT_EQ(f.query.storylineHandles().size(), 4U);
  EXPECT_TRUE(f.query.containsStoryline(StorylineHandle(3, 1)));
  EXPECT_FALSE(f.query.containsStoryline(StorylineHandle(3, 2)));
  EXPECT_FALSE(f.query.containsStoryline(StorylineHandle(4, 1)));
  EXPECT_EQ(f.query.storylineLength(kMain), 3);
  EXPECT_EQ(f.query.elementAt(kMain, 1), f["s"]);
  // Both calls throw, but with different types: an index past the end gives RangeFailure, while an
  // empty storyline gives IndexFailure. Callers that catch one will miss the other.
  EXPECT_THROW((void)f.query.elementAt(kMain, 3), RangeFailure);
  EXPECT_THROW((void)f.query.elementAt(StorylineHandle(3, 1), 0), IndexFailure);
  EXPECT_EQ(f.query.storylineTimeDomain(StorylineHandle(2, 1)), TimeDomain::selection);
  // For a parallel member the position carries the index and a start of 0. Its offset of 200 does
  // not appear here.
  EXPECT_EQ(f.query.positionOf(f["p2"]), (StorylinePosition{1, 0, StorylineHandle(1, 1)}));
}

// One walk of a member range gives every member the start its local context reads: across rope
// pages, after an overlap, and at a parallel storyline's offsets.
TEST(Query, MemberStartsInARangeAreTheirLocalStarts) {
  Builder b;
  std::vector<std::string> members;
  for (int i = 0; i < 300; ++i) members.push_back("m" + std::to_string(i));
  b.storyline("main", members).storyline("par", {"p1", "p2", "p3"}, TimeDomain::parallel);
  for (int i = 0; i < 300; ++i) b.clip(members[static_cast<std::size_t>(i)], 10 + i % 7);
  b.transition("t", "main", "m40", "m41", 6, -3, Timing::overlap)
      .clip("p1", 10, {.parallelOffset = T(30)})
      .clip("p2", 10, {.parallelOffset = T(0)})
      .clip("p3", 10, {.parallelOffset = T(20)});
  Fixture f(b);
  const StorylineHandle par(1, 1);
  // The ranges cover the whole storyline, a stretch that begins before the overlap at m40 and runs
  // past it, the last member alone, and parallel members from the first and from the middle.
  for (const auto& [s, start, end] :
       {std::tuple{kMain, 0, 300}, {kMain, 37, 251}, {kMain, 299, 300}, {par, 0, 3}, {par, 1, 2}}) {
    std::vector<RopeRangeEntry> expected;
    for (int i = start; i < end; ++i) {
      // Expected values are asked member by member, so the single walk is checked against an
      // independent path.
      const ElementHandle e = f.query.elementAt(s, i);
      expected.push_back({e, f.query.localContext(e).start});
    }
    EXPECT_EQ(f.query.memberStartsInStorylineRange(s, start, end), expected) << start << ", " << end;
  }
  EXPECT_TRUE(f.query.memberStartsInStorylineRange(kMain, 5, 5).empty());
  // par has three members, so an end of 4 is refused, while the empty range above simply returns
  // nothing.
  EXPECT_EQ(failure<RangeFailure>([&] { (void)f.query.memberStartsInStorylineRange(par, 2, 4); }),
            "invalid member range [2, 4)");
}

TEST(Query, AnchorPointsPickTheNearestLatestMember) {
  Builder b;
  b.storyline("main", {"a", "b", "c"})
      .storyline("par", {"p1", "p2", "p3"}, TimeDomain::parallel)
      .clip("a", 100)
      .clip("b", 100)
      .container("c", "par", 30)
      .clip("p1", 10, {.parallelOffset = T(0)})
      .clip("p2", 10, {.parallelOffset = T(20)})
      .clip("p3", 10, {.parallelOffset = T(20)});
  Fixture f(b);
  // Tick 100 is both the end of a and the start of b, and the later member wins. The result holds
  // the member, the time inside it and the time in the storyline.
  EXPECT_EQ(f.query.storylineAnchorPoint(kMain, 100, 100, 100), (StorylineAnchorPoint{f["b"], 0, 100}));
  EXPECT_EQ(f.query.storylineAnchorPoint(kMain, 40, 60, 50), (StorylineAnchorPoint{f["a"], 50, 50}));
  // main ends at 100 + 100 + 30 = 230, so no member touches a range that starts at 300.
  EXPECT_EQ(f.query.storylineAnchorPoint(kMain, 300, 400, 350), std::nullopt);
  const StorylineHandle par(1, 1);
  // 15 is 5 from p1's end and 5 from p2's and p3's start: the later start wins, then the later member.
  EXPECT_EQ(f.query.storylineAnchorPoint(par, 0, 30, 15), (StorylineAnchorPoint{f["p3"], 0, 20}));
  // The range falls in the gap between p1's end at 10 and p2's start at 20. The nearest members
  // lie outside it and are not used.
  EXPECT_EQ(f.query.storylineAnchorPoint(par, 12, 18, 15), std::nullopt);
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)f.query.storylineAnchorPoint(kMain, 10, 20, 30); }),
            "preferred attachment must lie in the closed target range");
  EXPECT_EQ(failure<StateFailure>([&] { (void)f.query.storylineAnchorPoint(StorylineHandle(9, 1), 0, 0, 0); }),
            "unknown Storyline");
}

TEST(Query, EditPointsOfSerialStorylines) {
  Builder b = withTransitions();
  b.storyline("empty", {});
  Fixture f(b);
  // An empty storyline has one edit point, at 0, with no element. Any other time is out of range.
  EXPECT_EQ(f.query.storylineEditPoint(StorylineHandle(1, 1), 0), (StorylineEditPoint{true, std::nullopt, 0, 0}));
  EXPECT_THROW((void)f.query.storylineEditPoint(StorylineHandle(1, 1), 1), RangeFailure);
  // b starts at 95 (5 ticks of overlap): a tick inside the overlap reaches the caller.
  EXPECT_THROW((void)f.query.storylineEditPoint(kMain, 97), TimelineModelException);
  // The last number is the offset inside the element: b starts at 95, so 100 gives 5 and 150 gives
  // 55.
  EXPECT_EQ(f.query.storylineEditPoint(kMain, 100), (StorylineEditPoint{true, f["b"], 1, 5}));
  EXPECT_EQ(f.query.storylineEditPoint(kMain, 150), (StorylineEditPoint{true, f["b"], 1, 55}));
  // The end of the storyline is a valid place to edit. No element lies there, and the index is one
  // past the last member.
  EXPECT_EQ(f.query.storylineEditPoint(kMain, 295), (StorylineEditPoint{true, std::nullopt, 3, 0}));
}

TEST(Query, EditPointsRefuseInexactSourceDeltas) {
  Builder b;
  b.storyline("main", {"slow"}).clipAt("slow", 0, 50, 100);
  Fixture f(b);
  // The clip plays 50 source ticks over 100, so tick 3 would need source time 1.5 and cannot be
  // split. Tick 4 gives exactly 2.
  EXPECT_FALSE(f.query.storylineEditPoint(kMain, 3).canSplit);
  EXPECT_TRUE(f.query.storylineEditPoint(kMain, 4).canSplit);
  EXPECT_EQ(f.query.sourceTimeAt(f["slow"], 4), 2);
  // The same inexact time that only clears canSplit above is an error here, since this call has to
  // return a whole tick.
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)f.query.sourceTimeAt(f["slow"], 3); }),
            "retimed source boundary is not exactly representable by this clock");
  EXPECT_THROW((void)f.query.sourceTimeAt(f["slow"], 101), RangeFailure);
}

TEST(SequenceView, NodesStayCurrentWhileTheirPagesDo) {
  Builder b = connected();
  b.storyline("other", {"o"}).clip("o", 5);
  TimelineKernel kernel = b.kernel();
  const TimelineVersionRef base = kernel.current();
  TimelineQuery q1 = base->query();
  TimelineQuery q2 = base->query();
  const auto mainNode = q1.storylineSequence(kMain);
  const auto otherNode = q1.storylineSequence(StorylineHandle(1, 1));
  ASSERT_TRUE(mainNode && otherNode);
  // Separate queries on one version must agree on a node's identity, otherwise a caller could not
  // compare nodes obtained through different queries.
  EXPECT_EQ(mainNode->identity(), q2.storylineSequence(kMain)->identity());
  EXPECT_TRUE(q1.isCurrentSequenceNode(*mainNode, false));
  // The flag chooses which sequence is meant. Members such as a are found with false, connected
  // clips such as x1 with true, and a node of one is not current in the other.
  EXPECT_FALSE(q1.isCurrentSequenceNode(*mainNode, true));
  const ElementHandle a = *q1.elementById(ElementId("a"));
  EXPECT_EQ(q1.sequencePath(a, false).size(), 1U);
  EXPECT_EQ(q1.sequencePath(a, true).size(), 0U);
  // A handle with the wrong second number yields an empty path, whereas asking for the sequence of
  // a stale storyline throws.
  EXPECT_EQ(q1.sequencePath(ElementHandle(a.slot(), 7), false).size(), 0U);
  EXPECT_EQ(q1.sequencePath(*q1.elementById(ElementId("x1")), true).size(), 1U);
  ASSERT_TRUE(q1.ownershipSequence());
  EXPECT_TRUE(q1.isCurrentOwnershipNode(*q1.ownershipSequence()));
  EXPECT_FALSE(q1.ownershipPath(a).empty());
  EXPECT_EQ(failure<StateFailure>([&] { (void)q1.storylineSequence(StorylineHandle(0, 2)); }), "unknown Storyline");

  // A version whose main rope was rebuilt: main's old node is no longer current, other's still is.
  VersionRoots roots = base->roots();
  RopeEditor editor(roots.storylineRopes, RopeEditor::kStorylineLeafCapacity);
  // This refers into the storylines map of the copied roots, so it must not be read after that map
  // is reassigned below.
  const StorylineRecord& main = *roots.storylines.find(0);
  // Changing one member's duration gives main a new root. It has to be attached to its storyline
  // before the editor is frozen, and the storyline record must then point at it.
  RopeRoot rebuilt = editor.updateDuration(main.root(), 0, 50);
  editor.attachRoot(rebuilt, kMain);
  roots.storylineRopes = editor.freeze();
  roots.storylines = roots.storylines.set(0, main.withRoot(rebuilt));
  const auto next = kernel_test::versionWith(kernel, [&](VersionRoots& r) { r = roots; });
  TimelineQuery q3 = next->query();
  EXPECT_FALSE(q3.isCurrentSequenceNode(*mainNode, false));
  // other shares the rope store with main but none of the changed pages, so a node held from the
  // older version stays valid in the newer one.
  EXPECT_TRUE(q3.isCurrentSequenceNode(*otherNode, false));
  EXPECT_TRUE(q3.isCurrentSequenceNode(*q3.storylineSequence(kMain), false));
}

}  // namespace
}  // namespace velmor::timeline
