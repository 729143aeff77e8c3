// An interval index's bulk update where a quarter of a 5,000-body staircase (a run in its middle)
// keeps its starts and takes new depths (a reflow's re-placed bodies; past a third the reflow
// indexes the partition afresh), against building the index afresh from the same bodies and depths:
// - shifted: the run one lane down, each body among the unmoved ones of the lane it enters;
// - crossing: the lanes of neighbouring pairs swapped.
// In both most moved entries pass a neighbour in depth order, so the depth treap is built again.
// Then a ripple on a 5,000-body overlap chain (each body one lane below the one before, as a long
// stack's chain): body 2,000 erased and every later one a step earlier and a lane up, as the
// index takes it three ways: one shift asked for, the partition's solve handed over to be matched
// against the index it had (what the changed-stack solve does), and built afresh.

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

struct Chain {
  const LayoutStackKey key{storylineHandleAt(0), ConnectionSide::below};
  const LayoutPartition partition{key, {"editor"}};
  const LayoutStackPolicy policy{key, kGap, {{"editor"}}};
  std::vector<LayoutBody> bodies;
  std::vector<LayoutPlacementRef> placements;
  LayoutIntervalIndex index;
  // The same bodies after the ripple, body kFirstMoved left out.
  std::vector<LayoutBody> rippledBodies;
  std::vector<LayoutPlacementRef> rippledPlacements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> rippled;

  Chain() {
    bodies.reserve(kBodies);
    rippledBodies.reserve(kBodies);
    for (int i = 0; i < kBodies; ++i) {
      const std::int64_t start = 100 * static_cast<std::int64_t>(i);
      bodies.emplace_back(LayoutBodyId::element(ElementHandle(i, 1)), start, start + 1'000, kHeight, partition,
                          LayoutPlacementClass::visualLike);
      placements.push_back(placementOf(bodies.back(), i + 1));
      if (i == kFirstMoved) continue;
      const int step = i > kFirstMoved ? 1 : 0;
      rippledBodies.push_back(bodies.back().copyWith(start - 100 * step, start + 1'000 - 100 * step));
      rippledPlacements.push_back(placementOf(rippledBodies.back(), i + 1 - step));
    }
    std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
    for (std::size_t i = 0; i < bodies.size(); ++i) entries.emplace_back(&bodies[i], placements[i].get());
    index = LayoutIntervalIndex(entries, policy);
    for (std::size_t i = 0; i < rippledBodies.size(); ++i) {
      rippled.emplace_back(&rippledBodies[i], rippledPlacements[i].get());
    }
  }

  LayoutPlacementRef placementOf(const LayoutBody& body, std::int64_t lane) const {
    return std::make_shared<const LayoutPlacement>(
        LayoutPlacement{body.id(), lane, kGap + 80 * (lane - 1), kHeight, partition, {}});
  }
};

enum class RippleWay : std::uint8_t { shifted, rebuiltFrom, freshBuild };

void BM_IntervalIndexRipple(benchmark::State& state, RippleWay way) {
  const Chain c;
  const LayoutBody& erased = c.bodies[kFirstMoved];
  const std::int64_t from = c.bodies[kFirstMoved + 1].start();
  for (auto _ : state) {
    switch (way) {
      case RippleWay::shifted:
        benchmark::DoNotOptimize(c.index.updated({.oldBody = erased}).shifted(from, {-100, -80, -1}));
        break;
      case RippleWay::rebuiltFrom:
        benchmark::DoNotOptimize(c.index.rebuiltFrom(c.rippled, c.policy));
        break;
      case RippleWay::freshBuild:
        benchmark::DoNotOptimize(LayoutIntervalIndex(c.rippled, c.policy));
        break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBodies);
}
BENCHMARK_CAPTURE(BM_IntervalIndexRipple, shifted, RippleWay::shifted);
BENCHMARK_CAPTURE(BM_IntervalIndexRipple, rebuiltFrom, RippleWay::rebuiltFrom);
BENCHMARK_CAPTURE(BM_IntervalIndexRipple, freshBuild, RippleWay::freshBuild);

}  // namespace
}  // namespace layout_interval_index_bench
