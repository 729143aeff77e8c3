/*
 * Turns diagnostic events into JSON records and passes them to a DiagnosticStore. A process-wide
 * shared pointer, set by initialize, lets the plain function report reach the current instance;
 * with no instance set, a reported event is dropped. Events go through recordOf, which stamps them
 * with the clock, the run's id and the environment as it stands at that moment. The same run id
 * goes into request reports and export metadata, so the three can be matched up.
 */
#include <velmor/diagnostics/app_diagnostics.hpp>

#include <random>

#include <fmt/format.h>

#include <velmor/diagnostics/request_report.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_native/native_device_info.hpp>

namespace velmor::diagnostics {

namespace fs = std::filesystem;

namespace {

// The function-local static is built on first use, so callers do not depend on the initialisation
// order of other source files.
std::shared_ptr<AppDiagnostics>& processInstance() {
  static std::shared_ptr<AppDiagnostics> instance;
  return instance;
}

DiagnosticEvent plainEvent(std::string component, std::string operation, DiagnosticSeverity severity,
                           std::exception_ptr error = {}) {
  DiagnosticEvent event;
  event.component = std::move(component);
  event.operation = std::move(operation);
  event.severity = severity;
  event.error = std::move(error);
  return event;
}

}  // namespace

std::string randomUuid() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  // Bits 12 to 15 become 4, which makes the third group start with that digit: 0xABCD turns into
  // 0x4BCD.
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // RFC 4122 variant
  // The high word supplies 32, 16 and 16 bits and the low word 16 and 48, giving 8-4-4-4-12
  // digits, 36 characters with the hyphens, as isRequestIdShaped expects.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                     low & 0xFFFFFFFFFFFFull);
}

AppDiagnostics::AppDiagnostics(async::Executor& executor, fs::path folder, WallClock clock, DiagnosticValue environment)
    : executor_(executor),
      clock_(clock),
      store_(executor, std::move(folder), clock),
      runId_(randomUuid()),
      environment_(std::move(environment)) {}

std::shared_ptr<AppDiagnostics> AppDiagnostics::initialize(async::Executor& executor, AppDiagnosticsOptions options) {
  // Held back until the instance exists, because there is no store to record the failure in before
  // that.
  std::exception_ptr folderFailure;
  fs::path folder;
  try {
    folder = options.applicationSupportFolder() / "Velmor" / "Diagnostics";
  } catch (...) {
    folderFailure = std::current_exception();
    folder = options.temporaryFolder / "Velmor" / "Diagnostics";
  }
  auto diagnostics = std::make_shared<AppDiagnostics>(executor, std::move(folder), std::move(options.clock),
                                                      initialEnvironment(options.runtimeVersion));
  // A second call replaces the instance; the earlier one lives on for as long as somebody else
  // holds it.
  processInstance() = diagnostics;
  diagnostics->event(plainEvent("app", "start", DiagnosticSeverity::info));
  if (folderFailure) {
    diagnostics->event(plainEvent("diagnostics", "initialize", DiagnosticSeverity::error, folderFailure));
  }
  return diagnostics;
}

std::shared_ptr<AppDiagnostics> AppDiagnostics::instance() noexcept { return processInstance(); }

void AppDiagnostics::resetInstance() noexcept { processInstance().reset(); }

DiagnosticValue AppDiagnostics::recordOf(const DiagnosticEvent& event) const {
  DiagnosticValue record = DiagnosticValue::object();
  record["version"] = 1;
  record["at"] = isoTimestamp(clock_());
  record["sessionId"] = runId_;
  record["environment"] = environment_;
  record["level"] = std::string(native_bridge::diagnosticSeverityName(event.severity));
  record["component"] = event.component;
  record["operation"] = event.operation;
  // The error and stackTrace keys are left out when there is nothing to report, rather than
  // written as null.
  if (event.error) record["error"] = diagnosticErrorObject(event.error);
  if (event.stackTrace) record["stackTrace"] = *event.stackTrace;
  // Readers can rely on context being an object: an array, a string or null is replaced by an
  // empty one.
  record["context"] = event.context.is_object() ? event.context : DiagnosticValue::object();
  return record;
}

void AppDiagnostics::event(const DiagnosticEvent& event, bool immediate) noexcept {
  try {
    // The try is needed for recordOf, where the clock and the JSON building may throw;
    // store_.record is itself noexcept.
    store_.record(recordOf(event), immediate);
  } catch (...) {
    // A failure to record never reaches the reporter.
  }
}

void AppDiagnostics::failure(std::string component, std::string operation, std::exception_ptr error,
                             std::optional<std::string> stackTrace, DiagnosticValue context) noexcept {
  try {
    DiagnosticEvent event =
        plainEvent(std::move(component), std::move(operation), DiagnosticSeverity::error, std::move(error));
    event.stackTrace = std::move(stackTrace);
    event.context = std::move(context);
    native_bridge::reportDiagnostic(&AppDiagnostics::report, event);
  } catch (...) {
    // As above.
  }
}

void AppDiagnostics::report(const DiagnosticEvent& event) noexcept {
  if (const auto& diagnostics = processInstance()) diagnostics->event(event);
}

async::SharedFuture<fs::path> AppDiagnostics::exportPackage(fs::path folder) {
  // A copy, so that adding sessionId does not put it into the environment of later records.
  DiagnosticValue metadata = environment_;
  metadata["sessionId"] = runId_;
  return store_.exportPackage(std::move(folder), std::move(metadata));
}

async::SharedFuture<> AppDiagnostics::request(const RequestReport& report, std::string requestId) {
  // The caller's report is const, so the missing time is filled in on a copy.
  RequestReport dated = report;
  if (!dated.at) dated.at = clock_();
  DiagnosticValue json = dated.toJson();
  json["requestId"] = requestId;
  json["sessionId"] = runId_;
  return store_.saveRequest(std::move(json), std::move(requestId));
}

// The coroutine refers to this object and to deviceInfo without owning them, so the caller must
// keep both alive until the task ends.
async::Task<void> AppDiagnostics::readApplicationInfo(const native::NativeDeviceInfo& deviceInfo) {
  std::exception_ptr failure;
  try {
    const auto answer = async::SharedFuture<native::ApplicationInfo>::from(deviceInfo.readApplicationInfo());
    const native::ApplicationInfo info = co_await async::withTimeout(executor_, answer, applicationInfoDeadline);
    // Overwrites the "unknown" placeholders when the answer has those keys and leaves other
    // entries alone; records made earlier keep the old values.
    for (const auto& [key, value] : info) environment_[key] = value;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    event(plainEvent("diagnostics", "applicationInfo", DiagnosticSeverity::warning, failure));
  } else {
    event(plainEvent("app", "applicationInfo", DiagnosticSeverity::info));
  }
}

}  // namespace velmor::diagnostics
