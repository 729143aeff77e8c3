// The workspace's hot paths, each beside an anchor run in the same program on the Qt loop:
//   opening a project of 50 timelines of 1,000 elements   vs the same rows selected by sqlite3 (aim <= 4x)
//   importing 1,000 local files                           vs `find DIR -type f -exec stat {} +` (<= 5x),
//                                                           with the longest UI-thread gap of the import
//   streaming 1 GiB of provider content into a file       vs `cp` of the same file (<= 1.3x)
//   the whole provider import (the store's verified copy) vs `cp` (for the note)
//   a snapshot of 10 sessions of 50 subtitle jobs         vs an empty snapshot (< 1 ms)
//   a speed-geometry synchronisation that finds nothing   vs `refreshLayoutGeometry` (<= 1/20)
// The machine may be shared: pin it (taskset -c N) and read the load average printed at the end.
// The 1 GiB rows wait on the disk's writeback of the row run before them; to compare them fairly run
//   --benchmark_filter='cpGigabyte|streamProvider' --benchmark_repetitions=4
//   --benchmark_enable_random_interleaving=true
// and compare the medians.

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <sqlite3.h>

#include "bench_ratios.hpp"
#include "project/workspace_internal.hpp"
#include <velmor/workspace/background_tasks.hpp>
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::workspace {
namespace workspace_bench {
namespace {

namespace fs = std::filesystem;
using namespace timeline;

constexpr int kTimelines = 50;
constexpr int kElements = 1000;
constexpr int kFiles = 1000;
constexpr std::int64_t kProviderBytes = std::int64_t{1} << 30;

// Reads "content://bench/<name>" from the bench folder through this platform's local reader.
class BenchProviderReader final : public integrations::platform::MediaSourceReader {
 public:
  // Keeps its own local reader and folder, and turns each content URI into a path below that
  // folder.
  BenchProviderReader(async::Executor& executor, fs::path folder) : local_(executor), folder_(std::move(folder)) {}
  std::unique_ptr<integrations::platform::MediaSourceStream> openRead(const std::string& uri) override {
    const std::string leaf = uri.substr(std::string("content://bench/").size());
    return local_.openRead((folder_ / leaf.substr(0, leaf.find('?'))).string());
  }

 private:
  integrations::platform::LocalMediaSourceReader local_;
  fs::path folder_;
};

// Builds one sequence with one serial storyline of kElements clips. The ids derive from the
// timeline's, and speedSession() depends on their form: "speed-0-clip-97", "speed-0-sequence".
TimelineDocument longTimeline(const std::string& id, std::int64_t revision = 0) {
  std::vector<ElementId> ids;
  std::vector<ElementDto> elements;
  for (int i = 0; i < kElements; ++i) {
    ids.emplace_back(id + "-clip-" + std::to_string(i));
    elements.emplace_back(ids.back(), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(1, 1)),
                          RationalTime(1, 1),
                          ElementDtoOptions{.mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1)),
                                            .name = "Clip " + std::to_string(i)});
  }
  TimelineDto sequence(SequenceId(id + "-sequence"), TimelineFormat(RationalTime(1, 25)), StorylineId(id + "-primary"),
                       {StorylineDto(StorylineId(id + "-primary"), std::move(ids), TimeDomain::serial)},
                       std::move(elements));
  return TimelineDocument(id, "Timeline " + id, {std::move(sequence)}, SequenceId(id + "-sequence"),
                          {.revision = revision});
}

// The shared ground of all the rows: one Qt loop, one workspace and one temporary folder for every
// file they write. Benchmarks reach it through the `world` pointer.
struct World {
  World() {
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(folder);
    fs::create_directories(folder);
    workspace = std::make_unique<ProjectWorkspace>(
        ProjectWorkspaceOptions{.executor = executor,
                                .messenger = messenger->appEnd(),
                                .names = {"Timeline 1", "Main sequence", "Main storyline"},
                                .configuration = integrations::runtime::ProcessingConfiguration{},
                                .sourceReader = std::make_shared<BenchProviderReader>(executor, folder),
                                .diagnostics = [](const native_bridge::DiagnosticEvent&) {}});
  }
  ~World() {
    // The close is asynchronous and ends on the loop, so it must be awaited before the workspace
    // is destroyed. The messenger follows its user, and the files go last.
    const async::SharedFuture<> closing = workspace->close();
    spin([&] { return closing.isCompleted(); });
    workspace.reset();
    messenger->shutdown();
    fs::remove_all(folder);
  }

  // Runs the loop until `done`; the longest stretch the loop could not turn, in ms.
  double spin(const std::function<bool()>& done) {
    // A timer fires each millisecond while the loop is free, so a longer gap between two ticks is
    // time in which the loop was held up. Ticks at 5, 6 and 40 ms give 34.
    QElapsedTimer clock;
    clock.start();
    double longest = 0;
    qint64 last = clock.elapsed();
    QTimer probe;
    // A 1 ms period needs millisecond accuracy, which Qt's default coarse timer does not promise.
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longest = std::max(longest, static_cast<double>(now - last));
      last = now;
    });
    // The ticks also wake the loop, so `done` is tested again even when no other event arrives.
    probe.start(1);
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return longest;
  }
  // Drives the loop until the task is done, then hands out its result. The measured gap is
  // dropped.
  template <class T>
  T run(async::Task<T> task) {
    spin([&] { return task.done(); });
    return task.result();
  }

  // A project with the given timelines in the bench folder; its path and id.
  std::pair<fs::path, std::string> project(const std::string& name, int timelines) {
    const fs::path path = folder / (name + ".velmor");
    auto file = run(project::ProjectFile::create(executor, path, longTimeline(name + "-0"), name));
    // Timeline 0 comes with the new file, so only the others are saved here; with `timelines` at 1
    // the loop does nothing.
    for (int i = 1; i < timelines; ++i) (void)run(file->saveTimeline(longTimeline(name + "-" + std::to_string(i))));
    const std::string id = file->info().id;
    // Closed before returning, so that the workspace can open the project for itself.
    const async::SharedFuture<> closing = file->close();
    spin([&] { return closing.isCompleted(); });
    return {path, id};
  }

  // QCoreApplication keeps references to argc and argv, so they are members declared before it.
  // The name has 15 characters and its ending zero fills the array exactly.
  int argc = 1;
  char name[16] = "workspace_bench";
  char* argv[2] = {name, nullptr};
  // The order of these members matters: the executor runs on the application's loop, the
  // messenger's callback uses the executor, and the workspace uses both. Destruction goes the
  // other way.
  QCoreApplication application{argc, argv};
  async_qt::QtExecutor executor;
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  // The process id keeps two runs at the same time out of each other's files.
  fs::path folder = fs::temp_directory_path() / ("velmor-workspace-bench-" + std::to_string(::getpid()));
  std::unique_ptr<ProjectWorkspace> workspace;
};

World* world = nullptr;

// ---- Opening 50 timelines -----------------------------------------------------------------------------

std::vector<std::pair<fs::path, std::string>>& longProjects() {
  // Made on the first call, before any timed loop: two projects of 50 timelines with 1,000
  // elements each.
  static std::vector<std::pair<fs::path, std::string>> projects{world->project("long-a", kTimelines),
                                                                world->project("long-b", kTimelines)};
  return projects;
}

void openFiftyTimelines(benchmark::State& state) {
  const auto& projects = longProjects();
  int next = 0;
  // Opens both once untimed and ends on the second. The timed loop begins with the first and
  // alternates, so no iteration opens the project that is already current.
  for (const auto& [path, id] : projects) (void)world->run(world->workspace->open(path, id));
  for (auto _ : state) {
    const auto& [path, id] = projects[static_cast<std::size_t>(next++ % 2)];
    benchmark::DoNotOptimize(world->run(world->workspace->open(path, id)));
  }
}

// The lower bound for an open: reads the rows of all 50 timelines with plain SQLite and builds
// nothing from them. Opening the database, listing the timelines and preparing the statements stay
// outside the timed loop.
void sqliteFiftyTimelines(benchmark::State& state) {
  const auto& [path, id] = longProjects().front();
  sqlite3* db = nullptr;
  // A project is a folder, and its database lies inside. Read-only access is enough for the
  // selects.
  sqlite3_open_v2((path / "project.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<std::string> timelines;
  {
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM timelines ORDER BY pinned DESC, ordinal, id", -1, &list, nullptr);
    // SQLite's text pointer is valid only until the next step, so each id is copied into a string
    // at once.
    while (sqlite3_step(list) == SQLITE_ROW)
      timelines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
  }
  // Each query takes the timeline id as its only parameter, so one loop can bind and run all four.
  // That makes 4 x 50 = 200 runs per iteration.
  const char* queries[] = {
      "SELECT name, revision, default_sequence_id, settings FROM timelines WHERE id = ?1",
      "SELECT id, ordinal, header FROM sequences WHERE timeline_id = ?1 ORDER BY ordinal",
      "SELECT kind, id, ordinal, body FROM timeline_nodes WHERE timeline_id = ?1 ORDER BY sequence_id, kind, ordinal",
      "SELECT id, ordinal, type, version, data FROM payloads WHERE timeline_id = ?1 ORDER BY ordinal"};
  std::vector<sqlite3_stmt*> statements;
  for (const char* sql : queries) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    statements.push_back(statement);
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& timeline : timelines) {
      for (sqlite3_stmt* statement : statements) {
        // SQLITE_STATIC tells SQLite not to copy the text. That holds here because `timeline`
        // lives in the vector until after the reset. Parameters count from 1.
        sqlite3_bind_text(statement, 1, timeline.c_str(), static_cast<int>(timeline.size()), SQLITE_STATIC);
        while (sqlite3_step(statement) == SQLITE_ROW) {
          // Fetching the size and text of each column makes SQLite produce the values and not
          // merely step over the rows.
          for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
            benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
          }
        }
        // A statement must be reset before it can be bound again for the next timeline.
        sqlite3_reset(statement);
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  // sqlite3_close() refuses to close a connection that still has unfinalized statements, so these
  // go first.
  for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  sqlite3_close(db);
}

// ---- Importing 1,000 local files ----------------------------------------------------------------------

fs::path fileFolder(int index) {
  // A folder that exists is taken as complete and used again, so repeated calls with one index
  // write the files only once.
  const fs::path dir = world->folder / ("files-" + std::to_string(index));
  if (fs::exists(dir)) return dir;
  fs::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so the files do not stay open
  // together. The text differs by number, as in "media 7".
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir / ("clip-" + std::to_string(i) + ".mp4")) << "media " << i;
  return dir;
}

void importThousandFiles(benchmark::State& state) {
  int round = 0;
  double longest = 0;
  for (auto _ : state) {
    // Files, project and open are prepared with the clock stopped. Each round has its own folder
    // and a new project, so an import does not meet files from the round before.
    state.PauseTiming();
    const fs::path dir = fileFolder(round);
    std::vector<ExternalMediaFile> files;
    for (int i = 0; i < kFiles; ++i)
      files.emplace_back(
          integrations::platform::LocalMediaFile{(dir / ("clip-" + std::to_string(i) + ".mp4")).string()});
    const auto [path, id] = world->project("imports-" + std::to_string(round++), 1);
    (void)world->run(world->workspace->open(path, id));
    state.ResumeTiming();
    auto importing = world->workspace->importExternalMedia(id, std::move(files));
    // The import is driven through spin() directly and not through run(), because run() drops the
    // gap. The largest one of all rounds is kept.
    longest = std::max(longest, world->spin([&] { return importing.done(); }));
    const MediaImportResult result = importing.result();
    // A partial import would be faster and spoil the ratio, so anything short of all 1,000 files
    // marks the run as failed.
    if (result.added != kFiles) state.SkipWithError("an import failed");
  }
  state.counters["longest_ui_gap_ms"] = longest;
}

void findStatThousandFiles(benchmark::State& state) {
  // Index 1000 lies far from the rounds of importThousandFiles(), which count from 0, so neither
  // benchmark reads the other's folder.
  const fs::path dir = fileFolder(1000);
  // The '+' passes many files to one stat process instead of starting one for each.
  const std::string command = "find '" + dir.string() + "' -type f -exec stat {} + > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}

// ---- 1 GiB of provider content ------------------------------------------------------------------------

const fs::path& providerFile() {
  static const fs::path file = [] {
    const fs::path path = world->folder / "provider.bin";
    std::ofstream out(path, std::ios::binary);
    // One block is 1 MiB, or 131,072 words of 8 bytes, and the loop below writes 1,024 of them to
    // reach 1 GiB.
    std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::int64_t written = 0; written < kProviderBytes; written += std::int64_t{1} << 20) {
      // A xorshift generator: the three steps run from left to right and the last value becomes
      // the word. The content hardly compresses, so a file system cannot shorten the writes. The
      // state must not start at zero, or it would stay zero.
      for (auto& word : block) word = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return path;
  }();
  return file;
}

void streamProviderGigabyte(benchmark::State& state) {
  (void)providerFile();
  // Uses its own reader and worker, so this row times the streaming alone, without the workspace's
  // import around it.
  BenchProviderReader reader(world->executor, world->folder);
  async::Worker files(world->executor, "bench-files");
  const fs::path target = world->folder / "streamed.bin";
  const integrations::platform::ContentMediaFile content{"content://bench/provider.bin", "provider.bin",
                                                         kProviderBytes};
  for (auto _ : state) {
    world->run(streamContent(reader, files, content, target, [] {}));
    // The copy is removed with the clock stopped, so each iteration writes a new file and the disk
    // holds one copy at a time.
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kProviderBytes);
}

void importProviderGigabyte(benchmark::State& state) {
  (void)providerFile();
  const auto [path, id] = world->project("provider", 1);
  (void)world->run(world->workspace->open(path, id));
  int round = 0;
  for (auto _ : state) {
    // The count after '?' gives each round a URI of its own, while the reader cuts it off and
    // serves the same file.
    const std::string uri = "content://bench/provider.bin?" + std::to_string(round++);
    const MediaImportResult result = world->run(world->workspace->importExternalMedia(
        id, {integrations::platform::ContentMediaFile{uri, "provider.mov", kProviderBytes}}));
    if (result.added != 1) state.SkipWithError("the import failed");
  }
  state.SetBytesProcessed(state.iterations() * kProviderBytes);
}

void cpGigabyte(benchmark::State& state) {
  // Building the command also creates the provider file if it is not there yet, before timing
  // starts. The timed part includes starting a shell and cp, which is small beside 1 GiB.
  const std::string command = "cp '" + providerFile().string() + "' '" + (world->folder / "copied.bin").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove(world->folder / "copied.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kProviderBytes);
}

// ---- Background task snapshots ------------------------------------------------------------------------

std::vector<SessionTaskLists> busySessions() {
  // Makes 10 sessions of 50 jobs, each with 20 cues: 500 jobs and 10,000 cues for one snapshot to
  // deal with.
  std::vector<SessionTaskLists> sessions;
  for (int s = 0; s < 10; ++s) {
    SessionTaskLists lists;
    lists.owner.projectId = "project-" + std::to_string(s);
    lists.activeSequence = SequenceId("sequence-1");
    for (int j = 0; j < 50; ++j) {
      const std::string id = std::to_string(s) + "-" + std::to_string(j);
      auto recognition = std::make_shared<editor::EditorTranscriptionTask>();
      recognition->taskId = "recognition-" + id;
      recognition->command = std::make_shared<const editor::StartTranscription>("media-" + id);
      recognition->status = editor::TranscriptionStatus::running;
      // Each cue runs for 900 of its 1,000 units: 0 to 900, 1000 to 1900, and so on, without
      // overlap.
      for (int c = 0; c < 20; ++c) recognition->cues.push_back({c * 1000, c * 1000 + 900, "cue " + std::to_string(c)});
      recognition->progress = native_bridge::ProcessingProgress{.stage = "recognizing", .completed = 3, .total = 9};
      auto job = std::make_shared<editor::SubtitleBackgroundTask>(
          editor::SubtitleBackgroundTask{.id = "job-" + id,
                                         .sequence = SequenceId("sequence-1"),
                                         .name = "Job " + id,
                                         .recognition = recognition,
                                         .targetLanguage = "fr"});
      // The job and the transcription list share one recognition object, so the snapshot meets the
      // same task by two ways.
      lists.jobs.push_back(job);
      lists.transcriptions.push_back(recognition);
    }
    sessions.push_back(std::move(lists));
  }
  return sessions;
}

void snapshotTenByFifty(benchmark::State& state) {
  // The input is built once before the loop, so only the snapshot is timed.
  const std::vector<SessionTaskLists> sessions = busySessions();
  StandaloneSubtitleJobs standalone;
  for (auto _ : state) benchmark::DoNotOptimize(backgroundTasksSnapshot(sessions, standalone));
}

void snapshotEmpty(benchmark::State& state) {
  StandaloneSubtitleJobs standalone;
  for (auto _ : state) benchmark::DoNotOptimize(backgroundTasksSnapshot({}, standalone));
}

// ---- Speed geometry -------------------------------------------------------------------------------------

std::shared_ptr<EditorTimelineSession>& speedSession() {
  // Opened once and shared by both speed rows, so they measure the same session with the same ten
  // speed clips.
  static std::shared_ptr<EditorTimelineSession> session = [] {
    const auto [path, id] = world->project("speed", 1);
    (void)world->run(world->workspace->open(path, id));
    // The document is taken from the workspace's cache and dereferenced directly, so the project
    // must have been opened just before.
    auto opened =
        world->run(world->workspace->openTimelineSession(id, *world->workspace->cachedTimelineDocument(id, "speed-0")));
    const SequenceId sequence("speed-0-sequence");
    (void)opened->view(sequence);
    // Steps of 97 spread ten clips over the timeline, from 0 to 873, within its 1,000 elements.
    for (int i = 0; i < 10; ++i)
      opened->setCustomSpeedEnabled(sequence, ElementId("speed-0-clip-" + std::to_string(i * 97)), true);
    return opened;
  }();
  return session;
}

void unchangedSpeedSync(benchmark::State& state) {
  EditorTimelineSession& session = *speedSession();
  TimelineViewController& view = session.view(SequenceId("speed-0-sequence"));
  // Announces a viewport change although nothing has moved, so the listeners do their check and
  // find no work.
  for (auto _ : state) view.viewportChanges().notifyListeners();
}

void refreshSequenceLayout(benchmark::State& state) {
  EditorTimelineSession& session = *speedSession();
  for (auto _ : state) benchmark::DoNotOptimize(session.refreshLayoutGeometry(SequenceId("speed-0-sequence")));
}

// The fixed counts and the real time become part of the names that main looks up. Rows without
// them find their own count and keep the plain function name.
BENCHMARK(sqliteFiftyTimelines)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(openFiftyTimelines)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(findStatThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(importThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Few iterations, since each one writes at least 1 GiB.
BENCHMARK(cpGigabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(streamProviderGigabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(importProviderGigabyte)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(snapshotEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(snapshotTenByFifty)->Unit(benchmark::kMicrosecond);
BENCHMARK(refreshSequenceLayout)->Unit(benchmark::kMicrosecond);
BENCHMARK(unchangedSpeedSync)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace workspace_bench
}  // namespace velmor::workspace

int main(int argc, char** argv) {
  using velmor::integrations::runtime::bench::runWithRatios;
  // Built before any benchmark runs, because it holds the QCoreApplication and the loop that they
  // all need.
  velmor::workspace::workspace_bench::World world;
  velmor::workspace::workspace_bench::world = &world;
  // The names must match the registered ones exactly, with their iteration counts. cpGigabyte
  // serves as the anchor twice: for the bare stream and for the whole import.
  const int status = runWithRatios(
      argc, argv,
      {{"openFiftyTimelines/iterations:6/real_time", "sqliteFiftyTimelines/iterations:6/real_time", "<= 4x"},
       {"importThousandFiles/iterations:5/real_time", "findStatThousandFiles/iterations:5/real_time", "<= 5x"},
       {"streamProviderGigabyte/iterations:3/real_time", "cpGigabyte/iterations:3/real_time", "<= 1.3x"},
       {"importProviderGigabyte/iterations:2/real_time", "cpGigabyte/iterations:3/real_time", "(whole import)"},
       {"snapshotTenByFifty", "snapshotEmpty", "< 1 ms absolute"},
       {"unchangedSpeedSync", "refreshSequenceLayout", "<= 0.05x"}});
  // The session is a function static and would outlive the world, so it is released here while its
  // workspace still exists. If a filter left out both speed rows, this call is the one that
  // creates it, so it must come before `world` is cleared.
  velmor::workspace::workspace_bench::speedSession().reset();
  velmor::workspace::workspace_bench::world = nullptr;
  return status;
}
