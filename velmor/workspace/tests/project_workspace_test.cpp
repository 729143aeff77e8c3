// The project workspace over real project folders: the active project and the two warm ones, the
// same project opened again (also through a link), an open overtaken while it loads, new projects
// and their first timeline, projects by record, and closing.
#include <velmor/workspace/project_workspace.hpp>

#include "workspace_test_support.hpp"
#include <velmor_project/project_exception.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using errors::AppErrorCode;

// Whether the folder can be opened by a fresh project file now (nobody in the process holds it).
bool openableAfresh(WorkspaceFixture& f, const fs::path& path) {
  try {
    auto file = f.run(project::ProjectFile::open(f.executor, path));
    // Closed at once, so that the check itself does not keep the project from being opened.
    f.await(file->close());
    return true;
  } catch (const project::ProjectFileException&) {
    // Taken as the project being held; other exceptions pass through to the test.
    return false;
  }
}

TEST(ProjectWorkspaceTest, OpeningFourProjectsKeepsTheLastTwoWarmAndClosesTheOldest) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto b = f.makeProject("B");
  const auto c = f.makeProject("C");
  const auto d = f.makeProject("D");
  const auto aSession = f.openSession(a);
  for (const auto* project : {&b, &c, &d}) (void)f.run(f.workspace->open(project->path, project->id));
  EXPECT_EQ(f.workspace->activeProject()->id, d.id);
  // The active project comes first, then the warm ones from the older to the newer. Opening D made
  // A, B and C three warm projects, one too many, so A went.
  EXPECT_EQ(f.workspace->cachedProjectIds(), (std::vector<std::string>{d.id, b.id, c.id}));
  EXPECT_TRUE(aSession->disposed()) << "an idle, unleased session of the evicted project is closed";
  EXPECT_TRUE(openableAfresh(f, a.path)) << "and so is its file";
  // A warm project keeps its file open, unlike the evicted A.
  EXPECT_FALSE(openableAfresh(f, b.path));
  for (const BackgroundTaskSession& entry : f.workspace->registry()->entries()) EXPECT_NE(entry.session, aSession);
}

TEST(ProjectWorkspaceTest, TheActiveProjectOpenedAgainChangesNothingUnlessTheRecordNamesAnother) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto timelines = f.run(f.workspace->open(a.path, a.id));
  // A second path to the same folder, so comparing path text would not find that the project is
  // already open.
  fs::create_directory_symlink(a.path, f.folder / "link.velmor");
  const auto again = f.run(f.workspace->open(f.folder / "link.velmor", a.id));
  ASSERT_EQ(again.size(), timelines.size());
  EXPECT_EQ(again[0].id, timelines[0].id);
  EXPECT_EQ(f.workspace->cachedProjectIds(), std::vector<std::string>{a.id});
  EXPECT_EQ(codeOf(f.failure(f.workspace->open(a.path, std::string("another")))), AppErrorCode::projectMismatch);
  EXPECT_EQ(f.workspace->activeProject()->id, a.id);

  const auto b = f.makeProject("B");
  // Here the path leads to another project than the record's id, so the mismatch shows after
  // opening the file, and the active project must be untouched.
  EXPECT_EQ(codeOf(f.failure(f.workspace->open(b.path, a.id))), AppErrorCode::projectMismatch);
  EXPECT_TRUE(openableAfresh(f, b.path)) << "the file opened for the refused record is closed";
  EXPECT_EQ(f.workspace->activeProject()->id, a.id);
}

TEST(ProjectWorkspaceTest, AnOpenOvertakenWhileItsDocumentsLoadClosesTheFileItOpened) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto b = f.makeProject("B");
  (void)f.run(f.workspace->open(a.path, a.id));
  int checks = 0;
  // Current at the start and after listing, overtaken at the first document.
  const auto failure = f.failure(f.workspace->open(b.path, b.id, {.isCurrent = [&] { return ++checks < 3; }}));
  EXPECT_EQ(textOf(failure), "ProjectOpenSuperseded");
  // The third check answers false and ends the open; no further check follows.
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(f.workspace->activeProject()->id, a.id);
  EXPECT_TRUE(openableAfresh(f, b.path));
}

TEST(ProjectWorkspaceTest, ANewProjectAndAProjectWithoutTimelinesGetOnePinnedTimelineNamedAsAsked) {
  WorkspaceFixture f;
  // The names go to the timeline, its sequence and that sequence's first storyline, in this order.
  const TimelineCreationNames names{"First cut", "Story", "Spine"};
  // No record id is given, as the project does not exist yet; the name in the options makes it a
  // new one.
  const auto created =
      f.run(f.workspace->open(f.folder / "New.velmor", std::nullopt, {.name = "New", .creationNames = names}));
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].name, "First cut");
  EXPECT_TRUE(created[0].pinned);
  const TimelineDocument document =
      *f.workspace->cachedTimelineDocument(f.workspace->activeProject()->id, created[0].id);
  ASSERT_EQ(document.sequences().size(), 1U);
  EXPECT_EQ(document.sequences()[0].name(), "Story");
  EXPECT_EQ(document.sequences()[0].storylines()[0].name(), "Spine");
  EXPECT_EQ(document.sequences()[0].format().frameDuration(), timeline::RationalTime(1, 30));
  EXPECT_EQ(document.defaultSequenceId(), document.sequences()[0].id());

  // The same request again must fail, not open the project it finds there.
  EXPECT_EQ(codeOf(f.failure(f.workspace->open(f.folder / "New.velmor", std::nullopt, {.name = "New"}))),
            AppErrorCode::projectAlreadyExists);

  // A project whose last timeline was deleted behind the workspace's back.
  const auto bare = f.makeProject("Bare");
  {
    // Works on the file without the workspace and closes it before the workspace opens the same
    // folder.
    auto file = f.run(project::ProjectFile::open(f.executor, bare.path));
    const auto listed = f.run(file->listTimelines());
    f.run(file->deleteTimeline(listed[0].id, listed[0].revision));
    f.await(file->close());
  }
  const auto restored = f.run(f.workspace->open(bare.path, bare.id));
  ASSERT_EQ(restored.size(), 1U);
  EXPECT_EQ(restored[0].name, "Timeline 1") << "the workspace's own names";
  EXPECT_TRUE(restored[0].pinned);
}

TEST(ProjectWorkspaceTest, ProjectsByRecordServeClosedProjectsForOneJob) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto b = f.makeProject("B");
  (void)f.run(f.workspace->open(a.path, a.id));
  f.run(f.workspace->renameProject({b.id, "B", b.path.string()}, "Renamed"));
  EXPECT_TRUE(openableAfresh(f, b.path)) << "opened for the job and closed again";
  // The record's path is right but its id is not; the id in the file decides, and the name stays
  // Renamed.
  EXPECT_EQ(codeOf(f.failure(f.workspace->renameProject({"someone-else", "B", b.path.string()}, "X"))),
            AppErrorCode::projectMismatch);
  // Read from disk through a fresh file, which shows that the new name was saved.
  auto file = f.run(project::ProjectFile::open(f.executor, b.path));
  EXPECT_EQ(file->info().name, "Renamed");
  f.await(file->close());
  // The path leads nowhere on purpose: the id finds the open project before a path is needed.
  f.run(f.workspace->renameProject({a.id, "A", "/nowhere"}, "Active"));
  EXPECT_EQ(f.workspace->activeProject()->name, "Active") << "an open project is served without its path";
}

TEST(ProjectWorkspaceTest, JobsAfterCloseFailAndTwoClosesShareOneResult) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  (void)f.run(f.workspace->open(a.path, a.id));
  // Queued but not awaited, so the close finds work ahead of it.
  auto queued = f.workspace->listAssets(a.id);
  const async::SharedFuture<> first = f.workspace->close();
  const async::SharedFuture<> second = f.workspace->close();
  // Both calls come after close() was called but before it is awaited, so the refusal starts with
  // the call and not with its end.
  EXPECT_EQ(codeOf(f.failure(f.workspace->open(a.path, a.id))), AppErrorCode::projectSessionClosed);
  EXPECT_EQ(codeOf(f.failure(f.workspace->leaseTimeline(a.id, "timeline-1"))), AppErrorCode::projectSessionClosed);
  EXPECT_EQ(f.run(std::move(queued)).size(), 2U) << "a job queued before the close still runs";
  // Waiting for the second is enough to complete the first, as both stand for the same closing.
  f.await(second);
  EXPECT_TRUE(first.isCompleted());
  EXPECT_FALSE(first.hasFailed());
  EXPECT_TRUE(openableAfresh(f, a.path));
  EXPECT_TRUE(f.workspace->cachedProjectIds().empty());
}

}  // namespace
}  // namespace velmor::workspace
