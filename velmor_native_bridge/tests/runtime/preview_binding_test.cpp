/*
 * Checks how the bounds of a native preview become configurePreview calls on the scripted plug-in.
 * The fixture opens a session that reports a native preview, and the tests then send it bounds and
 * run the executor between the steps, which decides when an answer arrives. What was configured is
 * read back from the plug-in's call log, so a size that was skipped shows up as a missing entry.
 */
#include "support/session_fixture.hpp"

namespace velmor::native_bridge::testing {
namespace {

using ui_engine::ChannelMap;

struct PreviewBinding : SessionFixture {
  // Session "5" has to be served before the executor runs the creation, and the attached event
  // follows once it exists. A failed creation gives a null pointer, which the caller can assert
  // on.
  std::shared_ptr<NativeRuntimeSession> openNative() {
    plugin->script("createSession", {ScriptedAnswer::rawReply(channel({{"sessionId", "5"}, {"nativePreview", true}}))});
    plugin->serveSession("5");
    auto out = watch(runtime.createSession(executor));
    executor.runUntilIdle();
    plugin->emit("5", event({{"type", "attached"}}));
    executor.runUntilIdle();
    return out->value ? *out->value : nullptr;
  }
  // Keeps the order of the calls and any repeats, so the tests can count configurations as well as
  // compare them.
  std::vector<WireMap> configured() const {
    std::vector<WireMap> sizes;
    for (const auto& call : plugin->calls()) {
      if (call.operation == "configurePreview") sizes.push_back(call.request["configuration"]["maximumResolution"]);
    }
    return sizes;
  }
  static ChannelMap bounds(int width, int height) {
    return ChannelMap{{"left", 0}, {"top", 0}, {"width", width}, {"height", height}};
  }
};

TEST_F(PreviewBinding, BoundsGoWithTheSessionIdFirstAndConfigureTheClampedSizeOnce) {
  auto session = openNative();
  ASSERT_NE(session, nullptr);
  auto first = watch(session->updateNativePreviewBounds(bounds(9000, 450)));
  executor.runUntilIdle();
  EXPECT_TRUE(first->done) << first->failure;
  // Both 9000 and 9100 are clamped to 8192, so the second size equals the one in force and is not
  // configured again.
  auto again = watch(session->updateNativePreviewBounds(bounds(9100, 450)));
  executor.runUntilIdle();
  EXPECT_TRUE(again->done);
  ASSERT_EQ(configured().size(), 1U);
  EXPECT_EQ(configured()[0], (WireMap{{"width", 8192}, {"height", 450}}));
  // The bounds call comes right after the creation of the session, ahead of the configuration.
  const auto& call = plugin->calls()[1];
  EXPECT_EQ(call.channelMethod, "previewBounds");
  EXPECT_EQ(call.arguments.as<ChannelMap>()->entries().front().first, ui_engine::ChannelValue("sessionId"));
  for (const auto& c : plugin->calls()) {
    if (c.operation != "configurePreview") continue;
    EXPECT_EQ(c.request["configuration"], (WireMap{{"quality", "balanced"},
                                                   {"mediaMode", "automatic"},
                                                   {"maximumResolution", {{"width", 8192}, {"height", 450}}},
                                                   {"positionUpdateFrequency", 30.0},
                                                   {"allowsProxyFallbackToOriginal", true}}));
  }
}

TEST_F(PreviewBinding, SizesThatArriveWhileAConfigurationRunsConfigureOnlyTheNewest) {
  auto session = openNative();
  // Holding the answer keeps the 100 by 100 configuration running while two more sizes arrive.
  plugin->script("configurePreview", {ScriptedAnswer::hold()});
  auto a = watch(session->updateNativePreviewBounds(bounds(100, 100)));
  executor.runUntilIdle();
  ASSERT_EQ(plugin->held("configurePreview"), 1U);
  auto b = watch(session->updateNativePreviewBounds(bounds(200, 200)));
  auto c = watch(session->updateNativePreviewBounds(bounds(300, 300)));
  executor.runUntilIdle();
  plugin->release("configurePreview", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  // The second release answers the call for 300 by 300. The call with 200 by 200 also completes,
  // although its size was passed over.
  plugin->release("configurePreview", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(a->done && b->done && c->done);
  ASSERT_EQ(configured().size(), 2U);
  EXPECT_EQ(configured()[1], (WireMap{{"width", 300}, {"height", 300}}));
}

TEST_F(PreviewBinding, AHideConfiguresNothingAndAFailedConfigurationReachesTheBoundsCall) {
  auto session = openNative();
  // A size of zero hides the preview; the call succeeds without a configuration.
  auto hide = watch(session->updateNativePreviewBounds(bounds(0, 0)));
  executor.runUntilIdle();
  EXPECT_TRUE(hide->done);
  EXPECT_TRUE(configured().empty());
  plugin->script("configurePreview",
                 {ScriptedAnswer::error(
                     {{"code", "invalidState"}, {"message", "busy"}, {"domain", "playback"}, {"retryable", false}})});
  auto failed = watch(session->updateNativePreviewBounds(bounds(64, 48)));
  executor.runUntilIdle();
  EXPECT_TRUE(failed->done);
  EXPECT_FALSE(failed->failure.empty());
  plugin->script("configurePreview", {ScriptedAnswer::value(nullptr)});
  auto retried = watch(session->updateNativePreviewBounds(bounds(64, 48)));
  executor.runUntilIdle();
  EXPECT_TRUE(retried->done && retried->failure.empty());
  EXPECT_EQ(configured().size(), 2U);  // the same size again, as the first one never took
}

}  // namespace
}  // namespace velmor::native_bridge::testing
