// Opening a 100,000-clip timeline from its project database file for editing (a fresh connection,
// every stored row read and checked, the bodies decoded and the kernel built), in a warm process
// and as the first open of a new process, against the anchor: nlohmann::json::parse of the same
// stored row texts, likewise warm and in a new process.
//
// A new process is this program run again with "--first-open <database>" or "--first-parse
// <database>"; it prints the nanoseconds of its one timed step and exits. "--make-project <folder>"
// stores the project in a new folder and keeps it, for profiling those two modes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../velmor_timeline/bench/large_timeline.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_base/json.hpp>
#include <velmor_project/persistence/database.hpp>
#include <velmor_project/persistence/timeline_repository.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

extern char** environ;

namespace timeline_open_bench {
namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kClips = 100'000;
constexpr const char* kTimelineId = "timeline";

template <class T>
T finish(async::ManualExecutor& executor, async::Task<T> task) {
  if (!executor.runUntil([&] { return task.done(); }, std::chrono::minutes(10))) {
    throw std::runtime_error("task did not finish");
  }
  return task.result();
}

project::TimelineDocument largeDocument() {
  std::vector<project::PayloadDocument> payloads;
  for (int i = 0; i < 500; ++i) {
    payloads.emplace_back("media-" + std::to_string(i), "video", project::Json{{"clip", i}});
  }
  return project::TimelineDocument(kTimelineId, "Large", {timeline::largeTimeline(kClips)},
                                   timeline::SequenceId("sequence"), {.payloads = std::move(payloads)});
}

// The project made once per run of the parent program, removed when it ends.
class StoredProject {
 public:
  StoredProject() { make(folder_.path()); }
  static void make(const std::filesystem::path& folder) {
    async::ManualExecutor executor;
    auto file = finish(executor, project::ProjectFile::create(executor, folder / "p.velmor", largeDocument(), "B"));
    const auto closing = file->close();
    executor.runUntil([&] { return closing.isCompleted(); }, std::chrono::minutes(1));
  }
  StoredProject(const StoredProject&) = delete;
  StoredProject& operator=(const StoredProject&) = delete;

  [[nodiscard]] std::filesystem::path database() const { return folder_ / "p.velmor" / project::kDatabaseFileName; }

 private:
  test_folder::TemporaryFolder folder_{"velmor-open-bench"};
};

const StoredProject& storedProject() {
  static const StoredProject project;
  return project;
}

// One open for editing from the file; the result is released after the clock stops. With `check`,
// the opened kernel must equal the saved timeline.
std::chrono::nanoseconds openOnce(const std::filesystem::path& database, bool check = false) {
  async::ManualExecutor executor;
  const auto start = Clock::now();
  project::ProjectDatabase db(project::openProjectConnection(executor, database), false);
  project::TimelineRepository repository(db);
  project::LoadedTimeline loaded = finish(executor, repository.loadForEditing(kTimelineId));
  const auto elapsed = Clock::now() - start;
  if (loaded.kernels.size() != 1) throw std::runtime_error("no kernel");
  if (check && !loaded.kernels[0]->matchesDto(timeline::largeTimeline(kClips))) {
    throw std::runtime_error("the opened timeline differs from the saved one");
  }
  auto closing = db.close();
  executor.runUntil([&] { return closing.done(); });
  return elapsed;
}

// The stored header and entity body texts of the timeline, as the load reads them.
std::vector<std::string> storedTexts(const std::filesystem::path& database) {
  async::ManualExecutor executor;
  project::ProjectDatabase db(project::openProjectConnection(executor, database), false);
  std::vector<std::string> texts;
  for (const char* sql : {"SELECT header AS text FROM sequences", "SELECT body AS text FROM timeline_nodes"}) {
    const project::CompactResult rows = finish(executor, db.query(sql));
    for (const project::CompactRow row : rows) texts.push_back(std::get<std::string>(row["text"]));
  }
  auto closing = db.close();
  executor.runUntil([&] { return closing.done(); });
  return texts;
}

std::chrono::nanoseconds parseOnce(const std::vector<std::string>& texts) {
  const auto start = Clock::now();
  for (const std::string& text : texts) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  return Clock::now() - start;
}

// Runs this program again in the given mode and reads the nanoseconds it prints.
std::chrono::nanoseconds inNewProcess(const char* mode) {
  int pipe[2];
  if (::pipe(pipe) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  const std::string database = storedProject().database().native();
  std::string program = std::filesystem::read_symlink("/proc/self/exe").native();
  std::string flag = mode;
  char* argv[] = {program.data(), flag.data(), const_cast<char*>(database.c_str()), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed");
  std::string output;
  char buffer[64];
  for (ssize_t n = 0; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) throw std::runtime_error("child failed");
  return std::chrono::nanoseconds(std::stoll(output));
}

void report(benchmark::State& state, std::chrono::nanoseconds elapsed) {
  state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
}

void BM_OpenWarm(benchmark::State& state) {
  const auto database = storedProject().database();
  (void)openOnce(database, true);  // this process has opened before
  for (auto _ : state) report(state, openOnce(database));
  state.SetItemsProcessed(state.iterations() * kClips);
}

void BM_OpenFirstInProcess(benchmark::State& state) {
  (void)storedProject();
  for (auto _ : state) report(state, inNewProcess("--first-open"));
  state.SetItemsProcessed(state.iterations() * kClips);
}

// Anchor: parsing the same row texts, the texts already in memory.
void BM_ParseRowsWarm(benchmark::State& state) {
  const std::vector<std::string> texts = storedTexts(storedProject().database());
  (void)parseOnce(texts);
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  for (auto _ : state) report(state, parseOnce(texts));
  state.counters["rows"] = static_cast<double>(texts.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ParseRowsFirstInProcess(benchmark::State& state) {
  (void)storedProject();
  for (auto _ : state) report(state, inNewProcess("--first-parse"));
}

BENCHMARK(BM_ParseRowsWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseRowsFirstInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenFirstInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace timeline_open_bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make-project") == 0) {
    timeline_open_bench::StoredProject::make(argv[2]);
    return 0;
  }
  if (argc == 3 && (std::strcmp(argv[1], "--first-open") == 0 || std::strcmp(argv[1], "--first-parse") == 0)) {
    const std::filesystem::path database = argv[2];
    std::chrono::nanoseconds elapsed{};
    if (std::strcmp(argv[1], "--first-open") == 0) {
      elapsed = timeline_open_bench::openOnce(database);
    } else {
      const std::vector<std::string> texts = timeline_open_bench::storedTexts(database);
      elapsed = timeline_open_bench::parseOnce(texts);
    }
    std::printf("%lld\n", static_cast<long long>(elapsed.count()));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
