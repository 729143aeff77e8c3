/*
 * Lets a test drive coroutines step by step and read their results as plain data. `watch` runs a
 * future or task to its end and stores the value or failure in a shared Outcome, while
 * `SessionFixture::open` scripts the creation reply, serves the event channel and pushes the
 * "attached" event. Work posted to the manual executor moves on when the test runs it, so outcomes
 * are read after `runUntilIdle`.
 */
#pragma once
// An attached runtime session over the scripted plug-in, and a recorder of task outcomes.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_runtime_plugin.hpp"
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_ui_engine/json_convert.hpp>

namespace velmor::native_bridge::testing {

template <class T>
struct Outcome {
  // Set last, after success and after a recorded failure alike, so `done` alone does not mean the
  // task succeeded.
  bool done = false;
  std::optional<T> value;
  std::string failure;  // what() of the failure
  std::exception_ptr error;
};

template <>
struct Outcome<void> {
  bool done = false;
  std::string failure;
  std::exception_ptr error;
};

template <class T>
std::shared_ptr<Outcome<T>> watch(async::SharedFuture<T> future) {
  auto out = std::make_shared<Outcome<T>>();
  // The future and the outcome are parameters, not captures: the coroutine keeps its parameters,
  // but captures would die with this temporary lambda.
  [](async::SharedFuture<T> f, std::shared_ptr<Outcome<T>> o) -> async::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await f;
      } else {
        o->value = co_await f;
      }
    } catch (const std::exception& e) {
      o->failure = e.what();
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(future), out)
                                                                     .detach();
  return out;
}

template <class T>
std::shared_ptr<Outcome<T>> watch(async::Task<T> task) {
  return watch(async::SharedFuture<T>::from(std::move(task)));
}

inline ui_engine::ChannelValue channel(const WireMap& json) { return *ui_engine::channelValueFromJson(json); }
// Wraps the event as JSON text under "value", the same shape as a successful request reply.
inline ui_engine::ChannelValue event(const WireMap& value) {
  return ui_engine::ChannelValue(WireMap{{"value", value}}.dump());
}

inline WireMap snapshotMap(const char* state, std::optional<int> observation = std::nullopt,
                           std::vector<std::string> suspensions = {}, bool requiresRecovery = false) {
  WireMap map{{"state", state}, {"position", MediaTime(0, 1).toMap()}, {"rate", 1.0}};
  if (observation) map["observation"] = *observation;
  WireMap reasons = WireMap::array();
  for (const auto& s : suspensions) reasons.push_back(s);
  map["lifecycle"] = WireMap{{"suspensions", reasons},
                             {"requiresRecovery", requiresRecovery},
                             {"requiresNativeRebuild", false},
                             {"version", 1}};
  return map;
}

// RuntimeFixture is a base, so the messenger is built before `runtime` and torn down after it.
struct SessionFixture : RuntimeFixture, ::testing::Test {
  std::vector<DiagnosticEvent> reported;
  VelmorRuntime runtime{app, [this](const DiagnosticEvent& e) { reported.push_back(e); }};

  std::shared_ptr<NativeRuntimeSession> open(const std::string& id = "3") {
    plugin->script("createSession", {ScriptedAnswer::rawReply(channel({{"sessionId", id}, {"nativePreview", false}}))});
    plugin->serveSession(id);
    auto out = watch(runtime.createSession(executor));
    executor.runUntilIdle();
    // Must follow the first run: until the session listens there is no sink, and the event would
    // be lost.
    plugin->emit(id, event({{"type", "attached"}}));
    executor.runUntilIdle();
    EXPECT_TRUE(out->done && out->value) << out->failure;
    return out->value ? *out->value : nullptr;
  }

  // Operations sent after the session was opened (createSession dropped).
  std::vector<std::string> sent() const {
    std::vector<std::string> names;
    for (const auto& name : plugin->operations())
      if (name != "createSession") names.push_back(name);
    return names;
  }
};

}  // namespace velmor::native_bridge::testing
