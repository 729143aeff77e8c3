#pragma once
// The window plug-in in process for the UI side's tests: the plug-in host with the real window
// plug-in registered, its app end recorded and installed as the default messenger, a Qt executor
// and a manual frame clock as the process's default.

#include <string>
#include <vector>

#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::native::testing {

struct SentCall {
  std::string channel;
  ui_engine::MethodCall call;
};

// Forwards to the app end and keeps every call the UI side sends.
class RecordingMessenger final : public ui_engine::BinaryMessenger {
 public:
  explicit RecordingMessenger(ui_engine::BinaryMessenger& inner) : inner_(inner) {}
  void Send(const std::string& channel, ui_engine::ChannelBytes message, ui_engine::BinaryReplyHandler reply) override;
  void SetMessageHandler(const std::string& channel, ui_engine::BinaryMessageHandler handler) override {
    inner_.SetMessageHandler(channel, std::move(handler));
  }
  void AddRef() noexcept override { inner_.AddRef(); }
  void Release() noexcept override { inner_.Release(); }
  [[nodiscard]] bool IsAvailable() const noexcept override { return inner_.IsAvailable(); }

  // The calls sent on `channel` (every channel when empty) since they were last taken.
  std::vector<SentCall> take(const std::string& channel = {});

 private:
  ui_engine::BinaryMessenger& inner_;
  std::vector<SentCall> sent_;
};

class NativeTestHost {
 public:
  // `withPlugin` false leaves the window plug-in out: every call meets a missing handler.
  explicit NativeTestHost(bool withPlugin = true);
  ~NativeTestHost();

  // Ends one frame of the default clock and lets messages and replies run.
  void frame();
  void settle();

  plugin_testing::PluginHost host;
  async_qt::QtExecutor executor;
  RecordingMessenger messenger;
  ui::ManualFrameSource frames;
  ui::FrameClock clock;
};

// "method" or "method <arguments>" of each call, for compact expectations.
[[nodiscard]] std::vector<std::string> describe(const std::vector<SentCall>& calls);
[[nodiscard]] std::string describeValue(const ui_engine::ChannelValue& value);

}  // namespace velmor::native::testing
