/*
 * Checks what AgentRequestDiagnostics measures between its construction and stop, and how a
 * finished report reaches the disk. Frames are delivered to the hub by hand and time comes from a
 * manual executor, so counts and durations are exact. A report can be saved through
 * AppDiagnostics, into its store's folder, and through persist, into a diagnostics folder under
 * the path it is given. AppDiagnostics is a shared instance, so tests that need it call initialize
 * and the fixture resets it afterwards.
 */
#include <velmor/diagnostics/request_report.hpp>

#include <sstream>

#include <gtest/gtest.h>

#include "support/diagnostics_fixture.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>

namespace velmor::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readLines;
using testing::readText;
using testing::settle;

ui_engine::FrameTiming frameOf(std::int64_t buildUs, std::int64_t rasterUs) {
  return {.vsyncStartMicros = 1, .buildMicros = buildUs, .rasterMicros = rasterUs, .totalMicros = buildUs + rasterUs};
}

// Directory iteration has no defined order, so the paths are sorted to make results repeatable.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

class RequestReportTest : public ::testing::Test {
 protected:
  // This body runs before the members are destroyed, so the shared instance is released while the
  // executor and folder it was given still exist. It also keeps one test's instance out of the
  // next.
  ~RequestReportTest() override { AppDiagnostics::resetInstance(); }

  async::ManualExecutor executor;
  FrameTimingsHub hub;
  testing::TemporaryFolder temporary;
};

TEST_F(RequestReportTest, AFailureBeforeTheRunIsReadyHasNoPreparationTime) {
  AgentRequestDiagnostics request(executor, hub, "r1");
  executor.advance(450ms);
  const RequestReport report = request.stop();
  // Neither setOutcome nor prepared was called, so the outcome falls back to "error" and the
  // preparation time stays empty.
  EXPECT_EQ(report.outcome, "error");
  EXPECT_EQ(report.elapsedUs, 450'000);
  EXPECT_FALSE(report.preparationUs.has_value());
  EXPECT_EQ(report.frames.maxTimerDelayUs, 0) << "ticks on time are not late";
  EXPECT_FALSE(report.sessionId.has_value());
  const DiagnosticValue json = report.toJson();
  // Empty fields are not treated alike: preparationUs is written as null, while at and sessionId
  // are left out of the JSON.
  EXPECT_TRUE(json.contains("preparationUs") && json["preparationUs"].is_null());
  EXPECT_FALSE(json.contains("at"));
  EXPECT_FALSE(json.contains("sessionId"));
  std::ostringstream text;
  text << report.frames;
  EXPECT_EQ(text.str(),
            "RequestFrameReport(count: 0, slowFrames: 0, maxBuildUs: 0, maxRasterUs: 0, maxTimerDelayUs: 0)");
  EXPECT_EQ(executor.pendingTimers(), 0u) << "the probe timer is cancelled";
}

TEST_F(RequestReportTest, CountsFramesOverSixteenMillisecondsWhileRunning) {
  auto diagnostics = AppDiagnostics::initialize(
      executor, {.applicationSupportFolder = [this] { return temporary.path(); }, .clock = testing::SteppingClock{}});
  AgentRequestDiagnostics request(executor, hub, "r2");
  executor.advance(100ms);
  EXPECT_EQ(request.prepared(), 100'000);
  hub.deliver(frameOf(20'000, 1'000));
  hub.deliver(frameOf(3'000, 16'668));
  // Build and raster are each compared with the limit, not their sum: 16,667 µs twice is not slow,
  // although the total is 33,334. The two frames before it are slow, one through a build of 20,000
  // and one through a raster of 16,668.
  hub.deliver(frameOf(16'667, 16'667));
  request.setOutcome("completed");
  request.addRun({{"elapsedUs", 5}, {"dropped", 0}, {"spans", DiagnosticValue::array()}});
  const RequestReport report = request.stop();
  // Delivered after stop, so its 50,000 µs build must not show up in the report.
  hub.deliver(frameOf(50'000, 0));
  EXPECT_EQ(report.frames,
            (RequestFrameReport{.count = 3, .slowFrames = 2, .maxBuildUs = 20'000, .maxRasterUs = 16'668}));
  EXPECT_EQ(report.toJson()["frames"]["over16ms"], 2);
  EXPECT_EQ(report.preparationUs, 100'000);
  EXPECT_EQ(report.sessionId, diagnostics->runId());
  EXPECT_EQ(report.runs.size(), 1u);
}

TEST_F(RequestReportTest, RedactsBothCopiesOfAReport) {
  auto diagnostics = AppDiagnostics::initialize(
      executor, {.applicationSupportFolder = [this] { return temporary.path(); }, .clock = testing::SteppingClock{}});
  const std::string id = "6f1c2a9e-0d4b-4c1e-9a8f-1b2c3d4e5f60";
  RequestReport report;
  report.outcome = "completed";
  report.requestId = id;
  report.runs.push_back({{"spans", {{{"stage", "send"}, {"prompt", "the user's words"}}}}});
  // The report has no sessionId of its own; this path fills in the run id, as the stored copy
  // shows below.
  settle(executor, diagnostics->request(report, id));
  settle(executor, AgentRequestDiagnostics::persist(executor, temporary.path() / "conversations", report,
                                                    testing::SteppingClock{}));

  const auto stored = filesIn(diagnostics->store().folder() / "requests");
  const auto persisted = filesIn(temporary.path() / "conversations" / "diagnostics");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(persisted.size(), 1u);
  for (const fs::path& file : {stored[0], persisted[0]}) {
    const DiagnosticValue json = DiagnosticValue::parse(readText(file));
    EXPECT_EQ(json["runs"][0]["spans"][0]["prompt"], "[redacted]") << file;
    EXPECT_EQ(json["requestId"], id);
    // The clock moves 1 ms a reading from 20:00:00, so this prefix matches any of its first ten
    // readings.
    EXPECT_TRUE(json["at"].get<std::string>().starts_with("2026-12-16T20:00:00.00")) << json["at"];
  }
  EXPECT_EQ(DiagnosticValue::parse(readText(stored[0]))["sessionId"], diagnostics->runId());
  EXPECT_TRUE(persisted[0].filename().string().ends_with("-" + id + ".json")) << persisted[0];
}

TEST_F(RequestReportTest, TheTwentyFirstPersistedReportDeletesTheOldestByModificationTime) {
  const fs::path folder = temporary.path() / "diagnostics";
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  // Ages run from 1 hour for request-100 to 20 hours for request-81. Going by name would remove
  // request-100 first among these twenty, so the result shows that the modification time decides.
  for (int i = 0; i < 20; ++i) {
    // Names sort against age: the one that sorts last is the oldest.
    const fs::path file = folder / ("request-" + std::to_string(100 - i) + "-x.json");
    testing::writeText(file, "{}");
    fs::last_write_time(file, now - std::chrono::hours(i + 1));
  }
  // Its name does not follow the report pattern, so it neither counts towards the twenty nor gets
  // deleted.
  testing::writeText(folder / "notes.json", "{}");
  RequestReport report;
  report.requestId = "not a uuid";
  settle(executor, AgentRequestDiagnostics::persist(executor, temporary.path(), report));
  const auto files = filesIn(folder);
  EXPECT_EQ(files.size(), 21u) << "twenty reports and the file that is not one";
  EXPECT_FALSE(fs::exists(folder / "request-81-x.json"));
  EXPECT_TRUE(fs::exists(folder / "request-100-x.json"));
  const auto written = std::find_if(files.begin(), files.end(), [](const fs::path& file) {
    return file.filename() != "notes.json" && !file.filename().string().ends_with("-x.json");
  });
  ASSERT_NE(written, files.end());
  const std::string name = written->filename().string();
  // The name must end in an id of 36 characters and ".json", 5 more. Checking for more than 41
  // first keeps the subtraction in the next line from wrapping round.
  ASSERT_GT(name.size(), 41u);
  EXPECT_TRUE(isRequestIdShaped(name.substr(name.size() - 5 - 36, 36))) << "a new id in place of the bad one: " << name;
}

TEST_F(RequestReportTest, AFailedPersistIsRecordedAndTheConversationGoesOn) {
  auto diagnostics = AppDiagnostics::initialize(
      executor, {.applicationSupportFolder = [this] { return temporary.path(); }, .clock = testing::SteppingClock{}});
  testing::writeText(temporary.path() / "blocked", "a file where the folder should be");
  RequestReport report;
  report.requestId = "r9";
  // The target is a plain file, so no folder can be made inside it. The returned future still
  // completes, and the failure shows up as a record in the shared store instead.
  settle(executor, AgentRequestDiagnostics::persist(executor, temporary.path() / "blocked", report));
  settle(executor, diagnostics->store().flush());
  const auto lines = readLines(diagnostics->store().folder() / "events-0.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["component"], "agent");
  EXPECT_EQ(lines[1]["operation"], "persistRequestReport");
  EXPECT_EQ(lines[1]["context"], (DiagnosticValue{{"requestId", "r9"}}));
}

}  // namespace
}  // namespace velmor::diagnostics
