/*
 * Gathers frame timings in memory and appends them to a file as JSON lines, at most one line per
 * timer tick. The hub's listener fills `samples`, the timer takes them and turns them into text,
 * and a worker does the file work. Listener and timer hold the state weakly, a write under way
 * holds it strongly, so destroying the sampler ends the sampling but not a write already begun.
 */
#include <velmor/diagnostics/frame_timing_sampler.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>

namespace velmor::diagnostics {

namespace fs = std::filesystem;

namespace {

using Sample = std::array<std::int64_t, 4>;

// On the worker: appends one line; a file-system error loses it.
void appendLine(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  // A write may take only part of the text, so the loop goes on with what is left; an error other
  // than EINTR ends it and can leave the line cut short.
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) break;
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  ::close(fd);
}

auto lineJob(fs::path file, std::string line) {
  return [file = std::move(file), line = std::move(line)] { appendLine(file, line); };
}

std::string lineOf(std::chrono::system_clock::time_point at, std::int64_t dropped, const std::vector<Sample>& samples) {
  DiagnosticValue line = DiagnosticValue::object();
  line["at"] = isoTimestamp(at);
  // Each frame is a bare array, so the numbers that `onFrame` stores must stand in the order of
  // these names.
  line["columns"] = {"vsyncUs", "buildUs", "rasterUs", "totalUs"};
  line["dropped"] = dropped;
  line["frames"] = DiagnosticValue::array();
  for (const Sample& sample : samples) line["frames"].push_back(sample);
  return line.dump() + "\n";
}

}  // namespace

struct FrameTimingSampler::State : std::enable_shared_from_this<FrameTimingSampler::State> {
  State(async::Executor& executor, FrameTimingsHub& frames, fs::path file, WallClock clock)
      : executor(executor),
        frames(frames),
        file(std::move(file)),
        clock(std::move(clock)),
        worker(executor, "velmor-frame-timings") {}

  async::Executor& executor;
  FrameTimingsHub& frames;
  fs::path file;
  WallClock clock;
  async::Worker worker;
  std::vector<Sample> samples;
  std::int64_t dropped = 0;
  bool writing = false;
  std::int64_t finished = 0;
  async::TimerId timer = 0;
  FrameTimingsHub::ListenerId listener = 0;

  void onFrame(const ui_engine::FrameTiming& timing) {
    // A full buffer keeps its oldest frames and only counts the new ones; the count goes out with
    // the next line.
    if (samples.size() >= maxSamples) {
      dropped += 1;
      return;
    }
    samples.push_back({timing.vsyncStartMicros, timing.buildMicros, timing.rasterMicros, timing.totalMicros});
  }

  void schedule() {
    timer = executor.scheduleAfter(interval, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        // The timer has fired, so its id is cleared before anything else; the destructor reads 0
        // as nothing to cancel.
        self->timer = 0;
        self->tick();
        self->schedule();
      }
    });
  }

  void tick() {
    // One write at a time: while one is under way the samples stay here and wait for a later tick.
    if (writing || samples.empty()) return;
    writing = true;
    std::string line = lineOf(clock(), std::exchange(dropped, 0), std::exchange(samples, {}));
    write(shared_from_this(), lineJob(file, std::move(line))).detach();
  }

  // Static with `self` as a parameter, so the coroutine's own frame keeps the state alive across
  // the wait.
  template <class Job>
  static async::Task<void> write(std::shared_ptr<State> self, Job job) {
    co_await self->worker.call(std::move(job));
    self->writing = false;
    self->finished += 1;
  }
};

FrameTimingSampler::FrameTimingSampler(async::Executor& executor, FrameTimingsHub& frames, fs::path file,
                                       WallClock clock)
    : state_(std::make_shared<State>(executor, frames, std::move(file), std::move(clock))) {
  state_->listener = frames.addListener([weak = std::weak_ptr<State>(state_)](const ui_engine::FrameTiming& timing) {
    if (const auto self = weak.lock()) self->onFrame(timing);
  });
  state_->schedule();
}

FrameTimingSampler::~FrameTimingSampler() {
  state_->frames.removeListener(state_->listener);
  if (state_->timer != 0) state_->executor.cancelTimer(state_->timer);
}

std::int64_t FrameTimingSampler::linesFinished() const noexcept { return state_->finished; }

void recordFrameTimingsFromEnvironment(async::Executor& executor, FrameTimingsHub& frames) {
  const char* path = std::getenv("VELMOR_FRAME_TIMINGS");
  if (path == nullptr || path[0] == '\0') return;
  // Never destroyed: the listener and the timer live as long as the process, which may tear its
  // executor down first.
  static FrameTimingSampler* sampler = new FrameTimingSampler(executor, frames, path);
  (void)sampler;
}

}  // namespace velmor::diagnostics
