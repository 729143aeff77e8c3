// Plan compilation against encoding the plan it yields, and incremental work against a full compile.
//   serial route, 10k plain clips: compile vs toMap().dump() of the plan; trim + recompile against
//   the previous compilation + patch, counter `ratio` over a full compile of the same version timed
//   in the same run (aim for a trim near the end, which moves ten clips: at most 1/50; a trim midway
//   moves half the layers); the required media after those trims, following the last answer, over
//   the whole collecting walk (`ratio`).
//   graph route, 10k clips with 2,000 dissolves, 500 retimes and captions: compile vs dump; the
//   patch after one edit vs a compile.
// Every row with a ratio prints the load average (`load`): the machine is shared.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "../tests/support/execution_fixture.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::execution::test {
namespace plan_compiler_bench {
namespace {

using timeline::RationalTime;
using timeline::RetimeSegmentDto;
using timeline::TimeRange;

RationalTime S(std::int64_t s) { return RationalTime::seconds(s); }

struct Fixture {
  std::unique_ptr<timeline::TimelineKernel> kernel;
  MediaBindings bindings;
  timeline::TimelineVersionRef before;
  timeline::TimelineVersionRef after;  // c5002 trimmed: half the clips move
  timeline::TimelineVersionRef tail;   // then c9990 trimmed: ten clips move
  bool captions = false;

  [[nodiscard]] ExecutionInput input(const timeline::TimelineVersionRef& version) const {
    return inputFor(
        *kernel, bindings,
        [&](ExecutionInputFields& f) {
          f.transitions[PayloadRef("dissolve")] = {};
          if (captions) {
            f.text.emplace(PayloadRef("caption"), native_bridge::RenderText(native_bridge::RenderSize(1728, 259),
                                                                            "#FFFFFF", "caption", 40, -0.4, true));
          }
        },
        version);
  }
};

Fixture make(bool graph) {
  constexpr int clips = 10000;
  Builder b;
  std::vector<std::string> ids;
  for (int i = 0; i < clips; ++i) ids.push_back("c" + std::to_string(i));
  b.storyline("main", ids);
  Fixture f;
  for (int i = 0; i < clips; ++i) {
    const auto payloadId = "p" + std::to_string(i % 100);
    timeline::ElementDtoOptions options{.payloadRef = PayloadRef(payloadId), .mediaRange = TimeRange(S(0), S(60))};
    if (graph && i % 20 == 3) {
      options.retimeSegments = {RetimeSegmentDto(S(1), S(2), S(1)), RetimeSegmentDto(S(2), S(3), S(1))};
    }
    b.clipAt(ids[static_cast<std::size_t>(i)], 2 * second, (graph && i % 20 == 3) ? 2 * second : 3 * second, 3 * second,
             options);
  }
  if (graph) {
    for (int i = 0; i < 2000; ++i) {
      const int left = i * 5;
      b.transition("t" + std::to_string(i), "main", ids[static_cast<std::size_t>(left)],
                   ids[static_cast<std::size_t>(left + 1)], second / 2, -second / 4,
                   timeline::TransitionTiming::mediaHandles, {.payloadRef = PayloadRef("dissolve")});
    }
    for (int i = 0; i < 200; ++i) {
      const auto id = "cap" + std::to_string(i);
      b.clip(id, second, payload("caption"));
      b.connect("k" + std::to_string(i), ids[static_cast<std::size_t>(i * 50 + 2)], id, 0, 0);
    }
  }
  for (int i = 0; i < 100; ++i) f.bindings[PayloadRef("p" + std::to_string(i))] = videoBinding("m" + std::to_string(i));
  f.captions = graph;
  f.kernel = std::make_unique<timeline::TimelineKernel>(b.kernel());
  f.before = f.kernel->current();
  auto tx = f.kernel->forkVersion(f.before);
  const auto handle = f.before->sharedQuery().elementById(timeline::ElementId("c5002"));
  tx.rippleTrim(*handle, RationalTime::timelineTicks(2 * second));
  f.after = f.kernel->publishPreview(tx.finishPreview());
  auto tx2 = f.kernel->forkVersion(f.after);
  tx2.rippleTrim(*f.after->sharedQuery().elementById(timeline::ElementId("c9990")),
                 RationalTime::timelineTicks(second));
  f.tail = f.kernel->publishPreview(tx2.finishPreview());
  return f;
}

const Fixture& serial() {
  static const Fixture f = make(false);
  return f;
}

const Fixture& graph() {
  static const Fixture f = make(true);
  return f;
}

void compileFull(benchmark::State& state, const Fixture& f) {
  const auto input = f.input(f.after);
  for (auto _ : state) benchmark::DoNotOptimize(ExecutionCompiler::compile(input, 2));
}

void dumpPlan(benchmark::State& state, const Fixture& f) {
  const auto compiled = ExecutionCompiler::compile(f.input(f.after), 2);
  for (auto _ : state) benchmark::DoNotOptimize(compiled.plan().toMap().dump());
}

void BM_SerialCompile(benchmark::State& state) { compileFull(state, serial()); }
void BM_SerialDump(benchmark::State& state) { dumpPlan(state, serial()); }

using Clock = std::chrono::steady_clock;

// Seconds per run of `run`, the best of `rounds` rounds of `times` runs.
template <class Run>
double secondsPerRun(int rounds, int times, Run&& run) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < times; ++i) run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / times);
  }
  return best;
}

void recordRatio(benchmark::State& state, double anchorSeconds, double spentSeconds) {
  state.counters["ratio"] = spentSeconds / static_cast<double>(state.iterations()) / anchorSeconds;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

void trimRecompileAndPatch(benchmark::State& state, const timeline::TimelineVersionRef& from,
                           const timeline::TimelineVersionRef& to) {
  const auto& f = serial();
  const auto previous = ExecutionCompiler::compile(f.input(from), 1);
  const auto input = f.input(to);
  const double anchor = secondsPerRun(3, 3, [&] { benchmark::DoNotOptimize(ExecutionCompiler::compile(input, 2)); });
  double spent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      const auto next = ExecutionCompiler::compile(input, 2, &previous);
      benchmark::DoNotOptimize(ExecutionCompiler::patch(previous, next));
    }  // the compilation is dropped inside the timing, as the synchroniser drops the one it replaces
    spent += std::chrono::duration<double>(Clock::now() - start).count();
  }
  recordRatio(state, anchor, spent);
}

void requiredMediaAfterTrim(benchmark::State& state, const timeline::TimelineVersionRef& from,
                            const timeline::TimelineVersionRef& to) {
  const auto& f = serial();
  const auto previous = ExecutionCompiler::requiredMedia(*f.kernel, from, nullptr);
  const double anchor =
      secondsPerRun(3, 3, [&] { benchmark::DoNotOptimize(ExecutionCompiler::requiredMedia(*f.kernel, to)); });
  double spent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(ExecutionCompiler::requiredMedia(*f.kernel, to, &previous));
    spent += std::chrono::duration<double>(Clock::now() - start).count();
  }
  recordRatio(state, anchor, spent);
}

void BM_SerialTrimNearEndRequiredMedia(benchmark::State& state) {
  requiredMediaAfterTrim(state, serial().after, serial().tail);
}
void BM_SerialTrimMidwayRequiredMedia(benchmark::State& state) {
  requiredMediaAfterTrim(state, serial().before, serial().after);
}

void BM_SerialTrimNearEndRecompileAndPatch(benchmark::State& state) {
  trimRecompileAndPatch(state, serial().after, serial().tail);
}
void BM_SerialTrimMidwayRecompileAndPatch(benchmark::State& state) {
  trimRecompileAndPatch(state, serial().before, serial().after);
}

void BM_GraphCompile(benchmark::State& state) { compileFull(state, graph()); }
void BM_GraphDump(benchmark::State& state) { dumpPlan(state, graph()); }

void BM_GraphOneEditPatch(benchmark::State& state) {
  const auto& f = graph();
  const auto previous = ExecutionCompiler::compile(f.input(f.before), 1);
  (void)ExecutionCompiler::patch(previous, ExecutionCompiler::compile(f.input(f.after), 2));  // previous encodes once
  const auto input = f.input(f.after);
  for (auto _ : state) {
    state.PauseTiming();
    const auto next = ExecutionCompiler::compile(input, 2);  // fresh layers: nothing memoised yet
    state.ResumeTiming();
    benchmark::DoNotOptimize(ExecutionCompiler::patch(previous, next));
  }
}

BENCHMARK(BM_SerialCompile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialTrimNearEndRecompileAndPatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialTrimMidwayRecompileAndPatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialTrimNearEndRequiredMedia)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialTrimMidwayRequiredMedia)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphCompile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphOneEditPatch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plan_compiler_bench
}  // namespace velmor::execution::test
