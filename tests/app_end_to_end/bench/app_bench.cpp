// The application's costs as a person sees them, each beside its anchor on the same X server:
// start-up (exec to the restored editor's preview frame on screen) against a one-window Qt
// Widgets program (exec to its first paint), and an inspector value committed by the XTEST Enter
// to the preview's first changed pixels against a plain widget's key to repaint. The screen is
// read by XGetImage in a thread of its own from the moment of the exec or the key.
// Runs itself under xvfb-run and dbus-run-session; the Road project is made once by the road's
// steps 1 to 5 (a drop, a blade, a trim, W at 50).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <QProcess>
#include <benchmark/benchmark.h>

#include "checks.hpp"
#include "model_server.hpp"
#include "picture.hpp"

namespace velmor::app_check {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const QRect kAnchorWindow(0, 0, 640, 480);  // where the anchor's window shows without a window manager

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
  std::unique_ptr<Desktop> desktop;
  RoadState road;
  QRect preview;    // the preview's canvas on screen
  QImage restored;  // what it showed before the quit
};

Bench& bench() {
  static Bench made;
  return made;
}

// Reads `area` of the screen on a connection of its own until `seen` holds; the seconds from
// `start` to the first look that held.
class Watch {
 public:
  Watch(QRect area, std::function<bool(const QImage&)> seen)
      : thread_([this, area, seen = std::move(seen)] {
          XDisplay display;
          const auto deadline = Clock::now() + 60s;
          while (Clock::now() < deadline) {
            const QImage now = display.grab(area);
            if (seen(now)) {
              seenAt_ = Clock::now();
              return;
            }
            std::this_thread::sleep_for(1ms);  // leaves the server and the program room to paint
          }
        }) {}
  double secondsFrom(Clock::time_point start) {
    thread_.join();
    if (!seenAt_) throw StepFailure("the screen did not change within 60 s");
    return std::chrono::duration<double>(*seenAt_ - start).count();
  }

 private:
  std::optional<Clock::time_point> seenAt_;
  std::thread thread_;
};

bool showsRestoredFrame(const QImage& now) { return psnr(bench().restored, now) > 30; }

bool showsColour(const QImage& now, QRgb colour) {
  const QRgb centre = now.pixel(now.width() / 2, now.height() / 2);
  return (centre & 0xFFFFFF) == (colour & 0xFFFFFF);
}

void startUpVelmorBody(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const auto start = Clock::now();
    Watch watch(b.preview, showsRestoredFrame);
    b.desktop->start();
    state.SetIterationTime(watch.secondsFrom(start));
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
    const auto start = Clock::now();
    Watch watch(kAnchorWindow, [](const QImage& now) { return showsColour(now, 0x3366cc); });
    auto anchor = startAnchor();
    state.SetIterationTime(watch.secondsFrom(start));
    stopAnchor(*anchor);
  }
}

void editToFrameVelmorBody(benchmark::State& state) {
  Bench& b = bench();
  b.desktop->start();
  XDisplay& x = b.desktop->display();
  // The scaled clip selected, its inspector open.
  std::vector<QRect> clips;
  waitUntil([&] { return (clips = laneClips(x.grab(), b.road.viewport)).size() == 2; }, "the lane's two clips", 30s);
  x.click(clips[1].center());
  if (b.desktop->probe().find("picture-scale-x").empty()) b.desktop->click("editor-properties-button", "inspector");
  int value = 50;
  for (auto _ : state) {
    value = value == 50 ? 40 : 50;
    b.desktop->typeInto("picture-scale-x", QString::number(value), "W");
    const QImage before = x.grab(b.preview);
    const auto start = Clock::now();
    Watch watch(b.preview, [&](const QImage& now) { return changedShare(before, now, now.rect()) > 0.02; });
    x.key("Return");
    state.SetIterationTime(watch.secondsFrom(start));
  }
  b.quit();
}

void editToFrameOneWindowBody(benchmark::State& state) {
  bench();
  auto anchor = startAnchor();
  XDisplay x;
  Watch shown(kAnchorWindow, [](const QImage& now) { return showsColour(now, 0x3366cc); });
  shown.secondsFrom(Clock::now());
  x.click(kAnchorWindow.center());
  bool on = false;
  for (auto _ : state) {
    on = !on;
    const QRgb next = on ? 0xcc6633 : 0x3366cc;
    const auto start = Clock::now();
    Watch watch(kAnchorWindow, [&](const QImage& now) { return showsColour(now, next); });
    x.key("Return");
    state.SetIterationTime(watch.secondsFrom(start));
  }
  stopAnchor(*anchor);
}

// A failure ends the case with its message, and the desktop's processes still go with the program.
template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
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
BENCHMARK(guarded<editToFrameOneWindowBody>)
    ->Name("EditToFrame/plain_widget")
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
