/*
 * Plays the engine's side of the "velmor_runtime" channel. The handler unwraps and records each
 * call, picks an Answer for it, then parks it, schedules it on the executor or passes it straight
 * to answer. There, automatic createSession and close calls change the session table, and other
 * automatic calls get their value from automaticValue. Each session has an event channel of its
 * own, and snapshot and sessionError push through its sink while the client listens. Replies other
 * than createSession's are JSON text with either "value" or "error" at the top.
 */
#include "scripted_runtime.hpp"

#include <algorithm>

#include <velmor_ui_engine/json_convert.hpp>

namespace velmor::preview::testing {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// The sink is null until the client listens and again after it cancels, which is how listening
// tells the two states apart.
struct ScriptedRuntime::Session {
  Session(ui_engine::BinaryMessenger& messenger, const std::string& name) : channel(messenger, name) {}
  ui_engine::EventChannel channel;
  std::unique_ptr<ui_engine::EventSink> sink;
};

ScriptedRuntime::ScriptedRuntime(ui_engine::BinaryMessenger& platform, async::ManualExecutor& executor)
    : platform_(platform), executor_(executor), channel_(platform, "velmor_runtime") {
  channel_.SetMethodCallHandler([this](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> r) {
    // Made shared because the reply may wait in held_ or inside a scheduled job, and a copyable
    // job can't capture a unique_ptr.
    std::shared_ptr<ui_engine::MethodResult> result(std::move(r));
    Call record{.operation = call.method, .request = WireMap(), .at = executor_.now().time_since_epoch()};
    if (const auto* map = call.arguments.as<ChannelMap>()) {
      // A "request" call is an envelope: its "method" names the engine operation and its "request"
      // holds the arguments as JSON text. With method "seek" it is recorded as "seek", not
      // "request". Other calls keep the channel method's name and have their map converted to
      // JSON.
      if (call.method == "request") {
        if (const auto* op = map->find("method"); op && op->as<std::string>())
          record.operation = *op->as<std::string>();
        if (const auto* text = map->find("request"); text && text->as<std::string>()) {
          record.request = WireMap::parse(*text->as<std::string>());
        }
      } else if (auto json = ui_engine::jsonFromChannelValue(call.arguments)) {
        record.request = std::move(*json);
      }
    }
    // Recorded before an answer is chosen, so held and delayed calls show up in calls() at once.
    calls_.push_back(record);
    Answer next = Answer::automatic();
    // Scripted answers come first, then the fixed one, then a plain automatic answer with the
    // operation's latency. After script("load", {Answer::hold()}) the first load is held and the
    // second falls through to the later choices. A scripted or fixed answer uses its own delay,
    // not the latency.
    if (auto it = scripts_.find(record.operation); it != scripts_.end() && !it->second.empty()) {
      next = it->second.front();
      it->second.pop_front();
    } else if (auto fixed = always_.find(record.operation); fixed != always_.end()) {
      next = fixed->second;
    } else if (auto slow = latencies_.find(record.operation); slow != latencies_.end()) {
      next.delay = slow->second;
    }
    // Checked before the delay, so a held call waits for release whatever delay its answer
    // carries.
    if (next.kind == Answer::Kind::hold) {
      held_[record.operation].emplace_back(record, result);
      return;
    }
    if (next.delay.count() > 0) {
      // The job can outlive this object. It shares the alive flag, which the destructor sets to
      // false, and tests it before touching any member.
      executor_.scheduleAfter(next.delay, [this, alive = alive_, record, next, result] {
        if (*alive) answer(record, next, result);
      });
      return;
    }
    answer(record, next, result);
  });
}

ScriptedRuntime::~ScriptedRuntime() {
  *alive_ = false;
  // The handler captures `this`, so it is taken off the channel, but only while the messenger can
  // still be used.
  if (platform_.IsAvailable()) channel_.SetMethodCallHandler({});
}

// Ids count up from "1", which is why snapshot, sessionError and listening use "1" by default: it
// is the first session.
void ScriptedRuntime::createSession(const std::shared_ptr<ui_engine::MethodResult>& result) {
  const std::string id = std::to_string(nextSession_++);
  auto session = std::make_unique<Session>(platform_, "velmor_runtime/sessions/" + id);
  // The handlers keep a plain pointer because the session owns the channel they belong to. Moving
  // the unique_ptr into the map leaves the object's address unchanged.
  Session* raw = session.get();
  // Copied now, so changing attachSessions later affects new sessions and not this one.
  const bool attach = attachSessions;
  session->channel.SetStreamHandler(std::make_unique<ui_engine::StreamHandlerFunctions>(
      [raw, attach](const ChannelValue&, std::unique_ptr<ui_engine::EventSink> sink) {
        raw->sink = std::move(sink);
        if (attach) raw->sink->Success(ChannelValue(WireMap{{"value", {{"type", "attached"}}}}.dump()));
        return std::unique_ptr<ui_engine::StreamHandlerError>();
      },
      [raw](const ChannelValue&) {
        raw->sink.reset();
        return std::unique_ptr<ui_engine::StreamHandlerError>();
      }));
  // Stored before the reply goes out, so the id the client receives already names a session.
  sessions_[id] = std::move(session);
  result->Success(ChannelValue(
      ChannelMap{{ChannelValue("sessionId"), ChannelValue(id)}, {ChannelValue("nativePreview"), ChannelValue(false)}}));
}

// `failed` tells answer whether to send the result under "error" or "value". Operations without a
// case here succeed with null.
WireMap ScriptedRuntime::automaticValue(const Call& call, bool& failed) const {
  failed = false;
  if (call.operation == "capabilities") {
    WireMap table = WireMap::object();
    for (const auto& [name, availability] : features) table[name] = availability;
    return WireMap{{"contractVersion", 1}, {"features", table}};
  }
  // Echoing the revision is what acknowledges a plan: a load whose plan has revision "7" is
  // answered with "7", and applyPatch does the same with its patch.
  if (call.operation == "load" && call.request.contains("plan")) return call.request["plan"]["revision"];
  if (call.operation == "applyPatch" && call.request.contains("patch")) return call.request["patch"]["revision"];
  if (call.operation == "probe") {
    // A request without a medium or an id looks up the empty id and so normally ends in the
    // "resourceMissing" failure below.
    const std::string id = call.request.contains("media") ? call.request["media"].value("id", std::string()) : "";
    if (const auto it = probes.find(id); it != probes.end()) return it->second;
    failed = true;
    return WireMap{{"code", "resourceMissing"}, {"message", "No such medium"}, {"domain", "media"}};
  }
  if (call.operation == "thumbnail") {
    failed = true;
    return WireMap{{"code", "unsupported"}, {"message", "No thumbnails here"}, {"domain", "media"}};
  }
  return nullptr;
}

void ScriptedRuntime::answer(const Call& call, const Answer& a,
                             const std::shared_ptr<ui_engine::MethodResult>& result) {
  // Only automatic answers touch the session table. A scripted value or error for createSession or
  // close is sent as it is and neither opens nor removes a session.
  if (call.operation == "createSession" && a.kind == Answer::Kind::automatic) return createSession(result);
  if (call.operation == "close" && a.kind == Answer::Kind::automatic) {
    const std::string id = call.request.value("sessionId", std::string());
    // Closing an unknown or already closed id still succeeds but isn't counted, so closedSessions_
    // counts each session once.
    if (sessions_.erase(id) > 0) ++closedSessions_;
    result->Success(ChannelValue(WireMap{{"value", nullptr}}.dump()));
    return;
  }
  switch (a.kind) {
    case Answer::Kind::automatic: {
      bool failed = false;
      WireMap value = automaticValue(call, failed);
      result->Success(ChannelValue((failed ? WireMap{{"error", value}} : WireMap{{"value", value}}).dump()));
      break;
    }
    case Answer::Kind::value:
      result->Success(ChannelValue(WireMap{{"value", a.json}}.dump()));
      break;
    case Answer::Kind::error:
      result->Success(ChannelValue(WireMap{{"error", a.json}}.dump()));
      break;
    case Answer::Kind::hold:
      break;
  }
}

void ScriptedRuntime::script(const std::string& operation, std::vector<Answer> answers) {
  // Replaces what was left of an earlier script instead of adding to it; an empty list clears it.
  scripts_[operation] = std::deque<Answer>(answers.begin(), answers.end());
}

void ScriptedRuntime::always(const std::string& operation, Answer a) { always_[operation] = std::move(a); }

void ScriptedRuntime::release(const std::string& operation, std::optional<Answer> a) {
  // Does nothing when no call is held, so a test that depends on one should check held first.
  auto& queue = held_[operation];
  if (queue.empty()) return;
  // Copies the entry, since pop_front destroys it. It leaves the queue before the answer is sent,
  // so a call that arrives in response queues up behind the rest. The answer goes out at once, as
  // its delay isn't looked at here.
  auto [call, result] = queue.front();
  queue.pop_front();
  answer(call, a.value_or(Answer::automatic()), result);
}

std::size_t ScriptedRuntime::held(const std::string& operation) const {
  const auto it = held_.find(operation);
  return it == held_.end() ? 0 : it->second.size();
}

void ScriptedRuntime::snapshot(const std::string& state, std::optional<std::int64_t> revision,
                               native_bridge::MediaTime position, const std::string& sessionId,
                               std::optional<std::string> message) {
  // The observation rises even if nobody listens: when the first snapshot finds no sink, the first
  // one delivered carries 2. It also serves as the presented frame count.
  WireMap map{{"state", state}, {"position", position.toMap()}, {"rate", 1.0}, {"observation", ++observation_}};
  // Sent as text, so 7 becomes "7"; without a revision the key is left out.
  if (revision) map["revision"] = std::to_string(*revision);
  if (message) map["message"] = *message;
  map["presentedVideoFrameCount"] = observation_;
  map["droppedVideoFrameCount"] = 0;
  if (auto it = sessions_.find(sessionId); it != sessions_.end() && it->second->sink) {
    it->second->sink->Success(ChannelValue(WireMap{{"value", map}}.dump()));
  }
}

void ScriptedRuntime::sessionError(const std::string& code, const std::string& message, const std::string& sessionId) {
  // Without a session of that id, or without a listener on it, the error is dropped silently.
  if (auto it = sessions_.find(sessionId); it != sessions_.end() && it->second->sink) {
    it->second->sink->Error(code, message);
  }
}

bool ScriptedRuntime::listening(const std::string& sessionId) const {
  const auto it = sessions_.find(sessionId);
  return it != sessions_.end() && it->second->sink != nullptr;
}

std::vector<Call> ScriptedRuntime::callsOf(const std::string& operation) const {
  std::vector<Call> out;
  for (const Call& call : calls_) {
    const bool bookkeeping = call.operation == "createSession" || call.operation == "capabilities" ||
                             call.operation == "probe" || call.operation == "close";
    // The bookkeeping filter applies to the empty name alone; callsOf("probe") does return the
    // probes.
    if (operation.empty() ? !bookkeeping : call.operation == operation) out.push_back(call);
  }
  return out;
}

// Matches the name exactly, so an empty name has no special meaning here as it has in callsOf.
std::size_t ScriptedRuntime::count(const std::string& operation) const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

// Includes the session bookkeeping, so the list shows the complete order of calls since the last
// clearCalls.
std::vector<std::string> ScriptedRuntime::operations() const {
  std::vector<std::string> names;
  for (const Call& call : calls_) names.push_back(call.operation);
  return names;
}

}  // namespace velmor::preview::testing
