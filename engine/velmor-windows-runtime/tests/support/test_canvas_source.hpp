#pragma once
// A canvas source for session tests: one real decoder thread per media source key, answering
// decode requests with synthetic RGBA8 frames (a solid colour per source tick), which can be
// stalled or made to fail on demand; and a preview audio that records what it is asked.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velmor_gpu/device.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::testing {

// A plan of `seconds` at 30 fps with one media layer of "m" over the whole of it per id, lanes
// in order.
[[nodiscard]] PlaybackPlan session_plan(std::int64_t seconds, const std::vector<std::string>& ids = {"v"},
                                        std::uint64_t revision = 1, playback_contract::Size render = {64, 36});

struct TestSourceControls {
  std::atomic<bool> stall{false};          // decoders hold every request unanswered
  std::atomic<int> fail_decodes{0};        // the next n replies are decoder failures
  std::atomic<std::uint64_t> decodes{0};   // replies sent
  std::atomic<std::uint64_t> prepares{0};  // prepare_layer_sources calls
  std::atomic<std::uint64_t> live_decoders{0};
  std::atomic<bool> decoders_behind{false};  // the skim verdict of decoders holding a target
  std::atomic<std::uint64_t> skim_targets_set{0};
  std::atomic<std::uint64_t> skim_targets_cleared{0};
  // Runs at each preparation with the canvas (e.g. to lose the device), on the canvas thread.
  std::function<void(Canvas&, Time)> on_prepare;
  std::uint32_t width = 64;
  std::uint32_t height = 36;
};

[[nodiscard]] std::shared_ptr<CanvasSource> make_test_canvas_source(std::shared_ptr<TestSourceControls> controls);

struct TestAudioControls {
  std::mutex mutex;
  // "resolve", "mix", "assess", "load <path>", "volume <v>", "align", "pause", "audible <0|1>",
  // "scrub <n>/<d>", "stop scrub"
  std::vector<std::string> calls;
  ResolvedAudioTracks tracks;
  std::optional<RuntimeError> mix_failure;
  std::optional<RuntimeError> assess_failure;
  std::optional<PlayerError> load_failure;    // for every direct (non-prepared) load
  std::optional<RuntimeError> align_failure;  // answered by every call that keeps the players in step
  std::atomic<int> players{0};                // live players
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

[[nodiscard]] std::shared_ptr<PreviewAudio> make_test_preview_audio(std::shared_ptr<TestAudioControls> controls);

// A worker driven on the test thread, on a virtual clock.
struct DirectWorker {
  std::shared_ptr<gpu::VirtualWaitClock> clock = std::make_shared<gpu::VirtualWaitClock>();
  std::shared_ptr<TestSourceControls> controls = std::make_shared<TestSourceControls>();
  std::shared_ptr<TestAudioControls> audio = std::make_shared<TestAudioControls>();
  std::shared_ptr<CanvasSharedState> shared = std::make_shared<CanvasSharedState>(clock);
  std::unique_ptr<CanvasWorkerState> worker = new_canvas_worker_state(
      shared,
      CanvasSessionServices{clock, make_test_canvas_source(controls), make_test_preview_audio(audio), std::nullopt},
      std::make_shared<SessionWake>());
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(1024);

  DirectWorker() { worker->observers.push_back(events); }

  // One loop pass and one presenter pass, `step` later.
  void pass(std::chrono::nanoseconds step = std::chrono::milliseconds(2)) {
    // Decoders answer in real time; the pass waits for them so the run is the same every time.
    if (auto& job = worker->pending_job; job && job->decodes) {
      while (!job->decodes->poll().value_or(true)) std::this_thread::yield();
    }
    clock->advance(step);
    periodic_playback_work(*worker);
    if (auto guard = shared->record.lock()) present_due_frames(**guard, clock->now());
  }
  std::uint64_t generation() const { return (*shared->record.lock())->generation; }
};

// A session on its own threads, on a virtual clock.
struct ThreadedSession {
  std::shared_ptr<gpu::VirtualWaitClock> clock = std::make_shared<gpu::VirtualWaitClock>();
  std::shared_ptr<TestSourceControls> controls = std::make_shared<TestSourceControls>();
  std::shared_ptr<TestAudioControls> audio = std::make_shared<TestAudioControls>();
  CanvasSession session{
      CanvasSessionServices{clock, make_test_canvas_source(controls), make_test_preview_audio(audio), std::nullopt}};
};

}  // namespace velmor::runtime::testing
