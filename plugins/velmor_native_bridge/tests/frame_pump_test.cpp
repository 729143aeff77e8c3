/*
 * Tests how engine frames and snapshots travel through the plug-in to the preview window and the
 * event listeners. Each test registers the plug-in on a test host over a fake engine and opens a
 * session through the channel. It then publishes frames or attaches a listener, and runs the event
 * loop or calls the timer itself. Results come from the diagnostics counters, the host's tally of
 * window messages, the fake engine's lease counts and the events received.
 */
#include <thread>

#include <gtest/gtest.h>

#include "support/bridge_fixture.hpp"

namespace velmor_native_bridge::testing {
namespace {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;
using ui_engine::Envelope;

// `engine` is declared before `host`, so it is destroyed after it and outlasts the host during
// teardown.
struct PumpBridge {
  explicit PumpBridge(bool withFrameWait = true) { RegisterRuntimePlugin(host, engine.api(withFrameWait)); }
  FakeEngine engine;
  TestHost host;

  std::string open(int width = 64, int height = 48) {
    const auto id = createSession(host);
    EXPECT_TRUE(host.call("previewBounds",
                          ChannelMap{{"sessionId", id}, {"left", 8}, {"top", 8}, {"width", width}, {"height", height}})
                    .has_value());
    return id;
  }
  // Gives -1 when the call fails or the key is missing or not an integer, so a spin on an expected
  // count just goes on waiting.
  std::int64_t counter(const std::string& id, const char* key) {
    auto reply = host.call("previewDiagnostics", ChannelMap{{"sessionId", id}});
    const auto* value = reply ? reply->as<ChannelMap>()->find(key) : nullptr;
    return value == nullptr ? -1 : value->integerOr(-1);
  }
};

std::uint64_t handleOf(const std::string& id) { return std::stoull(id); }

TEST(FramePump, GenerationsWhileTheLoopIsBusyCostOneMessageAndOnePresent) {
  PumpBridge bridge;
  const auto id = bridge.open();
  for (int i = 0; i < 3; ++i) {
    bridge.engine.publishSolid(handleOf(id), 4, 4, {0, 0, 255, 255});
    // The loop is not run: the wake thread sees each generation and folds them into one message.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(spinUntil([&] { return bridge.counter(id, "presented") == 1; }));
  // More than two timer ticks of 16 ms, time enough for a surplus message or present to show up.
  spinFor(40);
  EXPECT_EQ(bridge.host.handled[kFrameReadyMessage], 1);
  // All three generations are counted, yet only the newest frame is acquired and presented.
  EXPECT_EQ(bridge.counter(id, "completed"), 3);
  EXPECT_EQ(bridge.counter(id, "presented"), 1);
  EXPECT_EQ(bridge.engine.acquired.load(), 1);
}

TEST(FramePump, WithoutFrameWaitEveryTickPresentsTheNewestFrame) {
  PumpBridge bridge(false);
  const auto id = bridge.open();
  bridge.engine.publishSolid(handleOf(id), 4, 4, {0, 0, 255, 255});
  // Opening and counting may already have presented, so the check is on the difference.
  const auto before = bridge.counter(id, "presented");
  bridge.host.bridge().OnPreviewTimer();
  bridge.host.bridge().OnPreviewTimer();
  // One published frame gives two presents: without the frame wait, a frame already shown is not
  // skipped. No wake thread runs either, so no generation is counted and no message arrives.
  EXPECT_EQ(bridge.counter(id, "presented"), before + 2);
  EXPECT_EQ(bridge.counter(id, "completed"), 0);
  EXPECT_EQ(bridge.host.handled[kFrameReadyMessage], 0);
}

TEST(FramePump, SnapshotsGoOnlyToAListenerAtMostEvery32MsAndAgainToANewOne) {
  PumpBridge bridge;
  std::mutex mutex;
  std::vector<std::int64_t> asked;  // when each snapshot job was queued, steady nanoseconds
  std::shared_ptr<Session> session;
  // Runs on a worker thread, hence the lock. `session` is still null while the session is being
  // opened, but it is read only for snapshot requests, which need a listener.
  bridge.engine.reply = [&](std::uint64_t, const std::string& text) -> std::optional<std::string> {
    if (text == kSnapshotRequest) {
      std::lock_guard lock(mutex);
      asked.push_back(session->lastSnapshotTime);  // not written again until this job's answer
    }
    return R"({"value":{"state":"paused"}})";
  };
  const auto id = bridge.open();
  session = bridge.host.bridge().session(handleOf(id));
  // Five timer ticks without a listener must not ask for a single snapshot.
  spinFor(80);
  EXPECT_TRUE(asked.empty());
  auto events = bridge.host.listen(id);
  ASSERT_TRUE(spinUntil([&] { return events->received.size() >= 2; }));
  spinFor(150);
  ASSERT_GE(asked.size(), 2U);
  // 32 ms is two timer ticks, so requests on neighbouring ticks would be too close together.
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 32'000'000 - 1);
  ASSERT_EQ(events->received.size(), 2U);  // unchanged snapshots are sent once
  EXPECT_EQ(valueOf(events->received[0]), ChannelValue(ChannelMap{{"type", "attached"}}));
  EXPECT_EQ(valueOf(events->received[1]), ChannelValue(R"({"value":{"state":"paused"}})"));

  bridge.host.cancel(id);
  spinFor(40);
  const auto afterCancel = asked.size();
  spinFor(100);
  EXPECT_LE(asked.size(), afterCancel + 1);  // at most the one already in flight
  auto again = bridge.host.listen(id);
  // The text is the same as the last one sent, but the new listener has not seen it, so it must be
  // sent again.
  ASSERT_TRUE(spinUntil([&] { return again->received.size() >= 2; }));
  EXPECT_EQ(valueOf(again->received[1]), ChannelValue(R"({"value":{"state":"paused"}})"));
}

TEST(FramePump, AFailingPresentSendsOneErrorPerFrameAndStaysOnTheSession) {
  PumpBridge bridge;
  const auto id = bridge.open();
  auto events = bridge.host.listen(id);
  const auto failures = [&] {
    std::vector<ui_engine::ChannelError> out;
    for (const auto& e : events->received) {
      if (!e) out.push_back(e.error());
    }
    return out;
  };
  bridge.engine.corruptHandles = true;  // no device can open these frames
  for (std::size_t i = 1; i <= 2; ++i) {
    bridge.engine.publishSolid(handleOf(id), 4, 4, {0, 0, 255, 255});
    // Waiting here keeps the second frame from being folded into the first.
    ASSERT_TRUE(spinUntil([&] { return failures().size() == i; }));
  }
  spinFor(50);
  // A drain's pump can meet a frame before its wake has read the generation, and that frame is
  // tried once more when its message comes: at most twice each.
  ASSERT_GE(failures().size(), 2U);
  ASSERT_LE(failures().size(), 4U);
  for (const auto& failure : failures()) {
    EXPECT_EQ(failure.code, "previewFailed");
    EXPECT_EQ(failure.message, "No GPU can open Velmor preview frame");
  }
  // A present that fails must still give its lease back.
  EXPECT_EQ(bridge.engine.released.load(), bridge.engine.acquired.load());
  // The kept failure text answers a later bounds update, although that call brings no frame of its
  // own.
  auto bounds = bridge.host.call("previewBounds", ChannelMap{{"sessionId", id}, {"width", 10}, {"height", 10}});
  ASSERT_FALSE(bounds.has_value());
  EXPECT_EQ(bounds.error().message, "No GPU can open Velmor preview frame");
}

}  // namespace
}  // namespace velmor_native_bridge::testing
