// One save of a leased session (update, delta, append, flush) against writing and flushing the
// same frame bytes; a scan of a long journal with and without its checkpoint against reading the
// file once.

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <velmor_agent/storage/file_session_store.hpp>
#include <velmor_agent/storage/journal.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::agent {
namespace store_bench {
namespace {

// Drives the executor on the calling thread until the task is done, then hands back its result. A
// task still pending after five minutes ends the program, so a hang can't pass for a measurement.
template <class T>
T run(async::ManualExecutor& executor, async::Task<T> task) {
  if (!executor.runUntil([&] { return task.done(); }, std::chrono::minutes(5))) std::abort();
  return task.result();
}

// CPU time of the calling thread alone: time asleep and work on other threads don't count. One
// second and 500,000,000 nanoseconds give 1.5.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

AgentMessage toolMessage(std::int64_t i) {
  MessageFields fields;
  fields.role = MessageRole::tool;
  fields.callId = "call-" + std::to_string(i);
  // The letter changes with the index and wraps after 26, so message 27 is filled with 'b' like
  // message 1.
  fields.text = ToolResult(std::string(10'000, static_cast<char>('a' + i % 26)), false).toJson().dump();
  return AgentMessage(std::move(fields));
}

// The next revision, one 10 KB tool result longer.
SessionSnapshot grow(const SessionSnapshot& s) {
  // This copies the whole history, so the cost of growing rises with the session's length. BM_Save
  // calls grow() after taking its start time, so ui_ms includes that cost.
  std::vector<AgentMessage> history = s.history();
  history.push_back(toolMessage(s.revision() + 1));
  return s.update(SnapshotChanges(Json{{"revision", s.revision() + 1}, {"sequence", s.sequence() + 1}})
                      .history(std::move(history)));
}

// Messages are numbered from 0 to messages - 1, each with its own call id.
SessionSnapshot sessionOf(std::int64_t messages) {
  std::vector<AgentMessage> history;
  for (std::int64_t i = 0; i < messages; ++i) history.push_back(toolMessage(i));
  return SessionSnapshot(SnapshotFields{.id = "s1", .status = RunStatus::running, .history = std::move(history)});
}

void BM_Save(benchmark::State& state) {
  const test_folder::TemporaryFolder folder("velmor-agent-bench");
  async::ManualExecutor executor;
  FileSessionStore store(executor, folder.path());
  // The lease is taken before the first save and released after the last, so the timed saves
  // include no acquiring.
  const SessionLease lease = run(executor, store.acquire("s1"));
  SessionSnapshot current = sessionOf(state.range(0));
  // Stores the starting history outside the timed loop. There is no earlier revision to name yet,
  // hence nullopt; the saves in the loop name the revision they build on.
  run(executor, store.save(current, std::nullopt));
  double uiSeconds = 0;
  for (auto _ : state) {
    const double before = threadCpuSeconds();
    SessionSnapshot next = grow(current);
    // The executor thread's own work, from the update to the save's end (it sleeps while the
    // workers write).
    run(executor, store.save(next, current.revision()));
    uiSeconds += threadCpuSeconds() - before;
    // Must follow the save: the next pass grows this snapshot and passes its revision as the one
    // last stored.
    current = std::move(next);
  }
  // The mean per save in milliseconds: 0.5 s over 200 iterations reads as 2.5.
  state.counters["ui_ms"] = benchmark::Counter(uiSeconds * 1e3 / static_cast<double>(state.iterations()));
  run(executor, store.release("s1", lease));
}
// Each iteration adds a message, so the count is fixed to bound the growth: the run that starts at
// 100 messages ends at 300. Real time is used because this thread sleeps while the workers write,
// and its CPU time would miss that wait.
BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The anchor: the frame of the same delta written and flushed.
void BM_WriteAndFlushFrame(benchmark::State& state) {
  const test_folder::TemporaryFolder folder("velmor-agent-bench");
  const SessionSnapshot base = sessionOf(state.range(0));
  // Built once before the loop, so the timing covers just the write and the flush.
  const std::string frame = journalFrame(journalRecord(&base, grow(base), "AAAAAAAAAAAAAAAAAAAAAAAA"));
  const auto path = folder.path() / "frames";
  // Append mode makes the file grow with each frame. If the open fails, fd is -1 and the first
  // write aborts the run.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (auto _ : state) {
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
    ::fsync(fd);
  }
  ::close(fd);
}
// Same arguments, clock and iteration count as BM_Save, so the rows can be read side by side.
BENCHMARK(BM_WriteAndFlushFrame)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);

// A journal of 10,000 revisions, each one short message longer, checkpointed every 128 as the
// store does.
const std::filesystem::path& longJournal() {
  // Both statics are built on the first call and shared by the benchmarks that follow. The folder
  // is declared first so that it outlives the path and stays on disk until the program exits.
  static const test_folder::TemporaryFolder folder("velmor-agent-bench");
  static const std::filesystem::path journal = [] {
    const auto path = folder.path() / "czE.journal";
    const std::string generation = newJournalGeneration();
    std::string bytes;
    std::optional<SessionSnapshot> previous;
    JournalScan checkpointed;
    SessionSnapshot current(SnapshotFields{.id = "s1", .status = RunStatus::running});
    for (std::int64_t r = 0; r < 10'000; ++r) {
      // Revision 0 is the empty session; every later one adds a single message, so revision 9,999
      // holds 9,999 messages.
      if (r > 0) {
        std::vector<AgentMessage> history = current.history();
        history.emplace_back(r % 2 ? MessageRole::user : MessageRole::assistant,
                             "A short message of the conversation, number " + std::to_string(r) + ".");
        current = current.update(SnapshotChanges(Json{{"revision", r}, {"sequence", r}}).history(std::move(history)));
      }
      // The first record has no predecessor and gets a null base; the others are made against the
      // snapshot before them.
      const std::string frame = journalFrame(journalRecord(previous ? &*previous : nullptr, current, generation));
      // Each hit replaces the one before, and just the last is written out. With an interval of
      // 128 that is revision 9,984 (78 × 128), which leaves 15 later records to scan.
      if (r % FileSessionStore::kCheckpointInterval == 0) {
        // Must run before the frame is appended: bytes.size() is then the offset where this frame
        // starts, and adding frame.size() gives its end. The checksum covers the frame without its
        // header.
        checkpointed = JournalScan{{current},    bytes.size() + frame.size(),
                                   bytes.size(), journalCrc(std::string_view(frame).substr(kJournalHeaderSize)),
                                   generation,   r,
                                   false};
      }
      bytes += frame;
      previous = current;
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the checkpoint for the file is written.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    writeJournalCheckpoint(path, "s1", checkpointed);
    return path;
  }();
  return journal;
}

void BM_ScanLongJournal(benchmark::State& state) {
  const bool useCheckpoint = state.range(0) != 0;
  // Fetched before the loop, so building the journal on first use is not timed.
  const std::filesystem::path& journal = longJournal();
  for (auto _ : state) {
    JournalScan scan = scanJournal(journal, "s1", {.useCheckpoint = useCheckpoint});
    // Both variants must reach the last revision; a scan that stopped early would otherwise look
    // fast.
    if (scan.snapshots.back().revision() != 9'999) std::abort();
    benchmark::DoNotOptimize(scan);
  }
  state.SetLabel(useCheckpoint ? "with checkpoint" : "without checkpoint");
}
BENCHMARK(BM_ScanLongJournal)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The anchor: the journal read once.
void BM_ReadLongJournalOnce(benchmark::State& state) {
  const std::filesystem::path& journal = longJournal();
  for (auto _ : state) {
    std::ifstream in(journal, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(longJournal()));
}
BENCHMARK(BM_ReadLongJournalOnce)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace store_bench
}  // namespace velmor::agent
