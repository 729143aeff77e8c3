#pragma once
// The session's frame signal lives with the canvas session that raises it.

#include <velmor_runtime/frame_signal.hpp>

namespace velmor::ffi {
using runtime::FrameSignal;
}  // namespace velmor::ffi
