// The full-app bench's configuration from the environment, the failure file, and the workloads.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor/diagnostics/benches/bench_playhead_drag.hpp>
#include <velmor/diagnostics/benches/viewport_bench_workload.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::diagnostics::benches {
namespace {

BenchEnvironment withOutput(BenchEnvironment extra) {
  extra.emplace("VELMOR_FULL_APP_VIEWPORT_BENCH", "/tmp/out");
  return extra;
}

// An accepted environment gives the empty string, so a case that expects no message is one that
// must load.
std::string failureOf(const BenchEnvironment& environment) {
  try {
    (void)ViewportBenchConfig::fromEnvironment(environment);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ViewportBenchConfigTest, BadVariablesFailWithTheirMessages) {
  struct Case {
    BenchEnvironment variables;
    std::string message;
  };
  // Input counts of 7 and 4 are refused and 6 is taken. An empty helper path counts as absent when
  // NATIVE_ONLY is 0. EXPECTED_FRAMES values of inf and nan get a message of their own, while
  // ROUNDS takes whole numbers, so 2.5 is refused just like a word.
  const std::vector<Case> cases{
      {{{"VELMOR_FULL_APP_VIEWPORT_INPUT_COUNT", "7"}}, "Invalid viewport benchmark configuration"},
      {{{"VELMOR_FULL_APP_VIEWPORT_INPUT_COUNT", "4"}}, "Invalid viewport benchmark configuration"},
      {{{"VELMOR_FULL_APP_VIEWPORT_INPUT_COUNT", "6"}}, ""},
      {{{"VELMOR_FULL_APP_VIEWPORT_ROUNDS", "0"}}, "Invalid viewport benchmark configuration"},
      {{{"VELMOR_FULL_APP_VIEWPORT_LOCAL_PIXELS_PER_FRAME", "0"}}, "Invalid viewport benchmark configuration"},
      {{{"VELMOR_FULL_APP_VIEWPORT_PAIRED", "yes"}}, "PAIRED must be 0 or 1"},
      {{{"VELMOR_FULL_APP_VIEWPORT_NATIVE_ONLY", "0"}}, "CAPTURE_HELPER is required when NATIVE_ONLY=0"},
      {{{"VELMOR_FULL_APP_VIEWPORT_NATIVE_ONLY", "0"}, {"VELMOR_FULL_APP_VIEWPORT_CAPTURE_HELPER", ""}},
       "CAPTURE_HELPER is required when NATIVE_ONLY=0"},
      {{{"VELMOR_FULL_APP_VIEWPORT_NATIVE_ONLY", "0"}, {"VELMOR_FULL_APP_VIEWPORT_CAPTURE_HELPER", "/bin/h"}}, ""},
      {{{"VELMOR_FULL_APP_VIEWPORT_EXPECTED_FRAMES", "inf"}}, "Non-finite EXPECTED_FRAMES"},
      {{{"VELMOR_FULL_APP_VIEWPORT_EXPECTED_FRAMES", "nan"}}, "Non-finite EXPECTED_FRAMES"},
      {{{"VELMOR_FULL_APP_VIEWPORT_ROUNDS", "two"}}, "Invalid integer for ROUNDS: \"two\""},
      {{{"VELMOR_FULL_APP_VIEWPORT_ROUNDS", "2.5"}}, "Invalid integer for ROUNDS: \"2.5\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf(withOutput(c.variables)), c.message)
        << c.variables.begin()->first << "=" << c.variables.begin()->second;
  }
}

TEST(ViewportBenchConfigTest, DefaultsAndTheJsonFormKeepTheirOrder) {
  const auto config = ViewportBenchConfig::fromEnvironment(
      withOutput({{"VELMOR_FULL_APP_VIEWPORT_START_GATE", "/tmp/gate"}, {"VELMOR_FULL_APP_VIEWPORT_SILENT", "1"}}));
  EXPECT_EQ(config.startGate, "/tmp/gate");
  // Compared as text, this pins key order and number form too: a whole real prints as 4.0 and an
  // unset option as null. The start gate is read but has no place in this form.
  EXPECT_EQ(config.toJson().dump(),
            R"({"expectedFrames":null,"rounds":5,"paired":false,"timelineFps":30,"inputHz":60,"inputCount":360,)"
            R"("localStartFrame":null,"localSpanFrames":20,"localPixelsPerFrame":4.0,"edgeMarginFrames":900,)"
            R"("sampleIntervalMs":16,"nativeOnly":true,"captureHelper":null,"silent":true})");
}

TEST(ViewportBenchConfigTest, TheFailureFileIsTheDescriptionALineFeedAndTheStack) {
  // New for each run: runs beside each other share the temporary folder.
  const test_folder::TemporaryFolder folder("velmor-bench-failure");
  // The nested folder does not exist yet, so the writer has to create it.
  const auto directory = folder / "nested";
  writeBenchFailure(directory, std::make_exception_ptr(BenchStateError("Clip outside viewport")));
  std::ifstream file(directory / "error.txt");
  std::string first;
  std::getline(file, first);
  std::stringstream rest;
  rest << file.rdbuf();
  EXPECT_EQ(first, "BenchStateError: Clip outside viewport");
  EXPECT_NE(rest.str().find("#0 "), std::string::npos) << rest.str();
}

TEST(ViewportBenchConfigTest, RealsAreShortestWithWholeValuesEndingInPointZero) {
  EXPECT_EQ(formatBenchReal(12.0), "12.0");
  EXPECT_EQ(formatBenchReal(0.1), "0.1");
  EXPECT_EQ(formatBenchReal(-3.25), "-3.25");
  EXPECT_EQ(std::stod(formatBenchReal(1.0 / 3.0)), 1.0 / 3.0);
}

ViewportBenchConfig configOf(BenchEnvironment variables = {}) {
  return ViewportBenchConfig::fromEnvironment(withOutput(std::move(variables)));
}

// Catches BenchStateError alone; another exception type escapes and fails the test instead of
// passing for a range failure.
std::string workloadFailure(const ViewportBenchConfig& config, double frames) {
  try {
    (void)ViewportBenchWorkload::forTimeline(config, frames);
  } catch (const BenchStateError& error) {
    return error.what();
  }
  return "";
}

TEST(ViewportBenchWorkloadTest, LengthAndRangeChecks) {
  // The margin of 900 frames at both ends leaves frames 900 to length - 901. At 1802 that is 900
  // to 901, two frames to move between; at 1801 both ends fall on 900 and there is no sweep.
  EXPECT_EQ(workloadFailure(configOf(), 1802), "");
  EXPECT_EQ(workloadFailure(configOf(), 1801), "Unexpected normal timeline length: 1801");
  EXPECT_EQ(workloadFailure(configOf(), INFINITY), "Unexpected normal timeline length: inf");
  // An expected length of 1800 tolerates 2 frames more: 1802 passes, 1802.5 does not.
  const auto expected = configOf({{"VELMOR_FULL_APP_VIEWPORT_EXPECTED_FRAMES", "1800"}});
  EXPECT_EQ(workloadFailure(expected, 1802), "");
  EXPECT_EQ(workloadFailure(expected, 1802.5), "Unexpected normal timeline length: 1802.5");
  const auto local = [](const char* start) {
    return configOf({{"VELMOR_FULL_APP_VIEWPORT_PAIRED", "1"}, {"VELMOR_FULL_APP_VIEWPORT_LOCAL_START_FRAME", start}});
  };
  EXPECT_EQ(workloadFailure(local("17"), 1860), "Local benchmark range falls outside the timeline");
  EXPECT_EQ(workloadFailure(local("18"), 1860), "");
  // With the default span of 20 the range would end at 1840 + 20 = 1860, one past the last frame,
  // 1859.
  EXPECT_EQ(workloadFailure(local("1840"), 1860), "Local benchmark range falls outside the timeline");
}

TEST(ViewportBenchWorkloadTest, TheDefaultSweepsAndTheirPaths) {
  const auto workloads = ViewportBenchWorkload::forTimeline(configOf(), 3600);
  ASSERT_EQ(workloads.size(), 5U);
  std::vector<double> seconds;
  for (const auto& w : workloads) seconds.push_back(static_cast<double>(w.inputCount) / static_cast<double>(w.inputHz));
  EXPECT_EQ(seconds, (std::vector<double>{2, 1, 6, 6, 6}));
  EXPECT_EQ(workloads[0].startFrame, 900);
  EXPECT_EQ(workloads[0].endFrame, 2699);
  EXPECT_EQ(workloads[0].idealFrame(0), 900) << "the drag is pressed at 899 and first aims at 900";
  EXPECT_EQ(workloads[0].idealFrame(119), 2699);
  EXPECT_EQ(workloads[1].idealFrame(0), 2699);
  EXPECT_EQ(workloads[1].idealFrame(119), 900);
  // From here the path goes back and forth. The turning frame is shared by both directions, so a
  // sweep is 119 steps: 2699 at input 119 and 900 again at 2 * 119 = 238.
  EXPECT_EQ(workloads[2].idealFrame(119), 2699);
  EXPECT_EQ(workloads[2].idealFrame(238), 900);
}

TEST(ViewportBenchWorkloadTest, SixInputsGiveTwoSweepInputsBetweenTheEnds) {
  const auto workloads =
      ViewportBenchWorkload::forTimeline(configOf({{"VELMOR_FULL_APP_VIEWPORT_INPUT_COUNT", "6"}}), 3600);
  // A sweep takes a third of the input count: 360 gives 120 and 6 gives 2.
  ASSERT_EQ(workloads[0].sweepInputs, 2);
  EXPECT_EQ(workloads[0].inputCount, 2);
  EXPECT_EQ((std::vector{workloads[0].idealFrame(0), workloads[0].idealFrame(1)}),
            (std::vector<std::int64_t>{900, 2699}));
  EXPECT_EQ((std::vector{workloads[1].idealFrame(0), workloads[1].idealFrame(1)}),
            (std::vector<std::int64_t>{2699, 900}));
  // Two inputs a sweep leave one step each way, a period of 2, so even inputs land on 900 and odd
  // ones on 2699.
  for (std::size_t s = 2; s < 5; ++s) {
    for (std::int64_t i = 0; i < workloads[s].inputCount; ++i) {
      EXPECT_EQ(workloads[s].idealFrame(i), i % 2 == 0 ? 900 : 2699) << "scenario " << s << " input " << i;
    }
  }
}

TEST(ViewportBenchWorkloadTest, PairedWideAndLocalPaths) {
  const double x = 3000;
  const auto workloads = ViewportBenchWorkload::forTimeline(configOf({{"VELMOR_FULL_APP_VIEWPORT_PAIRED", "1"}}), x);
  ASSERT_EQ(workloads.size(), 2U);
  const auto& wide = workloads[0];
  // The wide path covers 5% to 95% of the length, here 150 to 2850. Its 360 inputs split into
  // halves of 180, and the far end is held for inputs 179 and 180.
  EXPECT_EQ(wide.idealFrame(0), std::llround(0.05 * x));
  EXPECT_EQ(wide.idealFrame(359), std::llround(0.05 * x));
  EXPECT_EQ(wide.idealFrame(179), std::llround(0.95 * x));
  EXPECT_EQ(wide.idealFrame(180), std::llround(0.95 * x));
  const auto& local = workloads[1];
  // 0.28 * 3000 = 840. The local path moves one frame an input over a span of 20: 860 at input 20,
  // then back through 859 to 840 at input 40.
  EXPECT_EQ(local.startFrame, std::llround(0.28 * x));
  EXPECT_EQ(local.idealFrame(0), 840);
  EXPECT_EQ(local.idealFrame(20), 860);
  EXPECT_EQ(local.idealFrame(21), 859);
  EXPECT_EQ(local.idealFrame(40), 840);
}

TEST(BenchDragGeometryTest, WholePhysicalPixelsMapBackToTheirFrames) {
  // 1.5 physical pixels per logical one, 2 physical pixels a frame.
  const std::int64_t frameTicks = benchFrameTicks(1, 30);
  // Pixels per tick are logical, so 2 physical pixels at a ratio of 1.5 are about 1.333 logical
  // ones for a frame's ticks. The drag starts at frame 899, making frame 900 a move of 2 physical
  // pixels and frame 1299 one of 800; target must undo that exactly.
  const BenchDragGeometry geometry{(2.0 / 1.5) / static_cast<double>(frameTicks), frameTicks, 1.5, 899};
  for (std::int64_t frame = 899; frame < 1300; ++frame) {
    EXPECT_EQ(geometry.delta(frame), 2 * (frame - 899));
    EXPECT_EQ(geometry.target(frame), frame);
  }
}

}  // namespace
}  // namespace velmor::diagnostics::benches
