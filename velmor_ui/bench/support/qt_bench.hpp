#pragma once
// What the benchmarks of the Qt libraries share: the offscreen application, rows that time a subject
// against its anchor run beside it (counters subject_us, anchor_us, ratio and load: the machine's
// one-minute load average, so a row taken on a busy machine shows it), and a themed window.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <benchmark/benchmark.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui::bench {

// The process's one application, offscreen unless QT_QPA_PLATFORM says otherwise.
inline QApplication& benchApplication() {
  static int argc = 1;
  static char name[] = "velmor_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The application with the kit's font substitutions, for rows that lay out the kit's text.
inline QApplication& benchApplicationWithKitFonts() {
  QApplication& app = benchApplication();
  registerKitFonts();
  return app;
}

// The application with the kit's icon faces, for rows that draw icons.
inline QApplication& benchApplicationWithIconFonts() {
  QApplication& app = benchApplication();
  registerIconFonts();
  return app;
}

// The process's CPU time (every thread: the raster engine fills large areas on its pool): on a
// shared machine it counts the work done, not the time spent waiting for a core.
struct ProcessCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ProcessCpuClock, duration>;
  static time_point now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

inline void reportLoad(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

// The row's counters from the subject's and the anchor's totals over its iterations.
template <class Duration>
void reportRows(benchmark::State& state, Duration subject, Duration anchor) {
  const double n = static_cast<double>(state.iterations());
  const double subjectUs = std::chrono::duration<double, std::micro>(subject).count() / n;
  const double anchorUs = std::chrono::duration<double, std::micro>(anchor).count() / n;
  state.counters["subject_us"] = subjectUs;
  state.counters["anchor_us"] = anchorUs;
  state.counters["ratio"] = subjectUs / anchorUs;
  reportLoad(state);
}

// Whether a row also reports the 95th percentile of the subject's single runs (subject_p95_us), for
// subjects whose occasional slow run matters more than their mean.
enum class SubjectTail { none, p95 };

// Times `subject` and `anchor` alternately, once each an iteration, so that both see the same load.
template <class Clock = std::chrono::steady_clock, class Subject, class Anchor>
void alternateRows(benchmark::State& state, Subject subject, Anchor anchor, SubjectTail tail = SubjectTail::none) {
  std::vector<double> subjectTimes;
  typename Clock::duration subjectTime{}, anchorTime{};
  for (auto _ : state) {
    const auto a = Clock::now();
    subject();
    const auto b = Clock::now();
    anchor();
    const auto c = Clock::now();
    subjectTime += b - a;
    anchorTime += c - b;
    if (tail == SubjectTail::p95) subjectTimes.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  reportRows(state, subjectTime, anchorTime);
  if (!subjectTimes.empty()) {
    const auto p95 = subjectTimes.begin() + static_cast<std::ptrdiff_t>(subjectTimes.size() * 95 / 100);
    std::nth_element(subjectTimes.begin(), p95, subjectTimes.end());
    state.counters["subject_p95_us"] = *p95;
  }
}

// The executor of windows that live as long as the program.
inline async::ManualExecutor& benchExecutor() {
  static async::ManualExecutor executor;
  return executor;
}

// The workspace's theme in the graphite light palette, as the benchmarks' windows wear it.
inline ThemeData lightWorkspaceTheme() {
  return AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light));
}

inline ThemeData lightPropertiesTheme() { return AppTheme::propertiesPanelTheme(lightWorkspaceTheme()); }

// Shown windows lay out and paint through the event loop; hidden ones only when rendered.
enum class WindowShown { no, yes };

inline std::unique_ptr<ThemeScope> benchWindow(ThemeData theme, async::Executor& executor, QSize size,
                                               WindowShown shown) {
  benchApplication();
  auto window = std::make_unique<ThemeScope>(std::move(theme), executor);
  window->resize(size);
  if (shown == WindowShown::yes) window->show();
  return window;
}

// Tells whether the watched widget has painted since the watch began.
class FirstPaint final : public QObject {
 public:
  explicit FirstPaint(QWidget* widget) { widget->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};

}  // namespace velmor::ui::bench
