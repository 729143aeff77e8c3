#pragma once
// The timeline gesture bench: replays a fixed script of trackpad pinches and pans and a
// control-scroll on the normal timeline surface and checks that zoom keeps the playhead where it
// is on screen, that a pinch whose scale pauses does not pan, that a plain pan still pans, and that
// no gesture changes the timeline or the playhead. Writes "progress.json" after every scenario,
// then "results.json" and "done.json". The camera it found is restored in every case once the
// replay has begun.

#include <filesystem>
#include <functional>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>

class QWidget;

namespace velmor::timeline_ui {
class TimelineViewController;
}

namespace velmor::diagnostics::benches {

// The mounted timeline body region and its view controller.
struct GestureBenchTarget {
  QWidget* surface = nullptr;
  timeline_ui::TimelineViewController* controller = nullptr;
};
using GestureBenchLocator = std::function<GestureBenchTarget()>;

// The last mounted `TimelineInteractionRegion` outside a ruler, or null.
[[nodiscard]] QWidget* timelineSurface();

[[nodiscard]] async::Task<void> runTimelineGestureBench(std::filesystem::path directory, async::Executor& executor,
                                                        GestureBenchLocator locate);

}  // namespace velmor::diagnostics::benches
