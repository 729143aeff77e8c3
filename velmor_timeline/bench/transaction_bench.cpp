// Edits inside one writer transaction: 100 connection placements on neighbouring clips, each of
// which rewrites the connection record, its anchor's connection index and the anchor's reach
// (three persistent maps), made as one atomic step against the same 100 as steps of their own
// (each step snapshots the working roots, so its first write to each map copies the path again).
// The transaction is rolled back, so only the edits are timed.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::timeline {
namespace transaction_bench {
namespace {

RationalTime ticks(std::int64_t t) { return RationalTime::timelineTicks(t); }

constexpr std::int64_t kClips = 10'000;
constexpr std::int64_t kEdits = 100;
constexpr std::int64_t kDuration = 1'000'000;

// kClips clips on the primary storyline, each with a connected title.
TimelineDto connectedTimeline() {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  for (std::int64_t i = 0; i < kClips; ++i) {
    const std::string clip = fmt::format("clip-{}", i);
    const std::string title = fmt::format("title-{}", i);
    elements.emplace_back(ElementId(clip), ElementStructure::content, TimeRange(ticks(0), ticks(kDuration)),
                          ticks(kDuration));
    elements.emplace_back(ElementId(title), ElementStructure::content, TimeRange(ticks(0), ticks(kDuration / 4)),
                          ticks(kDuration / 4));
    members.emplace_back(clip);
    connections.emplace_back(ConnectionId(fmt::format("link-{}", i)), ElementId(clip), ElementId(title),
                             ticks(kDuration / 10), ticks(0), ConnectionSide::above);
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial)};
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Connected");
}

struct Fixture {
  TimelineKernel kernel = TimelineKernel::importDto(connectedTimeline());
  std::vector<ElementHandle> anchors;
  std::vector<ConnectionId> ids;

  Fixture() {
    const TimelineQuery& q = kernel.current()->sharedQuery();
    for (std::int64_t i = kClips / 2; i < kClips / 2 + kEdits; ++i) {
      anchors.push_back(*q.elementById(ElementId(fmt::format("clip-{}", i))));
      ids.emplace_back(fmt::format("link-{}", i));
    }
  }

  void place(TimelineTransaction& t, std::int64_t round) const {
    const RationalTime at = ticks(kDuration / 10 + 1 + round % 2);
    for (std::size_t i = 0; i < anchors.size(); ++i) t.setConnectionPlacement(anchors[i], at, ids[i], ticks(0));
  }
};

void BM_PlacementsInOneStep(benchmark::State& state) {
  Fixture f;
  std::int64_t round = 0;
  for (auto _ : state) {
    TimelineTransaction t = f.kernel.forkVersion(f.kernel.current());
    t.runAtomically([&] { f.place(t, ++round); });
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}
BENCHMARK(BM_PlacementsInOneStep)->Unit(benchmark::kMicrosecond);

void BM_PlacementsAsSeparateSteps(benchmark::State& state) {
  Fixture f;
  std::int64_t round = 0;
  for (auto _ : state) {
    TimelineTransaction t = f.kernel.forkVersion(f.kernel.current());
    f.place(t, ++round);
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}
BENCHMARK(BM_PlacementsAsSeparateSteps)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace transaction_bench
}  // namespace velmor::timeline
