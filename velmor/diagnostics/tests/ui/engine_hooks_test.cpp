/*
 * Tests the diagnostics hooks against a real engine view: error reporting, frame sampling,
 * start-up records and the UI thread probe. The engine loads the copied test module, whose entry
 * looks up the exported function here and passes its host through takenHost. Engine and Qt work
 * advances only while spinUntil processes events, whereas sampler timers run on a manual executor
 * that the tests advance themselves. Results are mostly read back from the files written.
 */
#include <fstream>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "../support/diagnostics_fixture.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/diagnostics/frame_timing_sampler.hpp>
#include <velmor/diagnostics/framework_errors.hpp>
#include <velmor/diagnostics/request_report.hpp>
#include <velmor/diagnostics/start_up.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/uncaught_error.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_native/native_device_info.hpp>
#include <velmor_ui_engine/engine.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace {
// The module reaches this program only through a C function found by name, so the host has to be
// handed over in a global.
velmor::ui_engine::AppHost* takenHost = nullptr;
}

// Called by the test application module from its entry.
extern "C" __attribute__((visibility("default"))) void velmorDiagnosticsTestTakeHost(velmor::ui_engine::AppHost* host) {
  takenHost = host;
}

namespace velmor::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readLines;

// QApplication keeps references to argc and argv, which must stay valid as long as it does; hence
// the statics.
QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_diagnostics_ui_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own statics are gone by the time function statics are destroyed.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The condition is tested before the time limit, so one that already holds succeeds without
// processing events. Running out of time only returns false, and the caller decides whether that
// is a failure.
bool spinUntil(const std::function<bool()>& done, int limitMs = 10'000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// A widget whose paint fails inside the error guard, as an application widget's would.
class FailingPaint final : public QWidget {
 public:
  FailingPaint(QWidget* parent, ui_engine::AppHost& host) : QWidget(parent), host_(host) {}

 protected:
  // Qt does not support exceptions leaving an event handler, so the throw has to be caught inside
  // the guard.
  void paintEvent(QPaintEvent*) override {
    reportingFrameworkErrors(host_, "velmor_ui", "painting FailingPaint",
                             [] { throw std::runtime_error("paint failed"); });
  }

 private:
  ui_engine::AppHost& host_;
};

// The real engine in a view of 200 × 120, running the test module, which hands over its host.
class EngineHooksTest : public ::testing::Test {
 protected:
  EngineHooksTest() {
    application();
    fs::create_directories(temporary.path() / "data");
    fs::copy_file(VELMOR_DIAGNOSTICS_TEST_APP, temporary.path() / "data" / "libapp.so");
    // Clearing the pointer makes host() wait for this engine's module instead of accepting the
    // host of an earlier test.
    takenHost = nullptr;
    controller = std::make_unique<ui_engine::ViewController>(
        200, 120, ui_engine::EngineProject::beside(temporary.path() / "data"));
  }
  ~EngineHooksTest() override {
    // The engine goes first, so the shared diagnostics are still there while it closes. The
    // temporary folder is a member and outlasts both.
    controller.reset();
    AppDiagnostics::resetInstance();
  }

  ui_engine::AppHost& host() {
    EXPECT_TRUE(spinUntil([] { return takenHost != nullptr; })) << controller->failureReason();
    return *takenHost;
  }
  QWidget* view() { return controller->view()->nativeWindow(); }

  testing::TemporaryFolder temporary;
  std::unique_ptr<ui_engine::ViewController> controller;
};

TEST_F(EngineHooksTest, AFailingPaintIsRecordedWithItsLibraryAndStillReachesTheKeptReporter) {
  async::ManualExecutor executor;
  ui_engine::AppHost& appHost = host();
  std::vector<std::string> kept;
  // This reporter has to be set before installErrorHandlers, because the test shows that the one
  // already in place is still called afterwards.
  appHost.setErrorReporter([&kept](const ui_engine::ErrorReport& report) { kept.push_back(report.library); });
  auto diagnostics =
      AppDiagnostics::initialize(executor, {.applicationSupportFolder = [this] { return temporary.path(); }});
  installErrorHandlers(diagnostics, appHost);

  auto* failing = new FailingPaint(view(), appHost);
  failing->resize(50, 50);
  view()->show();
  ASSERT_TRUE(spinUntil([&] { return !kept.empty(); }));
  EXPECT_EQ(kept.front(), "velmor_ui");
  testing::settle(executor, diagnostics->store().flush());
  const auto lines = readLines(diagnostics->store().folder() / "events-0.jsonl");
  // The widget may paint more than once, so there can be further error lines; only the second line
  // is checked.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["component"], "uiengine");
  EXPECT_EQ(lines[1]["operation"], "frameworkError");
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["context"], (DiagnosticValue{{"library", "velmor_ui"}}));
  EXPECT_EQ(lines[1]["error"]["message"], "paint failed");
}

TEST_F(EngineHooksTest, SamplesDrawnFramesEveryTwoSecondsAndNothingWhenIdle) {
  async::ManualExecutor executor;
  FrameTimingsHub hub;
  hub.attach(host());
  int frames = 0;
  // Both this counter and the sampler listen before the view is shown, so they see the same frames
  // and their counts can be compared.
  hub.addListener([&frames](const ui_engine::FrameTiming&) { ++frames; });
  const fs::path file = temporary.path() / "timings.jsonl";
  FrameTimingSampler sampler(executor, hub, file);

  view()->show();
  ASSERT_TRUE(spinUntil([&] { return frames >= 1; }));
  executor.advance(2s);
  ASSERT_TRUE(executor.runUntil([&] { return sampler.linesFinished() == 1; }));
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["columns"], (DiagnosticValue{"vsyncUs", "buildUs", "rasterUs", "totalUs"}));
  EXPECT_EQ(lines[0]["dropped"], 0);
  ASSERT_EQ(lines[0]["frames"].size(), static_cast<std::size_t>(frames));
  const auto& sample = lines[0]["frames"][0];
  EXPECT_EQ(sample[3].get<std::int64_t>(), sample[1].get<std::int64_t>() + sample[2].get<std::int64_t>());

  // No events are processed during these two virtual seconds, so no frame arrives and the due
  // sample must add no line.
  executor.advance(2s);
  executor.runUntilIdle();
  EXPECT_EQ(readLines(file).size(), 1u) << "no line while nothing is drawn";

  // Frames delivered straight to the hub fill one interval past its capacity of 2,048 without
  // having to draw them.
  for (int i = 0; i < 2049; ++i)
    hub.deliver({.vsyncStartMicros = i, .buildMicros = 1, .rasterMicros = 2, .totalMicros = 3});
  executor.advance(2s);
  ASSERT_TRUE(executor.runUntil([&] { return sampler.linesFinished() == 2; }));
  lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["frames"].size(), 2048u);
  EXPECT_EQ(lines[1]["dropped"], 1) << "the 2,049th frame is only counted";
}

TEST_F(EngineHooksTest, StartUpRecordsTheStartThenTheApplicationInformationOrAWarning) {
  ::setenv("XDG_DATA_HOME", temporary.path().c_str(), 1);
  for (const bool plugIn : {true, false}) {
    SCOPED_TRACE(plugIn ? "with the window plug-in" : "without it");
    // Each round needs an empty log, since exactly two lines are expected; the lines of the first
    // round would otherwise still be there.
    fs::remove_all(temporary.path() / "Velmor");
    // This executor runs on the Qt event loop, so futures are awaited with spinUntil; settle works
    // only with the manual one.
    async_qt::QtExecutor executor;
    ui_engine::MethodChannel channel(controller->engine()->messenger(), native::NativeDeviceInfo::channelName);
    if (plugIn) {
      channel.SetMethodCallHandler([](const ui_engine::MethodCall&, std::unique_ptr<ui_engine::MethodResult> result) {
        result->Success(ui_engine::ChannelMap{{std::string("appVersion"), std::string("0.1.3+4")},
                                              {std::string("appBuild"), std::string("4")}});
      });
    } else {
      // An empty handler stands for a missing plug-in: the version query gets no answer, and
      // start-up records "unknown" and goes on.
      channel.SetMethodCallHandler({});
    }
    auto started = async::SharedFuture<std::shared_ptr<AppDiagnostics>>::from(startDiagnostics(executor, host()));
    ASSERT_TRUE(spinUntil([&] { return started.isCompleted(); }));
    const auto diagnostics = testing::resultOf(started);
    const auto flushed = diagnostics->store().flush();
    ASSERT_TRUE(spinUntil([&] { return flushed.isCompleted(); }));
    const auto lines = readLines(temporary.path() / "Velmor" / "Diagnostics" / "events-0.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["component"], "app");
    EXPECT_EQ(lines[0]["operation"], "start");
    EXPECT_EQ(lines[1]["component"], plugIn ? "app" : "diagnostics");
    EXPECT_EQ(lines[1]["operation"], "applicationInfo");
    EXPECT_EQ(lines[1]["environment"]["appVersion"], plugIn ? "0.1.3+4" : "unknown");
    EXPECT_EQ(lines[1]["environment"]["quillVersion"], qVersion());
    // The handler is set through a free function and belongs to no object of this round, so it is
    // emptied before the round's executor is destroyed.
    async::setUncaughtErrorHandler({});
  }
  ::unsetenv("XDG_DATA_HOME");
}

TEST(FrameTimingSamplerTest, SkipsLinesWhoseFolderIsMissingAndGoesOn) {
  async::ManualExecutor executor;
  FrameTimingsHub hub;
  testing::TemporaryFolder temporary;
  FrameTimingSampler sampler(executor, hub, temporary.path() / "missing" / "timings.jsonl");
  for (int round = 1; round <= 2; ++round) {
    hub.deliver({.vsyncStartMicros = 1, .buildMicros = 1, .rasterMicros = 1, .totalMicros = 2});
    executor.advance(2s);
    // A line counts as finished even when it could not be written. Reaching 2 in the second round
    // shows that the first failure did not stop the sampler.
    ASSERT_TRUE(executor.runUntil([&] { return sampler.linesFinished() == round; }));
  }
  EXPECT_FALSE(fs::exists(temporary.path() / "missing"));
}

TEST(FrameTimingSamplerTest, StartsFromTheEnvironmentOnlyWhenItNamesAFile) {
  async::ManualExecutor executor;
  FrameTimingsHub hub;
  testing::TemporaryFolder temporary;
  ::setenv("VELMOR_FRAME_TIMINGS", "", 1);
  recordFrameTimingsFromEnvironment(executor, hub);
  EXPECT_EQ(executor.pendingTimers(), 0u) << "an empty value asks for nothing";
  const fs::path file = temporary.path() / "timings.jsonl";
  ::setenv("VELMOR_FRAME_TIMINGS", file.c_str(), 1);
  // The variable is read during this call, so removing it straight afterwards does not stop the
  // sampling.
  recordFrameTimingsFromEnvironment(executor, hub);
  ::unsetenv("VELMOR_FRAME_TIMINGS");
  hub.deliver({.vsyncStartMicros = 7, .buildMicros = 1, .rasterMicros = 2, .totalMicros = 3});
  executor.advance(2s);
  // The test has no sampler object to ask, so it polls the file, which may exist before its line
  // has been written.
  ASSERT_TRUE(executor.runUntil([&] { return fs::exists(file) && !readLines(file).empty(); }));
  EXPECT_EQ(readLines(file)[0]["frames"], (DiagnosticValue{{7, 1, 2, 3}}));
}

TEST(AgentRequestDiagnosticsProbe, MeasuresAOneSecondBlockOfTheUiThread) {
  application();
  async_qt::QtExecutor executor;
  FrameTimingsHub hub;
  AgentRequestDiagnostics request(executor, hub, "blocked");
  QElapsedTimer clock;
  clock.start();
  // Running the loop for 300 ms lets the 200 ms probe tick at least once before the block.
  spinUntil([&] { return clock.elapsed() >= 300; });
  QElapsedTimer block;
  block.start();
  std::this_thread::sleep_for(1s);
  const qint64 blockedUs = block.nsecsElapsed() / 1000;
  clock.restart();
  // The overdue tick can run only once events are processed again, so the loop must turn before
  // stop or the delay would go unmeasured.
  spinUntil([&] { return clock.elapsed() >= 300; });
  const RequestReport report = request.stop();
  // A tick falls due at most one 200 ms period before the block starts, so it is at least 800 ms
  // late; no tick can be later than the block lasted (a loaded machine sleeps longer) plus the
  // moment the loop takes to run it afterwards.
  EXPECT_GE(report.frames.maxTimerDelayUs, 800'000);
  EXPECT_LE(report.frames.maxTimerDelayUs, blockedUs + 50'000);
}

}  // namespace
}  // namespace velmor::diagnostics
