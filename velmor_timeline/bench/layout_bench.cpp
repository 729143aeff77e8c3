// Hot paths of the layout structures at 10k bodies, each beside an anchor:
// - map lookup and update (PersistentLayoutMap) against std::map lookup;
// - the per-frame viewport rectangle query (LayoutIntervalIndex) against a linear scan of the
//   same bodies, with identities in time order (argument 1: clips made left to right) or shuffled
//   against time (argument 0). Bodies share 8 depths, so within one depth the treap is ordered by
//   identity and prunes by time only as far as identities follow time;
// - order rank lookup and a one-body insertion (LayoutOrderSequence) against std::unordered_map;
// - a scene delta replacing many bodies' values (a ripple's shift), in each body-map mode: the
//   automatic choice against the forced rebuild and the forced in-place update.

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_timeline/layout/layout_interval_index.hpp>
#include <velmor_timeline/layout/layout_order_sequence.hpp>
#include <velmor_timeline/layout/layout_scene.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>

namespace layout_bench {
namespace {

using namespace velmor::timeline;
using namespace velmor::timeline::layout;

constexpr int kBodies = 10000;

LayoutBodyId idOf(int slot) { return LayoutBodyId::element(ElementHandle(slot, 1)); }

std::vector<LayoutBodyId> ids() {
  std::vector<LayoutBodyId> out;
  for (int i = 0; i < kBodies; ++i) out.push_back(idOf(i));
  return out;
}

void BM_StdMapFind(benchmark::State& state) {
  std::map<LayoutBodyId, std::int64_t> map;
  for (const auto& id : ids()) map.emplace(id, 1);
  std::mt19937_64 random(1);
  for (auto _ : state) benchmark::DoNotOptimize(map.find(idOf(static_cast<int>(random() % kBodies))));
}
BENCHMARK(BM_StdMapFind);

void BM_LayoutMapFind(benchmark::State& state) {
  PersistentLayoutMap<LayoutBodyId, std::int64_t> map;
  for (const auto& id : ids()) map = map.updated(id, 1);
  std::mt19937_64 random(1);
  for (auto _ : state) benchmark::DoNotOptimize(map.find(idOf(static_cast<int>(random() % kBodies))));
}
BENCHMARK(BM_LayoutMapFind);

void BM_LayoutMapUpdated(benchmark::State& state) {
  PersistentLayoutMap<LayoutBodyId, std::int64_t> map;
  for (const auto& id : ids()) map = map.updated(id, 1);
  std::mt19937_64 random(1);
  std::int64_t value = 2;
  for (auto _ : state) benchmark::DoNotOptimize(map.updated(idOf(static_cast<int>(random() % kBodies)), value++));
}
BENCHMARK(BM_LayoutMapUpdated);

struct Bodies {
  const LayoutStackKey key{storylineHandleAt(0), ConnectionSide::below};
  const LayoutPartition partition{key, {"editor"}};
  const LayoutStackPolicy policy{key, 136, {{"editor"}}};
  std::vector<LayoutBody> list;
  std::vector<std::int64_t> farDepths;
  LayoutIntervalIndex index;

  explicit Bodies(bool idsFollowTime) {
    std::mt19937_64 random(2);
    std::vector<std::int64_t> starts;
    for (int i = 0; i < kBodies; ++i) starts.push_back(static_cast<std::int64_t>(random() % 1'000'000));
    if (idsFollowTime) std::sort(starts.begin(), starts.end());
    PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies;
    PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef> placements;
    for (int i = 0; i < kBodies; ++i) {
      const auto start = starts[static_cast<std::size_t>(i)];
      const LayoutBody body(idOf(i), start, start + 500 + static_cast<std::int64_t>(random() % 5000), 76, partition,
                            LayoutPlacementClass::visualLike);
      const std::int64_t top = 142 + 80 * static_cast<std::int64_t>(random() % 8);
      list.push_back(body);
      farDepths.push_back(top + 76 - 136);
      bodies = bodies.updated(body.id(), body);
      placements = placements.updated(
          body.id(), std::make_shared<const LayoutPlacement>(LayoutPlacement{body.id(), 1, top, 76, partition, {}}));
    }
    index = LayoutIntervalIndex(ids(), bodies, placements, policy);
  }
};

void BM_ViewportLinearScan(benchmark::State& state) {
  const Bodies b(state.range(0) != 0);
  std::vector<const LayoutBody*> out;
  std::int64_t start = 0;
  for (auto _ : state) {
    out.clear();
    const std::int64_t end = start + 10'000;
    for (std::size_t i = 0; i < b.list.size(); ++i) {
      const auto& body = b.list[i];
      const auto near = b.farDepths[i] - body.height();
      if (body.start() < end && start < body.end() && near < 300.0 && 0.0 < b.farDepths[i]) out.push_back(&body);
    }
    benchmark::DoNotOptimize(out.data());
    start = (start + 7919) % 1'000'000;
  }
}
BENCHMARK(BM_ViewportLinearScan)->Arg(0)->Arg(1);

void BM_ViewportRectangleQuery(benchmark::State& state) {
  const Bodies b(state.range(0) != 0);
  std::vector<const LayoutBody*> out;
  std::int64_t start = 0;
  for (auto _ : state) {
    b.index.queryRectangleBodiesInto(start, start + 10'000, 0.0, 300.0, out);
    benchmark::DoNotOptimize(out.data());
    start = (start + 7919) % 1'000'000;
  }
}
BENCHMARK(BM_ViewportRectangleQuery)->Arg(0)->Arg(1);

void BM_UnorderedMapRank(benchmark::State& state) {
  std::unordered_map<LayoutBodyId, std::int64_t> ranks;
  for (int i = 0; i < kBodies; ++i) ranks.emplace(idOf(i), i);
  std::mt19937_64 random(3);
  for (auto _ : state) benchmark::DoNotOptimize(ranks.find(idOf(static_cast<int>(random() % kBodies))));
}
BENCHMARK(BM_UnorderedMapRank);

void BM_OrderRankOf(benchmark::State& state) {
  const auto order = LayoutOrderSequence::of(ids());
  std::mt19937_64 random(3);
  for (auto _ : state) benchmark::DoNotOptimize(order.rankOf(idOf(static_cast<int>(random() % kBodies))));
}
BENCHMARK(BM_OrderRankOf);

void BM_OrderInsertOne(benchmark::State& state) {
  const auto order = LayoutOrderSequence::of(ids());
  std::mt19937_64 random(4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(order.inserted(static_cast<std::int64_t>(random() % kBodies), {idOf(kBodies + 1)}));
  }
}
BENCHMARK(BM_OrderInsertOne);

// Arguments: the mode (0 automatic, 1 incremental, 2 rebuild), the bodies replaced out of 10k and
// whether they are every other body (1) or one run of keys (0).
void BM_SceneDeltaReplace(benchmark::State& state) {
  const LayoutStackKey key{StorylineHandle(1, 1), ConnectionSide::below};
  const LayoutPartition partition{key, LayoutDomainId{"editor"}};
  std::vector<LayoutBody> bodies;
  for (int i = 0; i < kBodies; ++i) {
    bodies.emplace_back(idOf(i), i * 10, i * 10 + 40, 76, partition, LayoutPlacementClass::visualLike);
  }
  const LayoutScene scene(bodies, {LayoutStackOrder{key, LayoutOrderSequence::of(ids()), nullptr}});
  const auto count = static_cast<int>(state.range(1));
  const int step = state.range(2) != 0 ? 2 : 1;
  LayoutSceneDelta delta;
  for (int i = 0, slot = kBodies - count * step; i < count; ++i, slot += step) {
    delta.upsertBodies.emplace_back(idOf(slot), slot * 10 + 5, slot * 10 + 45, 76, partition,
                                    LayoutPlacementClass::visualLike);
  }
  LayoutScene::setDeltaMode(static_cast<LayoutSceneDeltaMode>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scene.delta(delta));
  LayoutScene::setDeltaMode(LayoutSceneDeltaMode::automatic);
}
BENCHMARK(BM_SceneDeltaReplace)->ArgsProduct({{0, 1, 2}, {500, 2'000, 5'000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace layout_bench
