#pragma once
// The gesture trace: one JSON line per trackpad gesture event and per scroll event that reaches the
// application, appended to a file ("at", "type", "source", "device", "kind", "control", "meta",
// then "pan" and "scale" for gesture updates or "scroll" for a scroll). Types and kinds are Qt's
// names ("ZoomNativeGesture", "Wheel"; "trackpad", "mouse"). The file is flushed every second and
// stays open until the process ends. "source" is "protocol-replay" while the gesture bench
// replays its script, else "driver".

#include <filesystem>

namespace velmor::diagnostics::benches {

// Creates the file's folder (throws when it cannot) and starts tracing.
void startGestureTrace(const std::filesystem::path& file);
void setGestureReplay(bool replaying) noexcept;
[[nodiscard]] bool gestureReplay() noexcept;

}  // namespace velmor::diagnostics::benches
