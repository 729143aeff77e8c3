#pragma once
// A session's background exports as tasks, and its one prepared offscreen renderer.
//
// The registry maps task ids ("windows-export-<session>-<n>") to two shared records, each under
// its own lock: the cancel slot (the running export's cancellation flag, emptied by the monitor
// when the export ends) and the status. The monitor thread of a task takes only these two locks,
// one at a time; requests take the registry lock first, then one record's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <velmor_ffi/lib/export_pipeline.hpp>
#include <velmor_ffi/lib/poisoning_lock.hpp>

namespace velmor::ffi {

using CancellationFlag = std::shared_ptr<std::atomic<bool>>;

struct ExportTaskStatus {
  std::string state = "running";  // "running", "completed", "failed" or "cancelled"
  double progress = 0.0;
  std::optional<playback_contract::ErrorCode> error_code;
};

struct ExportTaskEntry {
  std::shared_ptr<PoisoningLock<std::optional<CancellationFlag>>> cancel_slot;
  std::shared_ptr<PoisoningLock<ExportTaskStatus>> status;
};

// At most this many entries; ended ones are pruned only when a new task finds it full.
inline constexpr std::size_t kExportTaskLimit = 256;

struct ExportTaskRegistry {
  std::map<std::string, ExportTaskEntry, std::less<>> tasks;
};

struct PreparedRenderer {
  playback_contract::PlaybackPlan plan;
  std::string id;  // "windows-render-<session>-<n>"
  std::unique_ptr<OffscreenRenderer> renderer;
};

struct PreparedRenderSlot {
  std::optional<PreparedRenderer> prepared;
};

// Runs `body` on a new thread named `name` (the OS name cut to 15 characters); throws when the
// thread cannot start.
using ThreadLauncher = std::function<void(const char* name, std::function<void()> body)>;
[[nodiscard]] ThreadLauncher detached_thread_launcher();

// The body of a task's monitor thread: polls the job every 20 ms, records its end in the status
// (completed with progress 1, cancelled or failed with the error's code) and empties the cancel
// slot. Catches every fault: a fault under the status lock breaks that lock, never the process.
void run_export_monitor(std::unique_ptr<ExportJob> job, ExportTaskEntry entry) noexcept;

// Engine teardown, once the exports are cancelled: waits at most `limit` until no monitor runs.
// True when none is left.
bool wait_for_export_monitors(std::chrono::milliseconds limit) noexcept;

}  // namespace velmor::ffi
