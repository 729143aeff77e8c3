/*
 * Exercises the project database on a real SQLite file in a temporary folder: the schema, the
 * refusals on opening, the connection settings, the declared constraints, cascades and
 * transactions. Each test opens a database over a worker connection and drives its tasks to
 * completion through the executor. A missing schema or a refused version surfaces with the first
 * statement and not at construction. Tests that look at the file itself close the database first
 * and then read it through a separate connection.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/project_test_support.hpp"
#include <velmor_project/persistence/database.hpp>

namespace velmor::project {
namespace {

using testing::finish;
using testing::TemporaryFolder;

// The schema as the store's design states it, one creation statement per entity.
const std::
    map<std::string, std::string>
        kExpectedSchema{
            {"project_info",
             R"(CREATE TABLE IF NOT EXISTS "project_info" ("id" TEXT NOT NULL PRIMARY KEY, "name" TEXT NOT NULL);)"},
            {"timelines",
             R"(CREATE TABLE IF NOT EXISTS "timelines" ("id" TEXT NOT NULL PRIMARY KEY, "name" TEXT NOT NULL, "ordinal" INTEGER NOT NULL CHECK (ordinal >= 0), "pinned" INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1)), "revision" INTEGER NOT NULL CHECK (revision > 0), "default_sequence_id" TEXT, "settings" TEXT NOT NULL);)"},
            {"deleted_timeline_revisions",
             R"(CREATE TABLE IF NOT EXISTS "deleted_timeline_revisions" ("id" TEXT NOT NULL PRIMARY KEY, "revision" INTEGER NOT NULL CHECK (revision > 0));)"},
            {"sequences",
             R"(CREATE TABLE IF NOT EXISTS "sequences" ("timeline_id" TEXT NOT NULL REFERENCES timelines(id)ON DELETE CASCADE, "id" TEXT NOT NULL, "ordinal" INTEGER NOT NULL, "header" TEXT NOT NULL, PRIMARY KEY(timeline_id, id));)"},
            {"timeline_nodes",
             R"(CREATE TABLE IF NOT EXISTS "timeline_nodes" ("timeline_id" TEXT NOT NULL, "sequence_id" TEXT NOT NULL, "kind" TEXT NOT NULL CHECK (kind IN ('storylines', 'elements', 'connections', 'transitions')), "id" TEXT NOT NULL, "ordinal" INTEGER NOT NULL, "body" TEXT NOT NULL, PRIMARY KEY(timeline_id, sequence_id, kind, id), FOREIGN KEY(timeline_id, sequence_id)REFERENCES sequences(timeline_id, id)ON DELETE CASCADE);)"},
            {"timeline_node_order",
             "CREATE INDEX timeline_node_order ON timeline_nodes (timeline_id, sequence_id, kind, ordinal)"},
            {"assets",
             R"(CREATE TABLE IF NOT EXISTS "assets" ("id" TEXT NOT NULL PRIMARY KEY, "name" TEXT NOT NULL, "storage" TEXT NOT NULL CHECK (storage IN ('managed', 'external')), "location" TEXT NOT NULL, "byte_length" INTEGER CHECK (byte_length >= 0), "content_hash" TEXT, "metadata" TEXT NOT NULL, "access_data" TEXT NOT NULL);)"},
            {"payloads",
             R"(CREATE TABLE IF NOT EXISTS "payloads" ("timeline_id" TEXT NOT NULL REFERENCES timelines(id)ON DELETE CASCADE, "id" TEXT NOT NULL, "ordinal" INTEGER NOT NULL, "type" TEXT NOT NULL, "version" INTEGER NOT NULL CHECK (version > 0), "data" TEXT NOT NULL, PRIMARY KEY(timeline_id, id));)"},
            {"payload_assets",
             R"(CREATE TABLE IF NOT EXISTS "payload_assets" ("timeline_id" TEXT NOT NULL, "payload_id" TEXT NOT NULL, "ordinal" INTEGER NOT NULL, "asset_id" TEXT NOT NULL REFERENCES assets(id), PRIMARY KEY(timeline_id, payload_id, ordinal), FOREIGN KEY(timeline_id, payload_id)REFERENCES payloads(timeline_id, id)ON DELETE CASCADE);)"},
            {"payload_asset_lookup", "CREATE INDEX payload_asset_lookup ON payload_assets (asset_id)"},
            {"asset_collections",
             R"(CREATE TABLE IF NOT EXISTS "asset_collections" ("id" TEXT NOT NULL PRIMARY KEY, "name" TEXT NOT NULL);)"},
            {"collection_assets", R"(CREATE TABLE IF NOT EXISTS "collection_assets" ("collection_id" TEXT NOT NULL REFERENCES asset_collections(id)ON DELETE CASCADE, "ordinal" INTEGER NOT NULL, "asset_id" TEXT NOT NULL REFERENCES assets(id), PRIMARY KEY(collection_id, ordinal));)"},
            {"collection_asset_lookup", "CREATE INDEX collection_asset_lookup ON collection_assets (asset_id)"},
            {"pending_imports",
             R"(CREATE TABLE IF NOT EXISTS "pending_imports" ("id" TEXT NOT NULL PRIMARY KEY, "temporary_path" TEXT NOT NULL, "destination_path" TEXT NOT NULL);)"},
            {"timeline_snapshots",
             R"(CREATE TABLE IF NOT EXISTS "timeline_snapshots" ("timeline_id" TEXT NOT NULL REFERENCES timelines(id)ON DELETE CASCADE, "content_hash" TEXT NOT NULL, "uncompressed_bytes" INTEGER NOT NULL CHECK (uncompressed_bytes > 0), "body" BLOB NOT NULL, PRIMARY KEY(timeline_id, content_hash));)"},
            {"timeline_versions",
             R"(CREATE TABLE IF NOT EXISTS "timeline_versions" ("timeline_id" TEXT NOT NULL REFERENCES timelines(id)ON DELETE CASCADE, "number" INTEGER NOT NULL CHECK (number > 0), "content_hash" TEXT NOT NULL, "timeline_revision" INTEGER NOT NULL CHECK (timeline_revision > 0), "created_at" INTEGER NOT NULL, "kind" TEXT NOT NULL CHECK (kind IN ('checkpoint', 'beforeRestore', 'restore')), "name" TEXT, "message" TEXT, "restored_from" INTEGER, PRIMARY KEY(timeline_id, number), FOREIGN KEY(timeline_id, content_hash)REFERENCES timeline_snapshots(timeline_id, content_hash)ON DELETE CASCADE, FOREIGN KEY(timeline_id, restored_from)REFERENCES timeline_versions(timeline_id, number), CHECK((kind = 'restore' AND restored_from IS NOT NULL AND restored_from < number)OR(kind != 'restore' AND restored_from IS NULL)));)"},
            {"timeline_snapshot_assets",
             R"(CREATE TABLE IF NOT EXISTS "timeline_snapshot_assets" ("timeline_id" TEXT NOT NULL, "content_hash" TEXT NOT NULL, "asset_id" TEXT NOT NULL REFERENCES assets(id), PRIMARY KEY(timeline_id, content_hash, asset_id), FOREIGN KEY(timeline_id, content_hash)REFERENCES timeline_snapshots(timeline_id, content_hash)ON DELETE CASCADE);)"},
            {"snapshot_asset_lookup", "CREATE INDEX snapshot_asset_lookup ON timeline_snapshot_assets (asset_id)"},
            {"timeline_operations",
             R"(CREATE TABLE IF NOT EXISTS "timeline_operations" ("timeline_id" TEXT NOT NULL REFERENCES timelines(id)ON DELETE CASCADE, "operation_id" TEXT NOT NULL, "fingerprint" TEXT NOT NULL, "result" TEXT, PRIMARY KEY(timeline_id, operation_id));)"},
        };

// sqlite_master keeps a table's text without "IF NOT EXISTS" and the closing semicolon.
std::string asStored(std::string statement) {
  // 14 is the length of "IF NOT EXISTS " with its trailing space, so CREATE TABLE IF NOT EXISTS
  // "assets" becomes CREATE TABLE "assets". The index statements in the map have neither the
  // phrase nor a semicolon and pass through unchanged.
  if (const auto at = statement.find("IF NOT EXISTS "); at != std::string::npos) statement.erase(at, 14);
  if (!statement.empty() && statement.back() == ';') statement.pop_back();
  return statement;
}

// A null or a number yields an empty string instead of the exception std::get would throw, so a
// value of the wrong type shows up as a failed comparison.
std::string text(const SqlValue& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : ""; }

class ProjectDatabaseTest : public ::testing::Test {
 protected:
  // Each call uses the same path in the test's folder, so a test can close a database and open its
  // file again.
  std::unique_ptr<ProjectDatabase> open(bool allowCreation) {
    return std::make_unique<ProjectDatabase>(openProjectConnection(executor, folder / "project.sqlite"), allowCreation);
  }
  // What a separate connection sees in the file.
  sqlite::Database inspect() const {
    // Read-only, so that looking at the file cannot create it or alter what is being checked.
    return sqlite::Database::open(folder / "project.sqlite", sqlite::OpenMode::readOnly);
  }

  async::ManualExecutor executor;
  TemporaryFolder folder;
};

TEST_F(ProjectDatabaseTest, CreationMakesExactlyTheSchemaAtVersionThreeInWalMode) {
  auto db = open(true);
  const CompactResult mode = finish(executor, db->query("PRAGMA journal_mode"));
  EXPECT_EQ(text(mode[0]["journal_mode"]), "wal");
  // SQLite keeps this setting per connection and not in the file, so it has to be asked of the
  // database under test, unlike the version, which is read from the file later.
  const CompactResult keys = finish(executor, db->query("PRAGMA foreign_keys"));
  EXPECT_EQ(keys[0]["foreign_keys"], SqlValue(std::int64_t{1}));
  finish(executor, db->close());

  const sqlite::Database file = inspect();
  EXPECT_EQ(file.queryValue("PRAGMA user_version"), SqlValue(std::int64_t{3}));
  std::map<std::string, std::string> stored;
  // Leaves out SQLite's own entries, such as the automatic indexes behind the text primary keys,
  // which the expected schema does not list. In LIKE the underscore matches any one character, so
  // the pattern is slightly wider than the prefix it spells.
  sqlite::Statement rows = file.prepare("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  rows.bind({});
  while (rows.step()) stored[text(rows.column(0))] = text(rows.column(1));
  std::map<std::string, std::string> expected;
  for (const auto& [name, statement] : kExpectedSchema) expected[name] = asStored(statement);
  // Map equality works both ways: a missing entity, an extra one and a changed word in a statement
  // each fail the test.
  EXPECT_EQ(stored, expected);
}

TEST_F(ProjectDatabaseTest, EmptyFileWithoutCreationFailsAndStaysEmpty) {
  auto db = open(false);
  // The second attempt shows that the refusal lasts and that the first failure did not leave a
  // database that then accepts statements.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      finish(executor, db->execute("INSERT INTO project_info (id, name) VALUES (?, ?)", {"p", "n"}));
      // FAIL() returns from the test instead of throwing, so the handler below does not interfere
      // with it.
      FAIL() << "the statement ran without a schema";
    } catch (const ProjectFileException& e) {
      EXPECT_EQ(e.error(), ProjectFileError::invalidFormat);
      EXPECT_STREQ(e.what(), "ProjectFileException(invalidFormat): Missing database schema");
    }
  }
  finish(executor, db->close());
  const sqlite::Database file = inspect();
  // The file exists, or the read-only open would fail, but neither a version nor a schema entry
  // was written: a refused opening must not leave a half-made project.
  EXPECT_EQ(file.queryValue("PRAGMA user_version"), SqlValue(std::int64_t{0}));
  EXPECT_EQ(file.queryValue("SELECT count(*) FROM sqlite_master"), SqlValue(std::int64_t{0}));
}

TEST_F(ProjectDatabaseTest, VersionsWithoutAnUpgradePathAreRefusedUnchanged) {
  // One below and one above the supported version 3. Both passes use the same file, the second
  // overwriting the 2 with 4.
  for (const int version : {2, 4}) {
    {
      // The block ends this connection before the database under test opens the file.
      const sqlite::Database file = sqlite::Database::open(folder / "project.sqlite");
      file.execute("PRAGMA user_version = " + std::to_string(version));
    }
    auto db = open(true);
    try {
      finish(executor, db->query("SELECT 1"));
      FAIL() << "version " << version << " was opened";
    } catch (const ProjectFileException& e) {
      EXPECT_EQ(e.error(), ProjectFileError::unsupportedVersion) << version;
      EXPECT_NE(e.message().find(std::to_string(version)), std::string::npos) << e.message();
    }
    finish(executor, db->close());
    // Creation was allowed, so an empty schema here shows that the version is checked before
    // anything is created.
    EXPECT_EQ(inspect().queryValue("SELECT count(*) FROM sqlite_master"), SqlValue(std::int64_t{0})) << version;
  }
}

TEST_F(ProjectDatabaseTest, ReopeningAtVersionThreeAppliesTheConnectionSettings) {
  {
    auto created = open(true);
    // Waiting for a statement makes sure the schema is there before the close; the later
    // open(false) would refuse the file without it.
    finish(executor, created->query("SELECT 1"));
    finish(executor, created->close());
  }
  auto db = open(false);
  // Foreign keys, busy timeout and synchronous are settings of a connection that SQLite does not
  // save in the file. Reading them after a reopen shows that they are applied to an existing
  // project too, and not just on creation.
  const CompactResult keys = finish(executor, db->query("PRAGMA foreign_keys"));
  EXPECT_EQ(keys[0]["foreign_keys"], SqlValue(std::int64_t{1}));
  const CompactResult timeout = finish(executor, db->query("PRAGMA busy_timeout"));
  EXPECT_EQ(timeout[0].at(0), SqlValue(std::int64_t{5000}));
  const CompactResult sync = finish(executor, db->query("PRAGMA synchronous"));
  EXPECT_EQ(sync[0].at(0), SqlValue(std::int64_t{2})) << "FULL";
}

TEST_F(ProjectDatabaseTest, ConstraintsAcceptAndRefuseAsDeclared) {
  auto db = open(true);
  // These rows are parents for the cases: the timeline t, its snapshot h and version 1, which a
  // later restore names. They go in from parent to child because the foreign keys are checked at
  // once.
  finish(executor, db->transaction([](NativeExecutor& n) {
    n.execute("INSERT INTO timelines (id, name, ordinal, revision, settings) VALUES ('t', 'T', 0, 1, '{}')");
    n.execute("INSERT INTO timeline_snapshots VALUES ('t', 'h', 1, x'00')");
    n.execute(
        "INSERT INTO timeline_versions (timeline_id, number, content_hash, timeline_revision, created_at, kind) "
        "VALUES ('t', 1, 'h', 1, 0, 'checkpoint')");
  }));
  struct Case {
    const char* sql;
    bool accepted;
  };
  // The cases share one database and depend on their order. Sequence s must be in before the node
  // that refers to it. The restore at 5 is refused because version 3, itself refused earlier, does
  // not exist, although 3 < 5 meets the CHECK. The restore at 4 names itself, which 4 < 4 rules
  // out. A NULL byte length is accepted, since SQLite fails a CHECK only on a false result.
  const Case cases[] = {
      {"INSERT INTO timelines (id, name, ordinal, pinned, revision, settings) VALUES ('a', 'A', 0, 1, 1, '{}')", true},
      {"INSERT INTO timelines (id, name, ordinal, pinned, revision, settings) VALUES ('b', 'B', 0, 2, 1, '{}')", false},
      {"INSERT INTO timelines (id, name, ordinal, revision, settings) VALUES ('c', 'C', -1, 1, '{}')", false},
      {"INSERT INTO timelines (id, name, ordinal, revision, settings) VALUES ('d', 'D', 0, 0, '{}')", false},
      {"INSERT INTO deleted_timeline_revisions VALUES ('e', -1)", false},
      {"INSERT INTO payloads VALUES ('t', 'p0', 0, 'video', 0, '{}')", false},
      {"INSERT INTO timeline_snapshots VALUES ('t', 'z', 0, x'00')", false},
      {"INSERT INTO timeline_versions (timeline_id, number, content_hash, timeline_revision, created_at, kind) "
       "VALUES ('t', 0, 'h', 1, 0, 'checkpoint')",
       false},
      {"INSERT INTO timeline_versions (timeline_id, number, content_hash, timeline_revision, created_at, kind) "
       "VALUES ('t', 2, 'h', 0, 0, 'checkpoint')",
       false},
      {"INSERT INTO assets VALUES ('a1', 'A', 'managed', 'media/a', NULL, NULL, '{}', '{}')", true},
      {"INSERT INTO assets VALUES ('a2', 'A', 'external', 'file:///a', -1, NULL, '{}', '{}')", false},
      {"INSERT INTO assets VALUES ('a3', 'A', 'cloud', 'x', 1, NULL, '{}', '{}')", false},
      {"INSERT INTO sequences VALUES ('t', 's', 0, '{}')", true},
      {"INSERT INTO timeline_nodes VALUES ('t', 's', 'payloads', 'n', 0, '{}')", false},
      {"INSERT INTO timeline_nodes VALUES ('t', 'missing', 'elements', 'n', 0, '{}')", false},
      {"INSERT INTO timeline_nodes VALUES ('t', 's', 'elements', 'n', 0, '{}')", true},
      // A restore names an earlier version of its own timeline; other kinds name none.
      {"INSERT INTO timeline_versions VALUES ('t', 2, 'h', 1, 0, 'restore', NULL, NULL, 1)", true},
      {"INSERT INTO timeline_versions VALUES ('t', 3, 'h', 1, 0, 'restore', NULL, NULL, NULL)", false},
      {"INSERT INTO timeline_versions VALUES ('t', 4, 'h', 1, 0, 'restore', NULL, NULL, 4)", false},
      {"INSERT INTO timeline_versions VALUES ('t', 5, 'h', 1, 0, 'restore', NULL, NULL, 3)", false},
      {"INSERT INTO timeline_versions VALUES ('t', 6, 'h', 1, 0, 'beforeRestore', NULL, NULL, 1)", false},
      {"INSERT INTO timeline_versions VALUES ('t', 7, 'h', 1, 0, 'beforeRestore', NULL, NULL, NULL)", true},
  };
  for (const Case& c : cases) {
    bool accepted = true;
    try {
      finish(executor, db->execute(c.sql));
    } catch (const sqlite::SqliteException& e) {
      accepted = false;
      // The primary code covers CHECK and foreign key violations alike. A misspelt statement would
      // be refused with another code, so it cannot pass as an expected refusal.
      EXPECT_EQ(e.primaryCode(), SQLITE_CONSTRAINT) << c.sql << ": " << e.what();
    }
    EXPECT_EQ(accepted, c.accepted) << c.sql;
  }
}

TEST_F(ProjectDatabaseTest, DeletingATimelineCascadesAndAReferencedAssetStays) {
  auto db = open(true);
  finish(executor, db->transaction([](NativeExecutor& n) {
    n.execute("INSERT INTO timelines (id, name, ordinal, revision, settings) VALUES ('t', 'T', 0, 3, '{}')");
    n.execute("INSERT INTO deleted_timeline_revisions VALUES ('old', 7)");
    n.execute("INSERT INTO sequences VALUES ('t', 's', 0, '{}')");
    n.execute("INSERT INTO timeline_nodes VALUES ('t', 's', 'elements', 'e', 0, '{}')");
    n.execute("INSERT INTO assets VALUES ('a', 'A', 'managed', 'media/a', 1, NULL, '{}', '{}')");
    n.execute("INSERT INTO payloads VALUES ('t', 'p', 0, 'video', 1, '{}')");
    n.execute("INSERT INTO payload_assets VALUES ('t', 'p', 0, 'a')");
    n.execute("INSERT INTO timeline_operations VALUES ('t', 'op', 'f', NULL)");
  }));
  // The link in payload_assets declares no delete action for the asset, so SQLite refuses to
  // remove the asset while the link is there.
  EXPECT_THROW(finish(executor, db->execute("DELETE FROM assets WHERE id = ?", {"a"})), sqlite::SqliteException);
  // The count is 1 for the timeline alone; the five rows removed by the cascade are not included.
  EXPECT_EQ(finish(executor, db->execute("DELETE FROM timelines WHERE id = ?", {"t"})), 1);
  // timeline_nodes and payload_assets refer to the timeline only through sequences and payloads,
  // so their rows go in a second step of the cascade.
  for (const char* table : {"sequences", "timeline_nodes", "payloads", "payload_assets", "timeline_operations"}) {
    const CompactResult left = finish(executor, db->query(std::string("SELECT count(*) AS n FROM ") + table));
    EXPECT_EQ(left[0]["n"], SqlValue(std::int64_t{0})) << table;
  }
  const CompactResult tombstones = finish(executor, db->query("SELECT revision FROM deleted_timeline_revisions"));
  ASSERT_EQ(tombstones.size(), 1U);
  EXPECT_EQ(tombstones[0]["revision"], SqlValue(std::int64_t{7}));
  // The same statement that was refused above now succeeds, because the cascade took the last link
  // with it.
  EXPECT_EQ(finish(executor, db->execute("DELETE FROM assets WHERE id = ?", {"a"})), 1);
}

TEST_F(ProjectDatabaseTest, ATransactionThatThrowsLeavesNothingBehind) {
  auto db = open(true);
  EXPECT_THROW(finish(executor, db->transaction([](NativeExecutor& n) {
                 n.execute("INSERT INTO project_info VALUES (?, ?)", SqlArgs{"p", "Project"});
                 // Repeats the primary key p, so the first insert has succeeded by the time the
                 // transaction throws and there is something to roll back.
                 n.execute("INSERT INTO project_info VALUES (?, ?)", SqlArgs{"p", "Again"});
               })),
               sqlite::SqliteException);
  // Runs on the same connection, where a transaction left open would still show its own row.
  const auto [rows, inTransaction] = finish(executor, db->run([](NativeExecutor& n) {
    return std::pair(n.query("SELECT * FROM project_info").size(), n.inTransaction());
  }));
  EXPECT_EQ(rows, 0U);
  EXPECT_FALSE(inTransaction);
  // Uses the key p once more, which would clash if the failed attempt had left its row, and checks
  // that the function's result is handed back.
  const int value = finish(executor, db->transaction([](NativeExecutor& n) {
    n.execute("INSERT INTO project_info VALUES (?, ?)", SqlArgs{"p", "Project"});
    return 42;
  }));
  EXPECT_EQ(value, 42);
}

TEST_F(ProjectDatabaseTest, AClosedDatabaseRefusesStatements) {
  auto db = open(true);
  finish(executor, db->close());
  // Closing a second time must complete without an error.
  finish(executor, db->close());
  try {
    finish(executor, db->query("SELECT 1"));
    FAIL() << "a closed database answered";
  } catch (const ProjectFileException& e) {
    EXPECT_EQ(e.error(), ProjectFileError::closed);
  }
}

}  // namespace
}  // namespace velmor::project
