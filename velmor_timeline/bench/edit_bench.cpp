// One edit of a large timeline: a trailing trim of one clip plus finishing the preview, against a
// full import of the same timeline (the cost of rebuilding instead of editing), at 10k and 100k
// clips; and the bytes a published single-clip edit keeps alive in the history.
// A benchmark program of its own: it replaces the global allocator to count the bytes kept.

#include <benchmark/benchmark.h>

#include "large_timeline.hpp"
#include "live_heap_bytes.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::timeline {
namespace {

// The clip in the middle of the primary storyline, trimmed to alternating lengths.
struct TrimTarget {
  ElementHandle clip;
  std::int64_t duration;
};

TrimTarget middleClip(const TimelineKernel& kernel, std::int64_t n) {
  const TimelineQuery& q = kernel.current()->sharedQuery();
  const ElementHandle clip = *q.elementById(ElementId(fmt::format("clip-{}", n / 2 + 1)));
  return {clip, q.element(clip).duration()};
}

void BM_TrimAndFinishPreview(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  TimelineKernel kernel = TimelineKernel::importDto(largeTimeline(n));
  const TrimTarget target = middleClip(kernel, n);
  std::int64_t i = 0;
  for (auto _ : state) {
    TimelineTransaction t = kernel.forkVersion(kernel.current());
    t.rippleTrim(target.clip, ticks(target.duration - kFrame * (1 + (i++ % 8))));
    benchmark::DoNotOptimize(t.finishPreview());
  }
}
BENCHMARK(BM_TrimAndFinishPreview)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Anchor: importing the same timeline whole.
void BM_ImportSameTimeline(benchmark::State& state) {
  const TimelineDto dto = largeTimeline(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(TimelineKernel::importDto(dto));
}
BENCHMARK(BM_ImportSameTimeline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Retained bytes: every published edit stays in the history, so the live heap grows by what one
// version keeps that its base does not share.
void BM_RetainedBytesPerPublishedEdit(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  constexpr std::int64_t kEdits = 256;
  double perEdit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TimelineKernel kernel = TimelineKernel::importDto(largeTimeline(n));
    const TrimTarget target = middleClip(kernel, n);
    // One edit first, so that lazily made shared state is not counted against the others.
    kernel.publishPreview(kernel.forkVersion(kernel.current()).finishPreview());
    state.ResumeTiming();
    const std::int64_t before = liveBytes.load();
    for (std::int64_t i = 0; i < kEdits; ++i) {
      TimelineTransaction t = kernel.forkVersion(kernel.current());
      t.rippleTrim(target.clip, ticks(target.duration - kFrame * (1 + (i % 8))));
      kernel.publishPreview(t.finishPreview());
    }
    perEdit = static_cast<double>(liveBytes.load() - before) / kEdits;
  }
  state.counters["bytes_per_edit"] = perEdit;
}
BENCHMARK(BM_RetainedBytesPerPublishedEdit)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::timeline
