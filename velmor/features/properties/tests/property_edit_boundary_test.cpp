/*
 * Tests that a property edit waits for the preview to pause and is dropped if what the user saw
 * has changed by then. A run is first checked for permission, then reports its start, waits for
 * the scripted pause, checks again that it is current, and only then edits. The first fixture
 * drives this boundary directly; the second drives the controller, which adds running and failed
 * flags, listeners and failure events. Runs are started detached and leave their result in an
 * Outcome that must outlive them, and the timeout is reached by advancing the executor, not by
 * real waiting.
 */
#include <velmor/features/properties/property_edit_boundary.hpp>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "property_session_fixture.hpp"
#include <velmor/features/properties/property_edit_controller.hpp>
#include <velmor_async/async_error.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::features::properties {
namespace {

using namespace std::chrono_literals;
using testing::FixtureTimelineSession;
using testing::ScriptedPreview;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// A run's answer, once it has one.
struct Outcome {
  // Empty while the run waits and also when it threw; `error` tells the two apart.
  std::optional<bool> answer;
  std::exception_ptr error;
};

// The task is taken by value so that the coroutine keeps it alive while suspended, whereas
// `outcome` is a reference and has to outlive the run. Catching here keeps an exception inside the
// detached coroutine and hands it to the test.
async::Task<void> watch(async::Task<bool> run, Outcome& outcome) {
  try {
    outcome.answer = co_await std::move(run);
  } catch (...) {
    outcome.error = std::current_exception();
  }
}

class EditBoundaryTest : public ::testing::Test {
 protected:
  // Later checks count from this one second: the seek test ends at two, and a failure event
  // reports this tick.
  EditBoundaryTest() { session.fixture.view->seekTo(kSecond); }

  // The edit records that it ran and changes the clip's position, as a picture edit does.
  PropertyEditBoundary::Edit moveClip(double x) {
    // `x` is captured by value because the edit may run long after this call has returned, once
    // the pause is over.
    return PropertyEditBoundary::immediate([this, x](const PropertyEditContext& context) {
      ++editsRun;
      editor::EditorPropertyCommands(session.editorSession())
          .setTransform([x](const editor::ClipTransform& t) { return t.copyWith({.x = x}); }, "a", kSequence,
                        context.playheadTick());
      return true;
    });
  }
  // Returns as soon as the run finishes or first has to wait, so with a pending pause the caller
  // can look at the boundary in mid-run.
  void start(PropertyEditBoundary& boundary, Outcome& outcome, double x = 0.25) {
    watch(boundary.run(&preview, moveClip(x), "setTransform", [this] { ++starts; }), outcome).detach();
  }
  // Reads the clip's record back from the session, so it shows what was really stored and not what
  // the edit was asked to do.
  [[nodiscard]] double storedX() { return editor::ClipTransform::fromRecord(session.record("a"), std::int64_t{0}).x; }

  FixtureTimelineSession session;
  ScriptedPreview preview;
  int editsRun = 0;
  int starts = 0;
};

TEST_F(EditBoundaryTest, ARunEditsInsideTheDiagnosticsScopeAfterThePause) {
  // Holds the pause open until finishPause(), which gives the test a window in which the run is
  // accepted but has not edited.
  preview.pausing = true;
  PropertyEditBoundary boundary(session, kSequence, timeline::ElementId("a"));
  Outcome first, second;
  start(boundary, first);
  EXPECT_TRUE(boundary.busy());
  // The start callback fires before the pause has ended, not when the edit runs.
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(boundary.canRun(&preview));
  // A second quick run is refused at once, not queued.
  start(boundary, second, 0.5);
  EXPECT_EQ(second.answer, std::optional<bool>(false));
  EXPECT_EQ(editsRun, 0);
  preview.finishPause();
  EXPECT_EQ(first.answer, std::optional<bool>(true));
  EXPECT_EQ(editsRun, 1);
  EXPECT_FALSE(boundary.busy());
  // The refused run asked for 0.5, so 0.25 shows that the first edit alone reached the clip, and
  // it makes a single undo step.
  EXPECT_DOUBLE_EQ(storedX(), 0.25);
  EXPECT_EQ(session.fixture.undoPosition(), 1);
}

// Whatever changes what the user saw while playback pauses makes the run stale.
TEST_F(EditBoundaryTest, APlayheadMoveOrAPublishedEditDuringThePauseDropsTheEdit) {
  enum class During { seek, timelineEdit, sequenceSwitch, callerStale, disposal };
  for (const During during :
       {During::seek, During::timelineEdit, During::sequenceSwitch, During::callerStale, During::disposal}) {
    SCOPED_TRACE(static_cast<int>(during));
    preview.pausing = true;
    // Set again for each case, because the switch to another sequence would otherwise have the
    // next run refused before it reached the pause.
    session.active = kSequence;
    bool callerCurrent = true;
    PropertyEditBoundary boundary(session, kSequence, timeline::ElementId("a"));
    Outcome outcome;
    // The caller's check reads `callerCurrent` by reference, so a change made during the pause is
    // seen when the run resumes.
    watch(boundary.run(&preview, moveClip(0.4), "setTransform", {}, {.isCurrent = [&] { return callerCurrent; }}),
          outcome)
        .detach();
    switch (during) {
      case During::seek:
        session.fixture.view->seekTo(2 * kSecond);
        break;
      case During::timelineEdit:
        // The edit is on "b" while the run is for "a": a change to another clip makes the run
        // stale as well.
        session.fixture.f.setOpacity("b", 0.5);  // another editor's edit, published as the view shows it
        break;
      case During::sequenceSwitch:
        session.active = timeline::SequenceId("sequence-2");
        break;
      case During::callerStale:
        callerCurrent = false;
        break;
      case During::disposal:
        boundary.dispose();
        break;
    }
    preview.finishPause();
    // A stale run ends with a plain false and no exception, and it frees the boundary.
    EXPECT_EQ(outcome.answer, std::optional<bool>(false));
    EXPECT_FALSE(boundary.busy());
  }
  // Counted over all five cases.
  EXPECT_EQ(editsRun, 0);
}

TEST_F(EditBoundaryTest, ALiveTransformEditOrAnotherSequenceRefusesBeforeAnything) {
  PropertyEditBoundary boundary(session, kSequence, timeline::ElementId("a"));
  EXPECT_TRUE(boundary.canRun(&preview));
  EXPECT_TRUE(boundary.canRun(nullptr));
  preview.liveEdit = true;
  EXPECT_FALSE(boundary.canRun(&preview));
  EXPECT_TRUE(boundary.canRun(nullptr));  // without a preview there is no gesture to wait for
  Outcome outcome;
  start(boundary, outcome);
  EXPECT_EQ(outcome.answer, std::optional<bool>(false));
  preview.liveEdit = false;
  session.active = timeline::SequenceId("sequence-2");
  EXPECT_FALSE(boundary.canRun(&preview));
  // With no active sequence there is nothing to match, so even a run without a preview is refused.
  session.active = std::nullopt;
  EXPECT_FALSE(boundary.canRun(nullptr));
  // The refused run got neither as far as the start callback nor to asking the preview for a
  // pause.
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(preview.pauses, 0);
  EXPECT_EQ(session.views, 0);
}

TEST_F(EditBoundaryTest, APauseThatNeverEndsFailsTheRunAtTenSeconds) {
  preview.pausing = true;
  PropertyEditBoundary boundary(session, kSequence, timeline::ElementId("a"));
  Outcome outcome;
  start(boundary, outcome);
  // One millisecond short of the limit the run is still waiting, with neither an answer nor an
  // error; the next one brings it to exactly ten seconds.
  session.executor().advance(9999ms);
  EXPECT_FALSE(outcome.answer.has_value());
  EXPECT_FALSE(outcome.error);
  session.executor().advance(1ms);
  ASSERT_TRUE(outcome.error);
  EXPECT_THROW(std::rethrow_exception(outcome.error), async::AsyncException);
  EXPECT_FALSE(boundary.busy());
  EXPECT_EQ(editsRun, 0);
  // The timeout must not leave the boundary busy, or no later edit could start.
  EXPECT_TRUE(boundary.canRun(&preview));
}

// A seek-mode edit runs without a diagnostics scope and answers what the edit answers.
TEST_F(EditBoundaryTest, ASeekRunAnswersTheEditsAnswer) {
  PropertyEditBoundary boundary(session, kSequence, timeline::ElementId("a"));
  Outcome outcome;
  // Answers false although it does move the playhead, so the move to two seconds below tells this
  // false from a refusal.
  auto seek = PropertyEditBoundary::immediate([](const PropertyEditContext& context) {
    context.view().seekTo(context.playheadTick() + kSecond);
    return false;
  });
  watch(boundary.run(nullptr, std::move(seek), "seekKeyframe", {}, {.isCurrent = {}, .seek = true}), outcome).detach();
  EXPECT_EQ(outcome.answer, std::optional<bool>(false));
  EXPECT_EQ(session.fixture.view->playheadTick(), 2 * kSecond);
}

class EditControllerTest : public EditBoundaryTest {
 protected:
  // The controller gets a plain pointer to the fixture's session, so it has to be destroyed before
  // the fixture; the tests keep it local.
  PropertyEditController::Options options(const std::string& clip) {
    return {.clipId = timeline::ElementId(clip),
            .operation = "setTransform",
            .projectId = "project-1",
            .sequenceId = kSequence,
            .session = &session,
            .timelineId = "timeline-1"};
  }
  // Both values are captured by copy, since the edit may run only after a pause, when the
  // arguments are gone.
  static PropertyEditController::Edit moveTo(double x, const std::string& clip) {
    return [x, clip](editor::EditorPropertyCommands& commands, std::int64_t tick) {
      commands.setTransform([x](const editor::ClipTransform& t) { return t.copyWith({.x = x}); }, clip, kSequence,
                            tick);
    };
  }
  // Scale 0 is no valid transform: the command rejects it.
  static PropertyEditController::Edit flatten() {
    return [](editor::EditorPropertyCommands& commands, std::int64_t tick) {
      commands.setTransform([](const editor::ClipTransform& t) { return t.copyWith({.scale = 0.0}); }, "a", kSequence,
                            tick);
    };
  }
};

// A rejected command: one failure event with the edit's context, the failed flag, a false answer;
// the next good run clears the flag.
TEST_F(EditControllerTest, ARejectedCommandSetsFailedUntilTheNextGoodRun) {
  PropertyEditController controller(options("a"));
  std::vector<std::pair<bool, bool>> seen;  // (running, failed) at each notification
  // Records both flags at each notification, so the order of the changes can be checked and not
  // just the final state.
  controller.addListener([&] { seen.emplace_back(controller.running(), controller.failed()); });
  Outcome rejected;
  watch(controller.run(&preview, flatten()), rejected).detach();
  // The controller turns the rejected command into a false answer, so its callers need no
  // exception handling for it.
  EXPECT_EQ(rejected.answer, std::optional<bool>(false));
  EXPECT_FALSE(rejected.error);
  EXPECT_TRUE(controller.failed());
  EXPECT_FALSE(controller.running());
  const std::vector<editor::DiagnosticEvent> failures = session.failures();
  ASSERT_EQ(failures.size(), 1U);
  const project::Json& context = failures.front().context;
  EXPECT_EQ(context.at("clipIds"), project::Json::array({"a"}));
  EXPECT_EQ(context.at("entryPoint"), "property");
  EXPECT_EQ(context.at("playheadTick"), kSecond);
  EXPECT_EQ(context.at("editOperation"), "setTransform");
  EXPECT_EQ(context.at("errorCode"), "invalidTransform");
  // Three notifications: the start, the failure while the run still counts as running, and the
  // end, with the failure still set.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {false, true}}));

  Outcome good;
  watch(controller.run(&preview, moveTo(0.3, "a")), good).detach();
  EXPECT_EQ(good.answer, std::optional<bool>(true));
  EXPECT_FALSE(controller.failed());
  EXPECT_DOUBLE_EQ(storedX(), 0.3);
  // The good run adds no event; the one counted is from the rejected command.
  EXPECT_EQ(session.failures().size(), 1U);
}

TEST_F(EditControllerTest, ARunRefusedBeforeItStartsLeavesTheFlagsAlone) {
  PropertyEditController controller(options("a"));
  int notifications = 0;
  controller.addListener([&] { ++notifications; });
  preview.liveEdit = true;
  Outcome outcome;
  watch(controller.run(&preview, moveTo(0.3, "a")), outcome).detach();
  EXPECT_EQ(outcome.answer, std::optional<bool>(false));
  // A refusal changes neither flag, so listeners have nothing to hear.
  EXPECT_EQ(notifications, 0);
  // While one runs, a second is refused.
  preview.liveEdit = false;
  preview.pausing = true;
  Outcome first, second;
  watch(controller.run(&preview, moveTo(0.3, "a")), first).detach();
  watch(controller.run(&preview, moveTo(0.6, "a")), second).detach();
  EXPECT_TRUE(controller.running());
  EXPECT_EQ(second.answer, std::optional<bool>(false));
  preview.finishPause();
  EXPECT_EQ(first.answer, std::optional<bool>(true));
  // The refused second run asked for 0.6.
  EXPECT_DOUBLE_EQ(storedX(), 0.3);
}

// Disposed, or gone altogether, while its edit waits: nobody hears of the controller again.
TEST_F(EditControllerTest, NoNotificationAfterDisposal) {
  // The first pass only disposes the controller; the second also destroys it, so the waiting run
  // resumes with no controller left and must not touch it.
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    preview.pausing = true;
    auto controller = std::make_unique<PropertyEditController>(options("a"));
    int notifications = 0;
    controller->addListener([&] { ++notifications; });
    Outcome outcome;
    watch(controller->run(&preview, moveTo(0.7, "a")), outcome).detach();
    // This one is the start of the run; the count must stay there after disposal.
    EXPECT_EQ(notifications, 1);
    controller->dispose();
    if (destroy) controller.reset();
    preview.finishPause();
    // Whoever awaits the run still gets an answer, though the listeners hear nothing.
    EXPECT_EQ(outcome.answer, std::optional<bool>(false));
    EXPECT_EQ(notifications, 1);
  }
  EXPECT_EQ(editsRun, 0);
}

TEST_F(EditControllerTest, APauseThatNeverEndsSetsFailed) {
  preview.pausing = true;
  PropertyEditController controller(options("a"));
  Outcome outcome;
  watch(controller.run(&preview, moveTo(0.7, "a")), outcome).detach();
  session.executor().advance(10s);
  // The boundary lets the timeout out as an exception; here it becomes a false answer and the
  // failed flag.
  EXPECT_EQ(outcome.answer, std::optional<bool>(false));
  EXPECT_TRUE(controller.failed());
  EXPECT_FALSE(controller.running());
  EXPECT_TRUE(session.failures().empty());  // no scope was open yet
}

TEST_F(EditControllerTest, TheAnimationIsTheClipAtThePlayheadUntilTheClipIsGone) {
  PropertyEditController controller(options("d"));
  const std::int64_t start = session.fixture.startOf("d");
  // One second before the clip, its start, the tick of its opacity key, and a later point. The
  // offset is measured from the clip's start and is not held at zero, so the first is negative.
  for (const std::int64_t offset : {-kSecond, std::int64_t{0}, 2 * kSecond, 4 * kSecond}) {
    SCOPED_TRACE(offset);
    session.fixture.view->seekTo(start + offset);
    const std::optional<PropertyClipAnimation> animation = controller.animation();
    ASSERT_TRUE(animation.has_value());
    EXPECT_EQ(animation->offset(), offset);
    const std::vector<std::string> ids{"canvas.opacity"};
    // Holds only exactly on the key, two seconds into the clip.
    EXPECT_EQ(animation->keyed(ids), offset == 2 * kSecond);
  }
  // The clip is deleted through the view and the controller is not told; it has to find out by
  // itself that its clip id no longer leads to a clip.
  session.fixture.view->setSelection({session.fixture.handle("d")});
  ASSERT_TRUE(session.fixture.view->deleteSelection());
  EXPECT_FALSE(controller.animation().has_value());
}

}  // namespace
}  // namespace velmor::features::properties
