#pragma once
// The desktop's light or dark app mode, read from the desktop portal's "color-scheme" setting
// (1 prefers dark; 0, no preference, and 2 count as light).

#include <functional>
#include <memory>
#include <optional>

namespace velmor::dwm {

// The portal's value (0 no preference, 1 prefers dark, 2 prefers light), nothing when the portal
// cannot be asked (no session bus, no portal, or no answer within a second).
[[nodiscard]] std::optional<unsigned> portalColorScheme();

// True for light apps, false for dark, nothing when the portal cannot be asked.
[[nodiscard]] std::optional<bool> appsUseLightTheme();

// Calls `changed` on the GUI thread whenever the portal reports a new colour scheme, until
// destroyed.
class ThemeWatcher {
 public:
  explicit ThemeWatcher(std::function<void()> changed);
  ~ThemeWatcher();
  ThemeWatcher(const ThemeWatcher&) = delete;
  ThemeWatcher& operator=(const ThemeWatcher&) = delete;

 private:
  class Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace velmor::dwm
