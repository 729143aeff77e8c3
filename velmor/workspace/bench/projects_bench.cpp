// The projects notifier's hot paths, each beside an anchor run in the same program on the Qt loop:
//   Projects.open of a project of 50 timelines of 1,000 elements  vs ProjectWorkspace.open of it (aim <= 1.3x)
//   a tab switch to a prepared timeline, press to shown           vs one that loads (aim >= 10x faster,
//                                                                    inside one 60 Hz frame)
//   a preview registry hit (`prepare` of a cached key)            vs an unordered_map lookup (aim <= 3x)
// The machine may be shared: pin it (taskset -c N) and read the load average printed at the end.

#include <unistd.h>
#include <unordered_map>
#include <variant>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include "bench_ratios.hpp"
#include "loopback_runtime_plugin.hpp"
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::workspace {
namespace projects_bench {
namespace {

namespace fs = std::filesystem;
using namespace timeline;

constexpr int kTimelines = 50;
constexpr int kElements = 1000;

// Builds one sequence with one serial storyline of kElements clips. All ids derive from the
// timeline's, such as "c-0-clip-7" and "c-0-sequence", so they stay distinct between the timelines
// of a project.
TimelineDocument longTimeline(const std::string& id) {
  std::vector<ElementId> ids;
  std::vector<ElementDto> elements;
  for (int i = 0; i < kElements; ++i) {
    ids.emplace_back(id + "-clip-" + std::to_string(i));
    elements.emplace_back(ids.back(), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(1, 1)),
                          RationalTime(1, 1),
                          ElementDtoOptions{.mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1)),
                                            .name = "Clip " + std::to_string(i)});
  }
  // The elements hold their own copies of the ids, so the list can be moved into the storyline
  // here.
  TimelineDto sequence(SequenceId(id + "-sequence"), TimelineFormat(RationalTime(1, 25)), StorylineId(id + "-primary"),
                       {StorylineDto(StorylineId(id + "-primary"), std::move(ids), TimeDomain::serial)},
                       std::move(elements));
  return TimelineDocument(id, "Timeline " + id, {std::move(sequence)}, SequenceId(id + "-sequence"));
}

// Everything the benchmarks share: the Qt loop, a provider container for the projects notifier and
// a plain ProjectWorkspace as the anchor, with all their files in one temporary folder. Members
// are initialised before the constructor's body runs, so the body can already use the folder, the
// executor and the messenger.
struct ProjectsWorld {
  ProjectsWorld() {
    // An earlier process with the same id may have left its folder behind.
    fs::remove_all(folder);
    fs::create_directories(folder / "settings");
    std::vector<providers::Override> overrides = projectsOverrides();
    // The settings database lives in the bench folder, so a run does not touch the user's own
    // settings. It closes when the container disposes the provider.
    overrides.push_back(persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
      auto database = std::make_shared<persistence::AppDatabase>(
          ref.container().executor(), persistence::appDatabaseFileOpener(folder / "settings"));
      ref.onDispose([database] { database->closeNow(); });
      return database;
    }));
    overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&messenger->appEnd()));
    container = std::make_unique<providers::ProviderContainer>(executor, std::move(overrides));
    // The resource location also lies in the bench folder, and finish() removes it with the rest.
    run(container->read(persistence::resourceLocationSettingsRepositoryProvider)->save((folder / "res").string()));
    // The anchor shares the executor and the messenger with the container, so both sides of a
    // ratio run on the same loop.
    anchor = std::make_unique<ProjectWorkspace>(
        ProjectWorkspaceOptions{.executor = executor,
                                .messenger = messenger->appEnd(),
                                .names = {"Timeline 1", "Main sequence", "Main storyline"},
                                .configuration = integrations::runtime::ProcessingConfiguration{},
                                .diagnostics = [](const native_bridge::DiagnosticEvent&) {}});
  }
  ~ProjectsWorld();
  // Closing is asynchronous and ends on the loop, so each close is awaited before its owner is
  // destroyed. The messenger shuts down after both of its users are gone, and the files are
  // deleted last.
  void finish() {
    const async::SharedFuture<> closing = anchor->close();
    spin([&] { return closing.isCompleted(); });
    anchor.reset();
    auto closingProjects = container->notifier(projectsProvider).closeWorkspace();
    spin([&] { return closingProjects.done(); });
    container.reset();
    messenger->shutdown();
    fs::remove_all(folder);
  }
  // WaitForMoreEvents sleeps until an event arrives, so `done` must become true through something
  // that wakes this loop. It is tested first, so a condition that already holds returns at once.
  void spin(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  template <class T>
  T run(async::Task<T> task) {
    spin([&] { return task.done(); });
    return task.result();
  }
  // Writes timelines `name`-0 to `name`-49 and returns the project's path and id. The file is
  // closed before the return, so that a workspace can take the writer lock.
  std::pair<fs::path, std::string> project(const std::string& name) {
    const fs::path path = folder / (name + ".velmor");
    auto file = run(project::ProjectFile::create(executor, path, longTimeline(name + "-0"), name));
    for (int i = 1; i < kTimelines; ++i) (void)run(file->saveTimeline(longTimeline(name + "-" + std::to_string(i))));
    const std::string id = file->info().id;
    const async::SharedFuture<> closing = file->close();
    spin([&] { return closing.isCompleted(); });
    return {path, id};
  }
  // Waits for the notifier's first load, which would otherwise fall into a benchmark's first timed
  // call.
  Projects& projects() {
    Projects& notifier = container->notifier(projectsProvider);
    (void)run(notifier.loadedState());
    return notifier;
  }

  // These are members because QCoreApplication keeps references to argc and argv. They stand
  // before `application`, and `application` before the executor, since members are built in this
  // order and destroyed in reverse.
  int argc = 1;
  char name[16] = "projects_bench";
  char* argv[2] = {name, nullptr};
  QCoreApplication application{argc, argv};
  async_qt::QtExecutor executor;
  // Jobs of the messenger are posted to the executor, so they run on the Qt loop whichever thread
  // hands them over.
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  fs::path folder = fs::temp_directory_path() / ("velmor-projects-bench-" + std::to_string(::getpid()));
  std::unique_ptr<providers::ProviderContainer> container;
  std::unique_ptr<ProjectWorkspace> anchor;
};

// Set by main before the benchmarks run, since they are plain functions and cannot take it as a
// parameter.
ProjectsWorld* world = nullptr;
struct RegistryWorld;
void closeRegistry();

// Two projects for the anchor's workspace and two of their own for the projects, so neither holds
// the other's writer lock.
std::vector<std::pair<fs::path, std::string>>& longProjects() {
  // Written on the first call, which each benchmark makes before its timed loop: 4 projects of 50
  // timelines of 1,000 elements, 200,000 elements in all.
  static std::vector<std::pair<fs::path, std::string>> projects{world->project("a"), world->project("b"),
                                                                world->project("c"), world->project("d")};
  return projects;
}

void workspaceOpen(benchmark::State& state) {
  const auto& projects = longProjects();
  int next = 0;
  // Both projects are opened once untimed, ending on "b". The timed loop starts with "a" and
  // alternates, so each open changes the project and none repeats the current one.
  for (int i = 0; i < 2; ++i) (void)world->run(world->anchor->open(projects[i].first, projects[i].second));
  for (auto _ : state) {
    const auto& [path, id] = projects[static_cast<std::size_t>(next++ % 2)];
    benchmark::DoNotOptimize(world->run(world->anchor->open(path, id)));
  }
}

void projectsOpen(benchmark::State& state) {
  const auto& projects = longProjects();
  Projects& notifier = world->projects();
  int next = 0;
  // The same alternation as in workspaceOpen(), on projects 2 and 3: "c" and "d".
  for (int i = 2; i < 4; ++i)
    (void)world->run(notifier.open(projects[i].first.string(), {.expectedId = projects[i].second}));
  for (auto _ : state) {
    const auto& [path, id] = projects[static_cast<std::size_t>(2 + next++ % 2)];
    if (!world->run(notifier.open(path.string(), {.expectedId = id}))) state.SkipWithError("the open failed");
  }
}

// Press to shown: the call, then the loop until the state shows the timeline. The store of the
// last opened timeline that follows is not timed.
void switchTo(Projects& notifier, const std::string& projectId, const std::string& timelineId,
              benchmark::State* timing = nullptr) {
  auto switching = notifier.openTimeline(projectId, timelineId);
  world->spin([&] {
    // The state is fetched again on each turn, as a new one may have replaced it. The switch
    // counts as shown when the wanted timeline is in place and none is still opening.
    const ProjectState* s = notifier.current();
    return s->timeline && s->timeline->id() == timelineId && !s->openingTimelineId;
  });
  // The rest of the task runs with the clock stopped, but it is still awaited so that it cannot
  // overlap the next switch.
  if (timing != nullptr) timing->PauseTiming();
  (void)world->run(std::move(switching));
  if (timing != nullptr) timing->ResumeTiming();
}

void slowTabSwitch(benchmark::State& state) {
  const auto& [path, id] = longProjects()[2];
  Projects& notifier = world->projects();
  (void)world->run(notifier.open(path.string(), {.expectedId = id, .timelineId = "c-0"}));
  int next = 1;
  // Starts at "c-1" because the open above already shows "c-0". 48 iterations end at "c-48".
  for (auto _ : state) switchTo(notifier, id, "c-" + std::to_string(next++), &state);  // each loads once
}

void fastTabSwitch(benchmark::State& state) {
  const auto& [path, id] = longProjects()[2];
  Projects& notifier = world->projects();
  (void)world->run(notifier.open(path.string(), {.expectedId = id}));
  // Visits both timelines before timing, so the loop only returns to timelines seen before. It
  // ends on "c-2" and the loop begins with "c-1", so each pass is a real switch.
  switchTo(notifier, id, "c-1");
  switchTo(notifier, id, "c-2");
  int next = 0;
  for (auto _ : state) switchTo(notifier, id, next++ % 2 == 0 ? "c-1" : "c-2", &state);
}

// Four controllers over the engine, made once for every run, then hits on one of them.
struct RegistryWorld {
  RegistryWorld() {
    // Uses the anchor's first project, whose timelines are named "a-0" to "a-3" here.
    const auto& [path, id] = longProjects()[0];
    projectId = id;
    (void)world->run(world->anchor->open(path, id));
    for (int i = 0; i < 4; ++i) {
      const std::string timeline = "a-" + std::to_string(i);
      const TimelineDocument document = world->run(world->anchor->loadTimeline(id, timeline));
      sessions.push_back(world->run(world->anchor->openTimelineSession(id, document)));
      auto prepared = registry.prepare({id, timeline}, sessions.back());
      // prepare() may answer with a future instead of a finished result. Waiting for it here means
      // that the timed calls find the key ready.
      if (auto* pending = std::get_if<async::SharedFuture<PreviewControllerRegistry::Controller>>(&prepared)) {
        world->spin([&] { return pending->isCompleted(); });
      }
    }
  }
  // The plugin serves the platform end of the messenger while the registry talks from the app end.
  // It is declared before the registry and the sessions, so it outlives both.
  native_bridge::testing::LoopbackRuntimePlugin plugin{
      world->messenger->platformEnd(), world->executor,
      native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)};
  PreviewControllerRegistry registry{native_bridge::VelmorRuntime(world->messenger->appEnd()), world->executor};
  std::string projectId;
  std::vector<std::shared_ptr<EditorTimelineSession>> sessions;
};
std::unique_ptr<RegistryWorld> registryWorld;

void registryHit(benchmark::State& state) {
  // The library calls a benchmark without a fixed iteration count several times to find one, so
  // the controllers are kept between calls. The key and the session must name the same timeline,
  // here number 2.
  if (!registryWorld) registryWorld = std::make_unique<RegistryWorld>();
  const PreviewKey key{registryWorld->projectId, "a-2"};
  for (auto _ : state) benchmark::DoNotOptimize(registryWorld->registry.prepare(key, registryWorld->sessions[2]));
}

void unorderedMapHit(benchmark::State& state) {
  std::unordered_map<std::string, std::shared_ptr<int>> controllers;
  // Holds as many entries as the registry, under project id, newline and timeline id. The values
  // are null because only the lookup is timed.
  for (int i = 0; i < 4; ++i) controllers.emplace(longProjects()[0].second + "\n" + "a-" + std::to_string(i), nullptr);
  const std::string key = longProjects()[0].second + "\n" + "a-2";
  for (auto _ : state) benchmark::DoNotOptimize(controllers.find(key));
}

void closeRegistry() {
  // Nothing was made if a filter left registryHit() out.
  if (!registryWorld) return;
  registryWorld->registry.dispose();
  // The controllers' closes end on the loop before the sessions go.
  QElapsedTimer clock;
  clock.start();
  QTimer tick;
  // The tick wakes the loop every 10 ms. Without it spin() could sleep past the 500 ms, since the
  // passing of time is not an event.
  tick.start(10);
  world->spin([&] { return clock.elapsed() > 500; });
  registryWorld.reset();
}

ProjectsWorld::~ProjectsWorld() {
  // The registry goes first: its sessions were opened by the anchor, which finish() closes.
  closeRegistry();
  finish();
}

// Real time is measured because a waiting loop uses little CPU time while other threads work. The
// unit does not enter a benchmark's name, but the fixed count and the real time do, as in
// "projectsOpen/iterations:6/real_time".
BENCHMARK(workspaceOpen)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(projectsOpen)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
// kTimelines - 2 = 48 switches. Beyond 49 the loop would ask for "c-50", which the project does
// not have, and switchTo() would wait for it without end.
BENCHMARK(slowTabSwitch)->Unit(benchmark::kMicrosecond)->Iterations(kTimelines - 2)->UseRealTime();
BENCHMARK(fastTabSwitch)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(unorderedMapHit)->Unit(benchmark::kNanosecond);
BENCHMARK(registryHit)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace projects_bench
}  // namespace velmor::workspace

int main(int argc, char** argv) {
  using velmor::integrations::runtime::bench::runWithRatios;
  velmor::workspace::projects_bench::ProjectsWorld world;
  velmor::workspace::projects_bench::world = &world;
  // Each row pairs a benchmark with its anchor by full name, so a changed iteration count above
  // must be changed here too; the 48 is kTimelines - 2.
  const int status = runWithRatios(
      argc, argv,
      {{"projectsOpen/iterations:6/real_time", "workspaceOpen/iterations:6/real_time", "<= 1.3x"},
       {"fastTabSwitch/iterations:200/real_time", "slowTabSwitch/iterations:48/real_time", "<= 0.1x, < 16.7 ms"},
       {"registryHit", "unorderedMapHit", "<= 3x"}});
  velmor::workspace::projects_bench::world = nullptr;
  return status;
}
