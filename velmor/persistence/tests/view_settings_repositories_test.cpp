/*
 * Saves and loads the view state of the workspace, of projects and of timelines over a real SQLite
 * file, including rows planted by direct SQL that a save would not produce. Missing rows load as
 * defaults, while stored values that can't form a valid state make the load throw. Timeline state
 * is kept for each sequence, with one marked active, and the last test checks that a failing save
 * leaves that mark alone.
 */
#include <velmor/persistence/settings/view_settings_repositories.hpp>

#include <cmath>
#include <limits>

#include <fixture/settings_test_support.hpp>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::persistence {
namespace {

using testing::awaitTask;

// The repositories are built from the base's database, which exists before these members do and is
// reset after they are gone.
struct ViewFixture : testing::SettingsDatabaseFixture {
  DatabaseWorkspaceViewSettingsRepository workspace{*database};
  DatabaseProjectViewSettingsRepository projects{*database};
  DatabaseTimelineViewSettingsRepository timelines{*database};

  template <class T>
  T wait(async::Task<T> task) {
    return awaitTask(executor, std::move(task));
  }
};

// Playhead and base differ from call to call while scale and vertical offset stay fixed, so rows
// that got mixed up show in the comparison.
TimelineSequenceViewState stateAt(std::int64_t playhead, std::int64_t base, double fraction = 0.25) {
  return {playhead, TimelineCamera(base, 1e-6, fraction, 12.5)};
}

TEST(ViewSettingsRepositoriesTest, TheWorkspaceDefaultUntilASave) {
  ViewFixture f;
  WorkspaceViewSettingsData initial = f.wait(f.workspace.load());
  EXPECT_EQ(initial, WorkspaceViewSettingsData{});
  EXPECT_FALSE(initial.hasSavedState);
  EXPECT_EQ(initial.mode, WorkspaceMode::agent);

  // The first field goes in as false and comes back as true: it reports that something has been
  // saved, whatever the caller passed.
  f.wait(f.workspace.save({false, WorkspaceMode::cut, "p1", true, 312.5}));
  EXPECT_EQ(f.wait(f.workspace.load()), (WorkspaceViewSettingsData{true, WorkspaceMode::cut, "p1", true, 312.5}));
  // An absent value must overwrite the stored one: p1 and 312.5 from the save before may not
  // survive.
  f.wait(f.workspace.save({true, WorkspaceMode::agent, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(f.wait(f.workspace.load()),
            (WorkspaceViewSettingsData{true, WorkspaceMode::agent, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(WorkspaceViewSettingsData{}.toString(),
            "WorkspaceViewSettingsData(hasSavedState: false, mode: WorkspaceMode.agent, activeProjectId: null, "
            "sidebarCollapsed: false, sidebarWidth: null)");
}

// Unlike the appearance and language settings, an unknown name here throws instead of giving the
// default; 'Cut' fails because the match is case-sensitive.
TEST(ViewSettingsRepositoriesTest, AStoredModeOfNoWorkspaceModeFailsTheLoad) {
  for (const char* mode : {"Cut", "", "editor"}) {
    ViewFixture f;
    f.sql(std::string(R"(INSERT INTO "workspace_view_configurations" VALUES (')") + mode + "', 0, NULL, 0, NULL)");
    EXPECT_THROW(f.wait(f.workspace.load()), std::invalid_argument) << mode;
  }
}

TEST(ViewSettingsRepositoriesTest, AProjectWithoutARowLoadsClosedWithoutSizes) {
  ViewFixture f;
  EXPECT_EQ(f.wait(f.projects.load("p1")), ProjectViewSettingsData{});
  f.wait(f.projects.save("p1", {true, 240, 180.5}));
  f.wait(f.projects.save("p2", {false, std::nullopt, 90}));
  EXPECT_EQ(f.wait(f.projects.load("p1")), (ProjectViewSettingsData{true, 240, 180.5}));
  // Saving nullopt clears both sizes, so the row now loads the same as no row at all, and p2 keeps
  // its 90.
  f.wait(f.projects.save("p1", {false, std::nullopt, std::nullopt}));
  EXPECT_EQ(f.wait(f.projects.load("p1")), ProjectViewSettingsData{});
  EXPECT_EQ(f.wait(f.projects.load("p2")), (ProjectViewSettingsData{false, std::nullopt, 90}));
}

TEST(ViewSettingsRepositoriesTest, TheSequenceSavedLastIsActiveAndTheOthersKeepTheirState) {
  ViewFixture f;
  f.wait(f.timelines.save("p", "t1", SequenceId("A"), stateAt(100, 10)));
  // Saved between the two t1 saves to show that the active mark belongs to one timeline: C becomes
  // active in t2 while t1 goes from A to B.
  f.wait(f.timelines.save("p", "t2", SequenceId("C"), stateAt(5, 1)));
  f.wait(f.timelines.save("p", "t1", SequenceId("B"), stateAt(200, 20)));

  TimelineViewState t1 = f.wait(f.timelines.load("p", "t1"));
  EXPECT_EQ(t1.activeSequenceId, SequenceId("B"));
  ASSERT_EQ(t1.sequences.size(), 2u);
  EXPECT_EQ(t1.sequences.at(SequenceId("A")), stateAt(100, 10));
  EXPECT_EQ(t1.sequences.at(SequenceId("B")), stateAt(200, 20));
  EXPECT_EQ(f.wait(f.timelines.load("p", "t2")).activeSequenceId, SequenceId("C"));
  EXPECT_EQ(f.wait(f.timelines.load("p", "none")), TimelineViewState{});
}

TEST(ViewSettingsRepositoriesTest, StoredValuesTheCameraRefusesFailTheLoad) {
  struct Case {
    const char* name;
    std::string values;
  };
  // The four numbers are base tick, fraction, pixels per tick and vertical offset, and each case
  // spoils one of them. A fraction of 1.0 is already out of range, and the scale must be above
  // zero. 9e999 is too large for a double, so SQLite reads it as infinity.
  const std::vector<Case> cases{
      {"fractionalTick", "0, 1.0, 1e-6, 0"},    {"pixelsPerTick", "0, 0.5, 0.0, 0"},
      {"pixelsPerTick", "0, 0.5, -1e-6, 0"},    {"pixelsPerTick", "0, 0.5, 9e999, 0"},
      {"fractionalTick", "0, -9e999, 1e-6, 0"}, {"verticalOffset", "0, 0.5, 1e-6, -9e999"},
  };
  for (const Case& c : cases) {
    ViewFixture f;
    f.sql(R"(INSERT INTO "timeline_view_configurations" VALUES ('p', 't', 'S', 1, 0, )" + c.values + ")");
    // A plain EXPECT_THROW couldn't look at the failure, and its name shows which argument was
    // refused. ADD_FAILURE lets the remaining cases run.
    try {
      f.wait(f.timelines.load("p", "t"));
      ADD_FAILURE() << c.values << " loaded";
    } catch (const timeline::ArgumentFailure& failure) {
      EXPECT_EQ(failure.name(), c.name) << c.values;
    }
  }
  // SQLite stores a NaN as NULL, which the NOT NULL columns refuse: infinities stand for the
  // values that are not finite.
  ViewFixture untrimmed;
  // The camera numbers are valid here, so the refusal comes from the sequence id: ' S' is
  // rejected, not trimmed to 'S'.
  untrimmed.sql(R"(INSERT INTO "timeline_view_configurations" VALUES ('p', 't', ' S', 1, 0, 0, 0.5, 1e-6, 0))");
  EXPECT_THROW(untrimmed.wait(untrimmed.timelines.load("p", "t")), timeline::ArgumentFailure);
}

TEST(ViewSettingsRepositoriesTest, AFailingTimelineSaveKeepsTheOldActiveMark) {
  ViewFixture f;
  f.wait(f.timelines.save("p", "t", SequenceId("A"), stateAt(1, 1)));
  // RAISE(ABORT) undoes just the statement that fired it. If the save has already taken the mark
  // from A, only a rollback of the whole transaction brings it back; otherwise the timeline would
  // be left with no active sequence.
  f.sql(
      R"(CREATE TRIGGER "refuse_b" BEFORE INSERT ON "timeline_view_configurations" WHEN NEW."sequence_id" = 'B' BEGIN SELECT RAISE(ABORT, 'refused'); END)");
  EXPECT_THROW(f.wait(f.timelines.save("p", "t", SequenceId("B"), stateAt(2, 2))), sqlite::SqliteException);
  TimelineViewState state = f.wait(f.timelines.load("p", "t"));
  EXPECT_EQ(state.activeSequenceId, SequenceId("A"));
  EXPECT_EQ(state.sequences.size(), 1u);
}

}  // namespace
}  // namespace velmor::persistence
