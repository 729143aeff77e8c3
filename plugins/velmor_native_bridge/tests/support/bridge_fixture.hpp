#pragma once
// What the bridge's tests run it on: a real messenger and window handles over Qt widgets (a root
// window with the engine's view inside it), a registrar that offers the root window's messages to
// the plug-ins' delegates, and an engine of the test's own behind the seven functions, whose
// frames are real shared textures.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>

#include "engine_api.hpp"
#include "runtime_bridge.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/plugin_registrar.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor_native_bridge::testing {

QApplication& application();
// Runs the Qt loop until `done` or 10 s of real time; false on time-out.
bool spinUntil(const std::function<bool()>& done);
// Runs the Qt loop for `ms` of real time.
void spinFor(int ms);

// The scripted engine: every function the bridge calls, with counters. One per process at a time.
class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  static FakeEngine& current();
  [[nodiscard]] EngineApi api(bool withFrameWait = true) const;

  // Replies: given the handle and request text; nullopt answers null.
  std::function<std::optional<std::string>(std::uint64_t, const std::string&)> reply;
  // A new frame of `session`: `pixels` B8G8R8A8 rows of `width` × `height`, a new generation.
  void publishFrame(std::uint64_t session, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& pixels);
  // A frame of one colour (B, G, R, A).
  void publishSolid(std::uint64_t session, std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> bgra);
  [[nodiscard]] std::uint64_t generation(std::uint64_t session);

  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
  std::atomic<bool> failCreate{false};
  std::atomic<bool> corruptHandles{false};  // leases name handles that open nothing
  std::atomic<int> waiting{0};              // calls of velmor_frame_wait in progress
  std::vector<std::uint64_t> destroyedHandles;

  // The seven functions.
  static std::uint64_t sessionCreate();
  static void sessionDestroy(std::uint64_t handle);
  static char* sessionRequest(std::uint64_t handle, const char* request);
  static void stringFree(char* reply);
  static VelmorFrameLease* frameAcquire(std::uint64_t handle);
  static void frameRelease(VelmorFrameLease* lease);
  static std::int32_t frameWait(std::uint64_t handle, std::uint64_t last, std::uint32_t timeoutMs,
                                std::uint64_t* generation);

 private:
  struct Frame {
    std::shared_ptr<velmor::gpu::Texture2D> texture;
  };
  struct EngineSession {
    std::uint64_t generation = 0;
    std::shared_ptr<velmor::gpu::Texture2D> newest;
    bool closed = false;
  };
  std::shared_ptr<velmor::gpu::Device> device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, EngineSession> sessions_;
  std::uint64_t next_ = 1;
};

// A root window with the view inside it at (0, 0), and a registrar over a real messenger.
class TestHost final : public ui_engine::PluginRegistrar {
 public:
  explicit TestHost(bool withView = true, QSize size = QSize(320, 240));
  ~TestHost() override;

  ui_engine::BinaryMessenger* messenger() noexcept override { return &messenger_->platformEnd(); }
  ui_engine::View* view() noexcept override { return view_.get(); }
  int RegisterTopLevelWindowProcDelegate(ui_engine::TopLevelWindowProcDelegate delegate) override;
  void UnregisterTopLevelWindowProcDelegate(int id) override;
  void AddPlugin(std::unique_ptr<ui_engine::Plugin> plugin) override { plugins_.push_back(std::move(plugin)); }

  // Destroys the plug-ins (the engine's teardown), then the messenger goes.
  void teardown();

  // A call on "velmor_runtime" from the app end, answered through the Qt loop.
  ui_engine::Envelope call(const std::string& method, const ui_engine::ChannelValue& arguments);
  // Sends a call and gives the slot its reply lands in.
  std::shared_ptr<std::optional<ui_engine::Envelope>> send(const std::string& method,
                                                           const ui_engine::ChannelValue& arguments);
  // Listens to a session's event channel; events and error events in arrival order.
  struct Events {
    std::vector<ui_engine::Envelope> received;
  };
  std::shared_ptr<Events> listen(const std::string& sessionId);
  void cancel(const std::string& sessionId);

  [[nodiscard]] QWidget& root() noexcept { return *root_; }
  [[nodiscard]] ui_engine::BinaryMessenger& appMessenger() noexcept { return messenger_->appEnd(); }
  [[nodiscard]] QWidget& viewWidget() noexcept { return *viewWidget_; }
  [[nodiscard]] RuntimeBridge& bridge();
  // Window messages of the root window that a delegate handled, by message number.
  std::map<win32::UINT, int> handled;

 private:
  class TestView;
  std::unique_ptr<QWidget> root_;
  QWidget* viewWidget_ = nullptr;
  std::unique_ptr<ui_engine::View> view_;
  ui_engine::EngineMessenger* messenger_;
  std::map<int, ui_engine::TopLevelWindowProcDelegate> delegates_;
  int nextDelegate_ = 0;
  std::vector<std::unique_ptr<ui_engine::Plugin>> plugins_;
  bool tornDown_ = false;
};

// The reply's value, or the text "error <code>: <message>".
ui_engine::ChannelValue valueOf(const ui_engine::Envelope& reply);
// {"contractVersion": 1}
ui_engine::ChannelValue createArguments();
// The session id of a successful "createSession".
std::string createSession(TestHost& host);

}  // namespace velmor_native_bridge::testing
