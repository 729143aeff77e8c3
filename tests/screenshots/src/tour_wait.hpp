#pragma once
// Waits of the tour on what a shot needs before it is taken, never on time alone. A wait sleeps in
// the event loop until something arrives; one that reaches its bound reports the shot and what it
// waited for on stderr, and the tour then fails.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

class QWidget;

namespace velmor::screenshots {

// The shot that the waits report on.
void setCurrentShot(std::string name);
// How many waits of this tour reached their bound.
[[nodiscard]] int timedOutWaits() noexcept;

// Runs the event loop until `ready` holds.
bool waitFor(std::string_view what, const std::function<bool()>& ready,
             std::chrono::milliseconds bound = std::chrono::seconds(30));

// Runs the event loop until `view` has settled: `ready` holds, the loop has nothing left to do, no
// other thread of the process is at work, and either nothing can move the picture within a step of
// its animations (no timer of the loop due in it, every other thread waiting on this one) or the
// view paints the same picture before and after such a step. A longer pause that the view keeps to
// itself is not seen: give its end as `ready`.
bool settle(QWidget& view, std::string_view what, const std::function<bool()>& ready = {},
            std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace velmor::screenshots
