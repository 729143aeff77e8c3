/*
 * Tests method calls and event streams between the platform end and the app end of one messenger.
 * Sending only queues work on the fixture's executor, and runUntilIdle() then delivers the calls,
 * replies and events. Tests therefore install a handler, send, drain the executor and check what
 * was recorded. Several also tear the engine down midway and go on using results, sinks and
 * references that outlive it.
 */
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui_engine/app_channel.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::ui_engine {
namespace {

// One messenger over a virtual-clock executor; both ends on the test thread.
struct MessengerFixture : ::testing::Test {
  async::ManualExecutor executor;
  EngineMessenger* engine =
      EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  BinaryMessenger& platform = engine->platformEnd();
  BinaryMessenger& app = engine->appEnd();
  bool shut = false;

  // Tears the engine down at most once. A test may call this midway, and the destructor then calls
  // it again without effect.
  void shutdown() {
    if (!shut) engine->shutdown();
    shut = true;
  }
  ~MessengerFixture() override {
    shutdown();
    // Runs what teardown left queued while the executor still exists. The locals of the test body
    // are already gone by now.
    executor.runUntilIdle();
  }

  // The outcome of a call: the value, or the failure's type and text.
  struct Outcome {
    bool done = false;
    std::optional<ChannelValue> value;
    std::string failure;
  };
  // Returns at once with an Outcome that fills in later. The coroutine and the caller each hold a
  // share of it, so either may let go first.
  std::shared_ptr<Outcome> call(const std::string& channel, const std::string& method, ChannelValue args = {}) {
    auto outcome = std::make_shared<Outcome>();
    auto future = AppMethodChannel(app, channel).invokeMethod(method, args);
    // Captures would live in the lambda object, a temporary that dies with this statement.
    // Parameters are kept in the coroutine frame instead, which lasts until the answer comes.
    [](async::SharedFuture<ChannelValue> f, std::shared_ptr<Outcome> out) -> async::Task<void> {
      try {
        out->value = co_await f;
      } catch (const MissingHandlerException& e) {
        out->failure = std::string("missing: ") + e.what();
      } catch (const ChannelException& e) {
        out->failure = "error " + e.code() + " " + e.message().value_or("<none>");
        if (const auto* d = e.details().as<std::string>()) out->failure += " details " + *d;
      }
      out->done = true;
    }(std::move(future), outcome)
                                                                                 .detach();
    return outcome;
  }
};

using Messenger = MessengerFixture;

TEST_F(Messenger, RepliesComeInALaterTurnWithValuesErrorsAndMissingHandlers) {
  MethodChannel channel(platform, "test");
  channel.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "echo") result->Success(call.arguments);
    // Reaches the caller's Outcome as "error bad Bad thing details why": code, message, then the
    // text details.
    if (call.method == "fail") result->Error("bad", "Bad thing", "why");
    if (call.method == "later") return;  // dropped: answers "unanswered"
    if (call.method == "nope") result->NotImplemented();
  });
  const auto echo = call("test", "echo", ChannelMap{{"n", 1}});
  const auto fail = call("test", "fail");
  const auto nope = call("test", "nope");
  const auto missing = call("absent", "any");
  const auto unanswered = call("test", "later");
  EXPECT_FALSE(echo->done) << "nothing is delivered inside a send";
  executor.runUntilIdle();
  ASSERT_TRUE(echo->done && echo->value);
  EXPECT_EQ(*echo->value, (ChannelMap{{"n", 1}}));
  EXPECT_EQ(fail->failure, "error bad Bad thing details why");
  EXPECT_EQ(nope->failure, "missing: No handler for method nope on channel test");
  EXPECT_EQ(missing->failure, "missing: No handler for method any on channel absent");
  EXPECT_EQ(unanswered->failure, "error unanswered Platform handler did not answer later");
}

// A handler may keep its result and answer later. Teardown has to settle such a call itself, with
// the error a dropped result gives, or the caller would wait for ever.
TEST_F(Messenger, AResultHeldAtTeardownAnswersUnanswered) {
  std::unique_ptr<MethodResult> kept;
  MethodChannel channel(platform, "test");
  channel.SetMethodCallHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
  const auto pending = call("test", "wait");
  executor.runUntilIdle();
  EXPECT_FALSE(pending->done);
  shutdown();
  executor.runUntilIdle();
  EXPECT_EQ(pending->failure, "error unanswered Platform handler did not answer wait");
  EXPECT_FALSE(platform.IsAvailable());
  kept->Success(1);  // too late: ignored, nothing crashes
  kept.reset();
  executor.runUntilIdle();
}

TEST_F(Messenger, RemovedHandlerGetsTheEmptyReply) {
  MethodChannel channel(platform, "test");
  channel.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->Success(); });
  const auto queued = call("test", "m");
  // The call is already queued here. Its handler is looked up at delivery, not at sending, so it
  // fails as if none had been set.
  channel.SetMethodCallHandler({});
  executor.runUntilIdle();
  EXPECT_EQ(queued->failure, "missing: No handler for method m on channel test");
}

TEST_F(Messenger, TenThousandCallsAnsweredInReverseReachTheirCallers) {
  std::vector<std::unique_ptr<MethodResult>> held;
  MethodChannel channel(platform, "test");
  channel.SetMethodCallHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> r) { held.push_back(std::move(r)); });
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 10000; ++i) outcomes.push_back(call("test", "n", i));
  executor.runUntilIdle();
  ASSERT_EQ(held.size(), 10000u);
  std::vector<int> order;
  // held[i] belongs to call i because calls are delivered in the order sent. Call 9999 is answered
  // first, with 19998, and call 0 last, with 0, so a reply matched by arrival order would show up
  // below.
  for (int i = 9999; i >= 0; --i) {
    held[static_cast<std::size_t>(i)]->Success(i * 2);
  }
  executor.runUntilIdle();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(outcomes[static_cast<std::size_t>(i)]->value) << i;
    EXPECT_EQ(*outcomes[static_cast<std::size_t>(i)]->value, ChannelValue(i * 2)) << i;
  }
}

TEST_F(Messenger, PluginsCallAppMethods) {
  AppMethodChannel appChannel(app, "velmor_native/window");
  // Returning gives a success reply, a ChannelException an error envelope with its code, and
  // NotImplemented an empty optional at the platform end.
  appChannel.setMethodCallHandler([](const MethodCall& call) -> ChannelValue {
    if (call.method == "windowState") return "seen";
    if (call.method == "refuse") throw ChannelException({"no", "Refused", ChannelValue(), std::nullopt});
    throw AppMethodChannel::NotImplemented{};
  });
  MethodChannel channel(platform, "velmor_native/window");
  std::vector<std::string> replies;
  // Unpacks two layers: an empty optional means the method was not implemented, and an envelope
  // holds a value or an error. The value is read as text without a check, so the handler must
  // return text here.
  auto record = [&](std::optional<Envelope> e) {
    if (!e)
      replies.push_back("not implemented");
    else if (*e)
      replies.push_back(*(*e)->as<std::string>());
    else
      replies.push_back("error " + e->error().code);
  };
  channel.InvokeMethod("windowState", ChannelMap{{"maximized", false}}, record);
  channel.InvokeMethod("refuse", {}, record);
  channel.InvokeMethod("other", {}, record);
  executor.runUntilIdle();
  EXPECT_EQ(replies, (std::vector<std::string>{"seen", "error no", "not implemented"}));
}

TEST_F(Messenger, EventChannelListenCancelAndASecondListen) {
  std::vector<std::string> log;
  std::unique_ptr<EventSink> sink;
  EventChannel events(platform, "velmor_runtime/sessions/1");
  events.SetStreamHandler(std::make_unique<StreamHandlerFunctions>(
      [&](const ChannelValue& args, std::unique_ptr<EventSink> s) -> std::unique_ptr<StreamHandlerError> {
        log.push_back("listen " + std::to_string(args.integerOr(-1)));
        sink = std::move(s);
        sink->Success(ChannelMap{{"type", "attached"}});
        return nullptr;
      },
      [&](const ChannelValue&) -> std::unique_ptr<StreamHandlerError> {
        log.push_back("cancel");
        sink.reset();
        return nullptr;
      }));
  std::vector<std::string> received;
  AppEventChannel appEvents(app, "velmor_runtime/sessions/1");
  // The tag is copied into the callbacks because they outlive this call; received is a local of
  // the test and is held by reference.
  auto callbacks = [&](std::string tag) {
    return AppEventChannel::Callbacks{[&received, tag](const ChannelValue& v) {
                                        if (const auto* m = v.as<ChannelMap>())
                                          received.push_back(tag + " " + *m->find("type")->as<std::string>());
                                        if (const auto* s = v.as<std::string>()) received.push_back(tag + " " + *s);
                                      },
                                      [&received, tag](std::exception_ptr e) {
                                        try {
                                          std::rethrow_exception(e);
                                        } catch (const ChannelException& c) {
                                          received.push_back(tag + " error " + c.code());
                                        }
                                      },
                                      [&received, tag] { received.push_back(tag + " done"); }};
  };
  // The handle has to be kept: destroying it cancels the stream, as the next test shows.
  auto first = appEvents.receiveBroadcastStream(1, callbacks("a"));
  executor.runUntilIdle();
  sink->Success("snapshot");
  sink->Error("previewFailed", "Lost");
  executor.runUntilIdle();
  // A second "listen" cancels the running stream first.
  auto second = appEvents.receiveBroadcastStream(2, callbacks("b"));
  executor.runUntilIdle();
  // The superseded subscription's cancel leaves the new stream alone.
  first.cancel();
  executor.runUntilIdle();
  sink->Success("to b");
  sink->EndOfStream();
  sink->Success("after the end");
  executor.runUntilIdle();
  // The single cancel comes from the takeover by the second listen; first.cancel() adds none.
  EXPECT_EQ(log, (std::vector<std::string>{"listen 1", "cancel", "listen 2"}));
  EXPECT_EQ(received, (std::vector<std::string>{"a attached", "a snapshot", "a error previewFailed", "b attached",
                                                "b to b", "b done"}));
}

TEST_F(Messenger, CancelledSubscriptionStopsTheStream) {
  int cancels = 0;
  EventChannel events(platform, "e");
  std::unique_ptr<EventSink> sink;
  events.SetStreamHandler(std::make_unique<StreamHandlerFunctions>(
      [&](const ChannelValue&, std::unique_ptr<EventSink> s) -> std::unique_ptr<StreamHandlerError> {
        sink = std::move(s);
        return nullptr;
      },
      [&](const ChannelValue&) -> std::unique_ptr<StreamHandlerError> {
        ++cancels;
        return nullptr;
      }));
  int seen = 0;
  {
    // The channel object is a temporary that is gone after this statement, so the subscription
    // handle alone keeps the stream going.
    auto subscription =
        AppEventChannel(app, "e").receiveBroadcastStream({}, {[&](const ChannelValue&) { ++seen; }, {}, {}});
    executor.runUntilIdle();
    sink->Success(1);
    executor.runUntilIdle();
  }
  // The handle has just been destroyed and the executor has not run since. Even so this event must
  // be dropped, and seen stays at 1.
  sink->Success(2);
  executor.runUntilIdle();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(cancels, 1);
}

TEST_F(Messenger, ReferencesOutliveTeardownAndSendsAreDropped) {
  // Keeps platform usable after shutdown(); the Release() at the end gives this reference back.
  platform.AddRef();
  AppMethodChannel appChannel(app, "late");
  shutdown();
  bool failed = false;
  auto expectMissing = [](async::SharedFuture<ChannelValue> f, bool& out) -> async::Task<void> {
    try {
      (void)co_await f;
    } catch (const MissingHandlerException&) {
      out = true;
    }
  };
  expectMissing(appChannel.invokeMethod("any"), failed).detach();
  // The executor has not run since the call, so this failure does not wait for a later turn as the
  // failure of a live call does.
  EXPECT_TRUE(failed) << "a call after teardown fails at once";
  EXPECT_FALSE(platform.IsAvailable());
  bool replied = false;
  // A send after teardown is dropped whole: its reply callback is not run, not even with an empty
  // reply, so nothing may depend on that callback for its clean-up.
  platform.Send("x", {0}, [&](std::span<const std::uint8_t>) { replied = true; });
  platform.SetMessageHandler("x", [](std::span<const std::uint8_t>, BinaryReply) {});
  executor.runUntilIdle();
  EXPECT_FALSE(replied);
  platform.Release();
}

TEST_F(Messenger, ASinkOutlivesItsChannelAndTheTeardown) {
  std::unique_ptr<EventSink> sink;
  {
    EventChannel events(platform, "e");
    events.SetStreamHandler(std::make_unique<StreamHandlerFunctions>(
        [&](const ChannelValue&, std::unique_ptr<EventSink> s) -> std::unique_ptr<StreamHandlerError> {
          sink = std::move(s);
          return nullptr;
        },
        nullptr));
    // Destruction runs in reverse, so at the end of the block this subscription goes first and the
    // channel second; sink is declared outside and survives both.
    auto subscription = AppEventChannel(app, "e").receiveBroadcastStream({}, {});
    executor.runUntilIdle();
    ASSERT_NE(sink, nullptr);
  }
  // The channel is gone: a new "listen" finds no handler and reports it.
  bool missing = false;
  auto again = AppEventChannel(app, "e").receiveBroadcastStream({}, {{},
                                                                     [&](std::exception_ptr e) {
                                                                       try {
                                                                         std::rethrow_exception(e);
                                                                       } catch (const MissingHandlerException&) {
                                                                         missing = true;
                                                                       }
                                                                     },
                                                                     {}});
  executor.runUntilIdle();
  EXPECT_TRUE(missing);
  shutdown();
  // Nothing is checked after this point; the test passes if the sink can be used and destroyed
  // without a crash.
  sink->Success(1);
  sink->EndOfStream();
  sink.reset();  // gives its messenger reference back
  executor.runUntilIdle();
}

TEST_F(Messenger, UndecodableCallsAreAnsweredWithAnError) {
  MethodChannel channel(platform, "test");
  // Answers every call with success, so a success reply would reveal that the handler ran on a
  // broken call.
  channel.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->Success(); });
  std::optional<Envelope> reply;
  // 0x07 announces text and 0x09 its length, but no bytes follow, so the method name cannot be
  // read. Sending raw bytes bypasses the encoder.
  app.Send("test", {0x07, 0x09},
           [&](std::span<const std::uint8_t> bytes) { reply = *StandardMethodCodec::decodeEnvelope(bytes); });
  executor.runUntilIdle();
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().code, "invalidMessage");
}

}  // namespace
}  // namespace velmor::ui_engine
