// The editing session over a real project folder: commit and version, the debounced save and its
// passes, close and dispose, diagnostics of edit scopes, and a whole open-edit-close-reopen round.
#include <chrono>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor::editor_session_test {
namespace {

using namespace std::chrono_literals;
using testing::SessionFixture;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

using testing::failureOf;

// The payload id is fixed, so putting a second title replaces the first instead of adding another.
project::PayloadDocument title(const std::string& text) {
  return project::PayloadDocument(
      "payload-title", "title",
      project::Json{{"text", text}, {"fontSize", 48.0}, {"color", "#FFFFFF"}, {"positionY", 0.0}});
}

// What counts is whether the action published something, not that commit was called: no new
// version, notification, undo step or save timer may follow, with or without a sequence. The first
// commit also shows that the action's return value is passed through.
TEST(EditorSessionTest, AnActionThatChangesNothingLeavesTheSessionAlone) {
  SessionFixture f;
  const std::string before = f.session->version();
  EXPECT_EQ(f.session->commit([] { return 7; }), 7);
  f.session->commit([] {}, kSequence);
  EXPECT_EQ(f.session->version(), before);
  EXPECT_FALSE(f.session->dirty());
  EXPECT_EQ(f.notifications, 0);
  EXPECT_EQ(f.session->undoPosition(kSequence), 0);
  EXPECT_EQ(f.executor.pendingTimers(), 0U);
  // A clean flush saves and notifies nothing.
  f.run(f.session->flush());
  EXPECT_EQ(f.notifications, 0);
  EXPECT_EQ(f.storedRevision(), 1);
}

TEST(EditorSessionTest, TheVersionInsideACommitIsTheOneItEndsWith) {
  SessionFixture f;
  const std::string start = f.session->version();
  // The version text ends in a colon and the session's revision, which starts at 0 and is separate
  // from the revision of the stored project.
  EXPECT_TRUE(start.ends_with(":0"));
  std::string inside;
  f.session->commit([&] {
    f.session->putPayload(title("One"));
    // Read after the change but before the commit ends. Code inside an action can hand this
    // version on, because the finished commit must show the same one.
    inside = f.session->version();
  });
  EXPECT_EQ(inside, f.session->version());
  EXPECT_TRUE(inside.ends_with(":1"));
  EXPECT_EQ(f.notifications, 1);
  EXPECT_TRUE(f.session->dirty());

  // Another session object of the same timeline starts from another version at revision 0.
  f.session->dispose();
  f.open();
  EXPECT_TRUE(f.session->version().ends_with(":0"));
  // Both versions end in ":0", so the part before the colon has to differ. Otherwise a version
  // kept from the earlier session would match the new one.
  EXPECT_NE(f.session->version(), start);
}

TEST(EditorSessionTest, ReentrantCommitsAndClosedSessionsAreRefused) {
  SessionFixture f;
  std::string reentry;
  // Listeners run while a commit is being published. The listener catches the refusal itself
  // through failureOf, so the outer edit still completes and the text can be checked afterwards.
  f.session->addListener(
      std::make_shared<const std::function<void()>>([&] { reentry = failureOf([&] { f.session->commit([] {}); }); }));
  f.setOpacity("a", 0.5);
  EXPECT_EQ(reentry, "Reentrant editing during publication is not allowed");
  EXPECT_EQ(failureOf([&] { f.session->commit([] {}, SequenceId("nope")); }),
            "missingSequence: Sequence does not exist");

  // A failing action still counts what it published first.
  const std::int64_t revision = f.session->revision();
  // Nothing is rolled back: the payload put before the throw stays, and the revision rises by one.
  // If it did not, a caller holding the old version would take it for current.
  EXPECT_THROW(f.session->commit([&] {
    f.session->putPayload(title("Two"));
    throw std::runtime_error("late failure");
  }),
               std::runtime_error);
  EXPECT_EQ(f.session->revision(), revision + 1);

  f.session->dispose();
  EXPECT_EQ(failureOf([&] { f.session->commit([] {}); }), "closed: Project session is closing or closed");
  testing::RecordingSession* s = f.session.get();
  struct Preview : PreviewController {
  } preview;
  EXPECT_EQ(failureOf([&] { (void)s->registerPreview(preview); }), "Editor is closed");
}

// The second commit restarts the 400 ms wait, so the save is due at 300 + 400 = 700 ms. At 699 ms
// nothing has started, and one more millisecond starts it. Had the first timer been kept, a save
// would have begun at 400 ms.
TEST(EditorSessionTest, TwoCommitsThreeHundredMillisecondsApartSaveOnce) {
  SessionFixture f;
  f.setOpacity("a", 0.5);
  f.executor.advance(300ms);
  f.setOpacity("b", 0.25);
  f.executor.advance(399ms);
  EXPECT_FALSE(f.session->saving());
  EXPECT_EQ(f.saveSession->revision(), 1);
  f.executor.advance(1ms);
  EXPECT_TRUE(f.session->saving());
  f.settle();
  EXPECT_EQ(f.saveSession->revision(), 2);
  EXPECT_FALSE(f.session->dirty());
  EXPECT_EQ(f.session->saveState(), "saved");
  // Waits well beyond another 400 ms, so a leftover timer from the first commit would show up as
  // revision 3.
  f.executor.advance(1s);
  EXPECT_EQ(f.saveSession->revision(), 2) << "one save for the burst";
}

TEST(EditorSessionTest, ACommitDuringASavePassLeadsToASecondPass) {
  SessionFixture f;
  f.session->commit([&] { f.session->putPayload(title("First")); });
  // flush starts the save at the call, before anything waits for it. The assertion matters:
  // without a running pass, the next commit would simply join the first save.
  auto flush = f.session->flush();
  ASSERT_TRUE(f.session->saving());
  f.session->commit([&] { f.session->putPayload(title("Second")); });
  f.run(std::move(flush));
  // The stored revision goes from 1 to 2 with the first pass and to 3 with the second. The one
  // flush covers both and ends with nothing left to save.
  EXPECT_EQ(f.saveSession->revision(), 3);
  EXPECT_FALSE(f.session->dirty());
  // Loads the timeline from the project again, so the check is on what was written and not on the
  // session's memory.
  const project::TimelineDocument stored = f.run(f.project->loadTimeline("timeline-1"));
  const auto it = std::ranges::find_if(stored.payloads(), [](const auto& p) { return p.id() == "payload-title"; });
  ASSERT_NE(it, stored.payloads().end());
  EXPECT_EQ(it->data().value().at("text"), "Second");
}

TEST(EditorSessionTest, DisposeCancelsThePendingSaveAndWritesNothing) {
  SessionFixture f;
  int callbacks = 0;
  f.session->onDispose([&] { ++callbacks; });
  // The callback in the middle throws, yet the one after it must still run. dispose passes the
  // error on once both counting callbacks have been called, hence the count of 2.
  f.session->onDispose([] { throw std::runtime_error("callback failed"); });
  f.session->onDispose([&] { ++callbacks; });
  f.setOpacity("a", 0.5);
  EXPECT_EQ(f.executor.pendingTimers(), 1U);
  EXPECT_EQ(failureOf([&] { f.session->dispose(); }), "callback failed");
  EXPECT_EQ(callbacks, 2);
  // The edit's save timer has to be gone, and moving the clock past the wait confirms that the
  // stored revision stays at 1. Dispose drops unsaved edits; close is what saves them.
  EXPECT_EQ(f.executor.pendingTimers(), 0U);
  f.executor.advance(1s);
  EXPECT_EQ(f.storedRevision(), 1);
  // A second dispose neither throws again nor repeats the callbacks. The count goes from 2 to 3
  // solely through the callback registered afterwards.
  f.session->dispose();
  f.session->onDispose([&] { ++callbacks; });
  EXPECT_EQ(callbacks, 3) << "runs at once once disposed";
}

class FlakyExecution : public EditorExecutionBinding {
 public:
  int failuresLeft = 1;
  int calls = 0;
  async::SharedFuture<> disposal() override {
    ++calls;
    // The counter is compared before it is decremented: with 1 the first call fails, and from 0
    // downwards the calls succeed. The error comes through the future, as from a disposal that
    // fails while running.
    if (failuresLeft-- > 0) return async::SharedFuture<>::failed(std::make_exception_ptr(std::runtime_error("busy")));
    return async::SharedFuture<>::ready();
  }
};

TEST(EditorSessionTest, CloseIsSharedAndAFailedCloseCanBeRetried) {
  SessionFixture f;
  auto execution = std::make_shared<FlakyExecution>();
  f.session->attachExecution(execution);
  f.setOpacity("a", 0.5);
  // Edits are refused as soon as close has been called, not just when it is done. The second call
  // to close joins the first, so both report the same "busy".
  const async::SharedFuture<> first = f.session->close();
  EXPECT_EQ(failureOf([&] { f.setOpacity("b", 0.5); }), "closed: Project session is closing or closed");
  EXPECT_EQ(failureOf([&] { f.await(f.session->close()); }), "busy");
  EXPECT_EQ(failureOf([&] { f.await(first); }), "busy");
  // After the failure the session is neither closing nor disposed, which is what allows another
  // attempt.
  EXPECT_FALSE(f.session->closing());
  EXPECT_FALSE(f.session->disposed());
  EXPECT_EQ(f.storedRevision(), 2) << "the flush before the failing step saved the edit";

  const async::SharedFuture<> second = f.session->close();
  EXPECT_TRUE(f.session->close().isCompleted() == second.isCompleted());
  f.await(second);
  EXPECT_TRUE(f.session->disposed());
  // The first two calls to close share one request, the retry makes the second, and the dispose at
  // the end of the retry makes the third.
  EXPECT_EQ(execution->calls, 3) << "each close asks, and dispose asks again for the shared disposal";
}

TEST(EditorSessionTest, CloseWaitsForAJournalledOperationAndThenSaves) {
  SessionFixture f;
  // While the operation is open, a flush returns without writing and the edit stays unsaved at
  // revision 1. The close has to wait for the operation's end and save after it, or the edit would
  // be lost.
  f.session->beginJournalledOperation();
  f.setOpacity("a", 0.5);
  f.run(f.session->flush());
  EXPECT_EQ(f.storedRevision(), 1) << "flushes wait while an operation commits";
  const async::SharedFuture<> closed = f.session->close();
  // Runs whatever can run, so a close that is still incomplete is waiting for the operation and
  // not just for its turn on the executor.
  f.executor.runUntilIdle();
  EXPECT_FALSE(closed.isCompleted());
  f.session->endJournalledOperation(std::nullopt, false);
  f.await(closed);
  EXPECT_EQ(f.storedRevision(), 2);
  EXPECT_TRUE(f.session->disposed());
}

// Its disposal stays open until the test completes done, which holds a close at its last step.
class PendingExecution : public EditorExecutionBinding {
 public:
  async::Completer<> done;
  async::SharedFuture<> disposal() override { return done.future(); }
};

// The owner may drop the session while its close still waits; the steps then end without
// touching it and the close future says the close did not finish.
TEST(EditorSessionTest, DestroyingTheSessionDuringItsCloseIsSafe) {
  enum class Waits { save, operation, disposal };
  // The three cases hold the close at different steps. For the save, the session is dropped once
  // saving has begun. For the operation, an open one keeps the flush from starting. For the
  // disposal, settle lets the save finish first, so that only the execution is awaited.
  for (const Waits waits : {Waits::save, Waits::operation, Waits::disposal}) {
    SCOPED_TRACE(static_cast<int>(waits));
    SessionFixture f;
    auto execution = std::make_shared<PendingExecution>();
    f.session->attachExecution(execution);
    if (waits == Waits::operation) f.session->beginJournalledOperation();
    f.setOpacity("a", 0.5);
    const async::SharedFuture<> closed = f.session->close();
    if (waits == Waits::disposal) f.settle();
    if (waits == Waits::save) {
      ASSERT_TRUE(f.session->saving());
    }
    f.executor.runUntilIdle();
    ASSERT_FALSE(closed.isCompleted());

    f.session.reset();
    // Completing the disposal after the session is gone resumes whatever still waits on it, so a
    // step that used the destroyed session would do so now.
    execution->done.complete();
    // The save session belongs to the fixture and outlives the editor session. The test waits for
    // it too, because a running save can end after the close future does.
    ASSERT_TRUE(f.executor.runUntil([&] { return closed.isCompleted() && !f.saveSession->saving(); }));
    EXPECT_EQ(failureOf([&] { f.await(closed); }), "Editor session was destroyed before its close finished");
    // In the operation case the edit had not been flushed, so the stored revision stays at 1. In
    // the other two the save had begun or finished, which gives 2.
    EXPECT_EQ(f.storedRevision(), waits == Waits::operation ? 1 : 2) << "a save already running still lands";
  }
}

TEST(EditorSessionTest, DestroyingTheSessionDuringADebouncedSaveIsSafe) {
  SessionFixture f;
  f.setOpacity("a", 0.5);
  // Reaching the end of the 400 ms wait starts the save from the timer, with no flush or close
  // waiting for it.
  f.executor.advance(400ms);
  ASSERT_TRUE(f.session->saving());
  f.session.reset();
  ASSERT_TRUE(f.executor.runUntil([&] { return !f.saveSession->saving(); }));
  f.executor.runUntilIdle();
  EXPECT_EQ(f.storedRevision(), 2);
}

TEST(EditorSessionTest, AnUnconfirmedOperationRefusesEveryFlush) {
  SessionFixture f;
  f.session->beginJournalledOperation();
  f.setOpacity("a", 0.5);
  // The last argument marks the operation as unconfirmed. From then on a flush fails with an
  // error, unlike a flush during an open operation, which returns without writing.
  f.session->endJournalledOperation(std::nullopt, true);
  EXPECT_EQ(failureOf([&] { f.run(f.session->flush()); }), "Unconfirmed operation; reopen the project");
}

TEST(EditDiagnosticsTest, AnEditScopeReportsOneCommitAndOneFailure) {
  SessionFixture f;
  // The inner edit reports nothing itself and its context is dropped: the one event carries the
  // outer name and entry point. The scope's own sequence id also replaces the "caller" passed in
  // the context.
  runEdit(
      *f.session, "move", kSequence,
      [&] {
        f.setOpacity("a", 0.5);
        runEdit(
            *f.session, "inner", kSequence, [&] { f.setOpacity("b", 0.5); },
            project::Json{{"entryPoint", "property"}, {"sequenceId", "other"}});
      },
      project::Json{{"entryPoint", "command"}, {"sequenceId", "caller"}});
  ASSERT_EQ(f.events.size(), 1U);
  const DiagnosticEvent& committed = f.events[0];
  EXPECT_EQ(committed.component, "editor");
  EXPECT_EQ(committed.operation, "move");
  EXPECT_EQ(committed.severity, DiagnosticSeverity::info);
  EXPECT_EQ(committed.context.at("outcome"), "committed");
  EXPECT_EQ(committed.context.at("sequenceId"), "sequence-1");
  EXPECT_EQ(committed.context.at("entryPoint"), "command");
  EXPECT_EQ(committed.context.at("timelineId"), "timeline-1");
  EXPECT_TRUE(committed.context.at("versionBefore").get<std::string>().ends_with(":0"));
  // The event is tied to the scope's first commit, from ":0" to ":1". The inner commit then moves
  // the session's last edit context to ":2" without a second event.
  EXPECT_TRUE(committed.context.at("versionAfter").get<std::string>().ends_with(":1"));
  EXPECT_EQ(f.session->lastEditContext().at("editOperation"), "move");
  EXPECT_TRUE(f.session->lastEditContext().at("versionAfter").get<std::string>().ends_with(":2"));

  f.events.clear();
  // The error passes through both scopes but is reported once, under the outer name. The
  // rejection's code becomes "errorCode" and the exception still reaches the caller.
  EXPECT_THROW(runEdit(*f.session, "setCaption", kSequence,
                       [&] {
                         runEdit(*f.session, "nested", kSequence,
                                 [] { throw CommandRejected("staleVersion", "Edit context changed"); });
                       }),
               CommandRejected);
  ASSERT_EQ(f.events.size(), 1U);
  EXPECT_EQ(f.events[0].operation, "setCaption");
  EXPECT_EQ(f.events[0].severity, DiagnosticSeverity::error);
  EXPECT_EQ(f.events[0].context.at("errorCode"), "staleVersion");

  f.events.clear();
  EXPECT_THROW(runEdit(*f.session, "split", kSequence, [] { throw CommandRejected("cancelled", "Cancelled"); }),
               CommandRejected);
  ASSERT_EQ(f.events.size(), 1U);
  // A rejection with the code "cancelled" is reported as information rather than as an error,
  // although it is thrown on to the caller like the others.
  EXPECT_EQ(f.events[0].severity, DiagnosticSeverity::info);

  // Outside a scope a commit reports nothing and leaves no edit context.
  f.events.clear();
  f.setOpacity("a", 0.25);
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.session->lastEditContext().empty());
}

TEST(EditDiagnosticsTest, AsyncEditsKeepTheirScopeAcrossAwaits) {
  SessionFixture f;
  auto task = runEditAsync<int>(
      *f.session, "saveAndEdit", kSequence,
      [&]() -> async::Task<int> {
        f.setOpacity("a", 0.5);
        // The flush suspends the coroutine between the two edits, and other work may run on the
        // executor meanwhile. The second edit must still belong to this scope; otherwise there
        // would be a second event or no edit context.
        co_await f.session->flush();
        f.setOpacity("b", 0.5);
        co_return 3;
      },
      diagnosticContextFor(SaveProject("v")), std::string("op-1"));
  EXPECT_EQ(f.run(std::move(task)), 3);
  ASSERT_EQ(f.events.size(), 1U);
  // The operation id is the last argument of runEditAsync, while the expected version comes from
  // the SaveProject command's context. Both have to reach the event.
  EXPECT_EQ(f.events[0].context.at("operationId"), "op-1");
  EXPECT_EQ(f.events[0].context.at("expectedVersion"), "v");
  EXPECT_EQ(f.session->lastEditContext().at("operationId"), "op-1");
}

TEST(EditorSessionTest, TwentyEditsSurviveCloseAndReopen) {
  SessionFixture f;
  for (int i = 1; i <= 20; ++i) {
    f.setOpacity(i % 2 == 0 ? "a" : "b", i / 40.0);
    // At edits 7 and 14 the clock moves past the debounce wait, so saves start between edits. The
    // remaining edits are left for close to save.
    if (i % 7 == 0) f.executor.advance(400ms);
  }
  f.session->commit([&] { f.session->putPayload(title("Last")); });
  // The state is taken before the close, with the last commit still unsaved, so the match after
  // reopening shows that close wrote everything.
  const timeline::TimelineDto last = f.saveSession->timeline(kSequence).exportDto();
  f.reopenProject();
  EXPECT_TRUE(f.saveSession->timeline(kSequence).matchesDto(last));
  // Even steps go to "a" and odd ones to "b", so the last values are 20 / 40 = 0.5 and 19 / 40.
  // The comparison is exact, which means the stored numbers must read back without rounding.
  EXPECT_EQ(f.opacity("a"), 0.5);
  EXPECT_EQ(f.opacity("b"), 19 / 40.0);
  ASSERT_TRUE(f.session->payloadFor("payload-title"));
  EXPECT_EQ(f.session->payloadFor("payload-title")->data().value().at("text"), "Last");
}

}  // namespace
}  // namespace velmor::editor::editor_session_test
