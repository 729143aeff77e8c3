#pragma once
// The project's database object: one connection to "project.sqlite" (schema version 3), the open
// sequence run before its first statement, and the table and index definitions.
//
// Open sequence (once, on the worker, before the first statement): read "PRAGMA user_version;".
// At 0 the schema is created (every table and index, in creation order, together with
// "PRAGMA user_version = 3" in one transaction) when creation is allowed, and otherwise the
// statement fails with ProjectFileException(invalidFormat, "Missing database schema") leaving the
// file untouched. A version other than 0 and 3 fails with ProjectFileException(unsupportedVersion)
// and nothing changes. Then, outside any transaction and in this order: "PRAGMA foreign_keys = ON",
// "PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL". A failed
// open sequence fails every later statement the same way.
//
// Every statement is raw SQL with positional "?" arguments. Work is sent to the database's worker
// as one closure over values it owns; `transaction(fn)` runs fn(NativeExecutor&) there between
// "BEGIN IMMEDIATE" and "COMMIT TRANSACTION", rolling back when fn throws. After close every call
// fails with ProjectFileException(closed). Build, call and close it on the executor's thread.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include <velmor_async/task.hpp>
#include <velmor_project/persistence/native_connection.hpp>
#include <velmor_project/persistence/schema.hpp>
#include <velmor_project/project_exception.hpp>

namespace velmor::project {

class ProjectDatabase {
 public:
  static constexpr std::int64_t kSchemaVersion = 3;

  // allowSchemaCreation: true only while a new project is being created.
  ProjectDatabase(std::unique_ptr<ProjectConnection> connection, bool allowSchemaCreation);
  ProjectDatabase(const ProjectDatabase&) = delete;
  ProjectDatabase& operator=(const ProjectDatabase&) = delete;
  ~ProjectDatabase();

  // A query through the connection's statement cache.
  async::Task<CompactResult> query(std::string sql, SqlArgs args = {});
  // Any other statement; gives the number of rows changed.
  async::Task<std::int64_t> execute(std::string sql, SqlArgs args = {});

  // fn(NativeExecutor&) on the worker inside one transaction; its result or failure comes back.
  template <class F>
  async::Task<std::invoke_result_t<F&, NativeExecutor&>> transaction(F fn) {
    return run([fn = std::move(fn)](NativeExecutor& native) mutable {
      native.begin();
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, NativeExecutor&>>) {
          fn(native);
          native.commit();
        } else {
          auto result = fn(native);
          native.commit();
          return result;
        }
      } catch (...) {
        if (native.inTransaction()) native.rollback();
        throw;
      }
    });
  }

  // fn(NativeExecutor&) on the worker after the open sequence, outside a transaction.
  template <class F>
  async::Task<std::invoke_result_t<F&, NativeExecutor&>> run(F fn) {
    using R = std::invoke_result_t<F&, NativeExecutor&>;
    if (closed_) throw closedFailure();
    // The call is made in its own statement: g++ 12 destroys lambda temporaries inside a co_await
    // operand twice.
    auto call = connection_->run([open = open_, fn = std::move(fn)](NativeExecutor& native) mutable -> R {
      ensureOpen(*open, native);
      return fn(native);
    });
    co_return co_await std::move(call);
  }

  // Closes the connection (cached statements disposed, then the file). Idempotent.
  async::Task<void> close();

  [[nodiscard]] bool allowSchemaCreation() const noexcept { return open_->allowSchemaCreation; }
  [[nodiscard]] bool isClosed() const noexcept { return closed_; }

  [[nodiscard]] const TableDefinition& projectInfo() const noexcept { return schema::projectInfo; }
  [[nodiscard]] const TableDefinition& timelines() const noexcept { return schema::timelines; }
  [[nodiscard]] const TableDefinition& deletedTimelineRevisions() const noexcept {
    return schema::deletedTimelineRevisions;
  }
  [[nodiscard]] const TableDefinition& sequences() const noexcept { return schema::sequences; }
  [[nodiscard]] const TableDefinition& timelineNodes() const noexcept { return schema::timelineNodes; }
  [[nodiscard]] const IndexDefinition& timelineNodeOrder() const noexcept { return schema::timelineNodeOrder; }
  [[nodiscard]] const TableDefinition& assets() const noexcept { return schema::assets; }
  [[nodiscard]] const TableDefinition& payloads() const noexcept { return schema::payloads; }
  [[nodiscard]] const TableDefinition& payloadAssets() const noexcept { return schema::payloadAssets; }
  [[nodiscard]] const IndexDefinition& payloadAssetLookup() const noexcept { return schema::payloadAssetLookup; }
  [[nodiscard]] const TableDefinition& assetCollections() const noexcept { return schema::assetCollections; }
  [[nodiscard]] const TableDefinition& collectionAssets() const noexcept { return schema::collectionAssets; }
  [[nodiscard]] const IndexDefinition& collectionAssetLookup() const noexcept { return schema::collectionAssetLookup; }
  [[nodiscard]] const TableDefinition& pendingImports() const noexcept { return schema::pendingImports; }
  [[nodiscard]] const TableDefinition& timelineSnapshots() const noexcept { return schema::timelineSnapshots; }
  [[nodiscard]] const TableDefinition& timelineVersions() const noexcept { return schema::timelineVersions; }
  [[nodiscard]] const TableDefinition& timelineSnapshotAssets() const noexcept {
    return schema::timelineSnapshotAssets;
  }
  [[nodiscard]] const IndexDefinition& snapshotAssetLookup() const noexcept { return schema::snapshotAssetLookup; }
  [[nodiscard]] const TableDefinition& timelineOperations() const noexcept { return schema::timelineOperations; }
  [[nodiscard]] std::span<const SchemaEntity> schemaEntities() const noexcept { return projectSchemaEntities(); }

 private:
  // Worker-side state of the open sequence; touched only by jobs on the worker.
  struct OpenState {
    bool allowSchemaCreation;
    bool done = false;
    std::exception_ptr failure;
  };
  static void ensureOpen(OpenState& state, NativeExecutor& native);
  static ProjectFileException closedFailure();

  std::unique_ptr<ProjectConnection> connection_;
  std::shared_ptr<OpenState> open_;
  bool closed_ = false;
};

}  // namespace velmor::project
