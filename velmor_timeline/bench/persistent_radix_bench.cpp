// Radix lookup and set at 1M keys, against std::unordered_map and std::map as anchors.
// The argument is the key layout: 0 = dense keys 0..1M-1 (element slots, page numbers: a
// four-level trie with full leaves), 1 = 1M distinct keys spread over [0, 2^24) (same depth,
// sparse leaves), 2 = 1M random 32-bit keys (the hash index's buckets: six levels). Lookups
// and sets probe the keys in a random order. The allocation counter is global operator new.
//
// The batch benchmarks write 100 nearby keys (a window of 100 consecutive keys, in a scrambled
// order) as one edit does: into a working copy of the map under one owner token (a writer
// transaction, copy and drop included), as 100 chained persistent sets, and into a std::map (the
// anchor). Layout 0 overwrites existing keys; layout 1 mostly adds keys, so std::map's new keys
// are erased again after each batch, outside the timing.
// A benchmark program of its own: it replaces the global allocator to count allocations.
// Built on its own, outside the unity batches: where the benchmarks are only checked, its
// allocator would meet the one live_heap_bytes.hpp defines.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_timeline/engine/persistent_radix.hpp>

// The replacement pair below is malloc/free on both sides; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::int64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using velmor::timeline::PersistentRadix;
using Radix = PersistentRadix<std::int64_t>;
constexpr std::size_t kKeys = 1'000'000;

std::vector<std::int64_t> makeKeys(int layout) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> k;
  if (layout == 0) {
    k.resize(kKeys);
    std::iota(k.begin(), k.end(), 0);
  } else if (layout == 1) {
    k.resize(std::size_t{1} << 24);
    std::iota(k.begin(), k.end(), 0);
    std::shuffle(k.begin(), k.end(), rng);
    k.resize(kKeys);
  } else {
    std::vector<std::int64_t> drawn;
    while (drawn.size() < kKeys * 11 / 10) drawn.push_back(static_cast<std::int64_t>(rng() >> 32));
    std::sort(drawn.begin(), drawn.end());
    drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());
    std::shuffle(drawn.begin(), drawn.end(), rng);
    drawn.resize(kKeys);
    k = std::move(drawn);
  }
  return k;
}

struct Layout {
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> probes;
  Radix radix;
};

const Layout& layout(int which) {
  static Layout layouts[3];
  Layout& l = layouts[which];
  if (l.keys.empty()) {
    l.keys = makeKeys(which);
    l.probes = l.keys;
    std::mt19937_64 rng(7);
    std::shuffle(l.probes.begin(), l.probes.end(), rng);
    std::vector<Radix::Entry> entries;
    for (std::int64_t k : l.keys) entries.emplace_back(k, k);
    l.radix = Radix().setAll(entries);
  }
  return l;
}

// Looks the layout's probes up in turn, round and round.
template <class Map>
void probeLookups(benchmark::State& state, const Map& map, const std::vector<std::int64_t>& probes) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(probes[i]));
    if (++i == probes.size()) i = 0;
  }
}

// Overwrites the layout's probes in turn, round and round (a mutable map's set).
template <class Map>
void probeWrites(benchmark::State& state, Map& map, const std::vector<std::int64_t>& probes) {
  std::size_t i = 0;
  for (auto _ : state) {
    map[probes[i]] = 1;
    if (++i == probes.size()) i = 0;
  }
}

void BM_RadixLookup(benchmark::State& state) {
  const Layout& l = layout(static_cast<int>(state.range(0)));
  probeLookups(state, l.radix, l.probes);
}
BENCHMARK(BM_RadixLookup)->DenseRange(0, 2);

void BM_UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::int64_t, std::int64_t> m;
  m.reserve(kKeys);
  const Layout& l = layout(static_cast<int>(state.range(0)));
  for (std::int64_t k : l.keys) m.emplace(k, k);
  probeLookups(state, m, l.probes);
}
BENCHMARK(BM_UnorderedMapLookup)->DenseRange(0, 2);

void BM_MapLookup(benchmark::State& state) {
  std::map<std::int64_t, std::int64_t> m;
  const Layout& l = layout(static_cast<int>(state.range(0)));
  for (std::int64_t k : l.keys) m.emplace(k, k);
  probeLookups(state, m, l.probes);
}
BENCHMARK(BM_MapLookup)->DenseRange(0, 2);

// A persistent set: the result is a new version; the base map is untouched.
void BM_RadixSet(benchmark::State& state) {
  const Layout& l = layout(static_cast<int>(state.range(0)));
  const Radix& r = l.radix;
  const auto& p = l.probes;
  std::size_t i = 0;
  const std::int64_t before = allocations.load();
  for (auto _ : state) {
    Radix next = r.set(p[i], 1);
    benchmark::DoNotOptimize(next);
    if (++i == p.size()) i = 0;
  }
  state.counters["allocs_per_set"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RadixSet)->DenseRange(0, 2);

void BM_UnorderedMapSet(benchmark::State& state) {
  std::unordered_map<std::int64_t, std::int64_t> m;
  m.reserve(kKeys);
  const Layout& l = layout(static_cast<int>(state.range(0)));
  for (std::int64_t k : l.keys) m.emplace(k, k);
  probeWrites(state, m, l.probes);
}
BENCHMARK(BM_UnorderedMapSet)->DenseRange(0, 2);

void BM_MapSet(benchmark::State& state) {
  std::map<std::int64_t, std::int64_t> m;
  const Layout& l = layout(static_cast<int>(state.range(0)));
  for (std::int64_t k : l.keys) m.emplace(k, k);
  probeWrites(state, m, l.probes);
}
BENCHMARK(BM_MapSet)->DenseRange(0, 2);

constexpr int kBatch = 100;

// 1000 windows of kBatch consecutive keys at random starts, each in a scrambled order.
const std::vector<std::int64_t>& batches(int which) {
  static std::vector<std::int64_t> lists[2];
  std::vector<std::int64_t>& keys = lists[which];
  if (keys.empty()) {
    const std::int64_t span = which == 0 ? static_cast<std::int64_t>(kKeys) : std::int64_t{1} << 24;
    std::mt19937_64 rng(11);
    for (int b = 0; b < 1000; ++b) {
      const std::int64_t start = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span - kBatch));
      for (int i = 0; i < kBatch; ++i) keys.push_back(start + (i * 37) % kBatch);
    }
  }
  return keys;
}

template <class Write>
void writeBatches(benchmark::State& state, const std::vector<std::int64_t>& keys, Write&& write) {
  std::size_t at = 0;
  const std::int64_t before = allocations.load();
  for (auto _ : state) {
    write(&keys[at]);
    at += kBatch;
    if (at == keys.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_set"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                        static_cast<double>(state.iterations() * kBatch));
}

void BM_RadixTransactionSets(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Radix& base = layout(which).radix;
  velmor::timeline::RadixOwner owner;
  writeBatches(state, batches(which), [&](const std::int64_t* keys) {
    Radix working = base;
    for (int i = 0; i < kBatch; ++i) working.setInPlace(keys[i], i, owner);
    benchmark::DoNotOptimize(working);
  });
}
BENCHMARK(BM_RadixTransactionSets)->DenseRange(0, 1);

void BM_RadixIndependentSets(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Radix& base = layout(which).radix;
  writeBatches(state, batches(which), [&](const std::int64_t* keys) {
    Radix working = base;
    for (int i = 0; i < kBatch; ++i) working = working.set(keys[i], i);
    benchmark::DoNotOptimize(working);
  });
}
BENCHMARK(BM_RadixIndependentSets)->DenseRange(0, 1);

void BM_MapBatchSets(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  std::map<std::int64_t, std::int64_t> m;
  for (std::int64_t k : layout(which).keys) m.emplace(k, k);
  std::vector<std::int64_t> added;
  writeBatches(state, batches(which), [&](const std::int64_t* keys) {
    for (int i = 0; i < kBatch; ++i) {
      if (m.insert_or_assign(keys[i], i).second) added.push_back(keys[i]);
    }
    if (added.empty()) return;
    state.PauseTiming();
    for (std::int64_t k : added) m.erase(k);
    added.clear();
    state.ResumeTiming();
  });
}
BENCHMARK(BM_MapBatchSets)->DenseRange(0, 1);

}  // namespace
