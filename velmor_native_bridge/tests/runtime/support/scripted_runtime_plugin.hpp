#pragma once
// A scripted "velmor_runtime" handler on the platform end of a real messenger: records every call
// and answers each operation as its script says (a value, an error reply, a channel error, "not
// implemented", a raw channel value), at once or after a virtual delay; pushes session events.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/manual_executor.hpp>
#include <velmor_native_bridge/model/wire_error.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::native_bridge::testing {

struct ScriptedAnswer {
  enum class Kind { value, errorReply, channelError, notImplemented, raw, hold };
  Kind kind = Kind::value;
  WireMap json{};  // value / error object / channel error details
  std::string code{};
  std::string message{};
  ui_engine::ChannelValue raw{};
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer value(WireMap v) { return {.json = std::move(v)}; }
  static ScriptedAnswer error(WireMap e) { return {.kind = Kind::errorReply, .json = std::move(e)}; }
  static ScriptedAnswer channelError(std::string code, std::string message, WireMap details = nullptr) {
    return {
        .kind = Kind::channelError, .json = std::move(details), .code = std::move(code), .message = std::move(message)};
  }
  static ScriptedAnswer notImplemented() { return {.kind = Kind::notImplemented}; }
  static ScriptedAnswer rawReply(ui_engine::ChannelValue v) { return {.kind = Kind::raw, .raw = std::move(v)}; }
  // Kept until `release` answers it.
  static ScriptedAnswer hold() { return {.kind = Kind::hold}; }
  ScriptedAnswer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

struct RecordedCall {
  std::string channelMethod;
  ui_engine::ChannelValue arguments;
  std::string operation;  // "method" of a "request", else the channel method
  WireMap request{};      // the parsed "request" text, or the direct call's map
};

class ScriptedRuntimePlugin {
 public:
  ScriptedRuntimePlugin(ui_engine::BinaryMessenger& platform, async::ManualExecutor& executor);
  ~ScriptedRuntimePlugin();

  // Answers for one operation, used in order; the last one repeats. Unscripted: {"value": null}.
  void script(const std::string& operation, std::vector<ScriptedAnswer> answers);
  // Answers the oldest held call of `operation`.
  void release(const std::string& operation, const ScriptedAnswer& answer);
  [[nodiscard]] std::size_t held(const std::string& operation) const;

  // Serves "velmor_runtime/sessions/<id>"; events reach a listener only while it listens.
  void serveSession(const std::string& sessionId);
  void emit(const std::string& sessionId, const ui_engine::ChannelValue& event);
  void emitError(const std::string& sessionId, const std::string& code, const std::string& message);
  [[nodiscard]] bool listening(const std::string& sessionId) const;

  [[nodiscard]] const std::vector<RecordedCall>& calls() const { return calls_; }
  [[nodiscard]] std::vector<std::string> operations() const;

 private:
  struct Session;
  void answer(const ScriptedAnswer& answer, std::shared_ptr<ui_engine::MethodResult> result);

  ui_engine::BinaryMessenger& platform_;
  async::ManualExecutor& executor_;
  ui_engine::MethodChannel channel_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::map<std::string, std::deque<std::shared_ptr<ui_engine::MethodResult>>> held_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::vector<RecordedCall> calls_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A messenger over a virtual clock with the scripted plug-in on its platform end.
struct RuntimeFixture {
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* engine =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  ui_engine::BinaryMessenger& app = engine->appEnd();
  std::optional<ScriptedRuntimePlugin> plugin{std::in_place, engine->platformEnd(), executor};

  ~RuntimeFixture() {
    plugin.reset();
    engine->shutdown();
    executor.runUntilIdle();
  }
};

}  // namespace velmor::native_bridge::testing
