/*
 * Sends picture edits for clip "a" through the notifier in a provider container and checks the
 * answer, the failure, the undo position and the stored transform. The fixture puts the playhead
 * at one second and holds a subscription, because the notifier is disposed once neither a listener
 * nor a run needs it. Each commit starts as a detached coroutine that writes into a shared record.
 * With the preview's pausing flag set, a run stays suspended until finishPause, and in that gap
 * the tests place a second commit, a key edit, a playhead move or another command. Where work is
 * queued on the executor, the tests drain it before they look.
 */
#include <velmor/features/properties/picture_edits.hpp>

#include <optional>

#include <gtest/gtest.h>

#include "property_session_fixture.hpp"
#include <velmor/l10n/l10n.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::features::properties {
namespace {

using editor::ClipTransform;
using editor::TransformChannel;
using testing::FixtureTimelineSession;
using testing::ScriptedPreview;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// An empty answer means the run has not answered yet, which is different from an answer of false.
// Runs that return nothing set just the flag.
struct PictureAnswer {
  std::optional<bool> answer;
  bool done = false;
};

// The task and the shared pointer are taken by value, so the coroutine frame owns both and a
// detached run can still write after the caller has let go of its copy.
async::Task<void> keepAnswer(async::Task<bool> run, std::shared_ptr<PictureAnswer> out) {
  out->answer = co_await std::move(run);
  out->done = true;
}

// Unlike keepAnswer, this holds a plain reference: the caller's record has to live until the run
// ends, so each test finishes the run before its local goes out of scope.
async::Task<void> markDone(async::Task<void> run, PictureAnswer& out) {
  co_await std::move(run);
  out.done = true;
}

class PictureEditsTest : public ::testing::Test {
 protected:
  PictureEditsTest() {
    session.fixture.view->seekTo(kSecond);
    // The callback does nothing; the subscription is there for its lifetime, and closing it lets
    // the container dispose the notifier.
    subscription = container.listen(provider(), [](const PictureEditsState*, const PictureEditsState&) {});
  }

  [[nodiscard]] const providers::NotifierProvider<PictureEdits>& provider(const std::string& clip = "a") {
    return pictureEditsProvider(PictureEditsKey{&session, kSequence, timeline::ElementId(clip)});
  }
  PictureEdits& edits() { return container.notifier(provider()); }
  // The answer, filled in once the commit answers.
  std::shared_ptr<const PictureAnswer> commit(PictureEdits::Change change) {
    // With pausing off, tests read the answer directly after this call, so such a run has to
    // finish without the executor being drained.
    auto out = std::make_shared<PictureAnswer>();
    keepAnswer(edits().commit(&preview, std::move(change), {}), out).detach();
    return out;
  }
  // The value is captured by copy because the change may be applied after a pause, long after this
  // function has returned.
  static PictureEdits::Change moveTo(double x) {
    return [x](const ClipTransform& t) { return t.copyWith({.x = x}); };
  }
  // Reads the transform at the playhead, which matters once position has keys and the value
  // depends on the time.
  [[nodiscard]] ClipTransform stored() {
    return ClipTransform::fromRecord(session.record("a"), session.fixture.view->playheadTick());
  }
  [[nodiscard]] QString failureShown() {
    const std::optional<PictureEditFailure> failure = edits().failure();
    if (!failure) return {};
    return failureText(l10n::lookupAppLocalizations(l10n::AppLocale("en")), *failure);
  }

  // The container takes its executor from the session, so the session is declared first.
  // Destruction runs in reverse: the subscription goes first, then the container, then the preview
  // and the session.
  FixtureTimelineSession session;
  ScriptedPreview preview;
  providers::ProviderContainer container{session.executor()};
  providers::Subscription subscription;
};

TEST_F(PictureEditsTest, ACommitThatChangesNothingAnswersTrueAndRecordsNoEdit) {
  const auto same = commit([](const ClipTransform& t) { return t; });
  EXPECT_EQ(same->answer, std::optional<bool>(true));
  EXPECT_EQ(session.fixture.undoPosition(), 0);
  EXPECT_FALSE(edits().saving());
  EXPECT_EQ(preview.pauses, 1) << "it ran through the boundary";
}

TEST_F(PictureEditsTest, AnInvalidTransformFailsBeforeAnyCommandUntilTheNextGoodEdit) {
  // A scale of 0.005 is 0.5%, under the 1% minimum named in the failure text.
  const auto tiny = commit([](const ClipTransform& t) { return t.copyWith({.scale = 0.005}); });
  EXPECT_EQ(tiny->answer, std::optional<bool>(false));
  EXPECT_EQ(edits().failure(), PictureEditFailure::invalidTransform);
  EXPECT_EQ(failureShown(), QString::fromUtf8("Scale must be 1%–10000%. Position and angle must be valid numbers."));
  EXPECT_EQ(session.fixture.undoPosition(), 0) << "nothing was sent";
  const auto good = commit(moveTo(0.25));
  EXPECT_EQ(good->answer, std::optional<bool>(true));
  EXPECT_FALSE(edits().failure());
  EXPECT_DOUBLE_EQ(stored().x, 0.25);
  EXPECT_EQ(session.fixture.undoPosition(), 1);
}

TEST_F(PictureEditsTest, ACommitWhileSavingIsRefusedAndAKeyEditWaitsForIt) {
  preview.pausing = true;
  const auto first = commit(moveTo(0.25));
  EXPECT_TRUE(edits().saving());
  const auto second = commit(moveTo(0.5));
  // The refused commit is not queued, while the key edit below is. The pause count of 1 shows that
  // neither has reached the preview yet.
  EXPECT_EQ(second->answer, std::optional<bool>(false)) << "refused at once";
  PictureAnswer keys;
  markDone(edits().editKeys(&preview, TransformChannel::position, std::nullopt, std::nullopt, {}), keys).detach();
  EXPECT_FALSE(keys.done);
  EXPECT_EQ(preview.pauses, 1);
  preview.finishPause();
  EXPECT_EQ(first->answer, std::optional<bool>(true));
  // The key edit runs after the commit, through a pause of its own.
  EXPECT_EQ(preview.pauses, 2);
  preview.finishPause();
  session.executor().runUntilIdle();
  EXPECT_TRUE(keys.done);
  // The position is still 0.25 after keying, so the key edit took the value that the first commit
  // stored and not the one from before it. The two undo entries are the move and the key.
  EXPECT_DOUBLE_EQ(stored().x, 0.25);
  const std::optional<PictureClipAnimation> clip = edits().animation();
  ASSERT_TRUE(clip);
  EXPECT_TRUE(clip->keys.keyed(TransformChannel::position));
  EXPECT_EQ(session.fixture.undoPosition(), 2);
}

TEST_F(PictureEditsTest, AKeyEditAfterARefusedOrFailedCommitDoesNothing) {
  enum class Commit { refused, failed };
  for (const Commit kind : {Commit::refused, Commit::failed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    preview.pausing = true;
    // A scaleY of 500 is 50000%, above the 10000% limit, so this commit fails validation. The
    // other kind carries a valid move and is turned down because the playhead leaves its tick.
    const auto first = commit(
        kind == Commit::failed ? [](const ClipTransform& t) { return t.copyWith({.scaleY = 500.0}); } : moveTo(0.4));
    PictureAnswer keys;
    markDone(edits().editKeys(&preview, TransformChannel::scale, std::nullopt, std::nullopt, {}), keys).detach();
    // A playhead move while playback pauses makes the commit stale.
    if (kind == Commit::refused) session.fixture.view->seekTo(kSecond + kSecond / 25);
    preview.finishPause();
    session.executor().runUntilIdle();
    EXPECT_EQ(first->answer, std::optional<bool>(false));
    EXPECT_TRUE(keys.done);
    EXPECT_EQ(preview.pauses, 1) << "the key edit never started";
    // A stale commit answers false but sets no failure; just the invalid transform leaves one to
    // show.
    EXPECT_EQ(edits().failure(),
              kind == Commit::failed ? std::optional(PictureEditFailure::invalidTransform) : std::nullopt);
    EXPECT_EQ(session.fixture.undoPosition(), 0);
    // Session and preview are shared by both passes, so the count restarts to let the second pass
    // expect 1 again.
    preview.pauses = 0;
  }
}

TEST_F(PictureEditsTest, AnAlignmentAgainstAnOldVersionFailsWithTheAlignmentText) {
  preview.pausing = true;
  PictureAnswer aligned;
  markDone(edits().align(&preview, editor::CanvasAlignment::left, {}), aligned).detach();
  EXPECT_TRUE(edits().saving());
  // Another edit lands while playback pauses; the clip's sequence is untouched, so the run goes on.
  editor::EditorPropertyCommands(session.editorSession()).setCanvas({1280, 720});
  // The alignment resumes with the version from before the canvas change and is rejected as
  // staleVersion, so the clip stays at x 0.
  preview.finishPause();
  session.executor().runUntilIdle();
  EXPECT_TRUE(aligned.done);
  EXPECT_EQ(edits().failure(), PictureEditFailure::alignment);
  EXPECT_EQ(failureShown(), "Could not align the clip. Wait for the preview, then try again.");
  ASSERT_FALSE(session.failures().empty());
  EXPECT_EQ(session.failures().back().context.at("editOperation"), "alignClip");
  EXPECT_EQ(session.failures().back().context.at("errorCode"), "staleVersion");
  EXPECT_DOUBLE_EQ(stored().x, 0);
}

TEST_F(PictureEditsTest, AnAnimatedChannelChangedOutsideTheClipFailsUntilTheNextSuccess) {
  PictureAnswer keyed;
  markDone(edits().editKeys(&preview, TransformChannel::position, editor::KeyframeAction::set, std::nullopt, {}), keyed)
      .detach();
  ASSERT_TRUE(keyed.done);
  ASSERT_EQ(session.fixture.undoPosition(), 1);
  session.fixture.view->seekTo(3 * kSecond);  // past "a" (0 to 2 s)
  const auto outside = commit(moveTo(0.3));
  EXPECT_EQ(outside->answer, std::optional<bool>(false));
  EXPECT_EQ(failureShown(), "Could not update picture properties");
  // A refused run before the start leaves the failure shown.
  preview.liveEdit = true;
  EXPECT_EQ(commit(moveTo(0.3))->answer, std::optional<bool>(false));
  EXPECT_EQ(failureShown(), "Could not update picture properties");
  preview.liveEdit = false;
  // Half a second is inside the clip again, so the same move now succeeds and clears the failure.
  // The undo position of 2 counts the key and this move; the two rejected commits added nothing.
  session.fixture.view->seekTo(kSecond / 2);
  EXPECT_EQ(commit(moveTo(0.3))->answer, std::optional<bool>(true));
  EXPECT_FALSE(edits().failure());
  EXPECT_EQ(session.fixture.undoPosition(), 2);
}

TEST_F(PictureEditsTest, ARunHoldsItsMemberAliveAndANewMemberStartsIdle) {
  preview.pausing = true;
  const auto run = commit(moveTo(0.2));
  subscription.close();
  // Draining here gives the container its chance to dispose the notifier while the commit is still
  // paused; without it the check below would prove nothing.
  session.executor().runUntilIdle();
  EXPECT_TRUE(container.exists(provider())) << "the run holds it";
  preview.finishPause();
  session.executor().runUntilIdle();
  EXPECT_EQ(run->answer, std::optional<bool>(true));
  EXPECT_FALSE(container.exists(provider())) << "disposed once the run ended";
  EXPECT_DOUBLE_EQ(stored().x, 0.2);
  subscription = container.listen(provider(), [](const PictureEditsState*, const PictureEditsState&) {});
  EXPECT_FALSE(edits().saving());
  EXPECT_FALSE(edits().failure());
}

TEST_F(PictureEditsTest, TheSameClipOfTheSameSessionSharesOneNotifier) {
  FixtureTimelineSession other;
  // Compares addresses: equal keys must yield the very same provider object, and the session's
  // address is part of the key.
  EXPECT_EQ(&provider("a"), &pictureEditsProvider(PictureEditsKey{&session, kSequence, timeline::ElementId("a")}));
  EXPECT_NE(&provider("a"), &pictureEditsProvider(PictureEditsKey{&other, kSequence, timeline::ElementId("a")}));
  EXPECT_STREQ(PictureEditException(PictureEditFailure::transform).what(),
               "PictureEditException(failure: PictureEditFailure.transform)");
}

}  // namespace
}  // namespace velmor::features::properties
