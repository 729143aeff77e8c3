/*
 * Maps opaque handles to widgets through a process-wide table. windowFor attaches a WindowPort to
 * a widget as its child object; the port holds the procedure and the timers, and takes its entries
 * out of the table when the widget destroys it. Posted messages travel as Qt events to the port,
 * timer ticks arrive as Qt timer events, and both end in dispatch, which SendMessageW calls
 * directly. The table's mutex lets PostMessageW and IsWindow run on any thread, while procedures
 * and timers are touched without a lock and so belong to the GUI thread.
 */
#include <velmor_win32/win32.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimerEvent>
#include <QWidget>

namespace velmor::win32 {
namespace {

// A type number reserved from Qt, so WindowPort::event can tell these events from Qt's own before
// it casts them.
const QEvent::Type kPostedMessage = static_cast<QEvent::Type>(QEvent::registerEventType());

struct PostedMessage final : QEvent {
  PostedMessage(UINT m, WPARAM w, LPARAM l) : QEvent(kPostedMessage), message(m), wParam(w), lParam(l) {}
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

class WindowPort;

// Live windows by handle. The mutex guards the maps, so a post from another thread never reaches
// a port that is being destroyed: the port leaves the table before its events are discarded.
struct WindowTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, WindowPort*> ports;
  std::unordered_map<const QWidget*, std::uintptr_t> handles;
  // Starts above zero so that no handle equals null, and only grows, which keeps old handles from
  // naming a newer window.
  std::uintptr_t nextHandle = 0x10;
};

WindowTable& table() {
  static WindowTable instance;
  return instance;
}

std::atomic<int> failingPosts{0};
std::atomic<int> failingTimers{0};

// Takes one unit from the counter if there is one. A failed exchange reloads `left`, so when two
// threads compete for a count of 1, one gets true and the other sees 0 and gets false; the counter
// never drops below zero.
bool consume(std::atomic<int>& counter) {
  int left = counter.load();
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

HWND toHandle(std::uintptr_t value) { return reinterpret_cast<HWND>(value); }
std::uintptr_t fromHandle(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

// The window side of a widget: its procedure and timers, a child object of the widget.
class WindowPort final : public QObject {
 public:
  WindowPort(QWidget& widget, std::uintptr_t handle) : QObject(&widget), widget_(&widget), handle_(handle) {}
  // Runs before the QObject base destructor, which discards the events still queued for this port.
  // Waiting for the mutex lets a post in progress finish first, and later posts no longer find the
  // handle. `widget_` serves only as a map key here, since the widget is itself being destroyed.
  ~WindowPort() override {
    std::lock_guard lock(table().mutex);
    table().ports.erase(handle_);
    table().handles.erase(widget_);
  }

  [[nodiscard]] QWidget* widget() const { return widget_; }
  [[nodiscard]] HWND handle() const { return toHandle(handle_); }

  LRESULT dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!procedure) return DefWindowProcW(handle(), message, wParam, lParam);
    // A copy: the procedure may replace itself.
    const WindowProcedure run = procedure;
    return run(handle(), message, wParam, lParam);
  }

  // Killing first makes a second call with the same id a restart, and keeps at most one entry per
  // id. If the new timer cannot start, the old one is already gone.
  UINT_PTR setTimer(UINT_PTR id, UINT elapseMs) {
    killTimer(id);
    // The interval is held between 1 and INT32_MAX because startTimer takes an int: 0 becomes 1
    // ms.
    const int qtId =
        startTimer(static_cast<int>(std::max<UINT>(1, std::min<UINT>(elapseMs, INT32_MAX))), Qt::PreciseTimer);
    if (qtId == 0) return 0;
    timers_[qtId] = id;
    return id;
  }

  // Searches by value, as the map is keyed by Qt's timer id for the lookup in timerEvent.
  bool killTimer(UINT_PTR id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second == id) {
        QObject::killTimer(it->first);
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

  WindowProcedure procedure;

 protected:
  bool event(QEvent* event) override {
    if (event->type() == kPostedMessage) {
      const auto* posted = static_cast<PostedMessage*>(event);
      dispatch(posted->message, posted->wParam, posted->lParam);
      return true;
    }
    return QObject::event(event);
  }
  // A tick whose timer was killed meanwhile has no entry left and is dropped.
  void timerEvent(QTimerEvent* event) override {
    const auto found = timers_.find(event->timerId());
    if (found == timers_.end()) return;
    dispatch(WM_TIMER, found->second, 0);
  }

 private:
  QWidget* widget_;
  std::uintptr_t handle_;
  std::unordered_map<int, UINT_PTR> timers_;
};

// The lock ends with this call, so the pointer stays usable only on the GUI thread, where ports
// are destroyed. Other threads may do no more than compare it with null.
WindowPort* portOf(HWND window) {
  std::lock_guard lock(table().mutex);
  const auto found = table().ports.find(fromHandle(window));
  return found == table().ports.end() ? nullptr : found->second;
}

double ratioOf(const QWidget& widget) { return widget.devicePixelRatioF(); }

long physical(double logical, double ratio) { return std::lround(logical * ratio); }

}  // namespace

HWND windowFor(QWidget* widget) {
  if (widget == nullptr) return nullptr;
  std::uintptr_t handle = 0;
  {
    std::lock_guard lock(table().mutex);
    if (const auto found = table().handles.find(widget); found != table().handles.end()) return toHandle(found->second);
    handle = table().nextHandle;
    table().nextHandle += 0x10;
  }
  // Built with the mutex released: giving a QObject a parent sends the parent a child event, and a
  // handler that came back to the table would deadlock on this non-recursive mutex.
  auto* port = new WindowPort(*widget, handle);
  std::lock_guard lock(table().mutex);
  table().ports.emplace(handle, port);
  table().handles.emplace(widget, handle);
  return toHandle(handle);
}

QWidget* widgetFor(HWND window) {
  auto* port = portOf(window);
  return port == nullptr ? nullptr : port->widget();
}

bool IsWindow(HWND window) { return portOf(window) != nullptr; }

bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Taken before the lookup, so a post to a window that is gone also uses up one requested
  // failure.
  if (consume(failingPosts)) return false;
  std::lock_guard lock(table().mutex);
  const auto found = table().ports.find(fromHandle(window));
  if (found == table().ports.end()) return false;
  // Posted under the lock, so the port cannot be destroyed between the lookup and the post. Qt
  // owns the event from here and deletes it.
  QCoreApplication::postEvent(found->second, new PostedMessage(message, wParam, lParam));
  return true;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* port = portOf(window);
  return port == nullptr ? 0 : port->dispatch(message, wParam, lParam);
}

WindowProcedure SetWindowProcedure(HWND window, WindowProcedure procedure) {
  auto* port = portOf(window);
  if (port == nullptr) return {};
  return std::exchange(port->procedure, std::move(procedure));
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The next number follows from the count of names, which are never removed: the first gets 0xC000,
// the second 0xC001. After 16384 names the next would be 0x10000, so 0 is returned and nothing is
// stored. Names are compared exactly, including case.
UINT RegisterWindowMessageW(const std::string& name) {
  static std::mutex mutex;
  static std::unordered_map<std::string, UINT> registered;
  if (name.empty()) return 0;
  std::lock_guard lock(mutex);
  if (const auto found = registered.find(name); found != registered.end()) return found->second;
  const auto next = static_cast<UINT>(0xC000 + registered.size());
  if (next > 0xFFFF) return 0;
  registered.emplace(name, next);
  return next;
}

// The last parameter is ignored; ticks reach the window's procedure as WM_TIMER.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void*) {
  if (consume(failingTimers)) return 0;
  auto* port = portOf(window);
  if (port == nullptr || id == 0) return 0;
  return port->setTimer(id, elapseMs);
}

bool KillTimer(HWND window, UINT_PTR id) {
  auto* port = portOf(window);
  return port != nullptr && port->killTimer(id);
}

HWND GetAncestor(HWND window, UINT flags) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr) return nullptr;
  // A top-level widget has no parent widget, and windowFor turns that null into a null handle. An
  // ancestor without a handle gets one here.
  if (flags == GA_PARENT) return windowFor(widget->parentWidget());
  if (flags == GA_ROOT) return windowFor(widget->window());
  return nullptr;
}

// Works in logical pixels and scales back: at ratio 2, the point (10, 20) in a client area at
// logical (100, 80) becomes (5, 10), then (105, 90), then (210, 180).
bool ClientToScreen(HWND window, POINT* point) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr || point == nullptr) return false;
  const double ratio = ratioOf(*widget);
  const QPointF global = widget->mapToGlobal(QPointF(point->x / ratio, point->y / ratio));
  *point = POINT{physical(global.x(), ratio), physical(global.y(), ratio)};
  return true;
}

bool GetWindowRect(HWND window, RECT* rect) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr || rect == nullptr) return false;
  const double ratio = ratioOf(*widget);
  // A top-level window is measured with its frame; a child has none, so its origin is mapped to
  // the screen. The far edges below are left plus width and top plus height, because
  // QRect::right() and bottom() are one less.
  const QRect area =
      widget->isWindow() ? widget->frameGeometry() : QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
  *rect = RECT{physical(area.left(), ratio), physical(area.top(), ratio), physical(area.left() + area.width(), ratio),
               physical(area.top() + area.height(), ratio)};
  return true;
}

HWND CreateChildWindow(HWND parent, const std::string& className, WindowProcedure procedure) {
  QWidget* parentWidget = widgetFor(parent);
  if (parentWidget == nullptr) return nullptr;
  auto* child = new QWidget(parentWidget);
  child->setObjectName(QString::fromStdString(className));
  child->hide();
  HWND handle = windowFor(child);
  SetWindowProcedure(handle, std::move(procedure));
  return handle;
}

bool DestroyWindow(HWND window) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr) return false;
  // Deleting the widget deletes its child widgets and their ports, so the handles of the whole
  // subtree become invalid at once.
  delete widget;
  return true;
}

namespace testing {
void failNextPosts(int count) { failingPosts.store(count); }
void failNextSetTimers(int count) { failingTimers.store(count); }
}  // namespace testing

}  // namespace velmor::win32
