// Extracting a full package (2,000 files of 32 KiB in 20 folders, tar compressed with zstd)
// against the anchor `tar --zstd -xf <package> -C <folder>`.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <velmor_velopack/package_archive.hpp>

namespace extract_bench {
namespace {

namespace fs = std::filesystem;

// Creates the package once with the system's tar and keeps only the archive; the loose files are
// deleted before anything is measured.
struct ExtractSetup {
  ExtractSetup() {
    const fs::path staging = folder / "staging";
    std::mt19937 random(11);
    // A few words in random order give content that compresses, unlike random bytes, and the fixed
    // seed repeats it in each run.
    const char* words[] = {"frame ", "clip ", "timeline ", "render ", "audio ", "caption ", "export ", "track "};
    for (int f = 0; f < 20; ++f) {
      const fs::path sub = staging / ("folder-" + std::to_string(f));
      fs::create_directories(sub);
      for (int i = 0; i < 100; ++i) {
        std::string content;
        while (content.size() < 32768) content += words[random() % 8];
        // The last word may run past the end, so the text is cut to exactly 32768 bytes; 20
        // folders of 100 such files make the 2000.
        std::ofstream(sub / ("file-" + std::to_string(i) + ".bin"), std::ios::binary) << content.substr(0, 32768);
      }
    }
    const std::string command = "tar --zstd -cf '" + package.string() + "' -C '" + staging.string() + "' .";
    if (std::system(command.c_str()) != 0) std::abort();
    fs::remove_all(staging);
  }
  ~ExtractSetup() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder = fs::temp_directory_path() / ("velopack-extract-bench-" + std::to_string(::getpid()));
  // The comma expression creates the folder first and then yields the path; it relies on folder
  // being declared above.
  fs::path package = (fs::create_directories(folder), folder / "package.tar.zst");
};

ExtractSetup& setup() {
  static ExtractSetup instance;
  return instance;
}

void BM_ExtractPackage2000Files(benchmark::State& state) {
  auto& s = setup();
  const fs::path out = s.folder / "ours";
  for (auto _ : state) {
    const auto done = velmor::velopack::extractPackage(s.package, out);
    if (!done) state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    // The next round must start without the folder, and deleting 2000 files is kept out of the
    // time.
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExtractPackage2000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorTarZstdExtract2000Files(benchmark::State& state) {
  auto& s = setup();
  const fs::path out = s.folder / "tar";
  const std::string command = "tar --zstd -xf '" + s.package.string() + "' -C '" + out.string() + "'";
  for (auto _ : state) {
    // tar -C needs an existing folder, so creating it counts towards the anchor's time.
    fs::create_directories(out);
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
// tar runs in a child process, so only real time shows its cost.
BENCHMARK(BM_AnchorTarZstdExtract2000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace extract_bench
