#pragma once
// The built-in benches' view of the production editor: the last mounted preview panel, timeline
// viewport, ruler and timeline surface, the panel's preview controller with its runtime session,
// and the timeline's editing session with its active sequence and view controller.

#include <velmor/diagnostics/benches/full_app_viewport_bench.hpp>
#include <velmor/diagnostics/benches/timeline_gesture_bench.hpp>

namespace velmor::app {

// Throws "Full normal editor is not open" or "Normal preview unavailable".
[[nodiscard]] diagnostics::benches::FullAppBenchTarget locateNormalEditor();
// The timeline body's interaction region and its controller; "Normal timeline surface is not open".
[[nodiscard]] diagnostics::benches::GestureBenchTarget locateTimelineSurface();

}  // namespace velmor::app
