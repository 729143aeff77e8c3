// Downloading and checking a 64 MiB package from a loopback feed server, against the anchor
// `curl -o <file> <url>` followed by `sha256sum <file>`: the store hashes while it writes.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <velmor_velopack/package_digest.hpp>
#include <velmor_velopack/package_store.hpp>
#include <velmor_velopack_testing/feed_server.hpp>

namespace download_bench {
namespace {

namespace fs = std::filesystem;
namespace vp = velmor::velopack;

// 64 shifted left by 20 is 67,108,864 bytes, written below as 64 blocks of 1 MiB.
constexpr std::size_t kPackageBytes = std::size_t{64} << 20;

// Builds the package, describes it as a release and serves it. The folder, package path, release
// and server are initialised before the constructor body, which uses all of them.
struct DownloadSetup {
  DownloadSetup() {
    fs::create_directories(folder);
    // The fixed seed gives the same bytes in each run, so results can be compared.
    std::mt19937_64 random(7);
    std::ofstream out(package, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t done = 0; done < kPackageBytes; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto word = random();
        std::memcpy(block.data() + i, &word, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Closing flushes the last buffered bytes; a digest taken earlier could miss them.
    out.close();
    const auto digest = vp::digestFile(package);
    release.packageId = "Velmor";
    release.version = *vp::SemanticVersion::parse("0.1.4");
    release.fileName = "Velmor-0.1.4-full.tar.zst";
    release.size = digest->size;
    release.sha256 = digest->sha256;
    server.serveFile("/Velmor-0.1.4-full.tar.zst", package);
    release.downloadUrl = server.url("/Velmor-0.1.4-full.tar.zst");
  }
  ~DownloadSetup() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // The process id keeps benchmarks running at the same time out of each other's folders.
  fs::path folder = fs::temp_directory_path() / ("velopack-download-bench-" + std::to_string(::getpid()));
  fs::path package = folder / "served.tar.zst";
  vp::ReleaseEntry release;
  vp::testing::FeedServer server;
};

// Built by the first benchmark that asks, before its timed loop, then shared until the program
// exits.
DownloadSetup& setup() {
  static DownloadSetup instance;
  return instance;
}

void BM_DownloadAndVerify64MiB(benchmark::State& state) {
  auto& s = setup();
  const fs::path packages = s.folder / "packages";
  for (auto _ : state) {
    vp::PackageStore store(packages);
    const auto done = store.download(s.release, vp::HttpOptions{}, {});
    if (!done) state.SkipWithError(done.error().c_str());
    // The downloaded package is removed with the clock stopped, so each round downloads from
    // nothing and the removal is not counted.
    state.PauseTiming();
    fs::remove_all(packages);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_DownloadAndVerify64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorCurlThenSha256sum64MiB(benchmark::State& state) {
  auto& s = setup();
  const fs::path target = s.folder / "curl.tar.zst";
  // The && starts the hash only after curl has succeeded, and the hash has to read the finished
  // file again.
  const std::string command = "curl -s -o '" + target.string() + "' '" + s.release.downloadUrl + "' && sha256sum '" +
                              target.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
// Real time is needed because curl and sha256sum work in child processes, whose CPU time is not
// this thread's.
BENCHMARK(BM_AnchorCurlThenSha256sum64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace download_bench
