#pragma once
// The one way into the export pipeline: `start_export` checks the request and runs the export on
// its own thread "velmor-export"; the `ExportJob` it hands back cancels it, reads its progress,
// tells that it has finished and takes its result.
//
// Three parties touch one export: the worker (runs `run_export`, writes the progress cell), the
// job's one owner at a time (calls its operations) and any holder of the cancel flag. The flag and
// the progress cell are the only shared mutable values; the outcome crosses from the worker to
// the job through the thread's join. Destroying a job cancels it and joins its worker, so no
// export outlives its job.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <velmor_windows/export_worker.hpp>

namespace velmor::render_windows {

// What the worker thread runs; `run_export` unless a test puts in its own.
using ExportRunner = std::function<ExportResult(ffi::ExportRequest, const CancelFlag&, const ProgressCell&,
                                                std::shared_ptr<ffi::SharedMediaContext>)>;

class ExportJob {
 public:
  struct Shared;  // the worker's side: its outcome and whether it has given it up

  ExportJob(CancelFlag cancel, ProgressCell progress, std::shared_ptr<Shared> shared, std::thread worker);
  // Release: cancels, joins the worker when it is still joinable, drops everything.
  ~ExportJob();
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  void cancel() noexcept;
  [[nodiscard]] double progress() const noexcept;
  // Never blocks: joined already, or the worker has returned.
  [[nodiscard]] bool is_finished() const noexcept;
  // Blocks until the worker has ended; a copy of the same outcome on every call.
  [[nodiscard]] ExportResult result();

  [[nodiscard]] const CancelFlag& cancel_flag() const noexcept { return cancel_; }

 private:
  std::optional<ExportResult> slot_;
  CancelFlag cancel_;
  ProgressCell progress_;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

struct StartedExport {
  std::unique_ptr<ExportJob> job;
  CancelFlag cancel;  // a second reference to the job's flag
};

// Validates, then starts the worker; a refusal or a thread that cannot start leaves nothing
// running.
[[nodiscard]] std::expected<StartedExport, EngineError> start_export(std::shared_ptr<ffi::SharedMediaContext> media,
                                                                     ffi::ExportRequest request,
                                                                     const ExportServices& services = {});
// The same with another body for the worker (validation still first).
[[nodiscard]] std::expected<StartedExport, EngineError> start_export_with(
    std::shared_ptr<ffi::SharedMediaContext> media, ffi::ExportRequest request, ExportRunner runner);

// Engine teardown: raises every running export's cancel flag and waits (at most `limit`) until
// every worker has returned. True when none is left.
bool shutdown_exports(std::chrono::milliseconds limit = std::chrono::seconds(10)) noexcept;

// The request dispatch's view of a job: finished, progress, the destination as its wait, release
// on destruction, the flag.
[[nodiscard]] std::unique_ptr<ffi::ExportJob> dispatch_export_job(StartedExport started);

}  // namespace velmor::render_windows
