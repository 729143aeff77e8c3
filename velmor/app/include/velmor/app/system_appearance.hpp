#pragma once
// Whether the operating system prefers dark applications: the theme mode `system` follows it.
//
// On this platform the answer is, in order: the desktop portal's "org.freedesktop.appearance"
// "color-scheme" (1 dark, 2 light; no preference or no portal falls through), then a `GTK_THEME`
// that ends in ":dark", then the lightness of the toolkit's window colour. Listeners hear of every
// change the portal or the toolkit's palette reports.

#include <memory>
#include <optional>
#include <string>

#include <velmor_providers/change_notifier.hpp>

namespace velmor::app {

class SystemAppearance : public providers::ChangeNotifier {
 public:
  [[nodiscard]] virtual bool prefersDark() const = 0;
};

// The rule above, from what each source answered.
[[nodiscard]] bool systemPrefersDark(std::optional<unsigned> portalColorScheme,
                                     const std::optional<std::string>& gtkTheme, bool paletteIsDark) noexcept;

// The desktop's; read once when made and again on each change. Needs the toolkit's application.
[[nodiscard]] std::shared_ptr<SystemAppearance> desktopSystemAppearance();

// A fixed answer the owner changes (tests, the screenshot tour).
class FixedSystemAppearance final : public SystemAppearance {
 public:
  explicit FixedSystemAppearance(bool dark = false) : dark_(dark) {}
  [[nodiscard]] bool prefersDark() const override { return dark_; }
  void setPrefersDark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    notifyListeners();
  }

 private:
  bool dark_;
};

}  // namespace velmor::app
