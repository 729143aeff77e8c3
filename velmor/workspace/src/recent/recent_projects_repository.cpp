/*
 * Stores the ordered list of recent projects and the timeline last opened in each project, both in
 * the application database. The list is read and replaced as a whole, while timelines are written
 * and looked up one project at a time.
 */
#include <velmor/workspace/recent_projects_repository.hpp>

#include <utility>

#include <velmor/persistence/settings/settings_providers.hpp>

namespace velmor::workspace {

using persistence::LastOpenedTimelinesCompanion;
using persistence::RecentProjectRecord;
using persistence::RecentProjectRecordsCompanion;
using persistence::SqlArgs;
using persistence::SqlValue;

async::Task<std::vector<RecentProject>> RecentProjectsRepository::load() {
  auto rows = co_await database_.recentProjectRecords().select({}, {}, "\"position\" ASC");
  std::vector<RecentProject> projects;
  projects.reserve(rows.size());
  for (RecentProjectRecord& row : rows) {
    // Availability is not stored, so each loaded project is marked available whether or not its
    // path still exists.
    projects.push_back({std::move(row.id), std::move(row.name), std::move(row.path), ProjectAvailability::available});
  }
  co_return projects;
}

async::Task<void> RecentProjectsRepository::save(std::vector<RecentProject> projects) {
  std::vector<RecentProjectRecordsCompanion> rows;
  rows.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    RecentProjectRecordsCompanion row;
    row.id = std::move(projects[i].id);
    row.name = std::move(projects[i].name);
    row.path = std::move(projects[i].path);
    // The order of the list is kept as the index: the first project gets 0, the next 1, and load
    // sorts by it.
    row.position = static_cast<std::int64_t>(i);
    rows.push_back(std::move(row));
  }
  // Deleting and inserting share one transaction, so a failed insert does not leave the list empty
  // or half written. An empty vector simply clears the table.
  auto call = database_.transaction([rows = std::move(rows)](const sqlite::Database& db) {
    persistence::tables::deleteAllRows<RecentProjectRecord>(db);
    for (const auto& row : rows) persistence::tables::insertRow(db, row);
  });
  co_await call;
}

async::Task<void> RecentProjectsRepository::rememberTimeline(std::string projectId, std::string timelineId) {
  LastOpenedTimelinesCompanion row;
  row.projectId = std::move(projectId);
  row.timelineId = std::move(timelineId);
  // An upsert, so remembering another timeline for a project overwrites the conflicting row
  // instead of failing.
  co_await database_.lastOpenedTimelines().insertOnConflictUpdate(row);
}

async::Task<std::optional<std::string>> RecentProjectsRepository::lastTimeline(std::string projectId) {
  // The arguments are built apart: g++ 12 refuses an initializer list inside a co_await.
  SqlArgs args{SqlValue(std::move(projectId))};
  auto row = co_await database_.lastOpenedTimelines().selectSingle("\"project_id\" = ?", std::move(args));
  // No row means that no timeline has been remembered for this project.
  if (!row) co_return std::nullopt;
  co_return std::move(row->timelineId);
}

const providers::Provider<std::shared_ptr<RecentProjectsRepository>> recentProjectsProvider{
    "recentProjectsProvider", [](providers::Ref& ref) {
      std::shared_ptr<persistence::AppDatabase> database = ref.watch(persistence::appDatabaseProvider);
      // The repository keeps the database it was built over alive.
      auto* repository = new RecentProjectsRepository(*database);
      // The deleter holds its own share of the database, and that capture is destroyed only after
      // the delete has run, so the repository goes first.
      return std::shared_ptr<RecentProjectsRepository>(
          repository, [database](RecentProjectsRepository* owned) mutable { delete owned; });
    }};

}  // namespace velmor::workspace
