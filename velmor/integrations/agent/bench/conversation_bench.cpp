// The live listing of 20 projects of 200 published conversations each (walk, read, decode, check,
// sort) against reading the same 4,000 metadata files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "agent_bench_ratios.hpp"
#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor_agent/storage/journal.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace conversation_bench {
namespace {

namespace fs = std::filesystem;
using namespace velmor::integrations::agent;

// Times the repository's listing of conversations against plainly reading the same metadata files.
// A shared ConversationTree writes the files into a temporary folder and remembers their paths.
// The listing benchmark drives a manual executor until each project's listing is done, while the
// reading benchmark goes straight through the remembered paths, with no directory walk or
// decoding. main reports the first time as a ratio of the second.
constexpr int kProjects = 20;
constexpr int kConversations = 200;

struct ConversationTree {
  ConversationTree() {
    // Cut to whole microseconds, so the subtractions below stay exact at that resolution.
    const auto base = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    for (int p = 0; p < kProjects; ++p) {
      const std::string project = "project-" + std::to_string(p);
      projects.push_back(project);
      for (int c = 0; c < kConversations; ++c) {
        // The times do not follow creation order, which leaves the listing something to sort: c =
        // 142 goes back 994 seconds, but c = 143 only 1, as 1,001 % 1,000 is 1.
        const ConversationTime time = base - std::chrono::seconds(c * 7 % 1000) - std::chrono::microseconds(c);
        const ConversationMetadata metadata{velmor::project::randomUuidV4(),
                                            project,
                                            "Conversation " + std::to_string(c),
                                            time,
                                            time,
                                            "provider",
                                            "model",
                                            "timeline",
                                            false,
                                            {1200, std::nullopt, 830}};
        // This layout has to match the one the repository walks, with the project name encoded as
        // a folder name. A mismatch would show up as a short count in BM_ListEveryProject.
        const fs::path file = root / velmor::agent::base64UrlWithoutPadding(project) / metadata.id / "metadata.json";
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is recorded.
        std::ofstream(file, std::ios::binary) << conversationMetadataJson(metadata);
        files.push_back(file);
      }
    }
  }

  // Must stay above root, whose initialiser asks it for the path; members are initialised in the
  // order they are declared.
  velmor::test_folder::TemporaryFolder folder{"velmor-conversations-bench"};
  fs::path root = folder.path();
  std::vector<std::string> projects;
  std::vector<fs::path> files;
};

ConversationTree& tree() {
  static ConversationTree t;
  return t;
}

void BM_ListEveryProject(benchmark::State& state) {
  velmor::async::ManualExecutor executor;
  ConversationRepository repository(executor, tree().root);
  std::size_t listed = 0;
  for (auto _ : state) {
    // Reset on each pass, so the count checked after the loop is that of one pass and not a sum
    // over iterations.
    listed = 0;
    for (const std::string& project : tree().projects) {
      auto listing = repository.list(project);
      // The listing advances only while the executor is run from here. The one-minute limit turns
      // a stalled listing into an abort instead of a hang.
      if (!executor.runUntil([&] { return listing.done(); }, std::chrono::minutes(1))) std::abort();
      listed += listing.result().size();
    }
  }
  // One pass must find 20 * 200 = 4,000 conversations. The check sits after the loop, so it is not
  // timed.
  if (listed != tree().files.size()) state.SkipWithError("every conversation should be listed");
}
BENCHMARK(BM_ListEveryProject)->Unit(benchmark::kMillisecond);

void BM_ReadTheMetadataFiles(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const fs::path& file : tree().files) {
      std::ifstream in(file, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadTheMetadataFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace conversation_bench

int main(int argc, char** argv) {
  return velmor::integrations::agent::bench::runWithAgentRatios(
      argc, argv, {{"BM_ListEveryProject", "BM_ReadTheMetadataFiles", "<= 3x"}});
}
