/*
 * Checks the wrapper against real database files: values stored and read back, the one-statement
 * rule, error codes, closing and read-only opening. Each test gets its own folder and connection
 * from the fixture.
 */
#include <velmor_sqlite/sqlite.hpp>

#include <array>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velmor::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmor-sqlite-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    db_ = Database::open(dir_ / "test.sqlite");
  }
  void TearDown() override {
    // Replacing the connection closes it before its file is deleted; statements local to the test
    // body are already gone by then.
    db_ = Database();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  Database db_;
};

TEST_F(SqliteTest, EveryValueKindRoundTripsThroughBoundArguments) {
  // A column without a type has no affinity that would convert values, so each keeps the kind it
  // was bound with.
  db_.execute("CREATE TABLE t (v)");
  // The smallest int64 is written as a subtraction because its magnitude does not fit the type as
  // a literal. The text has an explicit length to get past its embedded NUL.
  const std::array<Value, 6> values{Value{Null{}},        Value{std::int64_t{-9223372036854775807 - 1}},
                                    Value{0.1},           Value{std::string("a\0b'); DROP TABLE t; --", 24)},
                                    Value{std::string()}, Value{Blob{std::byte{0}, std::byte{255}}}};
  for (const Value& v : values) db_.execute("INSERT INTO t (v) VALUES (?)", std::span(&v, 1));
  Statement rows = db_.prepare("SELECT v FROM t ORDER BY rowid");
  rows.bind({});
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(rows.step());
    // An empty text stays text, not NULL.
    EXPECT_EQ(rows.column(0), values[i]) << "value " << i;
  }
  EXPECT_FALSE(rows.step());
}

TEST_F(SqliteTest, PrepareRefusesAnythingButExactlyOneStatement) {
  EXPECT_NO_THROW((void)db_.prepare("SELECT 1;  \n"));
  // These fail in different ways: text left after the first statement, nothing to compile (twice),
  // and a syntax error.
  for (const char* sql : {"SELECT 1; SELECT 2", "", "  ", "SELEC 1"}) {
    EXPECT_THROW((void)db_.prepare(sql), SqliteException) << sql;
  }
}

TEST_F(SqliteTest, FailuresCarryTheExtendedResultCode) {
  // SQLite leaves foreign keys unenforced by default, and the setting belongs to the connection.
  db_.execute("PRAGMA foreign_keys = ON");
  db_.execute("CREATE TABLE p (id TEXT PRIMARY KEY)");
  db_.execute("CREATE TABLE c (p TEXT REFERENCES p(id))");
  const std::array<Value, 1> missing{Value{std::string("none")}};
  try {
    db_.execute("INSERT INTO c (p) VALUES (?)", missing);
    FAIL() << "foreign key not enforced";
  } catch (const SqliteException& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    // An extended code holds its primary code in the low byte: 787 & 0xff is 19.
    EXPECT_EQ(e.primaryCode(), SQLITE_CONSTRAINT);
    EXPECT_NE(std::string(e.what()).find("FOREIGN KEY constraint failed"), std::string::npos) << e.what();
  }
  EXPECT_THROW(db_.execute("INSERT INTO c (p) VALUES (?)"), SqliteException) << "argument count checked";
}

TEST_F(SqliteTest, CloseRefusesWhileAStatementIsLeftAndSucceedsAfterwards) {
  Statement open = db_.prepare("SELECT 1");
  EXPECT_THROW(db_.close(), SqliteException);
  EXPECT_TRUE(db_.isOpen());
  open.finalize();
  db_.close();
  EXPECT_FALSE(db_.isOpen());
}

TEST_F(SqliteTest, ReadOnlyOpenOfAMissingFileFails) {
  EXPECT_THROW((void)Database::open(dir_ / "absent.sqlite", OpenMode::readOnly), SqliteException);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.sqlite"));
}

}  // namespace
}  // namespace velmor::sqlite
