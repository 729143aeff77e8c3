// The diagnostics' hot paths against their anchors:
//   record of a 1 KiB event map            vs  ordered_json::dump of the same map   (aim <= 3x)
//   text of a trigger-free 8 KiB text      vs  memmem for the six triggers          (aim <= 3x)
//   a batch append of 32 records of 1 KiB  vs  write(2) of the same bytes to the same files (aim >= 0.8x)

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "store/store_files.hpp"
#include <velmor/diagnostics/diagnostic_redactor.hpp>
#include <velmor/diagnostics/diagnostic_store.hpp>
#include <velmor_async/manual_executor.hpp>

namespace diagnostics_bench {
namespace {

namespace fs = std::filesystem;
using velmor::diagnostics::DiagnosticRedactor;
using velmor::diagnostics::DiagnosticValue;

// Shared by the record benchmark and its dump anchor, so both handle identical data.
DiagnosticValue eventMap() {
  DiagnosticValue record = DiagnosticValue::object();
  record["version"] = 1;
  record["at"] = "2026-12-16T20:45:01.123Z";
  record["sessionId"] = "6f1c2a9e-0d4b-4c1e-9a8f-1b2c3d4e5f60";
  record["environment"] = {{"platform", "linux"},     {"osVersion", "Linux 6.1.0 (Debian GNU/Linux 12)"},
                           {"quillVersion", "6.4.2"}, {"buildMode", "release"},
                           {"appVersion", "0.1.3+4"}, {"appBuild", "4"}};
  record["level"] = "info";
  record["component"] = "preview";
  record["operation"] = "renderFrame";
  DiagnosticValue context = DiagnosticValue::object();
  for (int i = 0; i < 12; ++i) context["field" + std::to_string(i)] = "value of the field number " + std::to_string(i);
  context["timings"] = DiagnosticValue::array();
  for (int i = 0; i < 40; ++i) context["timings"].push_back(i * 137);
  record["context"] = context;
  return record;
}

// Contains none of the six triggers, so a search has to scan to the end. The phrase is 77
// characters long: 107 copies give 8,239, which are then cut to 8,192.
std::string triggerFreeText() {
  const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  std::string text;
  while (text.size() < 8192) text += words;
  text.resize(8192);
  return text;
}

// The process id keeps parallel runs apart, and the name keeps the benchmarks apart, so each can
// remove its own folder at the end.
fs::path benchFolder(const char* name) {
  const fs::path folder = fs::temp_directory_path() / ("velmor-diagnostics-bench-" + std::to_string(::getpid())) / name;
  fs::create_directories(folder);
  return folder;
}

void recordEvent(benchmark::State& state) {
  velmor::async::ManualExecutor executor;
  const fs::path folder = benchFolder("record");
  velmor::diagnostics::DiagnosticStore store(executor, folder);
  const DiagnosticValue map = eventMap();
  std::size_t recorded = 0;
  for (auto _ : state) {
    store.record(map);
    // The executor is driven by hand, so work that recording leaves to it runs here, with the
    // clock paused. Draining after every 32 records also keeps the pending queue short.
    if (++recorded % 32 == 0) {
      state.PauseTiming();
      executor.runUntil([&] { return store.pendingCount() == 0; });
      state.ResumeTiming();
    }
  }
  state.counters["bytes"] = static_cast<double>(map.dump().size());
  // Reported because a dropped record may cost less than a kept one; the timing should be read
  // together with this count.
  state.counters["dropped"] = static_cast<double>(store.counters().dropped);
  fs::remove_all(folder);
}
BENCHMARK(recordEvent);

void dumpEventAnchor(benchmark::State& state) {
  const DiagnosticValue map = eventMap();
  for (auto _ : state) benchmark::DoNotOptimize(map.dump());
}
BENCHMARK(dumpEventAnchor);

// The redactor is built before the loop, so its setup is not timed.
void redactTriggerFreeText(benchmark::State& state) {
  const DiagnosticRedactor redactor;
  const std::string text = triggerFreeText();
  for (auto _ : state) benchmark::DoNotOptimize(redactor.text(text));
}
BENCHMARK(redactTriggerFreeText);

void searchTriggersAnchor(benchmark::State& state) {
  const std::string text = triggerFreeText();
  // Each trigger gets its own pass even where one contains another, as with the colon. No pass
  // finds a match, so an iteration covers 6 * 8,192 = 49,152 bytes.
  const char* triggers[] = {"bearer", "sk-", ":", "://", "/", "@"};
  for (auto _ : state) {
    for (const char* trigger : triggers) {
      benchmark::DoNotOptimize(memmem(text.data(), text.size(), trigger, std::strlen(trigger)));
    }
  }
}
BENCHMARK(searchTriggersAnchor);

// Each record is 1,023 characters plus a newline, so a batch holds exactly 32 * 1,024 = 32,768
// bytes. The byte totals reported by the append benchmark and its anchor depend on that size.
velmor::diagnostics::detail::RecordBatch batchOf32() {
  velmor::diagnostics::detail::RecordBatch batch;
  for (int i = 0; i < 32; ++i) batch.push_back({DiagnosticValue::object(), std::string(1023, 'r') + "\n", false});
  return batch;
}

void appendBatch(benchmark::State& state) {
  const fs::path folder = benchFolder("append");
  // Built once outside the loop, so only the append itself is timed.
  const auto batch = batchOf32();
  velmor::diagnostics::detail::EventLog log(folder, {});
  for (auto _ : state) benchmark::DoNotOptimize(log.append(batch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * 1024);
  fs::remove_all(folder);
}
BENCHMARK(appendBatch);

void writeAnchor(benchmark::State& state) {
  const fs::path folder = benchFolder("write");
  auto name = [&folder](int i) { return (folder / ("events-" + std::to_string(i) + ".jsonl")).string(); };
  const std::string current = name(0);
  // The records are joined beforehand, so the anchor issues a single write per iteration.
  std::string bytes;
  for (const auto& record : batchOf32()) bytes += record.bytes;
  // Tracks the size of the current file without asking the file system. Sixteen batches of 32,768
  // bytes fill 524,288 exactly, which is still allowed; the seventeenth triggers the renaming.
  std::size_t length = 0;
  for (auto _ : state) {
    // The same files as the log's: five generations of at most 512 KiB, renamed in turn.
    if (length + bytes.size() > 524'288) {
      ::unlink(name(4).c_str());
      // Goes from the oldest file to the newest, so each target name has already been vacated. In
      // ascending order, events-0 would replace events-1 before that was moved on. Early on some
      // generations do not exist yet, and their renames fail without effect.
      for (int i = 3; i >= 0; --i) ::rename(name(i).c_str(), name(i + 1).c_str());
      length = 0;
    }
    // Opened in every iteration, so open and close are part of the timed cost. O_CREAT makes a new
    // events-0 after the old one was renamed.
    const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
    length += bytes.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * 1024);
  fs::remove_all(folder);
}
BENCHMARK(writeAnchor);

}  // namespace
}  // namespace diagnostics_bench
