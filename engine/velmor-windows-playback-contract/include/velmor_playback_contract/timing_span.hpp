#pragma once
// Timing spans: a dotted name around a stretch of engine work, written as one line to the running
// thread's trace file when VELMOR_PREVIEW_TRACE_DIR is set.
//
// The variable is read once per process, at the first `begin_span`. With it unset a span reads no
// clock and allocates nothing. With it set each thread appends to
// "<folder>/preview-<pid>-ThreadId(<n>).tsv" lines "<start s>\t<name>\t<duration ms>" (six
// decimals each; start counted from the first active span of the process), buffered 64 KiB and
// flushed at most about once a second and when the thread ends. A file that cannot be opened or
// written costs only its lines: the timed work never sees a failure.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace velmor::playback_contract {

class [[nodiscard]] TimingSpan {
 public:
  TimingSpan(TimingSpan&& other) noexcept : name_(other.name_), start_(std::exchange(other.start_, std::nullopt)) {}
  TimingSpan(const TimingSpan&) = delete;
  TimingSpan& operator=(const TimingSpan&) = delete;
  TimingSpan& operator=(TimingSpan&&) = delete;
  // Ends the span: on every path out of the timed work.
  ~TimingSpan();

  [[nodiscard]] bool active() const noexcept { return start_.has_value(); }

 private:
  friend TimingSpan begin_span(std::string_view name);
  TimingSpan(std::string_view name, std::optional<std::chrono::steady_clock::time_point> start) noexcept
      : name_(name), start_(start) {}

  std::string_view name_;  // a constant of the caller
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// Starts a span named `name` (dotted lower case, e.g. "scene.total"); `name` must outlive it.
TimingSpan begin_span(std::string_view name);

}  // namespace velmor::playback_contract
