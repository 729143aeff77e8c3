// The application's costs as a person sees them, each beside its anchor on the same X server:
// start-up (exec to the restored editor's preview frame on screen) against a one-window Qt
// Widgets program (exec to its first paint); an inspector value committed by the XTEST Enter to
// the preview's first changed pixels against the same edit through the back end's own road (the
// command to its new frame leased) plus a plain widget's key to repaint; and that edit on a
// project of 10,000 clips against one of 10. The screen is watched by XDamage on a connection of
// its own: each change the server reports in the watched area is looked at as it comes.
// Runs itself under xvfb-run and dbus-run-session; the Road project is made once by the road's
// steps 1 to 5 (a drop, a blade, a trim, W at 50).
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QProcess>
#include <benchmark/benchmark.h>

#include "../../end_to_end/src/road.hpp"
#include "checks.hpp"
#include "model_server.hpp"
#include "picture.hpp"

namespace velmor::app_check {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const QRect kAnchorWindow(0, 0, 640, 480);  // where the anchor's window shows without a window manager
// The anchor window's colours (bench/one_window.cpp): at its first paint, and after each Enter in turn.
constexpr QRgb kAnchorColour = 0x3366cc;
constexpr QRgb kAnchorToggled = 0xcc6633;

// The desktop with the Road project made, the program quit.
struct Bench {
  Bench() {
    Options options;
    options.work = fs::temp_directory_path() / ("velmor-app-bench-" + std::to_string(::getpid()));
    options.program = VELMOR_APP_PROGRAM;
    desktop = std::make_unique<Desktop>(options);
    road.model = std::make_unique<ModelServer>(RoadState::kApiKey);
    makeMedia(*desktop);
    runSteps(*desktop, road, 5);
    quit();
    // What the restored editor's preview settles on (the selection made in the steps is not kept).
    desktop->start();
    settledPicture(*desktop, "the restored preview");
    preview = desktop->probe().waitFor("preview-native", "the preview", 20s).rect;
    restored = desktop->display().grab(preview);
    quit();
  }
  ~Bench() {
    const fs::path work = desktop->run().parent_path();
    desktop.reset();
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  void quit() {
    desktop->click("window-close", "the close button");
    const int code = desktop->waitForExit(20s);
    if (code != 0)
      throw StepFailure("the program did not quit: " + std::to_string(code) + (desktop->running() ? " (running)" : ""));
  }
  // The Road project's timeline made `clips` one-second clips of the imported movie, as the back
  // end's road makes its long sequences; the program quit.
  void fillRoad(int clips) {
    async::ManualExecutor executor;
    const auto run = [&]<class T>(async::Task<T> task) -> T {
      if (!executor.runUntil([&] { return task.done(); }, 120s)) throw StepFailure("the Road project did not answer");
      return task.result();
    };
    auto project =
        run(project::ProjectFile::open(executor, desktop->documents() / "Velmor" / "Projects" / "Road.velmor"));
    const project::TimelineDocument stored = run(project->loadTimeline(run(project->listTimelines()).at(0).id));
    const auto movie = std::ranges::find(stored.payloads(), "video", &project::PayloadDocument::type);
    if (movie == stored.payloads().end()) throw StepFailure("the Road project holds no movie clip");
    (void)run(project->saveTimeline(end_to_end::withClips(stored, clips, 1, *movie)));
    run([](async::SharedFuture<> closed) -> async::Task<void> { co_await closed; }(project->close()));
  }
  std::unique_ptr<Desktop> desktop;
  RoadState road;
  QRect preview;    // the preview's canvas on screen
  QImage restored;  // what it showed before the quit
};

Bench& bench() {
  static Bench made;
  return made;
}

// The seconds from `start` to the change the watch waited for.
double secondsTo(DamageWatch& watch, Clock::time_point start) {
  const std::optional<double> seconds = watch.secondsFrom(start);
  if (!seconds) throw StepFailure("the screen did not change within 60 s");
  return *seconds;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool showsRestoredFrame(const QImage& now) { return psnr(bench().restored, now) > 30; }

bool showsColour(const QImage& now, QRgb colour) {
  const QRgb centre = now.pixel(now.width() / 2, now.height() / 2);
  return (centre & 0xFFFFFF) == (colour & 0xFFFFFF);
}

void startUpVelmorBody(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    DamageWatch watch(b.preview, showsRestoredFrame, 60s);
    const auto start = Clock::now();
    b.desktop->start();
    state.SetIterationTime(secondsTo(watch, start));
    b.quit();
  }
}

std::unique_ptr<QProcess> startAnchor() {
  auto anchor = std::make_unique<QProcess>();
  QProcessEnvironment env = bench().desktop->environment();
  anchor->setProcessEnvironment(env);
  anchor->start(VELMOR_APP_BENCH_WINDOW, {});
  if (!anchor->waitForStarted(10000)) throw StepFailure("the anchor program did not start");
  return anchor;
}

void stopAnchor(QProcess& anchor) {
  anchor.kill();
  anchor.waitForFinished(10000);
}

void startUpOneWindowBody(benchmark::State& state) {
  bench();
  for (auto _ : state) {
    DamageWatch watch(kAnchorWindow, [](const QImage& now) { return showsColour(now, kAnchorColour); }, 60s);
    const auto start = Clock::now();
    auto anchor = startAnchor();
    state.SetIterationTime(secondsTo(watch, start));
    stopAnchor(*anchor);
  }
}

// The inspector's W (aspect locked) typed alternately as 40 and 50 and committed by the Enter, each
// time to the preview's first changed pixels; `clip` is the lane's clip under the playhead.
void inspectorEdits(benchmark::State& state, QRect clip) {
  Bench& b = bench();
  XDisplay& x = b.desktop->display();
  Probe& probe = b.desktop->probe();
  showInInspector(*b.desktop, clip, "the edit");
  const QRect preview = probe.waitFor("preview-native", "the preview", 20s).rect;
  int value = 50;
  double first = -1;
  double rest = 0;
  for (auto _ : state) {
    value = value == 50 ? 40 : 50;
    b.desktop->typeInto("picture-scale-x", QString::number(value), "W");
    const QImage before = x.grab(preview);
    DamageWatch watch(preview, [&](const QImage& now) { return changedShare(before, now, now.rect()) > 0.02; }, 60s);
    const auto start = Clock::now();
    x.key("Return");
    const double took = secondsTo(watch, start);
    if (first < 0) {
      first = took;
    } else {
      rest += took;
    }
    state.SetIterationTime(took);
  }
  // The first edit after the start apart from the others.
  state.counters["first_ms"] = 1000 * first;
  if (state.iterations() > 1) state.counters["then_ms"] = 1000 * rest / static_cast<double>(state.iterations() - 1);
}

void editToFrameVelmorBody(benchmark::State& state) {
  Bench& b = bench();
  b.desktop->start();
  // The scaled clip selected, its inspector open.
  std::vector<QRect> clips;
  waitUntil([&] { return (clips = laneClips(b.desktop->display().grab(), b.road.viewport)).size() == 2; },
            "the lane's two clips", 30s);
  inspectorEdits(state, clips[1]);
  b.quit();
}

// The Road project made of `range(0)` one-second clips; the first one's W from the start.
void editToFrameClipsBody(benchmark::State& state) {
  Bench& b = bench();
  b.fillRoad(static_cast<int>(state.range(0)));
  b.desktop->start();
  std::vector<QRect> clips;
  waitUntil([&] { return (clips = laneClips(b.desktop->display().grab(), b.road.viewport)).size() >= 2; },
            "the lane's clips", 60s);
  // As with the clip, a press on the ruler right after the project opens may go unanswered.
  for (int attempt = 0;; ++attempt) {
    try {
      seekToStart(*b.desktop, b.road, "the playhead");
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 3) throw;
    }
  }
  inspectorEdits(state, clips[0]);
  b.quit();
}

// The anchor of an edit: the same W through the back end's road on `range(0)` one-second clips of
// the same movie (the command, its plan acknowledged by the engine, the new frame leased), plus a
// plain widget's Enter to its repaint. The legs apart in the counters.
void editToFrameAnchorBody(benchmark::State& state) {
  Bench& b = bench();
  auto road = end_to_end::roadOfClips(b.desktop->run() / "backend.velmor", static_cast<int>(state.range(0)), 1,
                                      end_to_end::roadSettings(), b.desktop->media() / "clip.mp4");
  auto anchor = startAnchor();
  XDisplay x;
  DamageWatch shown(kAnchorWindow, [](const QImage& now) { return showsColour(now, kAnchorColour); }, 60s);
  (void)secondsTo(shown, Clock::now());
  x.click(kAnchorWindow.center());
  bool on = false;
  double backend = 0;
  double widget = 0;
  for (auto _ : state) {
    on = !on;
    const double scale = on ? 0.4 : 0.5;
    const auto edited = Clock::now();
    road->edit(editor::SetClipTransform("clip-0", editor::CommandTime(10, end_to_end::kRate),
                                        {.scaleX = scale, .scaleY = scale}));
    road->sync();
    road->presentFrame(10);
    const double edit = secondsSince(edited);
    const QRgb next = on ? kAnchorToggled : kAnchorColour;
    DamageWatch watch(kAnchorWindow, [&](const QImage& now) { return showsColour(now, next); }, 60s);
    const auto start = Clock::now();
    x.key("Return");
    const double repaint = secondsTo(watch, start);
    backend += edit;
    widget += repaint;
    state.SetIterationTime(edit + repaint);
  }
  const auto perIteration = [&](double total) { return 1000 * total / static_cast<double>(state.iterations()); };
  state.counters["backend_ms"] = perIteration(backend);
  state.counters["widget_ms"] = perIteration(widget);
  stopAnchor(*anchor);
  road->close();
}

// A failure ends the case with its message and ends the program, which the next case starts
// afresh; the desktop's processes still go with this program.
template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    if (bench().desktop->running()) bench().desktop->kill();
  }
}

BENCHMARK(guarded<startUpVelmorBody>)
    ->Name("StartUp/velmor")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(guarded<startUpOneWindowBody>)
    ->Name("StartUp/one_window_qt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(guarded<editToFrameVelmorBody>)
    ->Name("EditToFrame/velmor_inspector")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(guarded<editToFrameAnchorBody>)
    ->Name("EditToFrame/backend_check_plus_widget")
    ->Arg(10)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
// Last: these leave the Road project made of one-second clips.
BENCHMARK(guarded<editToFrameClipsBody>)
    ->Name("EditToFrame/velmor_clips")
    ->Arg(10)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace velmor::app_check

int main(int argc, char** argv) {
  if (!velmor::app_check::insideOwnDisplay()) return velmor::app_check::reexecuteUnderOwnDisplay(argc, argv);
  velmor::app_check::XDisplay::allowThreads();
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
