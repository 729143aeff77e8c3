/*
 * Measures one agent request and stores the result as a JSON file. Frame callbacks and a repeating
 * probe timer update the counters until `stop` freezes the clock and copies everything into a
 * report. `persist` then queues that report behind the previous one: a detached coroutine waits
 * its turn, stamps the time, and lets a worker redact, write and trim. A write failure travels
 * back from the worker as text and is recorded by the coroutine, so the returned future completes
 * either way.
 */
#include <velmor/diagnostics/request_report.hpp>

#include <algorithm>

#include "store/store_files.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>

namespace velmor::diagnostics {

namespace fs = std::filesystem;

DiagnosticValue RequestFrameReport::toJson() const {
  DiagnosticValue json = DiagnosticValue::object();
  json["count"] = count;
  json["over16ms"] = slowFrames;
  json["maxBuildUs"] = maxBuildUs;
  json["maxRasterUs"] = maxRasterUs;
  json["maxTimerDelayUs"] = maxTimerDelayUs;
  return json;
}

DiagnosticValue RequestReport::toJson() const {
  DiagnosticValue json = DiagnosticValue::object();
  json["version"] = version;
  json["outcome"] = outcome;
  json["elapsedUs"] = elapsedUs;
  // A missing preparation time is written as null, whereas a missing `at` or `sessionId` leaves
  // its key out.
  json["preparationUs"] = preparationUs ? DiagnosticValue(*preparationUs) : DiagnosticValue(nullptr);
  json["frames"] = frames.toJson();
  json["runs"] = DiagnosticValue::array();
  for (const DiagnosticValue& run : runs) json["runs"].push_back(run);
  if (at) json["at"] = isoTimestamp(*at);
  json["requestId"] = requestId;
  if (sessionId) json["sessionId"] = *sessionId;
  return json;
}

std::ostream& operator<<(std::ostream& out, const RequestFrameReport& report) {
  return out << "RequestFrameReport(count: " << report.count << ", slowFrames: " << report.slowFrames
             << ", maxBuildUs: " << report.maxBuildUs << ", maxRasterUs: " << report.maxRasterUs
             << ", maxTimerDelayUs: " << report.maxTimerDelayUs << ")";
}

std::ostream& operator<<(std::ostream& out, const RequestReport& report) {
  out << "RequestReport(version: " << report.version << ", outcome: " << report.outcome
      << ", elapsedUs: " << report.elapsedUs << ", preparationUs: ";
  if (report.preparationUs) {
    out << *report.preparationUs;
  } else {
    out << "null";
  }
  out << ", frames: " << report.frames << ", runs: [";
  for (std::size_t i = 0; i < report.runs.size(); ++i) out << (i == 0 ? "" : ", ") << report.runs[i].dump();
  out << "], at: " << (report.at ? isoTimestamp(*report.at) : "null") << ", requestId: " << report.requestId
      << ", sessionId: " << report.sessionId.value_or("null") << ")";
  return out;
}

AgentRequestDiagnostics::AgentRequestDiagnostics(async::Executor& executor, FrameTimingsHub& frames,
                                                 std::string requestId)
    : executor_(executor), frames_(frames), requestId_(std::move(requestId)), start_(executor.now()) {
  // Both this callback and the probe timer capture `this`, so the destructor has to withdraw
  // whichever is still registered.
  listener_ = frames_.addListener([this](const ui_engine::FrameTiming& timing) { onFrame(timing); });
  scheduleProbe();
}

AgentRequestDiagnostics::~AgentRequestDiagnostics() {
  if (probeTimer_ != 0) executor_.cancelTimer(probeTimer_);
  if (listener_ != 0) frames_.removeListener(listener_);
}

std::int64_t AgentRequestDiagnostics::elapsedUs() const {
  if (stoppedUs_) return *stoppedUs_;
  return std::chrono::duration_cast<std::chrono::microseconds>(executor_.now() - start_).count();
}

std::int64_t AgentRequestDiagnostics::prepared() {
  preparationUs_ = elapsedUs();
  return *preparationUs_;
}

void AgentRequestDiagnostics::scheduleProbe() {
  probeTimer_ = executor_.scheduleAfter(probeInterval, [this] {
    // This timer has fired, so its id is cleared; 0 means that nothing is left to cancel.
    probeTimer_ = 0;
    probe();
    scheduleProbe();
  });
}

void AgentRequestDiagnostics::probe() {
  const std::int64_t now = elapsedUs();
  // With the last tick at 200,000 µs and this one at 450,000, the timer came 50,000 µs late. An
  // early call from `stop` gives a negative value, which the maximum ignores.
  const std::int64_t lateness = now - lastTickUs_ - std::chrono::microseconds(probeInterval).count();
  counters_.maxTimerDelayUs = std::max(counters_.maxTimerDelayUs, lateness);
  lastTickUs_ = now;
}

void AgentRequestDiagnostics::onFrame(const ui_engine::FrameTiming& timing) {
  counters_.count += 1;
  counters_.maxBuildUs = std::max(counters_.maxBuildUs, timing.buildMicros);
  counters_.maxRasterUs = std::max(counters_.maxRasterUs, timing.rasterMicros);
  // A frame counts once even when both phases are slow, and exactly 16,667 µs is not slow.
  if (timing.buildMicros > slowFrameUs || timing.rasterMicros > slowFrameUs) counters_.slowFrames += 1;
}

RequestReport AgentRequestDiagnostics::stop() {
  // A second call keeps the first call's times and counters, but picks up an outcome or runs set
  // since then.
  if (!stoppedUs_) {
    // Probing once more catches a delay whose timer is overdue but has not run yet. It must come
    // before `stoppedUs_` is set, while `elapsedUs` still reads the clock.
    probe();
    if (probeTimer_ != 0) executor_.cancelTimer(std::exchange(probeTimer_, 0));
    if (listener_ != 0) frames_.removeListener(std::exchange(listener_, 0));
    stoppedUs_ = elapsedUs();
  }
  RequestReport report;
  report.outcome = outcome_;
  report.elapsedUs = *stoppedUs_;
  report.preparationUs = preparationUs_;
  report.frames = counters_;
  report.runs = runs_;
  report.requestId = requestId_;
  if (const auto diagnostics = AppDiagnostics::instance()) report.sessionId = diagnostics->runId();
  return report;
}

namespace {

std::vector<fs::path> reportsOldestFirst(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Files with other names are neither counted nor removed by the trimming.
    if (name.starts_with("request-") && name.ends_with(".json"))
      found.emplace_back(entry.last_write_time(), entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& [time, path] : found) paths.push_back(std::move(path));
  return paths;
}

// On the worker: writes one report and trims the folder; gives the failure text, if any.
std::optional<std::string> writeReport(const fs::path& folder, const std::string& fileName,
                                       const DiagnosticValue& json) {
  try {
    const fs::path diagnostics = folder / "diagnostics";
    fs::create_directories(diagnostics);
    const std::string text = detail::encodeJson(DiagnosticRedactor().value(json));
    // An oversized report is dropped without counting as a failure, and the older reports stay as
    // they are.
    if (text.size() > AgentRequestDiagnostics::maxReportBytes) return std::nullopt;
    detail::writeWhole(diagnostics / fileName, text);
    const std::vector<fs::path> reports = reportsOldestFirst(diagnostics);
    // With 23 reports, indexes 0 to 2 are removed. Adding to `i` rather than subtracting from the
    // size avoids unsigned wrap-around when there are fewer than 20.
    for (std::size_t i = 0; i + AgentRequestDiagnostics::reportsKept < reports.size(); ++i) fs::remove(reports[i]);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// The job owns its folder, name and JSON, so the worker shares no data with the coroutine's
// report.
auto reportJob(fs::path folder, std::string fileName, DiagnosticValue json) {
  return [folder = std::move(folder), fileName = std::move(fileName), json = std::move(json)] {
    return writeReport(folder, fileName, json);
  };
}

// Holds the future of the newest persist; it starts out ready, so the first one has nothing to
// wait for.
async::SharedFuture<>& persistChain() {
  static async::SharedFuture<> tail = async::SharedFuture<>::ready();
  return tail;
}

// Runs detached, so its arguments are taken by value and live in the coroutine; only the executor
// is a reference and must outlive it.
async::Task<void> persistAfter(async::SharedFuture<> previous, async::Completer<> done, async::Executor& executor,
                               fs::path folder, RequestReport report, WallClock clock) {
  try {
    co_await previous;
  } catch (...) {
    // The previous persist's outcome is its own.
  }
  // Read after the wait, so `at` and the file name give the time of this report's turn, not of the
  // call to `persist`.
  const auto now = clock();
  report.at = now;
  // The id becomes part of a file name, so one of another shape is replaced there by a random
  // UUID; the JSON keeps the original.
  const std::string id = isRequestIdShaped(report.requestId) ? report.requestId : randomUuid();
  const std::string fileName = "request-" + std::to_string(microsSinceEpoch(now)) + "-" + id + ".json";
  std::optional<std::string> failure;
  {
    // The block destroys the worker before `done` completes, and so before the next report begins.
    auto worker = std::make_unique<async::Worker>(executor, "velmor-request-report");
    failure = co_await worker->call(reportJob(std::move(folder), fileName, report.toJson()));
  }
  if (failure) {
    AppDiagnostics::failure("agent", "persistRequestReport", std::make_exception_ptr(std::runtime_error(*failure)),
                            std::nullopt, DiagnosticValue{{"requestId", report.requestId}});
  }
  // Reached after a failed write too; otherwise every later persist would wait forever.
  done.complete();
}

}  // namespace

async::SharedFuture<> AgentRequestDiagnostics::persist(async::Executor& executor, fs::path folder, RequestReport report,
                                                       WallClock clock) {
  async::Completer<> done;
  async::SharedFuture<> finished = done.future();
  // The new future becomes the tail before the coroutine starts, so a later call queues behind
  // this one.
  async::SharedFuture<> previous = std::exchange(persistChain(), finished);
  persistAfter(std::move(previous), std::move(done), executor, std::move(folder), std::move(report), std::move(clock))
      .detach();
  return finished;
}

}  // namespace velmor::diagnostics
