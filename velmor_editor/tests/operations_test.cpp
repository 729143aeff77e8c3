// The operation journal over a real project folder: journalled edits answered from the
// timeline_operations table (also after the project is reopened), conflicts, rejected and
// unconfirmed edits, processing starts and exports recovered from their records.
#include <velmor_editor/session/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/commands/media_edit_commands.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor::operations_test {
namespace {

using project::Json;
using testing::failureOf;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");
const SequenceId kOther("sequence-2");

// The tools of these tests: "split_clip" {"clipId", "seconds"}, "set_media_color" {"mediaId"},
// "start_transcription" {"mediaId"} and "export_project" {"destination"}.
std::shared_ptr<const EditorCommand> decode(const std::string& tool, const Json& arguments) {
  // The host needs this function for recovery, where it gets a stored fingerprint and no command
  // object. Whatever is put into a fingerprint must therefore be decodable here, with the same
  // keys.
  if (tool == "split_clip") {
    return std::make_shared<SplitClip>(arguments.at("clipId").get<std::string>(),
                                       CommandTime(arguments.at("seconds").get<std::int64_t>(), 1));
  }
  if (tool == "set_media_color") {
    return std::make_shared<SetMediaColor>(arguments.at("mediaId").get<std::string>(), 0, MediaColorSpace::rec709);
  }
  if (tool == "start_transcription") {
    return std::make_shared<StartTranscription>(arguments.at("mediaId").get<std::string>());
  }
  if (tool == "export_project") {
    return std::make_shared<ExportProject>(arguments.at("destination").get<std::string>());
  }
  // Thrown as a rejection and not returned as null, so the caller gets a code and a message.
  throw CommandRejected("unknownTool", "Unknown tool");
}

// The two fields must describe the same request: `execute` hands over both, while `recover` passes
// the fingerprint alone.
struct Call {
  std::shared_ptr<const EditorCommand> command;
  std::string fingerprint;
};

Call call(const std::string& tool, const Json& arguments) {
  // The fingerprint is the tool and its arguments as one JSON array, such as
  // ["split_clip",{"clipId":"a","seconds":1}].
  return Call{decode(tool, arguments), project::writeJson(Json::array({tool, arguments}))};
}

Call split(const std::string& clip, std::int64_t seconds) {
  return call("split_clip", Json{{"clipId", clip}, {"seconds", seconds}});
}

// An export service whose recovery answers what the test sets.
class RecoveringExports final : public RuntimeEditorExport {
 public:
  // Empty stands for an export that published nothing. `asked` keeps the destination and operation
  // id of each recovery request.
  std::optional<std::string> published;
  std::vector<std::pair<std::string, std::string>> asked;

  async::Task<RuntimeExportCapabilities> capabilities() override { co_return RuntimeExportCapabilities{}; }
  async::Task<std::optional<native_bridge::MediaInfo>> probe(native_bridge::MediaReference) override {
    co_return std::nullopt;
  }
  async::Task<std::string> exportPlan(native_bridge::ExecutionPlan, std::string) override {
    // Reaching an export from these tests is a failure, so it throws. The `co_return` behind it
    // never runs, but its presence makes the function a coroutine.
    throw std::logic_error("not exported here");
    co_return std::string();
  }
  async::Task<std::string> exportRecoverable(native_bridge::ExecutionPlan, std::string, std::string) override {
    throw std::logic_error("not exported here");
    co_return std::string();
  }
  async::Task<std::optional<std::string>> recoverExport(std::string destination, std::string operationId) override {
    asked.emplace_back(destination, operationId);
    co_return published;
  }
};

class OperationsTest : public ::testing::Test {
 protected:
  // Both sequences start with two primary clips, so the same request can be sent to either.
  OperationsTest()
      : f(testing::editorDocument(Json::object(),
                                  {testing::editorSequence("sequence-1"), testing::editorSequence("sequence-2")})) {}

  // A new host per call holds nothing from earlier calls: what a repeated operation answers must
  // come from the session or the database.
  [[nodiscard]] EditorSessionCommandHost host(const SequenceId& sequence = kSequence) {
    return EditorSessionCommandHost(*f.session, sequence, decode);
  }
  CommandResult execute(const Call& c, const std::string& operationId, const SequenceId& sequence = kSequence) {
    // Kept in a local variable so that the host lives until `run` has finished the task.
    EditorSessionCommandHost h = host(sequence);
    return f.run(h.execute(c.command, CommandContext{.operationId = operationId, .fingerprint = c.fingerprint}));
  }
  RecoveredCommand recover(const Call& c, const std::string& operationId) {
    EditorSessionCommandHost h = host();
    // Passes no command. The host has to rebuild the request from the fingerprint.
    return f.run(h.recoverCommand(operationId, c.fingerprint));
  }
  // Counts the members of the primary storyline, not its duration: one successful split raises it
  // by one.
  [[nodiscard]] std::int64_t primaryLength(const SequenceId& sequence = kSequence) {
    const timeline::TimelineQuery& q = f.saveSession->timeline(sequence).current()->sharedQuery();
    return q.storylineLength(q.version().roots().primaryStoryline);
  }
  // Empty when the operation was never reserved. A row without a result was reserved but has no
  // recorded outcome.
  [[nodiscard]] std::optional<project::TimelineOperationReceipt> row(const std::string& operationId) {
    return f.run(f.saveSession->readOperation(operationId));
  }
  // A journalled commit whose action runs `body` and answers {"ok": true}.
  async::Task<Json> commitWith(std::string operationId, std::function<void()> body) {
    // The lambda is a coroutine, and its captures live in the closure and not in the coroutine's
    // frame. The function object is moved into `commitOperation`, which has to hold it while the
    // action runs.
    std::function<async::Task<Json>()> action = [body]() -> async::Task<Json> {
      body();
      co_return Json{{"ok", true}};
    };
    // The fixed fingerprint "[]" makes these operations differ by id alone.
    return f.session->commitOperation(std::move(operationId), journalFingerprint(kSequence, "[]"), std::move(action));
  }

  testing::SessionFixture f;
};

TEST_F(OperationsTest, RepeatedSplitAnswersTheStoredResultAndSplitsOnceAlsoAfterReopening) {
  const Call c = split("a", 1);
  const CommandResult first = execute(c, "op-1");
  EXPECT_EQ(first.status(), CommandStatus::succeeded);
  EXPECT_EQ(first.message(), "Edit committed");
  EXPECT_EQ(first.edit(), EditOutcome::committed);
  EXPECT_EQ(first.version(), f.session->version());
  EXPECT_EQ(first.data().at("saveState"), "saved");
  EXPECT_EQ(primaryLength(), 3);
  // The edit and its result were stored together.
  EXPECT_FALSE(f.session->dirty());
  const auto stored = row("op-1");
  ASSERT_TRUE(stored && stored->result());
  // The row's fingerprint puts the sequence id around the request's own. The same request sent to
  // another sequence therefore does not match it.
  EXPECT_EQ(stored->fingerprint(), project::writeJson(Json::array({"sequence-1", c.fingerprint})));
  // The result must survive the way through JSON unchanged, since repeats are answered from this
  // text.
  EXPECT_EQ(CommandResult::fromJson(stored->result()->value()), first);

  const std::string version = f.session->version();
  // An equal result alone could also come from a second split. The unchanged length and version
  // show that nothing ran.
  EXPECT_EQ(execute(c, "op-1"), first);
  EXPECT_EQ(primaryLength(), 3);
  EXPECT_EQ(f.session->version(), version);
  const RecoveredCommand recovered = recover(c, "op-1");
  EXPECT_FALSE(recovered.notStarted);
  ASSERT_TRUE(recovered.result);
  EXPECT_EQ(*recovered.result, first);

  f.reopenProject();
  EXPECT_EQ(primaryLength(), 3);
  // `first` carries the version from before the reopening. An equal answer here means that the
  // stored text is returned as it was, not refreshed from the new session.
  EXPECT_EQ(execute(c, "op-1"), first);
  EXPECT_EQ(primaryLength(), 3);
  // A new operation id is a new edit.
  EXPECT_EQ(execute(split("b", 3), "op-2").edit(), EditOutcome::committed);
  EXPECT_EQ(primaryLength(), 4);
}

TEST_F(OperationsTest, AnOperationIdOfAnotherRequestIsAConflict) {
  const Call c = split("a", 1);
  execute(c, "op-1");
  struct Case {
    const char* name;
    Call call;
    SequenceId sequence;
  };
  // Each case differs from the stored request in one way: arguments, sequence or tool.
  const Case cases[] = {
      {"other arguments", split("a", 0), kSequence},
      {"same arguments, other sequence", c, kOther},
      {"other tool", call("start_transcription", Json{{"mediaId", "asset-1"}}), kSequence},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The fingerprint is compared before the command runs. A split at 0 s would be rejected for
    // its own reasons, as the test of rejected edits shows, but the conflict is reported first.
    EXPECT_EQ(failureOf([&] { execute(k.call, "op-1", k.sequence); }),
              "operationIdConflict: Operation ID belongs to a different request");
  }
  EXPECT_EQ(failureOf([&] { recover(split("a", 0), "op-1"); }),
            "operationIdConflict: Operation ID belongs to a different request");
  EXPECT_EQ(primaryLength(), 3);
  EXPECT_EQ(primaryLength(kOther), 2);
}

TEST_F(OperationsTest, NoChangeIsRecordedAndNonJournalledCommandsRunEveryTime) {
  // Trimming to the clip's own length changes nothing, and is recorded all the same.
  const auto trim = std::make_shared<TrimClip>("a", CommandTime(2, 1));
  // Written out by hand, since `decode` does not know this tool. That suffices for `execute`,
  // which is given the command itself, but the operation could not be recovered through this host.
  const std::string fingerprint = R"(["trim_clip",{"clipId":"a","seconds":2}])";
  EditorSessionCommandHost h = host();
  const auto run = [&] {
    return f.run(h.execute(trim, CommandContext{.operationId = "op-trim", .fingerprint = fingerprint}));
  };
  const CommandResult first = run();
  EXPECT_EQ(first.message(), "No change needed");
  EXPECT_EQ(first.edit(), EditOutcome::notCommitted);
  // Without a stored result the repeat would trim again instead of answering.
  ASSERT_TRUE(row("op-trim") && row("op-trim")->result());
  EXPECT_EQ(run(), first);

  const Call color = call("set_media_color", Json{{"mediaId", "asset-1"}});
  EXPECT_EQ(execute(color, "op-color").edit(), EditOutcome::committed);
  // The second answer differs from the first, which proves that the command ran again and found
  // the colour already set. A journalled one would have repeated "committed".
  EXPECT_EQ(execute(color, "op-color").edit(), EditOutcome::notCommitted);
  EXPECT_FALSE(row("op-color"));
}

TEST_F(OperationsTest, ARejectedEditLeavesItsRowReservedAndRunsAgainOnRetry) {
  const Call atStart = split("a", 0);
  // Keeps the message of the first attempt, so the retry is compared with that and not with a
  // fixed wording.
  const std::string expected = failureOf([&] { execute(atStart, "op-bad"); });
  // "no failure" is the text `failureOf` gives when nothing is thrown.
  EXPECT_NE(expected, "no failure");
  const auto reserved = row("op-bad");
  ASSERT_TRUE(reserved);
  // The reservation is written before the edit runs, so the row outlives the rejection. Having no
  // result, it reads as not started and leaves the id free for a retry.
  EXPECT_FALSE(reserved->result());
  EXPECT_FALSE(f.session->operationUnconfirmed());
  EXPECT_TRUE(recover(atStart, "op-bad").notStarted);
  EXPECT_EQ(failureOf([&] { execute(atStart, "op-bad"); }), expected);
  // The session still saves, journalled or not.
  f.setOpacity("b", 0.5);
  // Had the rejection left the operation unconfirmed, this flush would be refused, as the next
  // test shows.
  f.run(f.session->flush());
  EXPECT_FALSE(f.session->dirty());
  EXPECT_EQ(execute(split("a", 1), "op-good").edit(), EditOutcome::committed);
}

TEST_F(OperationsTest, OnlyTheOperationsOwnCommitsLeaveItUnconfirmed) {
  // Another caller's edit while the operation runs, then the operation is rejected: its own
  // scope published nothing, so saving goes on.
  auto rejected = commitWith("op-1", [&] {
    {
      // An empty context replaces the operation's own inside this block, so the edit counts as
      // somebody else's. Without it the edit would belong to the operation, and the rejection
      // would leave it unconfirmed.
      const async::ContextScope elsewhere{async::Context()};
      f.setOpacity("b", 0.25);
    }
    throw CommandRejected("invalidEdit", "Edit is invalid for the current timeline");
  });
  EXPECT_EQ(failureOf([&] { f.run(std::move(rejected)); }), "invalidEdit: Edit is invalid for the current timeline");
  EXPECT_FALSE(f.session->operationUnconfirmed());
  // Stores the foreign edit, which is why "b" still has 0.25 after the reopening at the end.
  f.run(f.session->flush());
  EXPECT_FALSE(f.session->dirty());

  // An edit of its own published before the failure: the outcome is unknown until reopening.
  auto published = commitWith("op-2", [&] {
    // The same kind of edit, now made within the operation's context. It is already published when
    // the exception comes, so the session can neither call the operation done nor undone.
    f.setOpacity("a", 0.5);
    throw CommandRejected("invalidEdit", "Edit is invalid for the current timeline");
  });
  EXPECT_EQ(failureOf([&] { f.run(std::move(published)); }), "invalidEdit: Edit is invalid for the current timeline");
  EXPECT_TRUE(f.session->operationUnconfirmed());
  // Saving now would store an edit without its receipt, and a later retry would apply it twice.
  // Flushing and further operations stay blocked until the project is reopened.
  EXPECT_EQ(failureOf([&] { f.run(f.session->flush()); }), "Unconfirmed operation; reopen the project");
  EXPECT_EQ(failureOf([&] { f.run(commitWith("op-3", [] {})); }), "Operation requires recovery");
  // Neither flag nor result means that the outcome is unknown. The split's fingerprint is not the
  // one "op-2" was reserved with, yet no conflict is raised: the unconfirmed state is answered
  // first.
  const RecoveredCommand recovered = recover(split("a", 1), "op-2");
  EXPECT_FALSE(recovered.notStarted);
  EXPECT_FALSE(recovered.result);

  // The edit never reached the database; the reopened session can run the operation again.
  f.session->dispose();
  // The editor session refers to the save session and so has to go first. Nothing is flushed on
  // the way, so the unconfirmed edit is dropped.
  f.session.reset();
  f.saveSession.reset();
  f.reopenProject();
  // "a" is back at its stored value, while the row of "op-2" remains without a result and can be
  // retried.
  EXPECT_DOUBLE_EQ(f.opacity("a"), 1);
  EXPECT_DOUBLE_EQ(f.opacity("b"), 0.25);
  ASSERT_TRUE(row("op-2"));
  EXPECT_FALSE(row("op-2")->result());
}

TEST_F(OperationsTest, AReceiptWhoseSaveFailedIsWrittenBeforeTheNextOperation) {
  // A save of the kernels started outside the session makes the operation's own save refuse.
  std::optional<async::Task<project::TimelineSaveResult>> outside;
  // The action itself succeeds. What fails is the save after it, because the one started here is
  // still pending. The task is kept outside the lambda so that it can be finished later.
  auto first = commitWith("op-1", [&] {
    f.setOpacity("a", 0.5);
    outside.emplace(f.saveSession->save());
  });
  EXPECT_THAT(failureOf([&] { f.run(std::move(first)); }), ::testing::HasSubstr("A session save is already pending"));
  f.run(std::move(*outside));
  // The edit is not in doubt, just its receipt is missing, so the session stays usable. This
  // differs from the unconfirmed case above, where the action itself had thrown.
  EXPECT_FALSE(f.session->operationUnconfirmed());
  EXPECT_FALSE(row("op-1")->result());

  EXPECT_EQ(f.run(commitWith("op-2", [&] { f.setOpacity("b", 0.5); })), (Json{{"ok", true}}));
  // "op-1" is not run again: its pending receipt is stored along with the work of "op-2".
  ASSERT_TRUE(row("op-1") && row("op-1")->result());
  ASSERT_TRUE(row("op-2") && row("op-2")->result());
  EXPECT_FALSE(f.session->dirty());
}

TEST_F(OperationsTest, ProcessingStartsAreRecoveredFromTheirTasks) {
  const Call start = call("start_transcription", Json{{"mediaId", "asset-1"}});
  // No worker runs here: the start is refused and its row stays reserved.
  EXPECT_NE(failureOf([&] { execute(start, "op-t"); }), "no failure");
  ASSERT_TRUE(row("op-t"));
  EXPECT_FALSE(row("op-t")->result());
  EXPECT_TRUE(recover(start, "op-t").notStarted);

  // The task a start made before the restart is found under the operation id.
  f.run(f.saveSession->writeProcessingTask("op-t", Json{{"kind", "transcription"},
                                                        {"id", "op-t"},
                                                        {"command",
                                                         {{"mediaId", "asset-1"},
                                                          {"clipId", nullptr},
                                                          {"destination", nullptr},
                                                          {"language", "auto"},
                                                          {"audioStream", 0},
                                                          {"threads", 6}}},
                                                        {"range", nullptr},
                                                        {"status", "succeeded"},
                                                        {"error", nullptr},
                                                        {"request", nullptr}}));
  // The task record was written past the running session, so a new session has to load it.
  f.reopenProject();
  const RecoveredCommand recovered = recover(start, "op-t");
  EXPECT_FALSE(recovered.notStarted);
  ASSERT_TRUE(recovered.result);
  EXPECT_EQ(recovered.result->message(), "Recovered processing task");
  EXPECT_EQ(recovered.result->data().at("taskId"), "op-t");
  // A restored task is not taken at its record's word: without output to read back it is interrupted.
  EXPECT_EQ(recovered.result->data().at("status"), "interrupted");
  // The same call was refused at the start of this test. Now the task found under the id answers
  // it, and no worker is needed.
  EXPECT_EQ(execute(start, "op-t"), *recovered.result);
}

TEST_F(OperationsTest, AJournalledExportIsAnsweredFromItsPublication) {
  RecoveringExports exports;
  f.session->dispose();
  // The fixture's session has no export service, so it is replaced by one that has. The save
  // session is kept, and the old editor session must be gone before another one uses it.
  f.session.reset();
  project::TimelineDocument document = f.run(f.project->loadTimeline("timeline-1"));
  f.session = std::make_unique<testing::RecordingSession>(f.executor, std::map<std::string, std::string>{}, nullptr,
                                                          std::move(document), *f.saveSession,
                                                          EditorSessionServices{.exports = &exports});
  // The space in the name shows where the path is turned into a URI.
  const std::string destination = (f.folder / "out put.mp4").native();
  const Call exportCall = call("export_project", Json{{"destination", destination}});
  // Reserves the row by hand, as an export that stopped before any result would leave it. The
  // fingerprint must be built the same way as the host does, or recovery would report a conflict.
  f.run(f.saveSession->reserveOperation("op-x", journalFingerprint(kSequence, exportCall.fingerprint)));

  const RecoveredCommand interrupted = recover(exportCall, "op-x");
  ASSERT_TRUE(interrupted.result);
  EXPECT_EQ(interrupted.result->status(), CommandStatus::rejected);
  EXPECT_EQ(interrupted.result->code(), "exportInterrupted");
  EXPECT_EQ(interrupted.result->message(),
            "Export was interrupted; explicitly retry the export. No destination was published.");
  // Answered without exporting again.
  EXPECT_EQ(execute(exportCall, "op-x"), *interrupted.result);
  ASSERT_FALSE(exports.asked.empty());
  // The service is asked with a percent-encoded file URI, while the command and its result use the
  // plain path.
  EXPECT_EQ(exports.asked.front(), std::pair("file://" + (f.folder / "out%20put.mp4").native(), std::string("op-x")));

  exports.published = "file://" + destination;
  // The same operation was answered as interrupted twice before. That it now succeeds shows that
  // the earlier answer was not stored as final and the service is asked anew.
  const RecoveredCommand published = recover(exportCall, "op-x");
  ASSERT_TRUE(published.result);
  EXPECT_EQ(published.result->status(), CommandStatus::succeeded);
  EXPECT_EQ(published.result->message(), "Sequence exported");
  EXPECT_EQ(published.result->data(), (Json{{"sequenceId", "sequence-1"}, {"destination", destination}}));
}

TEST_F(OperationsTest, RecoveryWaitsOutAnActiveOperation) {
  execute(split("a", 1), "op-1");
  std::optional<RecoveredCommand> during;
  auto running = commitWith("op-2", [&] {
    EditorSessionCommandHost h = host();
    auto inner = h.recoverCommand("op-1", split("a", 1).fingerprint);
    // The answer must be there at once. Waiting for "op-2" here would never end, because this code
    // runs inside that operation.
    ASSERT_TRUE(inner.done());
    during = inner.result();
  });
  f.run(std::move(running));
  // A failed ASSERT inside the lambda leaves just the lambda, so the missing value is caught here.
  ASSERT_TRUE(during);
  EXPECT_FALSE(during->notStarted);
  // "op-1" has a stored result, yet neither field is set while another operation runs: the caller
  // is told that the outcome is unknown and can ask again.
  EXPECT_FALSE(during->result);
  EXPECT_EQ(failureOf([&] {
              EditorSessionCommandHost h = host();
              // A fingerprint that is not JSON is refused as an invalid argument, not as a
              // conflict with the request stored for "op-1".
              f.run(h.recoverCommand("op-1", "not json"));
            }),
            "invalidArguments: Invalid request fingerprint");
}

}  // namespace
}  // namespace velmor::editor::operations_test
