// Saving a 2,000-clip timeline after one parameter edit: the save session's incremental write
// (one element body and the revision) against its full save of the same edit (every stored row
// read and compared, as the repository does). Both commit to a real database file.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace save_session_bench {
namespace {

using namespace velmor;
using namespace velmor::timeline;
using project::Json;

// Both benchmarks share one body that stores a generated project in a temporary folder, opens a
// save session on its timeline and then, in each iteration, publishes one parameter change to the
// session's kernel and waits for the save to finish. A manual executor carries the asynchronous
// work, and finish drives it until a task is done. The two runs differ only in whether the save
// request carries settings.
constexpr std::size_t kClips = 2'000;

RationalTime t(std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); }

// Building the clips and editing them use this one definition, so an edit changes the curve's
// value but not its parameter or its range of 0 to 1.
const TimelineParameterDefinition& opacityDefinition() {
  static const TimelineParameterDefinition definition("canvas.opacity", 1.0, 0.0, 1.0);
  return definition;
}

project::TimelineDocument clipDocument() {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<project::PayloadDocument> payloads;
  for (std::size_t i = 0; i < kClips; ++i) {
    const std::string id = "clip-" + std::to_string(i);
    // Range starts repeat every 50 clips (clip 1049 starts at 49, clip 1050 at 0 again), while the
    // ids and payload references stay unique.
    elements.emplace_back(
        ElementId(id), ElementStructure::content, TimeRange(t(static_cast<std::int64_t>(i % 50)), t(2)), t(2),
        ElementDtoOptions{.parameters = {ParameterCurveDto(
                              opacityDefinition(), {ParameterKeyframeDto(t(0), 0.5, ParameterInterpolation::linear)})},
                          .payloadRef = PayloadRef("payload-" + std::to_string(i))});
    members.emplace_back(id);
    payloads.emplace_back("payload-" + std::to_string(i), "video", Json{{"clip", i}});
  }
  TimelineDto sequence(SequenceId("bench"), TimelineFormat::fps24(), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(members), TimeDomain::serial)},
                       std::move(elements));
  return project::TimelineDocument("timeline", "Bench", {std::move(sequence)}, SequenceId("bench"),
                                   {.payloads = std::move(payloads)});
}

template <class T>
T finish(async::ManualExecutor& executor, async::Task<T> task) {
  // The result is read only once the task is done; if the executor stops before that, the
  // exception ends the run instead of a bad timing being reported.
  if (!executor.runUntil([&] { return task.done(); })) throw std::runtime_error("task did not finish");
  return task.result();
}

void editOneClip(TimelineKernel& kernel, double value) {
  // The lookup is dereferenced unchecked, so kClips must stay above 1,000 for this clip to exist.
  const ElementHandle clip = *kernel.current()->query().elementById(ElementId("clip-1000"));
  TimelineTransaction transaction = kernel.forkVersion(kernel.current());
  transaction.setParameterCurve(
      clip,
      ParameterCurveDto(opacityDefinition(), {ParameterKeyframeDto(t(0), value, ParameterInterpolation::linear)}));
  kernel.publishPreview(transaction.finishPreview());
}

void saveAfterOneEdit(benchmark::State& state, bool full) {
  async::ManualExecutor executor;
  // Declared outside the inner block, so the session and the file are gone before the folder is
  // destroyed.
  const test_folder::TemporaryFolder folder("velmor-save-bench");
  {
    auto file = finish(executor, project::ProjectFile::create(executor, folder / "p.velmor", clipDocument(), "Bench"));
    auto session = finish(executor, file->openTimelineSaveSession("timeline"));
    // This reference belongs to the session and must not be used after the reset below.
    TimelineKernel& kernel = session->timeline(SequenceId("bench"));
    const Json settings = session->settings().value();
    double value = 0.0;
    for (auto _ : state) {
      // Each iteration needs a value unlike the last, or there would be no change to save. It
      // climbs by 0.001 and returns to 0.0 once it reaches 0.99, which keeps it within the
      // definition's range.
      value = value >= 0.99 ? 0.0 : value + 0.001;
      editOneClip(kernel, value);
      project::TimelineSaveRequest request;
      if (full) request.settings = settings;  // new settings always take the full path
      benchmark::DoNotOptimize(finish(executor, session->save(std::move(request))).revision);
    }
    // The session is released before its file closes, and the executor must then run until the
    // close completes, while the file object is still alive.
    session.reset();
    const auto closing = file->close();
    executor.runUntil([&] { return closing.isCompleted(); });
  }
}

void BM_IncrementalSave(benchmark::State& state) { saveAfterOneEdit(state, false); }
void BM_FullSaveAnchor(benchmark::State& state) { saveAfterOneEdit(state, true); }

BENCHMARK(BM_IncrementalSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullSaveAnchor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace save_session_bench

BENCHMARK_MAIN();
