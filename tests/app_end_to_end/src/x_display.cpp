/*
 * Sends synthetic pointer and key events to an X server, copies screen pixels into QImages and
 * times when a region first passes a test. Clicks, drags and wheel turns are built from move,
 * press and release, and typed text from keysym; these sync and then sleep 20 ms, so each step
 * reaches the server before the next. DamageWatch subscribes to damage on its own connection, then
 * a thread alternates between waiting for reports and grabbing the area. Its result is read after
 * joining that thread.
 */
#include "x_display.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

namespace velmor::app_check {

namespace {
// Qt reads a press and a release sent in one burst as one event: give each its own moment.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) throw std::runtime_error("no X display at $DISPLAY");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    // The destructor does not run when a constructor throws, so the connection is closed here.
    XCloseDisplay(display_);
    throw std::runtime_error("the X display has no XTEST extension");
  }
}

XDisplay::~XDisplay() { XCloseDisplay(display_); }

void XDisplay::allowThreads() { XInitThreads(); }

// False keeps events already queued on the connection; True would discard them, damage reports
// included.
void XDisplay::sync() { XSync(display_, False); }

void XDisplay::move(QPoint to) {
  XTestFakeMotionEvent(display_, -1, to.x(), to.y(), CurrentTime);
  sync();
  pause();
}

void XDisplay::press(unsigned button) {
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  sync();
  pause();
}

void XDisplay::release(unsigned button) {
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  sync();
  pause();
}

void XDisplay::click(QPoint at, unsigned button) {
  move(at);
  press(button);
  release(button);
}

void XDisplay::drag(QPoint from, QPoint to, int steps, bool hold) {
  move(from);
  press();
  // Multiplying before dividing makes the last motion land exactly on `to`: 100 px in 12 steps
  // starts at 8 px and ends at 100. With zero steps the pointer stays at `from`.
  for (int i = 1; i <= steps; ++i) move(from + (to - from) * i / steps);
  if (!hold) release();
}

void XDisplay::wheel(QPoint at, int clicks) {
  move(at);
  // X reports wheel turns as clicks of button 4 (up) and 5 (down). Zero clicks just moves the
  // pointer.
  const unsigned button = clicks > 0 ? 4 : 5;
  for (int i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
    press(button);
    release(button);
  }
}

void XDisplay::keysym(unsigned long sym, bool control, bool shift) {
  const KeyCode code = XKeysymToKeycode(display_, sym);
  if (code == 0) throw std::runtime_error("no key for keysym " + std::to_string(sym));
  // A keysym on the key's second level needs Shift.
  shift = shift || (XkbKeycodeToKeysym(display_, code, 0, 0) != sym && XkbKeycodeToKeysym(display_, code, 0, 1) == sym);
  const KeyCode controlCode = XKeysymToKeycode(display_, XK_Control_L);
  const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
  // Modifiers go down before the key and come up after it, so the key's press and release both
  // carry them.
  if (control) XTestFakeKeyEvent(display_, controlCode, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  sync();
  pause();
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display_, controlCode, False, CurrentTime);
  sync();
  pause();
}

void XDisplay::key(const char* keysymName, bool control, bool shift) {
  const KeySym sym = XStringToKeysym(keysymName);
  if (sym == NoSymbol) throw std::runtime_error(std::string("no keysym named ") + keysymName);
  keysym(sym, control, shift);
}

// Characters before an unsupported one have already been typed when this throws.
void XDisplay::type(const QString& text) {
  for (const QChar c : text) {
    // Latin-1 characters are their own keysyms.
    if (c.unicode() > 0xFF) throw std::runtime_error("only Latin-1 text can be typed");
    keysym(c.unicode(), false, false);
  }
}

QImage XDisplay::grab() {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, DefaultRootWindow(display_), &attributes);
  return grab(QRect(0, 0, attributes.width, attributes.height));
}

QImage XDisplay::grab(const QRect& area) {
  // The area must lie inside the root window, or the server answers with a BadMatch error.
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x(), area.y(), area.width(), area.height(),
                            AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("XGetImage failed");
  QImage copy(area.width(), area.height(), QImage::Format_RGB32);
  for (int y = 0; y < area.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(copy.scanLine(y));
    if (image->bits_per_pixel == 32) {
      const auto* source = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
      // The top byte of a 32-bit pixel may be unset, while RGB32 expects it to be 0xFF: 0x00336699
      // becomes 0xFF336699.
      for (int x = 0; x < area.width(); ++x) line[x] = 0xFF000000u | source[x];
    } else {
      for (int x = 0; x < area.width(); ++x) line[x] = 0xFF000000u | XGetPixel(image, x, y);
    }
  }
  XDestroyImage(image);
  return copy;
}

}  // namespace velmor::app_check

namespace velmor::app_check {

DamageWatch::DamageWatch(QRect area, std::function<bool(const QImage&)> seen, std::chrono::seconds timeout) {
  int error = 0;
  if (!XDamageQueryExtension(display_.display_, &damageEvent_, &error)) {
    throw std::runtime_error("the X display has no DAMAGE extension");
  }
  // Every drawing on the screen is drawn into the root window's contents.
  damage_ = XDamageCreate(display_.display_, DefaultRootWindow(display_.display_), XDamageReportRawRectangles);
  display_.sync();
  // The thread starts last, once the subscription exists, and the timeout counts from here.
  thread_ = std::thread(
      [this, area, seen = std::move(seen), deadline = Clock::now() + timeout] { watch(area, seen, deadline); });
}

DamageWatch::~DamageWatch() {
  // The thread uses display_ and damage_, so it must end first; this can block until the deadline.
  if (thread_.joinable()) thread_.join();
  XDamageDestroy(display_.display_, damage_);
}

void DamageWatch::watch(QRect area, const std::function<bool(const QImage&)>& seen, Clock::time_point deadline) {
  _XDisplay* x = display_.display_;
  // The area may pass already, in which case no further damage need come.
  if (seen(display_.grab(area))) {
    seenAt_ = Clock::now();
    return;
  }
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    // XPending also counts events Xlib has already read, which poll on the socket would miss.
    if (XPending(x) == 0) {
      pollfd connection{ConnectionNumber(x), POLLIN, 0};
      // Milliseconds round down, so the added 1 avoids a zero wait: 0.4 ms left polls for 1 ms, 5
      // s for 1001 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      ::poll(&connection, 1, static_cast<int>(std::min<long long>(left, 1000)) + 1);
      continue;
    }
    // The reports that came together, read at once; the area is looked at after the last of them.
    std::optional<Clock::time_point> reported;
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type != damageEvent_ + XDamageNotify) continue;
      const XRectangle& r = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
      // Stamped before the grab, so the time spent reading and testing pixels is not counted.
      if (area.intersects(QRect(r.x, r.y, r.width, r.height))) reported = Clock::now();
    }
    if (reported && seen(display_.grab(area))) {
      seenAt_ = reported;
      return;
    }
  }
}

std::optional<double> DamageWatch::secondsFrom(Clock::time_point start) {
  // Joining makes seenAt_ readable without a lock; later calls skip it. The result is negative if
  // `start` is after the recorded moment.
  if (thread_.joinable()) thread_.join();
  if (!seenAt_) return std::nullopt;
  return std::chrono::duration<double>(*seenAt_ - start).count();
}

}  // namespace velmor::app_check
