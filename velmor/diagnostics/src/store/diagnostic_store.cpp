/*
 * Limits, buffers and orders diagnostic writes. An accepted record is redacted, encoded and
 * buffered; a full buffer, a timer, a flush, a request or an export then sends the buffer as one
 * batch down a serial chain to the worker. Requests and packages use the same chain, so they run
 * after the events buffered before them. Immediate records skip buffer and chain and are written
 * on the calling thread. The shared State outlives the store while chained work holds it; its
 * counters and buffer have no lock, so calls must not overlap.
 */
#include <velmor/diagnostics/diagnostic_store.hpp>

#include <fmt/format.h>

#include "store/store_files.hpp"
#include <velmor_async/serial_queue.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>

namespace velmor::diagnostics {

namespace fs = std::filesystem;
using detail::EncodedRecord;
using detail::RecordBatch;

WallClock systemWallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::int64_t microsSinceEpoch(std::chrono::system_clock::time_point at) noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// Writes milliseconds, and three more digits only when there are microseconds left: a fraction of
// 5000 gives ".005Z" and 5040 gives ".005040Z".
std::string isoTimestamp(std::chrono::system_clock::time_point at) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(at);
  // Rounding down rather than towards zero keeps the time of day non-negative for dates before
  // 1970.
  const auto days = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(micros - days);
  const auto fraction = time.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count(), fraction / 1000);
  if (fraction % 1000 != 0) text += fmt::format("{:03}", fraction % 1000);
  return text + "Z";
}

// The id becomes part of a file name in saveRequest, so the length and the alphabet are checked,
// which keeps out slashes and dots. The positions of the hyphens are not checked.
bool isRequestIdShaped(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

namespace {

// The worker jobs are made outside the coroutines: g++ 12 miscounts captures of a coroutine's
// parameters in a lambda made inside its body.
auto appendJob(std::shared_ptr<detail::EventLog> log, std::shared_ptr<const RecordBatch> batch) {
  // The batch is shared, not moved away, because writeBatch still needs its sizes and records
  // after the worker is done.
  return [log = std::move(log), batch = std::move(batch)] { return log->append(*batch); };
}

auto requestJob(fs::path folder, DiagnosticValue report, std::string fileName, DiagnosticStoreLimits limits) {
  return [folder = std::move(folder), report = std::move(report), fileName = std::move(fileName), limits] {
    return detail::writeRequest(folder, report, fileName, limits);
  };
}

auto packageJob(fs::path folder, detail::PackageContent content, DiagnosticStoreLimits limits) {
  return [folder = std::move(folder), content = std::move(content), limits] {
    return detail::writePackage(folder, content, limits);
  };
}

}  // namespace

struct DiagnosticStore::State : std::enable_shared_from_this<DiagnosticStore::State> {
  // Members are initialised in the order of their declaration, and log reads folder and limits, so
  // both must stay declared above it. It takes this->folder because the parameter has already been
  // moved from.
  State(async::Executor& executor, fs::path folder, WallClock clock)
      : executor(executor),
        folder(std::move(folder)),
        clock(std::move(clock)),
        log(std::make_shared<detail::EventLog>(this->folder, limits)),
        worker(executor, "velmor-diagnostics"),
        chain(executor) {}

  async::Executor& executor;
  fs::path folder;
  WallClock clock;
  DiagnosticStoreLimits limits;
  DiagnosticRedactor redactor;
  // Touched by the worker alone, through the write chain's jobs.
  std::shared_ptr<detail::EventLog> log;
  async::Worker worker;
  async::SerialQueue chain;
  // Accepted records that have not yet been handed to the chain; bufferedBytes is the sum of their
  // encoded sizes.
  RecordBatch buffer;
  std::size_t bufferedBytes = 0;
  // Counts buffered events, events in the chain and waiting requests. It falls when a write has
  // ended, not when it starts.
  std::size_t pendingCount = 0;
  // Encoded bytes of events alone; a request adds to pendingCount but not here.
  std::size_t pendingBytes = 0;
  // Zero means that no flush is scheduled.
  async::TimerId flushTimer = 0;
  DiagnosticStoreCounters counters;
  // The latest records that could not be written, already redacted, oldest first; they travel in
  // the exported package.
  std::deque<DiagnosticValue> fallback;

  void drop(bool isError) {
    counters.dropped += 1;
    if (isError) counters.droppedErrors += 1;
  }

  // Here from is the number of records that did reach the file: with 5 records and from at 3, the
  // last two are counted and kept. The message is redacted too, as storageCounters puts it into
  // the package.
  void failed(const std::string& error, const RecordBatch& records, std::size_t from) {
    counters.lastWriteFailure = redactor.text(error);
    for (std::size_t i = from; i < records.size(); ++i) {
      counters.writeFailures += 1;
      fallback.push_back(records[i].map);
      if (fallback.size() > limits.fallbackKept) fallback.pop_front();
    }
  }

  void accept(const DiagnosticValue& map, bool immediate);
  void enqueueBuffered();
  // Static, with the State passed by value: the coroutine's frame then owns a reference across
  // co_await, which a plain this pointer would not give.
  static async::Task<void> writeBatch(std::shared_ptr<State> self, std::shared_ptr<const RecordBatch> batch);
  static async::Task<void> writeRequest(std::shared_ptr<State> self, DiagnosticValue report, std::string fileName);
  static async::Task<fs::path> writePackage(std::shared_ptr<State> self, fs::path target, DiagnosticValue metadata);
  [[nodiscard]] DiagnosticValue storageCounters() const;
};

void DiagnosticStore::State::accept(const DiagnosticValue& map, bool immediate) {
  // The contains check comes first because reading a missing key of a const JSON object is
  // undefined.
  const bool isError = map.is_object() && map.contains("level") && map["level"] == "error";
  // Ordinary records stop short of the full limit, which leaves room for errors: with a limit of
  // 100 and a reserve of 20, they are refused from 80 pending on, errors from 100.
  const std::size_t recordLimit =
      isError ? limits.maxPendingRecords : limits.maxPendingRecords - limits.errorReserveRecords;
  const std::size_t byteLimit = isError ? limits.maxPendingBytes : limits.maxPendingBytes - limits.errorReserveBytes;
  // A cheap first test that spares a full store the redacting and encoding; the exact size is
  // tested again below. Immediate records are exempt from both.
  if (!immediate && (pendingCount >= recordLimit || pendingBytes >= byteLimit)) return drop(isError);
  // Redaction comes before encoding, so the bytes for the file and the map kept for the fallback
  // are both redacted.
  EncodedRecord record{.map = redactor.value(map), .bytes = {}, .isError = isError};
  try {
    record.bytes = detail::encodeJson(record.map);
    // The line feed counts towards the record's size, and EventLog relies on it to know that its
    // file ends with a complete line.
    record.bytes.push_back('\n');
  } catch (const std::exception&) {
    // encodeJson throws on numbers that are not finite; such a record counts as dropped, not as a
    // write failure.
    return drop(isError);
  }
  if (record.bytes.size() > limits.maxRecordBytes) return drop(isError);
  if (immediate) {
    try {
      // Done before returning and without touching the pending totals, so it does not wait for the
      // chain.
      detail::appendFatal(folder, record.bytes, limits.maxFileBytes);
    } catch (const std::exception& error) {
      failed(error.what(), RecordBatch{std::move(record)}, 0);
    }
    return;
  }
  if (pendingBytes + record.bytes.size() > byteLimit) return drop(isError);
  pendingCount += 1;
  pendingBytes += record.bytes.size();
  bufferedBytes += record.bytes.size();
  buffer.push_back(std::move(record));
  if (buffer.size() >= limits.batchRecords || bufferedBytes >= limits.batchBytes) return enqueueBuffered();
  // The first record in an empty buffer starts the timer and later ones do not extend it, so a
  // steady trickle of records cannot postpone the flush.
  if (flushTimer == 0) {
    flushTimer = executor.scheduleAfter(limits.flushDelay, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        // The timer has fired, so its id is cleared first and enqueueBuffered does not try to
        // cancel it.
        self->flushTimer = 0;
        self->enqueueBuffered();
      }
    });
  }
}

void DiagnosticStore::State::enqueueBuffered() {
  if (flushTimer != 0) executor.cancelTimer(std::exchange(flushTimer, 0));
  if (buffer.empty()) return;
  // The exchange leaves an empty buffer for new records while the batch itself stays unchanged.
  auto batch = std::make_shared<const RecordBatch>(std::exchange(buffer, {}));
  bufferedBytes = 0;
  // Detached because nobody waits for the result; failures show up in the counters and the
  // fallback.
  chain.run([self = shared_from_this(), batch] { return writeBatch(self, batch); }).detach();
}

async::Task<void> DiagnosticStore::State::writeBatch(std::shared_ptr<State> self,
                                                     std::shared_ptr<const RecordBatch> batch) {
  self->counters.eventWriteBatches += 1;
  detail::AppendOutcome outcome;
  try {
    outcome = co_await self->worker.call(appendJob(self->log, batch));
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  self->counters.eventFlushes += outcome.flushes;
  self->counters.eventBytesWritten += outcome.bytesWritten;
  // Records before recordsWritten are in the file, so only the rest go to the fallback.
  if (outcome.error) self->failed(*outcome.error, *batch, outcome.recordsWritten);
  std::size_t bytes = 0;
  for (const EncodedRecord& record : *batch) bytes += record.bytes.size();
  // Released after success and failure alike, with the same sizes that accept added; otherwise the
  // store would slowly fill up and refuse records.
  self->pendingCount -= batch->size();
  self->pendingBytes -= bytes;
}

async::Task<void> DiagnosticStore::State::writeRequest(std::shared_ptr<State> self, DiagnosticValue report,
                                                       std::string fileName) {
  detail::RequestOutcome outcome;
  try {
    outcome =
        co_await self->worker.call(requestJob(self->folder, std::move(report), std::move(fileName), self->limits));
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  // An oversized report counts as dropped and leaves the write failures alone.
  if (outcome.tooLarge) self->counters.dropped += 1;
  if (outcome.error) {
    self->counters.writeFailures += 1;
    self->counters.lastWriteFailure = self->redactor.text(*outcome.error);
  }
  // Matches the increment in saveRequest.
  self->pendingCount -= 1;
}

DiagnosticValue DiagnosticStore::State::storageCounters() const {
  DiagnosticValue storage = DiagnosticValue::object();
  storage["dropped"] = counters.dropped;
  storage["droppedErrors"] = counters.droppedErrors;
  storage["errorReserveRecords"] = limits.errorReserveRecords;
  storage["errorReserveBytes"] = limits.errorReserveBytes;
  storage["writeFailures"] = counters.writeFailures;
  storage["eventWriteBatches"] = counters.eventWriteBatches;
  storage["eventFlushes"] = counters.eventFlushes;
  storage["eventBytesWritten"] = counters.eventBytesWritten;
  storage["lastWriteFailure"] = counters.lastWriteFailure ? DiagnosticValue(*counters.lastWriteFailure) : nullptr;
  return storage;
}

async::Task<fs::path> DiagnosticStore::State::writePackage(std::shared_ptr<State> self, fs::path target,
                                                           DiagnosticValue metadata) {
  // One reading of the clock serves both the file name and exportedAt, so they agree.
  const auto now = self->clock();
  detail::PackageContent content{.target = std::move(target),
                                 .exportedMicros = microsSinceEpoch(now),
                                 .exportedAt = isoTimestamp(now),
                                 .metadata = std::move(metadata),
                                 .storage = self->storageCounters(),
                                 .fallbackEvents = DiagnosticValue::array()};
  for (const DiagnosticValue& event : self->fallback) content.fallbackEvents.push_back(event);
  // Unlike the two writers above, this one lets exceptions through to the caller's future.
  co_return co_await self->worker.call(packageJob(self->folder, std::move(content), self->limits));
}

DiagnosticStore::DiagnosticStore(async::Executor& executor, fs::path folder, WallClock clock)
    : state_(std::make_shared<State>(executor, std::move(folder), std::move(clock))) {}

// A flush timer still scheduled holds only a weak reference and finds nothing to do; it is not
// cancelled here, as the process-wide store may outlive its executor at exit.
DiagnosticStore::~DiagnosticStore() = default;

void DiagnosticStore::record(const DiagnosticValue& record, bool immediate) noexcept {
  try {
    state_->accept(record, immediate);
  } catch (...) {
    // Recording never disturbs the reporter.
  }
}

async::SharedFuture<> DiagnosticStore::flush() {
  state_->enqueueBuffered();
  // An empty job at the end of the chain finishes once everything ahead of it has. That means the
  // writes were attempted; failures are found in the counters.
  return async::SharedFuture<>::from(state_->chain.run([] {}));
}

async::SharedFuture<> DiagnosticStore::saveRequest(DiagnosticValue report, std::string requestId) {
  // A malformed id gives a finished future and is not counted as dropped.
  if (!isRequestIdShaped(requestId)) return async::SharedFuture<>::ready();
  // Requests get the lower limit of ordinary records, so they cannot use up the reserve for
  // errors.
  if (state_->pendingCount >= state_->limits.maxPendingRecords - state_->limits.errorReserveRecords) {
    state_->counters.dropped += 1;
    return async::SharedFuture<>::ready();
  }
  state_->enqueueBuffered();
  state_->pendingCount += 1;
  // The leading time makes sorting by name a sorting by age, on which the pruning in
  // detail::writeRequest and the order in readRequests depend.
  std::string fileName = std::to_string(microsSinceEpoch(state_->clock())) + "-" + requestId + ".json";
  return async::SharedFuture<>::from(
      state_->chain.run([self = state_, report = std::move(report), fileName = std::move(fileName)]() mutable {
        // Moves the captures out, so the job can run only once.
        return State::writeRequest(self, std::move(report), std::move(fileName));
      }));
}

async::SharedFuture<fs::path> DiagnosticStore::exportPackage(fs::path target, DiagnosticValue metadata) {
  state_->enqueueBuffered();
  return async::SharedFuture<fs::path>::from(
      state_->chain.run([self = state_, target = std::move(target), metadata = std::move(metadata)]() mutable {
        return State::writePackage(self, std::move(target), std::move(metadata));
      }));
}

// The references returned here point into the State and are valid while it lives.
const fs::path& DiagnosticStore::folder() const noexcept { return state_->folder; }
const DiagnosticStoreCounters& DiagnosticStore::counters() const noexcept { return state_->counters; }
const DiagnosticStoreLimits& DiagnosticStore::limits() const noexcept { return state_->limits; }
const std::deque<DiagnosticValue>& DiagnosticStore::fallbackEvents() const noexcept { return state_->fallback; }
std::size_t DiagnosticStore::pendingCount() const noexcept { return state_->pendingCount; }
std::size_t DiagnosticStore::pendingBytes() const noexcept { return state_->pendingBytes; }

}  // namespace velmor::diagnostics
