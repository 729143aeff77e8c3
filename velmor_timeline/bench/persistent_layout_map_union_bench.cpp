// The union of the persistent layout map at a ripple's size in the appearance projection: 1,500
// caption cues into 12,000 bodies, one key in nine, both ways round, and the same as sets of keys.
// Each result is dropped inside the loop, so freeing its nodes is timed too.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {
namespace persistent_layout_map_union_bench {
namespace {

// As large as a layout body, and as plain.
struct Value {
  std::array<std::int64_t, 11> words{};
  friend bool operator==(const Value&, const Value&) = default;
};
using Map = PersistentLayoutMap<std::int64_t, Value>;
using Set = PersistentLayoutSet<std::int64_t>;

constexpr std::int64_t kKeys = 13'500;
bool isCue(std::int64_t k) { return k % 9 == 4; }

std::pair<Map, Map> bodiesAndCues() {
  std::vector<std::pair<std::int64_t, Value>> bodies;
  std::vector<std::pair<std::int64_t, Value>> cues;
  for (std::int64_t k = 0; k < kKeys; ++k) {
    Value v;
    v.words[0] = k;
    (isCue(k) ? cues : bodies).emplace_back(k, v);
  }
  return {Map{}.updatedAll(std::move(bodies)), Map{}.updatedAll(std::move(cues))};
}

void BM_LayoutMapUnion(benchmark::State& state) {
  const auto [bodies, cues] = bodiesAndCues();
  const bool cuesFirst = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(cuesFirst ? cues.unitedWith(bodies) : bodies.unitedWith(cues));
}

void BM_LayoutSetUnion(benchmark::State& state) {
  std::vector<std::int64_t> bodies;
  std::vector<std::int64_t> cues;
  for (std::int64_t k = 0; k < kKeys; ++k) (isCue(k) ? cues : bodies).push_back(k);
  const Set a = Set::of(bodies);
  const Set b = Set::of(cues);
  for (auto _ : state) benchmark::DoNotOptimize(a.unitedWith(b));
}

BENCHMARK(BM_LayoutMapUnion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutSetUnion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace persistent_layout_map_union_bench
}  // namespace velmor::timeline::layout
