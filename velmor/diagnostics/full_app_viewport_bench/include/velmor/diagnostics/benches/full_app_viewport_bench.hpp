#pragma once
// The full-app viewport bench: drags the normal timeline's playhead handle with synthetic mouse
// moves at the workloads' rates, times every input on the native preview clock, checks after every
// drag that the engine's final position is exactly the frame the playhead shows, and writes
// "inputs.csv", "phases.csv", "native-samples.jsonl", "progress.json" and, after a pass,
// "meta.json". The editor must be open on a project and timeline; the bench finds it by walking
// the mounted views.
//
// Its editor and preview come from a locator: the production views, preview controller and
// runtime session in the application, scripted ones in tests.

#include <cstdint>
#include <functional>
#include <memory>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor/diagnostics/benches/bench_diagnostics.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_base/json.hpp>

class QWidget;

namespace velmor::timeline_ui {
class TimelineViewController;
}

namespace velmor::diagnostics::benches {

// The engine's playback position as an exact fraction, and its state's name.
struct BenchPlaybackPosition {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;
  std::string state;
};

class FullAppBenchPreview {
 public:
  virtual ~FullAppBenchPreview() = default;
  [[nodiscard]] virtual std::string projectId() const = 0;
  [[nodiscard]] virtual std::string timelineId() const = 0;
  [[nodiscard]] virtual std::string sequenceId() const = 0;
  [[nodiscard]] virtual BenchDiagnosticsRead diagnostics() = 0;
  [[nodiscard]] virtual async::Task<void> seek(std::int64_t frame, std::int64_t fps) = 0;
  [[nodiscard]] virtual async::Task<void> beginSilentSkimming() = 0;
  [[nodiscard]] virtual async::Task<void> waitForPendingPreview() = 0;
  [[nodiscard]] virtual async::Task<BenchPlaybackPosition> refresh() = 0;
  [[nodiscard]] virtual bool failed() const = 0;
  [[nodiscard]] virtual nlohmann::ordered_json canvas() const = 0;
  [[nodiscard]] virtual nlohmann::ordered_json timelineSettings() const = 0;
};

// What the run drives: the normal timeline's view controller and the ruler of its viewport, the
// device pixel ratio of the view showing the preview panel, and the preview.
struct FullAppBenchTarget {
  timeline_ui::TimelineViewController* controller = nullptr;
  QWidget* ruler = nullptr;
  double devicePixelRatio = 1;
  std::shared_ptr<FullAppBenchPreview> preview;
};

// Finds the normal editor ("Full normal editor is not open") and its preview ("Normal preview
// unavailable"); the application gives the one over its production views.
using FullAppBenchLocator = std::function<FullAppBenchTarget()>;

[[nodiscard]] async::Task<void> runFullAppViewportBench(ViewportBenchConfig config, async::Executor& executor,
                                                        FullAppBenchLocator locate);

}  // namespace velmor::diagnostics::benches
