#pragma once
// The worker's side of the line protocol: the one task line, the events, and the "cancel" line
// or the end of the input that may follow while the task runs.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <velmor_base/json.hpp>

namespace velmor::processing_worker {

using Json = nlohmann::json;

inline constexpr std::size_t maximumTaskLineBytes = 1'048'576;   // LF included
inline constexpr std::size_t maximumEventLineBytes = 1'048'575;  // LF excluded

class WorkerChannel {
 public:
  WorkerChannel(int input, int output) : input_(input), output_(output) {}
  ~WorkerChannel();
  WorkerChannel(const WorkerChannel&) = delete;
  WorkerChannel& operator=(const WorkerChannel&) = delete;

  // The task line without its LF; "tooLarge" when it passes 1 MiB; none when the input ends first.
  struct TaskLine {
    std::string text;
    bool tooLarge = false;
  };
  std::optional<TaskLine> readTaskLine();
  // Watches the input for "cancel" and its end from here on.
  void watchInput();

  [[nodiscard]] bool cancelRequested() const noexcept { return cancel_.load(); }
  [[nodiscard]] bool inputEnded() const noexcept { return ended_.load(); }
  // Throws TaskStopped when either has happened.
  void throwIfStopped() const;

  // One event line; an event that would pass the line limit is an internal failure.
  void send(const Json& event);
  void ready() { send({{"type", "ready"}, {"protocolVersion", 1}}); }
  void accepted() { send({{"type", "accepted"}, {"taskId", 1}}); }
  void progress(const std::string& stage, std::int64_t completed, std::int64_t total);
  void update(Json update) { send({{"type", "update"}, {"taskId", 1}, {"update", std::move(update)}}); }
  void completed(const std::string& kind, Json value);
  void cancelled() { send({{"type", "cancelled"}, {"taskId", 1}}); }
  void failed(const std::string& code, const std::string& message, const std::optional<std::string>& backend);

 private:
  void writeAll(const std::string& bytes);

  int input_;
  int output_;
  std::string pending_;  // input read past the task line
  std::mutex writing_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> ended_{false};
  std::thread watcher_;
};

}  // namespace velmor::processing_worker
