/*
 * Drives scripted playhead drags through the running application and records input timing, sampled
 * diagnostics and the position the preview settles on. prepare waits for the application, looks up
 * the live widgets and fills the shared Run state; rounds then plays each workload through
 * measure, and finish closes the outputs and writes the metadata. That order matters, because the
 * later stages dereference pointers that prepare sets. A failure in any of the three is held until
 * cleanUp has run and is then rethrown to the caller.
 */
#include <velmor/diagnostics/benches/full_app_viewport_bench.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include <velmor/diagnostics/benches/bench_capture.hpp>
#include <velmor/diagnostics/benches/bench_playhead_drag.hpp>
#include <velmor/diagnostics/benches/bench_records.hpp>
#include <velmor/diagnostics/benches/bench_stopwatch.hpp>
#include <velmor/diagnostics/benches/viewport_bench_workload.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::diagnostics::benches {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using timeline::layout::TimelineCamera;
using timeline::layout::TimelineViewportRect;

constexpr const char* kInputRoute =
    "Qt window-system mouse events (QWindowSystemInterface, synchronous) -> playhead handle of the normal "
    "TimelineViewport -> production PreviewController -> NativeRuntimeSession -> native presenter";

// The constructor sets config, executor and stopwatch; prepare fills the rest except drag, which
// pressDrag replaces for each workload. A null pointer means that stage was not reached, and
// cleanUp relies on this. The executor is held by reference and must outlive the run.
struct Run {
  Run(ViewportBenchConfig c, async::Executor& e) : config(std::move(c)), executor(e), stopwatch(e) {}

  ViewportBenchConfig config;
  async::Executor& executor;
  BenchStopwatch stopwatch;
  FullAppBenchTarget target;
  timeline_ui::TimelineViewController* controller = nullptr;
  QWidget* ruler = nullptr;
  double x = 0;
  std::vector<ViewportBenchWorkload> workloads;
  TimelineViewportRect viewport{0, 0};
  double clipStartX = 0;
  double clipEndX = 0;
  std::unique_ptr<BenchDiagnostics> diagnostics;
  std::unique_ptr<BenchCapture> capture;
  std::unique_ptr<BenchRecords> records;
  std::unique_ptr<BenchPlayheadDrag> drag;
};

async::Task<void> sleepFor(async::Executor& executor, std::chrono::milliseconds duration) {
  co_await async::Delay(executor, duration);
}

// Polls 240 times, 500 ms apart, so it gives up after about two minutes. The file's existence
// counts, not its content. An empty path never matches and runs into the timeout. startGate must
// hold a value, because it is dereferenced here.
async::Task<void> waitForGate(const Run& run) {
  const std::string& gate = *run.config.startGate;
  for (int test = 0; test < 240; ++test) {
    if (!gate.empty() && std::filesystem::exists(gate)) co_return;
    co_await sleepFor(run.executor, 500ms);
  }
  throw BenchStateError("Benchmark start gate timed out");
}

// Multiplies the end time by the frame rate and divides last: an end of 5/2 at 30 fps gives 5 * 30
// / 2 = 75 frames. The result can be fractional.
double timelineFrames(timeline_ui::TimelineViewController& controller, std::int64_t fps) {
  const timeline::RationalTime end = timeline::TimelineClock::fromTicks(controller.contentEndTick());
  return static_cast<double>(end.numerator()) * static_cast<double>(fps) / static_cast<double>(end.denominator());
}

// Has to follow fitTimeline, since it requires the whole content, from tick 0 to the end tick, to
// lie between 0 and the ruler's width. The viewport stored here is also the one handed to each
// drag.
void measureViewport(Run& run) {
  run.viewport = TimelineViewportRect(run.ruler->width(), run.ruler->height());
  const TimelineCamera& camera = run.controller->camera();
  run.clipStartX = camera.screenXForTick(0, run.viewport);
  run.clipEndX = camera.screenXForTick(run.controller->contentEndTick(), run.viewport);
  if (run.clipStartX < 0 || run.clipEndX > run.viewport.width()) throw BenchStateError("Clip outside viewport");
}

async::Task<void> prepare(Run& run, const FullAppBenchLocator& locate) {
  std::filesystem::create_directories(run.config.outputDirectory);
  co_await sleepFor(run.executor, 6000ms);
  if (run.config.startGate) co_await waitForGate(run);
  run.target = locate();
  run.controller = run.target.controller;
  run.ruler = run.target.ruler;
  run.x = timelineFrames(*run.controller, run.config.timelineFps);
  run.workloads = ViewportBenchWorkload::forTimeline(run.config, run.x);
  run.controller->fitTimeline();
  co_await sleepFor(run.executor, 500ms);
  measureViewport(run);
  run.diagnostics = std::make_unique<BenchDiagnostics>(run.target.preview->diagnostics(), run.stopwatch);
  co_await run.diagnostics->calibrate();
  run.capture = co_await BenchCapture::start(run.executor, run.config, run.config.outputDirectory);
  run.records = std::make_unique<BenchRecords>(run.config.outputDirectory);
  // The callback keeps a raw pointer to the records, so sampling has to stop before they are
  // closed or destroyed; finish and cleanUp both follow that order.
  run.diagnostics->startSamples([records = run.records.get()](const std::string& line) { records->writeSample(line); },
                                run.config.sampleIntervalMs);
}

// Scenario 0 shows the whole timeline. Other scenarios zoom to localPixelsPerFrame and base the
// camera 17 frames before the workload's start, so a start at frame 100 gives a base at frame 83.
// The vertical offset is carried over from the current camera.
void placeCamera(Run& run, const ViewportBenchWorkload& workload) {
  if (workload.scenario == 0) {
    run.controller->fitTimeline();
    return;
  }
  const std::int64_t fps = run.config.timelineFps;
  const double pixelsPerTick = run.config.localPixelsPerFrame / static_cast<double>(benchFrameTicks(1, fps));
  run.controller->setCamera(TimelineCamera(benchFrameTicks(workload.startFrame - 17, fps), pixelsPerTick, 0,
                                           run.controller->camera().verticalOffset()));
}

Json diagnosticsEntry(std::int64_t round, std::int64_t scenario, Json before, Json after, double settledAtMs,
                      const BenchPlaybackPosition& settled) {
  Json entry = Json::object();
  entry["round"] = round;
  entry["scenario"] = scenario;
  entry["before"] = std::move(before);
  entry["after"] = std::move(after);
  entry["settledAtMs"] = settledAtMs;
  entry["settledClock"] = fmt::format("{}/{}", settled.numerator, settled.denominator);
  return entry;
}

Json checkEntry(std::int64_t round, std::int64_t scenario, double clockFrame, std::int64_t target,
                const std::string& state) {
  Json entry = Json::object();
  entry["round"] = round;
  entry["scenario"] = scenario;
  entry["finalClockFrame"] = clockFrame;
  entry["target"] = target;
  entry["state"] = state;
  return entry;
}

// Steps 2 to 8: the drag pressed one frame before its first target, after the preview sought there.
async::Task<void> pressDrag(Run& run, std::int64_t round, const ViewportBenchWorkload& workload) {
  // Pressing one frame early makes the first move a real change: for a first target of 40 the drag
  // presses at 39 and then moves to 40.
  const std::int64_t start = workload.idealFrame(0) - 1;
  // The sixth argument differs per round and scenario as long as scenarios stay below 10: round 2,
  // scenario 1 gives 20 + 100 + 1 = 121. The camera is read here, so it must already be placed.
  run.drag = std::make_unique<BenchPlayheadDrag>(*run.controller, *run.ruler, run.viewport, run.target.devicePixelRatio,
                                                 run.stopwatch, 10 * round + 100 + workload.scenario, start,
                                                 run.config.timelineFps, run.controller->camera());
  co_await run.target.preview->seek(start, run.config.timelineFps);
  co_await sleepFor(run.executor, 80ms);
  if (run.config.silent) co_await run.target.preview->beginSilentSkimming();
  co_await run.drag->begin();
  // The first target is reached before measure reads its baseline, so input 0 of sendInputs
  // repeats a frame the drag was already sent to.
  run.drag->moveTo(workload.idealFrame(0));
  co_await sleepFor(run.executor, 350ms);
}

// Each deadline is computed from startMs rather than from the previous input, so a late input does
// not shift the schedule of those after it. At 60 Hz, input 3 is due 50 ms after the start.
async::Task<void> sendInputs(Run& run, std::int64_t round, const ViewportBenchWorkload& workload, double startMs) {
  BenchDiagnostics& native = *run.diagnostics;
  for (std::int64_t i = 0; i < workload.inputCount; ++i) {
    const double scheduledMs = startMs + static_cast<double>(i) * 1000.0 / static_cast<double>(workload.inputHz);
    co_await native.until(scheduledMs);
    const double qpcMs = native.nowMs();
    const std::int64_t frame = workload.idealFrame(i);
    run.drag->moveTo(frame);
    const std::int64_t target = run.drag->target(frame);
    // Stores the actual and the scheduled time, so lateness can be derived. The last value is the
    // time spent in moveTo and the target lookup.
    run.records->writeInput({round, workload.scenario, i, target, qpcMs, scheduledMs, native.nowMs() - qpcMs});
  }
}

// Plays one workload: press, read diagnostics, send the inputs, release, let the preview settle,
// then read again and verify the final frame. The check and the phase are recorded only if the
// clock ends where the last input pointed.
async::Task<void> measure(Run& run, std::int64_t round, const ViewportBenchWorkload& workload) {
  if (run.config.paired) {
    placeCamera(run, workload);
    co_await sleepFor(run.executor, 100ms);
  }
  co_await pressDrag(run, round, workload);
  BenchDiagnostics& native = *run.diagnostics;
  Json before = co_await native.read();
  const double startMs = native.nowMs();
  co_await sendInputs(run, round, workload, startMs);
  // Waits out the last input's full interval: 120 inputs at 60 Hz end 2000 ms after the start,
  // although the last one was due at about 1983 ms.
  co_await native.until(startMs +
                        static_cast<double>(workload.inputCount) * 1000.0 / static_cast<double>(workload.inputHz));
  const double endMs = native.nowMs();
  const double releaseBeginMs = native.nowMs();
  run.drag->end();
  // Pending preview work has to finish before the refresh, or settled could describe an earlier
  // position.
  co_await run.target.preview->waitForPendingPreview();
  const BenchPlaybackPosition settled = co_await run.target.preview->refresh();
  const double settledAtMs = native.nowMs();
  co_await sleepFor(run.executor, 350ms);
  const double freezeBeginMs = native.nowMs();
  co_await sleepFor(run.executor, 350ms);
  const BenchPlaybackPosition final = co_await run.target.preview->refresh();
  Json after = co_await native.read();
  run.records->addNativeDiagnostics(
      diagnosticsEntry(round, workload.scenario, std::move(before), std::move(after), settledAtMs, settled));
  const double clockFrame = static_cast<double>(final.numerator) * static_cast<double>(run.config.timelineFps) /
                            static_cast<double>(final.denominator);
  const std::int64_t finalFrame = run.drag->target(workload.idealFrame(workload.inputCount - 1));
  // The tolerance is a hundredth of a frame: a position of 4/3 at 30 fps is frame 40 and passes
  // for target 40, while 40.02 throws.
  if (std::abs(clockFrame - static_cast<double>(finalFrame)) > 0.01 || run.target.preview->failed()) {
    throw BenchStateError(fmt::format("Final precision failure {}", clockFrame));
  }
  native.check();
  run.records->addCheck(checkEntry(round, workload.scenario, clockFrame, finalFrame, final.state));
  run.records->writePhase({round, workload.scenario, startMs, endMs, releaseBeginMs, finalFrame, clockFrame,
                           freezeBeginMs, native.nowMs()});
}

// Called from finish, after the rounds have completed without throwing, which is why the status
// can be a constant.
Json metaKeys(const Run& run) {
  const ViewportBenchConfig& config = run.config;
  const double fps = static_cast<double>(config.timelineFps);
  Json meta = Json::object();
  meta["status"] = "passed";
  meta["entrypoint"] = "lib/main";
  meta["fullApp"] = true;
  meta["startGateUsed"] = config.startGate.has_value();
  meta["configuration"] = config.toJson();
  meta["projectId"] = run.target.preview->projectId();
  meta["timelineId"] = run.target.preview->timelineId();
  meta["sequenceId"] = run.target.preview->sequenceId();
  meta["timelineEndFramesAt30Hz"] = 30.0 * run.x / fps;
  meta["firstSampleFrameAt30Hz"] = static_cast<double>(config.edgeMarginFrames) * 30.0 / fps;
  // The last sample lies inside the far margin: 300 frames with a margin of 10 give frame 289,
  // written as 144.5 when the timeline runs at 60 fps.
  meta["lastSampleFrameAt30Hz"] = static_cast<double>(std::llround(run.x) - config.edgeMarginFrames - 1) * 30.0 / fps;
  meta["clipStartX"] = run.clipStartX;
  meta["clipEndX"] = run.clipEndX;
  meta["viewportWidth"] = run.viewport.width();
  meta["devicePixelRatio"] = run.target.devicePixelRatio;
  meta["qpcCalibrationRoundTripMs"] = run.diagnostics->bestRoundTripMs();
  meta["inputRoute"] = kInputRoute;
  meta["physicalPixelInput"] = true;
  meta["rounds"] = config.rounds;
  meta["pairedWideLocal"] = config.paired;
  meta["nativeOnly"] = config.nativeOnly;
  meta["silentOverride"] = config.silent;
  meta["skimmingPolicy"] = "audible";
  meta["canvas"] = run.target.preview->canvas();
  meta["timelineSettings"] = run.target.preview->timelineSettings();
  return meta;
}

// Sampling stops before the records close, because its callback writes to them; the metadata is
// completed after that.
async::Task<void> finish(Run& run) {
  if (run.capture) co_await run.capture->stop();
  co_await run.diagnostics->stopSamples();
  co_await run.records->close();
  run.records->complete(metaKeys(run));
  run.controller->fitTimeline();
}

// Every step runs; a failing step's failure replaces the one being reported.
async::Task<void> cleanUp(Run& run, std::exception_ptr& failure) {
  // After a successful run, finish has already stopped capture and sampling and closed the
  // records, and the last drag has ended, so these calls must tolerate being repeated.
  try {
    if (run.drag) run.drag->cancel();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (run.capture) co_await run.capture->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (run.diagnostics) co_await run.diagnostics->stopSamples();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (run.records) co_await run.records->close();
  } catch (...) {
    failure = std::current_exception();
  }
}

async::Task<void> rounds(Run& run) {
  for (std::int64_t round = 1; round <= run.config.rounds; ++round) {
    for (const ViewportBenchWorkload& workload : run.workloads) co_await measure(run, round, workload);
    run.records->progress(round);
  }
}

}  // namespace

async::Task<void> runFullAppViewportBench(ViewportBenchConfig config, async::Executor& executor,
                                          FullAppBenchLocator locate) {
  Run run(std::move(config), executor);
  std::exception_ptr failure;
  try {
    co_await prepare(run, locate);
    co_await rounds(run);
    co_await finish(run);
  } catch (...) {
    failure = std::current_exception();
  }
  // A co_await is not allowed inside a catch handler, so the exception is stored above and the
  // cleanup runs here, on success and failure alike.
  co_await cleanUp(run, failure);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmor::diagnostics::benches
