#pragma once
// Seek traces: an opt-in record of how each video frame request was served.
//
// When VELMOR_PREVIEW_TRACE_DIR is set (read once per process), every request of a video reader
// appends one tab-separated line to `<folder>/ffmpeg-<pid>-ThreadId(<n>).tsv`, a file of the
// calling thread created on its first finished trace. Without the variable nothing is measured:
// the decode loop checks `seek_tracing_enabled()` and takes no timestamps. No trace failure ever
// reaches the caller.
//
// The same variable also switches the engine's timing spans (`span_trace_folder`, `span_epoch`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::ffmpeg {

struct SeekTrace {
  std::optional<std::chrono::steady_clock::time_point> started;  // absent: tracing is off
  std::string strategy = "linear";                               // "linear", "cache", "seek", "adaptive-seek"
  double wall_clock = 0.0;                                       // seconds since the Unix epoch
  std::uint64_t target = 0;
  std::uint64_t frames_decoded = 0;
  double seek_ms = 0.0;
  double decode_ms = 0.0;
  bool hardware = false;
};

// The calling thread's time in the three FFmpeg calls of the decode loop, in milliseconds.
struct SeekTraceCounters {
  double read_ms = 0.0;
  double send_ms = 0.0;
  double receive_ms = 0.0;
};

[[nodiscard]] bool seek_tracing_enabled() noexcept;

// Zeroes the thread's counters and starts the clock when tracing is on.
[[nodiscard]] SeekTrace begin_seek_trace(std::uint64_t target, bool hardware);

// Writes the trace's line when it is active; write failures are dropped.
void finish_seek_trace(const SeekTrace& trace) noexcept;

[[nodiscard]] SeekTraceCounters& seek_trace_counters() noexcept;

// Milliseconds since `start` on the monotonic clock, as seconds + nanoseconds ÷ 10⁹, times 1000.
[[nodiscard]] double elapsed_ms(std::chrono::steady_clock::time_point start) noexcept;

// The line of a finished trace (no line feed), given its total milliseconds and the counters.
[[nodiscard]] std::string format_seek_trace_line(const SeekTrace& trace, double total_ms,
                                                 const SeekTraceCounters& counters);

// The trace folder of the timing spans (none when the variable is absent), read once per process.
[[nodiscard]] const std::optional<std::filesystem::path>& span_trace_folder() noexcept;
// The span epoch, taken on the first call.
[[nodiscard]] std::chrono::steady_clock::time_point span_epoch() noexcept;

}  // namespace velmor::ffmpeg
