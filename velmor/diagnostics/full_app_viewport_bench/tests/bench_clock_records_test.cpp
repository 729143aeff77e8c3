// The native clock, the paced waits and the samples on a virtual clock; the result files; the
// capture helper protocol against real helper processes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <gtest/gtest.h>

#include "support/bench_test_app.hpp"
#include <velmor/diagnostics/benches/bench_capture.hpp>
#include <velmor/diagnostics/benches/bench_diagnostics.hpp>
#include <velmor/diagnostics/benches/bench_records.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::diagnostics::benches {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A preview whose reads take `latency` on the virtual clock and report "qpcMs" 1000 ms ahead.
struct ScriptedPreview {
  // Declared before the clock, which is initialised from it: members are constructed in
  // declaration order.
  async::ManualExecutor executor;
  BenchStopwatch clock{executor};
  async::Executor::Duration latency = 0ms;
  int reads = 0;
  int inFlight = 0;
  // The high-water mark of inFlight; a value of 1 proves that no two reads overlapped.
  int mostInFlight = 0;
  // Stays set once a test sets it, so each later read fails too.
  bool failNext = false;
  double drift = 0;  // added to "qpcMs" per read

  BenchDiagnosticsRead reader() {
    // The reader keeps a pointer to this object, so the preview has to outlive the diagnostics;
    // the tests declare it first. It also means that latency, drift and failNext take effect when
    // changed after the reader was handed out.
    return [this] { return async::SharedFuture<Json>::from(read()); };
  }
  async::Task<Json> read() {
    ++reads;
    mostInFlight = std::max(mostInFlight, ++inFlight);
    // With zero latency the read sets no timer and does not suspend here.
    if (latency > 0ms) co_await async::Delay(executor, latency);
    --inFlight;
    if (failNext) throw std::runtime_error("bridge gone");
    // The time is taken at the end of the read, after the latency, so an offset measured against
    // the middle of the round trip comes out half a latency higher than the plain 1000 ms.
    co_return Json{{"qpcMs", clock.elapsedMs() + 1000.0 + drift * reads}, {"read", reads}};
  }
};

// All round trips take the same 2 ms, so only the rule for ties decides which offset is kept.
TEST(BenchDiagnosticsTest, EquallyFastCalibrationsKeepTheFirstOffset) {
  ScriptedPreview preview;
  preview.latency = 2ms;
  BenchDiagnostics diagnostics(preview.reader(), preview.clock);
  // Makes each read's offset differ: the second would give 1003 and the third 1004, so an offset
  // replaced on a tie would show in the last expectation.
  preview.drift = 1;
  auto calibration = async::SharedFuture<>::from(diagnostics.calibrate());
  while (!calibration.isCompleted()) {
    // Advancing in steps of 1 ms lets each read's 2 ms delay end exactly on time; a larger step
    // could stretch the measured round trip.
    preview.executor.advance(1ms);
    preview.executor.runUntilIdle();
  }
  ASSERT_FALSE(calibration.hasFailed());
  EXPECT_EQ(preview.reads, 20);
  EXPECT_DOUBLE_EQ(diagnostics.bestRoundTripMs(), 2.0);
  // The first read reports 1001 ms past its end, whose round trip's middle is 1 ms earlier; later
  // reads report more, but are no faster.
  EXPECT_DOUBLE_EQ(diagnostics.clockOffsetMs(), 1002.0);
}

// Covers both ends of the wait: a target already behind the clock completes without setting a
// timer, and a distant one is reached through several wake-ups with a single timer pending at
// each.
TEST(BenchDiagnosticsTest, UntilWaitsInStepsOfAtMostOneSecondAndNotForAPassedTime) {
  ScriptedPreview preview;
  BenchDiagnostics diagnostics(preview.reader(), preview.clock);
  auto passed = async::SharedFuture<>::from(diagnostics.until(-5));
  EXPECT_TRUE(passed.isCompleted());
  EXPECT_EQ(preview.executor.pendingTimers(), 0U);

  auto later = async::SharedFuture<>::from(diagnostics.until(2500));
  std::vector<double> steps;
  while (!later.isCompleted()) {
    ASSERT_EQ(preview.executor.pendingTimers(), 1U);
    const double before = preview.clock.elapsedMs();
    // The third advance carries the clock to 3000, past the target of 2500, which is why the last
    // check asks for at least 2500 and not for equality.
    preview.executor.advance(1000ms);
    preview.executor.runUntilIdle();
    // Notes the time still missing, capped at one second: from 0, 1000 and 2000 this gives 1000,
    // 1000 and 500, so the comparison below also fixes the number of rounds at three.
    steps.push_back(std::min(1000.0, 2500.0 - before));
  }
  EXPECT_EQ(steps, (std::vector<double>{1000, 1000, 500}));
  EXPECT_GE(diagnostics.nowMs(), 2500);
}

// Each read takes 40 ms against a tick of 16 ms, so a sampler that started a read on every tick
// would have several in flight at once.
TEST(BenchDiagnosticsTest, SlowSamplesNeverOverlapAndSkipTheTicksBetween) {
  ScriptedPreview preview;
  preview.latency = 40ms;
  const test_folder::TemporaryFolder directory("velmor-bench-samples");
  std::vector<double> writtenAt;
  BenchDiagnostics diagnostics(preview.reader(), preview.clock);
  // The callback ignores the text and notes only when a sample is delivered, which is the end of
  // its read.
  diagnostics.startSamples([&](const std::string&) { writtenAt.push_back(preview.clock.elapsedMs()); }, 16);
  for (int i = 0; i < 200; ++i) {
    preview.executor.advance(1ms);
    preview.executor.runUntilIdle();
  }
  EXPECT_EQ(preview.mostInFlight, 1);
  // Ticks at 16, 32, ...: a sample started at 16 ends at 56; the next starts at the tick of 64.
  ASSERT_GE(writtenAt.size(), 3U);
  // The reads start at the ticks 16, 64 and 112, and each ends 40 ms later.
  EXPECT_EQ((std::vector<double>(writtenAt.begin(), writtenAt.begin() + 3)), (std::vector<double>{56, 104, 152}));
  auto stopped = async::SharedFuture<>::from(diagnostics.stopSamples());
  // Stopping may need the executor to run, so the test pumps it until the stop has ended; after
  // that no sampling timer may be left behind.
  preview.executor.runUntil([&] { return stopped.isCompleted(); });
  EXPECT_FALSE(stopped.hasFailed());
  EXPECT_EQ(preview.executor.pendingTimers(), 0U);
}

// The failure happens inside a timer callback, where no caller can catch it, so it has to be kept
// until check or stopSamples is called.
TEST(BenchDiagnosticsTest, AFailedSampleSurfacesAtTheNextCheckAndStopsSampling) {
  ScriptedPreview preview;
  BenchDiagnostics diagnostics(preview.reader(), preview.clock);
  diagnostics.startSamples([](const std::string&) {}, 16);
  preview.failNext = true;
  preview.executor.advance(16ms);
  preview.executor.runUntilIdle();
  const int readsAtFailure = preview.reads;
  // Six more ticks of 16 ms would fall into these 100 ms; an unchanged read count shows that
  // sampling has ended.
  preview.executor.advance(100ms);
  preview.executor.runUntilIdle();
  EXPECT_EQ(preview.reads, readsAtFailure);
  try {
    diagnostics.check();
    FAIL() << "no failure";
  } catch (const BenchStateError& error) {
    EXPECT_STREQ(error.what(), "Native sampler failed: bridge gone");
  }
  auto stopped = async::SharedFuture<>::from(diagnostics.stopSamples());
  // check has already thrown the failure, yet stopping reports it again: reading it once does not
  // clear it.
  EXPECT_TRUE(stopped.hasFailed());
}

// Compares whole files, so column order, number formatting and the final newline are all part of
// what is fixed here.
TEST(BenchRecordsTest, FilesHoldTheirHeadersRowsAndTheCompleteMeta) {
  const test_folder::TemporaryFolder directory("velmor-bench-records");
  BenchRecords records(directory.path());
  records.writeInput({1, 2, 0, 900, 12.0, 11.5, 0.25});
  records.writePhase({1, 2, 10.0, 20.0, 20.5, 2699, 2699.0, 30.0, 31.0});
  records.writeSample(R"({"qpcMs":1.0})");
  records.addNativeDiagnostics({{"round", 1}});
  records.addCheck({{"round", 1}, {"scenario", 2}});
  records.progress(1);
  const auto first = records.close();
  // Closing twice is allowed, and both results are complete at once.
  const auto second = records.close();
  EXPECT_TRUE(first.isCompleted());
  EXPECT_TRUE(second.isCompleted());
  // The meta file is written after the close. The given fields come first, followed by the
  // diagnostics and checks collected earlier.
  records.complete({{"status", "passed"}});
  EXPECT_EQ(testing::readAll(directory.path() / "inputs.csv"),
            "round,scenario,index,target,qpc_ms,scheduled_ms,request_ms\n1,2,0,900,12.0,11.5,0.25\n");
  EXPECT_EQ(testing::readAll(directory.path() / "phases.csv"),
            "round,scenario,start_ms,end_ms,release_begin_ms,final_frame,final_clock_frame,freeze_begin_ms,"
            "freeze_end_ms\n1,2,10.0,20.0,20.5,2699,2699.0,30.0,31.0\n");
  EXPECT_EQ(testing::readAll(directory.path() / "native-samples.jsonl"), "{\"qpcMs\":1.0}\n");
  EXPECT_EQ(testing::readAll(directory.path() / "progress.json"), "{\"completedRounds\":1}\n");
  EXPECT_EQ(testing::readAll(directory.path() / "meta.json"),
            R"({"status":"passed","nativeDiagnostics":[{"round":1}],"checks":[{"round":1,"scenario":2}]})"
            "\n");
}

// A helper script of the capture protocol, written for one case.
std::string writeHelper(const std::filesystem::path& directory, const std::string& body) {
  // The script serves both calls of the protocol: with a single argument it answers the probe,
  // with one unrelated line and one matching line; with more it stores its arguments in the
  // capture directory and runs the given body.
  const auto path = directory / "helper.sh";
  // The stream is a temporary that closes at the end of this statement, so the script is
  // completely written before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ $# -eq 1 ]; then\n"
                      << "  echo 'other line'\n"
                      << "  echo 'VelmorD3D11Preview 1 100 50 740 410'\n"
                      << "  exit 0\n"
                      << "fi\n"
                      << "echo \"$@\" > \"$1/arguments\"\n"
                      << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

std::string captureFailure(const std::filesystem::path& directory, const std::string& helper,
                           BenchCaptureTiming timing = {}) {
  // The Qt executor and the event loop below need an application object, so this comes first.
  testing::benchApplication();
  async_qt::QtExecutor executor;
  ViewportBenchConfig config;
  config.nativeOnly = false;
  config.captureHelper = helper;
  std::string message;
  bool finished = false;
  // The coroutine reaches its captures through this lambda object and refers to locals of the
  // function. Both have to stay alive until it ends, which the loop on finished ensures after the
  // detach.
  auto run = [&]() -> async::Task<void> {
    try {
      auto capture = co_await BenchCapture::start(executor, config, directory, timing);
      co_await capture->stop();
    } catch (const std::exception& error) {
      message = error.what();
    }
    // Reached after success and after a caught failure alike, so the loop below ends in both
    // cases; an empty message means success.
    finished = true;
  };
  run().detach();
  while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return message;
}

TEST(BenchCaptureTest, ProbeLinesAreExactlyOneWithIntegers) {
  // Lines without the name are skipped and a further number at the end is tolerated; the third
  // coordinate is the right edge.
  EXPECT_EQ(parseCaptureProbe("x\nVelmorD3D11Preview 1 1 2 3 4 5\n").right, 3);
  // In order: no matching line, two of them, a coordinate that is not an integer, and one
  // coordinate too few.
  for (const std::string output : {"", "VelmorD3D11Preview 1 1 2 3 4\nVelmorD3D11Preview 1 1 2 3 4\n",
                                   "VelmorD3D11Preview 1 1 2 x 4\n", "VelmorD3D11Preview 1 1 2 3\n"}) {
    EXPECT_THROW((void)parseCaptureProbe(output), BenchStateError) << output;
  }
}

TEST(BenchCaptureTest, TheHelperRecordsBetweenReadyAndStop) {
  const test_folder::TemporaryFolder directory("velmor-bench-capture-ok");
  const auto helper = writeHelper(directory.path(),
                                  "touch \"$1/capture-ready\"\n"
                                  "while [ ! -f \"$1/capture-stop\" ]; do sleep 0.01; done\n"
                                  "exit 0\n");
  EXPECT_EQ(captureFailure(directory.path(), helper), "");
  // The probe reported the rectangle 100 50 740 410; the recording gets it inset by 8 on each
  // side, hence 108 58 732 402.
  EXPECT_EQ(testing::readAll(directory.path() / "arguments"),
            directory.path().string() + " " + std::to_string(QCoreApplication::applicationPid()) + " 108 58 732 402\n");
  EXPECT_EQ(testing::readAll(directory.path() / "capture-stop"), "stop");
}

TEST(BenchCaptureTest, HelperFailuresEndTheCapture) {
  const test_folder::TemporaryFolder directory("velmor-bench-capture-fail");
  // Short limits keep the failing cases quick; the 500 ms reappear in the last expected message.
  const BenchCaptureTiming quick{20, 10ms, 500ms};
  // Never ready: stopped (it sees "capture-stop"), then the failure.
  auto helper = writeHelper(directory.path(), "while [ ! -f \"$1/capture-stop\" ]; do sleep 0.01; done\nexit 0\n");
  EXPECT_EQ(captureFailure(directory.path(), helper, quick), "Capture not ready");
  EXPECT_TRUE(std::filesystem::exists(directory.path() / "capture-stop"));
  // The three cases share one directory. A stop file left behind would end the next helper's wait
  // loop at once.
  std::filesystem::remove(directory.path() / "capture-stop");

  helper = writeHelper(directory.path(),
                       "touch \"$1/capture-ready\"\nwhile [ ! -f \"$1/capture-stop\" ]; do sleep 0.01; done\nexit 3\n");
  // The helper became ready and obeyed the stop, so its exit code alone makes the capture fail.
  EXPECT_EQ(captureFailure(directory.path(), helper, quick), "Capture exit 3");
  std::filesystem::remove(directory.path() / "capture-stop");

  // This helper never looks for the stop file. With exec the sleep takes over the shell's process,
  // so ending the helper ends the sleep itself and leaves no child running.
  helper = writeHelper(directory.path(), "touch \"$1/capture-ready\"\nexec sleep 600\n");
  EXPECT_EQ(captureFailure(directory.path(), helper, quick), "Timed out after 500 ms");
}

}  // namespace
}  // namespace velmor::diagnostics::benches
