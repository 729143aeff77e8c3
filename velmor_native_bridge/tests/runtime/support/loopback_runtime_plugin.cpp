/*
 * Answers the runtime channel from an engine library that is loaded at run time. Creating a
 * session makes an engine session and an event channel named after its handle, and later calls
 * find both by that id. Requests run on a worker, and their replies go back unchanged. After a
 * request that names a session, the engine is also asked for a snapshot, which is sent to that
 * session's listener. A shared flag tells suspended requests that the plug-in is gone.
 */
#include "loopback_runtime_plugin.hpp"

#include <dlfcn.h>
#include <stdexcept>

#include <velmor_native_bridge/model/wire_error.hpp>
#include <velmor_ui_engine/json_convert.hpp>

namespace velmor::native_bridge::testing {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

namespace {

// The caller must give the exact signature of the exported C function, because the cast cannot
// check it. A missing name throws here instead of failing at the first call.
template <class F>
F symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (found == nullptr) throw std::runtime_error(std::string("engine library has no ") + name);
  return reinterpret_cast<F>(found);
}

// A missing key and a value that is no text both give an empty string, which the handler below
// takes to mean that no session was named.
std::string text(const ChannelMap& map, const char* key) {
  const ChannelValue* value = map.find(key);
  return value != nullptr && value->as<std::string>() != nullptr ? *value->as<std::string>() : std::string();
}

}  // namespace

// Resolves everything up front, so a library that lacks a function is refused at once. The library
// handle is not kept and the library stays loaded, so copies of the function pointers remain
// usable.
EngineLibrary EngineLibrary::open(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
  EngineLibrary engine;
  engine.sessionCreate = symbol<std::uint64_t (*)()>(library, "velmor_session_create");
  engine.sessionDestroy = symbol<void (*)(std::uint64_t)>(library, "velmor_session_destroy");
  engine.sessionRequest = symbol<char* (*)(std::uint64_t, const char*)>(library, "velmor_session_request");
  engine.stringFree = symbol<void (*)(char*)>(library, "velmor_string_free");
  return engine;
}

// Copies the reply before handing the buffer back to the engine that allocated it. A null reply
// becomes an empty string.
std::string EngineLibrary::request(std::uint64_t session, const std::string& request) const {
  char* reply = sessionRequest(session, request.c_str());
  std::string out = reply == nullptr ? std::string() : std::string(reply);
  stringFree(reply);
  return out;
}

struct LoopbackRuntimePlugin::Session {
  Session(ui_engine::BinaryMessenger& messenger, const std::string& name, std::uint64_t handle)
      : channel(messenger, name), handle(handle) {}
  ui_engine::EventChannel channel;
  // Set only while someone listens to the session's events, so it must be checked before each use.
  std::unique_ptr<ui_engine::EventSink> sink;
  std::uint64_t handle;
};

LoopbackRuntimePlugin::LoopbackRuntimePlugin(ui_engine::BinaryMessenger& platform, async::Executor& executor,
                                             EngineLibrary engine)
    : platform_(platform),
      engine_(engine),
      channel_(platform, "velmor_runtime"),
      worker_(executor, "velmor-test-runtime-loopback") {
  channel_.SetMethodCallHandler([this](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> r) {
    // Shared because a request is answered from a coroutine that goes on after this handler has
    // returned.
    std::shared_ptr<ui_engine::MethodResult> result(std::move(r));
    const auto* map = call.arguments.as<ChannelMap>();
    if (call.method == "createSession") return createSession(result);
    if (map == nullptr) return result->Error("invalidArgument", "Runtime arguments must be a map");
    const std::string sessionId = text(*map, "sessionId");
    if (call.method == "close") {
      // An unknown id is ignored, so closing a session a second time succeeds too.
      closeSession(sessionId);
      return result->Success();
    }
    if (call.method == "previewDiagnostics") return result->Success(ChannelValue(ChannelMap{}));
    // As the preview bridge answers for a session without a renderer: there is no window to move.
    if (call.method == "previewBounds" || call.method == "previewOverlay") {
      if (sessions_.find(sessionId) == sessions_.end()) return result->Error("closed", "Session closed");
      return result->Success();
    }
    if (call.method != "request") return result->NotImplemented();
    // Zero stands for a request that concerns no session. It cannot clash with a real one, since a
    // creation that yields zero is treated as failed.
    std::uint64_t handle = 0;
    if (!sessionId.empty()) {
      const auto session = sessions_.find(sessionId);
      if (session == sessions_.end()) return result->Error("closed", "Unknown runtime session");
      handle = session->second->handle;
    }
    serve(sessionId, handle, text(*map, "request"), result).detach();
  });
}

LoopbackRuntimePlugin::~LoopbackRuntimePlugin() {
  *alive_ = false;
  // The worker is stopped before the engine sessions are destroyed below, because its jobs use
  // their handles.
  worker_.stop();
  if (platform_.IsAvailable()) channel_.SetMethodCallHandler({});
  for (const auto& [id, session] : sessions_) engine_.sessionDestroy(session->handle);
}

void LoopbackRuntimePlugin::createSession(const std::shared_ptr<ui_engine::MethodResult>& result) {
  const std::uint64_t handle = engine_.sessionCreate();
  if (handle == 0) return result->Error("resourceExhausted", "The engine created no session");
  const std::string id = std::to_string(handle);
  auto session = std::make_unique<Session>(platform_, "velmor_runtime/sessions/" + id, handle);
  // The handlers keep a plain pointer. It stays valid when the owner is moved into the map, as
  // that does not move the session itself.
  Session* raw = session.get();
  session->channel.SetStreamHandler(std::make_unique<ui_engine::StreamHandlerFunctions>(
      [raw](const ChannelValue&, std::unique_ptr<ui_engine::EventSink> sink) {
        raw->sink = std::move(sink);
        // Subscribing is what triggers "attached", so a client that waits for it after listening
        // cannot miss it.
        raw->sink->Success(ChannelValue(WireMap{{"value", {{"type", "attached"}}}}.dump()));
        return std::unique_ptr<ui_engine::StreamHandlerError>();
      },
      [raw](const ChannelValue&) {
        raw->sink.reset();
        return std::unique_ptr<ui_engine::StreamHandlerError>();
      }));
  // Stored before the reply goes out, so the id is already known when the first request for it
  // arrives.
  sessions_[id] = std::move(session);
  result->Success(ChannelValue(
      ChannelMap{{ChannelValue("sessionId"), ChannelValue(id)}, {ChannelValue("nativePreview"), ChannelValue(true)}}));
}

void LoopbackRuntimePlugin::closeSession(const std::string& sessionId) {
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return;
  engine_.sessionDestroy(session->second->handle);
  sessions_.erase(session);
}

// Takes its arguments by value, since it outlives the call that started it. The job lambdas
// likewise hold copies and touch no member from the worker.
async::Task<void> LoopbackRuntimePlugin::serve(std::string sessionId, std::uint64_t handle, std::string request,
                                               std::shared_ptr<ui_engine::MethodResult> result) {
  // The jobs and their calls are named: g++ 12 destroys a temporary lambda inside a co_await
  // expression twice.
  const auto alive = alive_;
  const EngineLibrary engine = engine_;
  std::string reply;
  std::string snapshot;
  bool failed = false;
  try {
    auto job = [engine, handle, request] { return engine.request(handle, request); };
    auto call = worker_.call(std::move(job));
    reply = co_await call;
  } catch (...) {
    failed = true;
  }
  // Has to come before any use of a member: the plug-in may have been destroyed while the call was
  // awaited.
  if (!*alive) co_return;
  if (!failed && handle != 0) {
    try {
      std::string ask = WireMap{{"contractVersion", 1}, {"sessionId", sessionId}, {"method", "snapshot"}}.dump();
      auto job = [engine, handle, ask] { return engine.request(handle, ask); };
      auto call = worker_.call(std::move(job));
      snapshot = co_await call;
    } catch (...) {
      failed = true;
    }
    if (!*alive) co_return;
  }
  // A failure of the snapshot call also ends here, even though the request itself was answered.
  if (failed) {
    result->Error("closed", "The runtime loopback has stopped");
    co_return;
  }
  ++answered_;
  result->Success(ChannelValue(reply));
  // Looked up again by id, because the session may have been closed or lost its listener during
  // the waits. The reply above goes out first, so the caller's answer precedes the snapshot event.
  const auto session = sessions_.find(sessionId);
  if (!snapshot.empty() && session != sessions_.end() && session->second->sink) {
    session->second->sink->Success(ChannelValue(snapshot));
  }
}

}  // namespace velmor::native_bridge::testing
