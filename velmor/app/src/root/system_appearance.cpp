/*
 * Decides whether the desktop prefers a dark look and tells listeners when that answer flips. Both
 * the toolkit's palette event and the desktop theme watcher lead to a fresh read of all sources,
 * so it does not matter which one reports a change first.
 */
#include <velmor/app/system_appearance.hpp>

#include <cstdlib>
#include <functional>

#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

#include <velmor_dwm/theme.hpp>

namespace velmor::app {

// The portal wins with 1 for dark and 2 for light. Otherwise a theme such as "Adwaita:dark" means
// dark, while plain "Adwaita" settles nothing and leaves it to the palette.
bool systemPrefersDark(std::optional<unsigned> portalColorScheme, const std::optional<std::string>& gtkTheme,
                       bool paletteIsDark) noexcept {
  if (portalColorScheme == 1u) return true;
  if (portalColorScheme == 2u) return false;
  if (gtkTheme && gtkTheme->ends_with(":dark")) return true;
  return paletteIsDark;
}

namespace {

// Hears of the toolkit's palette changes.
class PaletteWatch final : public QObject {
 public:
  explicit PaletteWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) changed_();
    // False lets the event travel on to its receiver.
    return false;
  }

 private:
  std::function<void()> changed_;
};

class DesktopSystemAppearance final : public SystemAppearance {
 public:
  DesktopSystemAppearance() : palette_([this] { reread(); }), watcher_([this] { reread(); }) { read(); }
  bool prefersDark() const override { return dark_; }

 private:
  void read() {
    std::optional<std::string> gtk;
    if (const char* value = std::getenv("GTK_THEME")) gtk = value;
    // Lightness runs from 0 to 255, so a window colour of 30 counts as dark and 240 as light.
    const bool paletteDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    dark_ = systemPrefersDark(dwm::portalColorScheme(), gtk, paletteDark);
  }
  void reread() {
    const bool before = dark_;
    read();
    if (dark_ != before) notifyListeners();
  }

  PaletteWatch palette_;
  dwm::ThemeWatcher watcher_;
  bool dark_ = false;
};

}  // namespace

std::shared_ptr<SystemAppearance> desktopSystemAppearance() { return std::make_shared<DesktopSystemAppearance>(); }

}  // namespace velmor::app
