/*
 * Opens the app's SQLite database on first use, brings its schema to the current version and
 * offers helpers that build insert and update statements. An opener picks the location, then
 * Native opens the connection, runs openSchema and keeps either the connection or the exception
 * for later calls. Closing is sent to the worker as a job, so it runs behind work already queued.
 * The cached statements belong to the thread that prepared them and must be dropped there before
 * the connection closes.
 */
#include <velmor/persistence/app_database.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

namespace velmor::persistence {

// Describes the tables as a new database gets them. Existing databases reach the same columns
// through upgradeSchema, because IF NOT EXISTS leaves a table that is already there untouched. A
// changed column therefore needs an upgrade step and a new version number as well as an edit here.
const std::array<std::string_view, 14> kAppDatabaseSchema = {
    R"(CREATE TABLE IF NOT EXISTS "recent_project_records" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, "path" TEXT NOT NULL, "position" INTEGER NOT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "last_opened_timelines" ("project_id" TEXT NOT NULL, "timeline_id" TEXT NOT NULL, PRIMARY KEY ("project_id")))",
    R"(CREATE TABLE IF NOT EXISTS "mcp_configurations" ("id" INTEGER NOT NULL, "enabled" INTEGER NOT NULL CHECK ("enabled" IN (0, 1)), "port" INTEGER NOT NULL, "token" TEXT NOT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "appearance_configurations" ("id" INTEGER NOT NULL, "theme_mode" TEXT NOT NULL, "palette" TEXT NOT NULL DEFAULT 'graphite', "timeline_ruler_layout" TEXT NOT NULL DEFAULT 'inline', PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "language_configurations" ("id" INTEGER NOT NULL, "language" TEXT NOT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "conversation_location_configurations" ("id" INTEGER NOT NULL, "directory" TEXT NOT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "project_location_configurations" ("id" INTEGER NOT NULL, "directory" TEXT NOT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "resource_location_configurations" ("id" INTEGER NOT NULL, "directory" TEXT NOT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "agent_configurations" ("id" INTEGER NOT NULL, "enabled" INTEGER NOT NULL CHECK ("enabled" IN (0, 1)), "selected_provider_id" TEXT NULL, "selected_model_id" TEXT NULL, "revision" INTEGER NOT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "agent_providers" ("enabled" INTEGER NOT NULL DEFAULT 1 CHECK ("enabled" IN (0, 1)), "id" TEXT NOT NULL, "name" TEXT NOT NULL, "api_type" TEXT NOT NULL, "base_url" TEXT NOT NULL, "credential_id" TEXT NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "agent_models" ("provider_id" TEXT NOT NULL, "model_id" TEXT NOT NULL, "context_window" INTEGER NULL, "max_output_tokens" INTEGER NULL, PRIMARY KEY ("provider_id", "model_id")))",
    R"(CREATE TABLE IF NOT EXISTS "workspace_view_configurations" ("mode" TEXT NOT NULL DEFAULT 'agent', "id" INTEGER NOT NULL, "active_project_id" TEXT NULL, "sidebar_collapsed" INTEGER NOT NULL CHECK ("sidebar_collapsed" IN (0, 1)), "sidebar_width" REAL NULL, PRIMARY KEY ("id")))",
    R"(CREATE TABLE IF NOT EXISTS "project_view_configurations" ("project_id" TEXT NOT NULL, "properties_open" INTEGER NOT NULL CHECK ("properties_open" IN (0, 1)), "timeline_height" REAL NULL, "media_width" REAL NULL, PRIMARY KEY ("project_id")))",
    R"(CREATE TABLE IF NOT EXISTS "timeline_view_configurations" ("project_id" TEXT NOT NULL, "timeline_id" TEXT NOT NULL, "sequence_id" TEXT NOT NULL, "active" INTEGER NOT NULL CHECK ("active" IN (0, 1)), "playhead_tick" INTEGER NOT NULL, "base_tick" INTEGER NOT NULL, "fractional_tick" REAL NOT NULL, "pixels_per_tick" REAL NOT NULL, "vertical_offset" REAL NOT NULL, PRIMARY KEY ("project_id", "timeline_id", "sequence_id")))",
};

namespace {

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, which also fills
// the existing rows. The default matches the one in kAppDatabaseSchema.
constexpr std::string_view kAddPalette =
    R"(ALTER TABLE "appearance_configurations" ADD COLUMN "palette" TEXT NOT NULL DEFAULT 'graphite')";
constexpr std::string_view kAddRulerLayout =
    R"(ALTER TABLE "appearance_configurations" ADD COLUMN "timeline_ruler_layout" TEXT NOT NULL DEFAULT 'inline')";
constexpr std::string_view kAddMediaWidth =
    R"(ALTER TABLE "project_view_configurations" ADD COLUMN "media_width" REAL NULL)";

void createSchema(const sqlite::Database& db) {
  for (std::string_view statement : kAppDatabaseSchema) db.execute(statement);
}

// Applies the missing steps in order. From 2 it runs all three, from 3 it adds the ruler layout
// and media width, and from 4 just the media width. The hook receives the step's number, not a
// schema version, so an upgrade from 4 reports only 3. It is called inside openSchema's
// transaction, where an exception from it undoes the whole upgrade.
void upgradeSchema(const sqlite::Database& db, std::int64_t from, const UpgradeStepHook& step) {
  // Checked here as well as in openSchema, because migration() hands this function out for direct
  // use.
  if (from < 2 || from > 4) throw UnsupportedSchemaVersionError(from);
  if (from == 2) {
    db.execute(kAddPalette);
    if (step) step(1);
  }
  if (from < 4) {
    db.execute(kAddRulerLayout);
    if (step) step(2);
  }
  db.execute(kAddMediaWidth);
  if (step) step(3);
}

// Must run outside a transaction, since SQLite does not switch to WAL or change the synchronous
// level within one. The synchronous level and busy timeout belong to the connection, so they are
// set on each open.
void setPragmas(const sqlite::Database& db) {
  db.execute("PRAGMA journal_mode = WAL");
  db.execute("PRAGMA synchronous = FULL");
  db.execute("PRAGMA busy_timeout = 5000");
}

// Reads the version, then creates or upgrades and writes the version in one transaction.
void openSchema(const sqlite::Database& db, const UpgradeStepHook& step) {
  // Wait for a lock another connection holds, also for the transaction below.
  db.execute("PRAGMA busy_timeout = 5000");
  // SQLite reports 0 for a database whose version was never set, which is what marks it as new.
  // Versions 2 to 4 can be upgraded; others, such as 1 or 6, are rejected before anything is
  // written.
  const auto version = std::get<std::int64_t>(db.queryValue("PRAGMA user_version"));
  if (version != 0 && version != AppDatabase::kSchemaVersion && (version < 2 || version > 4)) {
    throw UnsupportedSchemaVersionError(version);
  }
  if (version != AppDatabase::kSchemaVersion) {
    // Takes the write lock at the start, so that waiting for another writer happens here and not
    // halfway through the schema changes.
    db.execute("BEGIN IMMEDIATE");
    try {
      if (version == 0) {
        createSchema(db);
      } else {
        upgradeSchema(db, version, step);
      }
      // The version is part of the transaction, so it commits or rolls back together with the
      // tables. The literal must equal kSchemaVersion, or the next open would not recognise the
      // database as current.
      db.execute("PRAGMA user_version = 5");
      db.execute("COMMIT");
    } catch (...) {
      // Some SQLite errors end the transaction by themselves. A ROLLBACK would then fail and
      // replace the original exception.
      if (db.inTransaction()) db.execute("ROLLBACK");
      throw;
    }
  }
  setPragmas(db);
}

void makePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// Creates the file readable by its owner alone before SQLite opens it; an existing one is narrowed.
void makePrivateFile(const std::filesystem::path& file) {
  // Without O_TRUNC, the contents of an existing database survive. The mode applies only when the
  // file is created, hence the separate permissions call below.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + file.string());
  ::close(fd);
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
}

}  // namespace

UnsupportedSchemaVersionError::UnsupportedSchemaVersionError(std::int64_t version)
    : std::logic_error("Unsupported app database schema version: " + std::to_string(version)), version_(version) {}

AppDatabaseOpener appDatabaseFileOpener(std::filesystem::path folder) {
  // Nothing touches the disk until the returned opener is called.
  return [folder = std::move(folder)] {
    makePrivateFolder(folder);
    const std::filesystem::path file = folder / "app.sqlite";
    makePrivateFile(file);
    return AppDatabaseLocation{file};
  };
}

AppDatabaseOpener defaultAppDatabaseOpener(EnvironmentLookup env) {
  return [env = std::move(env)] {
    // A location without a file makes Native::connection open an in-memory database.
    if (isTestMode(env)) return AppDatabaseLocation{};
    return appDatabaseFileOpener(applicationSupportFolder(env) / "Velmor")();
  };
}

AppDatabaseMigration AppDatabase::migration(UpgradeStepHook upgradeStep) {
  return {createSchema,
          [upgradeStep](const sqlite::Database& db, std::int64_t from) { upgradeSchema(db, from, upgradeStep); },
          setPragmas};
}

// Opens the database on the first call and returns the same connection afterwards. A failed open
// is remembered: later calls rethrow that exception without trying again.
const sqlite::Database& AppDatabase::Native::connection() {
  if (failure_) std::rethrow_exception(failure_);
  if (db_) return *db_;
  try {
    const AppDatabaseLocation location = opener_();
    sqlite::Database db = sqlite::Database::open(location.file ? *location.file : std::filesystem::path(":memory:"));
    openSchema(db, upgradeStep_);
    // Stored only after the schema is ready, so a failed creation or upgrade never leaves a
    // half-prepared connection behind.
    db_.emplace(std::move(db));
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  return *db_;
}

void AppDatabase::Native::close() noexcept {
  try {
    // The cache is keyed by the raw connection pointer, so its entry has to go while that pointer
    // is still valid.
    if (db_) tables::detail::forgetStatements(*db_);
    if (db_) db_->close();
  } catch (...) {
    // Statements are finalised when each job ends; nothing is left open to keep the file busy.
  }
  db_.reset();
  // Makes a later connection() call throw instead of reopening the database, even if it was never
  // opened.
  failure_ = std::make_exception_ptr(std::logic_error("The app database is closed"));
}

AppDatabase::AppDatabase(async::Executor& executor, AppDatabaseOpener opener, UpgradeStepHook upgradeStep)
    : native_(std::make_shared<Native>(std::move(opener), std::move(upgradeStep))),
      worker_(executor, "velmor-settings-database") {}

AppDatabase::~AppDatabase() { closeNow(); }

async::Task<void> AppDatabase::close() {
  if (closed_) co_return;
  // Set before the first suspension, so that a later close() or the destructor does not queue a
  // second closing job.
  closed_ = true;
  auto call = worker_.call([native = native_] { native->close(); });
  co_await call;
  worker_.stop();
}

void AppDatabase::closeNow() noexcept {
  if (closed_) return;
  closed_ = true;
  // Sent behind the statements already queued; stop runs them all, then joins.
  static_cast<void>(worker_.call([native = native_] { native->close(); }));
  worker_.stop();
}

namespace tables::detail {

namespace {
constexpr std::size_t kStatementCacheCapacity = 64;
// Maps a connection to its prepared statements by SQL text. Being thread-local it needs no lock,
// but a thread can reach only its own entries.
thread_local std::unordered_map<const sqlite3*, std::unordered_map<std::string, sqlite::Statement>> statementCache;
}  // namespace

// The returned reference stays valid while other statements are added, but not once the cache is
// emptied. Callers should not keep it across another call.
sqlite::Statement& cachedStatement(const sqlite::Database& db, const std::string& sql) {
  auto& statements = statementCache[db.raw()];
  if (auto found = statements.find(sql); found != statements.end()) return found->second;
  // With 64 statements held, the next new SQL text drops them all before it is prepared.
  if (statements.size() >= kStatementCacheCapacity) statements.clear();
  return statements.emplace(sql, db.prepare(sql)).first->second;
}

void forgetStatements(const sqlite::Database& db) noexcept { statementCache.erase(db.raw()); }

// Puts names into the SQL text and binds the values. For id 1 and language en, with language en as
// the update, the text ends in VALUES (?, ?) ON CONFLICT DO UPDATE SET "language" = ? and the
// arguments are 1, en, en. With a null or empty update it stays a plain insert, which fails on a
// duplicate key.
void runInsert(const sqlite::Database& db, std::string_view table,
               const std::vector<std::pair<std::string_view, SqlValue>>& columns,
               const std::vector<std::pair<std::string_view, SqlValue>>* update) {
  std::string names;
  std::string marks;
  SqlArgs args;
  for (const auto& [column, value] : columns) {
    names += (names.empty() ? "\"" : ", \"") + std::string(column) + "\"";
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(value);
  }
  std::string sql = "INSERT INTO \"" + std::string(table) + "\" (" + names + ") VALUES (" + marks + ")";
  if (update != nullptr && !update->empty()) {
    std::string sets;
    for (const auto& [column, value] : *update) {
      sets += (sets.empty() ? "\"" : ", \"") + std::string(column) + "\" = ?";
      args.push_back(value);
    }
    sql += " ON CONFLICT DO UPDATE SET " + sets;
  }
  db.execute(sql, args);
}

std::int64_t runUpdate(const sqlite::Database& db, std::string_view table,
                       const std::vector<std::pair<std::string_view, SqlValue>>& columns, std::string_view where,
                       const SqlArgs& args) {
  // SET needs at least one column, so an empty list changes nothing and runs no SQL.
  if (columns.empty()) return 0;
  std::string sets;
  SqlArgs all;
  for (const auto& [column, value] : columns) {
    sets += (sets.empty() ? "\"" : ", \"") + std::string(column) + "\" = ?";
    all.push_back(value);
  }
  // Placeholders are filled from left to right, so the WHERE arguments must follow the SET values.
  // Setting port to 80 where id is 1 binds 80, then 1.
  all.insert(all.end(), args.begin(), args.end());
  std::string sql = "UPDATE \"" + std::string(table) + "\" SET " + sets;
  // An empty condition updates all rows of the table.
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return db.execute(sql, all);
}

}  // namespace tables::detail

}  // namespace velmor::persistence
