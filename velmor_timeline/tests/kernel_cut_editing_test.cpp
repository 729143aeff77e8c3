/*
 * Tests the edits that cut, stretch or trim elements and what they do to connections, transitions
 * and containers around them. A test builds a small timeline with Builder, edits it in a
 * transaction, and reads the result from the current version's records or from an exported DTO.
 * Refused edits are often tried first in the same transaction, which shows that it stays usable
 * after a refusal. Handles are looked up in the version before the edit and still serve for the
 * same elements afterwards.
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

// The pointer leads into dto, so dto must outlive its use. A temporary export works when the
// result is read within the same expression, but the pointer must not be stored. An unknown id
// gives null.
const ConnectionDto* connectionNamed(const TimelineDto& dto, const std::string& id) {
  for (const ConnectionDto& c : dto.connections()) {
    if (c.id().value() == id) return &c;
  }
  return nullptr;
}

const TransitionDto* transitionNamed(const TimelineDto& dto, const std::string& id) {
  for (const TransitionDto& t : dto.transitions()) {
    if (t.id().value() == id) return &t;
  }
  return nullptr;
}

// Gathers an element's source start, source duration and timeline length, so that one comparison
// covers the cut on both time scales.
struct Source {
  std::int64_t start, duration, length;
  friend bool operator==(const Source&, const Source&) = default;
};
Source sourceOf(const ElementRecord& r) { return {r.sourceStart(), r.sourceDuration(), r.duration()}; }

TEST(Blade, CutsRoundTheSourceSplitAndMoveConnectionsAtOrAfterTheCut) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "b"})
                              .clipAt("a", 0, 2, 3)
                              .clip("b", 100)
                              .clip("x", 10)
                              .clip("y", 10)
                              .connect("cx", "b", "x", 40, 0)
                              .connect("cy", "b", "y", 39, 0)
                              .kernel();
  const TimelineVersionRef v = kernel.current();
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // Element a is 3 ticks long, so a cut has to leave a tick on each side: 1 and 2 are valid,
    // while 3 is its end.
    EXPECT_EQ(failure<RangeFailure>([&] { t.blade(T(3), handleOf(v, "a"), ElementId("f")); }),
              "Invalid value: Not in inclusive range 1..2: 3");
    EXPECT_EQ(modelFailure([&] { t.blade(T(1), handleOf(v, "a"), ElementId("b")); }),
              "duplicateElementId: duplicate element b");
    t.blade(T(1), handleOf(v, "a"), ElementId("a2"));
    // The connection cx sits exactly on this cut at 40 and moves to b2, where its time becomes 40
    // - 40 = 0. At 39, cy stays with b.
    t.blade(T(40), handleOf(v, "b"), ElementId("b2"));
  });
  const TimelineVersionRef now = kernel.current();
  // 1 × 2/3 rounds to 1 source tick.
  EXPECT_EQ(sourceOf(recordOf(now, "a")), (Source{0, 1, 1}));
  // The right part gets what the left part did not take, 2 - 1 = 1 source tick for its 2 timeline
  // ticks, so rounding loses no source.
  EXPECT_EQ(sourceOf(recordOf(now, "a2")), (Source{1, 1, 2}));
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"a", "a2", "b", "b2"}));
  const TimelineDto dto = kernel.exportDto();
  EXPECT_EQ(connectionNamed(dto, "cx")->anchorId().value(), "b2");
  EXPECT_EQ(connectionNamed(dto, "cx")->anchorTime(), T(0));
  EXPECT_EQ(connectionNamed(dto, "cy")->anchorId().value(), "b");
  expectConsistent(kernel);
}

// The incoming transition runs from 10 ticks before the start of e to 10 after it. A cut at 5
// falls inside, so its window must be written down as offset -10 and duration 20. A cut at 10 just
// touches its end and one at 50 is well clear, so neither adds a window.
TEST(Blade, ACutInsideATransitionGivesItAnExplicitEffectWindow) {
  struct Case {
    std::int64_t at;
    bool window;
  };
  for (const Case c : {Case{5, true}, Case{10, false}, Case{50, false}}) {
    SCOPED_TRACE(c.at);
    const TimeRange media(T(0), T(1000));
    TimelineKernel kernel = Builder{}
                                .storyline("main", {"l", "e", "r"})
                                .clipAt("l", 100, 100, 100, {.mediaRange = media})
                                .clipAt("e", 100, 100, 100, {.mediaRange = media})
                                .clipAt("r", 100, 100, 100, {.mediaRange = media})
                                .transition("in", "main", "l", "e", 20, -10, TransitionTiming::mediaHandles)
                                .transition("out", "main", "e", "r", 20, -10, TransitionTiming::mediaHandles)
                                .kernel();
    commitEdit(kernel,
               [&](TimelineTransaction& t) { t.blade(T(c.at), handleOf(kernel.current(), "e"), ElementId("f")); });
    const TimelineDto dto = kernel.exportDto();
    const TransitionDto& in = *transitionNamed(dto, "in");
    EXPECT_EQ(in.rightId()->value(), "e");
    EXPECT_EQ(in.effectWindows().size(), c.window ? 1U : 0U);
    if (c.window) {
      EXPECT_EQ(in.effectWindows()[0].boundaryOffset(), T(-10));
      EXPECT_EQ(in.effectWindows()[0].projectDuration(), T(20));
    }
    // The outgoing transition hangs on the end of e, which now belongs to the fragment f.
    const TransitionDto& out = *transitionNamed(dto, "out");
    EXPECT_EQ(out.leftId()->value(), "f");
    EXPECT_EQ(out.rightId()->value(), "r");
    expectConsistent(kernel);
  }
}

// The overlap into a container then covers the container's left part and the fragment after it.
TEST(Blade, ACutContainerUnderAnOverlapStillOpens) {
  // The cut at 10 leaves the left part of box shorter than the 30-tick transition that leads into
  // it.
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "box"})
                              .storyline("inner", {"i1"})
                              .clip("a", 100)
                              .container("box", "inner", 100)
                              .clip("i1", 100)
                              .transition("t", "main", "a", "box", 30, -15)
                              .kernel();
  commitEdit(kernel,
             [&](TimelineTransaction& t) { t.blade(T(10), handleOf(kernel.current(), "box"), ElementId("f")); });
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"a", "box", "f"}));
  expectConsistent(kernel);
}

TEST(Blade, OnlySerialMembersAreCut) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "box"})
                              .storyline("par", {"p"}, TimeDomain::parallel)
                              .clip("a", 100)
                              .container("box", "par", 50)
                              .clip("p", 50)
                              .kernel();
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  EXPECT_EQ(failure<StateFailure>([&] { t.blade(T(10), handleOf(kernel.current(), "p"), ElementId("f")); }),
            "blade currently requires a serial member");
}

TEST(Blade, BladeConnectedKeepsTheThroughEdit) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "b"})
                              .clip("a", 100)
                              .clip("b", 100)
                              .clip("x", 60)
                              .clip("z", 10)
                              .connect("cx", "a", "x", 70, 0)
                              .connect("cz", "x", "z", 50, 0)
                              .kernel();
  const TimelineVersionRef v = kernel.current();
  const auto h = [&](const char* id) { return handleOf(v, id); };
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // The connected clip x starts at 70, so its cut at 30 lies at tick 100, where b begins. An
    // offset of 1 into b would put the right half at 101 and open a hole in x, so it is refused.
    EXPECT_EQ(failure<StateFailure>([&] {
                t.bladeConnected(T(30), ConnectionId("cx"), h("b"), T(1), ConnectionId("n"), ElementId("x2"));
              }),
              "right connection does not preserve the through edit");
    EXPECT_EQ(modelFailure([&] {
                t.bladeConnected(T(30), ConnectionId("cx"), h("b"), T(0), ConnectionId("cz"), ElementId("x2"));
              }),
              "duplicateConnectionId: duplicate connection cz");
    // x spans 70..130 of the timeline; a cut at 30 is the boundary between a and b.
    t.bladeConnected(T(30), ConnectionId("cx"), h("b"), T(0), ConnectionId("n"), ElementId("x2"));
  });
  EXPECT_EQ(recordOf(kernel.current(), "x").duration(), 30);
  EXPECT_EQ(recordOf(kernel.current(), "x2").duration(), 30);
  const TimelineDto dto = kernel.exportDto();
  EXPECT_EQ(connectionNamed(dto, "n")->anchorId().value(), "b");
  EXPECT_EQ(connectionNamed(dto, "cz")->anchorId().value(), "x2");
  // The connection cz was at 50 in x, past the cut at 30, so it lies 50 - 30 = 20 into x2.
  EXPECT_EQ(connectionNamed(dto, "cz")->anchorTime(), T(20));
  expectConsistent(kernel);
}

TEST(Retime, DoublingTheSpeedHalvesTheConnectionPoints) {
  constexpr std::int64_t D = 400;
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "b"})
                              .clip("a", D)
                              .clip("b", 100)
                              .clip("x", 10)
                              .connect("cx", "a", "x", D / 2, 0)
                              .kernel();
  const ElementHandle a = handleOf(kernel.current(), "a");
  // The 400 ticks of a are played in 200, so the point of cx at 200 moves to 100 and stays over
  // the same content.
  const std::vector<RetimeSegmentDto> doubled{RetimeSegmentDto(T(D / 2), T(0), T(D))};
  commitEdit(kernel, [&](TimelineTransaction& t) { t.retimePlayback(a, doubled); });
  const ElementRecord& r = recordOf(kernel.current(), "a");
  EXPECT_EQ(r.duration(), D / 2);
  ASSERT_TRUE(r.retime());
  EXPECT_EQ(r.retime()->segments(), (std::vector<RetimeSegmentRecord>{RetimeSegmentRecord(D / 2, 0, D)}));
  EXPECT_EQ(connectionNamed(kernel.exportDto(), "cx")->anchorTime(), T(D / 4));
  expectConsistent(kernel);

  TimelineTransaction t = kernel.forkVersion(kernel.current());
  // A freeze shows one place for its whole length, so the connection at that place could sit on
  // any of the 50 ticks.
  const std::vector<RetimeSegmentDto> freeze{RetimeSegmentDto(T(50), T(D / 4), T(0))};
  EXPECT_EQ(modelFailure([&] { t.retimePlayback(a, freeze); }),
            "invalidConnectionPoint: frozen playback has no unique connection point");
  // After the first retime a is 200 long and cx sits at 100. This warp plays 0 to 200 in 100 ticks
  // and then runs back, so it passes 100 twice, at ticks 50 and 150, and the connection has no
  // single new point.
  const std::vector<RetimeSegmentDto> thereAndBack{RetimeSegmentDto(T(100), T(0), T(D / 2)),
                                                   RetimeSegmentDto(T(100), T(D / 2), T(-D / 2))};
  EXPECT_EQ(modelFailure([&] { t.retimePlayback(a, thereAndBack); }),
            "invalidConnectionPoint: playback warp must retain a unique connection point");
  const std::vector<RetimeSegmentDto> outside{RetimeSegmentDto(T(10), T(0), T(D))};
  EXPECT_EQ(failure<RangeFailure>([&] { t.retimePlayback(a, outside); }),
            "playback warp leaves the previous clip range");
}

TEST(Retime, RetimeMapsOffsetsAndPayloads) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "box"})
                              .storyline("par", {"p", "q"}, TimeDomain::parallel)
                              .clipAt("a", 0, 200, 100)
                              .container("box", "par", 100)
                              .clip("p", 50)
                              .clipAt("q", 0, 50, 50, {.parallelOffset = T(50)})
                              .kernel();
  const TimelineVersionRef v = kernel.current();
  commitEdit(kernel, [&](TimelineTransaction& t) {
    EXPECT_EQ(modelFailure([&] {
                const std::vector<RetimeSegmentDto> tooLong{RetimeSegmentDto(T(101), T(0), T(200))};
                t.setRetimeMap(handleOf(v, "a"), tooLong);
              }),
              "invalidDuration: retime project duration must equal element duration");
    // The project lengths add up to 50 + 50 = 100, the length of a, and the source to 50 + 150 =
    // 200. The first half plays at normal speed and the second at three times that.
    const std::vector<RetimeSegmentDto> twoRates{RetimeSegmentDto(T(50), T(0), T(50)),
                                                 RetimeSegmentDto(T(50), T(50), T(150))};
    t.setRetimeMap(handleOf(v, "a"), twoRates);
    EXPECT_EQ(failure<StateFailure>([&] { t.setRetimeMap(handleOf(v, "box"), twoRates); }),
              "container retime requires contextual instance mapping");
    EXPECT_EQ(failure<StateFailure>([&] { t.setParallelOffset(handleOf(v, "a"), T(5)); }),
              "parallelOffset is invalid in a serial Storyline");
    // With its 50 ticks starting at 70, q now ends at 120, and that is the span box takes on
    // below.
    t.setParallelOffset(handleOf(v, "q"), T(70));
    t.setPayloadRef(handleOf(v, "p"), PayloadRef("doc"));
  });
  const TimelineVersionRef now = kernel.current();
  EXPECT_EQ(recordOf(now, "a").retime()->segments().size(), 2U);
  // The follow-definition container takes the definition's new span.
  EXPECT_EQ(recordOf(now, "box").duration(), 120);
  EXPECT_EQ(recordOf(now, "p").payloadRef(), PayloadRef("doc"));
  expectConsistent(kernel);

  commitEdit(kernel, [&](TimelineTransaction& t) {
    // The 120 ticks of box are played in 60. A retimed container is switched to a fixed view range
    // and counted in the roots, so both are checked along with the new length.
    const std::vector<RetimeSegmentDto> map{RetimeSegmentDto(T(60), T(0), T(120))};
    t.setContainerRetimeMap(handleOf(v, "box"), map);
  });
  EXPECT_EQ(recordOf(kernel.current(), "box").duration(), 60);
  EXPECT_EQ(recordOf(kernel.current(), "box").containerViewMode(), ContainerViewMode::fixedRange);
  EXPECT_EQ(kernel.current()->roots().retimedContainerCount, 1);
  expectConsistent(kernel);
}

TEST(Retime, ConnectEditAppendsAndLinksInOneStep) {
  TimelineKernel kernel = Builder{}.storyline("main", {"a"}).clip("a", 100).kernel();
  const ElementHandle a = handleOf(kernel.current(), "a");
  commitEdit(kernel, [&](TimelineTransaction& t) {
    EXPECT_EQ(
        modelFailure([&] { t.connectEdit(a, T(101), ConnectionId("c"), clipDto("x", 10), ConnectionSide::above); }),
        "invalidConnectionPoint: connection point is outside an endpoint");
    // The length of the anchor, 100, is still a valid point, while 101 is not. This edit uses the
    // same ids as the refused one, so it would fail as a duplicate if the refusal had left the
    // clip or the connection behind.
    t.connectEdit(a, T(100), ConnectionId("c"), clipDto("x", 10), ConnectionSide::below, T(10));
  });
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(connectionNamed(kernel.exportDto(), "c")->side(), ConnectionSide::below);
  expectConsistent(kernel);
}

TEST(Trims, EdgesCutTheSourceUnderThem) {
  struct Case {
    const char* name;
    std::function<void(TimelineTransaction&, ElementHandle)> trim;
    Source expected;
  };
  // Trimming the start to 60 drops the first 40 source ticks, so the source begins at 40. Trimming
  // the end keeps the source start at 0.
  const std::vector<Case> cases = {
      {"start to 60", [](TimelineTransaction& t, ElementHandle h) { t.rippleTrimStart(h, T(60)); }, {40, 60, 60}},
      {"end to 60", [](TimelineTransaction& t, ElementHandle h) { t.rippleTrim(h, T(60)); }, {0, 60, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineKernel kernel = Builder{}.storyline("main", {"a", "b"}).clip("a", 100).clip("b", 100).kernel();
    commitEdit(kernel, [&](TimelineTransaction& t) { c.trim(t, handleOf(kernel.current(), "a")); });
    EXPECT_EQ(sourceOf(recordOf(kernel.current(), "a")), c.expected);
    expectConsistent(kernel);
  }
  TimelineKernel kernel = Builder{}.storyline("main", {"a"}).clipAt("a", 0, 2, 3).kernel();
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  const ElementHandle a = handleOf(kernel.current(), "a");
  // Element a plays 2 source ticks in 3, so a length of 4 would need about 8/3 source ticks, more
  // than its media holds.
  EXPECT_EQ(modelFailure([&] { t.rippleTrim(a, T(4)); }),
            "invalidDuration: source range must be contained by mediaRange");
  t.rippleTrim(a, T(2));
  // The result is read from the finished preview, without publishing it.
  EXPECT_EQ(t.finishPreview()->sharedQuery().element(a).sourceDuration(), 1);  // 4/3 rounds to 1
}

TEST(Trims, LeadingEdgesKeepConnectedClipsOverTheirContent) {
  const auto anchorsOf = [](const TimelineKernel& k) {
    const TimelineDto dto = k.exportDto();
    std::vector<RationalTime> out;
    for (const char* id : {"cx", "cy", "cz"}) out.push_back(connectionNamed(dto, id)->anchorTime());
    return out;
  };
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a"})
                              .clipAt("a", 50, 100, 100, {.mediaRange = TimeRange(T(0), T(500))})
                              .clip("x", 10)
                              .clip("y", 10)
                              .clip("z", 10)
                              .connect("cx", "a", "x", 30, 0)
                              .connect("cy", "a", "y", 90, 0)
                              .connect("cz", "a", "z", 10, 0)
                              .kernel();
  const ElementHandle a = handleOf(kernel.current(), "a");
  struct Step {
    std::int64_t duration;
    std::vector<RationalTime> anchors;
  };
  // Cut 20 off the front (a point in the cut part goes to the new start), then lengthen by 40.
  for (const Step& step : {Step{80, {T(10), T(70), T(0)}}, Step{120, {T(50), T(110), T(40)}}}) {
    SCOPED_TRACE(step.duration);
    // Shortening from 100 to 80 subtracts 20 from the points: 30 and 90 become 10 and 70, and 10
    // stops at 0. Lengthening to 120 adds 40 to each. The point that stopped at 0 therefore ends
    // at 40, not at the 30 it would have without the stop.
    commitEdit(kernel, [&](TimelineTransaction& t) { t.rippleTrimStart(a, T(step.duration)); });
    EXPECT_EQ(anchorsOf(kernel), step.anchors);
    expectConsistent(kernel);
    const TimelineKernel reopened = TimelineKernel::importDto(kernel.exportDto());
    EXPECT_EQ(anchorsOf(reopened), step.anchors);
    expectConsistent(reopened);
  }
  // Undo returns to the stored versions instead of reversing the arithmetic, so the point that had
  // stopped at 0 is back at 10 after the second undo.
  kernel.undo();
  EXPECT_EQ(anchorsOf(kernel), (std::vector<RationalTime>{T(10), T(70), T(0)}));
  kernel.undo();
  EXPECT_EQ(anchorsOf(kernel), (std::vector<RationalTime>{T(30), T(90), T(10)}));
  expectConsistent(kernel);
}

TEST(Trims, ConnectedLeadingEdgesKeepTheTrailingEdgeInPlace) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a"})
                              .clip("a", 100)
                              .clipAt("x", 0, 50, 50, {.mediaRange = TimeRange(T(0), T(50))})
                              .connect("cx", "a", "x", 20, 10)
                              .kernel();
  const ElementHandle x = handleOf(kernel.current(), "x");
  commitEdit(kernel, [&](TimelineTransaction& t) {
    EXPECT_EQ(failure<StateFailure>([&] { t.rippleTrimStart(x, T(40)); }),
              "use trimConnectedStart for a connected leading edge");
    // x runs 10..60 on the timeline; shortening by 25 moves its start to 35 and keeps its end.
    t.trimConnectedStart(x, T(25));
  });
  const TimelineDto dto = kernel.exportDto();
  const ConnectionDto& c = *connectionNamed(dto, "cx");
  // The cut removes 25 ticks from the front of x, including its connection point at 10. The point
  // moves to the new start of x, and the anchor time has to become 35 so that the end stays at 35
  // + 25 = 60.
  EXPECT_EQ(c.targetTime(), T(0));
  EXPECT_EQ(c.anchorTime(), T(35));
  EXPECT_EQ(sourceOf(recordOf(kernel.current(), "x")), (Source{25, 25, 25}));
  expectConsistent(kernel);
}

TEST(InsertEditAtTime, PadsBladesOrInsertsOnABoundary) {
  struct Case {
    std::int64_t time;
    std::vector<std::string> order;
    std::int64_t gap;
  };
  // The timeline is 200 long. Time 200 appends, 201 first fills one tick with a gap, 100 is the
  // boundary between a and b, and 30 cuts a and puts the new clip between its halves. The split
  // and gap ids are passed each time but used just where needed.
  const std::vector<Case> cases = {
      {200, {"a", "b", "new"}, 0},
      {201, {"a", "b", "gap", "new"}, 1},
      {100, {"a", "new", "b"}, 0},
      {30, {"a", "new", "split", "b"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    TimelineKernel kernel = Builder{}.storyline("main", {"a", "b"}).clip("a", 100).clip("b", 100).kernel();
    const StorylineHandle main = storylineOf(kernel.current(), "main");
    commitEdit(kernel, [&](TimelineTransaction& t) {
      t.insertEditAtTime(clipDto("new", 10), ElementId("split"), T(c.time), ElementId("gap"), main);
    });
    EXPECT_EQ(members(kernel, "main"), c.order);
    if (c.gap > 0) {
      EXPECT_EQ(recordOf(kernel.current(), "gap").duration(), c.gap);
    }
    expectConsistent(kernel);
  }
  TimelineKernel kernel = Builder{}.storyline("main", {"a"}).clip("a", 100).kernel();
  const StorylineHandle main = storylineOf(kernel.current(), "main");
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  // Past the end at 100 the gap id is used, and inside a at 50 the split id is. Each clashes here
  // with the new clip's own id, so both paths must notice a duplicate within a single edit.
  EXPECT_EQ(
      modelFailure([&] { t.insertEditAtTime(clipDto("new", 10), ElementId("s"), T(150), ElementId("new"), main); }),
      "duplicateElementId: duplicate element new");
  EXPECT_EQ(
      modelFailure([&] { t.insertEditAtTime(clipDto("new", 10), ElementId("new"), T(50), ElementId("g"), main); }),
      "duplicateElementId: duplicate element new");
  EXPECT_EQ(failure<RangeFailure>(
                [&] { t.insertEditAtTime(clipDto("new", 10), ElementId("s"), T(-1), ElementId("g"), main); }),
            "must not be negative");
  // The refusals happened in an open transaction, so the published version still holds just a.
  EXPECT_EQ(members(kernel, "main"), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace velmor::timeline
