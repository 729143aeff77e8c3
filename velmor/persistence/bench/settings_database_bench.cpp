// The settings database's two costs, each beside its anchor: a singleton load against the bare
// round trip of an empty job to a worker and back, and the first open (folder, file, schema,
// pragmas) against the sqlite3 library making the same schema in a new file itself.

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <velmor/persistence/app_database.hpp>
#include <velmor/persistence/settings/settings_repositories.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace settings_database_bench {
namespace {

using namespace velmor;

template <class T>
T settle(async::ManualExecutor& executor, async::Task<T> task) {
  executor.runUntil([&] { return task.done(); });
  return task.result();
}

async::Task<void> emptyRoundTrip(async::Worker& worker) {
  auto call = worker.call([] {});
  co_await call;
}

void BM_WorkerRoundTrip(benchmark::State& state) {
  async::ManualExecutor executor;
  async::Worker worker(executor, "bench-worker");
  for (auto _ : state) settle(executor, emptyRoundTrip(worker));
}
BENCHMARK(BM_WorkerRoundTrip);

void BM_AppearanceLoad(benchmark::State& state) {
  const test_folder::TemporaryFolder folder("velmor-settings-bench");
  async::ManualExecutor executor;
  {
    persistence::AppDatabase database(executor, persistence::appDatabaseFileOpener(folder / "Velmor"));
    persistence::DatabaseAppearanceSettingsRepository repository(database);
    settle(executor, repository.save(persistence::AppAppearance::penDark));
    for (auto _ : state) benchmark::DoNotOptimize(settle(executor, repository.load()));
  }
}
BENCHMARK(BM_AppearanceLoad);

async::Task<void> firstStatement(persistence::AppDatabase& database) {
  auto call = database.run([](const velmor::sqlite::Database&) {});
  co_await call;
}

void BM_FirstOpen(benchmark::State& state) {
  const test_folder::TemporaryFolder folder("velmor-settings-bench");
  async::ManualExecutor executor;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder / "Velmor");
    state.ResumeTiming();
    persistence::AppDatabase database(executor, persistence::appDatabaseFileOpener(folder / "Velmor"));
    settle(executor, firstStatement(database));
  }
}
BENCHMARK(BM_FirstOpen)->Unit(benchmark::kMicrosecond);

// The anchor: the same schema and pragmas straight through sqlite3, on this thread.
void BM_Sqlite3MakesTheSchema(benchmark::State& state) {
  const test_folder::TemporaryFolder folder("velmor-settings-bench");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder / "Velmor");
    state.ResumeTiming();
    std::filesystem::create_directories(folder / "Velmor");
    auto db = velmor::sqlite::Database::open(folder / "Velmor" / "app.sqlite");
    db.execute("BEGIN IMMEDIATE");
    for (auto statement : persistence::kAppDatabaseSchema) db.execute(statement);
    db.execute("PRAGMA user_version = 5");
    db.execute("COMMIT");
    db.execute("PRAGMA journal_mode = WAL");
    db.execute("PRAGMA synchronous = FULL");
    db.execute("PRAGMA busy_timeout = 5000");
  }
}
BENCHMARK(BM_Sqlite3MakesTheSchema)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace settings_database_bench
