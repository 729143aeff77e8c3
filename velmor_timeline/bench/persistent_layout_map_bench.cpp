// The persistent layout map's bulk operations at the size of a long timeline's scene (10,000 bodies,
// each value the size of a layout body): a build from sorted pairs, an update naming nearly every
// key (a ripple near the start) or a few, and a set of sorted keys. Each result is dropped inside
// the loop, so freeing its nodes is timed too.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {
namespace persistent_layout_map_bench {
namespace {

// As large as a layout body, and as plain.
struct Value {
  std::array<std::int64_t, 11> words{};
  friend bool operator==(const Value&, const Value&) = default;
};
using Map = PersistentLayoutMap<std::int64_t, Value>;
using Entries = std::vector<std::pair<std::int64_t, Value>>;

// Every key from 0 in steps of 2, each value shifted by `shift`; `share` in 1000 of the keys.
Entries entriesOf(std::int64_t count, std::int64_t shift, std::int64_t share = 1000) {
  Entries entries;
  for (std::int64_t i = 0; i < count; ++i) {
    if (i * 7919 % 1000 >= share) continue;
    Value v;
    v.words[0] = i + shift;
    entries.emplace_back(2 * i, v);
  }
  return entries;
}

void BM_LayoutMapBuild(benchmark::State& state) {
  const Entries entries = entriesOf(state.range(0), 0);
  for (auto _ : state) benchmark::DoNotOptimize(Map{}.updatedAll(entries));
}

// share in 1000 of the keys given new values.
void BM_LayoutMapReplace(benchmark::State& state) {
  const Map base = Map{}.updatedAll(entriesOf(state.range(0), 0));
  const Entries entries = entriesOf(state.range(0), 240, state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(base.updatedAll(entries));
}

void BM_LayoutSetOfSorted(benchmark::State& state) {
  std::vector<std::int64_t> keys;
  for (std::int64_t i = 0; i < state.range(0); ++i) keys.push_back(2 * i);
  for (auto _ : state) benchmark::DoNotOptimize(PersistentLayoutSet<std::int64_t>::of(keys));
}

BENCHMARK(BM_LayoutMapBuild)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutMapReplace)->Args({10'000, 999})->Args({10'000, 10})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutSetOfSorted)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace persistent_layout_map_bench
}  // namespace velmor::timeline::layout
