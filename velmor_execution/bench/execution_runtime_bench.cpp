// The plan's road into the engine and its evaluation for the preview, each beside its anchor.
//   loopback into the linked engine, 10k clips: one trim's patch round trip (recompile against the
//   previous compilation, patch, applyPatch, the engine's merge and check of what the patch changed)
//   vs a full load round trip of the same plan, timed in the same run (`ratio`, wall and `cpu_ratio`,
//   CPU of the process; aim: at most a tenth): a trim of the middle clip, whose patch carries every
//   layer after it, and a trim of the last clip, which moves none;
//   visualAt + corners for 128 layers of 8 keyed automations, curves cached, vs as many
//   ParameterCurveRecord::valueAt calls on built curves (aim: at most twice).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "../tests/support/async_outcome.hpp"
#include "../tests/support/execution_fixture.hpp"
#include "../tests/support/linked_engine.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_execution/execution_evaluator.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::execution::test {
namespace execution_runtime_bench {
namespace {

using native_bridge::MediaRange;
using native_bridge::MediaTime;
using native_bridge::RenderAutomation;
using native_bridge::RenderKeyframe;

// Holds a kernel, its media bindings and a runtime session over the linked engine, with one plan
// already loaded when construction ends. Each benchmark builds its own, so trims made by one row
// don't carry over into another.
struct Loopback {
  Loopback() {
    constexpr int clips = 10000;
    Builder b;
    std::vector<std::string> ids;
    for (int i = 0; i < clips; ++i) ids.push_back("c" + std::to_string(i));
    b.storyline("main", ids);
    for (int i = 0; i < clips; ++i) {
      // The clips share 100 payloads by index modulo 100, so c5000 uses p0 and c9999 uses p99. The
      // bindings made below must cover p0 to p99.
      b.clipAt(
          ids[static_cast<std::size_t>(i)], 0, 3 * second, 3 * second,
          {.payloadRef = PayloadRef("p" + std::to_string(i % 100)),
           .mediaRange = timeline::TimeRange(timeline::RationalTime::seconds(0), timeline::RationalTime::seconds(60))});
    }
    kernel = std::make_unique<timeline::TimelineKernel>(b.kernel());
    for (int i = 0; i < 100; ++i) bindings[PayloadRef("p" + std::to_string(i))] = videoBinding("m" + std::to_string(i));
    runtime = std::make_unique<LoopbackRuntimeSession>(executor, engine.functions());
    applied.emplace(ExecutionCompiler::compile(input(), 1));
    // The compilation takes on the revision the load answered with, because a later patch is built
    // from `applied` and must start from the revision the engine holds.
    applied = applied->withRevision(wait(runtime->load(applied->plan())));
  }
  ~Loopback() {
    // The session was built on the executor and the engine's functions, so it goes first, while
    // both still exist; only then is the executor shut down.
    runtime.reset();
    executor.shutdown();
  }
  ExecutionInput input() const { return inputFor(*kernel, bindings); }
  // Turns an asynchronous reply into a blocking call that can be timed: it drives the executor
  // until the future settles. An error in the reply is rethrown here, so the value is read only on
  // success.
  std::int64_t wait(async::SharedFuture<std::int64_t> future) {
    const auto outcome = watch(std::move(future));
    if (!executor.runUntil([&] { return outcome->done; })) throw std::runtime_error("no reply in time");
    if (outcome->error) std::rethrow_exception(outcome->error);
    return *outcome->value;
  }
  // Clip `id` one frame shorter or longer, in turn.
  void trim(const char* id = "c5000") {
    auto tx = kernel->forkVersion(kernel->current());
    // The handle is looked up in the same version the transaction was forked from. The id must
    // exist (c0 to c9999), since the result is dereferenced unchecked.
    const auto& q = kernel->current()->sharedQuery();
    const auto h = *q.elementById(timeline::ElementId(id));
    // Flipped before use, so the first call cuts the clip to 3 s less 1/24 s and the second
    // restores 3 s. Every call is thus a real edit, yet the length never drifts however many
    // iterations run.
    shorter = !shorter;
    tx.rippleTrim(h, timeline::RationalTime::timelineTicks(3 * second - (shorter ? second / 24 : 0)));
    (void)kernel->publishPreview(tx.finishPreview());
  }

  // The executor and the engine are declared before the session that uses them, so they are
  // destroyed after it.
  async::ManualExecutor executor;
  LinkedEngine engine;
  std::unique_ptr<timeline::TimelineKernel> kernel;
  MediaBindings bindings;
  std::unique_ptr<LoopbackRuntimeSession> runtime;
  // The last compilation the engine acknowledged, under its acknowledged revision: both the base
  // for recompiling and the starting point of the next patch.
  std::optional<CompiledExecution> applied;
  bool shorter = false;
};

using Clock = std::chrono::steady_clock;

// Wall and process CPU seconds of one run.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

// User plus system time over all threads of the process, so work the linked engine does on threads
// of its own counts too. 2 s and 500,000 µs read as 2.5.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class Run>
Spent timed(Run&& run) {
  const auto start = Clock::now();
  const double cpu = processCpuSeconds();
  run();
  // Braced initialisers run left to right, so the wall clock stops before the closing CPU reading
  // is taken.
  return {std::chrono::duration<double>(Clock::now() - start).count(), processCpuSeconds() - cpu};
}

void trimPatchRoundTrip(benchmark::State& state, const char* clip) {
  Loopback l;
  // Starts far above any real time, so the first round always replaces it.
  Spent load{1e30, 1e30};
  for (int round = 0; round < 3; ++round) {
    std::int64_t ack = 0;
    const Spent one = timed([&] { ack = l.wait(l.runtime->load(l.applied->plan())); });
    l.applied.emplace(l.applied->withRevision(ack));  // the next patch starts from the loaded revision
    // Wall and CPU minima are kept separately and may come from different rounds.
    load = {std::min(load.wall, one.wall), std::min(load.cpu, one.cpu)};
  }
  Spent spent;
  for (auto _ : state) {
    const Spent one = timed([&] {
      l.trim(clip);
      // Numbered one above the acknowledged revision: after an acknowledgement of 7, the next plan
      // is 8.
      const auto next = ExecutionCompiler::compile(l.input(), l.applied->plan().revision() + 1, &*l.applied);
      const auto patch = ExecutionCompiler::patch(*l.applied, next);
      const std::int64_t ack = l.wait(l.runtime->applyPatch(patch));
      // Replacing the old compilation stays inside the timed section, so its release is part of
      // the measured cost.
      l.applied.emplace(next.withRevision(ack));
    });
    spent.wall += one.wall;
    spent.cpu += one.cpu;
  }
  const auto n = static_cast<double>(state.iterations());
  // Mean patch time over the best load time: 2 s spent in 100 iterations is 0.02 s each, which
  // against a 0.4 s load gives 0.05.
  state.counters["ratio"] = spent.wall / n / load.wall;
  state.counters["cpu_ratio"] = spent.cpu / n / load.cpu;
  double average[1] = {0};
  if (getloadavg(average, 1) == 1) state.counters["load"] = average[0];
}

void BM_LoopbackTrimPatchRoundTrip(benchmark::State& state) { trimPatchRoundTrip(state, "c5000"); }
BENCHMARK(BM_LoopbackTrimPatchRoundTrip)->Unit(benchmark::kMillisecond);

void BM_LoopbackTrimLastClipPatchRoundTrip(benchmark::State& state) { trimPatchRoundTrip(state, "c9999"); }
BENCHMARK(BM_LoopbackTrimLastClipPatchRoundTrip)->Unit(benchmark::kMillisecond);

void BM_LoopbackFullLoadRoundTrip(benchmark::State& state) {
  Loopback l;
  // Only the load is timed, as the plan was compiled during construction. The answered revision is
  // dropped because no patch follows.
  for (auto _ : state) benchmark::DoNotOptimize(l.wait(l.runtime->load(l.applied->plan())));
}
BENCHMARK(BM_LoopbackFullLoadRoundTrip)->Unit(benchmark::kMillisecond);

constexpr int kLayers = 128;
const char* const kTargets[] = {"position.x", "position.y", "scale.x",   "scale.y",
                                "rotation",   "opacity",    "crop.left", "distort.topLeft.x"};

// Four keys at 0, 2, 4 and 6 s, alternating eased and linear. Values cycle through 0 to 0.6: seed
// 5 gives 0.5, 0.6, 0 and 0.1.
RenderAutomation keyed(const char* target, int seed) {
  std::vector<RenderKeyframe> keys;
  for (int k = 0; k < 4; ++k) {
    keys.emplace_back(
        MediaTime(k * 2, 1), 0.1 * ((seed + k) % 7), std::nullopt,
        k % 2 == 0 ? native_bridge::RenderInterpolation::easeInOut : native_bridge::RenderInterpolation::linear);
  }
  return RenderAutomation(0, std::move(keys), target, {});
}

std::vector<native_bridge::VisualLayerRef> layers() {
  std::vector<native_bridge::VisualLayerRef> out;
  for (int i = 0; i < kLayers; ++i) {
    std::vector<RenderAutomation> automation;
    // The literal 8 here and in the item counts must match the number of entries in `kTargets`.
    // Adding the layer index to the seed varies the curves between layers.
    for (int a = 0; a < 8; ++a) automation.push_back(keyed(kTargets[a], i + a));
    out.push_back(std::make_shared<const native_bridge::VisualLayer>(
        native_bridge::VisualLayerFields{.id = "video:c" + std::to_string(i) + ":0",
                                         .mediaId = "m",
                                         .sourceRange = MediaRange(MediaTime(0, 1), MediaTime(10, 1)),
                                         .timelineRange = MediaRange(MediaTime(0, 1), MediaTime(10, 1)),
                                         .automation = std::move(automation)}));
  }
  return out;
}

void BM_EvaluatorVisualAtAndCorners(benchmark::State& state) {
  const auto plan = layers();
  ExecutionEvaluator evaluator;
  const native_bridge::RenderSize canvas(1920, 1080);
  double t = 1.0;
  for (const auto& layer : plan) (void)evaluator.visualAt(layer, canvas, canvas, t);  // warm
  for (auto _ : state) {
    // Time moves on every iteration, so no pass repeats the previous instant. It wraps to 1 s
    // after reaching 5 s, staying before the last key at 6 s.
    t = t < 5 ? t + 0.01 : 1.0;
    for (const auto& layer : plan) benchmark::DoNotOptimize(evaluator.visualAt(layer, canvas, canvas, t).corners());
  }
  state.SetItemsProcessed(state.iterations() * kLayers * 8);
}
BENCHMARK(BM_EvaluatorVisualAtAndCorners);

void BM_CurveValueAtAnchor(benchmark::State& state) {
  const auto plan = layers();
  std::vector<timeline::ParameterCurveRecordRef> curves;
  // Curves are built once, outside the timing, and flattened to 128 × 8 = 1,024, so the loop
  // measures evaluation alone.
  for (const auto& layer : plan) {
    for (const auto& automation : layer->automation()) curves.push_back(automationCurve(automation));
  }
  double t = 1.0;
  for (auto _ : state) {
    t = t < 5 ? t + 0.01 : 1.0;
    // `valueAt` takes whole ticks, so the seconds are scaled and truncated once per pass, outside
    // the inner loop.
    const auto tick = static_cast<std::int64_t>(t * 1411200000.0);
    for (const auto& curve : curves) benchmark::DoNotOptimize(curve->valueAt(tick));
  }
  // Same item count as the evaluator row, so the two rates compare directly.
  state.SetItemsProcessed(state.iterations() * kLayers * 8);
}
BENCHMARK(BM_CurveValueAtAnchor);

}  // namespace
}  // namespace execution_runtime_bench
}  // namespace velmor::execution::test
