#pragma once
// A runtime session over the engine's C interface in this process: the seven functions taken from
// the built shared library (dlopen) or from the linked engine. Plan steps run one at a time in call
// order, as the client's playback coordinator runs them; each request goes to the engine on the
// session's worker thread and resumes on the executor. Error replies become RuntimeExceptions as
// the runtime transport maps them; a step not yet started when the execution is cancelled fails
// with the cancelled exception.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_native_bridge/session/runtime_session.hpp>

struct VelmorFrameLease;

namespace velmor::execution::test {

// The engine's seven functions; each may be called from any thread.
struct EngineFunctions {
  std::function<std::uint64_t()> sessionCreate;
  std::function<void(std::uint64_t)> sessionDestroy;
  std::function<char*(std::uint64_t, const char*)> sessionRequest;
  std::function<void(char*)> stringFree;
  std::function<VelmorFrameLease*(std::uint64_t)> frameAcquire;
  std::function<void(VelmorFrameLease*)> frameRelease;
  std::function<std::int32_t(std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t*)> frameWait;
};

// The functions of the shared library at `path`, which stays loaded for the process's life;
// std::runtime_error naming what could not be found.
[[nodiscard]] EngineFunctions loadEngineLibrary(const std::string& path);

// One request's reply text, sent through the functions on the calling thread.
[[nodiscard]] std::string engineRequest(const EngineFunctions& engine, std::uint64_t session,
                                        const std::string& request);

class LoopbackRuntimeSession final : public native_bridge::RuntimeSession {
 public:
  // Creates the engine session; std::runtime_error when the engine gives none.
  LoopbackRuntimeSession(async::Executor& executor, EngineFunctions engine);
  ~LoopbackRuntimeSession() override;

  async::SharedFuture<> prepareExecution() override;
  async::SharedFuture<std::int64_t> load(const native_bridge::ExecutionPlan& plan) override;
  async::SharedFuture<std::int64_t> applyPatch(const native_bridge::ExecutionPatch& patch) override;
  void cancelPendingExecution() override;

  // Destroys the engine session and creates a new one (the engine starts again from no plan).
  void replaceEngineSession();
  [[nodiscard]] std::uint64_t engineSession() const noexcept { return *session_; }
  [[nodiscard]] const EngineFunctions& engine() const noexcept { return engine_; }
  // Runs between the engine's reply to a plan step and that step's completion (for faults).
  std::function<void(const std::string& method)> afterReply;
  // Requests sent so far ("capabilities" checks included).
  [[nodiscard]] std::uint64_t requests() const noexcept { return requests_; }

 private:
  struct Cancellation {
    bool triggered = false;
  };
  struct Step {
    std::string method;  // empty for the prepare step
    std::string request;
    bool needsTextCheck = false;
    std::shared_ptr<Cancellation> cancellation;
    async::Completer<std::int64_t> revision;
    async::Completer<> prepared;
  };

  std::shared_ptr<Step> queue(std::string method, std::string request, bool needsTextCheck);
  void startCoordinator();
  async::Task<void> coordinate();
  async::Task<std::string> send(std::string request);
  async::Task<void> checkGeneratedText();
  void failCancelled(Step& step);

  async::Executor& executor_;
  EngineFunctions engine_;
  std::shared_ptr<std::uint64_t> session_;
  async::Worker worker_;
  std::deque<std::shared_ptr<Step>> steps_;
  std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
  bool coordinating_ = false;
  std::uint64_t requests_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::execution::test
