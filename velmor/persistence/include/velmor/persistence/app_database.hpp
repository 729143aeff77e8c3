#pragma once
// The settings database `app.sqlite`: its schema (fourteen tables, version 5), the upgrade of
// versions 2 to 4, and the one connection of the run, served by the worker
// "velmor-settings-database".
//
// Nothing touches the file before the first statement: that statement runs the opener (the folder
// and file, or memory in test mode) and the opening sequence on the worker, once. When opening
// fails, that statement and every later one of the run fail with the same error. The upgrade and
// the version write run in one immediate transaction, so a crash in between leaves the old version
// whole; the pragmas (WAL, synchronous FULL, busy timeout 5000 ms) run on every open, after it.
//
// Statements are closures over the worker's sqlite::Database (`run`), or one immediate
// transaction (`transaction`: committed when the closure returns, rolled back when it throws). The
// connection runs them one after another, so nothing of another caller runs inside a transaction.
// Build, use and close the database on its executor's thread.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <velmor/persistence/known_folders.hpp>
#include <velmor/persistence/tables.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_sqlite/sqlite.hpp>

namespace velmor::persistence {

// The file's schema version is one this build cannot read ("state error"). The file is left as it
// was.
class UnsupportedSchemaVersionError : public std::logic_error {
 public:
  explicit UnsupportedSchemaVersionError(std::int64_t version);
  [[nodiscard]] std::int64_t version() const noexcept { return version_; }

 private:
  std::int64_t version_;
};

// A select that allows one row found more.
class MultipleRowsError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Where the connection opens: the file, or memory when there is none.
struct AppDatabaseLocation {
  std::optional<std::filesystem::path> file;
};
// Runs on the worker, once, for the first statement.
using AppDatabaseOpener = std::function<AppDatabaseLocation()>;

// Test mode: memory, nothing on disk. Otherwise `<application support>/Velmor/app.sqlite`: the
// folder is made with its parents (0700), the file created 0600 before SQLite opens it.
[[nodiscard]] AppDatabaseOpener defaultAppDatabaseOpener(EnvironmentLookup env = processEnvironment);
// The file in `folder` (made 0700 with its parents).
[[nodiscard]] AppDatabaseOpener appDatabaseFileOpener(std::filesystem::path folder);

// The fourteen CREATE TABLE IF NOT EXISTS statements, in creation order.
extern const std::array<std::string_view, 14> kAppDatabaseSchema;

// Create, upgrade and the pragmas of every open, as run by the opening sequence.
struct AppDatabaseMigration {
  std::function<void(const sqlite::Database&)> onCreate;
  std::function<void(const sqlite::Database&, std::int64_t from)> onUpgrade;
  std::function<void(const sqlite::Database&)> beforeOpen;
};

// Called on the worker after each upgrade step (1 palette, 2 ruler layout, 3 media width); a test
// seam for a crash inside the upgrade.
using UpgradeStepHook = std::function<void(int step)>;

namespace tables {

// Worker-side statements on one table. `where` and `orderBy` are this program's own SQL text;
// outside values only ever arrive as bound `args`.
template <SettingsRecord Row>
std::vector<Row> selectRows(const sqlite::Database& db, std::string_view where = {}, const SqlArgs& args = {},
                            std::string_view orderBy = {});
// None, the one row, or MultipleRowsError.
template <SettingsRecord Row>
std::optional<Row> selectSingle(const sqlite::Database& db, std::string_view where, const SqlArgs& args);
template <SettingsRecord Companion>
void insertRow(const sqlite::Database& db, const Companion& row);
// An insert that on a key conflict updates the row: with the insert's present columns, or with
// `update`'s when given.
template <SettingsRecord Companion>
void upsertRow(const sqlite::Database& db, const Companion& row, const Companion* update = nullptr);
template <SettingsRecord Companion>
std::int64_t updateRows(const sqlite::Database& db, const Companion& values, std::string_view where,
                        const SqlArgs& args);
template <SettingsRecord Row>
std::int64_t deleteAllRows(const sqlite::Database& db);

}  // namespace tables

class AppDatabase;

// The companion of a table that nothing writes: its writing calls cannot be made.
struct NoCompanion {};

// A table's statements as asynchronous calls on the database's connection.
template <SettingsRecord Row, class Companion = NoCompanion>
class TableAccessor {
 public:
  explicit TableAccessor(AppDatabase& database) noexcept : database_(database) {}

  async::Task<std::vector<Row>> select(std::string where = {}, SqlArgs args = {}, std::string orderBy = {});
  async::Task<std::optional<Row>> selectSingle(std::string where, SqlArgs args);
  async::Task<void> insert(Companion row);
  async::Task<void> insertOnConflictUpdate(Companion row, std::optional<Companion> update = std::nullopt);
  async::Task<std::int64_t> update(Companion values, std::string where, SqlArgs args);
  async::Task<std::int64_t> deleteAll();

 private:
  AppDatabase& database_;
};

class AppDatabase {
 public:
  static constexpr std::int64_t kSchemaVersion = 5;

  AppDatabase(async::Executor& executor, AppDatabaseOpener opener, UpgradeStepHook upgradeStep = {});
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;
  // Closes the connection (after the statements already sent) and stops the worker.
  ~AppDatabase();

  [[nodiscard]] static constexpr std::int64_t schemaVersion() noexcept { return kSchemaVersion; }
  [[nodiscard]] static AppDatabaseMigration migration(UpgradeStepHook upgradeStep = {});

  // fn(const sqlite::Database&) on the worker, after the opening; its value or failure comes back.
  template <class F>
  auto run(F fn) -> async::WorkerCall<std::invoke_result_t<F&, const sqlite::Database&>> {
    return worker_.call([native = native_, fn = std::move(fn)]() mutable { return fn(native->connection()); });
  }
  // fn inside BEGIN IMMEDIATE … COMMIT; a failure rolls back and passes on.
  template <class F>
  auto transaction(F fn) -> async::WorkerCall<std::invoke_result_t<F&, const sqlite::Database&>> {
    return worker_.call([native = native_, fn = std::move(fn)]() mutable {
      const sqlite::Database& db = native->connection();
      db.execute("BEGIN IMMEDIATE");
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, const sqlite::Database&>>) {
          fn(db);
          db.execute("COMMIT");
        } else {
          auto result = fn(db);
          db.execute("COMMIT");
          return result;
        }
      } catch (...) {
        if (db.inTransaction()) db.execute("ROLLBACK");
        throw;
      }
    });
  }

  TableAccessor<RecentProjectRecord, RecentProjectRecordsCompanion>& recentProjectRecords() noexcept {
    return recentProjectRecords_;
  }
  TableAccessor<LastOpenedTimeline, LastOpenedTimelinesCompanion>& lastOpenedTimelines() noexcept {
    return lastOpenedTimelines_;
  }
  TableAccessor<McpConfiguration, McpConfigurationsCompanion>& mcpConfigurations() noexcept {
    return mcpConfigurations_;
  }
  TableAccessor<AppearanceConfiguration, AppearanceConfigurationsCompanion>& appearanceConfigurations() noexcept {
    return appearanceConfigurations_;
  }
  TableAccessor<LanguageConfiguration, LanguageConfigurationsCompanion>& languageConfigurations() noexcept {
    return languageConfigurations_;
  }
  TableAccessor<ConversationLocationConfiguration>& conversationLocationConfigurations() noexcept {
    return conversationLocationConfigurations_;
  }
  TableAccessor<ProjectLocationConfiguration, ProjectLocationConfigurationsCompanion>&
  projectLocationConfigurations() noexcept {
    return projectLocationConfigurations_;
  }
  TableAccessor<ResourceLocationConfiguration, ResourceLocationConfigurationsCompanion>&
  resourceLocationConfigurations() noexcept {
    return resourceLocationConfigurations_;
  }
  TableAccessor<AgentConfiguration, AgentConfigurationsCompanion>& agentConfigurations() noexcept {
    return agentConfigurations_;
  }
  TableAccessor<AgentProvider, AgentProvidersCompanion>& agentProviders() noexcept { return agentProviders_; }
  TableAccessor<AgentModel, AgentModelsCompanion>& agentModels() noexcept { return agentModels_; }
  TableAccessor<WorkspaceViewConfiguration, WorkspaceViewConfigurationsCompanion>&
  workspaceViewConfigurations() noexcept {
    return workspaceViewConfigurations_;
  }
  TableAccessor<ProjectViewConfiguration, ProjectViewConfigurationsCompanion>& projectViewConfigurations() noexcept {
    return projectViewConfigurations_;
  }
  TableAccessor<TimelineViewConfiguration, TimelineViewConfigurationsCompanion>& timelineViewConfigurations() noexcept {
    return timelineViewConfigurations_;
  }

  // Closes the connection on the worker; later statements fail with AsyncException(closed).
  async::Task<void> close();
  // The same, waiting here for the worker (teardown, where no task can be awaited).
  void closeNow() noexcept;

 private:
  // The worker's side: the connection and the outcome of the one opening.
  class Native {
   public:
    Native(AppDatabaseOpener opener, UpgradeStepHook upgradeStep)
        : opener_(std::move(opener)), upgradeStep_(std::move(upgradeStep)) {}
    const sqlite::Database& connection();
    void close() noexcept;

   private:
    AppDatabaseOpener opener_;
    UpgradeStepHook upgradeStep_;
    std::optional<sqlite::Database> db_;
    std::exception_ptr failure_;
  };

  std::shared_ptr<Native> native_;
  async::Worker worker_;
  bool closed_ = false;
  TableAccessor<RecentProjectRecord, RecentProjectRecordsCompanion> recentProjectRecords_{*this};
  TableAccessor<LastOpenedTimeline, LastOpenedTimelinesCompanion> lastOpenedTimelines_{*this};
  TableAccessor<McpConfiguration, McpConfigurationsCompanion> mcpConfigurations_{*this};
  TableAccessor<AppearanceConfiguration, AppearanceConfigurationsCompanion> appearanceConfigurations_{*this};
  TableAccessor<LanguageConfiguration, LanguageConfigurationsCompanion> languageConfigurations_{*this};
  TableAccessor<ConversationLocationConfiguration> conversationLocationConfigurations_{*this};
  TableAccessor<ProjectLocationConfiguration, ProjectLocationConfigurationsCompanion> projectLocationConfigurations_{
      *this};
  TableAccessor<ResourceLocationConfiguration, ResourceLocationConfigurationsCompanion> resourceLocationConfigurations_{
      *this};
  TableAccessor<AgentConfiguration, AgentConfigurationsCompanion> agentConfigurations_{*this};
  TableAccessor<AgentProvider, AgentProvidersCompanion> agentProviders_{*this};
  TableAccessor<AgentModel, AgentModelsCompanion> agentModels_{*this};
  TableAccessor<WorkspaceViewConfiguration, WorkspaceViewConfigurationsCompanion> workspaceViewConfigurations_{*this};
  TableAccessor<ProjectViewConfiguration, ProjectViewConfigurationsCompanion> projectViewConfigurations_{*this};
  TableAccessor<TimelineViewConfiguration, TimelineViewConfigurationsCompanion> timelineViewConfigurations_{*this};
};

// ---- implementation of the templates ----

namespace tables {

namespace detail {
// The worker's prepared selects, per connection, kept until the connection closes (at most 64;
// the cache starts again when full). Worker thread only.
sqlite::Statement& cachedStatement(const sqlite::Database& db, const std::string& sql);
void forgetStatements(const sqlite::Database& db) noexcept;
// Ends the statement's read once its rows are taken, or when taking them failed.
struct ResetOnExit {
  sqlite::Statement& statement;
  ~ResetOnExit() { statement.reset(); }
};
}  // namespace detail

template <SettingsRecord Row>
std::vector<Row> selectRows(const sqlite::Database& db, std::string_view where, const SqlArgs& args,
                            std::string_view orderBy) {
  std::string sql = "SELECT " + columnList<Row>() + " FROM \"" + std::string(Row::kTable) + "\"";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  if (!orderBy.empty()) sql += " ORDER BY " + std::string(orderBy);
  sqlite::Statement& statement = detail::cachedStatement(db, sql);
  statement.bind(args);
  const detail::ResetOnExit reset{statement};
  std::vector<Row> rows;
  std::vector<SqlValue> values;
  while (statement.step()) {
    values.clear();
    for (int column = 0; column < statement.columnCount(); ++column) values.push_back(statement.column(column));
    rows.push_back(rowFromValues<Row>(values));
  }
  return rows;
}

template <SettingsRecord Row>
std::optional<Row> selectSingle(const sqlite::Database& db, std::string_view where, const SqlArgs& args) {
  std::vector<Row> rows = selectRows<Row>(db, where, args);
  if (rows.size() > 1) throw MultipleRowsError("Expected at most one row of " + std::string(Row::kTable));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

namespace detail {
void runInsert(const sqlite::Database& db, std::string_view table,
               const std::vector<std::pair<std::string_view, SqlValue>>& columns,
               const std::vector<std::pair<std::string_view, SqlValue>>* update);
std::int64_t runUpdate(const sqlite::Database& db, std::string_view table,
                       const std::vector<std::pair<std::string_view, SqlValue>>& columns, std::string_view where,
                       const SqlArgs& args);
}  // namespace detail

template <SettingsRecord Companion>
void insertRow(const sqlite::Database& db, const Companion& row) {
  detail::runInsert(db, Companion::kTable, persistence::detail::presentColumns(row), nullptr);
}

template <SettingsRecord Companion>
void upsertRow(const sqlite::Database& db, const Companion& row, const Companion* update) {
  auto columns = persistence::detail::presentColumns(row);
  auto updateColumns = update != nullptr ? persistence::detail::presentColumns(*update) : columns;
  detail::runInsert(db, Companion::kTable, columns, &updateColumns);
}

template <SettingsRecord Companion>
std::int64_t updateRows(const sqlite::Database& db, const Companion& values, std::string_view where,
                        const SqlArgs& args) {
  return detail::runUpdate(db, Companion::kTable, persistence::detail::presentColumns(values), where, args);
}

template <SettingsRecord Row>
std::int64_t deleteAllRows(const sqlite::Database& db) {
  return db.execute("DELETE FROM \"" + std::string(Row::kTable) + "\"");
}

}  // namespace tables

// The worker call is made before the await: g++ 12 destroys a lambda temporary inside a co_await
// operand twice.
template <SettingsRecord Row, class Companion>
async::Task<std::vector<Row>> TableAccessor<Row, Companion>::select(std::string where, SqlArgs args,
                                                                    std::string orderBy) {
  auto call =
      database_.run([where = std::move(where), args = std::move(args), orderBy = std::move(orderBy)](
                        const sqlite::Database& db) { return tables::selectRows<Row>(db, where, args, orderBy); });
  co_return co_await call;
}

template <SettingsRecord Row, class Companion>
async::Task<std::optional<Row>> TableAccessor<Row, Companion>::selectSingle(std::string where, SqlArgs args) {
  auto call = database_.run([where = std::move(where), args = std::move(args)](const sqlite::Database& db) {
    return tables::selectSingle<Row>(db, where, args);
  });
  co_return co_await call;
}

template <SettingsRecord Row, class Companion>
async::Task<void> TableAccessor<Row, Companion>::insert(Companion row) {
  auto call = database_.run([row = std::move(row)](const sqlite::Database& db) { tables::insertRow(db, row); });
  co_await call;
}

template <SettingsRecord Row, class Companion>
async::Task<void> TableAccessor<Row, Companion>::insertOnConflictUpdate(Companion row,
                                                                        std::optional<Companion> update) {
  auto call = database_.run([row = std::move(row), update = std::move(update)](const sqlite::Database& db) {
    tables::upsertRow(db, row, update ? &*update : nullptr);
  });
  co_await call;
}

template <SettingsRecord Row, class Companion>
async::Task<std::int64_t> TableAccessor<Row, Companion>::update(Companion values, std::string where, SqlArgs args) {
  auto call = database_.run([values = std::move(values), where = std::move(where), args = std::move(args)](
                                const sqlite::Database& db) { return tables::updateRows(db, values, where, args); });
  co_return co_await call;
}

template <SettingsRecord Row, class Companion>
async::Task<std::int64_t> TableAccessor<Row, Companion>::deleteAll() {
  auto call = database_.run([](const sqlite::Database& db) { return tables::deleteAllRows<Row>(db); });
  co_return co_await call;
}

}  // namespace velmor::persistence
