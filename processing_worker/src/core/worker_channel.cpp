/*
 * Carries a line-based conversation over two file descriptors. readTaskLine takes a task from the
 * input; watchInput then hands the same input to a thread that looks for "cancel" or the end and
 * records them in atomic flags, which throwIfStopped turns into exceptions on the working thread.
 * Events go out as one JSON line each through send. Reading tasks must be over before watchInput
 * starts, because both use the input and pending_.
 */
#include <velmor_processing_worker/worker_channel.hpp>

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

#include <velmor_processing_worker/task_failure.hpp>

namespace velmor::processing_worker {

WorkerChannel::~WorkerChannel() {
  // The watcher may sit in a read that only the end of the input ends: it is left to the
  // process exit.
  if (watcher_.joinable()) watcher_.detach();
}

// Returns nothing when the input ends or fails before a line feed; an unfinished last line is then
// dropped. An oversized line comes back with tooLarge set and no text.
std::optional<WorkerChannel::TaskLine> WorkerChannel::readTaskLine() {
  TaskLine line;
  char chunk[65'536];
  for (;;) {
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      if (lf + 1 > maximumTaskLineBytes) {
        line.tooLarge = true;
      } else {
        line.text = pending_.substr(0, lf);
      }
      pending_.erase(0, lf + 1);
      return line;
    }
    // No line feed is in pending_ here, so the line plus its line feed is sure to exceed the
    // limit.
    if (pending_.size() >= maximumTaskLineBytes) {
      // Too long already: skip to its end, so that a later "cancel" is still seen.
      pending_.clear();
      line.tooLarge = true;
      for (;;) {
        const ssize_t got = ::read(input_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return line;
        const std::string_view view(chunk, static_cast<std::size_t>(got));
        const std::size_t end = view.find('\n');
        if (end != std::string_view::npos) {
          // Bytes after the line feed belong to the next line and must be kept.
          pending_.assign(view.substr(end + 1));
          return line;
        }
      }
    }
    const ssize_t got = ::read(input_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

void WorkerChannel::watchInput() {
  watcher_ = std::thread([this] {
    // A "cancel" may have arrived in the same read as the task, so the leftover bytes are searched
    // before the first read.
    std::string buffer = std::move(pending_);
    char chunk[4'096];
    for (;;) {
      std::size_t lf;
      while ((lf = buffer.find('\n')) != std::string::npos) {
        std::string_view line(buffer.data(), lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == "cancel") cancel_.store(true);
        buffer.erase(0, lf + 1);
      }
      // Nothing else is expected: a long line is dropped rather than held.
      if (buffer.size() > 4'096) buffer.clear();
      const ssize_t got = ::read(input_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      // A read error counts as the end of the input.
      if (got <= 0) {
        ended_.store(true);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  });
}

void WorkerChannel::throwIfStopped() const {
  // The end of the input wins when both flags are set.
  if (ended_.load()) throw TaskStopped{true};
  if (cancel_.load()) throw TaskStopped{false};
}

void WorkerChannel::send(const Json& event) {
  // Without an indent the dump is a single line, with line feeds inside strings escaped. Invalid
  // UTF-8 is replaced, where the default handler would throw.
  std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (line.size() > maximumEventLineBytes) throw TaskFailure("internalFailure", "Worker event is too large");
  line.push_back('\n');
  // Held for the whole line, so that events from different threads cannot mix.
  const std::lock_guard lock(writing_);
  writeAll(line);
}

void WorkerChannel::progress(const std::string& stage, std::int64_t completed, std::int64_t total) {
  send({{"type", "progress"},
        {"taskId", 1},
        {"update", {{"stage", stage}, {"completedUnits", completed}, {"totalUnits", total}}}});
}

void WorkerChannel::completed(const std::string& kind, Json value) {
  send({{"type", "completed"}, {"taskId", 1}, {"output", {{"type", kind}, {"value", std::move(value)}}}});
}

void WorkerChannel::failed(const std::string& code, const std::string& message,
                           const std::optional<std::string>& backend) {
  Json error = {{"code", code}, {"message", message}};
  if (backend) error["backend"] = *backend;
  send({{"type", "failed"}, {"taskId", 1}, {"error", std::move(error)}});
}

void WorkerChannel::writeAll(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take only part of the bytes; the loop goes on from where it stopped.
    const ssize_t put = ::write(output_, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    // The client has gone: nobody is left to tell.
    if (put <= 0) throw TaskStopped{true};
    written += static_cast<std::size_t>(put);
  }
}

}  // namespace velmor::processing_worker
