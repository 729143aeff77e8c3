#pragma once
// Runs one session's playback-affecting commands one at a time in call order.
//
// A command waits while the engine reports suspensions (no limit; after 10 s it reports one
// "playbackSuspended" diagnostic), recovers a failed engine session ("recover", then a refresh)
// before it runs, and runs once more when the engine rejects it with playback/invalidState and
// the refreshed lifecycle asks for recovery. A command under a cancellation that fires before it
// starts fails with RuntimeException::cancelled(); `close` fails every command that has not
// started with RuntimeException::closed(), and turns a running command's success into that
// failure too. One command's failure never stops the chain. UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/session/execution_cancellation.hpp>
#include <velmor_native_bridge/session/runtime_snapshot.hpp>

namespace velmor::native_bridge {

// What the coordinator reads of and asks of its session.
class PlaybackHost {
 public:
  virtual ~PlaybackHost() = default;
  [[nodiscard]] virtual bool isClosed() const noexcept = 0;
  [[nodiscard]] virtual const std::optional<RuntimeSnapshot>& latestSnapshot() const noexcept = 0;
  [[nodiscard]] virtual async::Executor& executor() const noexcept = 0;
  // "recover" for the session; the reply is ignored.
  [[nodiscard]] virtual async::Task<void> recover() = 0;
  [[nodiscard]] virtual async::Task<RuntimeSnapshot> refreshSnapshot() = 0;
  // A command has been held 10 s by these suspensions.
  virtual void reportSuspended(const std::set<std::string>& suspensions) = 0;
};

class PlaybackCoordinator : public std::enable_shared_from_this<PlaybackCoordinator> {
 public:
  using Value = std::optional<WireMap>;
  using Operation = std::function<async::Task<Value>()>;

  explicit PlaybackCoordinator(std::weak_ptr<PlaybackHost> host) : host_(std::move(host)) {}

  [[nodiscard]] async::SharedFuture<Value> run(Operation operation,
                                               std::shared_ptr<ExecutionCancellation> cancellation = nullptr);
  // Wakes every command that waits for the engine session to change.
  void notify();
  void close();

 private:
  struct Command;
  static async::Task<void> chain(std::shared_ptr<PlaybackCoordinator> self, std::shared_ptr<Command> command,
                                 Operation operation, async::SharedFuture<> previous, async::Completer<> next);
  async::Task<Value> body(std::shared_ptr<PlaybackHost> host, std::shared_ptr<Command> command, Operation operation);
  async::Task<void> waitUntilReady(std::shared_ptr<PlaybackHost> host, std::shared_ptr<Command> command);

  std::weak_ptr<PlaybackHost> host_;
  async::SharedFuture<> tail_ = async::SharedFuture<>::ready();
  std::shared_ptr<ExecutionCancellation> closed_ = std::make_shared<ExecutionCancellation>();
  async::Completer<> change_;
};

// The one engine failure the coordinator treats specially.
[[nodiscard]] bool isPlaybackInvalidState(std::exception_ptr failure) noexcept;

}  // namespace velmor::native_bridge
