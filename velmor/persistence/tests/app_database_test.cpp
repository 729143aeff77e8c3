/*
 * Tests AppDatabase against real SQLite files in temporary folders, and in memory for the test
 * mode. They cover creating the schema, upgrading old files, refusing versions outside the
 * supported range, surviving a kill during an upgrade, rolling back a failed transaction, and the
 * text, hash and JSON of rows. Database work is queued on a ManualExecutor, so a test drives it
 * through awaitCall or awaitTask to get the result. The database opens its file at the first
 * statement, which lets a test put an older or broken file in place first.
 */
#include <velmor/persistence/app_database.hpp>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fixture/settings_test_support.hpp>

namespace velmor::persistence {
namespace {

using testing::awaitCall;
using testing::awaitTask;
using testing::SettingsDatabaseFixture;
using testing::SettingsTemporaryFolder;

std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps only the permission bits and drops the file type that st_mode also holds. If stat fails,
// info is still zero, so the result is 0 and a comparison with 0700 or 0600 fails.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

std::int64_t integerOf(const sqlite::Value& value) { return std::get<std::int64_t>(value); }

TEST(AppDatabaseTest, FirstStatementCreatesTheSchemaPrivatelyInTheApplicationFolder) {
  SettingsDatabaseFixture fixture;
  EXPECT_FALSE(std::filesystem::exists(fixture.file())) << "nothing is opened before the first statement";

  // Ordering by rowid returns the tables in the order they were created, which lets the loop below
  // compare them with the schema list index by index.
  auto tables = awaitCall(fixture.executor, fixture.database->run([](const sqlite::Database& db) {
    std::vector<std::string> sql;
    auto statement = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    while (statement.step()) sql.push_back(std::get<std::string>(statement.column(0)));
    return sql;
  }));
  ASSERT_EQ(tables.size(), kAppDatabaseSchema.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::string expected(kAppDatabaseSchema[i]);
    // SQLite stores the statement without IF NOT EXISTS, so that part is removed from the expected
    // text before comparing.
    expected.replace(0, std::string("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
    EXPECT_EQ(tables[i], expected) << "table " << i;
  }
  EXPECT_EQ(integerOf(fixture.value("PRAGMA user_version")), 5);
  EXPECT_EQ(std::get<std::string>(fixture.value("PRAGMA journal_mode")), "wal");
  // SQLite reports the FULL level as 2.
  EXPECT_EQ(integerOf(fixture.value("PRAGMA synchronous")), 2);
  EXPECT_EQ(integerOf(fixture.value("PRAGMA busy_timeout")), 5000);
  // The folder and the file must be open to their owner alone.
  EXPECT_EQ(modeOf(fixture.file().parent_path()), 0700u);
  EXPECT_EQ(modeOf(fixture.file()), 0600u);
}

TEST(AppDatabaseTest, TestModeKeepsEverythingInMemory) {
  SettingsTemporaryFolder folder;
  const std::string data = folder.path().string();
  // Gives a real data folder along with the test mode, so the final check would notice a file if
  // the opener used that folder.
  auto env = [data](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VELMOR_TEST_MODE") return "1";
    if (std::string_view(name) == "XDG_DATA_HOME") return data;
    return std::nullopt;
  };
  async::ManualExecutor executor;
  {
    AppDatabase database(executor, defaultAppDatabaseOpener(env));
    awaitCall(executor, database.run([](const sqlite::Database& db) {
      db.execute(R"(INSERT INTO "language_configurations" VALUES (0, 'german'))");
    }));
    // The in-memory database must get the same schema version as a file.
    EXPECT_EQ(awaitCall(executor, database.run([](const sqlite::Database& db) {
                return integerOf(db.queryValue("PRAGMA user_version"));
              })),
              5);
  }
  // Checked after the inner scope has destroyed the database, so files written while closing would
  // be seen as well.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(AppDatabaseTest, UpgradesVersionTwoWithTheColumnDefaults) {
  SettingsDatabaseFixture fixture;
  // Written before the fixture's database runs its first statement, so that statement finds a
  // version 2 file and has to upgrade it.
  testing::writeLegacyDatabase(fixture.file(), 2);
  auto appearance =
      awaitTask(fixture.executor, fixture.database->appearanceConfigurations().selectSingle("\"id\" = 0", {}));
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->themeMode, "penDark");
  // The old row had no palette or ruler layout, so these two values come from the defaults of the
  // added columns, while the theme mode above is the row's own.
  EXPECT_EQ(appearance->palette, "graphite");
  EXPECT_EQ(appearance->timelineRulerLayout, "inline");
  auto views = awaitTask(fixture.executor, fixture.database->projectViewConfigurations().select());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].timelineHeight, 240.5);
  EXPECT_EQ(views[0].mediaWidth, std::nullopt);
  EXPECT_EQ(integerOf(fixture.value("PRAGMA user_version")), 5);
}

TEST(AppDatabaseTest, UpgradesVersionFourWithTheMediaWidthAlone) {
  SettingsDatabaseFixture fixture;
  testing::writeLegacyDatabase(fixture.file(), 4);
  {
    // A separate connection gives the two columns values other than their defaults, so the test
    // can tell kept data from columns that were filled again. The block closes it before the
    // upgrade starts.
    sqlite::Database db = sqlite::Database::open(fixture.file());
    db.execute(R"(UPDATE "appearance_configurations" SET "palette" = 'teal', "timeline_ruler_layout" = 'overlay')");
  }
  auto appearance =
      awaitTask(fixture.executor, fixture.database->appearanceConfigurations().selectSingle("\"id\" = 0", {}));
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->palette, "teal");
  EXPECT_EQ(appearance->timelineRulerLayout, "overlay");
  // Compares the whole table definition: a version 4 file already has both columns, and the
  // upgrade must leave them as they are.
  EXPECT_EQ(
      std::get<std::string>(fixture.value(R"(SELECT sql FROM sqlite_master WHERE name = 'appearance_configurations')")),
      R"(CREATE TABLE "appearance_configurations" ("id" INTEGER NOT NULL, "theme_mode" TEXT NOT NULL, "palette" TEXT NOT NULL DEFAULT 'graphite', "timeline_ruler_layout" TEXT NOT NULL DEFAULT 'inline', PRIMARY KEY ("id")))");
  // The new column has no default, so existing rows hold null.
  EXPECT_EQ(fixture.value(R"(SELECT "media_width" FROM "project_view_configurations")"), sqlite::Value(sqlite::Null{}));
}

TEST(AppDatabaseTest, RefusesUnsupportedVersionsAndLeavesTheFileAlone) {
  // One version below the oldest that is upgraded here and one above the current 5.
  for (int version : {1, 6}) {
    SettingsDatabaseFixture fixture;
    testing::writeLegacyDatabase(fixture.file(), version);
    const std::string before = fileBytes(fixture.file());
    // The second attempt shows that the refusal lasts and that the first failure does not leave a
    // usable database behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        awaitTask(fixture.executor, fixture.database->languageConfigurations().select());
        ADD_FAILURE() << "version " << version << " was opened";
      } catch (const UnsupportedSchemaVersionError& error) {
        EXPECT_EQ(std::string(error.what()), "Unsupported app database schema version: " + std::to_string(version));
      }
    }
    // Destroys the database before reading the file again, so the comparison includes whatever
    // closing it might write.
    fixture.database.reset();
    EXPECT_EQ(fileBytes(fixture.file()), before) << "version " << version;
  }
}

TEST(AppDatabaseTest, ACrashInsideTheUpgradeLeavesAFileTheNextRunOpens) {
  SettingsTemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "Velmor" / "app.sqlite";
  testing::writeLegacyDatabase(file, 2);
  // A child process is needed because SIGKILL ends the whole process without running destructors,
  // so nothing can roll back or close the file in an orderly way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed right after the first ALTER, before the version is written.
    async::ManualExecutor executor;
    AppDatabase database(executor, appDatabaseFileOpener(file.parent_path()), [](int) { ::raise(SIGKILL); });
    auto call = database.run([](const sqlite::Database&) {});
    // The condition is never true, so this runs until the kill or for five seconds. If no kill
    // comes, the child exits with 3, and the WIFSIGNALED check in the parent fails.
    executor.runUntil([] { return false; }, std::chrono::seconds(5));
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  async::ManualExecutor executor;
  AppDatabase database(executor, appDatabaseFileOpener(file.parent_path()));
  // The upgrade must start again from an intact version 2 file: a column left behind by the
  // interrupted run would make adding it a second time fail.
  auto appearance = awaitTask(executor, database.appearanceConfigurations().selectSingle("\"id\" = 0", {}));
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->palette, "graphite");
  EXPECT_EQ(awaitCall(executor, database.run([](const sqlite::Database& db) {
              return integerOf(db.queryValue("PRAGMA user_version"));
            })),
            5);
}

TEST(AppDatabaseTest, ABooleanColumnRefusesOtherValues) {
  SettingsDatabaseFixture fixture;
  try {
    // The 2 goes into the enabled column, which accepts only 0 and 1.
    fixture.sql(R"(INSERT INTO "mcp_configurations" VALUES (0, 2, 47831, ''))");
    FAIL() << "2 was stored in a boolean";
  } catch (const sqlite::SqliteException& error) {
    // This is the extended code: 19 for a constraint plus 256 for the CHECK kind gives 275.
    EXPECT_EQ(error.code(), 275) << error.what();  // SQLITE_CONSTRAINT_CHECK
  }
}

TEST(AppDatabaseTest, AGarbageFileFailsEveryStatementWithSqlitesError) {
  SettingsDatabaseFixture fixture;
  std::filesystem::create_directories(fixture.file().parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the database opens the file.
  std::ofstream(fixture.file()) << std::string(4096, 'x');
  // The error must come back on the second statement too, not only on the one that first opens the
  // file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      awaitTask(fixture.executor, fixture.database->languageConfigurations().select());
      FAIL() << "a garbage file was opened";
    } catch (const sqlite::SqliteException& error) {
      EXPECT_EQ(error.primaryCode(), 26) << error.what();  // SQLITE_NOTADB
    }
  }
}

TEST(AppDatabaseTest, ATransactionThatFailsLeavesTheTablesAsTheyWere) {
  SettingsDatabaseFixture fixture;
  fixture.sql(R"(INSERT INTO "language_configurations" VALUES (0, 'german'))");
  EXPECT_THROW(awaitCall(fixture.executor, fixture.database->transaction([](const sqlite::Database& db) {
                 db.execute(R"(UPDATE "language_configurations" SET "language" = 'french')");
                 // The update before it succeeds; this insert repeats id 0 and throws. Reading
                 // "german" afterwards shows that the update was undone with it.
                 db.execute(R"(INSERT INTO "language_configurations" VALUES (0, 'korean'))");
               })),
               sqlite::SqliteException);
  EXPECT_EQ(std::get<std::string>(fixture.value(R"(SELECT "language" FROM "language_configurations")")), "german");
}

TEST(AppDatabaseTest, RowsAndCompanionsCompareHashAndPrint) {
  McpConfiguration row{0, true, 47831, "secret-token"};
  // The printed text hides the token, while equality and hash are checked on rows that carry it.
  EXPECT_EQ(toString(row), "McpConfiguration(id: 0, enabled: true, port: 47831, token: <redacted>)");
  EXPECT_EQ(toJson(row)["port"], 47831);
  EXPECT_EQ(row, (McpConfiguration{0, true, 47831, "secret-token"}));
  EXPECT_EQ(hashOf(row), hashOf(McpConfiguration{0, true, 47831, "secret-token"}));
  EXPECT_NE(row, (McpConfiguration{0, false, 47831, "secret-token"}));

  AgentModelsCompanion companion;
  companion.providerId = "p";
  // An empty optional that is assigned means null, which is different from a field never set: the
  // text below shows null for this one and absent for modelId.
  companion.contextWindow = std::optional<std::int64_t>();
  EXPECT_EQ(toString(companion),
            "AgentModelsCompanion(providerId: p, modelId: absent, contextWindow: null, maxOutputTokens: absent, rowid: "
            "absent)");
  AgentModel model{"p", "m", std::nullopt, 4096};
  // The keys come out in alphabetical order, not in the order of the struct's fields.
  EXPECT_EQ(toJson(model).dump(), R"({"contextWindow":null,"maxOutputTokens":4096,"modelId":"m","providerId":"p"})");
}

}  // namespace
}  // namespace velmor::persistence
