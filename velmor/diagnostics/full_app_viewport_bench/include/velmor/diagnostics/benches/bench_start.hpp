#pragma once
// The start of the built-in benches from the environment, called by the application's entry after
// the root view has started, in this order. Each returns at once and leaves its bench running on
// the UI thread; nothing waits for a bench. A bench's failure becomes "error.txt" in its output
// directory; a failure to write that file is an uncaught asynchronous error.
//
// The gesture trace (VELMOR_TIMELINE_GESTURE_TRACE) runs with or without the gesture bench.

#include <cstdint>
#include <functional>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor/diagnostics/benches/full_app_viewport_bench.hpp>
#include <velmor/diagnostics/benches/timeline_gesture_bench.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>

class QWidget;

namespace velmor::diagnostics::benches {

void startFullAppViewportBenchFromEnvironment(FullAppBenchLocator locate);
void startTimelineSwitchBenchFromEnvironment();
void startTimelineGestureBenchFromEnvironment(GestureBenchLocator locate);

// The same starts over a given environment and executor (the tests' virtual clock).
void startFullAppViewportBench(const BenchEnvironment& environment, async::Executor& executor,
                               FullAppBenchLocator locate);
void startTimelineSwitchBench(const BenchEnvironment& environment, async::Executor& executor);
void startTimelineGestureBench(const BenchEnvironment& environment, async::Executor& executor,
                               GestureBenchLocator locate);

enum class TimelineSwitchMode : std::uint8_t { measurement, rapid };
// Exactly "1" in VELMOR_TIMELINE_SWITCH_RAPID is the rapid mode; anything else measures.
[[nodiscard]] TimelineSwitchMode timelineSwitchMode(const BenchEnvironment& environment);

// The last visible widget, depth first over the top-level widgets, that passes `test`.
[[nodiscard]] QWidget* findMountedView(const std::function<bool(QWidget&)>& test);

}  // namespace velmor::diagnostics::benches
