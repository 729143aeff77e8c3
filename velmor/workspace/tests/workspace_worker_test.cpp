// The workspace on the Qt loop with the built processing worker behind its sessions and the engine
// behind "velmor_runtime": a timeline whose vocal separation runs is not deleted and keeps its
// evicted project open also past its last lease, a running background removal counts as background
// work, and a finished one keeps nothing open.
#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include "loopback_runtime_plugin.hpp"
#include "workspace_test_support.hpp"
#include <velmor/workspace/background_tasks.hpp>
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using namespace timeline;

// Runs a workspace against a separate processing worker and checks what running work keeps open.
// WorkerWorkspace owns the whole chain: sessions of the workspace call HeldSeparations, which
// passes background removals straight to the worker and keeps vocal separations waiting until the
// test opens its gate. Replies come back through the Qt loop, which is turned here only by until,
// so run, await and failure all wait through it. Each test makes project A, starts work in its
// session and then opens B, C and D to push A out.
const fs::path kProcessingRoot = fs::path(VELMOR_BINARY_DIR) / "processing";

QCoreApplication& workerLoopApplication() {
  static int argc = 1;
  static char name[] = "velmor_workspace_tests";
  static char* argv[] = {name, nullptr};
  // One application serves the whole test process and is not deleted; an instance that already
  // exists is reused. Qt keeps references to argc and argv, so they are static and outlive this
  // call.
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  return *QCoreApplication::instance();
}

std::string processingModel(const char* relative) {
  return native_bridge::fileUriOf((kProcessingRoot / relative).string());
}

// "music" (3 s of a stereo mix, asset "mix") then "photo" (2 s of a still, asset "disc").
TimelineDocument mixAndPhoto() {
  // Only a clip with media gets a media range: music becomes 0 to 3 s with the same range in its
  // source, while photo lasts 2 s with none, since a still has no time to cut from.
  const auto clip = [](const char* id, const char* payload, std::int64_t seconds, bool media) {
    return ElementDto(
        ElementId(id), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(seconds, 1)),
        RationalTime(seconds, 1),
        {.payloadRef = PayloadRef(payload),
         .mediaRange = media ? std::optional(TimeRange(RationalTime(0, 1), RationalTime(seconds, 1))) : std::nullopt,
         .name = std::string(id)});
  };
  TimelineDto sequence(
      kMainSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("music"), ElementId("photo")}, TimeDomain::serial)},
      {clip("music", "p-music", 3, true), clip("photo", "p-photo", 2, false)});
  // The ids have to agree across places: open asks for timeline-1, the payload ids match the
  // clips' references, and mix and disc are the assets that project saves.
  return TimelineDocument(
      "timeline-1", "Main", {std::move(sequence)}, kMainSequence,
      {.payloads = {project::PayloadDocument("p-music", "audio", project::Json{{"audioTrackIndex", 0}}, {"mix"}),
                    project::PayloadDocument("p-photo", "image", project::Json::object(), {"disc"})}});
}

// The built worker behind a gate: each separation waits for `release` before it starts, so a test
// works around a separation that is surely still running however loaded the machine is.
class HeldSeparations final : public native_bridge::VelmorProcessing {
 public:
  explicit HeldSeparations(std::shared_ptr<native_bridge::VelmorProcessing> worker) : worker_(std::move(worker)) {}

  async::Task<native_bridge::ProcessingResult> execute(
      const native_bridge::NativeProcessingRequest& request, native_bridge::ProcessingProgressCallback onProgress,
      native_bridge::ProcessingTaskSignalCallback taskSignal) override {
    return worker_->execute(request, std::move(onProgress), std::move(taskSignal));
  }
  // The request is taken by value because this coroutine suspends before using it, and whatever
  // the caller passed may be gone by the time it resumes.
  async::Task<native_bridge::VocalSeparationResult> separateVocals(
      native_bridge::VocalSeparationRequest request, native_bridge::VocalSeparationProgressCallback onProgress,
      native_bridge::ProcessingTaskSignalCallback taskSignal) override {
    co_await gate_.future();
    co_return co_await worker_->separateVocals(std::move(request), std::move(onProgress), std::move(taskSignal));
  }
  void release() { gate_.complete(); }

 private:
  std::shared_ptr<native_bridge::VelmorProcessing> worker_;
  async::Completer<> gate_;
};

struct WorkerWorkspace {
  WorkerWorkspace() {
    runShell("sox -n -r 44100 -c 2 '" + (folder / "mix.wav").string() + "' synth 3 sine 440 sine 1000");
    // A red disc on blue: a pixel less than 35 from (64, 64) is red, the rest blue. The centre, at
    // distance 0, gets 255,0,0, and the corner (0, 0), at about 90.5, gets 0,0,255.
    runShell(
        "ffmpeg -v error -y -f lavfi -i color=c=blue:s=128x128 -vf "
        "\"geq=r='if(lt(hypot(X-64,Y-64),35),255,0)':g=0:b='if(lt(hypot(X-64,Y-64),35),0,255)'\" "
        "-frames:v 1 '" +
        (folder / "disc.png").string() + "'");
    integrations::runtime::ProcessingConfiguration configuration;
    configuration.processing = separations;
    configuration.vocalSeparationModel = processingModel("models/separation/mid-side-stft.json");
    configuration.backgroundRemovalModel = processingModel("models/matting/grabcut.json");
    workspace = std::make_unique<ProjectWorkspace>(
        ProjectWorkspaceOptions{.executor = executor,
                                .messenger = messenger->appEnd(),
                                .names = {"Timeline 1", "Main sequence", "Main storyline"},
                                .configuration = std::move(configuration),
                                .diagnostics = [](const native_bridge::DiagnosticEvent&) {}});
  }
  ~WorkerWorkspace() {
    // Closing waits on the loop and can throw, on a timeout for one, and an exception that left a
    // destructor would end the program.
    try {
      await(workspace->close());
    } catch (...) {}
    // The order matters: the workspace talks through the messenger and the plugin sits on its
    // other end, so both users go before the messenger shuts down.
    workspace.reset();
    plugin.reset();
    messenger->shutdown();
  }

  void until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    // WaitForMoreEvents blocks until an event arrives, and the condition or the deadline may come
    // due without one. The 20 ms timer wakes the loop regularly, so both are looked at again about
    // every 20 ms even when nothing else happens.
    QTimer wake;
    wake.start(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= giveUp) throw std::runtime_error("the condition did not hold in time");
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
  }
  template <class T>
  T run(async::Task<T> task) {
    until([&] { return task.done(); });
    return task.result();
  }
  void await(const async::SharedFuture<>& future) {
    until([&] { return future.isCompleted(); });
  }
  // Returns null when the task succeeds. A timeout in until is caught as well and comes back like
  // a failure of the task, so check the code and not just that something failed.
  template <class T>
  std::exception_ptr failure(async::Task<T> task) {
    try {
      (void)run(std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // A project of `document` whose assets are the scratch folder's media.
  WorkspaceFixture::MadeProject project(const std::string& name, TimelineDocument document) {
    const fs::path path = folder / (name + ".velmor");
    auto file = run(project::ProjectFile::create(executor, path, emptyTimeline(document.id(), 1), name));
    run(file->saveAsset(project::AssetDocument("mix", "mix.wav", project::AssetStorage::external,
                                               project::fileUri(folder / "mix.wav"), std::nullopt,
                                               project::Json{{"kind", "audio"}})));
    run(file->saveAsset(project::AssetDocument("disc", "disc.png", project::AssetStorage::external,
                                               project::fileUri(folder / "disc.png"), std::nullopt,
                                               project::Json{{"kind", "image"}})));
    // The stored revision is carried into the replacement, so the save names the state it builds
    // on; the one in the document passed in is not used.
    const std::int64_t revision = run(file->loadTimeline(document.id())).revision();
    (void)run(file->saveTimeline(TimelineDocument(document.id(), document.name(), document.sequences(),
                                                  document.defaultSequenceId(),
                                                  {.payloads = document.payloads(), .revision = revision})));
    const std::string id = file->info().id;
    await(file->close());
    return {path, id};
  }
  std::shared_ptr<EditorTimelineSession> open(const WorkspaceFixture::MadeProject& made) {
    (void)run(workspace->open(made.path, made.id));
    return run(workspace->openTimelineSession(made.id, *workspace->cachedTimelineDocument(made.id, "timeline-1")));
  }

  // Members are built in this order, and later ones use earlier ones: the application comes before
  // the executor, the executor before the messenger that posts to it, the messenger before the
  // plugin that takes its platform end. The constructor body fills in the workspace last.
  QCoreApplication& application = workerLoopApplication();
  async_qt::QtExecutor executor;
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  std::unique_ptr<native_bridge::testing::LoopbackRuntimePlugin> plugin =
      std::make_unique<native_bridge::testing::LoopbackRuntimePlugin>(
          messenger->platformEnd(), executor, native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH));
  ScratchFolder folder;
  std::shared_ptr<HeldSeparations> separations = std::make_shared<HeldSeparations>(
      native_bridge::VelmorProcessingClient::fromPackage(executor, kProcessingRoot.string()));
  std::unique_ptr<ProjectWorkspace> workspace;
};

TEST(WorkspaceWorkerTest, ARunningVocalSeparationKeepsItsTimelineAndItsEvictedProjectOpen) {
  WorkerWorkspace w;
  const auto a = w.project("A", mixAndPhoto());
  const auto session = w.open(a);
  const editor::EditorSessionCommandResult started = w.run(editor::EditorSessionCommands(*session).executeCommand(
      kMainSequence, std::make_shared<const editor::StartVocalSeparation>("mix", std::nullopt, 0, 1), {}));
  const std::string taskId = started.data->at("taskId").get<std::string>();
  EXPECT_TRUE(w.workspace->hasBackgroundTasks());
  // No lease exists yet, so the refusal comes from the running separation alone; a leased timeline
  // would give a different code.
  EXPECT_EQ(codeOf(w.failure(w.workspace->deleteTimeline({a.id, "A", a.path.string()}, "timeline-1"))),
            errors::AppErrorCode::timelineHasBackgroundTasks);
  const WorkspaceTimelineLease lease = w.run(w.workspace->leaseTimeline(a.id, "timeline-1"));

  for (const char* name : {"B", "C", "D"}) (void)w.open(w.project(name, mixAndPhoto()));
  EXPECT_EQ(std::ranges::count(w.workspace->cachedProjectIds(), a.id), 0);
  w.run(lease.release());
  ASSERT_FALSE(session->vocalSeparations()->task(taskId)->terminal());
  EXPECT_FALSE(session->disposed()) << "a busy session of an evicted project outlives its last lease";
  // The gate opens before the cancel, because the wrapper does not watch for cancellation while it
  // waits there.
  w.separations->release();
  session->vocalSeparations()->cancel(taskId);
  w.until([&] { return session->vocalSeparations()->task(taskId)->terminal(); });
  EXPECT_FALSE(w.workspace->hasBackgroundTasks());
}

TEST(WorkspaceWorkerTest, ARunningBackgroundRemovalCountsAsBackgroundWorkAndIsListed) {
  WorkerWorkspace w;
  const auto a = w.project("A", mixAndPhoto());
  const auto session = w.open(a);
  providers::ProviderContainer container(w.executor);
  // Held for the whole test, since the provider key below carries just the raw pointer.
  const std::shared_ptr<BackgroundTaskRegistry> registry = w.workspace->registry();
  const auto& tasks = backgroundTasksProvider(BackgroundTasksKey{registry.get(), nullptr, {}});
  std::vector<BackgroundRemovalStatus> seen;
  auto subscription = container.listen(tasks, [&](const BackgroundTasksSnapshot*, const BackgroundTasksSnapshot& next) {
    if (!next.removals.empty()) seen.push_back(next.removals.front().status);
  });
  (void)container.read(tasks);

  const auto removal = w.run(session->backgroundRemovals().start("photo", "disc", "disc.png", kMainSequence));
  EXPECT_TRUE(w.workspace->hasBackgroundTasks()) << "quitting must not close a workspace under a running removal";
  EXPECT_GE(registry->runningCount(), 1);
  // The run's end is told once its record is written.
  w.until([&] {
    // Waits on what the listener saw, not on the removal itself: the last status must be something
    // other than queued, running or applying, which admits failure too. The empty check comes
    // first because back needs an element.
    return !seen.empty() && seen.back() != BackgroundRemovalStatus::queued &&
           seen.back() != BackgroundRemovalStatus::running && seen.back() != BackgroundRemovalStatus::applying;
  });
  EXPECT_EQ(removal->status, BackgroundRemovalStatus::succeeded) << removal->error.value_or("");
  EXPECT_EQ(seen.back(), BackgroundRemovalStatus::succeeded);
  EXPECT_FALSE(w.workspace->hasBackgroundTasks());
  EXPECT_EQ(registry->runningCount(), 0);
  EXPECT_EQ(container.read(tasks).removals.front().owner.projectName, "A");

  // A finished removal keeps nothing open: evicting A closes its session and its file.
  for (const char* name : {"B", "C", "D"}) (void)w.open(w.project(name, mixAndPhoto()));
  EXPECT_TRUE(session->disposed());
  EXPECT_EQ(registry->entries().size(), 3U) << "only the sessions of B, C and D are left";
  // A second open of the file throws if something still holds it, so getting through here is the
  // check itself.
  auto reopened = w.run(project::ProjectFile::open(w.executor, a.path));
  w.await(reopened->close());
}

}  // namespace
}  // namespace velmor::workspace
