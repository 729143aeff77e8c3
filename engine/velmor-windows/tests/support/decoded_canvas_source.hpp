#pragma once
// A canvas source that draws the real decoded frames of each media layer's file (FFmpeg's software
// reader, on the canvas thread), so that an export can be compared with its source picture by
// picture.

#include <memory>

#include <velmor_runtime/canvas_session.hpp>

namespace velmor::render_windows::testing {

[[nodiscard]] std::shared_ptr<runtime::CanvasSource> decoded_canvas_source();

// Session services over that source, no preview audio, the real clock.
[[nodiscard]] runtime::CanvasSessionServices decoded_session_services();

}  // namespace velmor::render_windows::testing
