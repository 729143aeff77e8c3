#pragma once
// A "velmor_runtime" handler on the platform end of a real messenger that serves the calls with
// the media engine itself: the engine library is opened by path (dlopen), each "request" runs on
// a worker thread and its reply text goes back unchanged. "createSession" makes an engine session
// and its event channel, which sends "attached" once listened to and the session's snapshot after
// every request of that session; "close" destroys the engine session. Its sessions have a native
// preview, as the preview bridge's do, so the views send their bounds and the engine composes at
// the preview's size; the bounds and overlay messages are accepted and drawn nowhere.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::native_bridge::testing {

// The engine's session functions; each may be called from any thread.
struct EngineLibrary {
  std::uint64_t (*sessionCreate)() = nullptr;
  void (*sessionDestroy)(std::uint64_t) = nullptr;
  char* (*sessionRequest)(std::uint64_t, const char*) = nullptr;
  void (*stringFree)(char*) = nullptr;

  // The library at `path`, kept loaded for the process's life; std::runtime_error when it or a
  // function is missing.
  [[nodiscard]] static EngineLibrary open(const std::string& path);
  // One reply text (empty when the engine gives none), on the calling thread.
  [[nodiscard]] std::string request(std::uint64_t session, const std::string& text) const;
};

class LoopbackRuntimePlugin {
 public:
  LoopbackRuntimePlugin(ui_engine::BinaryMessenger& platform, async::Executor& executor, EngineLibrary engine);
  ~LoopbackRuntimePlugin();

  // Requests answered so far.
  [[nodiscard]] std::uint64_t answered() const noexcept { return answered_; }

 private:
  struct Session;
  async::Task<void> serve(std::string sessionId, std::uint64_t handle, std::string request,
                          std::shared_ptr<ui_engine::MethodResult> result);
  void createSession(const std::shared_ptr<ui_engine::MethodResult>& result);
  void closeSession(const std::string& sessionId);

  ui_engine::BinaryMessenger& platform_;
  EngineLibrary engine_;
  ui_engine::MethodChannel channel_;
  async::Worker worker_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::uint64_t answered_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::native_bridge::testing
