/*
 * Runs SQL on one SQLite file and turns the rows into values. NativeExecutor opens the file at the
 * first use of raw() and keeps prepared statements in a least-recently-used cache, which query and
 * visitRows share. query copies all rows into a CompactResult, whose CompactRow finds values by
 * column name, while visitRows shows each row in place through a RowView. ProjectConnection sends
 * work to the executor through a worker and stops that worker on closing.
 */
#include <velmor_project/persistence/native_connection.hpp>

#include <algorithm>

#include <sqlite3.h>

namespace velmor::project {

namespace {
const SqlValue kNull{sqlite::Null{}};
}  // namespace

// ---- CompactResult

CompactResult::CompactResult(std::vector<std::string> columnNames, std::vector<SqlValue> values)
    : columnNames_(std::move(columnNames)), values_(std::move(values)) {
  // Values lie row after row: 6 values under 3 columns make 2 rows. The test for no columns also
  // avoids a division by zero.
  rowCount_ = columnNames_.empty() ? 0 : values_.size() / columnNames_.size();
  index_.reserve(columnNames_.size());
  // The index holds views into columnNames_, so those strings must stay in place and unchanged
  // while it is used.
  for (std::size_t i = 0; i < columnNames_.size(); ++i) index_.emplace_back(columnNames_[i], i);
  // Stable sort keeps equal names in column order; keeping the last of each run lets the later
  // column win.
  std::ranges::stable_sort(index_, {}, &std::pair<std::string_view, std::size_t>::first);
  std::vector<std::pair<std::string_view, std::size_t>> unique;
  unique.reserve(index_.size());
  // Columns id, name, id sort to (id,0), (id,2), (name,1) and shrink to (id,2), (name,1).
  for (const auto& entry : index_) {
    if (!unique.empty() && unique.back().first == entry.first) {
      unique.back() = entry;
    } else {
      unique.push_back(entry);
    }
  }
  index_ = std::move(unique);
}

std::optional<std::size_t> CompactResult::columnPosition(std::string_view name) const noexcept {
  // The binary search relies on the constructor's sorting by name; comparison is exact, case
  // included.
  const auto it = std::ranges::lower_bound(index_, name, {}, &std::pair<std::string_view, std::size_t>::first);
  if (it == index_.end() || it->first != name) return std::nullopt;
  return it->second;
}

const SqlValue& CompactRow::operator[](std::string_view column) const noexcept {
  const auto position = result_->columnPosition(column);
  // An unknown column reads as NULL, so a misspelt name looks the same as a stored NULL.
  return position ? result_->value(row_, *position) : kNull;
}

const SqlValue& CompactRow::at(std::size_t position) const noexcept { return result_->value(row_, position); }

const std::vector<std::string>& CompactRow::keys() const noexcept { return result_->columnNames(); }

// ---- NativeExecutor

sqlite::Database& NativeExecutor::raw() {
  if (!raw_) raw_ = sqlite::Database::open(file_);
  return *raw_;
}

// The returned reference lasts until the entry is evicted or close() runs, so use it before asking
// for many other statements.
sqlite::Statement& NativeExecutor::cached(std::string_view sql) {
  sqlite::Database& db = raw();
  auto found = cacheIndex_.find(sql);
  if (found != cacheIndex_.end()) {
    // Moves the entry to the back as the most recently used; splice keeps list iterators valid, so
    // the index needs no update.
    cache_.splice(cache_.end(), cache_, found->second);
  } else {
    sqlite::Statement prepared = db.prepare(sql);  // a failure here caches nothing
    // The front is the entry unused for longest. Its index key is erased first, while the text it
    // is looked up by still exists.
    if (cache_.size() >= kStatementCacheCapacity) {
      cacheIndex_.erase(cache_.front().sql);
      cache_.front().statement.finalize();
      cache_.pop_front();
    }
    cache_.push_back(Entry{std::string(sql), std::move(prepared)});
    found = cacheIndex_.emplace(cache_.back().sql, std::prev(cache_.end())).first;
  }
  return found->second->statement;
}

namespace {

// Reset whatever happens, so a cached statement never holds a read snapshot between queries.
struct ResetOnExit {
  sqlite::Statement& s;
  ~ResetOnExit() { s.reset(); }
};

}  // namespace

CompactResult NativeExecutor::query(std::string_view sql, std::span<const SqlValue> args) {
  sqlite::Statement& statement = cached(sql);
  const ResetOnExit resetOnExit{statement};
  statement.bind(args);
  const int columns = statement.columnCount();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  // Names are read before stepping, so an empty result still has its columns.
  for (int c = 0; c < columns; ++c) names.push_back(statement.columnName(c));
  std::vector<SqlValue> values;
  while (statement.step()) {
    for (int c = 0; c < columns; ++c) values.push_back(statement.column(c));
  }
  return CompactResult(std::move(names), std::move(values));
}

// The RowView is one object over the moving statement, so what it shows changes with each step.
// The visitor must copy what it keeps and must not run the same SQL through this executor, which
// would rebind or reset the statement being stepped. If it throws, the statement is still reset.
void NativeExecutor::visitRows(std::string_view sql, std::span<const SqlValue> args,
                               const std::function<void(const RowView&)>& visit) {
  sqlite::Statement& statement = cached(sql);
  const ResetOnExit resetOnExit{statement};
  statement.bind(args);
  const RowView row(statement.raw());
  while (statement.step()) visit(row);
}

// ---- RowView

std::optional<std::string_view> RowView::text(int column) const noexcept {
  // The type is tested before reading, because sqlite3_column_text would convert a number to text.
  // The length is asked for after the text, so it counts the bytes of that form.
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::int64_t> RowView::integer(int column) const noexcept {
  // No conversion takes place: a stored 3.0 is a FLOAT and gives nullopt.
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

SqlValue RowView::value(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement_, column);
    case SQLITE_TEXT:
      return std::string(*text(column));
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(statement_, column));
      // An empty blob may come as a null pointer with length 0, which gives an empty range.
      return sqlite::Blob(data, data + sqlite3_column_bytes(statement_, column));
    }
    default:
      return sqlite::Null{};
  }
}

std::int64_t NativeExecutor::execute(std::string_view sql, std::span<const SqlValue> args) {
  // Goes straight to the database, so these statements neither enter the cache nor push queries
  // out of it.
  return raw().execute(sql, args);
}

// IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not midway
// through the changes.
void NativeExecutor::begin() { raw().execute("BEGIN IMMEDIATE"); }
void NativeExecutor::commit() { raw().execute("COMMIT TRANSACTION"); }
void NativeExecutor::rollback() { raw().execute("ROLLBACK TRANSACTION"); }
bool NativeExecutor::inTransaction() { return raw().inTransaction(); }
std::int64_t NativeExecutor::lastInsertRowid() { return raw().lastInsertRowid(); }

std::int64_t NativeExecutor::userVersion() {
  const SqlValue version = raw().queryValue("PRAGMA user_version;");
  // A new SQLite file has version 0, which ProjectDatabase::ensureOpen reads as having no schema
  // yet.
  return std::holds_alternative<std::int64_t>(version) ? std::get<std::int64_t>(version) : 0;
}

bool NativeExecutor::isCached(std::string_view sql) const { return cacheIndex_.contains(sql); }

std::vector<std::string> NativeExecutor::cachedStatements() const {
  std::vector<std::string> texts;
  texts.reserve(cache_.size());
  for (const Entry& entry : cache_) texts.push_back(entry.sql);
  return texts;
}

void NativeExecutor::close() {
  // Statements are finalized before the database closes, as SQLite refuses to close a connection
  // that still has open ones. If the file was not opened, nothing more happens.
  for (Entry& entry : cache_) entry.statement.finalize();
  cacheIndex_.clear();
  cache_.clear();
  if (raw_) {
    // Moved out first, so that a failed close still leaves this side closed.
    sqlite::Database db = std::move(*raw_);
    raw_.reset();
    db.close();
  }
}

// ---- ProjectConnection

ProjectConnection::ProjectConnection(async::Executor& executor, std::filesystem::path absolutePath)
    : native_(std::make_shared<NativeExecutor>(std::move(absolutePath))),
      worker_(executor, std::string(kProjectDatabaseWorkerName)) {}

ProjectConnection::~ProjectConnection() { worker_.stop(); }

async::Task<void> ProjectConnection::close() {
  // The error is held back so that the worker is stopped in either case, then rethrown to the
  // caller.
  std::exception_ptr failure;
  try {
    auto call = run([](NativeExecutor& native) { native.close(); });
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  worker_.stop();
  if (failure) std::rethrow_exception(failure);
}

std::unique_ptr<ProjectConnection> openProjectConnection(async::Executor& executor, const std::filesystem::path& file) {
  // Made absolute now, so a later change of working directory cannot redirect the delayed opening.
  return std::make_unique<ProjectConnection>(executor, std::filesystem::absolute(file));
}

}  // namespace velmor::project
