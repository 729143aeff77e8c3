/*
 * Times video seeks and writes each traced one as a tab-separated line to a file that belongs to
 * the calling thread. begin_seek_trace clears the thread's counters and stamps the start, and
 * finish_seek_trace copies those counters, formats the line and buffers it. Both calls have to run
 * on the same thread, because counters and file are thread-local. With VELMOR_PREVIEW_TRACE_DIR
 * unset, a trace gets no start time and finishing it does nothing. The span functions share a
 * folder setting and a time origin of their own.
 */
#include <velmor_windows_ffmpeg/seek_trace.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>

namespace velmor::ffmpeg {

namespace {

std::optional<std::filesystem::path> read_trace_folder() {
  const char* value = std::getenv("VELMOR_PREVIEW_TRACE_DIR");
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

// The seek trace's own once-read copy of the setting.
const std::optional<std::filesystem::path>& seek_trace_folder() noexcept {
  // Initialised once, by whichever thread comes first; later changes to the environment are not
  // seen.
  static const std::optional<std::filesystem::path> folder = read_trace_folder();
  return folder;
}

thread_local SeekTraceCounters thread_counters;

// Distinct per thread within the process; assigned when the thread first opens its file.
std::uint64_t next_thread_number() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough, since the numbers need only be distinct. fetch_add returns the old
  // value, so the first thread gets 1.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The thread's trace file behind an 8 KiB buffer; flushed and closed when the thread ends.
class ThreadTraceFile {
 public:
  ThreadTraceFile() = default;
  ThreadTraceFile(const ThreadTraceFile&) = delete;
  ThreadTraceFile& operator=(const ThreadTraceFile&) = delete;
  ~ThreadTraceFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // Null when the file could not be created; the thread then never tries again.
  std::FILE* file() noexcept {
    if (!tried_) {
      // Set before the attempt, so a failed open is remembered too.
      tried_ = true;
      open();
    }
    return file_;
  }

 private:
  void open() noexcept {
    const auto& folder = seek_trace_folder();
    if (!folder) return;
    // Process 4321's first tracing thread gets ffmpeg-4321-ThreadId(1).tsv.
    const std::string name = fmt::format("ffmpeg-{}-ThreadId({}).tsv", ::getpid(), next_thread_number());
    const std::string path = (*folder / name).string();
    // Created new: an existing file of that name is never appended to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    file_ = ::fdopen(fd, "w");
    // Without a stream the descriptor is still ours to close; with one, fclose closes it.
    if (file_ == nullptr) {
      ::close(fd);
      return;
    }
    // Has to come before any write to the stream, and buffer_ has to outlive it.
    std::setvbuf(file_, buffer_, _IOFBF, sizeof buffer_);
  }

  bool tried_ = false;
  std::FILE* file_ = nullptr;
  char buffer_[8192] = {};
};

thread_local ThreadTraceFile thread_file;

double wall_clock_seconds() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Whole seconds and remainder are converted apart: 1'500'000'000 ns gives 1 + 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

bool seek_tracing_enabled() noexcept { return seek_trace_folder().has_value(); }

SeekTraceCounters& seek_trace_counters() noexcept { return thread_counters; }

double elapsed_ms(std::chrono::steady_clock::time_point start) noexcept {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
}

SeekTrace begin_seek_trace(std::uint64_t target, bool hardware) {
  SeekTrace trace;
  trace.target = target;
  trace.hardware = hardware;
  // Leaves started empty, which is what finish_seek_trace tests.
  if (!seek_tracing_enabled()) return trace;
  thread_counters = SeekTraceCounters{};
  trace.started = std::chrono::steady_clock::now();
  trace.wall_clock = wall_clock_seconds();
  return trace;
}

std::string format_seek_trace_line(const SeekTrace& trace, double total_ms, const SeekTraceCounters& counters) {
  return fmt::format("{:.6f}\t{}\t{}\t{}\t{}\t{:.6f}\t{:.6f}\t{:.6f}\t{:.6f}\t{:.6f}\t{:.6f}", trace.wall_clock,
                     trace.target, trace.hardware ? "true" : "false", trace.strategy, trace.frames_decoded,
                     trace.seek_ms, trace.decode_ms, total_ms, counters.read_ms, counters.send_ms, counters.receive_ms);
}

void finish_seek_trace(const SeekTrace& trace) noexcept {
  if (!trace.started) return;
  try {
    const SeekTraceCounters counters = thread_counters;
    // Taken before the file is opened, so creating it does not count towards the seek.
    const double total_ms = elapsed_ms(*trace.started);
    std::FILE* file = thread_file.file();
    if (file == nullptr) return;
    std::string line = format_seek_trace_line(trace, total_ms, counters);
    line.push_back('\n');
    // Normally stays in the buffer until that fills or the thread ends.
    std::fwrite(line.data(), 1, line.size(), file);
  } catch (...) {
    // A trace that cannot be formatted is dropped like one that cannot be written.
  }
}

const std::optional<std::filesystem::path>& span_trace_folder() noexcept {
  static const std::optional<std::filesystem::path> folder = read_trace_folder();
  return folder;
}

std::chrono::steady_clock::time_point span_epoch() noexcept {
  // The first call fixes the origin, so it should come before the times measured against it.
  static const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  return epoch;
}

}  // namespace velmor::ffmpeg
