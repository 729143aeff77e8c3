/*
 * Implements the shared fixtures: a temporary folder that removes itself, a credential store over
 * a map, SQL run through the database under test, and a writer for files with an older schema. The
 * SQL helpers hand a callback to the database and drive the executor until it has answered, so
 * tests can treat them as blocking calls.
 */
#include "settings_test_support.hpp"

#include <cstdlib>
#include <string>

namespace velmor::persistence::testing {

SettingsTemporaryFolder::SettingsTemporaryFolder() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the path
  // is taken from it afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-settings-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

SettingsTemporaryFolder::~SettingsTemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

async::Task<std::optional<std::string>> MemoryCredentialStore::read(std::string key) {
  // This is a coroutine body, so the exception is kept in the task and surfaces when the task is
  // awaited.
  if (!available) throw credentials::CredentialStoreError("The Secret Service is not running");
  auto found = entries.find(key);
  co_return found == entries.end() ? std::nullopt : std::optional(found->second);
}

async::Task<void> MemoryCredentialStore::write(std::string key, std::string value) {
  if (!available) throw credentials::CredentialStoreError("The Secret Service is not running");
  entries[key] = std::move(value);
  co_return;
}

async::Task<void> MemoryCredentialStore::remove(std::string key) {
  if (!available) throw credentials::CredentialStoreError("The Secret Service is not running");
  entries.erase(key);
  co_return;
}

SettingsDatabaseFixture::SettingsDatabaseFixture()
    : database(std::make_unique<AppDatabase>(executor, appDatabaseFileOpener(folder.path() / "Velmor"))) {}

// The database goes first, while the executor it uses and the folder holding its file still exist.
SettingsDatabaseFixture::~SettingsDatabaseFixture() { database.reset(); }

void SettingsDatabaseFixture::sql(std::string statement) {
  // The statement is captured by value, so the callback carries its own copy of the text.
  awaitCall(executor, database->run([statement](const sqlite::Database& db) { db.execute(statement); }));
}

sqlite::Value SettingsDatabaseFixture::value(std::string query) {
  return awaitCall(executor, database->run([query](const sqlite::Database& db) { return db.queryValue(query); }));
}

void writeLegacyDatabase(const std::filesystem::path& file, int version) {
  std::filesystem::create_directories(file.parent_path());
  sqlite::Database db = sqlite::Database::open(file);
  // Every table but the two that later versions widened, as they stand now.
  for (std::size_t i = 0; i < kAppDatabaseSchema.size(); ++i) {
    // Skipped by position: an entry inserted earlier in the schema list shifts these indexes. The
    // two tables are created below in their older form.
    if (i != 3 && i != 12) db.execute(kAppDatabaseSchema[i]);
  }
  std::string appearance =
      R"(CREATE TABLE "appearance_configurations" ("id" INTEGER NOT NULL, "theme_mode" TEXT NOT NULL)";
  // Version 2 gets id and theme_mode alone, version 3 adds the palette, and version 4 and up have
  // all four columns.
  if (version >= 3) appearance += R"(, "palette" TEXT NOT NULL DEFAULT 'graphite')";
  if (version >= 4) appearance += R"(, "timeline_ruler_layout" TEXT NOT NULL DEFAULT 'inline')";
  appearance += R"(, PRIMARY KEY ("id")))";
  db.execute(appearance);
  db.execute(
      R"(CREATE TABLE "project_view_configurations" ("project_id" TEXT NOT NULL, "properties_open" INTEGER NOT NULL CHECK ("properties_open" IN (0, 1)), "timeline_height" REAL NULL, PRIMARY KEY ("project_id")))");
  // Columns are named because their number depends on the version; the defaults fill the others.
  db.execute(R"(INSERT INTO "appearance_configurations" ("id", "theme_mode") VALUES (0, 'penDark'))");
  db.execute(R"(INSERT INTO "project_view_configurations" VALUES ('p1', 1, 240.5))");
  db.execute("PRAGMA user_version = " + std::to_string(version));
}

}  // namespace velmor::persistence::testing
