#pragma once
// The diagnostics folder: a rotating JSON-lines event log, a fatal log and the newest request
// reports, written off the UI thread and exported as one diagnostic package.
//
// Threads: every member is called on the executor's thread (the UI thread); counters and the
// buffer live there. File work runs on the store's worker thread, one step at a time on the
// write chain (batch writes, request reports and exports, in the order handed over). The fatal
// write alone is synchronous, on the caller's thread, and reaches the disk (fsync) before
// `record` returns.
//
// Bounds: at most 256 records and 1 MiB pending (written or given up later), of which the last
// 32 records and 256 KiB only for errors; five log generations of at most 512 KiB; the newest 20
// request reports; the newest 100 records that could not be written, in memory.
//
// Nothing here throws to its caller except the export's result.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor/diagnostics/diagnostic_redactor.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::diagnostics {

// The wall clock that dates records and files; tests give a fixed one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
[[nodiscard]] WallClock systemWallClock();

// "2026-12-16T20:45:01.123Z", with three more digits when the microseconds are not zero.
[[nodiscard]] std::string isoTimestamp(std::chrono::system_clock::time_point at);
[[nodiscard]] std::int64_t microsSinceEpoch(std::chrono::system_clock::time_point at) noexcept;

// Whether `id` has the shape of a request id (36 hexadecimal digits and hyphens).
[[nodiscard]] bool isRequestIdShaped(std::string_view id);

struct DiagnosticStoreCounters {
  std::int64_t eventWriteBatches = 0;
  std::int64_t eventFlushes = 0;
  std::int64_t eventBytesWritten = 0;
  std::int64_t dropped = 0;
  std::int64_t droppedErrors = 0;
  std::int64_t writeFailures = 0;
  std::optional<std::string> lastWriteFailure;
};

struct DiagnosticStoreLimits {
  std::size_t maxFileBytes = 524'288;
  int generations = 5;
  std::size_t maxPendingRecords = 256;
  std::chrono::milliseconds flushDelay{250};
  std::size_t batchRecords = 32;
  std::size_t batchBytes = 65'536;
  std::size_t maxPendingBytes = 1'048'576;
  std::size_t errorReserveRecords = 32;
  std::size_t errorReserveBytes = 262'144;
  std::size_t maxRecordBytes = 524'288;
  std::size_t maxChunkBytes = 65'536;
  std::size_t maxRequestBytes = 262'144;
  std::size_t requestsKept = 20;
  std::size_t fallbackKept = 100;
};

class DiagnosticStore {
 public:
  // Touches no file; the folder is made (0700) when first written.
  DiagnosticStore(async::Executor& executor, std::filesystem::path folder, WallClock clock = systemWallClock());
  ~DiagnosticStore();
  DiagnosticStore(const DiagnosticStore&) = delete;
  DiagnosticStore& operator=(const DiagnosticStore&) = delete;

  // Accepts, drops or (immediate) writes one record map at once to the fatal log.
  void record(const DiagnosticValue& record, bool immediate = false) noexcept;
  // Hands the buffer to the writer; completes when everything handed over before is written or
  // given up.
  async::SharedFuture<> flush();
  // Keeps one request report under requests/; an id that is not request-id shaped is ignored.
  async::SharedFuture<> saveRequest(DiagnosticValue report, std::string requestId);
  // Writes the diagnostic package into `target` and gives its path.
  async::SharedFuture<std::filesystem::path> exportPackage(std::filesystem::path target, DiagnosticValue metadata);

  [[nodiscard]] const std::filesystem::path& folder() const noexcept;
  [[nodiscard]] const DiagnosticStoreCounters& counters() const noexcept;
  [[nodiscard]] const DiagnosticStoreLimits& limits() const noexcept;
  [[nodiscard]] const std::deque<DiagnosticValue>& fallbackEvents() const noexcept;
  [[nodiscard]] std::size_t pendingCount() const noexcept;
  [[nodiscard]] std::size_t pendingBytes() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::diagnostics
