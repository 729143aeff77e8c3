/*
 * Sends method calls into the runtime bridge as an app would and checks the answers, with a
 * scripted engine standing behind it. A call goes through the messenger to the plug-in, from there
 * to the engine's functions, and its answer comes back while the test spins the Qt loop. The first
 * group covers argument checks, preview set-up, diagnostics and random input. The second holds
 * engine replies back with latches to show which requests wait for each other and what close and
 * teardown do with queued work. Replies run on other threads than the test's, so what they share
 * with it is atomic, a latch or under a mutex.
 */
#include <cmath>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/bridge_fixture.hpp"
#include <velmor_win32/win32.hpp>

namespace velmor_native_bridge::testing {
namespace {

using ui_engine::ChannelBytes;
using ui_engine::ChannelList;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;
using ui_engine::Envelope;

// Flattens a reply into one string so that a table can hold the expected outcome. The separator
// stays when there is no message, which is why an unknown method is expected as "notImplemented: "
// with a trailing space.
std::string errorOf(const ui_engine::Envelope& reply) {
  if (reply) return "success";
  return reply.error().code + ": " + reply.error().message.value_or("");
}

// The member order matters: the engine is built before the host and destroyed after it. The host's
// destructor tears the plug-ins down, and the engine functions they hold reach the fake through a
// pointer that its destructor clears.
struct ChannelBridge {
  explicit ChannelBridge(bool withView = true, bool withFrameWait = true) : host(withView) {
    RegisterRuntimePlugin(host, engine.api(withFrameWait));
  }
  FakeEngine engine;
  TestHost host;
};

TEST(RuntimeChannel, ChecksEveryCallInTheirOrder) {
  ChannelBridge bridge;
  // A live session lets the bounds and overlay cases get as far as their own checks; with an
  // unknown id such as "999" the expected answer is "closed" instead.
  const auto id = createSession(bridge.host);
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    std::string method;
    ChannelValue arguments;
    std::string expected;
  };
  // One byte short: 2 x 2 pixels of 4 bytes need 16.
  const ChannelBytes fifteen(15, 0);
  const std::vector<Case> cases = {
      {"arguments not a map", "close", ChannelValue("x"), "invalidArgument: Expected arguments"},
      {"extra key", "createSession", ChannelMap{{"contractVersion", 1}, {"x", 1}},
       "invalidArgument: Unknown runtime parameter"},
      {"version as a double", "createSession", ChannelMap{{"contractVersion", 1.0}},
       "invalidArgument: Expected contract version 1"},
      {"version 2", "close", ChannelMap{{"contractVersion", 2}, {"sessionId", "1"}},
       "invalidArgument: Expected contract version 1"},
      {"close without id", "close", ChannelMap{{"contractVersion", 1}}, "invalidArgument: Expected sessionId"},
      {"close with empty id", "close", ChannelMap{{"contractVersion", 1}, {"sessionId", ""}},
       "invalidArgument: Expected sessionId"},
      {"close with an int id", "close", ChannelMap{{"contractVersion", 1}, {"sessionId", 7}},
       "invalidArgument: Expected sessionId"},
      {"close of an unknown id", "close", ChannelMap{{"contractVersion", 1}, {"sessionId", "abc"}}, "success"},
      {"create ignores its id", "createSession", ChannelMap{{"contractVersion", 1}, {"sessionId", "7"}}, "success"},
      {"request without text", "request", ChannelMap{{"sessionId", id}}, "invalidArgument: Missing request"},
      {"request of a closed session", "request", ChannelMap{{"sessionId", "999"}, {"request", "{}"}},
       "closed: Session closed"},
      {"bounds of width 32768", "previewBounds", ChannelMap{{"sessionId", id}, {"width", 32768}, {"height", 10}},
       "success"},
      {"bounds of width 32769", "previewBounds", ChannelMap{{"sessionId", id}, {"width", 32769}, {"height", 10}},
       "previewFailed: Invalid preview bounds"},
      {"bounds of width -1", "previewBounds", ChannelMap{{"sessionId", id}, {"width", -1}},
       "previewFailed: Invalid preview bounds"},
      {"bounds of another session", "previewBounds", ChannelMap{{"sessionId", "999"}}, "closed: Session closed"},
      {"overlay 2 x 2 with 15 bytes", "previewOverlay",
       ChannelMap{{"sessionId", id}, {"width", 2}, {"height", 2}, {"rgba", fifteen}},
       "previewFailed: Invalid preview overlay"},
      {"overlay 2 x 2 without pixels", "previewOverlay", ChannelMap{{"sessionId", id}, {"width", 2}, {"height", 2}},
       "previewFailed: Invalid preview overlay"},
      {"overlay cleared", "previewOverlay", ChannelMap{{"sessionId", id}, {"width", 0}, {"height", 0}}, "success"},
      {"unknown method", "frobnicate", ChannelMap{}, "notImplemented: "},
  };
  // The cases run in table order on one bridge, each waiting for its answer, so a row may depend
  // on what earlier rows left behind. The name labels a failing row.
  for (const auto& c : cases) EXPECT_EQ(errorOf(bridge.host.call(c.method, c.arguments)), c.expected) << c.name;
}

TEST(RuntimeChannel, WithoutAViewOrATimerNoCallFindsAPreviewHost) {
  // Without a view the registrar's view() gives null, and both calls are expected to report that
  // instead of starting.
  ChannelBridge headless(false);
  EXPECT_EQ(errorOf(headless.host.call("createSession", createArguments())), "unavailable: No Windows preview host");
  EXPECT_EQ(errorOf(headless.host.call("previewDiagnostics", ChannelMap{})), "unavailable: No Windows preview host");

  ChannelBridge bridge;
  // Just one timer creation fails, so the second call shows that the failure is not remembered.
  win32::testing::failNextSetTimers(1);
  EXPECT_EQ(errorOf(bridge.host.call("previewDiagnostics", ChannelMap{})), "unavailable: No Windows preview host");
  EXPECT_EQ(errorOf(bridge.host.call("previewDiagnostics", ChannelMap{})), "success");  // tried again
}

TEST(RuntimeChannel, CreateGivesTheHandleAndTheEngineFailureItsOwnReply) {
  ChannelBridge bridge;
  auto reply = bridge.host.call("createSession", createArguments());
  ASSERT_TRUE(reply.has_value());
  // The fake engine numbers its sessions from 1, so the first one created has the id "1".
  EXPECT_EQ(*reply, ChannelValue(ChannelMap{{"sessionId", "1"}, {"nativePreview", true}}));
  // The fake now returns handle 0, which has to come back as an error and not as a session "0".
  bridge.engine.failCreate = true;
  EXPECT_EQ(errorOf(bridge.host.call("createSession", createArguments())),
            "resourceExhausted: Cannot create native session");
}

TEST(RuntimeChannel, DiagnosticsWithoutASessionHoldOnlyTheProcessKeys) {
  ChannelBridge bridge;
  auto reply = bridge.host.call("previewDiagnostics", ChannelMap{});
  ASSERT_TRUE(reply.has_value());
  std::vector<std::string> keys;
  // Entries are collected in the order the map holds them, so the comparison below fixes the order
  // of the keys as well as their names.
  for (const auto& [key, value] : reply->as<ChannelMap>()->entries()) keys.push_back(*key.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"qpcMs", "screenLeft", "screenTop", "pid", "uiAdapter"}));
  const auto id = createSession(bridge.host);
  auto session = bridge.host.call("previewDiagnostics", ChannelMap{{"sessionId", id}});
  ASSERT_TRUE(session.has_value());
  const auto& map = *session->as<ChannelMap>();
  EXPECT_EQ(*map.find("presented"), ChannelValue(std::int64_t{0}));
  EXPECT_EQ(*map.find("runtimeCoalescedSkimming"), ChannelValue(true));
  EXPECT_EQ(*map.find("renderAdapter"), ChannelValue(""));  // no device before the first frame
  EXPECT_TRUE(map.contains("nativeScreenBounds"));
}

// Arbitrary values of every kind the codec carries, nested a little.
ChannelValue randomValue(std::mt19937& random, int depth = 0) {
  // Mostly parameter names the bridge knows, so that some maps pass the key check and reach the
  // checks behind it; "x" is one it refuses.
  const char* keys[] = {"contractVersion", "sessionId", "request",    "method", "background", "left", "top",
                        "width",           "height",    "occlusions", "rgba",   "x"};
  // From depth 2 on the remainder is 0 to 6, which leaves out lists and maps and so ends the
  // recursion: a list in a map in the top value is not possible beyond two containers.
  switch (random() % (depth < 2 ? 9 : 7)) {
    case 0:
      return ChannelValue();
    case 1:
      return random() % 2 == 0;
    case 2:
      // Gives -35000 to 34999, which covers negative sizes and both sides of the 32768 limit on
      // bounds.
      return static_cast<std::int32_t>(random() % 70000) - 35000;
    case 3:
      // Shifting by up to 39 places gives values far beyond 32 bits; a high bit can land in the
      // sign bit and make the result negative.
      return static_cast<std::int64_t>(random()) << (random() % 40);
    case 4:
      return std::ldexp(static_cast<double>(random()), -16);
    case 5:
      // Gives "0" to "3", so a random id can also be that of the session created first.
      return std::to_string(random() % 4);
    case 6:
      return ChannelBytes(random() % 40, 0x7F);
    case 7: {
      ChannelList list;
      for (auto n = random() % 4; n > 0; --n) list.push_back(randomValue(random, depth + 1));
      return list;
    }
    default: {
      ChannelMap map;
      for (auto n = random() % 6; n > 0; --n) map.set(keys[random() % std::size(keys)], randomValue(random, depth + 1));
      return map;
    }
  }
}

TEST(RuntimeChannel, RandomCallsAllGetAnAnswerAndNoneBreaksTheBridge) {
  ChannelBridge bridge;
  const auto id = createSession(bridge.host);
  const char* methods[] = {"createSession",      "close", "request", "previewBounds", "previewOverlay",
                           "previewDiagnostics", "other"};
  // The fixed seed lets a failing run be repeated.
  std::mt19937 random(20261216);
  std::vector<std::shared_ptr<std::optional<Envelope>>> replies;
  for (int i = 0; i < 400; ++i) {
    auto arguments = randomValue(random);
    // Half of the top-level maps get the live session's id, since few random ones would name it.
    if (auto* map = std::get_if<ChannelMap>(&arguments); map != nullptr && random() % 2 == 0) map->set("sessionId", id);
    // Calls are sent without waiting and the loop is spun only at every 50th, so many are
    // outstanding together.
    replies.push_back(bridge.host.send(methods[random() % std::size(methods)], arguments));
    if (i % 50 == 0) spinFor(5);
  }
  // An error counts as an answer here; what must not happen is a slot that stays empty.
  ASSERT_TRUE(spinUntil(
      [&] { return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r->has_value(); }); }));
  // Names no session, so it holds even if a random close has ended the one created above.
  EXPECT_TRUE(bridge.host.call("previewDiagnostics", ChannelMap{}).has_value());  // still serving
}

// ---- lanes -------------------------------------------------------------------------------------

ChannelMap request(const std::string& id, const std::string& text, std::optional<bool> background = std::nullopt) {
  // An absent flag is left out of the map instead of being sent as false, so the bridge picks the
  // lane itself.
  ChannelMap map{{"sessionId", id}, {"request", text}};
  if (background) map.set("background", *background);
  return map;
}

TEST(RequestLanes, ALongBackgroundRequestNeverDelaysANormalOne) {
  ChannelBridge bridge;
  const auto id = createSession(bridge.host);
  std::latch release(1);
  std::atomic<bool> exportRunning{false};
  std::map<std::string, std::thread::id> threads;
  std::mutex mutex;
  bridge.engine.reply = [&](std::uint64_t, const std::string& text) -> std::optional<std::string> {
    {
      // Replies run on more than one thread at once, so the map needs the lock. It is released
      // before the wait below, or the export would block the seek here.
      std::lock_guard lock(mutex);
      threads[text] = std::this_thread::get_id();
    }
    if (text == "export") {
      exportRunning = true;
      release.wait();
    }
    return "reply to " + text;
  };
  auto slow = bridge.host.send("request", request(id, "export", true));
  // The export must be inside the engine before the seek is sent, or the seek could pass simply by
  // being first.
  ASSERT_TRUE(spinUntil([&] { return exportRunning.load(); }));
  // If the seek shared the export's lane, this would end in a "timeout" error, because the latch
  // opens further down.
  EXPECT_EQ(valueOf(bridge.host.call("request", request(id, "seek"))), ChannelValue("reply to seek"));
  // "abc" names no session: an engine-wide request, on the background lane behind the export.
  auto engineWide = bridge.host.send("request", request("abc", "probe"));
  spinFor(50);
  EXPECT_FALSE(slow->has_value());
  EXPECT_FALSE(engineWide->has_value());
  release.count_down();
  // Waiting for the probe is enough for both: it sits behind the export in the same lane.
  ASSERT_TRUE(spinUntil([&] { return engineWide->has_value(); }));
  EXPECT_EQ(valueOf(**slow), ChannelValue("reply to export"));
  EXPECT_EQ(valueOf(**engineWide), ChannelValue("reply to probe"));
  EXPECT_EQ(threads["probe"], threads["export"]);
  EXPECT_NE(threads["seek"], threads["export"]);
}

TEST(RequestLanes, ANullReplyIsTheFixedFailureAsASuccess) {
  ChannelBridge bridge;
  // The fake turns nullopt into a null pointer from the request function.
  bridge.engine.reply = [](std::uint64_t, const std::string&) { return std::optional<std::string>(); };
  auto reply = bridge.host.call("request", request("0", "{}"));
  ASSERT_TRUE(reply.has_value());
  const auto& text = *reply->as<std::string>();
  EXPECT_EQ(text, R"({"error":{"code":"failed","message":"No native response"}})");
  EXPECT_EQ(text.size(), 58U);
}

TEST(RequestLanes, ALostCompletionMessageStillAnswers) {
  ChannelBridge bridge;
  ASSERT_EQ(errorOf(bridge.host.call("previewDiagnostics", ChannelMap{})), "success");  // finds the host
  win32::testing::failNextPosts(1000);  // longer than any retry: only the tick can answer
  auto probe = bridge.host.send("request", request("0", "probe"));
  // The request finishes while posting fails, so its completion message is lost.
  spinFor(30);
  win32::testing::failNextPosts(0);
  ASSERT_TRUE(spinUntil([&] { return probe->has_value(); }));
  EXPECT_EQ(valueOf(**probe), ChannelValue(R"({"value":null})"));
}

TEST(RequestLanes, TeardownAnswersQueuedCallsAndCloseAnswersAfterDestroyAndJoin) {
  ChannelBridge bridge;
  const auto id = createSession(bridge.host);
  std::latch release(1);
  std::atomic<int> started{0};
  bridge.engine.reply = [&](std::uint64_t, const std::string&) -> std::optional<std::string> {
    // Holds up the first request alone; later ones return at once.
    if (started++ == 0) release.wait();
    return "done";
  };
  auto first = bridge.host.send("request", request(id, "a"));
  ASSERT_TRUE(spinUntil([&] { return started.load() == 1; }));
  auto closed = bridge.host.send("close", ChannelMap{{"contractVersion", 1}, {"sessionId", id}});
  spinFor(20);
  EXPECT_FALSE(closed->has_value());  // queued behind the first request
  EXPECT_EQ(bridge.engine.destroyed.load(), 0);
  release.count_down();
  ASSERT_TRUE(spinUntil([&] { return closed->has_value(); }));
  EXPECT_TRUE(closed->value().has_value());
  EXPECT_EQ(bridge.engine.destroyed.load(), 1);
  // Counts frame waits still inside the engine, so zero means the session's waiting thread has
  // left it by the time close is answered.
  EXPECT_EQ(bridge.engine.waiting.load(), 0);  // the wake thread had ended

  std::latch hold(1);
  started = 0;
  bridge.engine.reply = [&](std::uint64_t, const std::string&) -> std::optional<std::string> {
    if (started++ == 0) hold.wait();
    return "late";
  };
  auto queued = {bridge.host.send("request", request("0", "x")), bridge.host.send("request", request("0", "y"))};
  ASSERT_TRUE(spinUntil([&] { return started.load() == 1; }));
  // Teardown occupies the test's thread, so another one has to open the latch while it runs.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold.count_down();
  });
  bridge.host.teardown();
  releaser.join();
  spinUntil([&] { return std::all_of(queued.begin(), queued.end(), [](auto& s) { return s->has_value(); }); });
  // The second request was still queued when teardown began, and it too gets the engine's real
  // reply.
  for (const auto& slot : queued) EXPECT_EQ(valueOf(**slot), ChannelValue("late"));
}

}  // namespace
}  // namespace velmor_native_bridge::testing
