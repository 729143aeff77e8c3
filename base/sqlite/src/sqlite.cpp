/*
 * Wraps an SQLite connection and its prepared statements in owning objects that turn result codes
 * into exceptions. A Database compiles SQL into a Statement, which is bound, stepped until no row
 * is left, and read by column in between; execute and queryValue run that whole sequence in one
 * call. A null handle marks an object that is closed, finalised or moved from.
 */
#include <velmor_sqlite/sqlite.hpp>

#include <cstring>
#include <limits>
#include <utility>

#include <sqlite3.h>

namespace velmor::sqlite {

namespace {

// With a connection at hand the code argument is ignored: text and extended code are read from the
// connection, so no other call may be made on it after the failing one.
[[noreturn]] void throwFor(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteException(db != nullptr ? sqlite3_extended_errcode(db) : code, message);
}

bool onlyWhiteSpace(const char* begin, const char* end) noexcept {
  for (const char* p = begin; p != end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') return false;
  }
  return true;
}

int openFlags(OpenMode mode) noexcept {
  switch (mode) {
    case OpenMode::readWriteCreate:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::readWrite:
      return SQLITE_OPEN_READWRITE;
    case OpenMode::readOnly:
      return SQLITE_OPEN_READONLY;
  }
  // Reached only by a value outside the enumeration, which then gets the mode that cannot write.
  return SQLITE_OPEN_READONLY;
}

}  // namespace

SqliteException::SqliteException(int code, const std::string& message)
    : std::runtime_error("SqliteException(" + std::to_string(code) + "): " + message), code_(code) {}

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held so far is finalised first: overwriting its pointer would leave it open and
// make Database::close fail.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { finalize(); }

void Statement::fail(int code) const { throwFor(db_, code); }

void Statement::bind(std::span<const Value> args) {
  // SQLite refuses to bind to a statement that was stepped and not reset. The result is ignored
  // because it only repeats the failure of the last step.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (std::cmp_not_equal(args.size(), sqlite3_bind_parameter_count(stmt_))) {
    throw SqliteException(SQLITE_RANGE, "statement takes " + std::to_string(sqlite3_bind_parameter_count(stmt_)) +
                                            " arguments, " + std::to_string(args.size()) + " given");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to slot 1.
    const int slot = static_cast<int>(i) + 1;
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(stmt_, slot);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt_, slot, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt_, slot, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the strings and
            // blobs in args must stay alive and unchanged while the statement is stepped.
            return sqlite3_bind_text64(stmt_, slot, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt_, slot, v.data(), v.size(), SQLITE_STATIC);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) fail(rc);
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

int Statement::columnCount() const noexcept { return sqlite3_column_count(stmt_); }

std::string Statement::columnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  if (name == nullptr) throw SqliteException(SQLITE_NOMEM, "column name unavailable");
  return name;
}

Value Statement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT: {
      // The text is fetched before its length, because fetching may convert the value and the byte
      // count must be that of the UTF-8 form. Building from the count keeps embedded NULs.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
      return Blob(data, data + sqlite3_column_bytes(stmt_, index));
    }
    default:
      return Null{};
  }
}

void Statement::reset() noexcept {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

// Clearing the pointer makes a second call, or the destructor after a call, do nothing.
int Statement::finalize() noexcept {
  if (stmt_ == nullptr) return SQLITE_OK;
  const int rc = sqlite3_finalize(std::exchange(stmt_, nullptr));
  db_ = nullptr;
  return rc;
}

// ---- Database

Database Database::open(const std::filesystem::path& file, OpenMode mode) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, openFlags(mode) | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which must be closed. The message is copied
    // first, since its memory belongs to that handle.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteException(code, message + ": " + file.string());
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // close_v2 defers the close until stray statements are finalised instead of leaking the handle.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Statement Database::prepare(std::string_view sql) const {
  if (db_ == nullptr) throw SqliteException(SQLITE_MISUSE, "database is closed");
  // The length is passed on as an int, and a negative one would make SQLite read up to a NUL that
  // a string_view need not have.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteException(SQLITE_TOOBIG, "SQL text too long");
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) throwFor(db_, rc);
  // Takes ownership before the checks below, so that a throw from them finalises the statement.
  Statement statement(db_, stmt);
  if (stmt == nullptr) throw SqliteException(SQLITE_MISUSE, "SQL text holds no statement");
  // SQLite compiles only the first statement and points tail past it: "SELECT 1; SELECT 2" leaves
  // " SELECT 2" and is refused, while trailing blanks pass.
  if (!onlyWhiteSpace(tail, sql.data() + sql.size())) {
    throw SqliteException(SQLITE_MISUSE, "SQL text holds more than one statement");
  }
  return statement;
}

std::int64_t Database::execute(std::string_view sql, std::span<const Value> args) const {
  Statement statement = prepare(sql);
  statement.bind(args);
  while (statement.step()) {}
  return sqlite3_changes64(db_);
}

// Gives the first column of the first row and ignores further rows. No row and a stored NULL both
// come back as Null.
Value Database::queryValue(std::string_view sql, std::span<const Value> args) const {
  Statement statement = prepare(sql);
  statement.bind(args);
  if (!statement.step() || statement.columnCount() == 0) return Null{};
  return statement.column(0);
}

std::int64_t Database::lastInsertRowid() const noexcept { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

bool Database::inTransaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Database::close() {
  if (db_ == nullptr) return;
  // Unlike sqlite3_close_v2 in the destructor, this fails while a statement is unfinalised. db_ is
  // then kept, so the connection stays usable and close can be called again.
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) throwFor(db_, rc);
  db_ = nullptr;
}

}  // namespace velmor::sqlite
