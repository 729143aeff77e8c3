// The program preview's hot paths on a 10,000-clip timeline, each beside its anchor:
//   a position-only snapshot through the controller, the view and its paging, against parsing
//   the snapshot's JSON text with nlohmann::json;
//   an edit until the engine receives its "applyPatch", against compiling that patch alone.
// Report the ratios: BM_PositionSnapshot / BM_SnapshotJsonParse, BM_EditToApplyPatch / BM_PatchCompile
// (BM_EditCommitOnly shows the part of the edit that is the editing session's own).

#include <benchmark/benchmark.h>

#include "preview_fixture.hpp"
#include <velmor_execution/editor_execution.hpp>
#include <velmor_execution/execution_compiler.hpp>

namespace velmor::preview::testing {
namespace preview_bench {
namespace {

using native_bridge::MediaTime;

std::vector<Clip> manyClips() {
  std::vector<Clip> clips;
  for (int i = 0; i < 10'000; ++i) clips.push_back({"c" + std::to_string(i), "asset-v", 1});
  return clips;
}

// One started preview for the whole run (left to the process's end).
PreviewFixture& bigPreview() {
  static PreviewFixture* fixture = [] {
    auto* f = new PreviewFixture(manyClips());
    f->start();
    if (!f->preview->ready()) throw std::runtime_error("the preview did not get ready");
    // The recorded calls hold the first plan of every layer: the edits need not copy it.
    f->engine->clearCalls();
    return f;
  }();
  return *fixture;
}

WireMap snapshotMap(std::int64_t revision, std::int64_t observation, MediaTime position) {
  return WireMap{{"state", "playing"},
                 {"revision", std::to_string(revision)},
                 {"position", position.toMap()},
                 {"rate", 1.0},
                 {"observation", observation},
                 {"presentedVideoFrameCount", observation},
                 {"droppedVideoFrameCount", 0},
                 {"maximumVideoFrameGapMs", 16.7},
                 {"maximumVideoFrameGapAfterFrame", 12}};
}

void BM_SnapshotJsonParse(benchmark::State& state) {
  const std::string text = WireMap{{"value", snapshotMap(7, 1234, MediaTime(12345, 30))}}.dump();
  for (auto _ : state) {
    WireMap parsed = WireMap::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_SnapshotJsonParse);

void BM_PositionSnapshot(benchmark::State& state) {
  PreviewFixture& f = bigPreview();
  native_bridge::NativeRuntimeSession& session = *f.preview->runtimeSession();
  const std::int64_t revision = f.revision();
  static std::int64_t observation = 1'000'000;
  // Playing, so that every snapshot moves the playhead and lets the view page.
  session.acceptSnapshot(
      native_bridge::RuntimeSnapshot::fromMap(snapshotMap(revision, ++observation, MediaTime(0, 1))));
  std::int64_t frame = 0;
  for (auto _ : state) {
    native_bridge::RuntimeSnapshot snapshot;
    snapshot.state = native_bridge::PlaybackState::playing;
    snapshot.revision = revision;
    snapshot.position = MediaTime(frame = (frame + 1) % 300'000, 30);
    snapshot.observation = ++observation;
    session.acceptSnapshot(std::move(snapshot));
  }
  if (f.view->playheadTick() == 0) state.SkipWithError("the snapshots did not move the playhead");
}
BENCHMARK(BM_PositionSnapshot);

void BM_EditToApplyPatch(benchmark::State& state) {
  PreviewFixture& f = bigPreview();
  double value = 0;
  for (auto _ : state) {
    const std::size_t before = f.engine->count("applyPatch");
    f.edit(value = value > 0.5 ? 0.1 : value + 0.01, "c5000");
    while (f.engine->count("applyPatch") == before) {
      if (f.executor().runUntilIdle() == 0) throw std::runtime_error("no applyPatch");
    }
    state.PauseTiming();
    f.executor().runUntilIdle();
    f.engine->clearCalls();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EditToApplyPatch)->Unit(benchmark::kMillisecond);

// What of the edit's road is the editing session's own commit (undo record, layout, listeners),
// before any of the preview's or the execution's work runs.
void BM_EditCommitOnly(benchmark::State& state) {
  PreviewFixture& f = bigPreview();
  double value = 0;
  for (auto _ : state) {
    f.edit(value = value > 0.5 ? 0.1 : value + 0.01, "c4000");
    state.PauseTiming();
    f.executor().runUntilIdle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EditCommitOnly)->Unit(benchmark::kMillisecond);

void BM_PatchCompile(benchmark::State& state) {
  PreviewFixture& f = bigPreview();
  f.executor().runUntilIdle();
  const execution::CompiledExecution previous = *f.preview->execution()->applied();
  f.edit(0.77, "c5000");
  f.executor().runUntilIdle();
  const execution::CompiledExecution next = *f.preview->execution()->applied();
  for (auto _ : state) {
    const execution::CompiledExecution compiled =
        execution::ExecutionCompiler::compile(next.input(), previous.plan().revision() + 1, &previous);
    native_bridge::ExecutionPatch patch = execution::ExecutionCompiler::patch(previous, compiled);
    benchmark::DoNotOptimize(patch);
  }
}
BENCHMARK(BM_PatchCompile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace preview_bench
}  // namespace velmor::preview::testing
