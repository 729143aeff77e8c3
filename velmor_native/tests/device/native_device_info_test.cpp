/*
 * Tests NativeDeviceInfo against a messenger whose jobs run on a manual executor. answer installs
 * the platform's reply, read starts a request and drains the executor, and valueOf takes the
 * result out of the finished future. Reading before answer shows the behaviour without a plug-in.
 */
#include <velmor_native/native_device_info.hpp>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_ui_engine/app_channel.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::native {
namespace {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

class NativeDeviceInfoTest : public ::testing::Test {
 protected:
  NativeDeviceInfoTest()
      : messenger(
            ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); })) {}
  ~NativeDeviceInfoTest() override {
    // Shut down first, then drained, so that jobs still queued run while the executor exists.
    messenger->shutdown();
    executor.runUntilIdle();
  }

  void answer(ChannelValue reply) {
    ui_engine::MethodChannel(messenger->platformEnd(), NativeDeviceInfo::channelName)
        .SetMethodCallHandler(
            [reply](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> result) {
              if (call.method == "getApplicationInfo") return result->Success(reply);
              result->NotImplemented();
            });
  }

  async::SharedFuture<ApplicationInfo> read() {
    auto future =
        async::SharedFuture<ApplicationInfo>::from(NativeDeviceInfo(messenger->appEnd()).readApplicationInfo());
    executor.runUntilIdle();
    return future;
  }

  // Takes the result without a coroutine, which works because read has already run the executor
  // until idle; a failed read rethrows its exception here, where EXPECT_THROW catches it.
  static ApplicationInfo valueOf(const async::SharedFuture<ApplicationInfo>& future) {
    auto awaiter = future.operator co_await();
    return awaiter.await_resume();
  }

  // Declared before messenger so that it is built first and is ready for jobs posted during
  // create.
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* messenger;
};

TEST_F(NativeDeviceInfoTest, ReadsTheVersionAndBuildThePlugInGives) {
  answer(ChannelMap{{ChannelValue(std::string("appVersion")), ChannelValue(std::string("0.1.3+4"))},
                    {ChannelValue(std::string("appBuild")), ChannelValue(std::string("4"))}});
  const auto info = valueOf(read());
  EXPECT_EQ(info, (ApplicationInfo{{"appVersion", "0.1.3+4"}, {"appBuild", "4"}}));
}

TEST_F(NativeDeviceInfoTest, TakesANullReplyAsNoInformation) {
  answer(ChannelValue());
  EXPECT_TRUE(valueOf(read()).empty());
}

TEST_F(NativeDeviceInfoTest, FailsWithoutThePlugInOrOnAReplyOfAnotherShape) {
  // Has to come before the first answer, while no handler is set; the two replies after it are a
  // map with an integer value and a bare text.
  EXPECT_THROW((void)valueOf(read()), ui_engine::MissingHandlerException);
  answer(ChannelMap{{ChannelValue(std::string("appBuild")), ChannelValue(std::int32_t{4})}});
  EXPECT_THROW((void)valueOf(read()), DeviceInfoFormatError);
  answer(ChannelValue(std::string("0.1.3")));
  EXPECT_THROW((void)valueOf(read()), DeviceInfoFormatError);
}

}  // namespace
}  // namespace velmor::native
