#pragma once
// The X display of the run, as a person uses it: real pointer and key input through XTEST, the
// whole screen read back by XGetImage, and the moment a part of it changes told by XDamage.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

struct _XDisplay;

namespace velmor::app_check {

class XDisplay {
 public:
  XDisplay();  // opens $DISPLAY; throws when it or XTEST is missing
  // Lets displays be used on several threads at once; before any display opens.
  static void allowThreads();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  void move(QPoint to);
  void press(unsigned button = 1);
  void release(unsigned button = 1);
  void click(QPoint at, unsigned button = 1);
  // Pressed at `from`, moved in `steps` motions to `to`; released unless `hold`.
  void drag(QPoint from, QPoint to, int steps = 12, bool hold = false);
  void wheel(QPoint at, int clicks);  // positive turns away from the user (up)
  // A key by its X keysym name ("Return", "Tab", "a"), with Control/Shift held when asked.
  void key(const char* keysymName, bool control = false, bool shift = false);
  void type(const QString& text);  // Latin-1 text, shift added where the layout needs it
  QImage grab();                   // the root window, RGB32
  QImage grab(const QRect& area);  // that part of the root window
  void sync();                     // the server has acted on every event sent

 private:
  friend class DamageWatch;
  void keysym(unsigned long sym, bool control, bool shift);
  _XDisplay* display_ = nullptr;
};

// Watches `area` of the screen on a connection of its own: at each damage the server reports
// inside it, reads the area and asks `seen`; the moment of the report after which it first held.
// Ready once constructed: the server reports every change made after that.
class DamageWatch {
 public:
  using Clock = std::chrono::steady_clock;
  DamageWatch(QRect area, std::function<bool(const QImage&)> seen, std::chrono::seconds timeout);
  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;
  // Waits for the watch's end; the seconds from `start` to the report, or none when `seen` never
  // held before the timeout.
  std::optional<double> secondsFrom(Clock::time_point start);

 private:
  void watch(QRect area, const std::function<bool(const QImage&)>& seen, Clock::time_point deadline);
  XDisplay display_;
  int damageEvent_ = 0;
  unsigned long damage_ = 0;
  std::optional<Clock::time_point> seenAt_;
  std::thread thread_;
};

}  // namespace velmor::app_check
