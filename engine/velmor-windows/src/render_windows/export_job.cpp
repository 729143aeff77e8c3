/*
 * Runs one export on a worker thread and hands its caller a job to poll, cancel and collect. A
 * request is validated on the calling thread first; then the worker and the job share a cancel
 * flag, a progress cell and a Shared record that carries the outcome across the join. A
 * process-wide registry counts the workers, so that shutdown can raise their flags and wait for
 * them to end. The dispatch adapter offers the same job through the ffi interface, where waiting
 * yields just the destination.
 */
#include <velmor_windows/export_job.hpp>

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <vector>

#include "render_errors.hpp"
#include <velmor_windows/export_validation.hpp>

namespace velmor::render_windows {

using playback_contract::ErrorCode;
using playback_contract::ErrorDomain;

// Held by worker and job together. The first two fields are plain because the join orders their
// use; done is atomic because it is polled while the worker runs.
struct ExportJob::Shared {
  std::optional<ExportResult> outcome;  // written by the worker, read after the join
  bool panicked = false;
  std::atomic<bool> done{false};  // the worker has returned and given up its state
};

namespace {

EngineError render_failure(std::string message) { return detail::render_error(ErrorCode::failed, std::move(message)); }

// Every worker of the process, so that the engine's teardown can stop them before its code goes.
class LiveExports {
 public:
  void add(const CancelFlag& flag) {
    std::lock_guard lock(mutex_);
    // Flags nobody holds any more are dropped here, so the list does not grow with each export.
    std::erase_if(flags_, [](const auto& weak) { return weak.expired(); });
    flags_.push_back(flag);
    ++live_;
  }
  void remove() {
    {
      std::lock_guard lock(mutex_);
      --live_;
    }
    ended_.notify_all();
  }
  bool stop_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    for (const auto& weak : flags_) {
      if (auto flag = weak.lock()) flag->store(true, std::memory_order_relaxed);
    }
    // The wait releases the mutex, which remove needs to count a worker out. False means the limit
    // passed with workers still live.
    return ended_.wait_for(lock, limit, [this] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::weak_ptr<std::atomic<bool>>> flags_;
  std::size_t live_ = 0;
};

LiveExports& live_exports() {
  static auto* exports = new LiveExports();  // never destroyed: workers may outlive static teardown
  return *exports;
}

struct WorkerState {
  ffi::ExportRequest request;
  CancelFlag cancel;
  ProgressCell progress;
  std::shared_ptr<ffi::SharedMediaContext> media;
  ExportRunner runner;
};

void run_export_worker(std::unique_ptr<WorkerState> state, std::shared_ptr<ExportJob::Shared> shared) noexcept {
  (void)pthread_setname_np(pthread_self(), "velmor-export");
  try {
    shared->outcome = state->runner(std::move(state->request), state->cancel, state->progress, state->media);
  } catch (...) {
    // An exception leaving a thread function would end the process, so it is recorded for result
    // to report.
    shared->panicked = true;
  }
  // The media reference and the runner go before done is set, and the registry is told last.
  state.reset();
  shared->done.store(true, std::memory_order_release);
  live_exports().remove();
}

class DispatchExportJob final : public ffi::ExportJob {
 public:
  explicit DispatchExportJob(StartedExport started)
      : ffi::ExportJob(std::move(started.cancel)), job_(std::move(started.job)) {}
  bool is_finished() const override { return job_->is_finished(); }
  double progress() const override { return job_->progress(); }
  std::expected<std::string, EngineError> wait() override {
    auto outcome = job_->result();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(outcome->destination);
  }

 private:
  std::unique_ptr<render_windows::ExportJob> job_;
};

}  // namespace

ExportJob::ExportJob(CancelFlag cancel, ProgressCell progress, std::shared_ptr<Shared> shared, std::thread worker)
    : cancel_(std::move(cancel)),
      progress_(std::move(progress)),
      shared_(std::move(shared)),
      worker_(std::move(worker)) {}

ExportJob::~ExportJob() {
  // The raised flag lets the worker stop early; destroying a thread that is still joinable would
  // terminate the process.
  cancel();
  if (worker_.joinable()) worker_.join();
}

void ExportJob::cancel() noexcept { cancel_->store(true, std::memory_order_relaxed); }

double ExportJob::progress() const noexcept { return progress_->load(std::memory_order_relaxed); }

bool ExportJob::is_finished() const noexcept {
  // Once result has joined, the thread is no longer joinable and counts as finished. The acquire
  // load pairs with the worker's release store.
  return !worker_.joinable() || shared_->done.load(std::memory_order_acquire);
}

ExportResult ExportJob::result() {
  // Only the first call joins and moves the outcome into slot_; later calls return a copy of the
  // same result.
  if (worker_.joinable()) {
    worker_.join();
    if (shared_->panicked) {
      slot_ = std::unexpected(render_failure("Export worker panicked"));
    } else if (shared_->outcome) {
      slot_ = std::move(*shared_->outcome);
      shared_->outcome.reset();
    }
  }
  if (!slot_) return std::unexpected(render_failure("Missing export result"));
  return *slot_;
}

std::expected<StartedExport, EngineError> start_export_with(std::shared_ptr<ffi::SharedMediaContext> media,
                                                            ffi::ExportRequest request, ExportRunner runner) {
  if (auto refused = validate_export_request(request)) return std::unexpected(std::move(*refused));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<std::atomic<double>>(0.0);
  auto shared = std::make_shared<ExportJob::Shared>();
  auto state = std::make_unique<WorkerState>(WorkerState{.request = std::move(request),
                                                         .cancel = cancel,
                                                         .progress = progress,
                                                         .media = std::move(media),
                                                         .runner = std::move(runner)});
  // Counted before the thread starts: a quick worker could otherwise call remove first and take
  // the unsigned count below zero. A failed start undoes it below.
  live_exports().add(cancel);
  std::thread worker;
  try {
    worker = std::thread(run_export_worker, std::move(state), shared);
  } catch (const std::system_error& error) {
    live_exports().remove();
    return std::unexpected(render_failure(error.code().message()));
  }
  return StartedExport{
      .job = std::make_unique<ExportJob>(cancel, std::move(progress), std::move(shared), std::move(worker)),
      .cancel = cancel};
}

std::expected<StartedExport, EngineError> start_export(std::shared_ptr<ffi::SharedMediaContext> media,
                                                       ffi::ExportRequest request, const ExportServices& services) {
  // The services are captured by value because the worker runs the closure after this call may
  // have returned.
  return start_export_with(std::move(media), std::move(request),
                           [services](ffi::ExportRequest r, const CancelFlag& cancel, const ProgressCell& progress,
                                      std::shared_ptr<ffi::SharedMediaContext> m) {
                             return run_export(std::move(r), cancel, progress, std::move(m), services);
                           });
}

bool shutdown_exports(std::chrono::milliseconds limit) noexcept {
  try {
    return live_exports().stop_all(limit);
  } catch (...) {
    return false;
  }
}

std::unique_ptr<ffi::ExportJob> dispatch_export_job(StartedExport started) {
  return std::make_unique<DispatchExportJob>(std::move(started));
}

}  // namespace velmor::render_windows
