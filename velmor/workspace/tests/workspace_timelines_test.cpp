// Timelines, leases and the editor media port of the workspace: sessions kept across switches,
// leases that outlive an eviction, their validation against the manifest, deletion and its
// refusals, and media prepared and their waveforms drawn through the engine itself.
#include <fstream>

#include "workspace_test_support.hpp"
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/project_exception.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using errors::AppErrorCode;

// Drives a workspace over projects made on disk and checks what it hands out, refuses and lets go
// of. Each test builds its own WorkspaceFixture, makes projects, opens them or their sessions, and
// turns a task into its value with run or into its exception with failure. What the workspace
// still holds is judged from two sides: by cached ids and session flags, and by freelyOpenable,
// which tries a second open and takes a ProjectFileException as the sign that the project is held.
// Tests that change a project file directly close it before the workspace opens it.
bool freelyOpenable(WorkspaceFixture& f, const fs::path& path) {
  try {
    auto file = f.run(project::ProjectFile::open(f.executor, path));
    f.await(file->close());
    return true;
  } catch (const project::ProjectFileException&) {
    return false;
  }
}

void writeManifest(const fs::path& project, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so the whole text is written before a lease validates against it.
  std::ofstream(project / "manifest.json", std::ios::trunc) << text;
}

std::string readManifest(const fs::path& project) {
  std::ifstream in(project / "manifest.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WorkspaceTimelinesTest, ASessionIsOpenedOnceAndReusedWhenItsProjectIsActiveAgain) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto b = f.makeProject("B");
  const auto session = f.openSession(a);
  const TimelineDocument document = *f.workspace->cachedTimelineDocument(a.id, "timeline-1");
  EXPECT_EQ(f.run(f.workspace->openTimelineSession(a.id, document)), session);
  EXPECT_EQ(f.workspace->cachedTimelineSession(a.id, "timeline-1"), session);

  (void)f.run(f.workspace->open(b.path, b.id));
  EXPECT_EQ(f.workspace->cachedTimelineSession(a.id, "timeline-1"), nullptr) << "warm sessions are not handed out";
  EXPECT_EQ(codeOf(f.failure(f.workspace->openTimelineSession(a.id, document))), AppErrorCode::openMatchingProject);
  EXPECT_EQ(codeOf(f.failure(f.workspace->loadTimeline(a.id, "timeline-1"))), AppErrorCode::openMatchingProject);
  (void)f.run(f.workspace->open(a.path, a.id));
  // The same pointer after A, B, A shows that the switch kept the session instead of closing it
  // and building a new one.
  EXPECT_EQ(f.run(f.workspace->openTimelineSession(a.id, document)), session);
  EXPECT_FALSE(session->disposed());
}

TEST(WorkspaceTimelinesTest, LoadingAnEditedTimelineGivesItsStoredStateWithTheEdits) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto session = f.openSession(a);
  const std::int64_t before = f.run(f.workspace->loadTimeline(a.id, "timeline-1")).revision();
  TimelineViewController& view = session->view(kMainSequence);
  // The identity is built from the element in the session's current state, and the lookup is
  // dereferenced at once, so the sequence must still contain "logo".
  view.setSelection({timeline_ui::TimelineIdentity(
      *session->saveSession().timeline(kMainSequence).current()->sharedQuery().elementById(ElementId("logo")))});
  ASSERT_TRUE(view.deleteSelection());
  // Nothing saves the edit explicitly; loading has to write the session's pending change first, or
  // the stored revision would still equal the one read before.
  const TimelineDocument after = f.run(f.workspace->loadTimeline(a.id, "timeline-1"));
  EXPECT_GT(after.revision(), before) << "the session was flushed first";
  EXPECT_EQ(after.sequences()[0].elements().size(), 3U);
}

TEST(WorkspaceTimelinesTest, ALeaseKeepsAnEvictedProjectsSessionAndFileOpenUntilItsRelease) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto session = f.openSession(a);
  const WorkspaceTimelineLease first = f.run(f.workspace->leaseTimeline(a.id, "timeline-1"));
  const WorkspaceTimelineLease second = f.run(f.workspace->leaseTimeline(a.id, "timeline-1"));
  EXPECT_EQ(first.session(), session);
  EXPECT_EQ(codeOf(f.failure(f.workspace->leaseTimeline(a.id, "nope"))), AppErrorCode::openTimelineFailed);
  // With A that makes four projects opened against three kept, so the oldest, A, has to go.
  for (const char* name : {"B", "C", "D"}) {
    const auto project = f.makeProject(name);
    (void)f.run(f.workspace->open(project.path, project.id));
  }
  EXPECT_EQ(f.workspace->cachedProjectIds().size(), 3U);
  EXPECT_FALSE(session->disposed());
  EXPECT_FALSE(freelyOpenable(f, a.path)) << "the leased session holds its file";
  f.run(first.validate());

  f.run(first.release());
  // Releasing the same lease twice must count once: if it counted twice, two leases minus two
  // releases would give zero and close the session while the second lease still relies on it.
  f.run(first.release());
  EXPECT_FALSE(session->disposed()) << "one release of each lease counts";
  f.run(second.release());
  EXPECT_TRUE(session->disposed());
  EXPECT_TRUE(freelyOpenable(f, a.path));
  EXPECT_EQ(codeOf(f.failure(second.validate())), AppErrorCode::timelineSessionClosed);
}

TEST(WorkspaceTimelinesTest, ALeaseValidatesAgainstTheManifestInTheProjectFolder) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  const auto b = f.makeProject("B");
  (void)f.openSession(a);
  const WorkspaceTimelineLease lease = f.run(f.workspace->leaseTimeline(a.id, "timeline-1"));
  const std::string original = readManifest(a.path);
  const struct {
    std::string manifest;
    // Empty for two different outcomes, a failure that carries no application code and no failure
    // at all; the second check in the loop tells them apart.
    std::optional<AppErrorCode> code;
    const char* why;
  } cases[] = {
      {readManifest(b.path), AppErrorCode::projectMismatch, "swapped for another project's"},
      {R"({"format":"velmor.project","version":1,"database":"project.sqlite"})", AppErrorCode::projectMismatch,
       "without a project id"},
      {"{not json", std::nullopt, "malformed: the reading failure itself"},
      {original, std::nullopt, "its own again"},
  };
  // One lease goes through all the cases in turn, and the original text comes last, which shows
  // that earlier refusals do not spoil the lease and leaves the folder as it was.
  for (const auto& c : cases) {
    writeManifest(a.path, c.manifest);
    const std::exception_ptr failure = f.failure(lease.validate());
    EXPECT_EQ(codeOf(failure), c.code) << c.why;
    EXPECT_EQ(failure == nullptr, c.manifest == original) << c.why;
  }
  f.run(lease.release());
}

TEST(WorkspaceTimelinesTest, DeletingATimelineRefusesALeasedOneAndAnUnknownOne) {
  WorkspaceFixture f;
  const auto a = f.makeProject("A");
  {
    // timeline-2 is added beside timeline-1 before the workspace holds the file, so the deletion
    // later leaves exactly one: 2 - 1 = 1.
    auto file = f.run(project::ProjectFile::open(f.executor, a.path));
    (void)f.run(file->saveTimeline(clipsTimeline("timeline-2")));
    f.await(file->close());
  }
  const RecentProject record{a.id, "A", a.path.string()};
  const auto session = f.openSession(a, "timeline-2");
  const WorkspaceTimelineLease lease = f.run(f.workspace->leaseTimeline(a.id, "timeline-2"));
  EXPECT_EQ(codeOf(f.failure(f.workspace->deleteTimeline(record, "timeline-2"))), AppErrorCode::timelineInUse);
  EXPECT_EQ(codeOf(f.failure(f.workspace->deleteTimeline(record, "unknown"))), AppErrorCode::timelineMissing);
  f.run(lease.release());

  // An edit made while the deletion waits on the store: the session's last save aims at the
  // deleted timeline, and the deletion still succeeds.
  auto deleting = f.workspace->deleteTimeline(record, "timeline-2");
  TimelineViewController& view = session->view(kMainSequence);
  view.setSelection({timeline_ui::TimelineIdentity(
      *session->saveSession().timeline(kMainSequence).current()->sharedQuery().elementById(ElementId("logo")))});
  ASSERT_TRUE(view.deleteSelection());
  const auto remaining = f.run(std::move(deleting));
  ASSERT_EQ(remaining.size(), 1U);
  EXPECT_EQ(remaining[0].id, "timeline-1");
  EXPECT_TRUE(session->disposed());
  // The failed save shows up only as a recorded event, because the deletion above returned its
  // list without throwing.
  EXPECT_TRUE(std::ranges::any_of(f.events, [](const auto& e) { return e.operation == "saveTimeline"; }))
      << "the close did fail";
  EXPECT_EQ(f.workspace->cachedTimelineSession(a.id, "timeline-2"), nullptr);
  EXPECT_FALSE(f.workspace->cachedTimelineDocument(a.id, "timeline-2").has_value());
}

TEST(WorkspaceTimelinesTest, TimelinesOfAProjectThatIsNotOpenAreChangedThroughItsFolder) {
  WorkspaceFixture f;
  EXPECT_EQ(codeOf(f.failure(f.workspace->createPreparedTimeline("X", {"X", "S", "P"}))),
            AppErrorCode::openProjectFirst);
  const auto a = f.makeProject("A");
  const auto b = f.makeProject("B");
  {
    auto file = f.run(project::ProjectFile::open(f.executor, b.path));
    (void)f.run(file->saveTimeline(clipsTimeline("timeline-2")));
    f.await(file->close());
  }
  (void)f.run(f.workspace->open(a.path, a.id));
  const RecentProject record{b.id, "B", b.path.string()};
  // The padded name checks trimming: "  Second  " has to come back as "Second" in the list read
  // below.
  f.run(f.workspace->renameTimeline(record, "timeline-2", "  Second  "));
  (void)f.run(f.workspace->setTimelinePinned(record, "timeline-1", false));
  // With timeline-1 unpinned just before, timeline-2 is the one pinned entry and has to lead the
  // list.
  const auto pinned = f.run(f.workspace->setTimelinePinned(record, "timeline-2", true));
  EXPECT_EQ(pinned[0].id, "timeline-2") << "pinned timelines first";
  EXPECT_EQ(pinned[0].name, "Second");
  const auto remaining = f.run(f.workspace->deleteTimeline(record, "timeline-1"));
  ASSERT_EQ(remaining.size(), 1U);
  // Each change reached B through its folder and had to close the file again; B did not become a
  // cached project either, as the next check shows.
  EXPECT_TRUE(freelyOpenable(f, b.path));
  EXPECT_EQ(f.workspace->cachedProjectIds(), std::vector<std::string>{a.id});

  const PreparedTimeline prepared = f.run(f.workspace->createPreparedTimeline("Third", {"Third", "Seq", "Line"}));
  EXPECT_EQ(prepared.document.name(), "Third");
  EXPECT_EQ(prepared.timelines.size(), 2U);
  EXPECT_EQ(prepared.session->document().id(), prepared.document.id());
  f.run(f.workspace->renameTimeline({a.id, "A", a.path.string()}, prepared.document.id(), "Renamed"));
  EXPECT_EQ(f.workspace->cachedTimelineDocument(a.id, prepared.document.id())->name(), "Renamed");
}

TEST(WorkspaceTimelinesTest, MediaArePreparedAndDrawnThroughTheEngineAndHiddenOnesStayPreparable) {
  WorkspaceFixture f(true);
  makeClip(f.folder / "clip.mp4");
  makeStill(f.folder / "picture.png");
  const auto a = f.makeProject("A");
  const auto session = f.openSession(a);
  editor::EditorMediaService& port = *session->mediaService();

  const editor::PreparedEditorMedia clip = f.run(f.workspace->prepareMedia(a.id, "clip"));
  EXPECT_EQ(clip.kind, editor::EditorMediaKind::video);
  EXPECT_TRUE(clip.hasAudio);
  // The rational duration is compared as a floating-point number with a margin, so anything from
  // 0.95 to 1.05 seconds passes; an encoded clip need not last exactly one second.
  EXPECT_NEAR(static_cast<double>(clip.duration.numerator()) / static_cast<double>(clip.duration.denominator()), 1.0,
              0.05);
  EXPECT_EQ(clip.sourceUri, project::fileUri(f.folder / "clip.mp4"));
  const editor::PreparedEditorMedia still = f.run(port.prepare("picture"));
  EXPECT_EQ(still.kind, editor::EditorMediaKind::image);
  // A still has no length of its own, so an exact default of 5/1, five seconds, is expected.
  EXPECT_EQ(still.duration, timeline::RationalTime(5, 1));

  const native_bridge::MediaWaveform waveform = f.run(port.waveform("clip", 0));
  ASSERT_EQ(waveform.levels.size(), 1U) << "one level, from the engine's own decoding";
  EXPECT_GT(waveform.frameCount, 0);

  EXPECT_TRUE(f.run(port.remove("clip")));
  EXPECT_FALSE(f.run(port.remove("clip"))) << "hiding a hidden asset changes nothing";
  // Of the two assets only the picture is left, both through the port and through the workspace's
  // own list.
  EXPECT_EQ(f.run(port.query()).size(), 1U);
  EXPECT_EQ(f.run(f.workspace->listAssets(a.id)).size(), 1U);
  EXPECT_EQ(f.run(port.prepare("clip")).kind, editor::EditorMediaKind::video) << "hidden, still preparable";
  EXPECT_EQ(codeOf(f.failure(port.prepare("gone"))), AppErrorCode::mediaNoLongerExists);
  // A hidden asset and an unknown one are refused with the same text, though prepare above still
  // accepts the hidden one.
  for (const char* id : {"clip", "gone"}) {
    const std::exception_ptr refused = f.failure(port.waveform(id, 0));
    EXPECT_EQ(textOf(refused), "Audio asset is unavailable") << id;
  }
}

TEST(WorkspaceTimelinesTest, AProbeTheRuntimeCannotServeIsReportedAsUnsupported) {
  WorkspaceFixture f;  // nothing serves "velmor_runtime"
  const auto a = f.makeProject("A");
  (void)f.run(f.workspace->open(a.path, a.id));
  const std::exception_ptr failure = f.failure(f.workspace->prepareMedia(a.id, "clip"));
  EXPECT_EQ(codeOf(failure), AppErrorCode::mediaInfoUnsupported);
  // An id that is not the open project gives a different code from the unsupported probe, so the
  // project is judged before the runtime matters.
  EXPECT_EQ(codeOf(f.failure(f.workspace->prepareMedia("elsewhere", "clip"))), AppErrorCode::openMatchingProject);
}

}  // namespace
}  // namespace velmor::workspace
