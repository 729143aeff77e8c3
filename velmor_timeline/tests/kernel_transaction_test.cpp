/*
 * Checks the life of a transaction and the edits made through it: revisions, previews, undo,
 * rollback after a thrown exception, parameters, durations and containers. A kernel allows one
 * open transaction at a time; finishing it gives a preview version, and publishing that preview
 * makes it current. Several tests reach working state, such as change marks, pending spans and
 * storyline records, through the test view, before any version exists. Refusals are compared by
 * message, and accepted results are often exported and imported again, which fails the test if the
 * import refuses them.
 */
#include <velmor_timeline/engine/kernel_transaction.hpp>

#include <iterator>
#include <ranges>
#include <stdexcept>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "test_view.hpp"
#include "transaction_fixture.hpp"

namespace velmor::timeline {
namespace {

using kernel_test::Builder;
using kernel_test::commitEdit;
using kernel_test::handleOf;
using kernel_test::modelFailure;
using kernel_test::recordOf;
using kernel_test::storylineOf;
using kernel_test::T;
using testing::failure;
using View = detail::TestView;
using Code = TimelineModelErrorCode;

TimelineKernel smallTransactionKernel() {
  return Builder{}.storyline("main", {"a", "b"}).clip("a", 10).clip("b", 10).kernel();
}

// Follows one kernel through fork, preview, second stage, compose, publish and undo. The steps
// build on each other, and current stays at revision 0 until the composed preview is published.
TEST(TimelineTransaction, RevisionLifecycle) {
  TimelineKernel kernel = smallTransactionKernel();
  const TimelineVersionRef imported = kernel.current();
  EXPECT_EQ(imported->revision(), 0);

  TimelineTransaction first = kernel.forkVersion(imported);
  EXPECT_TRUE(kernel.writerActive());
  // first is still open, so a second fork is refused even for the same base version.
  EXPECT_EQ(failure<StateFailure>([&] { (void)kernel.forkVersion(imported); }),
            "only one writer transaction is allowed");
  first.setDuration(handleOf(imported, "a"), T(20));
  const TimelineVersionRef stage1 = first.finishPreview();
  EXPECT_FALSE(kernel.writerActive());
  EXPECT_EQ(stage1->revision(), 1);
  EXPECT_TRUE(stage1->preview());
  EXPECT_EQ(kernel.current(), imported);  // a preview is not recorded
  // Finishing closed the transaction, and from then on both a second finish and a further edit are
  // refused.
  EXPECT_EQ(failure<StateFailure>([&] { (void)first.finishPreview(); }), "transaction is closed");
  EXPECT_EQ(failure<StateFailure>([&] { first.setDuration(handleOf(imported, "a"), T(5)); }), "transaction is closed");

  // A second stage forked from the unpublished preview, then both composed into one.
  TimelineTransaction second = kernel.forkVersion(stage1);
  second.setDuration(handleOf(stage1, "b"), T(30));
  const TimelineVersionRef stage2 = second.finishPreview();
  EXPECT_EQ(stage2->revision(), 2);
  // The second stage is based on the first preview, whose revision is 1, and not on the imported
  // version.
  EXPECT_EQ(*stage2->baseRevision(), 1);
  const TimelineVersionRef composed = kernel.composePreview(stage1, stage2);
  // a was changed in the first stage and b in the second. The composed version must carry both
  // marks.
  EXPECT_EQ(std::ranges::distance(composed->changeSet().changedElements()), 2);
  // Publishing works because the composed version spans from the imported version, which is still
  // current, up to the second stage.
  kernel.publishPreview(composed);
  EXPECT_EQ(recordOf(kernel.current(), "a").duration(), 20);
  EXPECT_EQ(recordOf(kernel.current(), "b").duration(), 30);

  // A preview whose base is no longer current cannot be published.
  TimelineTransaction stale = kernel.forkVersion(imported);
  // Forking from an older version is allowed. The refusal comes at publishing, because the
  // composed version has become current in the meantime.
  const TimelineVersionRef late = stale.finishPreview();
  EXPECT_EQ(failure<StateFailure>([&] { kernel.publishPreview(late); }),
            "preview does not belong to the current Kernel base");

  // Both stages were published as one version, so a single undo goes back to the import and a
  // single redo brings both durations back.
  kernel.undo();
  EXPECT_EQ(kernel.current(), imported);
  kernel.redo();
  EXPECT_EQ(recordOf(kernel.current(), "b").duration(), 30);

  // The same content in another kernel is not enough: a version can be forked only by the kernel
  // it belongs to.
  TimelineKernel other = smallTransactionKernel();
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)kernel.forkVersion(other.current()); }),
            "version belongs to another Kernel");
}

TEST(TimelineTransaction, DroppingOrRollingBackReleasesTheWriter) {
  TimelineKernel kernel = smallTransactionKernel();
  {
    TimelineTransaction t = kernel.forkVersion(kernel.current());
    // The move hands over the right to write. The moved-from object must not release it, and at
    // the end of the block the slot has to be free again.
    TimelineTransaction moved = std::move(t);
    EXPECT_TRUE(kernel.writerActive());
  }
  EXPECT_FALSE(kernel.writerActive());
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  // Rollback closes the transaction as finishing does, so both later calls are refused, while a
  // new fork succeeds at once.
  t.rollback();
  EXPECT_FALSE(kernel.writerActive());
  EXPECT_EQ(failure<StateFailure>([&] { (void)t.finishPreview(); }), "transaction is closed");
  EXPECT_EQ(failure<StateFailure>([&] { t.rollback(); }), "transaction is closed");
  TimelineTransaction again = kernel.forkVersion(kernel.current());
  EXPECT_FALSE(again.closed());
}

TEST(TimelineTransaction, AnEmptyTransactionFinishesIntoTheCompactZeroChange) {
  TimelineKernel kernel = smallTransactionKernel();
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  const TimelineVersionRef preview = t.finishPreview();
  // With nothing marked, the change is stored as the plain integer 0 and not as the larger record
  // used for several changes.
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(preview->change()));
  EXPECT_EQ(std::get<std::int64_t>(preview->change()), 0);
  EXPECT_EQ(std::ranges::distance(preview->changeSet().changedElements()), 0);
}

// Marks are kept in one integer as long as they concern a single handle. A second handle moves
// them into a record with the first element, the first storyline and a list of further elements.
TEST(TimelineTransaction, ChangeMarksStayOneIntegerUntilASecondHandle) {
  TimelineKernel kernel = smallTransactionKernel();
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  View::markElement(t, 5);
  // Marking the same element twice must not count as a second handle.
  View::markElement(t, 5);
  ASSERT_NE(View::changes(t).compact(), nullptr);
  // The key is stored as (5 + 1) << 2 = 24. Adding one keeps key 0 apart from the value 0, which
  // stands for no change.
  EXPECT_EQ(*View::changes(t).compact(), (5 + 1) << 2);
  // A storyline is a second handle, so the integer gives way to the record, which must still hold
  // element 5 from before.
  View::markStoryline(t, 7);
  const auto* data = View::changes(t).data();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->firstElement, 5);
  EXPECT_EQ(data->firstStoryline, 7);
  // 5 is already held as the first element and the repeats of 9 are dropped, so 9 and 11 remain,
  // in the order in which they were first marked.
  for (const std::int64_t key : {9, 5, 9, 11, 9}) View::markElement(t, key);
  EXPECT_EQ(View::changes(t).furtherElements(), (std::vector<std::int64_t>{9, 11}));
}

TEST(TimelineTransaction, StaleStorylineHandleNamesTheHandle) {
  TimelineKernel kernel = smallTransactionKernel();
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  // The first storyline made after an import of this size gets slot 1, so main fills slot 0. The
  // handle asked for here carries 2 as its second number and is refused as stale.
  EXPECT_EQ(failure<StateFailure>([&] { (void)View::storyline(t, StorylineHandle(0, 2)); }),
            "stale Storyline handle StorylineHandle(0:2)");
}

// Each edit changes the rich timeline; after an injected failure inside the same atomic step the
// transaction is exactly as before.
TEST(TimelineTransaction, AnInjectedFailureLeavesNoTrace) {
  using Edit = std::function<void(TimelineTransaction&, const TimelineVersionRef&)>;
  // Each entry must really change the rich timeline when run alone, because the run without
  // injection expects a different export. The name goes into the trace of a failing run.
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"setDuration", [](auto& t, const auto& v) { t.setDuration(handleOf(v, "e"), T(150)); }},
      {"setParameterCurve",
       [](auto& t, const auto& v) {
         t.setParameterCurve(
             handleOf(v, "c"),
             kernel_test::curve("gain", {ParameterKeyframeDto(T(0), 1.0, ParameterInterpolation::linear)}));
       }},
      {"removeTransition", [](auto& t, const auto&) { t.removeTransition(TransitionId("tf")); }},
      {"link",
       [](auto& t, const auto& v) {
         t.link({.anchor = handleOf(v, "a"),
                 .anchorTime = T(0),
                 .id = ConnectionId("cn"),
                 .orderBoundary = {.previous = std::nullopt, .next = std::nullopt, .edge = 1},
                 .side = ConnectionSide::below,
                 .target = handleOf(v, "e"),
                 .targetTime = T(0)});
       }},
      {"unlink", [](auto& t, const auto& v) { t.unlink(ConnectionId("cx2"), storylineOf(v, "main"), 0); }},
      {"setConnectionPlacement",
       [](auto& t, const auto& v) { t.setConnectionPlacement(handleOf(v, "b"), T(5), ConnectionId("cx1"), T(1)); }},
      {"permuteConnectionOrder",
       [](auto& t, const auto&) {
         // The ids are given in the order they should take, so cx3 gets the earlier of the two
         // slots.
         const std::vector<ConnectionId> ids{ConnectionId("cx3"), ConnectionId("cx1")};
         t.permuteConnectionOrder(ids);
       }},
      {"createStoryline", [](auto& t, const auto&) { (void)t.createStoryline(StorylineId("fresh")); }},
      {"setContainerView",
       [](auto& t, const auto& v) { t.setContainerView(handleOf(v, "par"), TimeRange(T(0), T(40))); }},
      {"setTransitionBoundary",
       [](auto& t, const auto& v) {
         View::setTransitionBoundary(t, {.id = TransitionId("tn"),
                                         .storyline = storylineOf(v, "main"),
                                         .left = handleOf(v, "b"),
                                         .right = handleOf(v, "c"),
                                         .duration = T(5),
                                         .timing = TransitionTiming::mediaHandles});
       }},
  };
  // A first step writes the storyline map and the connection indexes, so that the failing step
  // after it meets nodes this transaction built (and may write in place) as well as shared ones.
  const auto warmUp = [](TimelineTransaction& t, const TimelineVersionRef& v) {
    // These are the same values as in the setDuration and setConnectionPlacement entries, so those
    // two edits find nothing left to change after the warm-up.
    t.setDuration(handleOf(v, "e"), T(150));
    t.setConnectionPlacement(handleOf(v, "b"), T(5), ConnectionId("cx1"), T(1));
  };
  // Computes the expected state after the warm-up once, on a separate kernel, by committing the
  // warm-up alone. A run with injection after a warm-up must come back to exactly this.
  const TimelineDto warmed = [&] {
    TimelineKernel kernel = kernel_test::richTimeline().kernel();
    commitEdit(kernel, [&](TimelineTransaction& t) { warmUp(t, kernel.current()); });
    return kernel.exportDto();
  }();
  // Runs each edit four times: with and without a first step, and with and without the injected
  // exception.
  for (const auto& [name, edit] : edits) {
    for (const bool warm : {false, true}) {
      for (const bool inject : {false, true}) {
        SCOPED_TRACE(name + (warm ? " after a first step" : "") + (inject ? " with" : " without") + " injection");
        TimelineKernel kernel = kernel_test::richTimeline().kernel();
        // The reference is the state right before the atomic step: the imported timeline, or the
        // warmed one when a first step has run.
        const TimelineDto before = warm ? warmed : kernel.exportDto();
        TimelineTransaction t = kernel.forkVersion(kernel.current());
        if (warm) warmUp(t, kernel.current());
        try {
          // The exception is thrown after the edit has completed, so the rollback has to undo
          // finished work and not merely stop a half-done call.
          t.runAtomically([&] {
            edit(t, kernel.current());
            if (inject) throw std::runtime_error("injected");
          });
        } catch (const std::runtime_error&) {}
        // Finishing and publishing still work after the exception, since a failed atomic step does
        // not close the transaction.
        kernel.publishPreview(t.finishPreview());
        // After the first step an edit may repeat it and change nothing.
        if (inject || !warm) {
          // One comparison covers both directions. With injection the export must equal the
          // reference, and without it the export must differ, which catches an edit that has no
          // effect.
          EXPECT_EQ(kernel.matchesDto(before), inject);
        }
        (void)TimelineKernel::importDto(kernel.exportDto());  // every result is a valid timeline
      }
    }
  }
}

// An inner step that throws does not restore anything by itself. State goes back only when the
// exception leaves the outermost step.
TEST(TimelineTransaction, NestedStepsRestoreOnlyAtTheOutermost) {
  TimelineKernel kernel = smallTransactionKernel();
  const TimelineVersionRef base = kernel.current();
  TimelineTransaction t = kernel.forkVersion(base);
  t.runAtomically([&] {
    t.setDuration(handleOf(base, "a"), T(15));
    // The exception is caught inside the outer step, so the outer step ends normally and the
    // change to b made before the throw is kept along with the change to a.
    try {
      t.runAtomically([&] {
        t.setDuration(handleOf(base, "b"), T(25));
        throw std::runtime_error("inner");
      });
    } catch (const std::runtime_error&) {}
  });
  const TimelineVersionRef preview = t.finishPreview();
  EXPECT_EQ(preview->sharedQuery().element(handleOf(base, "a")).duration(), 15);
  // 25 is the value set by the inner step, not the imported 10.
  EXPECT_EQ(preview->sharedQuery().element(handleOf(base, "b")).duration(), 25);
}

// ---- Parameters ---------------------------------------------------------------------------------

TEST(ParameterEditing, EditsPublishExportAndUndo) {
  TimelineKernel kernel = kernel_test::richTimeline().kernel();
  const TimelineDto original = kernel.exportDto();
  const auto linear = ParameterInterpolation::linear;
  // All parameter edits go into one commit, so the single undo at the end takes them back
  // together.
  commitEdit(kernel, [&](TimelineTransaction& t) {
    // kernel.current() is still the base version while the transaction is open, so handles can be
    // looked up from it here.
    const ElementHandle c = handleOf(kernel.current(), "c");
    t.setParameterCurve(
        c, kernel_test::curve("x", {ParameterKeyframeDto(T(0), 1.0, linear), ParameterKeyframeDto(T(5), 2.0, linear)}));
    // Moves the second of the two keyframes just written, from 5 to 8, so the edit must see the
    // curve as it stands in this transaction.
    t.moveParameterKeyframe(c, "x", T(5), T(8));
    const ElementHandle b = handleOf(kernel.current(), "b");
    t.removeParameterCurve(b, "blur");
    t.removeParameterCurve(b, "absent");  // no failure, nothing written
    // Takes one keyframe out of the curve and leaves the curve itself in place with the one that
    // remains.
    t.removeParameterKeyframe(b, "opacity", T(50));
  });
  const ElementDto c = kernel.exportElementDto(handleOf(kernel.current(), "c"));
  ASSERT_EQ(c.parameters().size(), 1U);
  EXPECT_EQ(c.parameters()[0].keyframes()[1].sourceTime(), T(8));
  const ElementDto b = kernel.exportElementDto(handleOf(kernel.current(), "b"));
  // blur is gone, so the one curve left on b is opacity.
  ASSERT_EQ(b.parameters().size(), 1U);
  EXPECT_EQ(b.parameters()[0].keyframes().size(), 1U);
  EXPECT_FALSE(kernel.matchesDto(original));
  kernel.undo();
  EXPECT_TRUE(kernel.matchesDto(original));
}

TEST(ParameterEditing, RefusalsWriteNothing) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"a", "g"})
                              .clip("a", 10,
                                    {.parameters = {kernel_test::curve(
                                         "x", {ParameterKeyframeDto(T(0), 1.0, ParameterInterpolation::linear),
                                               ParameterKeyframeDto(T(4), 2.0, ParameterInterpolation::linear)})}})
                              .clipAt("g", 0, 10, 10, {}, ElementStructure::gap)
                              .kernel();
  const TimelineVersionRef v = kernel.current();
  // One transaction takes all the calls below, and its change set is counted at the end. A refusal
  // or an empty edit that still marked an element would show up there.
  TimelineTransaction t = kernel.forkVersion(v);
  const ElementHandle a = handleOf(v, "a");
  const auto curve = kernel_test::curve("y", {ParameterKeyframeDto(T(0), 1.0, ParameterInterpolation::linear)});
  // The gap has a valid handle, so it is the kind of element that is refused and not the lookup.
  EXPECT_EQ(failure<StateFailure>([&] { t.setParameterCurve(handleOf(v, "g"), curve); }),
            "gap has no parameter source");
  EXPECT_EQ(failure<StateFailure>([&] { t.setParameterCurve(ElementHandle(0, 2), curve); }),
            "stale element handle ElementHandle(0:2)");
  EXPECT_EQ(failure<StateFailure>([&] { t.moveParameterKeyframe(a, "nope", T(0), T(1)); }), "unknown parameter nope");
  // A keyframe may not replace another: both 0 and 4 are taken on this curve.
  EXPECT_EQ(failure<StateFailure>([&] { t.moveParameterKeyframe(a, "x", T(0), T(4)); }),
            "destination keyframe already exists");
  // The conversion runs after the element and the curve were found.
  EXPECT_NE(failure<ArgumentFailure>([&] { t.removeParameterKeyframe(a, "x", RationalTime(1, 11)); }), "no failure");
  t.moveParameterKeyframe(a, "x", T(4), T(4));  // the same curve back: nothing written
  t.removeParameterKeyframe(a, "x", T(3));      // no keyframe there
  // Zero marks cover the refused calls as well as the two accepted calls that had nothing to
  // write.
  EXPECT_EQ(std::ranges::distance(t.finishPreview()->changeSet().changedElements()), 0);
}

// ---- Durations and span propagation -----------------------------------------------------------

Builder nested() {
  // The containers follow their storylines, so the lengths must add up from the inside: k gives
  // inner 30, inner and z give outer 30 + 20 = 50, and tail starts at 50.
  return Builder{}
      .storyline("main", {"outer", "tail"})
      .storyline("od", {"inner", "z"})
      .storyline("id", {"k"})
      .container("outer", "od", 50)
      .container("inner", "id", 30)
      .clip("z", 20)
      .clip("k", 30)
      .clip("tail", 10);
}

TEST(SpanPropagation, NestedFollowContainersGrowWithTheirDefinition) {
  TimelineKernel kernel = nested().kernel();
  // Ten more ticks on k travel up two levels: inner becomes 40, outer 40 + 20 = 60, and tail moves
  // from 50 to 60.
  commitEdit(kernel, [&](TimelineTransaction& t) { t.setDuration(handleOf(kernel.current(), "k"), T(40)); });
  const TimelineVersionRef v = kernel.current();
  EXPECT_EQ(recordOf(v, "inner").duration(), 40);
  // The source duration has to grow along with the duration, or the container would show a part of
  // its definition at another speed.
  EXPECT_EQ(recordOf(v, "inner").sourceDuration(), 40);
  EXPECT_EQ(recordOf(v, "outer").duration(), 60);
  EXPECT_EQ(v->sharedQuery().absoluteStart(handleOf(v, "tail")), 60);
  (void)TimelineKernel::importDto(kernel.exportDto());
}

TEST(SpanPropagation, DeferredEditsPropagateOnceAndAFailedScopeNotAtAll) {
  TimelineKernel kernel = nested().kernel();
  const TimelineVersionRef v = kernel.current();
  TimelineTransaction t = kernel.forkVersion(v);
  const ElementHandle k = handleOf(v, "k");
  // Inside this scope, duration changes note the storylines whose span must be passed on, and the
  // work is done when the scope ends.
  View::deferSpans(t, [&] {
    View::setDurationTicks(t, k, 35);
    View::setDurationTicks(t, k, 45);
    // Both edits concern k and so the same storyline, which is noted once.
    EXPECT_EQ(View::pendingSpans(t), 1);
    EXPECT_EQ(t.metrics()->spanPropagations, 0);
  });
  // inner once, then outer once through inner's storyline.
  EXPECT_EQ(t.metrics()->spanPropagations, 2);
  // The exception leaves the scope, so the duration of 50 is taken back and nothing is passed on
  // to the containers.
  EXPECT_THROW(View::deferSpans(t,
                                [&] {
                                  View::setDurationTicks(t, k, 50);
                                  throw std::runtime_error("scope fails");
                                }),
               std::runtime_error);
  // A leftover entry would make a later edit pass on a span for work that was taken back.
  EXPECT_EQ(View::pendingSpans(t), 0);
  const TimelineVersionRef preview = t.finishPreview();
  // k is back at 45 from the first scope, so outer is 45 + 20 = 65. A duration of 50 left behind
  // would have given 70.
  EXPECT_EQ(preview->sharedQuery().element(handleOf(v, "outer")).duration(), 65);
}

TEST(ElementDurations, RefusalsCarryTheirMessages) {
  // pd spans 60, because p2 starts at offset 20 and lasts 40. pc follows that span while fc holds
  // a fixed view of it. The three containers on sd all select s1, two following its length and
  // fsel fixed at 40.
  TimelineKernel kernel =
      Builder{}
          .storyline("main", {"a", "r", "pc", "fc", "sc", "gsel", "fsel"})
          .storyline("pd", {"p1", "p2"}, TimeDomain::parallel)
          .storyline("sd", {"s1", "s2"}, TimeDomain::selection)
          .clip("a", 100)
          .clipAt("r", 0, 150, 100,
                  {.retimeSegments = {RetimeSegmentDto(T(100), T(0), T(150))}, .mediaRange = TimeRange(T(0), T(300))})
          .container("pc", "pd", 60)
          .clipAt("fc", 0, 60, 60,
                  {.containerStorylineId = StorylineId("pd"), .containerViewMode = ContainerViewMode::fixedRange},
                  ElementStructure::container)
          .container("sc", "sd", 40, {.selectedChildId = ElementId("s1")})
          .container("gsel", "sd", 40, {.selectedChildId = ElementId("s1")})
          .clipAt("fsel", 0, 40, 40,
                  {.containerStorylineId = StorylineId("sd"),
                   .containerViewMode = ContainerViewMode::fixedRange,
                   .selectedChildId = ElementId("s1")},
                  ElementStructure::container)
          .clip("p1", 40)
          .clip("p2", 40, {.parallelOffset = T(20)})
          .clip("s1", 40)
          .clip("s2", 40)
          .clip("x", 10)
          .connect("cx", "a", "x", 60, 0, ConnectionSide::above)
          .kernel();
  const TimelineVersionRef v = kernel.current();
  const auto h = [&](const char* id) { return handleOf(v, id); };
  TimelineTransaction t = kernel.forkVersion(v);
  // x is anchored at tick 60 of a. At 59 the anchor point would lie outside, and at exactly 60 it
  // still counts as inside.
  EXPECT_EQ(modelFailure([&] { t.setDuration(h("a"), T(59)); }),
            "invalidConnectionPoint: duration places an anchor connection point outside its clip");
  t.setDuration(h("a"), T(60));  // exactly the anchor time
  EXPECT_EQ(failure<StateFailure>([&] { t.setDuration(h("r"), T(90)); }),
            "setDuration cannot implicitly rewrite an explicit retime map; use setRetimeMap or a retime-aware trim "
            "operation");
  // 100 is the duration r already has, so the retime map needs no change and the call is accepted.
  t.setDuration(h("r"), T(100));
  EXPECT_EQ(failure<StateFailure>([&] { t.setDuration(h("pc"), T(10)); }),
            "container duration is derived from its child Storyline; use a container-view operation");
  // With p2 at 10 the definition would end at the later of 40 and 20 + 10, which is 40, too short
  // for the fixed view of 60 in fc.
  EXPECT_EQ(modelFailure([&] { t.setDuration(h("p2"), T(10)); }),
            "invalidContainer: sync edit would invalidate fixed view fc");
  // fsel shows 40 ticks of s1, so 30 would not cover its view. Growing s1 to 55 below is accepted,
  // and fsel stays at 40.
  EXPECT_EQ(modelFailure([&] { t.setDuration(h("s1"), T(30)); }),
            "invalidContainer: choice duration would invalidate fixed view fsel");
  EXPECT_EQ(modelFailure([&] { t.setDuration(h("a"), T(0)); }), "invalidDuration: duration must be positive");
  // The follow containers that select s1 take its duration.
  t.setDuration(h("s1"), T(55));
  const TimelineVersionRef preview = t.finishPreview();
  EXPECT_EQ(preview->sharedQuery().element(h("gsel")).duration(), 55);
  EXPECT_EQ(preview->sharedQuery().element(h("sc")).duration(), 55);
  EXPECT_EQ(preview->sharedQuery().element(h("fsel")).duration(), 40);
  // 60 is the one accepted duration for a; the refused 59 and 0 left nothing behind.
  EXPECT_EQ(preview->sharedQuery().element(h("a")).duration(), 60);
}

TEST(ElementDurations, AMemberUnderAFragmentedOverlapKeepsItCovered) {
  // t's overlap of 8 runs over b (4) into c (6); u sits on the boundary into d.
  const auto timeline = [](bool withD, bool withU) {
    Builder b;
    // Without d the storyline ends at c, so the overlap has nothing further to run into. withU
    // needs withD, since u names d as its right side.
    b.storyline("main", withD ? std::vector<std::string>{"a", "b", "c", "d"} : std::vector<std::string>{"a", "b", "c"})
        .clip("a", 10)
        .clip("b", 4)
        .clip("c", 6)
        .transition("t", "main", "a", "b", 8, -6);
    if (withD) b.clip("d", 10);
    if (withU) b.transition("u", "main", "c", "d", 2, -1);
    return b.kernel();
  };
  struct Case {
    const char* name;
    bool withD;
    bool withU;
    const char* member;
    std::int64_t duration;
    const char* failure;  // null: accepted, and the result imports again
  };
  // The overlap needs 8 ticks from b (4) onwards. With c at 4 that is met exactly. With c at 2
  // there are 6, so it reaches into d, which u forbids, or finds no member at all when d is
  // missing.
  const Case cases[] = {
      {"shrunk into the next transition", true, true, "c", 2,
       "invalidTransition: fragmented overlap cannot cross another transition boundary"},
      {"shrunk past the last member", false, false, "c", 2,
       "invalidTransition: transition overlap exceeds remaining serial coverage"},
      {"shrunk to exactly the overlap", true, true, "c", 4, nullptr},
      {"shrunk onto a member without transition", true, false, "c", 2, nullptr},
      {"lengthened", false, false, "c", 20, nullptr},
      {"a member after the overlap", true, true, "d", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineKernel kernel = timeline(c.withD, c.withU);
    const TimelineVersionRef v = kernel.current();
    // A refused edit has no result to import, so the transaction is dropped at the end of this
    // pass and the import check is skipped.
    if (c.failure != nullptr) {
      TimelineTransaction t = kernel.forkVersion(v);
      EXPECT_EQ(modelFailure([&] { t.setDuration(handleOf(v, c.member), T(c.duration)); }), c.failure);
      continue;
    }
    commitEdit(kernel, [&](TimelineTransaction& t) { t.setDuration(handleOf(v, c.member), T(c.duration)); });
    // Importing applies the timeline's own checks to the export, so an edit that accepted a broken
    // overlap would be caught here.
    EXPECT_EQ(kernel_test::importOutcome(kernel.exportDto()), "imported");
  }
}

// ---- Containers ---------------------------------------------------------------------------------

TEST(ContainerEditing, CreateStorylineRefusesATakenId) {
  TimelineKernel kernel = smallTransactionKernel();
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  const StorylineHandle made = t.createStoryline(StorylineId("captions"), "Captions");
  // main takes slot 0, so the new storyline gets the next one.
  EXPECT_EQ(made.slot(), 1);
  // The id was taken earlier in this same open transaction. The next refusal covers an id that was
  // already in the base version.
  EXPECT_EQ(modelFailure([&] { (void)t.createStoryline(StorylineId("captions")); }),
            "duplicateStorylineId: duplicate Storyline captions");
  EXPECT_EQ(modelFailure([&] { (void)t.createStoryline(StorylineId("main")); }),
            "duplicateStorylineId: duplicate Storyline main");
  const TimelineVersionRef preview = t.finishPreview();
  EXPECT_EQ(preview->roots().storylineCount, 2);
  // No time domain was passed, so this pins the default.
  EXPECT_EQ(preview->roots().storylines.find(1)->timeDomain(), TimeDomain::parallel);
  EXPECT_TRUE(preview->changeSet().storylineMapChanged());
}

TEST(ContainerEditing, SetContainerViewFixesTheView) {
  TimelineKernel kernel = kernel_test::richTimeline().kernel();
  commitEdit(kernel, [&](TimelineTransaction& t) {
    const ElementHandle par = handleOf(kernel.current(), "par");
    // The range is a start and a length, so this view runs from 30 to 70, past the end of the
    // child's span. The accepted one below runs from 10 to 50.
    EXPECT_EQ(modelFailure([&] { t.setContainerView(par, TimeRange(T(30), T(40))); }),
              "invalidContainer: container view is outside its child definition span");
    EXPECT_EQ(
        failure<StateFailure>([&] { t.setContainerView(handleOf(kernel.current(), "a"), TimeRange(T(0), T(5))); }),
        "element is not a container");
    t.setContainerView(par, TimeRange(T(10), T(40)));
  });
  const ElementRecord& par = recordOf(kernel.current(), "par");
  // Setting a view switches the container to a fixed range, so it keeps these 40 ticks instead of
  // following its child.
  EXPECT_EQ(par.containerViewMode(), ContainerViewMode::fixedRange);
  EXPECT_EQ(par.sourceStart(), 10);
  EXPECT_EQ(par.duration(), 40);
  (void)TimelineKernel::importDto(kernel.exportDto());
}

// A storyline shown by several containers has one owner and a list of additional instances.
// Detaching the owner must move the next instance up, and detaching the last one leaves no owner.
TEST(ContainerEditing, DetachingTheOwnerPromotesTheNextInstance) {
  TimelineKernel kernel = Builder{}
                              .storyline("main", {"c1", "c2"})
                              .storyline("def", {"k"})
                              .container("c1", "def", 10)
                              .container("c2", "def", 10)
                              .clip("k", 10)
                              .kernel();
  const TimelineVersionRef v = kernel.current();
  TimelineTransaction t = kernel.forkVersion(v);
  const StorylineHandle def = storylineOf(v, "def");
  EXPECT_EQ(View::storyline(t, def).owner(), handleOf(v, "c1"));
  View::detachDefinitionInstance(t, handleOf(v, "c1"));
  EXPECT_EQ(View::storyline(t, def).owner(), handleOf(v, "c2"));
  // c2 moved from the list into the owner's place. Since it was the sole entry, the list must now
  // be absent.
  EXPECT_FALSE(View::storyline(t, def).additionalInstances().has_value());
  View::detachDefinitionInstance(t, handleOf(v, "c2"));
  EXPECT_FALSE(View::storyline(t, def).owner().has_value());
}

TEST(ContainerEditing, BreakApartRetimeSegments) {
  // a plays 200 source ticks in 100 project ticks from source 7, so each project tick covers 2
  // source ticks.
  TimelineKernel kernel = Builder{}.storyline("main", {"a"}).clipAt("a", 7, 200, 100).kernel();
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  const ElementRecord& a = recordOf(kernel.current(), "a");
  // The arguments after the record are a start and an end inside the clip, then the length of the
  // new segment. Ticks 0 to 50 cover 100 source ticks from 7, now played in 25.
  const auto forward = View::composeBreakApartRetime(t, a, 0, 50, 25);
  ASSERT_EQ(forward.size(), 1U);
  EXPECT_EQ(forward[0].projectDuration(), 25);
  EXPECT_EQ(forward[0].sourceStart(), 7);
  EXPECT_EQ(forward[0].sourceDelta(), 100);
  // Swapping start and end plays backwards: it begins at source 7 + 50 * 2 = 107 and runs by -100.
  const auto backward = View::composeBreakApartRetime(t, a, 50, 0, 25);
  EXPECT_EQ(backward[0].sourceStart(), 107);
  EXPECT_EQ(backward[0].sourceDelta(), -100);
  // Equal start and end hold one frame, at source 7 + 10 * 2 = 27, with no source movement for the
  // 5 ticks.
  const auto freeze = View::composeBreakApartRetime(t, a, 10, 10, 5);
  EXPECT_EQ(freeze[0].sourceStart(), 27);
  EXPECT_EQ(freeze[0].sourceDelta(), 0);
}

}  // namespace
}  // namespace velmor::timeline
