#pragma once
// The recent-projects list and, per project, the timeline that was open last: two tables of the
// settings database. Each operation is one statement or one transaction; database errors pass on
// unchanged. The list has no length limit here (the projects' own rule caps it).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/persistence/app_database.hpp>
#include <velmor/workspace/recent_project.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

class RecentProjectsRepository {
 public:
  explicit RecentProjectsRepository(persistence::AppDatabase& database) noexcept : database_(database) {}

  // In list order; every entry `available` (the locator decides again).
  [[nodiscard]] async::Task<std::vector<RecentProject>> load();
  // Replaces the whole stored list in one transaction; two entries with one id fail it and leave
  // the stored list as it was.
  [[nodiscard]] async::Task<void> save(std::vector<RecentProject> projects);
  // Inserts the project's row, or replaces its timeline. Rows are never deleted.
  [[nodiscard]] async::Task<void> rememberTimeline(std::string projectId, std::string timelineId);
  [[nodiscard]] async::Task<std::optional<std::string>> lastTimeline(std::string projectId);

 private:
  persistence::AppDatabase& database_;
};

// Kept alive; a new settings database gives a new repository.
extern const providers::Provider<std::shared_ptr<RecentProjectsRepository>> recentProjectsProvider;

}  // namespace velmor::workspace
