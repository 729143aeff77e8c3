// The road's costs: a trim command to its new frame on a long sequence against a short one.
#include "../src/road.hpp"

#include <velmor_project/model/documents.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>

namespace velmor::end_to_end {
namespace {

namespace fs = std::filesystem;
using timeline::RationalTime;

// `clips` one-second clips of the 1080p file on the primary storyline.
project::TimelineDocument sequenceOf(int clips) {
  using namespace timeline;
  std::vector<ElementId> ids;
  std::vector<ElementDto> elements;
  for (int i = 0; i < clips; ++i) {
    ids.emplace_back(fmt::format("clip-{}", i));
    elements.emplace_back(ids.back(), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(1, 1)),
                          RationalTime(1, 1),
                          ElementDtoOptions{.payloadRef = PayloadRef("p-v"),
                                            .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(2, 1))});
  }
  TimelineDto sequence(kSequence, TimelineFormat(RationalTime(1, kRate)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(ids), TimeDomain::serial)}, std::move(elements));
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"asset-1"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads), .settings = roadSettings()});
}

// A project of `clips` clips bound to the engine, made once per size.
Road& roadOf(int clips) {
  static std::map<int, std::unique_ptr<Road>> roads;
  auto& road = roads[clips];
  if (!road) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("velmor-e2e-bench-{}-{}", ::getpid(), clips);
    fs::remove_all(folder);
    {
      Road made(folder, {.create = true, .engineLibrary = {}, .document = sequenceOf(clips)});
      made.run(made.project->saveAsset(project::AssetDocument("asset-1", "clip", project::AssetStorage::external,
                                                              "file://" + roadMedia().h264.string(), std::nullopt,
                                                              Json::object())));
      made.close();
    }
    road = std::make_unique<Road>(folder, RoadOptions{.create = false, .engineLibrary = VELMOR_FFI_LIBRARY_PATH});
    road->sync();
  }
  return *road;
}

// A trim of the middle clip (alternately to 20 and 25 frames) until its new frame is leased.
void BM_TrimToFrame(benchmark::State& state) {
  Road& road = roadOf(static_cast<int>(state.range(0)));
  const auto middle = state.range(0) / 2;
  const std::string clip = fmt::format("clip-{}", middle);
  const std::int64_t start = middle * kRate;  // every clip before it keeps its 30 frames
  bool shorter = true;
  for (auto _ : state) {
    road.edit(editor::TrimClip(clip, editor::CommandTime(shorter ? 20 : 25, kRate)));
    road.sync();
    road.presentFrame(start + 10);
    shorter = !shorter;
  }
}
// The 10-clip sequence is the anchor.
BENCHMARK(BM_TrimToFrame)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace velmor::end_to_end

BENCHMARK_MAIN();
