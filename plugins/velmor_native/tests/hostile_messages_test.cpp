/*
 * Feeds malformed messages to the plug-in's channels and expects a refusal of each, with no
 * visible effect on the window.
 */
#include <gtest/gtest.h>

#include <velmor_native/velmor_native_plugin_c_api.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_plugin_test/random_messages.hpp>

namespace velmor {
namespace {

using namespace ui_engine;

TEST(WindowPluginHostileMessages, TruncatedAndRandomMessagesAreRefusedAndChangeNothing) {
  plugin_testing::PluginHost host;
  VelmorNativePluginCApiRegisterWithRegistrar(&host);
  // Emptied first, so a state found at the end must come from the malformed messages.
  host.take("velmor_native/window");
  // The channel of region "r" gets its handler here; without this the last entry of the table
  // would test a channel nobody serves.
  ASSERT_TRUE(host.call("velmor_native/file_drop", "ensureRegion", ChannelMap{{"id", "r"}}));
  const std::vector<std::pair<std::string, std::vector<std::string>>> channels = {
      {"velmor_native/device_info", {"getApplicationInfo"}},
      {"velmor_native/window", {"configureChrome", "setHeaderInteractive", "minimize", "toggleMaximize", "close"}},
      {"velmor_native/window_controls", {"setHeaderControlRegion"}},
      {"velmor_native/file_drop", {"ensureRegion"}},
      {"velmor_native/file_drop/r", {"setRegion", "release"}},
  };
  // Fixed seeds, 1 for the first channel up to 5 for the last, let a failing run be repeated.
  unsigned seed = 1;
  for (const auto& [channel, methods] : channels) {
    for (const ChannelBytes& message : plugin_testing::truncatedCalls(methods, seed++)) {
      ASSERT_TRUE(host.sendRefused(channel, message)) << channel << " took a message of " << message.size() << " bytes";
    }
  }
  host.settle();
  EXPECT_TRUE(host.take("velmor_native/window").empty()) << "no state was published";
  EXPECT_FALSE(host.top.windowFlags().testFlag(Qt::FramelessWindowHint));
  // Minimize and maximize need no arguments, so a damaged call taken as valid would show here.
  EXPECT_FALSE(host.top.isMinimized() || host.top.isMaximized());
}

}  // namespace
}  // namespace velmor
