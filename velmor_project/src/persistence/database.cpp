#include <velmor_project/persistence/database.hpp>

#include <variant>

#include <fmt/format.h>

namespace velmor::project {

namespace {

void createSchema(NativeExecutor& native) {
  native.begin();
  try {
    for (const SchemaEntity& entity : projectSchemaEntities()) native.execute(createStatement(entity));
    // Written inside the transaction, so a failure leaves version 0 and no tables, not a
    // half-built schema.
    native.execute(fmt::format("PRAGMA user_version = {}", ProjectDatabase::kSchemaVersion));
    native.commit();
  } catch (...) {
    // SQLite may have rolled back by itself; another ROLLBACK would then throw and hide the first
    // error.
    if (native.inTransaction()) native.rollback();
    throw;
  }
}

}  // namespace

ProjectDatabase::ProjectDatabase(std::unique_ptr<ProjectConnection> connection, bool allowSchemaCreation)
    : connection_(std::move(connection)),
      open_(std::make_shared<OpenState>(
          OpenState{.allowSchemaCreation = allowSchemaCreation, .done = false, .failure = {}})) {}

ProjectDatabase::~ProjectDatabase() = default;

void ProjectDatabase::ensureOpen(OpenState& state, NativeExecutor& native) {
  if (state.failure) std::rethrow_exception(state.failure);
  if (state.done) return;
  try {
    const std::int64_t version = native.userVersion();
    if (version == 0) {
      if (!state.allowSchemaCreation) {
        throw ProjectFileException(ProjectFileError::invalidFormat, "Missing database schema");
      }
      createSchema(native);
    } else if (version != kSchemaVersion) {
      throw ProjectFileException(
          ProjectFileError::unsupportedVersion,
          fmt::format("Project database schema version {} cannot be opened (expected {})", version, kSchemaVersion));
    }
    // Run after createSchema has committed, because SQLite ignores foreign_keys inside a
    // transaction. The setting belongs to the connection, so existing files need it too.
    native.execute("PRAGMA foreign_keys = ON");
    native.execute("PRAGMA busy_timeout = 5000");
    native.execute("PRAGMA journal_mode = WAL");
    native.execute("PRAGMA synchronous = FULL");
    state.done = true;
  } catch (...) {
    state.failure = std::current_exception();
    throw;
  }
}

ProjectFileException ProjectDatabase::closedFailure() {
  return ProjectFileException(ProjectFileError::closed, "Project database is closed");
}

async::Task<CompactResult> ProjectDatabase::query(std::string sql, SqlArgs args) {
  return run(
      [sql = std::move(sql), args = std::move(args)](NativeExecutor& native) { return native.query(sql, args); });
}

async::Task<std::int64_t> ProjectDatabase::execute(std::string sql, SqlArgs args) {
  return run(
      [sql = std::move(sql), args = std::move(args)](NativeExecutor& native) { return native.execute(sql, args); });
}

async::Task<void> ProjectDatabase::close() {
  if (closed_) co_return;
  // Set before the wait, so a second call returns at once even while the first is pending.
  closed_ = true;
  co_await connection_->close();
}

}  // namespace velmor::project
