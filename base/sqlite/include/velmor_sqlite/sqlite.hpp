#pragma once
// A thin RAII layer over the sqlite3 C API: a connection, its prepared statements and the values
// they bind and read. SQL is always given as text with positional "?" arguments; values are
// bound, never spliced into the text.
//
// Ownership: a Database owns its sqlite3 handle and closes it on destruction; a Statement owns its
// sqlite3_stmt and finalises it on destruction. A Statement must not outlive its Database. Neither
// is thread-safe: one thread uses a connection at a time (the project store keeps each on its own
// worker). Every failure is a SqliteException carrying SQLite's extended result code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmor::sqlite {

struct Null {
  friend constexpr bool operator==(Null, Null) noexcept { return true; }
};
using Blob = std::vector<std::byte>;
// One SQLite value: NULL, INTEGER, REAL, TEXT (UTF-8) or BLOB, in that index order.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

class SqliteException : public std::runtime_error {
 public:
  SqliteException(int code, const std::string& message);
  // The extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, SQLITE_BUSY, ...).
  [[nodiscard]] int code() const noexcept { return code_; }
  // The primary result code (the low byte of code()).
  [[nodiscard]] int primaryCode() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

enum class OpenMode : std::uint8_t { readWriteCreate, readWrite, readOnly };

class Statement {
 public:
  Statement() noexcept = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement, clears earlier bindings and binds `args` to ?1..?n.
  void bind(std::span<const Value> args);
  // Advances to the next row: true with a row to read, false when done.
  bool step();
  [[nodiscard]] int columnCount() const noexcept;
  [[nodiscard]] std::string columnName(int index) const;
  [[nodiscard]] Value column(int index) const;
  void reset() noexcept;
  // Finalises now; the statement is empty afterwards. Gives SQLite's result code.
  int finalize() noexcept;
  [[nodiscard]] bool empty() const noexcept { return stmt_ == nullptr; }
  [[nodiscard]] sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens (or creates, per mode) the file. SqliteException when it cannot be opened.
  static Database open(const std::filesystem::path& file, OpenMode mode = OpenMode::readWriteCreate);

  Database() noexcept = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Prepares exactly one statement; text after it other than white space is refused, and so is
  // text without a statement.
  [[nodiscard]] Statement prepare(std::string_view sql) const;
  // Prepares, binds and runs one statement to its end, discarding rows. Gives the rows changed.
  std::int64_t execute(std::string_view sql, std::span<const Value> args = {}) const;
  // The first column of the first row, or Null when there is none.
  [[nodiscard]] Value queryValue(std::string_view sql, std::span<const Value> args = {}) const;

  [[nodiscard]] std::int64_t lastInsertRowid() const noexcept;
  [[nodiscard]] bool inTransaction() const noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return db_ != nullptr; }
  // Closes the connection; SqliteException (SQLITE_BUSY) while statements are left unfinalised,
  // the connection then staying open.
  void close();
  [[nodiscard]] sqlite3* raw() const noexcept { return db_; }

 private:
  explicit Database(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace velmor::sqlite
