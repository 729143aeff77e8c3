/*
 * Plays the platform end of a method channel from scripts set by a test. The channel handler
 * records a call, picks the front answer for its operation, then sends it at once, schedules it on
 * the manual executor, or parks the result in `held_` until `release`. The sending paths all end
 * in `answer`, which turns a script entry into a channel reply. Session events go another way:
 * `serveSession` registers an event channel, and `emit` and `emitError` write to the sink its
 * listener opened.
 */
#include "scripted_runtime_plugin.hpp"

#include <velmor_ui_engine/json_convert.hpp>

namespace velmor::native_bridge::testing {

using ui_engine::ChannelValue;

struct ScriptedRuntimePlugin::Session {
  Session(ui_engine::BinaryMessenger& messenger, const std::string& name) : channel(messenger, name) {}
  ui_engine::EventChannel channel;
  std::unique_ptr<ui_engine::EventSink> sink;
};

ScriptedRuntimePlugin::ScriptedRuntimePlugin(ui_engine::BinaryMessenger& platform, async::ManualExecutor& executor)
    : platform_(platform), executor_(executor), channel_(platform, "velmor_runtime") {
  channel_.SetMethodCallHandler([this](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> r) {
    RecordedCall record{.channelMethod = call.method, .arguments = call.arguments, .operation = call.method};
    if (const auto* map = call.arguments.as<ui_engine::ChannelMap>()) {
      if (call.method == "request") {
        // A "request" whose map names the method "seek" is recorded and scripted as "seek";
        // without a text there it stays "request".
        if (const auto* op = map->find("method"); op && op->as<std::string>())
          record.operation = *op->as<std::string>();
        if (const auto* text = map->find("request"); text && text->as<std::string>()) {
          record.request = WireMap::parse(*text->as<std::string>());
        }
      } else if (auto json = ui_engine::jsonFromChannelValue(call.arguments)) {
        record.request = std::move(*json);
      }
    }
    calls_.push_back(record);
    std::shared_ptr<ui_engine::MethodResult> result(std::move(r));
    ScriptedAnswer next = ScriptedAnswer::value(nullptr);
    if (auto it = scripts_.find(record.operation); it != scripts_.end() && !it->second.empty()) {
      next = it->second.front();
      // With answers A and B the first call pops A; B is then the last entry and stays for later
      // calls.
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (next.kind == ScriptedAnswer::Kind::hold) {
      held_[record.operation].push_back(std::move(result));
      return;
    }
    if (next.delay.count() > 0) {
      // The job can outlive the plug-in, so it holds its own copy of `alive_` and tests it before
      // using `this`.
      executor_.scheduleAfter(next.delay, [this, alive = alive_, next, result] {
        if (*alive) answer(next, result);
      });
      return;
    }
    answer(next, result);
  });
}

ScriptedRuntimePlugin::~ScriptedRuntimePlugin() {
  *alive_ = false;
  // The handler captures `this`, so it must come off the channel here, provided the messenger can
  // still be used.
  if (platform_.IsAvailable()) channel_.SetMethodCallHandler({});
}

void ScriptedRuntimePlugin::answer(const ScriptedAnswer& a, std::shared_ptr<ui_engine::MethodResult> result) {
  switch (a.kind) {
    case ScriptedAnswer::Kind::value:
      result->Success(ChannelValue(WireMap{{"value", a.json}}.dump()));
      break;
    case ScriptedAnswer::Kind::errorReply:
      result->Success(ChannelValue(WireMap{{"error", a.json}}.dump()));
      break;
    case ScriptedAnswer::Kind::channelError:
      // Null details go out as an empty channel value, not as a converted JSON null.
      result->Error(a.code, a.message, a.json.is_null() ? ChannelValue() : *ui_engine::channelValueFromJson(a.json));
      break;
    case ScriptedAnswer::Kind::notImplemented:
      result->NotImplemented();
      break;
    case ScriptedAnswer::Kind::raw:
      result->Success(a.raw);
      break;
    case ScriptedAnswer::Kind::hold:
      break;
  }
}

void ScriptedRuntimePlugin::script(const std::string& operation, std::vector<ScriptedAnswer> answers) {
  // Replaces whatever was left of an earlier script; an empty list makes the operation unscripted
  // again. Calls already held stay held.
  scripts_[operation] = std::deque<ScriptedAnswer>(answers.begin(), answers.end());
}

void ScriptedRuntimePlugin::release(const std::string& operation, const ScriptedAnswer& a) {
  auto& queue = held_[operation];
  // Releasing with nothing held does nothing, so a test can check `held` first.
  if (queue.empty()) return;
  auto result = queue.front();
  queue.pop_front();
  answer(a, result);
}

std::size_t ScriptedRuntimePlugin::held(const std::string& operation) const {
  const auto it = held_.find(operation);
  return it == held_.end() ? 0 : it->second.size();
}

void ScriptedRuntimePlugin::serveSession(const std::string& sessionId) {
  auto session = std::make_unique<Session>(platform_, "velmor_runtime/sessions/" + sessionId);
  // The handlers keep this plain pointer: moving the unique_ptr into `sessions_` leaves the
  // Session's address unchanged.
  Session* raw = session.get();
  session->channel.SetStreamHandler(std::make_unique<ui_engine::StreamHandlerFunctions>(
      [raw](const ChannelValue&, std::unique_ptr<ui_engine::EventSink> sink) {
        raw->sink = std::move(sink);
        return std::unique_ptr<ui_engine::StreamHandlerError>();
      },
      [raw](const ChannelValue&) {
        // Dropping the sink on cancel makes `listening` false, and later events are then
        // discarded.
        raw->sink.reset();
        return std::unique_ptr<ui_engine::StreamHandlerError>();
      }));
  sessions_[sessionId] = std::move(session);
}

void ScriptedRuntimePlugin::emit(const std::string& sessionId, const ChannelValue& event) {
  if (auto it = sessions_.find(sessionId); it != sessions_.end() && it->second->sink) it->second->sink->Success(event);
}

void ScriptedRuntimePlugin::emitError(const std::string& sessionId, const std::string& code,
                                      const std::string& message) {
  if (auto it = sessions_.find(sessionId); it != sessions_.end() && it->second->sink) {
    it->second->sink->Error(code, message);
  }
}

bool ScriptedRuntimePlugin::listening(const std::string& sessionId) const {
  const auto it = sessions_.find(sessionId);
  return it != sessions_.end() && it->second->sink != nullptr;
}

std::vector<std::string> ScriptedRuntimePlugin::operations() const {
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

}  // namespace velmor::native_bridge::testing
