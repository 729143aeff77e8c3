// Saving an open timeline: incremental element writes against the checkpoint, the cases that
// force a full save, the save session's guards, operation records and receipts, and payloads.
#include <velmor_project/timeline_save/timeline_save_session.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/project_test_support.hpp"
#include "support/sequence_object.hpp"
#include "support/store_fixture.hpp"
#include "support/timeline_fixture.hpp"
#include <velmor_project/digest.hpp>
#include <velmor_project/persistence/timeline_codec.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::project {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::failureText;
using testing::finish;
using testing::fixtureDocument;
using testing::handleOf;
using testing::setOpacity;
using testing::TemporaryFolder;
using timeline::TimelineKernel;
using timeline::TimelineTransaction;

// Edits a timeline through an open save session and checks how much of the project file each save
// rewrites. The session holds live kernels and a checkpoint of what is stored; a single element
// edit is written as that element's body and the revision, while larger changes take the full
// save. Tests tell the two apart by counting written rows and by looking for this query among the
// cached statements, so its text must match the one the full save runs exactly. Other tests cover
// competing writers, operation receipts, payloads sent with a save, and the task records and
// output folders kept beside the database.
constexpr const char* kFullSaveQuery = "SELECT revision, ordinal FROM timelines WHERE id = ?";

class SaveSessionTest : public ::testing::Test {
 protected:
  // Creating the project stores the fixture document at revision 1, and the session opens on it,
  // so the first save that writes something returns 2.
  void SetUp() override {
    project = run(ProjectFile::create(executor, folder / "p.velmor", fixtureDocument(), "Demo"));
    session = run(project->openTimelineSaveSession("timeline-1"));
  }
  template <class T>
  T run(async::Task<T> task) {
    return finish(executor, std::move(task));
  }
  // Fetches the kernel from the current session on each call. Several tests replace the session,
  // and a reference kept from before would then dangle.
  TimelineKernel& kernel() { return session->timeline(timeline::SequenceId("sequence-1")); }
  std::int64_t save(TimelineSaveRequest request = {}) { return run(session->save(std::move(request))).revision; }
  std::string saveFailure(TimelineSaveRequest request = {}) {
    return failureText([&] { (void)save(std::move(request)); });
  }
  std::int64_t changes() {
    // The count comes from the project's own connection, the one the session saves through, and
    // covers its whole life. Tests therefore compare two readings.
    return std::get<std::int64_t>(run(project->repository().rows("SELECT total_changes() AS n"))[0]["n"]);
  }
  std::string storedBody(const char* element) {
    // Looks the element up by id alone, which is enough because the fixture has one timeline with
    // one sequence. The element must exist, as the first row is read unchecked.
    return std::get<std::string>(run(project->repository().rows(
        "SELECT body FROM timeline_nodes WHERE kind = 'elements' AND id = ?", SqlArgs{SqlValue(element)}))[0]["body"]);
  }
  bool ranFullSave() {
    auto statements = run(project->database().run([](NativeExecutor& n) { return n.cachedStatements(); }));
    // The answer covers what the connection has cached so far, not just the last save. A test that
    // wants to see a full save for each case needs a new project each time.
    return std::ranges::find(statements, std::string(kFullSaveQuery)) != statements.end();
  }
  void expectStoredMatchesKernel() {
    // Goes through the normal load, so rows written by an incremental save must also pass all the
    // checks of stored rows.
    const TimelineDocument stored = run(project->loadTimeline("timeline-1"));
    EXPECT_EQ(stored.revision(), session->revision());
    EXPECT_TRUE(kernel().matchesDto(stored.sequences().at(0)));
  }

  // The session is declared last and so is destroyed first, before the project it was opened from
  // and the folder with the files.
  async::ManualExecutor executor;
  TemporaryFolder folder;
  std::unique_ptr<ProjectFile> project;
  std::unique_ptr<TimelineSaveSession> session;
};

TEST_F(SaveSessionTest, OpensAtTheStoredCheckpoint) {
  EXPECT_FALSE(session->needsFullSave());
  EXPECT_EQ(session->revision(), 1);
  EXPECT_EQ(session->sequenceIds(), std::vector{timeline::SequenceId("sequence-1")});
  EXPECT_EQ(failureText([&] { (void)session->timeline(timeline::SequenceId("other")); }), "id: Unknown sequence");
  EXPECT_EQ(session->referenceCounts().at("payload-a"), 1);
}

TEST_F(SaveSessionTest, OneParameterEditRewritesOneElementBodyAndTheRevision) {
  setOpacity(kernel(), 0.5);
  const std::string gapBefore = storedBody("gap");
  const std::int64_t before = changes();
  EXPECT_EQ(save(), 2);
  // Two rows are written: the body of clip-a and the timeline row with its new revision.
  EXPECT_EQ(changes() - before, 2);
  EXPECT_FALSE(ranFullSave());
  // The stored text must equal the codec's output for the element as the kernel exports it now, so
  // an incremental write leaves the same form as a full one.
  EXPECT_EQ(storedBody("clip-a"), writeJson(encodeElementDto(kernel().exportElementDto(handleOf(kernel(), "clip-a")))));
  EXPECT_EQ(storedBody("gap"), gapBefore);
  expectStoredMatchesKernel();

  // One undo is incremental too; no change keeps the revision.
  kernel().undo();
  // Undo changes the timeline and counts as a new edit for the store, so the revision rises to 3
  // and does not go back to 1.
  EXPECT_EQ(save(), 3);
  EXPECT_FALSE(ranFullSave());
  EXPECT_EQ(save(), 3);
  expectStoredMatchesKernel();
}

TEST_F(SaveSessionTest, EditsBeyondOneElementCommitSaveInFull) {
  const struct Case {
    const char* name;
    // Two commits need a full save even though both touch the same element. The blade case is one
    // commit, but it adds the element box-2.
    std::function<void(TimelineKernel&)> edit;
    // Without a value the save leaves the settings alone. With one, a full save is needed even if
    // no kernel has changed.
    std::optional<Json> settings;
  } cases[] = {
      {"two commits",
       [](TimelineKernel& k) {
         setOpacity(k, 0.5);
         setOpacity(k, 0.25);
       },
       std::nullopt},
      {"blade",
       [](TimelineKernel& k) {
         commit(k, [&](TimelineTransaction& t) {
           (void)t.blade(timeline::RationalTime(1, 1), handleOf(k, "box"), timeline::ElementId("box-2"));
         });
       },
       std::nullopt},
      {"settings", [](TimelineKernel&) {}, Json{{"renderSize", Json::array({1280, 720})}}},
  };
  for (const Case& c : cases) {
    // The session goes before the project it belongs to, and both are replaced so that the
    // statement cache starts without the full save of the previous case.
    session.reset();
    project.reset();
    TemporaryFolder caseFolder;
    project = run(ProjectFile::create(executor, caseFolder / "p.velmor", fixtureDocument(), "Demo"));
    session = run(project->openTimelineSaveSession("timeline-1"));
    c.edit(kernel());
    EXPECT_EQ(save({.settings = c.settings}), 2) << c.name;
    EXPECT_TRUE(ranFullSave()) << c.name;
    expectStoredMatchesKernel();
    if (c.settings) {
      EXPECT_EQ(run(project->loadTimeline("timeline-1")).settings().value(), *c.settings);
    }
    session.reset();
    // The fixture's project outlives this case's folder, so it is closed here first. run() takes a
    // Task, hence the small coroutine that awaits close(). The project is handed over as a
    // parameter because a coroutine keeps its parameters in its own frame.
    run([](ProjectFile& p) -> async::Task<void> { co_await p.close(); }(*project));
  }
}

TEST_F(SaveSessionTest, AStoredFormThatDiffersFromTheExportIsRewrittenByTheFirstSave) {
  session.reset();
  const timeline::TimelineDto dto = testing::fixtureSequence();
  std::vector<timeline::ElementDto> elements = dto.elements();
  // Swapping two elements gives a valid timeline whose stored order differs from the order in
  // which the kernel exports it.
  std::swap(elements[1], elements[3]);
  const timeline::TimelineDto reordered(dto.id(), dto.format(), dto.primaryStorylineId(), dto.storylines(), elements,
                                        dto.connections(), dto.transitions(), dto.name());
  run(project->saveTimeline(testing::withSequences(fixtureDocument({.revision = 1}), {reordered})));
  session = run(project->openTimelineSaveSession("timeline-1"));
  // Incremental saves compare against the export, so they cannot start from rows in another form.
  // The flag makes the next save write everything.
  EXPECT_TRUE(session->needsFullSave());
  // There was no edit, yet the revision goes from 2 to 3 because the rows are brought into the
  // exported form.
  EXPECT_EQ(save(), 3);
  EXPECT_FALSE(session->needsFullSave());
  EXPECT_EQ(writeJson(testing::sequenceObject(run(project->loadTimeline("timeline-1")).sequences().at(0))),
            writeJson(testing::sequenceObject(kernel().exportDto())));
}

TEST_F(SaveSessionTest, OneSaveAtATime) {
  setOpacity(kernel(), 0.5);
  // The call itself marks the session as saving, before the executor is run for it.
  auto first = session->save();
  EXPECT_TRUE(session->saving());
  EXPECT_EQ(failureText([&] { (void)save(); }), "ProjectFileException(conflict): A session save is already pending");
  EXPECT_EQ(run(std::move(first)).revision, 2);
  EXPECT_FALSE(session->saving());
  // The refused second save left nothing behind: the edit is already stored, so the revision stays
  // at 2.
  EXPECT_EQ(save(), 2);
  // One request holds two different documents for the id "p", and the session refuses to choose
  // between them.
  EXPECT_EQ(saveFailure({.payloads = {PayloadDocument("p", "video", Json::object()),
                                      PayloadDocument("p", "image", Json::object())}}),
            "ProjectFileException(invalidDocument): Conflicting payload mutations");
  // Closing has begun but not finished, and saves are refused from this point on.
  const auto closing = project->close();
  EXPECT_EQ(saveFailure(), "ProjectFileException(closed): Project is closed");
  EXPECT_FALSE(session->saving());
  // The close is driven to its end before the fixture tears down the project.
  ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
}

TEST_F(SaveSessionTest, AnotherWriterOrAChangedBodyStopsTheSession) {
  // Writes through the project and not the session, which moves the stored revision to 2 while the
  // session's checkpoint stays at 1.
  run(project->saveTimeline(fixtureDocument({.revision = 1})));
  setOpacity(kernel(), 0.5);
  const std::int64_t before = changes();
  EXPECT_EQ(saveFailure(), "ProjectFileException(conflict): Saved project changed; open a fresh session");
  // Trying again does not help, since the session does not take over the foreign revision by
  // itself.
  EXPECT_EQ(saveFailure(), "ProjectFileException(conflict): Saved project changed; open a fresh session");
  EXPECT_EQ(changes(), before);

  session = run(project->openTimelineSaveSession("timeline-1"));
  // Changes the body but not the revision, so the revision check passes and only the comparison of
  // the stored body with the checkpoint can notice it.
  run(project->repository().statement("UPDATE timeline_nodes SET body = json_set(body, '$.name', 'x') WHERE id = ?",
                                      SqlArgs{SqlValue("clip-a")}));
  setOpacity(kernel(), 0.5);
  EXPECT_EQ(saveFailure(), "ProjectFileException(conflict): Stored element does not match the saved checkpoint");
  EXPECT_EQ(session->revision(), 2);
}

TEST_F(SaveSessionTest, OperationRecordsAreReservedReadAndCompletedWithTheSave) {
  EXPECT_FALSE(run(session->readOperation("op-1")).has_value());
  run(session->reserveOperation("op-1", "print"));
  // Reserving again with the same fingerprint is allowed, so a caller may repeat the request. A
  // different fingerprint under the same id is a conflict.
  run(session->reserveOperation("op-1", "print"));
  EXPECT_EQ(failureText([&] { run(session->reserveOperation("op-1", "other")); }),
            "ProjectFileException(conflict): Operation identity changed or already committed");
  const auto reserved = run(session->readOperation("op-1"));
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->fingerprint(), "print");
  // A reserved record has no result yet, which is how it differs from a completed one.
  EXPECT_FALSE(reserved->result().has_value());

  const TimelineOperationReceipt receipt({.fingerprint = "print", .operationId = "op-1", .result = Json{{"clips", 1}}});
  setOpacity(kernel(), 0.5);
  EXPECT_EQ(save({.receipt = receipt}), 2);
  EXPECT_EQ(run(session->readOperation("op-1"))->result()->value(), (Json{{"clips", 1}}));
  // After completion even the right fingerprint is refused, so an operation cannot be started over
  // under its old id.
  EXPECT_EQ(failureText([&] { run(session->reserveOperation("op-1", "print")); }),
            "ProjectFileException(conflict): Operation identity changed or already committed");

  // A receipt already complete fails the whole save: neither the timeline nor the checkpoint moves.
  setOpacity(kernel(), 0.25);
  // Kept to show that the failed save does not move the checkpoint. The 0.25 edit stays pending
  // and is written by the plain save further down, as revision 3.
  const timeline::TimelineVersionRef checkpoint = session->checkpoint(timeline::SequenceId("sequence-1"));
  EXPECT_EQ(saveFailure({.receipt = receipt}),
            "ProjectFileException(conflict): Operation identity changed or already committed");
  EXPECT_EQ(session->checkpoint(timeline::SequenceId("sequence-1")), checkpoint);
  EXPECT_EQ(run(project->loadTimeline("timeline-1")).revision(), 2);

  // A save with nothing to write still completes its receipt, at the same revision.
  EXPECT_EQ(save(), 3);
  run(session->reserveOperation("op-2", "p2"));
  EXPECT_EQ(save({.receipt = TimelineOperationReceipt(
                      {.fingerprint = "p2", .operationId = "op-2", .result = Json::object()})}),
            3);
  EXPECT_TRUE(run(session->readOperation("op-2"))->result().has_value());
  run(session->reserveOperation("op-3", "p3"));
  // Completes the record without any timeline save, for work whose result lies outside the
  // timeline.
  run(session->completeExternalOperation(
      TimelineOperationReceipt({.fingerprint = "p3", .operationId = "op-3", .result = Json{{"task", "t"}}})));
  EXPECT_EQ(run(session->readOperation("op-3"))->result()->value(), (Json{{"task", "t"}}));
}

TEST_F(SaveSessionTest, PayloadsTravelWithIncrementalSaves) {
  const auto pointAt = [&](const char* payload) {
    // Makes one commit that touches only the gap element, which keeps the change small enough for
    // an incremental save.
    commit(kernel(),
           [&](TimelineTransaction& t) { t.setPayloadRef(handleOf(kernel(), "gap"), timeline::PayloadRef(payload)); });
  };
  pointAt("absent");
  EXPECT_EQ(saveFailure(), "ProjectFileException(invalidDocument): Missing payload: absent");
  // Undo and redo lead back to the same edit, which still counts as a single step from the
  // checkpoint and is saved incrementally.
  kernel().undo();
  kernel().redo();
  // One request adds the payload that the edit was missing and replaces the data of a stored one.
  EXPECT_EQ(save({.payloads = {PayloadDocument("absent", "image", Json{{"n", 1}}),
                               PayloadDocument("payload-b", "video", Json{{"changed", true}})}}),
            2);
  EXPECT_FALSE(ranFullSave());
  const CompactResult rows = run(project->repository().rows(
      "SELECT id, ordinal, data FROM payloads WHERE id IN ('absent', 'payload-b') ORDER BY id"));
  // The five stored payloads have ordinals 0 to 4, so the new one gets 5. The replaced payload-b
  // keeps its place at 1.
  EXPECT_EQ(rows[0]["ordinal"], SqlValue(std::int64_t{5}));
  EXPECT_EQ(rows[1]["ordinal"], SqlValue(std::int64_t{1}));
  EXPECT_EQ(rows[1]["data"], SqlValue(std::string(R"({"changed":true})")));
  EXPECT_EQ(session->referenceCounts().at("absent"), 1);
  expectStoredMatchesKernel();

  EXPECT_EQ(saveFailure({.payloads = {PayloadDocument(" bad", "image", Json::object())}}),
            "ProjectFileException(invalidDocument): Invalid payload");
  EXPECT_EQ(saveFailure({.payloads = {PayloadDocument("p", "image", Json::object(), {"nowhere"})}}),
            "ProjectFileException(invalidDocument): Missing asset: nowhere");
}

TEST_F(SaveSessionTest, TaskRecordsAreWrittenWholeAndReadOldestFirst) {
  EXPECT_TRUE(run(session->readProcessingTasks()).empty());
  run(session->writeProcessingTask("task-1", Json{{"updatedAt", 1}, {"state", "queued"}}));
  run(session->writeProcessingTask("task-2", Json{{"state", "running"}}));
  // Writing task-1 again replaces its record and makes it the newest, so task-2 is read first
  // although it was created later.
  run(session->writeProcessingTask("task-1", Json{{"updatedAt", 1}, {"state", "done"}}));
  const auto records = run(session->readProcessingTasks());
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0]["state"], "running");
  EXPECT_EQ(records[1]["state"], "done");
  EXPECT_EQ(records[1].begin().key(), "updatedAt");  // keeps its place
  // The caller passed 1, so a value this large shows that writing sets the time itself.
  EXPECT_GT(records[1]["updatedAt"].get<std::int64_t>(), 1'000'000'000'000'000);
  // This record came without a time, so the key is added after the caller's own and "state"
  // remains first.
  EXPECT_EQ(records[0].items().begin().key(), "state");

  const fs::path recordDir = project->directory() / "artifacts" / base64Url("timeline-1") / "records";
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(recordDir)) files += entry.path().extension() == ".json" ? 1 : 0;
  // Three writes leave two files, because the file name is derived from the task id and the second
  // write of task-1 lands on the same file.
  EXPECT_EQ(files, 2U);
  EXPECT_TRUE(fs::exists(recordDir / (sha256Hex("task-1") + ".json")));

  // Not read: a ".tmp" file, a folder, a link; skipped with a warning: damaged records.
  std::ofstream(recordDir / "x.json.tmp") << R"({"state":"half"})";
  fs::create_directory(recordDir / "folder.json");
  // The link points to a good record. If it were followed, task-1 would be read twice.
  fs::create_symlink(recordDir / (sha256Hex("task-1") + ".json"), recordDir / "link.json");
  std::ofstream(recordDir / "list.json") << "[1]";
  std::ofstream(recordDir / "broken.json") << "{";
  // The third kind of damage: a list in place of an object, then text that does not parse, then a
  // time that is not a number.
  std::ofstream(recordDir / "time.json") << R"({"updatedAt":"soon"})";
  std::vector<std::string> warnings;
  session->setWarningHandler([&](const std::string& warning) { warnings.push_back(warning); });
  EXPECT_EQ(run(session->readProcessingTasks()).size(), 2U);
  // One warning for each damaged file and none for the temporary file, the folder or the link.
  EXPECT_EQ(warnings.size(), 3U);
}

TEST_F(SaveSessionTest, RecoverableDestinationsStayPutUntilTheirOutputExists) {
  // The task is not run here, so the empty key is refused by the call itself, and no folder is
  // created for it.
  EXPECT_EQ(failureText([&] { (void)session->createRecoverableArtifactDestination(""); }),
            "recoveryKey: must not be empty");
  EXPECT_FALSE(fs::exists(project->directory() / "artifacts"));
  const std::string first = run(session->createRecoverableArtifactDestination("key"));
  // The folder name comes from the key alone, through the first 32 hex digits of its hash, so the
  // same key leads to the same place.
  const fs::path stable =
      project->directory() / "artifacts" / base64Url("timeline-1") / ("task-" + sha256Hex("key").substr(0, 32));
  EXPECT_EQ(first, "file://" + (stable / "output").native() + "/");
  EXPECT_EQ(run(session->createRecoverableArtifactDestination("key")), first);
  // Once the output exists, the stable place is taken. The next call for the same key then returns
  // a new task folder and leaves the finished output untouched.
  fs::create_directory(stable / "output");
  const std::string fresh = run(session->createRecoverableArtifactDestination("key"));
  EXPECT_NE(fresh, first);
  EXPECT_NE(fresh.find("/task-"), std::string::npos);
  EXPECT_TRUE(fresh.ends_with("/output/"));
}

}  // namespace
}  // namespace velmor::project
