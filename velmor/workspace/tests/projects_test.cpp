// The projects notifier on real project folders and a real settings database: creating and
// opening projects, the recent list and its undo, opens that fail or are overtaken, the gate,
// timeline switches, creation and deletion, the asset operations and the quit preparation.
#include <velmor/workspace/projects.hpp>

#include "workspace_test_support.hpp"
#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor/workspace/recent_projects_repository.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor/workspace/workspace_navigation.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using errors::AppErrorCode;

// The file manager of a desktop that cannot run here: it records what it was asked to show.
class RecordingFileManager final : public FileManager {
 public:
  // Paths in the order they were asked for, so a test can check both which file was shown and that
  // a refused request added nothing.
  std::vector<fs::path> shown;
  async::Task<void> reveal(fs::path file) override {
    shown.push_back(std::move(file));
    co_return;
  }
};

// Wires a real provider container over the base fixture's executor and temporary folder: a
// settings database on disk, a messenger end from the base, and a recording file manager. The
// project and resource locations are saved before the projects notifier is first built, so it
// already finds folders inside the test's own directory. Values in `extra` are appended last, and
// the test of a failed build relies on such a later override taking the place of the fixture's own
// for the same provider.
struct ProjectsFixture {
  explicit ProjectsFixture(bool engine = false, std::vector<providers::Override> extra = {}) : base(engine) {
    fs::create_directories(base.folder / "settings");
    std::vector<providers::Override> overrides = projectsOverrides();
    overrides.insert(overrides.end(),
                     {persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
                        // Opened lazily, when the first settings repository is read, and on the
                        // container's own executor, so the test's run calls also drive the
                        // database work.
                        auto database = std::make_shared<persistence::AppDatabase>(
                            ref.container().executor(), persistence::appDatabaseFileOpener(base.folder / "settings"));
                        // The lambda holds a shared pointer, so the database stays alive until the
                        // container is disposed and is then closed at that moment rather than
                        // whenever the last reference happens to go.
                        ref.onDispose([database] { database->closeNow(); });
                        return database;
                      }),
                      integrations::runtime::runtimeMessengerProvider.overrideWithValue(&base.messenger->appEnd()),
                      fileManagerProvider.overrideWithValue(files)});
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    container = std::make_unique<providers::ProviderContainer>(base.executor, std::move(overrides));
    base.run(container->read(persistence::projectLocationSettingsRepositoryProvider)->save(location().string()));
    base.run(container->read(persistence::resourceLocationSettingsRepositoryProvider)
                 ->save((base.folder / "resources").string()));
  }
  // The container goes first, while the executor and the folder in `base` still exist; the idle
  // run then finishes whatever work the disposal left queued. Without it, pending tasks would
  // still be waiting when the base fixture is torn down.
  ~ProjectsFixture() {
    container.reset();
    base.executor.runUntilIdle();
  }

  [[nodiscard]] fs::path location() const { return base.folder / "Projects"; }
  // Waits for the notifier's first load before returning it, so callers can rely on a current
  // state. Each call therefore runs the executor: a test that must look at a half-finished
  // operation takes the reference once beforehand and calls `current()` on it instead.
  Projects& projects() {
    Projects& notifier = container->notifier(projectsProvider);
    (void)base.run(notifier.loadedState());
    return notifier;
  }
  // Goes through `projects()`, so it runs the executor too. The result refers to the notifier's
  // current state; a test that compares across a later operation copies what it needs first.
  const ProjectState& state() { return *projects().current(); }
  RecentProjectsRepository& recentRepository() { return *container->read(recentProjectsProvider); }

  // A project of `count` timelines "timeline-1" … named as given (or "Timeline <n>").
  WorkspaceFixture::MadeProject makeTimelines(const std::string& name, int count, std::vector<std::string> names = {}) {
    // Works on the project file directly, not through the notifier, so a test begins with a
    // project that already has its timelines. Timeline 1 gets clips, the others are empty.
    const auto made = base.makeProject(name);
    auto file = base.run(project::ProjectFile::open(base.executor, made.path));
    for (int i = 1; i <= count; ++i) {
      const std::string id = "timeline-" + std::to_string(i);
      // Names run out before the count may: with 49 timelines and three names, number 3 takes
      // names[2] and number 4 becomes "Timeline 4".
      const std::string title = i <= static_cast<int>(names.size()) ? names[i - 1] : "Timeline " + std::to_string(i);
      const TimelineDocument empty = i == 1 ? clipsTimeline(id) : emptyTimeline(id, 1);
      std::int64_t revision = 0;
      // The made project already contains timeline-1, so saving over it must carry the stored
      // revision. The others do not exist yet and are saved with revision 0.
      if (i == 1) revision = base.run(file->loadTimeline(id)).revision();
      (void)base.run(file->saveTimeline(TimelineDocument(id, title, empty.sequences(), empty.defaultSequenceId(),
                                                         {.payloads = empty.payloads(), .revision = revision})));
    }
    // Closed before returning, so the notifier later opens the project with no second handle from
    // the test in the way.
    base.await(file->close());
    return made;
  }
  bool open(const WorkspaceFixture::MadeProject& project, ProjectOpenRequest request = {}) {
    // Set here whatever the request held, so every open through this helper also states which
    // project id it expects to find at the path.
    request.expectedId = project.id;
    return base.run(projects().open(project.path.string(), std::move(request)));
  }
  [[nodiscard]] std::string shownTimeline() {
    const ProjectState& s = state();
    return s.timeline ? s.timeline->id() : "none";
  }

  // Declared first, so it is built before and destroyed after the members below, which use its
  // executor and folder. `files` must likewise exist before the constructor body runs, because the
  // overrides built there take it by value.
  WorkspaceFixture base;
  std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();
  std::unique_ptr<providers::ProviderContainer> container;
};

// Marks the entry available without looking at the path. Tests pass folders that do not exist, and
// the notifier works out the true availability when it loads the list.
RecentProject listedProject(const std::string& id, const fs::path& path) {
  return RecentProject{id, "Listed " + id, path.string(), ProjectAvailability::available};
}

TEST(ProjectsTest, CreatingAProjectTrimsItsNameAndMakesOnePinnedFirstTimeline) {
  ProjectsFixture f;
  ASSERT_TRUE(f.base.run(f.projects().createProject("  My Film  ", "Timeline 1")));
  const ProjectState& s = f.state();
  ASSERT_TRUE(s.activeProject);
  // The surrounding blanks are gone from the name and from the folder alike; the folder adds the
  // ".velmor" ending to the trimmed name.
  EXPECT_EQ(s.activeProject->name, "My Film");
  EXPECT_EQ(fs::path(s.activeProject->path).filename(), "My Film.velmor");
  EXPECT_TRUE(fs::is_directory(f.location() / "My Film.velmor"));
  ASSERT_EQ(s.timelines.size(), 1U);
  EXPECT_EQ(s.timelines[0].name, "Timeline 1");
  EXPECT_TRUE(s.timelines[0].pinned);
  ASSERT_TRUE(s.timeline);
  ASSERT_EQ(s.timeline->sequences().size(), 1U);
  const timeline::TimelineDto& sequence = s.timeline->sequences()[0];
  EXPECT_EQ(sequence.name(), "Main sequence");
  EXPECT_EQ(sequence.primaryStorylineId(), timeline::StorylineId("primary"));
  EXPECT_EQ(sequence.format().frameDuration(), timeline::RationalTime(1, 30));
  EXPECT_FALSE(s.projectBusy);
  EXPECT_EQ(s.recent.size(), 1U);
  // Reads the repository again instead of the state, so a list that was changed only in memory
  // would fail here.
  EXPECT_EQ(f.base.run(f.recentRepository().load()).size(), 1U) << "the recent list is stored";
}

TEST(ProjectsTest, AFailedBuildHoldsItsErrorAndTheGateAnswersFalseAtOnce) {
  ProjectsFixture f(false, {integrations::runtime::runtimeMessengerProvider.overrideWithValue(nullptr)});
  // Taken straight from the container, because the fixture's `projects()` waits for the loaded
  // state and that wait fails in this test.
  Projects& projects = f.container->notifier(projectsProvider);
  // The condition is that loading has ended, not that a value exists: the null messenger makes the
  // build end with an error and no value.
  f.base.executor.runUntil([&] { return !f.container->read(projectsProvider).isLoading; });
  const Projects::Value& value = f.container->read(projectsProvider);
  EXPECT_TRUE(value.hasError());
  EXPECT_FALSE(value.value);
  // The task is inspected before the executor runs again. An open that waited for a state which
  // never arrives would not be done yet.
  auto opening = projects.open((f.base.folder / "x.velmor").string());
  ASSERT_TRUE(opening.done()) << "refused without waiting";
  EXPECT_FALSE(opening.result());
  EXPECT_FALSE(f.base.run(projects.openTimeline("p", "t")));
  EXPECT_NE(f.base.failure(projects.loadedState()), nullptr);
}

TEST(ProjectsTest, ABadOrTakenProjectNameIsRefusedWithoutTouchingTheDisk) {
  ProjectsFixture f;
  // A bare folder is enough to make the name taken; it need not hold a valid project.
  fs::create_directories(f.location() / "Taken.velmor");
  // Separators of both kinds, a control character, the two relative folder names and a name that
  // is empty once trimmed are refused as invalid. Only the last case is a well-formed name that
  // collides with an existing folder.
  const std::vector<std::pair<std::string, AppErrorCode>> cases{
      {"a/b", AppErrorCode::projectNameInvalid},    {"a\\b", AppErrorCode::projectNameInvalid},
      {"a\tb", AppErrorCode::projectNameInvalid},   {".", AppErrorCode::projectNameInvalid},
      {"..", AppErrorCode::projectNameInvalid},     {"   ", AppErrorCode::projectNameInvalid},
      {"Taken", AppErrorCode::projectAlreadyExists}};
  for (const auto& [name, code] : cases) {
    EXPECT_FALSE(f.base.run(f.projects().createProject(name, "Timeline 1"))) << name;
    const ProjectState& s = f.state();
    ASSERT_TRUE(s.error) << name;
    EXPECT_EQ(s.error->code(), code) << name;
    // A refusal must also open the gate again, or the next name in this loop would be turned away
    // for being busy rather than for its own fault.
    EXPECT_FALSE(s.projectBusy) << name;
    EXPECT_FALSE(s.activeProject) << name;
  }
  // Lists the whole location folder after all the refusals. Exactly one entry means no attempt
  // left a folder behind, not even a partly made one.
  std::vector<fs::path> entries(fs::directory_iterator(f.location()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{f.location() / "Taken.velmor"});
  // The check used before creating trims as well, so " Taken " meets the existing "Taken.velmor"
  // and gives the same failure as creation does.
  EXPECT_EQ(f.base.run(f.projects().validateNewProjectName(" Taken ")),
            errors::AppFailure(AppErrorCode::projectAlreadyExists));
  EXPECT_EQ(f.base.run(f.projects().validateNewProjectName("Free")), std::nullopt);
}

TEST(ProjectsTest, OpeningKeepsAListedProjectInPlaceAndPutsANewOneFirst) {
  ProjectsFixture f;
  const auto third = f.base.makeProject("Third");
  const auto fresh = f.base.makeProject("Fresh");
  // Fills the list to its limit of 20 with ids id-0 to id-19, then puts the third project in place
  // of id-2.
  std::vector<RecentProject> stored;
  for (int i = 0; i < 20; ++i)
    stored.push_back(listedProject("id-" + std::to_string(i), f.base.folder / std::to_string(i)));
  stored[2] = listedProject(third.id, third.path);
  // Saved before the notifier is first built, which happens inside the first `open` below, so its
  // initial load reads these entries.
  f.base.run(f.recentRepository().save(stored));

  ASSERT_TRUE(f.open(third));
  // The entry was already listed, so it stays at index 2 and the length stays 20. Only its
  // contents are refreshed: the name "Listed ..." gives way to the project's own.
  EXPECT_EQ(f.state().recent[2].id, third.id);
  EXPECT_EQ(f.state().recent[2].name, "Third");
  EXPECT_EQ(f.state().recent.size(), 20U);

  ASSERT_TRUE(f.open(fresh));
  const std::vector<RecentProject>& recent = f.state().recent;
  ASSERT_EQ(recent.size(), 20U);
  // A project not yet listed goes to index 0 and shifts the rest by one. The third project moves
  // from 2 to 3, id-18 from 18 to 19, and id-19 would land at 20, past the limit, so it is
  // dropped.
  EXPECT_EQ(recent[0].id, fresh.id);
  EXPECT_EQ(recent[3].id, third.id);
  EXPECT_EQ(recent.back().id, "id-18") << "the 21st entry is dropped";
  // This is id-0, stored as available although its folder was never made. The expected value shows
  // that the stored availability is not taken over.
  EXPECT_EQ(recent[1].availability, ProjectAvailability::missing) << "as located at the start";
  const std::vector<RecentProject> kept = f.base.run(f.recentRepository().load());
  ASSERT_EQ(kept.size(), 20U);
  // The stored order must match the shown order entry by entry, otherwise the list would come back
  // rearranged at the next start.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, recent[i].id) << i;
}

TEST(ProjectsTest, AMovedProjectReplacesItsEntryInPlace) {
  ProjectsFixture f;
  const auto moved = f.base.makeProject("Moved");
  // Three entries for two kinds of match: index 1 has the project's id with an outdated path,
  // index 2 has its present path under a foreign id. Opening updates the first where it stands and
  // removes the second, since one folder may be listed only once.
  f.base.run(
      f.recentRepository().save({listedProject("other", f.base.folder / "o"),
                                 listedProject(moved.id, f.base.folder / "old"), listedProject("stale", moved.path)}));
  ASSERT_TRUE(f.open(moved));
  const std::vector<RecentProject>& recent = f.state().recent;
  ASSERT_EQ(recent.size(), 2U) << "the entry with the new path is dropped";
  EXPECT_EQ(recent[0].id, "other");
  EXPECT_EQ(recent[1].id, moved.id);
  // The list keeps the canonical path, so the comparison resolves the fixture's path the same way;
  // a temporary folder reached through a link would differ otherwise.
  EXPECT_EQ(recent[1].path, fs::canonical(moved.path).string());
}

TEST(ProjectsTest, RemovingTheActiveProjectKeepsItOpenAndItsUndoRestoresTheIndex) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  const auto b = f.base.makeProject("B");
  const auto c = f.base.makeProject("C");
  // Each project is new to the list and so goes to the front, which leaves the reverse of the
  // opening order.
  for (const auto* p : {&a, &b, &c}) ASSERT_TRUE(f.open(*p));
  // A copy, since the state it comes from is replaced by the removal below, and the restored list
  // is compared against it.
  const std::vector<RecentProject> before = f.state().recent;  // C, B, A
  const RecentProject removed = before[0];
  // Only the list entry goes. The project stays active, as the check on the active id shows, so
  // removing an entry is not a way of closing a project.
  ASSERT_TRUE(f.base.run(f.projects().removeRecentProject(c.id)));
  EXPECT_EQ(f.state().recent.size(), 2U);
  EXPECT_EQ(f.state().activeProject->id, c.id);
  EXPECT_EQ(f.base.workspace->activeProject(), std::nullopt) << "the fixture's own workspace is unused";
  ASSERT_TRUE(f.base.run(f.projects().restoreRecentProject(removed, 0)));
  EXPECT_EQ(f.state().recent, before);
  // The index 2 is ignored because the id is already listed at 0. The call still answers true, so
  // repeating an undo is harmless and does not move the entry.
  EXPECT_TRUE(f.base.run(f.projects().restoreRecentProject(removed, 2))) << "a listed entry changes nothing";
  EXPECT_EQ(f.base.run(f.recentRepository().load()), before);
}

TEST(ProjectsTest, AnUnknownTimelineOrAnOvertakenOpenLeavesThePreviousProjectActive) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  const auto b = f.base.makeProject("B");
  ASSERT_TRUE(f.open(a));
  const auto shown = f.state().timeline;

  // B itself can be opened; only the requested timeline is unknown. The failure must therefore
  // come before A is given up, and both the state and the workspace underneath are checked for
  // that.
  EXPECT_FALSE(f.open(b, {.timelineId = "nope"}));
  EXPECT_EQ(f.state().error->code(), AppErrorCode::timelineMissing);
  EXPECT_EQ(f.state().activeProject->id, a.id);
  EXPECT_EQ(f.state().timeline, shown);
  EXPECT_EQ(f.projects().workspace()->activeProject()->id, a.id);

  int checks = 0;
  // The callback answers true on its first two calls and false from the third on, so the open is
  // overtaken partway, not refused at the start. The notifier then has to bring A back, including
  // its prepared timeline session.
  EXPECT_FALSE(f.open(b, {.isCurrent = [&] { return ++checks < 3; }}));
  // The timelineMissing error of the previous attempt is gone as well, so an empty error here
  // means that the newer open cleared it and added none of its own.
  EXPECT_EQ(f.state().error, std::nullopt) << "an overtaken open records nothing";
  EXPECT_EQ(f.state().activeProject->id, a.id);
  EXPECT_EQ(f.projects().workspace()->activeProject()->id, a.id);
  EXPECT_NE(f.projects().cachedTimelineSession(a.id, "timeline-1"), nullptr) << "A's timeline is prepared again";
}

TEST(ProjectsTest, ASecondGatedOperationWhileOneRunsIsRefused) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  // Held as a reference because a further call to the fixture's `projects()` would run the
  // executor and could let the pending open move on.
  Projects& projects = f.projects();
  auto first = projects.open(a.path.string(), {.expectedId = a.id});
  // Checked right after the call, before the executor runs: the gate closes inside the call
  // itself, so no second operation can slip in between.
  EXPECT_TRUE(projects.current()->projectBusy);
  EXPECT_FALSE(f.base.run(projects.closeActiveProject()));
  EXPECT_FALSE(f.base.run(projects.removeRecentProject(a.id)));
  EXPECT_TRUE(f.base.run(std::move(first)));
  EXPECT_FALSE(f.state().projectBusy);
  // The two refused calls answered false without recording an error; one left behind would look
  // like a failure of the open that succeeded.
  EXPECT_EQ(f.state().error, std::nullopt);
  ASSERT_TRUE(f.base.run(projects.closeActiveProject()));
  EXPECT_FALSE(f.state().activeProject);
  EXPECT_TRUE(f.state().timelines.empty());
  // Closing clears the active project and its timelines but leaves the recent entry, from which
  // the project can be opened again.
  EXPECT_EQ(f.state().recent.size(), 1U);
}

TEST(ProjectsTest, OnlyTheNewestTimelineSwitchIsShownAndATwiceClickedTabIsOneSwitch) {
  ProjectsFixture f;
  const auto a = f.makeTimelines("A", 4);
  ASSERT_TRUE(f.open(a));
  Projects& projects = f.projects();
  std::vector<std::string> shown;
  // Records each shown timeline as it is announced, so a brief appearance of timeline-2 would be
  // caught even though the final state is timeline-3. The subscription is kept in a variable so
  // that listening lasts to the end of the test.
  auto watching = f.container->listen(projectsProvider, [&](const auto*, const Projects::Value& value) {
    if (value.value && value.value->timeline) shown.push_back(value.value->timeline->id());
  });

  auto second = projects.openTimeline(a.id, "timeline-2");
  // Read without running the executor: the press shows before the call returns.
  EXPECT_EQ(projects.current()->openingTimelineId, "timeline-2");
  // The second switch is still pending here. The newer request takes over the loading mark at
  // once, and the older task later answers false instead of showing its timeline.
  auto third = projects.openTimeline(a.id, "timeline-3");
  EXPECT_EQ(projects.current()->openingTimelineId, "timeline-3");
  EXPECT_FALSE(f.base.run(std::move(second)));
  EXPECT_TRUE(f.base.run(std::move(third)));
  EXPECT_EQ(f.shownTimeline(), "timeline-3");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "timeline-2"), 0);

  // Two requests for the same target are not a newer one overtaking an older one. Both answer
  // true, unlike the pair for timeline-2 and timeline-3 above.
  auto once = projects.openTimeline(a.id, "timeline-4");
  auto twice = projects.openTimeline(a.id, "timeline-4");
  EXPECT_TRUE(f.base.run(std::move(once)));
  EXPECT_TRUE(f.base.run(std::move(twice))) << "both calls share one navigation";
  // The last shown timeline is stored per project, so the stored value must follow the switch that
  // won.
  EXPECT_EQ(f.base.run(f.recentRepository().lastTimeline(a.id)), "timeline-4");

  // Back to a prepared timeline: at once, never through the loading flag.
  bool flagged = false;
  auto flags = f.container->listen(projectsProvider, [&](const auto*, const Projects::Value& value) {
    if (value.value && value.value->openingTimelineId) flagged = true;
  });
  // timeline-3 was shown earlier and its session is still prepared, so the switch happens inside
  // the call. Any loading mark, however short, would set `flagged`.
  auto fast = projects.openTimeline(a.id, "timeline-3");
  EXPECT_EQ(projects.current()->timeline->id(), "timeline-3") << "before the executor ran";
  EXPECT_TRUE(f.base.run(std::move(fast)));
  EXPECT_FALSE(flagged);
  // An id missing from the project and a project that is not the active one both answer false;
  // neither may replace the shown timeline.
  EXPECT_FALSE(f.base.run(projects.openTimeline(a.id, "unknown")));
  EXPECT_FALSE(f.base.run(projects.openTimeline("other", "timeline-1")));
}

TEST(ProjectsTest, ATimelineIsCreatedUpToFiftyWithTheNextUntitledName) {
  ProjectsFixture f;
  const auto full = f.makeTimelines("Full", 50);
  ASSERT_TRUE(f.open(full));
  // At the limit of 50 the request simply answers false and records no error, which differs from
  // deleting the last timeline, where a refusal does record one.
  EXPECT_FALSE(f.base.run(f.projects().createTimeline("One more")));
  EXPECT_EQ(f.state().timelines.size(), 50U);
  EXPECT_EQ(f.state().error, std::nullopt);

  const auto almost = f.makeTimelines("Almost", 49, {"Untitled timeline", "x", "Untitled timeline (2)"});
  ASSERT_TRUE(f.open(almost));
  // A blank name asks for the first free untitled one. The plain name and "(2)" are taken, at
  // positions 1 and 3, so the result is "(3)". The 49 timelines become 50, which is still allowed.
  ASSERT_TRUE(f.base.run(f.projects().createTimeline("   ")));
  const ProjectState& s = f.state();
  EXPECT_EQ(s.timelines.size(), 50U);
  EXPECT_EQ(s.timeline->name(), "Untitled timeline (3)");
  EXPECT_FALSE(s.creatingTimeline);
  // The new timeline is opened as part of its creation: its session is prepared and it is stored
  // as the project's last one.
  EXPECT_NE(f.projects().cachedTimelineSession(almost.id, s.timeline->id()), nullptr);
  EXPECT_EQ(f.base.run(f.recentRepository().lastTimeline(almost.id)), s.timeline->id());

  const auto second = f.makeTimelines("Second", 2, {"Untitled timeline (2)", "y"});
  ASSERT_TRUE(f.open(second));
  // Here only "(2)" is taken. The plain name is tried first, so the gap is used and the number
  // does not continue at 3.
  ASSERT_TRUE(f.base.run(f.projects().createTimeline("")));
  EXPECT_EQ(f.state().timeline->name(), "Untitled timeline");
}

TEST(ProjectsTest, DeletingTheOpenTimelineShowsItsNeighbourAndTheLastOneIsKept) {
  ProjectsFixture f;
  const auto a = f.makeTimelines("A", 4);
  ASSERT_TRUE(f.open(a, {.timelineId = "timeline-1"}));
  // With timelines 1 to 4 listed, the open first one has nothing before it, so timeline-2 is shown
  // in its place.
  ASSERT_TRUE(f.base.run(f.projects().deleteTimeline("timeline-1")));
  EXPECT_EQ(f.shownTimeline(), "timeline-2") << "the first's fallback is the second";
  // Left are 2, 3 and 4. Opening the last and deleting it checks the usual direction, towards the
  // one before.
  ASSERT_TRUE(f.base.run(f.projects().openTimeline(a.id, "timeline-4")));
  ASSERT_TRUE(f.base.run(f.projects().deleteTimeline("timeline-4")));
  EXPECT_EQ(f.shownTimeline(), "timeline-3") << "the one listed before it";
  ASSERT_TRUE(f.base.run(f.projects().deleteTimeline("timeline-2")));
  EXPECT_EQ(f.shownTimeline(), "timeline-3") << "another timeline's deletion leaves the shown one";
  // Now timeline-3 is alone. A project must keep at least one timeline, so the deletion is refused
  // with an error and the list stays as it is.
  EXPECT_FALSE(f.base.run(f.projects().deleteTimeline("timeline-3")));
  EXPECT_EQ(f.state().error->code(), AppErrorCode::timelineRequired);
  EXPECT_EQ(f.state().timelines.size(), 1U);
  EXPECT_FALSE(f.base.run(f.projects().deleteTimeline("nope")));
}

TEST(ProjectsTest, RenamingAndPinningATimelineKeepTheShownDocumentsContent) {
  ProjectsFixture f;
  const auto a = f.makeTimelines("A", 2);
  ASSERT_TRUE(f.open(a, {.timelineId = "timeline-2"}));
  const auto before = f.state().timeline;
  // The name is trimmed before it is stored, and both places that show it must agree: the open
  // document and the entry in the timeline list.
  ASSERT_TRUE(f.base.run(f.projects().renameTimeline(*f.state().activeProject, "timeline-2", "  Cut  ")));
  EXPECT_EQ(f.state().timeline->name(), "Cut");
  // Renaming does not count as an edit of the content. A changed revision would put the shown
  // document out of step with the one that was open before.
  EXPECT_EQ(f.state().timeline->revision(), before->revision());
  EXPECT_EQ(f.state().timelines[1].name, "Cut");
  // Pinning changes the order, so timeline-2 moves from index 1 to 0. Checks after this point find
  // it by its new place.
  ASSERT_TRUE(f.base.run(f.projects().setTimelinePinned("timeline-2", true)));
  ASSERT_TRUE(f.base.run(f.projects().setTimelinePinned("timeline-1", false)));
  EXPECT_EQ(f.state().timelines[0].id, "timeline-2") << "pinned first";
  EXPECT_TRUE(f.state().timelines[0].pinned);
  EXPECT_FALSE(f.state().timelines[1].pinned);
  // A name of blanks is empty once trimmed and is refused with an error, whereas creation answers
  // a blank name with an untitled one.
  EXPECT_FALSE(f.base.run(f.projects().renameTimeline(*f.state().activeProject, "timeline-2", "  ")));
  EXPECT_TRUE(f.state().error);
}

TEST(ProjectsTest, SessionsAreHandedOutOnlyForTheShownTimelineOfTheActiveProject) {
  ProjectsFixture f;
  const auto a = f.makeTimelines("A", 2);
  ASSERT_TRUE(f.open(a));
  const auto session = f.base.run(f.projects().openTimelineSession(a.id, "timeline-1"));
  // The session that was opened and the cached one are the same object, so edits made through
  // either meet in one place.
  EXPECT_EQ(f.projects().cachedTimelineSession(a.id, "timeline-1"), session);
  // timeline-2 exists in the project but is not the one shown, and that alone is enough for a
  // refusal. A foreign project id gives a different code, so a caller can tell the two cases
  // apart.
  EXPECT_EQ(codeOf(f.base.failure(f.projects().openTimelineSession(a.id, "timeline-2"))),
            AppErrorCode::openTimelineFailed);
  EXPECT_EQ(codeOf(f.base.failure(f.projects().openTimelineSession("other", "timeline-1"))),
            AppErrorCode::openMatchingProject);
  // A lease hands out the same session rather than a new one, and it must be released explicitly;
  // the release is a task and has to be run to take effect.
  const WorkspaceTimelineLease lease = f.base.run(f.projects().leaseTimeline(a.id, "timeline-1"));
  EXPECT_EQ(lease.session(), session);
  f.base.run(lease.release());
}

TEST(ProjectsTest, AssetsAreInsertedRevealedRenamedAndHiddenThroughTheGate) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  makeClip(f.base.folder / "clip.mp4");
  ASSERT_TRUE(f.open(a));
  // A copy of the state, because `clip` refers into its asset list and the edits below replace the
  // notifier's state.
  const ProjectState s = f.state();
  ASSERT_EQ(s.assets.size(), 2U);
  const AssetDocument& clip = s.assets[0];

  ASSERT_TRUE(f.base.run(f.projects().revealMediaAsset(a.id, clip)));
  EXPECT_EQ(f.files->shown, std::vector<fs::path>{f.base.folder / "clip.mp4"});
  // Its location is a content URI, not a file, so there is nothing a file manager could show. The
  // refusal has to come before the file manager is called.
  const AssetDocument provider("remote", "remote", project::AssetStorage::external, "content://provider/1",
                               std::nullopt, project::Json{{"kind", "video"}});
  EXPECT_FALSE(f.base.run(f.projects().revealMediaAsset(a.id, provider)));
  EXPECT_EQ(f.state().error->code(), AppErrorCode::notLocalMedia);
  EXPECT_EQ(f.files->shown.size(), 1U) << "nothing was started";

  // One operation serves two purposes: a given name renames the asset, while an empty optional
  // hides it. The list therefore keeps two assets after the first call and has one after the
  // second.
  ASSERT_TRUE(f.base.run(f.projects().editMediaAsset(a.id, clip.id(), "Renamed")));
  EXPECT_EQ(f.state().assets[0].name(), "Renamed");
  ASSERT_TRUE(f.base.run(f.projects().editMediaAsset(a.id, clip.id(), std::nullopt)));
  EXPECT_EQ(f.state().assets.size(), 1U);

  const auto session = f.base.run(f.projects().openTimelineSession(a.id, "timeline-1"));
  // The session is valid and belongs to the open project, yet the call names another one. The
  // mismatch is refused, so a late request from a previous project cannot change the current one.
  EXPECT_FALSE(f.base.run(f.projects().insertTimelineAsset("picture", 0, "other", kMainSequence, session)));
  EXPECT_EQ(f.state().error->code(), AppErrorCode::projectSwitched);
}

TEST(ProjectsTest, ImportingAFileReachesTheAssetsThroughTheWorkspaceAnnouncement) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  makeClip(f.base.folder / "new.mp4");
  ASSERT_TRUE(f.open(a));
  const std::optional<MediaImportResult> result = f.base.run(f.projects().importExternalMedia(
      a.id, {ExternalMediaFile(integrations::platform::LocalMediaFile{(f.base.folder / "new.mp4").string()})}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->added, 1);
  // The project starts with two assets, and the one added file makes three without any call that
  // reloads the list.
  EXPECT_EQ(f.state().assets.size(), 3U);
  // Both signs matter: no result is returned and an error is recorded, so a missing result is not
  // mistaken for an import that added nothing.
  EXPECT_EQ(f.base.run(f.projects().importExternalMedia("other", {})), std::nullopt);
  EXPECT_TRUE(f.state().error) << "another project is not open";
}

TEST(ProjectsTest, QuitPreparationRefusesWhileBusyAndLeavesTheGateClosedAfterwards) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  ASSERT_TRUE(f.open(a));
  Projects& projects = f.projects();
  // Started but not finished, so the preparation below meets a timeline creation in progress.
  auto creating = projects.createTimeline("New");
  EXPECT_TRUE(projects.current()->creatingTimeline);
  try {
    f.base.run(projects.prepareToQuit());
    // Without this line the test would pass silently if no exception came.
    ADD_FAILURE() << "prepareToQuit succeeded while creating";
  } catch (const ui_engine::ChannelException& e) {
    EXPECT_EQ(e.code(), "workspaceBusy");
  }
  // The refused preparation must not keep the gate closed: the application goes on running, and
  // the creation still finishes with success below.
  EXPECT_FALSE(f.state().projectBusy);
  EXPECT_TRUE(f.base.run(std::move(creating)));

  // With nothing in progress it succeeds, and this time the gate stays closed on purpose. Closing
  // and opening are both refused from here on.
  f.base.run(f.projects().prepareToQuit());
  EXPECT_TRUE(f.state().projectBusy) << "kept, so nothing starts while the application quits";
  EXPECT_FALSE(f.base.run(f.projects().closeActiveProject()));
  EXPECT_FALSE(f.base.run(f.projects().open(a.path.string())));
}

TEST(ProjectsTest, TheMediaBrowsersAccessFollowsTheActiveProject) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  (void)f.projects();
  auto watching =
      f.container->listen(integrations::runtime::projectMediaAccessProvider, [](const auto*, const auto&) {});
  // Reads the provider anew on each use, since its value changes when the active project does; a
  // stored copy would keep the old project id.
  const auto access = [&] { return f.container->read(integrations::runtime::projectMediaAccessProvider); };
  EXPECT_EQ(access().activeProjectId, std::nullopt);
  const AssetDocument clip("clip", "clip.mp4", project::AssetStorage::external,
                           project::fileUri(f.base.folder / "clip.mp4"), std::nullopt,
                           project::Json{{"kind", "video"}});
  std::vector<std::string> uris;
  // Notes the URI it is given. Because the list is compared as a whole further down, it also shows
  // that the refused call with no open project never reached the action.
  const integrations::runtime::AssetMediaAction record = [&](native_bridge::MediaReference media) -> async::Task<void> {
    uris.push_back(media.uri());
    co_return;
  };
  EXPECT_EQ(codeOf(f.base.failure(access().resolver->withAssetMedia(std::nullopt, clip, record))),
            AppErrorCode::openProjectFirst);

  ASSERT_TRUE(f.open(a));
  EXPECT_EQ(access().activeProjectId, a.id);
  f.base.run(access().resolver->withAssetMedia(a.id, clip, record));
  EXPECT_EQ(uris, std::vector<std::string>{project::fileUri(f.base.folder / "clip.mp4")});
  // The asset is the same as in the successful call, only the project id differs, so the refusal
  // depends on the id alone.
  EXPECT_EQ(codeOf(f.base.failure(access().resolver->withAssetMedia("closed", clip, record))),
            AppErrorCode::projectSwitched);
}

TEST(ProjectsTest, TheUpdateInstallationQuitsAndReopensTheOpenProjectAndTimeline) {
  ProjectsFixture f;
  const auto a = f.makeTimelines("A", 2);
  ASSERT_TRUE(f.open(a, {.timelineId = "timeline-2"}));
  const auto updates = f.container->read(integrations::platform::updateProjectsProvider);
  // Taken before the quit preparation, as it holds the path, id and timeline needed to find the
  // way back once the notifier has been built anew.
  const integrations::platform::UpdateProjectSnapshot snapshot = f.base.run(updates->state());
  ASSERT_TRUE(snapshot.activeProject);
  EXPECT_EQ(snapshot.activeProject->id, a.id);
  EXPECT_EQ(snapshot.timelineId, "timeline-2");

  // Takes the same route as the quit test and leaves the gate closed. Nothing but a rebuilt
  // notifier gets past it, which is why the invalidation must come before the open.
  f.base.run(integrations::platform::prepareForAppUpdateQuit(*f.container));
  EXPECT_TRUE(f.state().projectBusy);
  // The install failed: the projects are built anew and the project comes back.
  updates->invalidate();
  EXPECT_TRUE(f.base.run(updates->open(snapshot.activeProject->path, a.id, snapshot.timelineId)));
  EXPECT_FALSE(f.state().projectBusy);
  EXPECT_EQ(f.shownTimeline(), "timeline-2");
}

TEST(ProjectsTest, TheTimelineProviderLeasesTheShownSessionOnlyWhileWatched) {
  ProjectsFixture f;
  const auto a = f.makeTimelines("A", 2);
  const auto b = f.base.makeProject("B");
  ASSERT_TRUE(f.open(a));
  const auto& provider = editorTimelineProvider({a.id, "timeline-1"});
  // Held in an optional so the test can end the watch at a chosen moment with `reset()`.
  std::optional<providers::Subscription> watching = f.container->listen(provider, [](const auto*, const auto&) {});
  f.base.executor.runUntil([&] { return !f.container->read(provider).isLoading; });
  const auto& value = f.container->read(provider);
  ASSERT_TRUE(value.value) << textOf(value.error);
  // A shared pointer of its own, so the lease count can still be read after the provider entry is
  // gone.
  const std::shared_ptr<EditorTimelineSession> session = *value.value;
  EXPECT_EQ(session->viewLeases(), 1);
  watching.reset();
  f.base.executor.runUntilIdle();
  EXPECT_EQ(session->viewLeases(), 0) << "the lease goes with the entry";

  // A watcher that leaves at once leaves no lease behind.
  ASSERT_TRUE(f.base.run(f.projects().openTimeline(a.id, "timeline-2")));
  // timeline-1 is shown again, so a lease for it would be granted if the watcher stayed.
  f.base.run(f.projects().openTimeline(a.id, "timeline-1"));
  const auto& second = editorTimelineProvider({a.id, "timeline-1"});
  {
    // The subscription ends with this block, before the executor runs. A lease that is granted
    // only afterwards has no watcher left to return it, so the provider itself must give it back.
    auto brief = f.container->listen(second, [](const auto*, const auto&) {});
  }
  f.base.executor.runUntilIdle();
  EXPECT_EQ(session->viewLeases(), 0);

  // B exists on disk but is not the active project, so its entry ends in an error instead of
  // opening it.
  const auto& other = editorTimelineProvider({b.id, "timeline-1"});
  auto otherWatch = f.container->listen(other, [](const auto*, const auto&) {});
  f.base.executor.runUntil([&] { return !f.container->read(other).isLoading; });
  EXPECT_EQ(codeOf(f.container->read(other).error), AppErrorCode::openMatchingProject);

  // Disposes the session while the project still shows its timeline. The next watcher must get the
  // session-closed error rather than a lease on a session that can no longer be used.
  session->dispose();
  const auto& closing = editorTimelineProvider({a.id, "timeline-1"});
  auto closingWatch = f.container->listen(closing, [](const auto*, const auto&) {});
  f.base.executor.runUntil([&] { return !f.container->read(closing).isLoading; });
  EXPECT_EQ(codeOf(f.container->read(closing).error), AppErrorCode::timelineSessionClosed);
}

TEST(ProjectsTest, ACataloguedFileIsSelectedWithoutAnImportAndABusyProjectImportsNothing) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  makeClip(f.base.folder / "clip.mp4");
  // A second name for the file that the catalogued asset "clip" already points to, so comparing
  // the paths as text would not find it.
  fs::create_symlink(f.base.folder / "clip.mp4", f.base.folder / "link.mp4");
  ASSERT_TRUE(f.open(a));
  auto watching = f.container->listen(externalMediaImportProvider(a.id), [](const auto*, const auto&) {});
  ExternalMediaImport& import = f.container->notifier(externalMediaImportProvider(a.id));
  const auto local = [&](const char* name) {
    return ExternalMediaFile(integrations::platform::LocalMediaFile{(f.base.folder / name).string()});
  };
  const std::optional<ExternalMediaSelection> reused = f.base.run(import.importFiles({local("link.mp4")}));
  ASSERT_TRUE(reused);
  ASSERT_EQ(reused->selected.size(), 1U);
  EXPECT_EQ(reused->selected[0].id(), "clip") << "found through the link's target";
  // A selection without a result is the sign of reuse: the file was matched to an existing asset
  // and the list keeps its two entries.
  EXPECT_FALSE(reused->result) << "no import job ran";
  EXPECT_FALSE(reused->failed);
  EXPECT_EQ(f.state().assets.size(), 2U);

  // Only started, so the gate is closed while the next import is asked for. That import gives no
  // selection; after the close has finished, the missing active project has the same effect.
  auto closing = f.projects().closeActiveProject();
  EXPECT_EQ(f.base.run(import.importFiles({local("clip.mp4")})), std::nullopt) << "busy";
  EXPECT_TRUE(f.base.run(std::move(closing)));
  EXPECT_EQ(f.base.run(import.importFiles({local("clip.mp4")})), std::nullopt) << "not active";
  EXPECT_EQ(f.base.run(import.importFiles({})), std::nullopt);

  MediaImportFeedbackController feedback;
  feedback.recordResult(reused);
  EXPECT_FALSE(feedback.hasPending()) << "nothing failed";
  // Nothing selected and no result, but marked as failed: this counts as one pending message, and
  // the plain failure after it as another. Taking them returns both and empties the queue.
  feedback.recordResult(ExternalMediaSelection{{}, std::nullopt, true});
  feedback.recordFailure();
  EXPECT_EQ(feedback.takePending().size(), 2U);
  EXPECT_FALSE(feedback.hasPending());
}

TEST(ProjectsTest, AnAssetsAvailabilityTellsAMissingFileFromOneThatCannotBeReached) {
  ProjectsFixture f;
  const auto a = f.base.makeProject("A");
  makeClip(f.base.folder / "clip.mp4");
  fs::create_directories(f.base.folder / "gone");
  makeStill(f.base.folder / "gone" / "still.png");
  ASSERT_TRUE(f.open(a));
  const auto asset = [&](const std::string& id, const std::string& location) {
    return AssetDocument(id, id, project::AssetStorage::external, location, std::nullopt, project::Json::object());
  };
  // Reads the provider for one pair of project and asset. The watch is held until the value has
  // been read, so the entry stays alive while the check runs on the executor.
  const auto availability = [&](const std::string& projectId, const AssetDocument& document) {
    const auto& provider = mediaAvailabilityProvider({projectId, document});
    auto watch = f.container->listen(provider, [](const auto*, const auto&) {});
    f.base.executor.runUntil([&] { return !f.container->read(provider).isLoading; });
    return *f.container->read(provider).value;
  };
  const std::string clip = project::fileUri(f.base.folder / "clip.mp4");
  const std::string still = project::fileUri(f.base.folder / "gone" / "still.png");
  EXPECT_EQ(availability(a.id, asset("clip", clip)), MediaAvailability::available);
  // Removes the parent folder and not just the file, so the check has to treat a missing folder on
  // the way as a missing file.
  fs::remove_all(f.base.folder / "gone");
  // In the second case a regular file stands where a folder is needed, so the path cannot exist
  // and counts as missing. Provider content has no path to look at, so nothing can be said about
  // its existence and it counts as inaccessible.
  const std::vector<std::tuple<std::string, std::string, MediaAvailability>> cases{
      {"deleted folder", still, MediaAvailability::missing},
      {"a file as a folder", clip + "/inner.mp4", MediaAvailability::missing},
      {"provider content", "content://provider/1", MediaAvailability::inaccessible}};
  for (const auto& [name, location, expected] : cases) {
    EXPECT_EQ(availability(a.id, asset(name, location)), expected) << name;
  }
  // The file is still there and was available under the open project's id. A project that is not
  // open gives no access, whatever the disk holds.
  EXPECT_EQ(availability("closed", asset("clip", clip)), MediaAvailability::inaccessible);
  fs::remove(f.base.folder / "clip.mp4");
  // The bare check without a project or provider around it, given just the worker and the
  // location.
  EXPECT_EQ(f.base.run(checkMediaAvailability(f.container->read(mediaFileWorkerProvider), clip)),
            MediaAvailability::missing);
  EXPECT_EQ(toString(MediaAvailability::missing), "MediaAvailability.missing");
}

// The navigation over the fixture's projects, with the sidebar's first value when the test says.
struct NavigationFixture {
  // Replaces the sidebar provider by a task that waits for `sidebar`, so a test decides when, or
  // whether, the sidebar has its first value.
  NavigationFixture()
      : projects(false,
                 {conversationSidebarProvider.overrideWith([this](providers::Ref&) -> async::Task<std::monostate> {
                   auto arrived = sidebar.future();
                   co_await arrived;
                   co_return std::monostate{};
                 })}) {}
  // Waits until the settings are loaded before handing them out. The future is passed to the small
  // coroutine as a parameter, not captured, because parameters live in the coroutine's frame while
  // captures would go with the temporary lambda.
  WorkspaceViewSettings& view() {
    auto& settings = projects.container->notifier(workspaceViewSettingsProvider);
    (void)projects.base.run([](async::SharedFuture<WorkspaceViewSettingsData> loaded) -> async::Task<bool> {
      (void)co_await loaded;
      co_return true;
    }(settings.loaded()));
    return settings;
  }
  // Must come before `start()` when a test wants the navigation to find a saved project.
  void saveActive(const std::string& id) { projects.base.await(view().save(id)); }
  // Building the notifier starts its work; the idle run lets it go as far as it can without time
  // passing. It does not wait for readiness, which some tests hold back.
  WorkspaceNavigation& start() {
    auto& navigation = projects.container->notifier(workspaceNavigationProvider);
    projects.base.executor.runUntilIdle();
    return navigation;
  }
  void settle() {
    // The condition is never true, so this runs for the whole limit and gives unwanted work a
    // chance to show itself. It does not move the clock that the debounce counts on; that takes
    // `advance`.
    projects.base.executor.runUntil([] { return false; }, std::chrono::milliseconds(300));
  }
  // The state without running the executor (safe inside a wait's condition).
  bool anyActive() {
    // No state yet counts as no active project, so this can be asked while the projects are still
    // loading.
    const ProjectState* state = projects.container->notifier(projectsProvider).current();
    return state != nullptr && state->activeProject.has_value();
  }

  // Declared before `projects`, so it outlives the container whose sidebar task may still be
  // waiting on it.
  async::Completer<> sidebar;
  ProjectsFixture projects;
};

TEST(WorkspaceNavigationTest, TheSavedProjectReopensAndTheWorkspaceIsReadyAfterTheSidebar) {
  NavigationFixture n;
  const auto a = n.projects.base.makeProject("A");
  // Both parts are needed for a reopening: the list entry supplies the path, the saved id says
  // which entry to take.
  n.projects.base.run(n.projects.recentRepository().save({listedProject(a.id, a.path)}));
  n.saveActive(a.id);
  WorkspaceNavigation& navigation = n.start();
  n.settle();
  EXPECT_FALSE(n.anyActive()) << "the debounce holds the open";
  n.projects.base.executor.advance(WorkspaceNavigation::kSwitchDebounce);
  n.projects.base.executor.runUntil([&] { return n.anyActive(); });
  EXPECT_EQ(n.projects.state().activeProject->id, a.id);
  n.settle();
  // An open project alone is not enough. Readiness needs the sidebar as well, so completing it is
  // what ends the wait below.
  EXPECT_FALSE(navigation.state().ready) << "the sidebar has no value yet";
  n.sidebar.complete();
  n.projects.base.executor.runUntil([&] { return navigation.state().ready; });
  EXPECT_TRUE(navigation.state().ready);
  EXPECT_EQ(navigation.state().selectedProjectId, a.id);
}

TEST(WorkspaceNavigationTest, ASavedProjectMissingFromTheListLeavesNoneOpenAndStillGetsReady) {
  NavigationFixture n;
  const auto a = n.projects.base.makeProject("A");
  // The id is saved and the project exists on disk, but the recent list is empty, so there is no
  // path to open. The navigation must not wait for a project that will not come, and the clock is
  // not advanced here.
  n.saveActive(a.id);
  n.sidebar.complete();
  WorkspaceNavigation& navigation = n.start();
  n.projects.base.executor.runUntil([&] { return navigation.state().ready; });
  EXPECT_TRUE(navigation.state().ready);
  EXPECT_FALSE(n.projects.state().activeProject);
}

TEST(WorkspaceNavigationTest, OfTwoQuickPicksOnlyTheLastOpensAHundredMillisecondsAfterIt) {
  NavigationFixture n;
  const auto a = n.projects.base.makeProject("A");
  const auto b = n.projects.base.makeProject("B");
  n.sidebar.complete();
  WorkspaceNavigation& navigation = n.start();
  n.projects.base.executor.runUntil([&] { return navigation.state().ready; });
  std::vector<std::string> opened;
  // Adds an id only when it differs from the last one, since the state is announced many times for
  // one open project. Had A been opened even briefly, it would stand before B.
  auto watching = n.projects.container->listen(projectsProvider, [&](const auto*, const Projects::Value& value) {
    if (value.value && value.value->activeProject &&
        (opened.empty() || opened.back() != value.value->activeProject->id)) {
      opened.push_back(value.value->activeProject->id);
    }
  });
  auto& clock = n.projects.base.executor;
  auto first = navigation.openProject(listedProject(a.id, a.path));
  EXPECT_EQ(navigation.state().selectedProjectId, a.id) << "at once";
  // The first pick is at 0 ms, the second at 50 ms, and each pick starts the 100 ms anew, so the
  // open is due at 150 ms.
  clock.advance(std::chrono::milliseconds(50));
  auto second = navigation.openProject(listedProject(b.id, b.path));
  EXPECT_TRUE(second.done()) << "handed to the running switch";
  EXPECT_EQ(navigation.state().selectedProjectId, b.id);
  // The clock now stands at 149 ms. A wait counted from the first pick would have ended at 100 ms
  // and the project would be opening already.
  clock.advance(std::chrono::milliseconds(99));
  n.settle();
  EXPECT_FALSE(n.projects.projects().current()->projectBusy) << "nothing opens before 100 ms after the last pick";
  clock.advance(std::chrono::milliseconds(1));
  // The first call carries the switch to its end, although the project it opens is the one picked
  // second.
  n.projects.base.run(std::move(first));
  EXPECT_EQ(opened, std::vector<std::string>{b.id});
  EXPECT_FALSE(navigation.state().switchingProject);
  EXPECT_EQ(n.view().current().activeProjectId, b.id) << "saved as the workspace's active project";
}

}  // namespace
}  // namespace velmor::workspace
