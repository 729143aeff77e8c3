#include "tour_wait.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>
#include <glib.h>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace velmor::screenshots {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than a step of the views' own animations (16 ms): a picture that holds across it has
// stopped moving.
constexpr std::chrono::milliseconds kStill{50};

std::string& currentShot() {
  static std::string name;
  return name;
}

int& timeouts() {
  static int count = 0;
  return count;
}

bool reachedBound(std::string_view what, std::chrono::milliseconds bound) {
  std::fprintf(stderr, "velmor-screenshots: %s: %.*s not ready after %lld ms\n", currentShot().c_str(),
               static_cast<int>(what.size()), what.data(), static_cast<long long>(bound.count()));
  ++timeouts();
  return false;
}

// Sleeps until something arrives for the loop, or `slice` passes, and handles it.
void nextEvents(std::chrono::milliseconds slice) {
  QTimer wake;
  wake.setSingleShot(true);
  wake.start(slice);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Handles what the loop has and what that posts, until nothing is left; false while it keeps
// coming (an animation's frames).
bool drained() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  for (int pass = 0; pass < 64; ++pass) {
    QCoreApplication::sendPostedEvents();
    if (!dispatcher->processEvents(QEventLoop::AllEvents)) return true;
  }
  return false;
}

// Whether another thread of the process is running or waiting on the disk: a worker at a job whose
// reply the loop will get.
bool othersAtWork() {
#ifdef __linux__
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name = line.rfind(')');
    if (name == std::string::npos || name + 2 >= line.size()) continue;
    const char state = line[name + 2];
    if (state == 'R' || state == 'D') return true;
  }
#endif
  return false;
}

// Whether every other thread of the process waits on this one: blocked on a futex with no
// timeout (a worker idle on its queue), or one of the helpers that work only inside a caller's call
// (Qt's pool, for its image conversions and smooth scaling). A thread that sleeps for a time or
// waits on a descriptor (a timer, a pipe, a socket) may yet bring work of its own.
bool othersWaitOnThis() {
#if defined(__linux__) && defined(__x86_64__)
  const std::string futex = std::to_string(SYS_futex);
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() == self) continue;
    // The call it is blocked in and its arguments: for a futex, the word, the operation, the value
    // and the timeout.
    std::ifstream call(task.path() / "syscall");
    std::string number;
    if (!(call >> number)) continue;  // ended meanwhile
    unsigned long long word = 0, operation = 0, value = 0, timeout = 0;
    call >> std::hex >> word >> operation >> value >> timeout;
    const unsigned long long command = operation & 0x7f;  // without the private and clock flags
    const bool waits = command == 0 || command == 9;      // FUTEX_WAIT, FUTEX_WAIT_BITSET
    if (number == futex && waits && timeout == 0) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "Thread (pooled)") return false;
  }
  return true;
#else
  return false;
#endif
}

// Whether the loop has nothing that could come within `horizon`: no source ready, no timer due
// within it, nothing to read on the descriptors it watches. Told by glib's own look at the loop's
// sources (Qt's timers and posted events are among them); false where the loop is not glib's.
bool loopQuietFor(std::chrono::milliseconds horizon) {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) return false;
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) return false;
  gint priority = 0;
  const bool ready = g_main_context_prepare(context, &priority);
  std::array<GPollFD, 64> fds{};
  gint timeout = -1;
  const gint watched = g_main_context_query(context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
  g_main_context_release(context);
  if (ready || watched > static_cast<gint>(fds.size())) return false;
  if (timeout >= 0 && timeout <= horizon.count()) return false;
  return g_poll(fds.data(), static_cast<guint>(watched), 0) == 0;
}

// The view's picture, drawn into `into`; an empty view has one empty picture. The buffer is kept
// while the size holds: a fresh one a picture costs more in page faults than the drawing.
void picture(QWidget& view, QImage& into) {
  const QSize size = view.size().expandedTo(QSize(1, 1));
  if (into.size() != size) into = QImage(size, QImage::Format_ARGB32_Premultiplied);
  into.fill(Qt::transparent);
  if (!view.size().isEmpty()) view.render(&into);
}

// The two pictures a settle compares, kept from one settle to the next.
std::array<QImage, 2>& pictures() {
  static std::array<QImage, 2> both;
  return both;
}

}  // namespace

void setCurrentShot(std::string name) { currentShot() = std::move(name); }

int timedOutWaits() noexcept { return timeouts(); }

bool waitFor(std::string_view what, const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  const Clock::time_point end = Clock::now() + bound;
  while (!ready()) {
    if (Clock::now() >= end) return reachedBound(what, bound);
    nextEvents(10ms);
  }
  return true;
}

bool settle(QWidget& view, std::string_view what, const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  const Clock::time_point end = Clock::now() + bound;
  std::array<QImage, 2>& drawn = pictures();
  int last = -1;  // the index in `drawn` of the last picture, none yet
  while (Clock::now() < end) {
    if (drained() && !othersAtWork() && (!ready || ready())) {
      // Where nothing is due within a step of the animations and no other thread can start work
      // of its own, nothing can move the picture: there is no need to watch it.
      if (loopQuietFor(kStill) && othersWaitOnThis()) return true;
      const int now = last == 0 ? 1 : 0;
      picture(view, drawn[now]);
      if (last >= 0 && drawn[now] == drawn[last]) return true;
      last = now;
      const Clock::time_point taken = Clock::now();
      while (Clock::now() - taken < kStill) {
        nextEvents(std::chrono::duration_cast<std::chrono::milliseconds>(kStill - (Clock::now() - taken)) + 1ms);
      }
      continue;
    }
    last = -1;
    nextEvents(5ms);
  }
  return reachedBound(what, bound);
}

}  // namespace velmor::screenshots
