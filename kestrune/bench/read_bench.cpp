// A 1 GiB read through FileReadSession against `cat file > /dev/null` (the anchor) on the same
// file, a sparse one so that both read the page cache rather than the disk. Figures: the
// throughput ratio.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <benchmark/benchmark.h>
#include <kestrune/file_read_session.hpp>

#include <velmor_async_qt/qt_executor.hpp>

namespace read_bench {
namespace {

namespace fs = std::filesystem;
// 1 << 30 is 1,073,741,824 bytes, which the session delivers as 16,384 chunks of 65,536 when every
// read is full.
constexpr std::int64_t kBytes = std::int64_t{1} << 30;

// QCoreApplication keeps references to argc and argv, so both are statics. The object is never
// deleted, which keeps it out of static destruction at exit.
QCoreApplication& benchApplication() {
  static int argc = 1;
  static char name[] = "read_bench";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

const fs::path& gigabyte() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("kestrune-read-bench-" + std::to_string(::getpid()));
    fs::remove(p);
    {
      // resize_file needs an existing file, so an empty one is made first.
      std::FILE* f = std::fopen(p.c_str(), "wb");
      std::fclose(f);
    }
    fs::resize_file(p, kBytes);
    std::atexit([] { fs::remove(gigabyte()); });
    return p;
  }();
  return path;
}

void BM_Cat(benchmark::State& state) {
  const std::string command = "cat '" + gigabyte().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
// The work runs in a child process, so wall time is measured; this process's CPU time would miss
// it.
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileReadSession(benchmark::State& state) {
  benchApplication();
  velmor::async_qt::QtExecutor executor;
  for (auto _ : state) {
    // A session can be listened to once, so every iteration makes its own.
    kestrune::FileReadSession session(gigabyte().string());
    std::int64_t bytes = 0;
    bool done = false;
    session.listen({.onData = [&](kestrune::Chunk chunk) { bytes += static_cast<std::int64_t>(chunk.size()); },
                    .onError = {},
                    .onDone = [&] { done = true; }});
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    // onDone also follows a failed read, so the loop above ends either way and the missing bytes
    // show the failure here.
    if (bytes != kBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_FileReadSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace read_bench
