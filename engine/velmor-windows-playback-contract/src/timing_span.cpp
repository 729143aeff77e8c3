/*
 * Measures named spans and appends them as tab-separated lines to one trace file per thread, but
 * only when an environment variable names a folder. A span takes its start time when it begins,
 * and its destructor works out the duration and writes the line. Without a folder the span holds
 * no start and its destructor does nothing. Each thread has its own writer, so writes take no
 * lock.
 */
#include <velmor_playback_contract/timing_span.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace velmor::playback_contract {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBufferBytes = 65536;

// The variable is read once, on the first call; changing it later in the process has no effect.
const std::optional<std::filesystem::path>& trace_folder() {
  static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
    const char* value = std::getenv("VELMOR_PREVIEW_TRACE_DIR");
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
  }();
  return folder;
}

Clock::time_point trace_epoch() {
  static const Clock::time_point epoch = Clock::now();
  return epoch;
}

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// One thread's trace file; empty for good once an open, write or flush failed.
class ThreadTraceWriter {
 public:
  ThreadTraceWriter() {
    auto name = "preview-" + std::to_string(::getpid()) + "-ThreadId(" + std::to_string(thread_number()) + ").tsv";
    // The dereference relies on begin_span giving a start only when a folder is set, since spans
    // without a start never get here.
    auto path = *trace_folder() / name;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) return;
    buffer_ = std::make_unique<char[]>(kBufferBytes);
    // setvbuf has to come before any output on the stream.
    if (std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes) != 0) close();
    last_flush_ = Clock::now();
  }
  ThreadTraceWriter(const ThreadTraceWriter&) = delete;
  ThreadTraceWriter& operator=(const ThreadTraceWriter&) = delete;
  // Closes before the members are destroyed, because fclose still flushes out of buffer_.
  ~ThreadTraceWriter() { close(); }

  void write(double start_seconds, std::string_view name, double duration_ms) {
    if (file_ == nullptr) return;
    if (std::fprintf(file_, "%.6f\t%.*s\t%.6f\n", start_seconds, static_cast<int>(name.size()), name.data(),
                     duration_ms) < 0) {
      close();
      return;
    }
    auto now = Clock::now();
    // Flushing happens only inside a write, so the latest lines can wait in the buffer until a
    // later write or the close.
    if (now - last_flush_ < std::chrono::seconds(1)) return;
    last_flush_ = now;
    if (std::fflush(file_) != 0) close();
  }

 private:
  void close() noexcept {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  Clock::time_point last_flush_;
};

ThreadTraceWriter& thread_writer() {
  thread_local ThreadTraceWriter writer;
  return writer;
}

}  // namespace

TimingSpan begin_span(std::string_view name) {
  if (!trace_folder()) return TimingSpan(name, std::nullopt);
  // Fixes the epoch before the first start is taken, so start minus epoch is not negative.
  trace_epoch();
  return TimingSpan(name, Clock::now());
}

TimingSpan::~TimingSpan() {
  if (!start_) return;
  // Taken before thread_writer(), whose first call on a thread opens the file; that cost stays out
  // of the duration.
  auto elapsed = Clock::now() - *start_;
  auto duration_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  auto start_seconds = std::chrono::duration<double>(*start_ - trace_epoch()).count();
  thread_writer().write(start_seconds, name_, duration_ms);
}

}  // namespace velmor::playback_contract
