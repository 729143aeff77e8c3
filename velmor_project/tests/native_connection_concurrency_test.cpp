// The connection's worker is a real thread: these tests also run under ThreadSanitizer.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/project_test_support.hpp"
#include <velmor_project/persistence/native_connection.hpp>

namespace velmor::project {
namespace {

using testing::finish;
using testing::TemporaryFolder;

// Turns the worker call into a task that finish() can drive. The call is taken by value so that it
// lives in the coroutine frame until the await is over; a reference could dangle once the caller's
// expression ends.
template <class R>
async::Task<R> awaitCall(async::WorkerCall<R> call) {
  co_return co_await std::move(call);
}

class NativeConnectionTest : public ::testing::Test {
 protected:
  template <class F>
  auto onWorker(F fn) {
    return finish(executor, awaitCall(connection->run(std::move(fn))));
  }

  // The order matters: the connection's initialiser uses the executor and the folder, so both come
  // first, and the connection is destroyed before them.
  async::ManualExecutor executor;
  TemporaryFolder folder;
  std::unique_ptr<ProjectConnection> connection = openProjectConnection(executor, folder / "project.sqlite");
};

TEST_F(NativeConnectionTest, RunsOnItsOwnWorkerAgainstTheAbsolutePath) {
  // The pair holds its own copy of the path, so nothing read below refers back to the native
  // executor.
  const auto [worker, file] =
      onWorker([](NativeExecutor& native) { return std::pair(std::this_thread::get_id(), native.file()); });
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE(file.is_absolute());
  EXPECT_EQ(file, folder / "project.sqlite");
}

TEST_F(NativeConnectionTest, ResultsKeepColumnNamesAndOneIndexForAllRows) {
  const auto [empty, pair, missing] = onWorker([](NativeExecutor& native) {
    native.execute("CREATE TABLE t (a INTEGER, b TEXT)");
    // Table t is still empty, so the column names must come from the statement and not from a row.
    CompactResult none = native.query("SELECT a, b FROM t WHERE a = ?", SqlArgs{std::int64_t{1}});
    CompactResult twice = native.query("SELECT 1 AS x, 2 AS x, 'y' AS y");
    CompactResult rows = native.query("SELECT a FROM t");
    return std::tuple(std::move(none), std::move(twice), std::move(rows));
  });
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.columnNames(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(pair.size(), 1U);
  EXPECT_EQ(pair[0]["x"], SqlValue(std::int64_t{2})) << "the later column of a shared name wins";
  EXPECT_EQ(pair[0]["y"], SqlValue(std::string("y")));
  EXPECT_EQ(pair[0]["absent"], SqlValue(sqlite::Null{}));
  EXPECT_EQ(pair[0].keys(), (std::vector<std::string>{"x", "x", "y"}));
  EXPECT_TRUE(missing.empty());
}

TEST_F(NativeConnectionTest, TheCacheKeepsTheSixtyFourMostRecentlyUsedQueries) {
  const auto [cached, evicted, kept, newest] = onWorker([](NativeExecutor& native) {
    const auto text = [](int i) { return "SELECT " + std::to_string(i); };
    // Fills the cache to its limit with the texts for 0 to 63. Using 0 again leaves 1 as the
    // oldest, so the text for 64 evicts 1 and the count stays at 64.
    for (int i = 0; i < 64; ++i) (void)native.query(text(i));
    (void)native.query(text(0));  // used again: now the most recent
    (void)native.query(text(64));
    return std::tuple(native.cachedStatementCount(), native.isCached(text(1)), native.isCached(text(0)),
                      native.cachedStatements().back());
  });
  EXPECT_EQ(cached, 64U);
  EXPECT_FALSE(evicted) << "the least recently used text is disposed";
  EXPECT_TRUE(kept);
  EXPECT_EQ(newest, "SELECT 64");
}

TEST_F(NativeConnectionTest, RefusedQueriesAreNotCachedAndFailedRunsStayCached) {
  const auto [multiple, afterMultiple, failedRun, afterFailedRun] = onWorker([](NativeExecutor& native) {
    native.execute("CREATE TABLE t (v INTEGER NOT NULL)");
    const std::string two = "SELECT 1; SELECT 2";
    // The failures are caught on the worker and returned as flags, because an exception leaving
    // the function would skip the cache checks that follow.
    bool refused = false;
    try {
      (void)native.query(two);
    } catch (const sqlite::SqliteException&) {
      refused = true;
    }
    const bool twoCached = native.isCached(two);
    // Runs into a constraint failure while stepping, after a successful prepare.
    const std::string insert = "INSERT INTO t (v) VALUES (?) RETURNING v";
    bool failed = false;
    try {
      (void)native.query(insert, SqlArgs{sqlite::Null{}});
    } catch (const sqlite::SqliteException&) {
      failed = true;
    }
    return std::tuple(refused, twoCached, failed, native.isCached(insert));
  });
  EXPECT_TRUE(multiple);
  EXPECT_FALSE(afterMultiple);
  EXPECT_TRUE(failedRun);
  EXPECT_TRUE(afterFailedRun);
}

TEST_F(NativeConnectionTest, CloseDisposesEveryStatementAndThenClosesTheFile) {
  onWorker([](NativeExecutor& native) {
    native.execute("PRAGMA journal_mode = WAL");
    native.execute("CREATE TABLE t (v)");
    native.execute("INSERT INTO t VALUES (1)");
    // Ten different texts leave ten statements in the cache, below its limit of 64, so close() has
    // open statements to dispose of.
    for (int i = 0; i < 10; ++i) (void)native.query("SELECT v + " + std::to_string(i) + " FROM t");
  });
  // Without a log at this point, its absence after closing would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(folder / "project.sqlite-wal"));
  finish(executor, connection->close());
  // The last connection to close checkpoints and removes the write-ahead log; a statement left
  // unfinalised would have kept the file open.
  EXPECT_FALSE(std::filesystem::exists(folder / "project.sqlite-wal"));
  // The whole round trip is inside the expectation, so it holds whether the exception comes from
  // making the call or from collecting its outcome.
  EXPECT_THROW(onWorker([](NativeExecutor&) {}), async::AsyncException);
}

}  // namespace
}  // namespace velmor::project
