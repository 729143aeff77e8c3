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
  // Runs at each preparation with the canvas (e.g. to lose the device), on the canvas thread.
  std::function<void(Canvas&, Time)> on_prepare;
  std::uint32_t width = 64;
  std::uint32_t height = 36;
};

[[nodiscard]] std::shared_ptr<CanvasSource> make_test_canvas_source(std::shared_ptr<TestSourceControls> controls);

struct TestAudioControls {
  std::mutex mutex;
  std::vector<std::string> calls;  // "resolve", "mix", "assess", "load <path>", "volume <v>", "align", "pause"
  ResolvedAudioTracks tracks;
  std::optional<RuntimeError> mix_failure;
  std::optional<RuntimeError> assess_failure;
  std::optional<PlayerError> load_failure;  // for every direct (non-prepared) load
  std::atomic<int> players{0};              // live players
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

[[nodiscard]] std::shared_ptr<PreviewAudio> make_test_preview_audio(std::shared_ptr<TestAudioControls> controls);

}  // namespace velmor::runtime::testing
