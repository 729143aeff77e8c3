#include <climits>
#include <functional>

#include <gtest/gtest.h>

#include "kernel_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::timeline {
namespace {

using kernel_test::Builder;
using kernel_test::curve;
using kernel_test::importOutcome;
using kernel_test::T;
using I = ParameterInterpolation;
using Timing = TransitionTiming;

constexpr std::int64_t kMax = INT64_MAX;

// main: a(100) b(100).
Builder two() {
  Builder b;
  b.storyline("main", {"a", "b"}).clip("a", 100).clip("b", 100);
  return b;
}

struct FailureCase {
  const char* name;
  std::function<Builder()> build;
  std::string outcome;
};

class ImportFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ImportFailure, IsReportedWithItsCodeAndMessage) {
  EXPECT_EQ(importOutcome(GetParam().build().dto()), GetParam().outcome);
}

const FailureCase kFailures[] = {
    {"01_duplicateStoryline_beforeUnknownPrimary",
     [] {
       Builder b;
       b.primary = "nope";
       return b.storyline("s", {}).storyline("s", {});
     },
     "duplicateStorylineId: duplicate storyline s"},
    {"02_unknownPrimary", [] { return Builder{}.storyline("x", {}); },
     "unknownStoryline: unknown primary Storyline main"},
    {"03_duplicateElement", [] { return two().clip("a", 5); }, "duplicateElementId: duplicate element a"},
    {"04_durationNotPositive", [] { return Builder{}.storyline("main", {"a"}).clipAt("a", 0, 0, 0); },
     "invalidDuration: duration must be positive"},
    {"04_durationNotOnTheClock",
     [] {
       Builder b;
       b.storyline("main", {"a"});
       b.elements.emplace_back(ElementId("a"), ElementStructure::content, TimeRange(T(0), T(10)), RationalTime(1, 11));
       return b;
     },
     "ArgumentFailure: is not exactly representable by this timeline clock"},
    {"04_durationOutsideTicks",
     [] {
       Builder b;
       b.storyline("main", {"a"});
       b.elements.emplace_back(ElementId("a"), ElementStructure::content, TimeRange(T(0), T(10)),
                               RationalTime(kMax, 1));
       return b;
     },
     "RangeFailure: time converts outside signed 64-bit tick range"},
    {"05_mediaDurationNotPositive",
     [] { return Builder{}.storyline("main", {"a"}).clip("a", 10, {.mediaRange = TimeRange(T(0), T(0))}); },
     "invalidDuration: mediaRange.duration must be positive"},
    {"07_sourceEndOverflows", [] { return Builder{}.storyline("main", {"a"}).clipAt("a", kMax, 10, 10); },
     "tickOverflow: timeline arithmetic overflows signed 64-bit ticks"},
    {"07_mediaEndOverflows",
     [] {
       return Builder{}
           .storyline("main", {"a"})
           .clipAt("a", kMax - 10, 10, 10, {.mediaRange = TimeRange(T(kMax - 10), T(20))});
     },
     "tickOverflow: timeline arithmetic overflows signed 64-bit ticks"},
    {"08_sourceOutsideMedia",
     [] { return Builder{}.storyline("main", {"a"}).clip("a", 31, {.mediaRange = TimeRange(T(0), T(30))}); },
     "invalidDuration: source range must be contained by mediaRange"},
    {"09_sourceExtendableWithMedia",
     [] {
       return Builder{}
           .storyline("main", {"a"})
           .clip("a", 10, {.mediaRange = TimeRange(T(0), T(30)), .sourceExtendable = true});
     },
     "invalidDuration: only content without finite mediaRange can declare sourceExtendable"},
    {"09_sourceExtendableGap",
     [] {
       return Builder{}
           .storyline("main", {"g"})
           .clipAt("g", 0, 10, 10, {.sourceExtendable = true}, ElementStructure::gap);
     },
     "invalidDuration: only content without finite mediaRange can declare sourceExtendable"},
    {"10_gapWithParameters",
     [] {
       return Builder{}
           .storyline("main", {"g"})
           .clipAt("g", 0, 10, 10, {.parameters = {curve("x", {ParameterKeyframeDto(T(0), 1.0, I::linear)})}},
                   ElementStructure::gap);
     },
     "ArgumentFailure: gap has no parameter source"},
    {"11_retimeDurationMismatch",
     [] {
       return Builder{}
           .storyline("main", {"a"})
           .clip("a", 10, {.retimeSegments = {RetimeSegmentDto(T(9), T(0), T(9))}});
     },
     "invalidDuration: retime project duration must equal element duration"},
    {"12_unknownContainerStoryline", [] { return Builder{}.storyline("main", {"c"}).container("c", "nope", 10); },
     "unknownStoryline: unknown container Storyline nope"},
    {"13_unknownSelectedChild_beforeFixedViewCheck",
     [] {
       return Builder{}
           .storyline("main", {"a"})
           .clip("a", 10, {.containerViewMode = ContainerViewMode::fixedRange, .selectedChildId = ElementId("ghost")});
     },
     "invalidSelection: unknown selected child ghost"},
    {"14_fixedViewWithoutContainer",
     [] {
       return Builder{}.storyline("main", {"a"}).clip("a", 10, {.containerViewMode = ContainerViewMode::fixedRange});
     },
     "invalidContainer: non-container a cannot have a fixed definition view"},
    {"15_duplicateParameter",
     [] { return Builder{}.storyline("main", {"a"}).clip("a", 10, {.parameters = {curve("x", {}), curve("x", {})}}); },
     "ArgumentFailure: duplicate parameter id"},
    {"16_gainNotAdditive",
     [] {
       return Builder{}
           .storyline("main", {"a"})
           .clip("a", 10,
                 {.inheritedAudioGain = AudioGainEnvelopeDto({curve("x", {})}, {}, {}, T(0), RationalTime(1, 1))});
     },
     "StateFailure: only audio dB parameters have an additive composition"},
    {"17_selectionWithoutChild",
     [] {
       return Builder{}
           .storyline("main", {"c"})
           .storyline("sel", {"s1"}, TimeDomain::selection)
           .container("c", "sel", 10)
           .clip("s1", 10);
     },
     "invalidSelection: c requires an selected child"},
    {"18_selectionDurationMismatch",
     [] {
       return Builder{}
           .storyline("main", {"c"})
           .storyline("sel", {"s1"}, TimeDomain::selection)
           .container("c", "sel", 11, {.selectedChildId = ElementId("s1")})
           .clip("s1", 10);
     },
     "invalidSelection: c duration must equal its selected child"},
    {"19_synchronizedRangeUncovered",
     [] {
       return Builder{}
           .storyline("main", {"c"})
           .storyline("sync", {"y"}, TimeDomain::synchronizedSelection)
           .clipAt("c", 9, 10, 10, {.containerStorylineId = StorylineId("sync"), .selectedChildId = ElementId("y")},
                   ElementStructure::container)
           .clip("y", 20, {.parallelOffset = T(10)});
     },
     "invalidSelection: c selected child does not cover its synchronized range"},
    {"20_unknownMember", [] { return Builder{}.storyline("main", {"a", "zz"}).clip("a", 10); },
     "unknownElement: unknown Storyline member zz"},
    {"21_offsetOutsideOffsetDomain_evenInParallelPrimary",
     [] {
       Builder b;
       return b.storyline("main", {"a"}, TimeDomain::parallel).clip("a", 10, {.parallelOffset = T(5)});
     },
     "invalidContainer: parallel offset is only valid in an offset time domain"},
    {"22_selectedChildOutsideDefinition",
     [] {
       return Builder{}
           .storyline("main", {"c", "s1"})
           .storyline("sel", {}, TimeDomain::selection)
           .container("c", "sel", 10, {.selectedChildId = ElementId("s1")})
           .clip("s1", 10);
     },
     "invalidSelection: c selected child is outside its definition"},
    {"23_endpointsNotAdjacent", [] { return two().transition("t", "main", "b", "a", 10, -5); },
     "invalidTransition: transition t endpoints are not adjacent"},
    {"23_unknownStoryline", [] { return two().transition("t", "nope", "a", "b", 10, -5); },
     "invalidTransition: transition t endpoints are not adjacent"},
    {"24_nonserial",
     [] {
       Builder b;
       return b.storyline("main", {"a", "b"}, TimeDomain::parallel)
           .clip("a", 10)
           .clip("b", 10)
           .transition("t", "main", "a", "b", 5, 0);
     },
     "invalidTransition: nonserial definitions cannot contain serial transitions"},
    {"25_transitionDuration", [] { return two().transition("t", "main", "a", "b", 0, 0); },
     "invalidDuration: transition duration must be positive"},
    {"26_phaseExceedsEffect",
     [] { return two().transition("t", "main", "a", "b", 10, -5, Timing::overlap, {.effectDuration = T(5)}); },
     "invalidTransition: implicit transition phase exceeds effect duration"},
    {"27_windowsDoNotCover",
     [] {
       return two().transition("t", "main", "a", "b", 10, -5, Timing::overlap,
                               {.effectWindows = {TransitionEffectWindowDto(T(-5), T(4))}});
     },
     "invalidTransition: transition windows must cover duration and start at startOffset"},
    {"28_reductionWithMediaHandles",
     [] { return two().transition("t", "main", "a", "b", 10, -5, Timing::mediaHandles, {.overlapReduction = T(1)}); },
     "invalidTransition: transition overlap reduction is invalid for its timing mode"},
    {"29_rightCoverageOverflows",
     [] {
       return Builder{}
           .storyline("main", {"a", "b", "c"})
           .clip("a", 100)
           .clip("b", 1)
           .clip("c", kMax)
           .transition("t", "main", "a", "b", 10, -10);
     },
     "tickOverflow: timeline arithmetic overflows signed 64-bit ticks"},
    {"30_startOffsetOutside", [] { return two().transition("t", "main", "a", "b", 10, 1); },
     "invalidTransition: transition startOffset must be inside [-duration, 0]"},
    {"30_blackBoundaryWithOverlap", [] { return two().transition("t", "main", std::nullopt, "a", 10, 0); },
     "invalidTransition: black boundary must fade inside its real endpoint without span reduction"},
    {"31_duplicateTransitionId",
     [] {
       return Builder{}
           .storyline("main", {"a", "b", "c"})
           .clip("a", 100)
           .clip("b", 100)
           .clip("c", 100)
           .transition("t", "main", "a", "b", 10, -5)
           .transition("t", "main", "b", "c", 10, -5);
     },
     "duplicateTransitionId: duplicate transition t"},
    {"31_sameBoundary",
     [] { return two().transition("t", "main", "a", "b", 10, -5).transition("u", "main", "a", "b", 10, -5); },
     "duplicateTransitionId: duplicate transition u"},
    {"32_fragmentCrossesBoundary",
     [] {
       return Builder{}
           .storyline("main", {"a", "b", "c", "d"})
           .clip("a", 100)
           .clip("b", 10)
           .clip("c", 100)
           .clip("d", 100)
           .transition("t", "main", "a", "b", 30, -25)
           .transition("u", "main", "b", "c", 5, -5);
     },
     "invalidTransition: fragmented transition t crosses another boundary"},
    {"33_syncIntervalOverflows",
     [] {
       return Builder{}
           .storyline("main", {"c"})
           .storyline("par", {"p"}, TimeDomain::parallel)
           .container("c", "par", 10)
           .clip("p", 10, {.parallelOffset = T(kMax - 5)});
     },
     "tickOverflow: timeline arithmetic overflows signed 64-bit ticks"},
    {"35_windowBeforeStoryline",
     [] {
       return Builder{}
           .storyline("main", {"a"})
           .clip("a", 100)
           .transition("t", "main", std::nullopt, "a", 10, -1, Timing::mediaHandles,
                       {.effectWindows = {TransitionEffectWindowDto(T(-1), T(10))}});
     },
     "invalidTransition: transition effect window leaves its Storyline project range"},
    {"36_retimedFollowView",
     [] {
       return Builder{}
           .storyline("main", {"c"})
           .storyline("def", {"x"})
           .container("c", "def", 10, {.retimeSegments = {RetimeSegmentDto(T(10), T(0), T(10))}})
           .clip("x", 10);
     },
     "invalidContainer: retimed container view c must be marked fixed"},
    {"37_fullViewShort",
     [] { return Builder{}.storyline("main", {"c"}).storyline("def", {"x"}).container("c", "def", 9).clip("x", 10); },
     "invalidContainer: full container view c must equal its child span"},
    {"38_fixedViewPastParallelEnd",
     [] {
       return Builder{}
           .storyline("main", {"c"})
           .storyline("par", {"p"}, TimeDomain::parallel)
           .container("c", "par", 11, {.containerViewMode = ContainerViewMode::fixedRange})
           .clip("p", 10);
     },
     "invalidContainer: fixed container view c is outside its child span"},
    {"39_containerHandleOutsideSelection",
     [] {
       return Builder{}
           .storyline("main", {"a", "c"})
           .storyline("sel", {"s"}, TimeDomain::selection)
           .clip("a", 100, {.mediaRange = TimeRange(T(0), T(200))})
           .container("c", "sel", 40, {.selectedChildId = ElementId("s")})
           .clip("s", 40)
           .transition("t", "main", "a", "c", 10, -5, Timing::mediaHandles);
     },
     "invalidTransition: insufficient source handles for transition"},
    {"40_duplicateConnection",
     [] { return two().clip("x", 5).clip("y", 5).connect("k", "a", "x", 0, 0).connect("k", "a", "y", 0, 0); },
     "duplicateConnectionId: duplicate connection k"},
    {"41_unknownEndpoint", [] { return two().connect("k", "a", "ghost", 0, 0); },
     "unknownElement: unknown connection endpoint k"},
    {"42_pointOutside", [] { return two().clip("x", 5).connect("k", "a", "x", 101, 0); },
     "invalidConnectionPoint: connection k point is outside an endpoint"},
    {"43_secondConnectionToTarget",
     [] { return two().clip("x", 5).connect("k", "a", "x", 0, 0).connect("l", "b", "x", 0, 0); },
     "multipleOwners: connection target x has multiple owners"},
    {"44_memberIsAlsoTarget", [] { return two().connect("k", "a", "b", 0, 0); },
     "multipleOwners: connection target ElementHandle(1:1) has multiple owners"},
    {"44_elementInTwoStorylines", [] { return two().storyline("other", {"a"}); },
     "multipleOwners: element a has multiple owners"},
    {"44_primaryAsDefinition", [] { return Builder{}.storyline("main", {"c"}).container("c", "main", 10); },
     "multipleOwners: Storyline main has multiple canonical owners"},
    {"44_definitionCycle",
     [] {
       return Builder{}
           .storyline("main", {})
           .storyline("A", {"ca"})
           .storyline("B", {"cb"})
           .container("ca", "B", 10)
           .container("cb", "A", 10);
     },
     "structuralCycle: container definition references contain a cycle"},
    {"44_connectionCycle",
     [] { return two().clip("x", 5).clip("y", 5).connect("k", "x", "y", 0, 0).connect("l", "y", "x", 0, 0); },
     "structuralCycle: ownership graph contains a cycle"},
    {"44_unownedElement", [] { return two().clip("loose", 5); },
     "unreachableNode: ownership graph contains an unowned node"},
    {"45_reachOverflows", [] { return two().clip("x", kMax).connect("k", "a", "x", 10, 0); },
     "tickOverflow: timeline arithmetic overflows signed 64-bit ticks"},
};

INSTANTIATE_TEST_SUITE_P(Kernel, ImportFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Import, AcceptsTheBoundaryCasesOfItsChecks) {
  const struct {
    const char* name;
    Builder b;
  } accepted[] = {
      {"source ends at media end",
       Builder{}.storyline("main", {"a"}).clip("a", 30, {.mediaRange = TimeRange(T(0), T(30))})},
      {"extendable content without media",
       Builder{}.storyline("main", {"a"}).clip("a", 30, {.sourceExtendable = true})},
      {"free storyline", two().storyline("free", {"f"}).clip("f", 5)},
      {"inner overlap at startOffset 0", two().transition("t", "main", "a", "b", 10, 0)},
      {"inner overlap at startOffset -duration", two().transition("t", "main", "a", "b", 10, -10)},
      {"fade in from black over the whole member",
       Builder{}
           .storyline("main", {"a"})
           .clip("a", 10)
           .transition("t", "main", std::nullopt, "a", 10, 0, Timing::mediaHandles)},
      {"connection at the anchor's end", two().clip("x", 5).connect("k", "a", "x", 100, 5)},
      {"empty followDefinition definition",
       Builder{}.storyline("main", {"c"}).storyline("def", {}).container("c", "def", 7)},
      {"fixed view past a serial definition's end",
       Builder{}
           .storyline("main", {"c"})
           .storyline("def", {"x"})
           .container("c", "def", 50, {.containerViewMode = ContainerViewMode::fixedRange})
           .clip("x", 10)},
      {"handle next to a serial container", Builder{}
                                                .storyline("main", {"a", "c"})
                                                .storyline("def", {"x"})
                                                .clip("a", 100, {.mediaRange = TimeRange(T(0), T(200))})
                                                .container("c", "def", 10)
                                                .clip("x", 10)
                                                .transition("t", "main", "a", "c", 40, -35, Timing::mediaHandles)},
  };
  for (const auto& c : accepted) EXPECT_EQ(importOutcome(c.b.dto()), "imported") << c.name;
}

TEST(Import, MediaHandleTransitionsNeedSourceBeyondTheEdges) {
  // a shows [50, 150) of [0, 200): 50 ticks of handle before and after.
  const auto withHandle = [](std::int64_t leftMediaEnd, std::int64_t rightMediaStart) {
    return Builder{}
        .storyline("main", {"a", "b"})
        .clipAt("a", 50, 100, 100, {.mediaRange = TimeRange(T(0), T(leftMediaEnd))})
        .clipAt("b", 50, 100, 100, {.mediaRange = TimeRange(T(rightMediaStart), T(200 - rightMediaStart))})
        .transition("t", "main", "a", "b", 20, -10, Timing::mediaHandles);
  };
  EXPECT_EQ(importOutcome(withHandle(160, 40).dto()), "imported");
  EXPECT_EQ(importOutcome(withHandle(159, 40).dto()), "invalidTransition: insufficient source handles for transition");
  EXPECT_EQ(importOutcome(withHandle(160, 41).dto()), "invalidTransition: insufficient source handles for transition");
  const auto unbounded = two().transition("t", "main", "a", "b", 20, -10, Timing::mediaHandles);
  EXPECT_EQ(importOutcome(unbounded.dto()), "invalidTransition: media-handle transition requires known source bounds");
  const auto halfSpeed = Builder{}
                             .storyline("main", {"a", "b"})
                             .clipAt("a", 0, 50, 100, {.mediaRange = TimeRange(T(0), T(200))})
                             .clip("b", 100, {.mediaRange = TimeRange(T(0), T(200))})
                             .transition("t", "main", "a", "b", 20, -11, Timing::mediaHandles);
  EXPECT_EQ(importOutcome(halfSpeed.dto()),
            "invalidTransition: transition source handle is not exactly representable in ticks");
}

TEST(Import, BuildsDefinitionsInstancesAndTransitionAdjustments) {
  Builder b;
  b.storyline("main", {"c1", "c2", "c3", "k1", "k2", "k3", "a", "b", "g", "m"})
      .storyline("def", {"x"})
      .storyline("sel", {"s1", "s2"}, TimeDomain::selection);
  b.container("c1", "def", 10).container("c2", "def", 10).container("c3", "def", 10).clip("x", 10);
  b.container("k1", "sel", 10, {.selectedChildId = ElementId("s2")})
      .container("k2", "sel", 10, {.selectedChildId = ElementId("s1")})
      .container("k3", "sel", 10, {.selectedChildId = ElementId("s2")})
      .clip("s1", 10)
      .clip("s2", 10);
  b.clip("a", 100, {.mediaRange = TimeRange(T(0), T(300))})
      .clip("b", 100, {.mediaRange = TimeRange(T(0), T(300))})
      .clip("g", 100)
      .clip("m", 100);
  b.transition("over", "main", "a", "b", 10, -5).transition("handles", "main", "b", "g", 10, 0, Timing::mediaHandles);
  b.transition("zero", "main", "g", "m", 10, -5, Timing::overlap, {.overlapReduction = T(0)});
  const TimelineKernel kernel = b.kernel();
  TimelineQuery q = kernel.current()->query();
  const auto handle = [&](const char* id) { return *q.elementById(ElementId(id)); };

  const auto& def = q.storyline(StorylineHandle(1, 1));
  EXPECT_EQ(def.owner(), handle("c1"));
  ASSERT_TRUE(def.additionalInstances());
  EXPECT_EQ(def.additionalInstances()->length(), 2);
  EXPECT_EQ(q.definitionInstances(StorylineHandle(1, 1)),
            (std::vector<ElementHandle>{handle("c1"), handle("c2"), handle("c3")}));
  const auto& sel = q.storyline(StorylineHandle(2, 1));
  EXPECT_EQ(sel.owner(), handle("k1"));
  EXPECT_EQ(sel.alternativeInstanceCount(), 3);
  EXPECT_FALSE(sel.additionalInstances());
  ASSERT_TRUE(sel.alternativeSelections());
  EXPECT_EQ(sel.alternativeSelections()->length(), 2);

  const RopeRoot& root = q.storyline(StorylineHandle(0, 1)).root();
  const auto adjustmentOf = [&](const char* id) {
    const auto at = q.positionOf(handle(id));
    std::int64_t index = at.index;
    const RopePage* page = root.get();
    while (!page->isLeaf()) {
      const RopeBranch& branch = asBranch(*page);
      if (index < branch.leftCount()) {
        page = branch.left().get();
      } else {
        index -= branch.leftCount();
        page = branch.right().get();
      }
    }
    return asLeaf(*page).adjustment(index);
  };
  EXPECT_EQ(adjustmentOf("a"), 0);
  EXPECT_EQ(adjustmentOf("b"), 10);  // overlap: its reduction
  EXPECT_EQ(adjustmentOf("g"), -1);  // media handles
  EXPECT_EQ(adjustmentOf("m"), -1);  // explicit reduction 0
}

TEST(Import, FirstVersionHasEveryRoot) {
  const TimelineKernel kernel = kernel_test::richTimeline().kernel();
  const TimelineVersion& v = *kernel.current();
  EXPECT_EQ(v.revision(), 0);
  EXPECT_EQ(kernel.nextRevision(), 1);
  EXPECT_FALSE(v.preview());
  EXPECT_EQ(v.connectionCount(), 3);
  EXPECT_EQ(v.transitionCount(), 3);
  EXPECT_EQ(v.roots().storylineCount, 4);
  EXPECT_EQ(v.roots().retimedContainerCount, 0);
  // x1's chain reaches from 10 to 30 on a; x3 hangs 5 after x1's start.
  EXPECT_EQ(v.roots().largestReachEnd, 30);
  EXPECT_EQ(v.roots().smallestReachStart, -5);
  TimelineQuery q = v.query();
  // x3 hangs on x1, which hangs on a member of main: both are ordered in main.
  EXPECT_EQ(q.connectionsInSemanticOrder(StorylineHandle(0, 1), ConnectionSide::above).size(), 2U);
  EXPECT_EQ(kernel.id(), SequenceId("seq"));
  EXPECT_EQ(kernel.name(), "Timeline");
}

TEST(Import, TimelineWithoutTransitionsOrConnectionsHasEmptyTables) {
  const TimelineKernel kernel = two().kernel();
  const VersionRoots& r = kernel.current()->roots();
  EXPECT_EQ(r.transitionBoundaries.length(), 0);
  EXPECT_EQ(r.connectionsByTarget.length(), 0);
  EXPECT_EQ(r.connectionReaches.length(), 0);
  EXPECT_EQ(r.smallestReachStart, 0);
  EXPECT_EQ(r.largestReachEnd, 0);
  EXPECT_TRUE(r.connectionOrderRoots.isEmpty());
}

TEST(Import, EveryFailureIsATimelineFailure) {
  // A store that catches "this stored timeline is invalid" catches argument and state refusals too.
  const Builder gap = Builder{}
                          .storyline("main", {"g"})
                          .clipAt("g", 0, 10, 10, {.parameters = {curve("x", {})}}, ElementStructure::gap);
  EXPECT_THROW((void)gap.kernel(), TimelineFailure);
  const Builder inexact = Builder{}.storyline("main", {"a"}).clipAt("a", 0, 10, 10);
  TimelineDto dto = inexact.dto();
  std::vector<ElementDto> elements{
      ElementDto(ElementId("a"), ElementStructure::content, TimeRange(RationalTime(1, 11), T(10)), T(10))};
  const TimelineDto bad(dto.id(), dto.format(), dto.primaryStorylineId(), dto.storylines(), elements);
  EXPECT_THROW((void)TimelineKernel::importDto(bad), TimelineFailure);
}

}  // namespace
}  // namespace velmor::timeline
