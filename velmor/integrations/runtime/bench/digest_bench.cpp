// The digest of a 2 GB movie as the export publication computes it (SHA-256 in 1 MiB chunks on its
// file worker) against the `sha256sum` command on the same file (aim: at least 0.8 of its speed).

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "bench_ratios.hpp"
#include "process.hpp"
#include <velmor/integrations/runtime/export_publication.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::integrations::runtime {
namespace {

namespace fs = std::filesystem;

// Writes the file on the first call and returns the same path afterwards. The call in main comes
// before the benchmarks, so the writing is not part of a measured time.
const fs::path& largeFile() {
  static const fs::path file = [] {
    const fs::path path = fs::temp_directory_path() / ("velmor-digest-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761U) >> 13);
    for (int i = 0; i < 2048; ++i) {
      // Each round changes one more byte and keeps the earlier changes, so successive blocks
      // differ. The 2048 blocks of 1 MiB make 2 GiB.
      block[static_cast<std::size_t>(i)] ^= 0x5A;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // The stream is closed as the lambda returns, so the file is written out before a caller gets
    // its path.
    return path;
  }();
  return file;
}

void publicationDigest(benchmark::State& state) {
  async::ManualExecutor executor;
  async::Worker files(executor, "bench-digest");
  ExportPublication publication("file:///tmp/bench.mp4", "bench", files);
  for (auto _ : state) {
    bool done = false;
    std::string digest;
    // The lambda is a temporary that is gone before the task ends, so the coroutine takes its
    // state as parameters and not as captures. The references name locals that outlive the run
    // below.
    auto task = [](ExportPublication& p, std::string& out, bool& finished) -> async::Task<void> {
      out = co_await p.digest(largeFile());
      finished = true;
    }(publication, digest, done);
    executor.runUntil([&] { return done; }, std::chrono::minutes(5));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{2048} << 20));
}

void sha256sumAnchor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ffmpeg::testing::run_command({"sha256sum", largeFile().string()}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{2048} << 20));
}

// The iteration count and UseRealTime become part of the row names that main looks up, so a change
// here must be repeated there or the ratio is not printed. Real time is used because the work
// happens outside the benchmark's thread.
BENCHMARK(sha256sumAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(publicationDigest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velmor::integrations::runtime

int main(int argc, char** argv) {
  (void)velmor::integrations::runtime::largeFile();
  // The speed form divides the anchor's time by the measured one: 4000 ms against 5000 ms prints
  // 0.8x.
  const int status = velmor::integrations::runtime::bench::runWithRatios(
      argc, argv,
      {{"publicationDigest/iterations:3/real_time", "sha256sumAnchor/iterations:3/real_time", ">= 0.8x speed", true}});
  std::filesystem::remove(velmor::integrations::runtime::largeFile());
  return status;
}
