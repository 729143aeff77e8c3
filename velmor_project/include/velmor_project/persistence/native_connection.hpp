#pragma once
// The one read-write connection of an open project's database, served by a background worker of
// its own ("velmor-project-database").
//
// The SQLite connection, its statement cache and everything they touch live on the worker and
// are used only there: callers send closures over what they own (`connection.run(fn)`, fn taking
// the worker's NativeExecutor&) and await the result back on their executor. The file is opened by
// the first statement; jobs sent before then queue behind it on the worker in order.
//
// Queries go through a cache of up to 64 prepared statements keyed by exact SQL text, the least
// recently used one disposed first, and answer a CompactResult: column names once, the values of
// every row in one flat array, and one column index shared by all rows (no map per row).
// Statements other than queries are prepared, run and finalised each time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_sqlite/sqlite.hpp>

namespace velmor::project {

using SqlValue = sqlite::Value;
using SqlArgs = std::vector<SqlValue>;

class CompactResult;

// One row of a CompactResult: a read-only map from column name to value. Valid while its result is.
class CompactRow {
 public:
  CompactRow(const CompactResult& result, std::size_t row) noexcept : result_(&result), row_(row) {}
  // The value of the named column; Null when the result has no such column. Of two columns with
  // one name, the later.
  [[nodiscard]] const SqlValue& operator[](std::string_view column) const noexcept;
  [[nodiscard]] const SqlValue& at(std::size_t position) const noexcept;
  [[nodiscard]] const std::vector<std::string>& keys() const noexcept;

 private:
  const CompactResult* result_;
  std::size_t row_;
};

class CompactResult {
 public:
  CompactResult(std::vector<std::string> columnNames, std::vector<SqlValue> values);

  // In the statement's column order, also when there are no rows.
  [[nodiscard]] const std::vector<std::string>& columnNames() const noexcept { return columnNames_; }
  [[nodiscard]] std::size_t size() const noexcept { return rowCount_; }
  [[nodiscard]] bool empty() const noexcept { return rowCount_ == 0; }
  [[nodiscard]] CompactRow operator[](std::size_t row) const noexcept { return {*this, row}; }
  // The position of a column name (the later of two equal names), or none.
  [[nodiscard]] std::optional<std::size_t> columnPosition(std::string_view name) const noexcept;
  [[nodiscard]] const SqlValue& value(std::size_t row, std::size_t column) const noexcept {
    return values_[row * columnNames_.size() + column];
  }

  class Iterator {
   public:
    using value_type = CompactRow;
    using difference_type = std::ptrdiff_t;
    Iterator() noexcept = default;
    Iterator(const CompactResult* result, std::size_t row) noexcept : result_(result), row_(row) {}
    CompactRow operator*() const noexcept { return {*result_, row_}; }
    Iterator& operator++() noexcept {
      ++row_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++row_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.row_ == b.row_; }

   private:
    const CompactResult* result_ = nullptr;
    std::size_t row_ = 0;
  };
  [[nodiscard]] Iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] Iterator end() const noexcept { return {this, rowCount_}; }

 private:
  std::vector<std::string> columnNames_;
  std::vector<SqlValue> values_;
  std::vector<std::pair<std::string_view, std::size_t>> index_;  // sorted by name, one entry a name
  std::size_t rowCount_ = 0;
};

// The row a visited query stands on, valid only during its visit: values are read in place, texts
// viewed in SQLite's own buffer.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  // The column's text, or none when its value is not a text.
  [[nodiscard]] std::optional<std::string_view> text(int column) const noexcept;
  // The column's integer, or none when its value is not an integer.
  [[nodiscard]] std::optional<std::int64_t> integer(int column) const noexcept;
  // A copy of the column's value.
  [[nodiscard]] SqlValue value(int column) const;

 private:
  sqlite3_stmt* statement_;
};

// The worker's side of the connection. Use only inside a closure sent through ProjectConnection.
class NativeExecutor {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 64;

  explicit NativeExecutor(std::filesystem::path file) : file_(std::move(file)) {}

  // A query through the statement cache. The text must hold exactly one statement; one that does
  // not is refused and not cached. A statement that fails while running stays cached.
  CompactResult query(std::string_view sql, std::span<const SqlValue> args = {});
  // The same query with each row handed to `visit` in turn, nothing copied; a failure of visit
  // ends the query and passes on.
  void visitRows(std::string_view sql, std::span<const SqlValue> args,
                 const std::function<void(const RowView&)>& visit);
  // Any other statement, run to its end; gives the number of rows changed.
  std::int64_t execute(std::string_view sql, std::span<const SqlValue> args = {});
  // "BEGIN IMMEDIATE" / "COMMIT TRANSACTION" / "ROLLBACK TRANSACTION".
  void begin();
  void commit();
  void rollback();
  [[nodiscard]] bool inTransaction();
  [[nodiscard]] std::int64_t lastInsertRowid();
  // "PRAGMA user_version;", read outside the statement cache.
  [[nodiscard]] std::int64_t userVersion();

  // Disposes of every cached statement, then closes the file (also when disposing failed, the
  // failure then passed on). A later statement opens the file again.
  void close();

  [[nodiscard]] bool isOpen() const noexcept { return raw_.has_value(); }
  [[nodiscard]] std::size_t cachedStatementCount() const noexcept { return cache_.size(); }
  [[nodiscard]] bool isCached(std::string_view sql) const;
  // The SQL texts of the cache, least recently used first.
  [[nodiscard]] std::vector<std::string> cachedStatements() const;
  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

 private:
  sqlite::Database& raw();
  // The cached statement for the text, prepared and cached first when it is not yet.
  sqlite::Statement& cached(std::string_view sql);

  struct Entry {
    std::string sql;
    sqlite::Statement statement;
  };

  std::filesystem::path file_;
  std::optional<sqlite::Database> raw_;  // declared before the cache: statements go first
  std::list<Entry> cache_;               // least recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> cacheIndex_;  // keys view Entry::sql
};

class ProjectConnection {
 public:
  // Starts the worker for the database file at `absolutePath` (the file opens with the first
  // statement). Build, use and close it on the executor's thread.
  ProjectConnection(async::Executor& executor, std::filesystem::path absolutePath);
  ProjectConnection(const ProjectConnection&) = delete;
  ProjectConnection& operator=(const ProjectConnection&) = delete;
  // Runs the queued jobs and stops the worker; the file is closed with the native side.
  ~ProjectConnection();

  // Sends fn(NativeExecutor&) to the worker; its result or failure comes back to the awaiter on
  // the executor. After close: AsyncException(closed).
  template <class F>
  async::WorkerCall<std::invoke_result_t<F&, NativeExecutor&>> run(F fn) {
    return worker_.call([native = native_, fn = std::move(fn)]() mutable { return fn(*native); });
  }

  // Closes the native side on the worker, then stops the worker.
  async::Task<void> close();

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return native_->file(); }

 private:
  std::shared_ptr<NativeExecutor> native_;
  async::Worker worker_;
};

// The connection for the database file, made absolute; connecting starts at once.
[[nodiscard]] std::unique_ptr<ProjectConnection> openProjectConnection(async::Executor& executor,
                                                                       const std::filesystem::path& file);

inline constexpr std::string_view kProjectDatabaseWorkerName = "velmor-project-database";

}  // namespace velmor::project
