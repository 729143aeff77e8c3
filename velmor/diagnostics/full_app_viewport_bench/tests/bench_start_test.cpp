// What the bench variables start, the failure files of a start, and the gesture trace.
#include <velmor/diagnostics/benches/bench_start.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <QtTest/QTest>
#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include "support/bench_test_app.hpp"
#include <velmor/diagnostics/benches/bench_input.hpp>
#include <velmor/diagnostics/benches/gesture_trace.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::diagnostics::benches {
namespace {

using namespace std::chrono_literals;

// The application's locator when no editor is open.
FullAppBenchTarget noEditor() { throw BenchStateError("Full normal editor is not open"); }

// The counterpart for the gesture bench. A locator that throws makes any attempt to look up the
// surface show as a failure.
GestureBenchTarget noSurface() { throw BenchStateError("Normal timeline surface is not open"); }

// An empty value counts the same as an unset variable. Neither a timer nor a ready task may be
// left on the executor, so both are checked.
TEST(BenchStartTest, NoVariableOrAnEmptyOneStartsNothing) {
  async::ManualExecutor executor;
  startFullAppViewportBench({}, executor, noEditor);
  startTimelineSwitchBench({}, executor);
  startTimelineGestureBench({}, executor, noSurface);
  startFullAppViewportBench({{"VELMOR_FULL_APP_VIEWPORT_BENCH", ""}}, executor, noEditor);
  EXPECT_EQ(executor.pendingTimers(), 0U);
  EXPECT_EQ(executor.runUntilIdle(), 0U);
}

TEST(BenchStartTest, AConfigurationFailureIsWrittenAtOnce) {
  async::ManualExecutor executor;
  for (const char* count : {"7", "4"}) {
    const test_folder::TemporaryFolder folder("velmor-bench-start-config");
    // This folder does not exist yet; the start has to create it before it can write the failure
    // there.
    const auto directory = folder.path() / "deeper";
    startFullAppViewportBench(
        {{"VELMOR_FULL_APP_VIEWPORT_BENCH", directory.string()}, {"VELMOR_FULL_APP_VIEWPORT_INPUT_COUNT", count}},
        executor, noEditor);
    // Read without advancing the executor: the file must already be there when the start call
    // returns. Only its first line is compared, as further lines may follow.
    const std::string text = testing::readAll(directory / "error.txt");
    EXPECT_EQ(text.substr(0, text.find('\n')), "BenchConfigurationError: Invalid viewport benchmark configuration")
        << count;
    EXPECT_EQ(executor.pendingTimers(), 0U) << "nothing waits after a configuration failure";
  }
}

// Steps to one millisecond before the limit and then onto it, so a shorter or a longer wait would
// both fail the test.
TEST(BenchStartTest, TheFullAppBenchWaitsSixSecondsBeforeItLooksForTheEditor) {
  testing::benchApplication();
  async::ManualExecutor executor;
  const test_folder::TemporaryFolder folder("velmor-bench-start-editor");
  const auto directory = folder.path() / "bench";
  startFullAppViewportBench({{"VELMOR_FULL_APP_VIEWPORT_BENCH", directory.string()}}, executor, noEditor);
  // The output directory is made right at the start, not after the wait, so a later failure has a
  // place to go.
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  executor.advance(5999ms);
  EXPECT_FALSE(std::filesystem::exists(directory / "error.txt"));
  executor.advance(1ms);
  // The locator's exception arises in a delayed task, with no caller to receive it, and ends up in
  // the file with its type in front of the message.
  const std::string text = testing::readAll(directory / "error.txt");
  EXPECT_EQ(text.substr(0, text.find('\n')), "BenchStateError: Full normal editor is not open");
  std::filesystem::remove_all(directory);
}

// The gate's 120 seconds begin only after the initial six, so the failure is due at 126 seconds:
// at 125 there is no file yet, and one second later there is.
TEST(BenchStartTest, AGateThatNeverAppearsTimesOutAfter120Seconds) {
  testing::benchApplication();
  async::ManualExecutor executor;
  const test_folder::TemporaryFolder folder("velmor-bench-start-gate");
  const auto directory = folder.path() / "bench";
  // The gate path lies in the output directory, and nothing in this test creates it.
  startFullAppViewportBench({{"VELMOR_FULL_APP_VIEWPORT_BENCH", directory.string()},
                             {"VELMOR_FULL_APP_VIEWPORT_START_GATE", (directory / "gate").string()}},
                            executor, noEditor);
  executor.advance(6s + 119s);
  EXPECT_FALSE(std::filesystem::exists(directory / "error.txt"));
  executor.advance(1s);
  const std::string text = testing::readAll(directory / "error.txt");
  EXPECT_EQ(text.substr(0, text.find('\n')), "BenchStateError: Benchmark start gate timed out");
  std::filesystem::remove_all(directory);
}

TEST(BenchStartTest, OnlyExactlyOneSelectsTheRapidSwitchMode) {
  EXPECT_EQ(timelineSwitchMode({}), TimelineSwitchMode::measurement);
  // Other values that read as true do not count; they leave the measurement mode in place.
  EXPECT_EQ(timelineSwitchMode({{"VELMOR_TIMELINE_SWITCH_RAPID", "true"}}), TimelineSwitchMode::measurement);
  EXPECT_EQ(timelineSwitchMode({{"VELMOR_TIMELINE_SWITCH_RAPID", "1"}}), TimelineSwitchMode::rapid);
}

TEST(GestureTraceTest, TheTraceRunsAloneAndMarksReplayedEvents) {
  testing::benchApplication();
  async::ManualExecutor executor;
  const test_folder::TemporaryFolder folder("velmor-bench-trace");
  const auto file = folder.path() / "nested" / "trace.jsonl";
  // Only the trace variable is set, so the throwing surface locator must not be called. The parent
  // folder of the trace file does not exist beforehand.
  startTimelineGestureBench({{"VELMOR_TIMELINE_GESTURE_TRACE", file.string()}}, executor, noSurface);
  EXPECT_EQ(executor.pendingTimers(), 0U) << "no gesture bench";
  QWidget window;
  window.setGeometry(100, 100, 400, 300);
  window.show();
  // The centre of the window, which spans 100 to 500 across and 100 to 400 down, so the events
  // fall inside it.
  const QPointF point(300, 250);
  sendPanZoom(BenchPanZoomPhase::start, point);
  sendPanZoom(BenchPanZoomPhase::update, point, {50, 30}, 1.2);
  // From here until the flag is cleared, events are marked as replayed; the gesture's start and
  // first update before it keep the source "driver".
  setGestureReplay(true);
  sendPanZoom(BenchPanZoomPhase::update, point, {100, 60}, 1.5);
  // Control is held down around the scroll, which is what the scroll line's "control" field has to
  // show.
  sendControlKey(true, 0);
  sendScroll(point, {0, -120});
  sendControlKey(false, 1);
  setGestureReplay(false);
  sendPanZoom(BenchPanZoomPhase::end, point);
  // The once-a-second flush makes the lines appear.
  std::vector<nlohmann::json> trace;
  const auto read = [&] {
    // Each poll reads the file from the beginning, so the lines of earlier polls are dropped
    // first.
    trace.clear();
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) trace.push_back(nlohmann::json::parse(line));
    return trace.size() >= 6;
  };
  // The wait runs the Qt event loop in real time; the manual executor is not advanced in this
  // test, so the flush cannot depend on it.
  ASSERT_TRUE(QTest::qWaitFor(read, 30'000)) << trace.size() << " lines";
  EXPECT_EQ(trace.front()["type"], "BeginNativeGesture");
  EXPECT_EQ(trace.front()["source"], "driver");
  EXPECT_EQ(trace.front()["device"], 7200);
  EXPECT_EQ(trace.front()["kind"], "trackpad");
  // Both conditions are needed: the first update was sent before the flag was set and does not
  // count as replayed, so this finds the second one, with pan 100, 60 and scale 1.5.
  const auto replayed = std::find_if(trace.begin(), trace.end(), [](const nlohmann::json& line) {
    return line["source"] == "protocol-replay" && line["type"] == "PanNativeGesture";
  });
  ASSERT_NE(replayed, trace.end());
  EXPECT_EQ((*replayed)["pan"], nlohmann::json::array({100.0, 60.0}));
  EXPECT_NEAR((*replayed)["scale"].get<double>(), 1.5, 1e-9);
  const auto scroll =
      std::find_if(trace.begin(), trace.end(), [](const nlohmann::json& line) { return line["type"] == "Wheel"; });
  ASSERT_NE(scroll, trace.end());
  EXPECT_EQ((*scroll)["control"], true);
  EXPECT_EQ((*scroll)["source"], "protocol-replay");
  EXPECT_EQ((*scroll)["scroll"], nlohmann::json::array({0.0, -120.0}));
}

}  // namespace
}  // namespace velmor::diagnostics::benches
