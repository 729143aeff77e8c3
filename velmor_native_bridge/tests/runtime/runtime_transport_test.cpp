// The runtime transport over a real messenger with the scripted plug-in: envelopes, reply
// decoding, failure mapping and reporting, session events, and the diagnostic context.
#include <velmor_native_bridge/platform/runtime_transport.hpp>

#include <gtest/gtest.h>

#include "support/scripted_runtime_plugin.hpp"
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/model/media.hpp>

namespace velmor::native_bridge {
namespace {

using testing::RuntimeFixture;
using testing::ScriptedAnswer;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// What became of one transport call. The done flag is separate because a call can succeed with no
// value, which would otherwise look the same as one that is still pending.
struct Outcome {
  bool done = false;
  std::optional<WireMap> value;
  std::exception_ptr error;
  // Gives the message of the stored failure, or an empty text if there is none. It expects a
  // standard exception; anything else would pass through to the test.
  std::string errorText() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

// Starts a task without waiting and records its end in an outcome shared with the caller, who has
// to run the executor before reading it.
std::shared_ptr<Outcome> run(async::Task<std::optional<WireMap>> task) {
  auto out = std::make_shared<Outcome>();
  // The task and the outcome are parameters and not captures. Parameters live in the coroutine's
  // own frame, whereas captures would vanish with the temporary lambda while the coroutine is
  // still suspended.
  [](async::Task<std::optional<WireMap>> t, std::shared_ptr<Outcome> o) -> async::Task<void> {
    try {
      o->value = co_await t;
    } catch (...) {
      // Catches everything, since nobody awaits the detached coroutine and the outcome is the only
      // way for a failure to reach the test.
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), out)
                                                                               .detach();
  return out;
}

struct Transport : RuntimeFixture, ::testing::Test {
  // Declared ahead of the transport, whose sink writes to it, so that it is built first and
  // destroyed last.
  std::vector<DiagnosticEvent> events;
  RuntimeTransport transport{app, [this](const DiagnosticEvent& e) { events.push_back(e); }};
  // Runs the executor until idle, so a call that the plug-in answers is already settled when this
  // returns.
  std::shared_ptr<Outcome> call(std::string op, WireMap args = WireMap::object()) {
    auto out = run(transport.invoke(std::move(op), std::move(args)));
    executor.runUntilIdle();
    return out;
  }
};

// Covers both ways out: most operations here go as JSON text inside a "request" envelope, while
// three are sent under their own method name with plain channel values.
TEST_F(Transport, RequestsTravelAsOneJsonTextInTheEnvelope) {
  const auto seek = call("seek", WireMap{{"sessionId", "3"}, {"time", MediaTime(3, 2).toMap()}, {"policy", "exact"}});
  ASSERT_TRUE(seek->done);
  const auto& sent = plugin->calls().at(0);
  EXPECT_EQ(sent.channelMethod, "request");
  const auto* args = sent.arguments.as<ChannelMap>();
  ASSERT_NE(args, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : args->entries()) keys.push_back(*key.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "method", "background", "request"}));
  EXPECT_EQ(*args->find("background"), ChannelValue(false));
  // Compared as text because the order matters too: the contract version comes first, then the
  // caller's arguments in their own order, and the method last.
  EXPECT_EQ(*args->find("request")->as<std::string>(),
            R"({"contractVersion":1,"sessionId":"3","time":{"numerator":"3","denominator":2},"policy":"exact",)"
            R"("method":"seek"})");

  (void)call("export", WireMap{{"sessionId", "3"}});
  EXPECT_EQ(*plugin->calls().at(1).arguments.as<ChannelMap>()->find("background"), ChannelValue(true));

  (void)call("capabilities");
  const auto* none = plugin->calls().at(2).arguments.as<ChannelMap>();
  EXPECT_FALSE(none->contains("sessionId")) << "a call that concerns no session names none";
  EXPECT_FALSE(plugin->calls().at(2).request.contains("sessionId"));

  plugin->script("createSession", {ScriptedAnswer::rawReply(ChannelMap{{"sessionId", "3"}})});
  // These three skip the envelope. Their arguments stay channel values, with the contract version
  // added by the transport.
  for (const char* direct : {"createSession", "close", "previewDiagnostics"}) {
    const auto out = call(direct, WireMap{{"sessionId", "3"}, {"rate", 30.0}});
    EXPECT_EQ(plugin->calls().back().channelMethod, direct);
    EXPECT_EQ(plugin->calls().back().arguments,
              ChannelValue(ChannelMap{{"contractVersion", std::int32_t{1}}, {"sessionId", "3"}, {"rate", 30.0}}))
        << "contractVersion goes as int32 and 30.0 stays a double";
    EXPECT_TRUE(out->done && !out->error);
  }
  EXPECT_EQ(call("createSession")->value, (WireMap{{"sessionId", "3"}})) << "a direct reply comes back unchanged";
  EXPECT_TRUE(events.empty());
}

// Each case scripts one answer to the same call and expects either a value or the start of an
// error text. A failure must also give exactly one diagnostic, and a success none.
TEST_F(Transport, RepliesGiveTheirValueOrTheEngineError) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    // Left empty both for failures and for a success that carries no value, as with the reply
    // "{}".
    std::optional<WireMap> value;
    std::string failure;  // empty: succeeds
  } cases[] = {
      {"value 5", ScriptedAnswer::rawReply(R"({"value":5})"), WireMap(5), ""},
      {"empty object", ScriptedAnswer::rawReply("{}"), std::nullopt, ""},
      {"text error is ignored", ScriptedAnswer::rawReply(R"({"error":"x","value":1})"), WireMap(1), ""},
      {"stale revision",
       ScriptedAnswer::error({{"code", "staleRevision"},
                              {"message", "m"},
                              {"domain", "playback"},
                              {"retryable", true},
                              {"platformDetails", {{"current", 4}}}}),
       std::nullopt, "RuntimeException(playback/staleRevision): m {current: 4}"},
      {"only a code", ScriptedAnswer::error({{"code", "failed"}}), std::nullopt,
       "RuntimeException(platform/failed): failed"},
      {"channel error, details no map", ScriptedAnswer::channelError("invalidMessage", "bad", "text"), std::nullopt,
       "RuntimeException(platform/invalidMessage): bad"},
      {"no plug-in", ScriptedAnswer::notImplemented(), std::nullopt,
       "RuntimeException(platform/unsupported): Runtime method load is not implemented "
       "{reason: notImplemented, capability: load}"},
      {"missing reply", ScriptedAnswer::rawReply(ChannelValue()), std::nullopt, "Runtime reply is missing"},
      {"not JSON", ScriptedAnswer::rawReply("{"), std::nullopt, "[json.exception.parse_error"},
      {"not an object", ScriptedAnswer::rawReply("[1]"), std::nullopt, "Runtime reply is no JSON object"},
      {"non-text code", ScriptedAnswer::error({{"code", 3}}), std::nullopt, "Runtime error reply has no text code"},
  };
  // The cases show the fallbacks: an "error" that is only text does not count as one, a missing
  // domain becomes "platform", a missing message is replaced by the code, and details that are no
  // map are left out of the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's list is shared by all the cases, so it is emptied to make the count below
    // belong to this case.
    events.clear();
    plugin->script("load", {c.answer});
    const auto out = call("load", WireMap{{"sessionId", "3"}});
    ASSERT_TRUE(out->done);
    if (c.failure.empty()) {
      EXPECT_FALSE(out->error) << out->errorText();
      EXPECT_EQ(out->value, c.value);
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Only the start is compared, since the rest of a parse error's text comes from the JSON
    // library.
    EXPECT_TRUE(out->errorText().starts_with(c.failure)) << out->errorText();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].component, "runtime");
    EXPECT_EQ(events[0].operation, "load");
    EXPECT_EQ(events[0].severity, DiagnosticSeverity::error);
    EXPECT_EQ(events[0].context, (WireMap{{"nativeSessionId", "3"}}));
    // Exception pointers are equal when they refer to the same exception object, so this proves
    // more than equal texts would.
    EXPECT_EQ(events[0].error, out->error) << "the caller gets the reported failure";
  }
}

// Without a handler on the channel, the call has to fail just as it does when the plug-in answers
// that the method is not implemented.
TEST_F(Transport, AMissingPluginAndABadSinkStillFailTheCallAsMapped) {
  plugin.reset();  // no handler on the channel at all
  const auto out = call("load");
  ASSERT_TRUE(out->done);
  try {
    std::rethrow_exception(out->error);
  } catch (const RuntimeException& e) {
    EXPECT_EQ(e.message(), "Runtime method load is not implemented");
    EXPECT_EQ(e.code(), "unsupported");
    EXPECT_EQ(e.domain(), "platform");
    EXPECT_EQ(e.nativeDetails(), (WireMap{{"reason", "notImplemented"}, {"capability", "load"}}));
  }
  ASSERT_EQ(events.size(), 1U);
  // The call named no session. The key is still there and holds null, so a reader of the
  // diagnostics can count on it.
  EXPECT_TRUE(events[0].context.at("nativeSessionId").is_null());

  // Neither an absent sink nor one that throws may change what the caller sees. The sink throws an
  // int, so catching standard exceptions alone would not be enough.
  for (DiagnosticSink sink : {DiagnosticSink(), DiagnosticSink([](const DiagnosticEvent&) { throw 1; })}) {
    RuntimeTransport quiet(app, sink);
    const auto failed = run(quiet.invoke("load"));
    executor.runUntilIdle();
    EXPECT_EQ(RuntimeException::notImplemented("load").what(), failed->errorText());
  }
}

// Preview messages bypass the envelope and get no contract version, so the map arrives exactly as
// given. The scripted failure is there to show that the diagnostic still takes the session id out
// of that map.
TEST_F(Transport, PreviewMessagesGoUnchangedAndReportTheirSession) {
  plugin->script("previewBounds", {ScriptedAnswer::channelError("invalidMessage", "Bounds are invalid")});
  // The byte list is a channel value of its own, so the comparison below would notice a message
  // that had been turned into JSON text on the way.
  const ChannelMap message{{"sessionId", "3"}, {"pixels", ui_engine::ChannelBytes{1, 2, 3}}};
  bool failed = false;
  // The flag is passed by reference, which works because the executor is run until idle while the
  // flag is still in scope.
  [](async::Task<void> t, bool& f) -> async::Task<void> {
    try {
      co_await t;
    } catch (const RuntimeException&) {
      f = true;
    }
  }(transport.updatePreview("previewBounds", message), failed)
                                          .detach();
  executor.runUntilIdle();
  EXPECT_TRUE(failed);
  EXPECT_EQ(plugin->calls().at(0).arguments, ChannelValue(message));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].context, (WireMap{{"nativeSessionId", "3"}}));
}

// Sends six events, good and bad, through one subscription. A bad event goes to the error callback
// and leaves the stream open, so those after it still arrive.
TEST_F(Transport, SessionEventsComeAsMapsOrAsStreamErrors) {
  plugin->serveSession("3");
  std::vector<WireMap> data;
  std::vector<std::string> errors;
  auto subscription = transport.listenSessionEvents("3", {.onData = [&](const WireMap& m) { data.push_back(m); },
                                                          .onError =
                                                              [&](std::exception_ptr e) {
                                                                try {
                                                                  std::rethrow_exception(e);
                                                                } catch (const std::exception& x) {
                                                                  errors.emplace_back(x.what());
                                                                }
                                                              },
                                                          .onDone = {}});
  // The subscription reaches the plug-in only when the executor runs; the events must not be
  // emitted before that.
  executor.runUntilIdle();
  ASSERT_TRUE(plugin->listening("3"));
  // In order: a value in JSON text, the same map as a plain channel value, an engine error, a
  // value that is no map, text that does not parse, and an error from the stream itself. That
  // makes two maps and four errors.
  plugin->emit("3", R"({"value":{"type":"attached"}})");
  plugin->emit("3", ChannelMap{{"type", "attached"}});
  plugin->emit("3", R"({"error":{"code":"failed","message":"m"}})");
  plugin->emit("3", R"({"value":3})");
  plugin->emit("3", "[");
  plugin->emitError("3", "deviceLost", "gone");
  executor.runUntilIdle();
  EXPECT_EQ(data, (std::vector<WireMap>{{{"type", "attached"}}, {{"type", "attached"}}}));
  // The third error is the parser's own message, so it is covered by this count and its text is
  // not compared.
  ASSERT_EQ(errors.size(), 4U);
  EXPECT_EQ(errors[0], "RuntimeException(platform/failed): m");
  EXPECT_EQ(errors[1], "Session event value is no map");
  EXPECT_EQ(errors[3], "RuntimeException(platform/deviceLost): gone");
  EXPECT_TRUE(events.empty()) << "stream failures are the session's to report";
  // Cancelling also takes until the next run of the executor to reach the plug-in.
  subscription.cancel();
  executor.runUntilIdle();
  EXPECT_FALSE(plugin->listening("3"));
}

// Context is merged from the outside in, and the nearest value wins. The outer a=1 gives way to
// the inner a=2, which gives way to the event's own a=9, while b=3 is added from the inner scope.
TEST(Diagnostics, ScopesNestAndTheEventsOwnContextWins) {
  async::ManualExecutor executor;
  std::vector<DiagnosticEvent> events;
  const DiagnosticSink sink = [&](const DiagnosticEvent& e) { events.push_back(e); };
  WireMap outerLater;
  withDiagnosticContext(WireMap{{"a", 1}}, [&] {
    withDiagnosticContext(WireMap{{"a", 2}, {"b", 3}}, [&] {
      EXPECT_EQ(currentDiagnosticContext(), (WireMap{{"a", 2}, {"b", 3}}));
      reportDiagnostic(sink, {.component = "runtime", .operation = "x", .context = WireMap{{"a", 9}}});
    });
    // Read after the inner scope has ended: a is 1 again and b is gone, so leaving a scope
    // restores the context around it.
    outerLater = currentDiagnosticContext();
  });
  EXPECT_EQ(outerLater, (WireMap{{"a", 1}}));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].context, (WireMap{{"a", 9}, {"b", 3}}));
  EXPECT_TRUE(currentDiagnosticContext().empty());
  reportDiagnostic({}, {.component = "runtime"});  // no sink: nothing happens
  // The exception from the sink must not come out of the report, or this line would fail the test.
  reportDiagnostic([](const DiagnosticEvent&) { throw std::runtime_error("sink"); }, {});
}

// The text is built from the code and the message alone; the backend has to be asked for
// separately.
TEST(ProcessingExceptionText, LeavesTheBackendOut) {
  const ProcessingException e("cancelled", "Stopped", "whisper");
  EXPECT_STREQ(e.what(), "ProcessingException(cancelled): Stopped");
  EXPECT_EQ(e.backend(), "whisper");
}

}  // namespace
}  // namespace velmor::native_bridge
