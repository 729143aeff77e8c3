#pragma once
// A scripted engine on the platform end of a real messenger, for the previews' tests: it records
// every call on "velmor_runtime" with the virtual time it arrived, answers as the test scripts
// (acknowledging plans with their own revision by default), after a latency on the executor's
// clock or when the test releases a held call, and pushes snapshots on the session channels.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/manual_executor.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/wire_error.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::preview::testing {

using native_bridge::WireMap;

struct Answer {
  enum class Kind { automatic, value, error, hold };
  Kind kind = Kind::automatic;
  WireMap json{};
  std::chrono::milliseconds delay{0};

  // What the runtime answers unscripted (plans acknowledged, capabilities, probes, null).
  static Answer automatic() { return {}; }
  static Answer value(WireMap v) { return {.kind = Kind::value, .json = std::move(v)}; }
  // An engine error reply {"error": {code, message, domain, platformDetails}}.
  static Answer error(const std::string& code, const std::string& message, WireMap details = WireMap::object(),
                      const std::string& domain = "playback") {
    return {.kind = Kind::error,
            .json = WireMap{{"code", code}, {"message", message}, {"domain", domain}, {"platformDetails", details}}};
  }
  static Answer cancelled() { return error("cancelled", "Cancelled by a newer request"); }
  // Kept until `release` answers it.
  static Answer hold() { return {.kind = Kind::hold}; }
  Answer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

struct Call {
  std::string operation;  // the engine method of a "request", else the channel method
  WireMap request;        // the request's JSON, or the channel call's map
  std::chrono::nanoseconds at{0};
};

class ScriptedRuntime {
 public:
  ScriptedRuntime(ui_engine::BinaryMessenger& platform, async::ManualExecutor& executor);
  ~ScriptedRuntime();

  // Answers of one operation, taken in order; once they are used up, automatic answers follow.
  void script(const std::string& operation, std::vector<Answer> answers);
  // Every later call of the operation answered this way (after the scripted ones).
  void always(const std::string& operation, Answer answer);
  // A latency for every automatic answer of the operation.
  void latency(const std::string& operation, std::chrono::milliseconds delay) { latencies_[operation] = delay; }
  // Answers the oldest held call of the operation (automatic when no answer is given).
  void release(const std::string& operation, std::optional<Answer> answer = std::nullopt);
  [[nodiscard]] std::size_t held(const std::string& operation) const;

  // Capability name to availability text; "playback.preview" is "available" unless changed.
  std::map<std::string, std::string> features{{"playback.preview", "available"}};
  // Probe replies by media id; a medium without one is a "resourceMissing" probe failure.
  std::map<std::string, WireMap> probes;
  // Whether new sessions report "attached" when listened to.
  bool attachSessions = true;

  // A snapshot on the session's channel; the observation counts up by itself.
  void snapshot(const std::string& state, std::optional<std::int64_t> revision, native_bridge::MediaTime position,
                const std::string& sessionId = "1", std::optional<std::string> message = std::nullopt);
  void sessionError(const std::string& code, const std::string& message, const std::string& sessionId = "1");
  [[nodiscard]] bool listening(const std::string& sessionId = "1") const;

  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }
  // The calls of one operation (or all but the session bookkeeping when empty), in order.
  [[nodiscard]] std::vector<Call> callsOf(const std::string& operation) const;
  [[nodiscard]] std::vector<std::string> operations() const;
  [[nodiscard]] std::size_t count(const std::string& operation) const;
  [[nodiscard]] std::size_t sessionsCreated() const { return nextSession_ - 1; }
  [[nodiscard]] std::size_t sessionsClosed() const { return closedSessions_; }
  void clearCalls() { calls_.clear(); }

 private:
  struct Session;
  void answer(const Call& call, const Answer& answer, const std::shared_ptr<ui_engine::MethodResult>& result);
  [[nodiscard]] WireMap automaticValue(const Call& call, bool& failed) const;
  void createSession(const std::shared_ptr<ui_engine::MethodResult>& result);

  ui_engine::BinaryMessenger& platform_;
  async::ManualExecutor& executor_;
  ui_engine::MethodChannel channel_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, Answer> always_;
  std::map<std::string, std::chrono::milliseconds> latencies_;
  std::map<std::string, std::deque<std::pair<Call, std::shared_ptr<ui_engine::MethodResult>>>> held_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::vector<Call> calls_;
  std::int64_t nextSession_ = 1;
  std::size_t closedSessions_ = 0;
  std::int64_t observation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::preview::testing
