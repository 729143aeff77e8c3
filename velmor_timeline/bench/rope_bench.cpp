// The storyline rope against the plain containers it replaces: locating members by handle
// (against a hash map from handle to index) and inserting in the middle of a long storyline
// (split + concat + freeze, against std::vector::insert).

#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_timeline/engine/rope_editor.hpp>

namespace velmor::timeline {
namespace rope_bench {
namespace {

const StorylineHandle kStoryline = storylineHandleAt(1);

struct Member {
  ElementHandle handle;
  std::int64_t duration;
  std::int64_t adjustment;
};

std::vector<ElementHandle> handlesOf(std::int64_t n) {
  std::vector<ElementHandle> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.emplace_back(static_cast<std::int32_t>(i), 1);
  return out;
}

RopeState storylineOf(std::int64_t n, RopeRoot& root) {
  const auto handles = handlesOf(n);
  const std::vector<std::int64_t> durations(static_cast<std::size_t>(n), 1000);
  RopeEditor editor(RopeState::empty(), RopeEditor::kStorylineLeafCapacity);
  root = editor.build(handles, durations);
  editor.attachRoot(root, kStoryline);
  return editor.freeze();
}

// Enough random handles that the probes reach most of the storyline, not a cached few.
constexpr std::size_t kProbes = std::size_t{1} << 16;

std::vector<ElementHandle> randomProbes(std::int64_t n) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int32_t> slot(0, static_cast<std::int32_t>(n - 1));
  std::vector<ElementHandle> probes;
  for (std::size_t i = 0; i < kProbes; ++i) probes.emplace_back(slot(random), 1);
  return probes;
}

void BM_RopeLocate(benchmark::State& state) {
  RopeRoot root;
  const RopeState frozen = storylineOf(state.range(0), root);
  const RopeEditor reader(frozen, RopeEditor::kStorylineLeafCapacity);
  const auto probes = randomProbes(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.locate(probes[i++ & (kProbes - 1)]));
  }
}
BENCHMARK(BM_RopeLocate)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

void BM_HashMapLocate(benchmark::State& state) {
  std::unordered_map<std::int64_t, std::int64_t> indexByHandle;
  const auto handles = handlesOf(state.range(0));
  for (std::size_t i = 0; i < handles.size(); ++i) indexByHandle.emplace(handles[i].packedKey(), i);
  const auto probes = randomProbes(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(indexByHandle.find(probes[i++ & (kProbes - 1)].packedKey())->second);
  }
}
BENCHMARK(BM_HashMapLocate)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

// Every iteration inserts into the same frozen storyline of n members, as one edit of a transaction
// does: open an editor, split, join, attach and freeze. The new versions are kept, as the history
// keeps them, and dropped in batches outside the timed region.
void BM_RopeInsertMiddle(benchmark::State& state) {
  RopeRoot root;
  const RopeState base = storylineOf(state.range(0), root);
  const ElementHandle added(static_cast<std::int32_t>(state.range(0)), 1);
  const std::int64_t duration = 1000;
  auto metrics = std::make_shared<RopeMetrics>();
  std::vector<RopeState> versions;
  versions.reserve(256);
  for (auto _ : state) {
    RopeEditor editor(base, RopeEditor::kStorylineLeafCapacity, metrics);
    auto [left, right] = editor.split(root, root->count() / 2);
    const RopeRoot inserted = editor.concat(editor.concat(left, editor.build({&added, 1}, {&duration, 1})), right);
    editor.attachRoot(inserted, kStoryline);
    versions.push_back(editor.freeze());
    if (versions.size() == 256) {
      state.PauseTiming();
      versions.clear();
      state.ResumeTiming();
    }
  }
  state.counters["pages"] =
      benchmark::Counter(static_cast<double>(metrics->pagesAllocated), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RopeInsertMiddle)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

void BM_VectorInsertMiddle(benchmark::State& state) {
  std::vector<Member> members;
  for (ElementHandle h : handlesOf(state.range(0))) members.push_back(Member{h, 1000, 0});
  const ElementHandle added(static_cast<std::int32_t>(state.range(0)), 1);
  for (auto _ : state) {
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(members.size() / 2), Member{added, 1000, 0});
    benchmark::ClobberMemory();
    members.pop_back();  // keeps n members, as the rope benchmark does
  }
}
BENCHMARK(BM_VectorInsertMiddle)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

}  // namespace
}  // namespace rope_bench
}  // namespace velmor::timeline
