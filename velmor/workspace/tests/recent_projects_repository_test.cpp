/*
 * Checks how the recent projects list and the last timeline of a project are stored and read back.
 * Each test builds its own fixture, whose repository works on the fixture's database, and drives
 * every asynchronous call to its end before looking at the result. One check reads the table by
 * SQL, because the loaded list alone does not show the stored positions.
 */
#include <velmor/workspace/recent_projects_repository.hpp>

#include <fixture/settings_test_support.hpp>

namespace velmor::workspace {
namespace {

using persistence::testing::awaitTask;

// The base is constructed first, so `database` can already be dereferenced when the repository is
// initialized.
struct RecentFixture : persistence::testing::SettingsDatabaseFixture {
  RecentProjectsRepository repository{*database};
  std::vector<RecentProject> load() { return awaitTask(executor, repository.load()); }
  void save(std::vector<RecentProject> projects) { awaitTask(executor, repository.save(std::move(projects))); }
};

TEST(RecentProjectsRepositoryTest, SavesTheListInOrderAndReplacesItWhole) {
  RecentFixture f;
  const std::vector<RecentProject> three{{"c", "Trailer", "/p/c.velmor", ProjectAvailability::missing},
                                         {"a", "Harbour", "/p/a.velmor", ProjectAvailability::available},
                                         {"b", "Interview", "/p/b.velmor", ProjectAvailability::invalid}};
  f.save(three);
  auto loaded = f.load();
  ASSERT_EQ(loaded.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded[i].id, three[i].id);
    EXPECT_EQ(loaded[i].path, three[i].path);
    EXPECT_EQ(loaded[i].availability, ProjectAvailability::available) << "availability is never stored";
  }
  // Each row becomes its id followed by its position. The saved order c, a, b gives "c0,a1,b2", so
  // positions start at 0 and follow the list, not the ids.
  EXPECT_EQ(std::get<std::string>(f.value("SELECT group_concat(id || position, ',') FROM (SELECT id, position FROM "
                                          "recent_project_records ORDER BY position)")),
            "c0,a1,b2");

  // The paths differ, so the repeated id alone must make the save fail.
  EXPECT_THROW(f.save({{"x", "X", "/p/x", {}}, {"x", "Again", "/p/x2", {}}}), std::exception);
  EXPECT_EQ(f.load(), loaded) << "a list with one id twice leaves the stored list";

  f.save({});
  EXPECT_TRUE(f.load().empty());
}

TEST(RecentProjectsRepositoryTest, RemembersTheLastTimelinePerProject) {
  RecentFixture f;
  EXPECT_EQ(awaitTask(f.executor, f.repository.lastTimeline("a")), std::nullopt);
  awaitTask(f.executor, f.repository.rememberTimeline("a", "t1"));
  awaitTask(f.executor, f.repository.rememberTimeline("b", "t9"));
  // Replaces "t1" for "a"; the row of "b", written in between, must stay as it was.
  awaitTask(f.executor, f.repository.rememberTimeline("a", "t2"));
  EXPECT_EQ(awaitTask(f.executor, f.repository.lastTimeline("a")), std::optional<std::string>("t2"));
  EXPECT_EQ(awaitTask(f.executor, f.repository.lastTimeline("b")), std::optional<std::string>("t9"));
  f.save({});
  EXPECT_EQ(awaitTask(f.executor, f.repository.lastTimeline("a")), std::optional<std::string>("t2"))
      << "leaving the recent list keeps the row";
}

}  // namespace
}  // namespace velmor::workspace
