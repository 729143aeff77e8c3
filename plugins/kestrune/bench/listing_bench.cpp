// A recursive listing of 10,000 files in 100 folders against the anchor `find <dir> -type f`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <kestrune/folder_listing.hpp>

namespace listing_bench {
namespace {

namespace fs = std::filesystem;

// Builds the tree on the first call and returns the same path afterwards, so both benchmarks work
// on one set of files: 100 folders of 100 one-byte files, 10,000 in all. The process id in the
// name keeps runs at the same time apart.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path sub = dir / ("folder-" + std::to_string(folder));
      fs::create_directories(sub);
      for (int file = 0; file < 100; ++file) std::ofstream(sub / ("clip-" + std::to_string(file) + ".mp4")) << "x";
    }
    return dir;
  }();
  return root;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(tree(), ec);
  }
};

void BM_RecursiveListing10000(benchmark::State& state) {
  static Cleanup cleanup;
  const std::string root = tree().string();
  for (auto _ : state) {
    auto files = kestrune::listFolder(root, true, {});
    // A short or failed listing is reported as an error, so its time is not taken for a valid
    // result.
    if (!files || files->size() != 10000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_RecursiveListing10000)->Unit(benchmark::kMillisecond);

void BM_AnchorFindTypeF10000(benchmark::State& state) {
  // The quotes keep a temporary path with spaces as one argument for the shell.
  const std::string command = "find '" + tree().string() + "' -type f";
  char line[4096];
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    // Each file gives one line of output, so counting lines checks the same 10,000 as the other
    // benchmark.
    int count = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) ++count;
    ::pclose(pipe);
    if (count != 10000) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_AnchorFindTypeF10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace listing_bench
