// An interval index's bulk update where a quarter of a 5,000-body staircase (a run in its middle)
// keeps its starts and takes new depths (a reflow's re-placed bodies; past a third the reflow
// indexes the partition afresh), against building the index afresh from the same bodies and depths:
// - shifted: the run one lane down, each body among the unmoved ones of the lane it enters;
// - crossing: the lanes of neighbouring pairs swapped.
// In both most moved entries pass a neighbour in depth order, so the depth treap is built again.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_timeline/layout/layout_interval_index.hpp>

namespace layout_interval_index_bench {
namespace {

using namespace velmor::timeline;
using namespace velmor::timeline::layout;

constexpr int kBodies = 5'000;
constexpr int kFirstMoved = 2'000;
constexpr int kMoved = kBodies / 4;
constexpr std::int64_t kHeight = 76;
constexpr std::int64_t kGap = 136;

struct Staircase {
  const LayoutStackKey key{storylineHandleAt(0), ConnectionSide::below};
  const LayoutPartition partition{key, {"editor"}};
  const LayoutStackPolicy policy{key, kGap, {{"editor"}}};
  std::vector<LayoutBody> bodies;
  std::vector<LayoutPlacementRef> placements;
  LayoutIntervalIndex index;

  Staircase() {
    std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
    bodies.reserve(kBodies);
    for (int i = 0; i < kBodies; ++i) {
      const std::int64_t start = 100 * static_cast<std::int64_t>(i);
      bodies.emplace_back(LayoutBodyId::element(ElementHandle(i, 1)), start, start + 1'000, kHeight, partition,
                          LayoutPlacementClass::visualLike);
      placements.push_back(placementAt(i, depthOf(i)));
      entries.emplace_back(&bodies.back(), placements.back().get());
    }
    index = LayoutIntervalIndex(entries, policy);
  }

  // A ten-lane staircase: each body one lane below the one before, starting over every ten.
  static std::int64_t depthOf(int i) { return static_cast<std::int64_t>(i % 10); }

  LayoutPlacementRef placementAt(int i, std::int64_t lane) const {
    const std::int64_t top = kGap + 80 * lane;
    return std::make_shared<const LayoutPlacement>(
        LayoutPlacement{bodies[static_cast<std::size_t>(i)].id(), lane, top, kHeight, partition, {}});
  }

  std::vector<LayoutIntervalUpdate> updates(bool crossing) const {
    std::vector<LayoutIntervalUpdate> out;
    out.reserve(kMoved);
    for (int i = kFirstMoved; i < kFirstMoved + kMoved; ++i) {
      const std::int64_t lane = crossing ? depthOf(i ^ 1) : depthOf(i) + 1;
      const LayoutBody& body = bodies[static_cast<std::size_t>(i)];
      out.push_back({body, body, layoutLocalFarDepth(policy, *placementAt(i, lane)), lane});
    }
    return out;
  }
};

void BM_IntervalIndexBulkUpdate(benchmark::State& state, bool crossing) {
  const Staircase s;
  const std::vector<LayoutIntervalUpdate> updates = s.updates(crossing);
  for (auto _ : state) benchmark::DoNotOptimize(s.index.updatedAll(updates));
  state.SetItemsProcessed(state.iterations() * kMoved);
}
BENCHMARK_CAPTURE(BM_IntervalIndexBulkUpdate, shifted, false);
BENCHMARK_CAPTURE(BM_IntervalIndexBulkUpdate, crossing, true);

void BM_IntervalIndexFreshBuild(benchmark::State& state, bool crossing) {
  const Staircase s;
  std::vector<LayoutPlacementRef> placements = s.placements;
  for (const LayoutIntervalUpdate& u : s.updates(crossing)) {
    const auto at = static_cast<std::size_t>(u.newBody->id().source().slot());
    placements[at] = s.placementAt(static_cast<int>(at), u.lane);
  }
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
  for (std::size_t i = 0; i < s.bodies.size(); ++i) entries.emplace_back(&s.bodies[i], placements[i].get());
  for (auto _ : state) benchmark::DoNotOptimize(LayoutIntervalIndex(entries, s.policy));
  state.SetItemsProcessed(state.iterations() * kBodies);
}
BENCHMARK_CAPTURE(BM_IntervalIndexFreshBuild, shifted, false);
BENCHMARK_CAPTURE(BM_IntervalIndexFreshBuild, crossing, true);

}  // namespace
}  // namespace layout_interval_index_bench
