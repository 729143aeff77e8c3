// The heap one published edit keeps alive at about 100,000 bodies (F100k: 20,000 primary clips
// carrying 100,000 connected clips, 5 % of them caption containers, expanded): a connected clip
// moved through the whole layout pipeline and published, its kernel version and layout both
// retained by the history, against the same kernel edits published without a layout.
// A benchmark program of its own: it replaces the global allocator to count the bytes kept.

#include <benchmark/benchmark.h>

#include "../tests/layout_pipeline_timelines.hpp"
#include "live_heap_bytes.hpp"
#include <velmor_timeline/layout/layout_engine.hpp>

namespace velmor::timeline::layout {
namespace {

using namespace pipeline_timelines;

constexpr std::int64_t kPrimary = 20'000;
constexpr std::int64_t kEdits = 64;

// The connected clip in the middle, moved a fifth of a second later and back in turn (where it
// moves no other body).
Edit moveBy(std::int64_t i) {
  return [=](TimelineTransaction& t, const TimelineQuery& q) {
    const std::int64_t at = i % 2 == 0 ? kSecond : kClip / kPerClip;
    t.setConnectionPlacement(handle(q, fmt::format("clip-{}", kPrimary / 2)), ticks(at),
                             ConnectionId(fmt::format("k-{}", kPrimary * kPerClip / 2 + 1)), ticks(0));
  };
}

// arg: 1 with the layout, 0 the kernel alone.
void BM_RetainedBytesPerEdit(benchmark::State& state) {
  const bool withLayout = state.range(0) != 0;
  double perEdit = 0;
  for (auto _ : state) {
    TimelineKernel kernel = TimelineKernel::importDto(wide(kPrimary));
    TimelineLayoutEngine engine(kernel);
    TimelineLayoutSceneProjection projection = projectionOf(kernel.current());
    if (withLayout) engine.buildComponents(kernel, componentsOf(projection), policyOf(kernel.current()));
    const auto edit = [&](std::int64_t i) {
      TimelineTransaction t = kernel.forkVersion(kernel.current());
      moveBy(i)(t, kernel.current()->sharedQuery());
      const TimelineVersionRef target = t.finishPreview();
      if (!withLayout) {
        kernel.publishPreview(target);
        return;
      }
      const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, kernel.current(), target);
      TimelineLayoutSceneProjection next = kTimelineLayoutSceneBuilder.updateProjection(projection, update);
      LayoutPreparedUpdate prepared = engine.prepareComponents({}, {}, kernel, next, update);
      kernel.publishPreview(target);
      (void)prepared.publish();
      projection = std::move(next);
    };
    // One edit first, so that lazily made shared state is not counted against the others.
    edit(1);
    const std::int64_t before = liveBytes.load();
    for (std::int64_t i = 0; i < kEdits; ++i) edit(i);
    perEdit = static_cast<double>(liveBytes.load() - before) / kEdits;
  }
  state.counters["bytes_per_edit"] = perEdit;
}
BENCHMARK(BM_RetainedBytesPerEdit)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::timeline::layout
