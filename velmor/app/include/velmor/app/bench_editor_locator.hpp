#pragma once
// The full-app viewport bench's view of the production editor: the last mounted preview panel,
// timeline viewport and ruler, the panel's preview controller with its runtime session, and the
// timeline's editing session with its active sequence and view controller.

#include <velmor/diagnostics/benches/full_app_viewport_bench.hpp>

namespace velmor::app {

// Throws "Full normal editor is not open" or "Normal preview unavailable".
[[nodiscard]] diagnostics::benches::FullAppBenchTarget locateNormalEditor();

}  // namespace velmor::app
