// Whole timelines in a real project database: revisions and tombstones, saving by comparison with
// the stored rows, the stored-row checks of loading and the document checks of validation.
#include <velmor_project/persistence/timeline_repository.hpp>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/project_test_support.hpp"
#include "support/sequence_object.hpp"
#include "support/store_fixture.hpp"
#include "support/timeline_fixture.hpp"

namespace velmor::project {
namespace {

using testing::finish;
using testing::fixtureDocument;
using testing::TemporaryFolder;

// Saves whole timelines into a real SQLite project file in a temporary folder and checks what
// reaches the tables. The fixture runs each repository task to its end on a manual executor, so a
// test reads as a plain sequence of saves, loads and row counts. A save names the revision it
// expects, so the revision given to the fixture document must match the stored one for a second
// save to pass. Two connections share the file: the store's own, whose written rows are counted to
// prove that little was rewritten, and a short-lived one that plants or damages rows behind the
// store's back.
timeline::TimelineDto renamedSequence(const timeline::TimelineDto& dto, const std::string& id) {
  return timeline::TimelineDto(timeline::SequenceId(id), dto.format(), dto.primaryStorylineId(), dto.storylines(),
                               dto.elements(), dto.connections(), dto.transitions(), dto.name());
}

class TimelineRepositoryTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> task) {
    return finish(executor, std::move(task));
  }
  // Returns the revision the save produced, which the next document must then carry to be
  // accepted.
  std::int64_t save(const TimelineDocument& document, std::optional<TimelineOperationReceipt> receipt = {}) {
    return run(repository.save(document, std::move(receipt)));
  }
  // Gives the text of the exception, so that tests compare the error kind and the message in one
  // string.
  std::string saveFailure(const TimelineDocument& document, std::optional<TimelineOperationReceipt> receipt = {}) {
    return testing::failureText([&] { (void)save(document, std::move(receipt)); });
  }
  std::string loadFailure(const std::string& id = "timeline-1") {
    return testing::failureText([&] { (void)run(repository.load(id)); });
  }
  // Rows written by the store's connection so far.
  std::int64_t changes() { return std::get<std::int64_t>(run(repository.rows("SELECT total_changes() AS n"))[0]["n"]); }
  // Reads the first column of the first row as an integer, so the query must yield at least one
  // row and a number there.
  std::int64_t count(const std::string& sql) { return std::get<std::int64_t>(run(repository.rows(sql))[0].at(0)); }
  // A connection of the test's own, without foreign keys, for damaging stored rows.
  void raw(const std::string& sql) {
    // The connection lives for this one call. SQLite keeps total_changes() per connection, so rows
    // written here do not enter the figures that changes() reads from the store.
    const sqlite::Database db = sqlite::Database::open(folder / "project.sqlite");
    db.execute(sql);
  }
  std::vector<std::string> cachedStatements() {
    return run(database.run([](NativeExecutor& native) { return native.cachedStatements(); }));
  }

  // Members are destroyed in reverse order: the repository before the database it refers to, and
  // the database before the folder holding its file and the executor running its work.
  async::ManualExecutor executor;
  TemporaryFolder folder;
  ProjectDatabase database{openProjectConnection(executor, folder / "project.sqlite"), true};
  TimelineRepository repository{database};
};

TEST_F(TimelineRepositoryTest, FirstSavesStartAtRevisionOneAndTakeTheNextOrdinal) {
  EXPECT_EQ(save(fixtureDocument()), 1);
  // Only the id differs, so revisions are counted for each timeline while ordinals run across the
  // project: timeline-1 gets 0 and timeline-2 gets 1.
  EXPECT_EQ(save(fixtureDocument({.id = "timeline-2"})), 1);
  const CompactResult rows = run(repository.rows("SELECT id, ordinal, revision FROM timelines ORDER BY id"));
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["ordinal"], SqlValue(std::int64_t{0}));
  EXPECT_EQ(rows[1]["ordinal"], SqlValue(std::int64_t{1}));

  const TimelineDocument loaded = run(repository.load("timeline-1"));
  EXPECT_EQ(loaded.revision(), 1);
  EXPECT_EQ(loaded.name(), "Main");
  ASSERT_EQ(loaded.sequences().size(), 1U);
  // Both sequences are compared as JSON text, which covers all that sequenceObject writes and
  // shows the difference when they do not agree.
  EXPECT_EQ(writeJson(testing::sequenceObject(loaded.sequences()[0])),
            writeJson(testing::sequenceObject(testing::fixtureSequence())));
  EXPECT_EQ(loaded.settings().value(), fixtureDocument().settings().value());
  EXPECT_EQ(loaded.payloads().size(), 5U);
  EXPECT_EQ(loaded.defaultSequenceId(), timeline::SequenceId("sequence-1"));
}

TEST_F(TimelineRepositoryTest, RevisionsContinueAcrossTombstonesAndConflictsAreExact) {
  (void)run(repository.rows("SELECT 1"));  // creates the schema
  // Leaves the mark of a timeline that was deleted at revision 7, without any row in the timelines
  // table.
  raw("INSERT INTO deleted_timeline_revisions(id, revision) VALUES ('timeline-1', 7)");
  // A tombstone is not a stored timeline, so the current revision counts as 0 and a document that
  // expects 7 is refused.
  EXPECT_EQ(saveFailure(fixtureDocument({.revision = 7})),
            "ProjectFileException(conflict): Project revision is 0, expected 7");
  // The document expects 0, which matches, but numbering goes on from the tombstone: 7 + 1 = 8.
  // The save also removes the tombstone, because the timeline row carries the revision from here
  // on.
  EXPECT_EQ(save(fixtureDocument()), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deleted_timeline_revisions"), 0);
  EXPECT_EQ(saveFailure(fixtureDocument()), "ProjectFileException(conflict): Project revision is 8, expected 0");
  EXPECT_EQ(save(fixtureDocument({.revision = 8})), 9);
  // Taken after the last good save, so an equal figure afterwards shows that the refused save
  // wrote no row at all.
  const std::int64_t before = changes();
  EXPECT_EQ(saveFailure(fixtureDocument({.revision = 3})),
            "ProjectFileException(conflict): Project revision is 9, expected 3");
  EXPECT_EQ(changes(), before);
}

TEST_F(TimelineRepositoryTest, RevisionsStopAtTheLargestInteger) {
  save(fixtureDocument());
  const auto largest = std::numeric_limits<std::int64_t>::max();
  // The stored and the expected revision are both the largest 64-bit integer, so the conflict
  // check passes and the save fails only because there is no next number.
  raw("UPDATE timelines SET revision = " + std::to_string(largest));
  EXPECT_EQ(saveFailure(fixtureDocument({.revision = largest})), "Project revision exhausted");
}

TEST_F(TimelineRepositoryTest, AnUnchangedDocumentRewritesOnlyItsTimelineRow) {
  save(fixtureDocument());
  const std::int64_t before = changes();
  EXPECT_EQ(save(fixtureDocument({.revision = 1})), 2);
  // The one written row is the timeline's, whose revision goes from 1 to 2. Sequences, entities
  // and payloads equal their stored rows and are left alone.
  EXPECT_EQ(changes() - before, 1);
}

TEST_F(TimelineRepositoryTest, MovingAnElementRewritesOnlyTheRowsWhosePositionChanged) {
  save(fixtureDocument());
  const timeline::TimelineDto dto = testing::fixtureSequence();
  std::vector<timeline::ElementDto> elements = dto.elements();
  // Only positions 1 and 3 trade places. The elements around them keep their ordinals, so their
  // rows need no write.
  std::swap(elements[1], elements[3]);
  const timeline::TimelineDto moved(dto.id(), dto.format(), dto.primaryStorylineId(), dto.storylines(), elements,
                                    dto.connections(), dto.transitions(), dto.name());
  const std::int64_t before = changes();
  save(testing::withSequences(fixtureDocument({.revision = 1}), {moved}));
  EXPECT_EQ(changes() - before, 3);  // the timeline row and the two swapped elements
  // inner-clip stood at index 3 of the fixture and now has ordinal 1, so the new order really
  // reached the table.
  EXPECT_EQ(count("SELECT ordinal FROM timeline_nodes WHERE kind = 'elements' AND id = 'inner-clip'"), 1);
}

TEST_F(TimelineRepositoryTest, RemovedSequencesAndPayloadsLoseTheirRows) {
  const sqlite::Database catalogue = sqlite::Database::open(folder / "project.sqlite");
  auto payloads = testing::fixturePayloads();
  payloads.emplace_back("extra", "image", Json::object(), std::vector<std::string>{"asset-1", "asset-2"});
  save(fixtureDocument());  // creates the schema
  // The payload below refers to these two assets, and a save refuses unknown ones. They can only
  // be inserted once the first save has created the tables.
  raw("INSERT INTO assets VALUES ('asset-1', 'a', 'external', 'https://x/a', NULL, NULL, '{}', '{}'), "
      "('asset-2', 'b', 'external', 'https://x/b', NULL, NULL, '{}', '{}')");
  const auto two =
      testing::withSequences(fixtureDocument({.revision = 1, .payloads = payloads}),
                             {testing::fixtureSequence(), renamedSequence(testing::fixtureSequence(), "sequence-2")});
  save(two);
  // The copy reuses the element ids of sequence-1, so its ten rows are told apart by their
  // sequence id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_nodes WHERE sequence_id = 'sequence-2'"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payload_assets"), 2);

  // Reordered asset ids are written again in their new order.
  payloads.back() = PayloadDocument("extra", "image", Json::object(), {"asset-2", "asset-1"});
  // The set of asset ids is the same as before and only the order differs, so a comparison that
  // ignored order would leave asset-1 at ordinal 0.
  save(testing::withSequences(fixtureDocument({.revision = 2, .payloads = payloads}), two.sequences()));
  EXPECT_EQ(run(repository.rows("SELECT asset_id FROM payload_assets WHERE ordinal = 0"))[0]["asset_id"],
            SqlValue(std::string("asset-2")));

  // The plain fixture has neither sequence-2 nor the extra payload. Saving it must delete their
  // rows along with the rows that hang on them: the entities of the sequence and the asset links
  // of the payload.
  save(fixtureDocument({.revision = 3}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sequences"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_nodes WHERE sequence_id = 'sequence-2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payloads WHERE id = 'extra'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payload_assets"), 0);
}

TEST_F(TimelineRepositoryTest, AssetsAreCheckedInChunksOfFiveHundred) {
  save(fixtureDocument());
  std::vector<std::string> ids;
  std::string values;
  // Builds 501 ids but rows for the first 500 only, so asset-500 is the one unknown asset and
  // falls alone into the second chunk.
  for (int i = 0; i < 501; ++i) {
    ids.push_back("asset-" + std::to_string(i));
    if (i < 500)
      values +=
          std::string(values.empty() ? "" : ",") + "('" + ids.back() + "','n','external','x:y',NULL,NULL,'{}','{}')";
  }
  raw("INSERT INTO assets VALUES " + values);
  auto payloads = testing::fixturePayloads();
  payloads.emplace_back("many", "image", Json::object(), ids);
  // Naming just asset-500 shows that the second chunk was queried too and that the 500 known ids
  // were not reported.
  EXPECT_EQ(saveFailure(fixtureDocument({.revision = 1, .payloads = payloads})),
            "ProjectFileException(invalidDocument): Unknown assets: asset-500");
  int chunkQueries = 0;
  // The store's statement cache shows which queries were run. Chunks of 500 ids and of 1 id need
  // different statement texts, so they appear as two entries.
  for (const std::string& sql : cachedStatements()) {
    if (sql.starts_with("SELECT id FROM assets WHERE id IN (")) ++chunkQueries;
  }
  EXPECT_EQ(chunkQueries, 2);
  raw("INSERT INTO assets VALUES ('asset-500','n','external','x:y',NULL,NULL,'{}','{}')");
  // The same document passes at expected revision 1, so the refused save had not moved the
  // revision.
  EXPECT_EQ(save(fixtureDocument({.revision = 1, .payloads = payloads})), 2);
}

TEST_F(TimelineRepositoryTest, ValidationRefusesBrokenDocuments) {
  // Appends to the complete fixture payloads, so the added document is the only fault and its
  // message cannot be hidden by a missing payload.
  auto payloadsWith = [](PayloadDocument extra) {
    auto payloads = testing::fixturePayloads();
    payloads.push_back(std::move(extra));
    return payloads;
  };
  auto withoutPayload = testing::fixturePayloads();
  // Index 2 is payload-title, which the fixture sequence still refers to.
  withoutPayload.erase(withoutPayload.begin() + 2);
  const timeline::TimelineDto sequence = testing::fixtureSequence();
  const struct Case {
    const char* name;
    TimelineDocument document;
    // Holds the message without its prefix, since each of these cases fails with the same
    // invalidDocument kind.
    const char* message;
  } cases[] = {
      {"blank timeline id", fixtureDocument({.id = " t"}), "Invalid or duplicate timeline id:  t"},
      {"negative revision", fixtureDocument({.revision = -1}), "Negative revision"},
      {"repeated sequence", testing::withSequences(fixtureDocument(), {sequence, sequence}),
       "Invalid or duplicate sequence id: sequence-1"},
      {"repeated payload",
       fixtureDocument({.payloads = payloadsWith(PayloadDocument("payload-a", "video", Json::object()))}),
       "Invalid or duplicate payload id: payload-a"},
      {"unknown default", TimelineDocument("timeline-1", "Main", {sequence}, timeline::SequenceId("other")),
       "Unknown default sequence"},
      {"payload version",
       fixtureDocument({.payloads = payloadsWith(PayloadDocument("p", "video", Json::object(), {}, 0))}),
       "Invalid payload type/version"},
      {"repeated asset",
       fixtureDocument({.payloads = payloadsWith(PayloadDocument("p", "video", Json::object(), {"a", "a"}))}),
       "Invalid or duplicate asset reference: a"},
      {"missing payload", fixtureDocument({.payloads = withoutPayload}), "Missing payload: payload-title"},
  };
  for (const Case& c : cases) {
    // Validation is a static call on the document alone, so these cases need no stored timeline.
    EXPECT_EQ(testing::failureText([&] { TimelineRepository::validate(c.document); }),
              std::string("ProjectFileException(invalidDocument): ") + c.message)
        << c.name;
  }
  // The counts come back through the pointer passed as the last argument. Each of the five fixture
  // payloads is referred to once.
  PayloadReferenceCounts counts;
  TimelineRepository::validate(fixtureDocument(), {}, &counts);
  EXPECT_EQ(
      counts,
      (PayloadReferenceCounts{
          {"payload-a", 1}, {"payload-b", 1}, {"payload-dissolve", 1}, {"payload-title", 1}, {"payload-wipe", 1}}));
}

TEST_F(TimelineRepositoryTest, LoadingChecksEveryStoredRow) {
  const struct Case {
    const char* name;
    // Statements run in order on a good file, and some cases need more than one to reach the check
    // they aim at. For the missing payload, deleting payload-wipe leaves a gap in the ordinals, so
    // the extra payload moves from 5 to 4 and the missing reference is what loading reports.
    std::vector<std::string> damage;
    const char* expected;
  } cases[] = {
      {"sequence order", {"UPDATE sequences SET ordinal = 2 WHERE id = 'sequence-2'"}, "Invalid sequence order"},
      {"entity order",
       {"UPDATE timeline_nodes SET ordinal = 1 WHERE kind = 'elements' AND ordinal = 2 AND sequence_id = "
        "'sequence-1'"},
       "Invalid timeline entity order"},
      {"fifth header key",
       {"UPDATE sequences SET header = json_insert(header, '$.extra', 1)"},
       "Invalid timeline header fields"},
      {"entity key in header",
       {"UPDATE sequences SET header = json_insert(json_remove(header, '$.name'), '$.elements', json('[]'))"},
       "Invalid timeline header fields"},
      {"header identity",
       {"UPDATE sequences SET header = json_set(header, '$.id', 'x') WHERE id = 'sequence-2'"},
       "Sequence identity mismatch"},
      {"entity identity",
       {"UPDATE timeline_nodes SET body = json_set(body, '$.id', 'x') WHERE id = 'gap'"},
       "Timeline entity identity mismatch"},
      {"missing asset", {"DELETE FROM assets"}, "Missing asset catalog entry"},
      {"settings list", {"UPDATE timelines SET settings = '[1]'"}, "Invalid stored value type"},
      {"revision type", {"UPDATE timelines SET revision = 'one'"}, "Invalid stored value type"},
      {"missing payload",
       {"DELETE FROM payloads WHERE id = 'payload-wipe'", "UPDATE payloads SET ordinal = 4 WHERE id = 'extra'"},
       "Missing payload: payload-wipe"},
      {"orphan entities",
       {"INSERT INTO timeline_nodes VALUES ('timeline-1', 'gone', 'elements', 'x', 0, '{}')"},
       "Orphan timeline entities"},
      {"kernel refusal", {"DELETE FROM timeline_nodes WHERE id = 'title'"}, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets its own file, so damage from one case cannot cause the failure seen in the
    // next.
    TemporaryFolder caseFolder;
    ProjectDatabase db(openProjectConnection(executor, caseFolder / "project.sqlite"), true);
    TimelineRepository repo(db);
    auto payloads = testing::fixturePayloads();
    payloads.emplace_back("extra", "image", Json::object(), std::vector<std::string>{"asset-1"});
    // Runs through the repository and not a second connection, because this first use also creates
    // the assets table.
    finish(executor, repo.statement("INSERT INTO assets VALUES ('asset-1', 'a', 'external', 'x:y', NULL, NULL, '{}', "
                                    "'{}')"));
    // Two sequences are stored so that the order and the identity of the second can be damaged
    // while the first stays intact. The extra payload gives the missing asset case a reference to
    // break.
    finish(executor, repo.save(testing::withSequences(
                         fixtureDocument({.payloads = payloads}),
                         {testing::fixtureSequence(), renamedSequence(testing::fixtureSequence(), "sequence-2")})));
    {
      // The inner scope closes this connection before loading starts. It enforces no foreign keys,
      // which lets it delete an asset that is still in use.
      const sqlite::Database damage = sqlite::Database::open(caseFolder / "project.sqlite");
      for (const std::string& sql : c.damage) damage.execute(sql);
    }
    const std::string failure = testing::failureText([&] { (void)finish(executor, repo.load("timeline-1")); });
    if (c.expected == nullptr) {  // the kernel's own message: a connection to an element that is gone
      EXPECT_TRUE(failure.starts_with("ProjectFileException(invalidFormat): ")) << failure;
      EXPECT_NE(failure.find("link"), std::string::npos) << failure;
    } else {
      EXPECT_EQ(failure, std::string("ProjectFileException(invalidFormat): ") + c.expected) << c.name;
    }
    // The database is closed on the executor before it and its folder go out of scope at the end
    // of the case.
    finish(executor, db.close());
  }
  // Asks the fixture's own database, where nothing was saved, so an unknown id gives notFound and
  // not invalidFormat.
  EXPECT_EQ(loadFailure("nothing"), "ProjectFileException(notFound): Unknown timeline: nothing");
}

TEST_F(TimelineRepositoryTest, AReceiptCompletesInsideTheSaveOrFailsItWhole) {
  save(fixtureDocument());
  // A null result marks the operation as reserved but not finished, the only state in which a
  // receipt can complete it.
  raw("INSERT INTO timeline_operations VALUES ('timeline-1', 'op-1', 'print', NULL)");
  const TimelineOperationReceipt receipt({.fingerprint = "print", .operationId = "op-1", .result = Json{{"ok", true}}});
  EXPECT_EQ(save(fixtureDocument({.revision = 1}), receipt), 2);
  EXPECT_EQ(run(repository.rows("SELECT result FROM timeline_operations"))[0]["result"],
            SqlValue(std::string(R"({"ok":true})")));
  // The operation has its result now, so the same receipt cannot be used a second time.
  EXPECT_EQ(saveFailure(fixtureDocument({.revision = 2}), receipt),
            "ProjectFileException(conflict): Operation identity changed or already committed");
  // The document itself was acceptable at revision 2. The revision staying there shows that the
  // failed receipt took the timeline write back with it.
  EXPECT_EQ(count("SELECT revision FROM timelines"), 2);
  // This operation was never reserved, and it fails with the same message as one that is already
  // complete.
  const TimelineOperationReceipt stranger({.fingerprint = "other", .operationId = "op-2", .result = Json::object()});
  EXPECT_EQ(saveFailure(fixtureDocument({.revision = 2}), stranger),
            "ProjectFileException(conflict): Operation identity changed or already committed");
}

TEST_F(TimelineRepositoryTest, QueryArgumentsAreTextsOrIntegers) {
  save(fixtureDocument());
  // A null argument is refused before it can be bound, and only the word "null" in the message is
  // checked.
  EXPECT_NE(testing::failureText([&] {
              (void)run(repository.rows("SELECT ?", SqlArgs{SqlValue(sqlite::Null{})}));
            }).find("null"),
            std::string::npos);
  EXPECT_EQ(run(repository.rows("SELECT ? AS a, ? AS b", SqlArgs{SqlValue(std::int64_t{1}), SqlValue("x")}))[0]["b"],
            SqlValue(std::string("x")));
}

TEST_F(TimelineRepositoryTest, LoadingForEditingKeepsKernelsAndReferenceCounts) {
  save(fixtureDocument());
  const LoadedTimeline loaded = run(repository.loadForEditing("timeline-1"));
  ASSERT_EQ(loaded.kernels.size(), 1U);
  // The kernel is built from the stored rows, so matching the fixture proves that the round trip
  // through the database lost nothing.
  EXPECT_TRUE(loaded.kernels[0]->matchesDto(testing::fixtureSequence()));
  EXPECT_EQ(loaded.referenceCounts.size(), 5U);
  // Loading a second time works as well, so the first load does not use up or lock the timeline.
  EXPECT_TRUE(run(repository.loadForEditing("timeline-1")).kernels.size() == 1U);
}

}  // namespace
}  // namespace velmor::project
