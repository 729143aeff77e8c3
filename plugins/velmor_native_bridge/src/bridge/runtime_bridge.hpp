#pragma once
// The preview bridge plug-in's state: the "velmor_runtime" channel, the table of engine sessions
// with their event channels and preview windows, the three request lanes and the frame pump.
//
// Threads: the platform thread runs the channel handler, the window-procedure delegate (drains
// of completions, frame messages, the 16 ms preview timer) and teardown; it never waits for the
// engine. Engine requests run on the normal, background and skim workers, one job at a time per
// lane, and hand their replies back as completions, announced by window message 33997 on the root
// window and drained on every preview tick as well. Each session's frame-wake thread blocks in
// `velmor_frame_wait` and posts message 33998 on a new generation.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine_api.hpp"
#include "native_preview_renderer.hpp"
#include <velmor_ui_engine/method_channel.hpp>
#include <velmor_ui_engine/plugin_registrar.hpp>

namespace velmor_native_bridge {

namespace ui_engine = velmor::ui_engine;

inline constexpr win32::UINT kCompletionsMessage = 33997;  // 0x84CD
inline constexpr win32::UINT kFrameReadyMessage = 33998;   // 0x84CE
inline constexpr win32::UINT kPreviewTimerMs = 16;
// The reply that stands for an engine that gave none.
inline constexpr std::string_view kNoNativeResponse = R"({"error":{"code":"failed","message":"No native response"}})";
inline constexpr std::string_view kSnapshotRequest = R"({"contractVersion":1,"method":"snapshot"})";

// Shared by a session and its wait thread.
struct FrameWake {
  std::atomic<bool> stop{false};
  std::atomic<bool> posted{false};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> signalled{0};
};

struct Session {
  std::uint64_t handle = 0;
  bool closed = false;
  bool snapshotPending = false;
  std::uint64_t lastFrameHandle = 0;
  std::uint64_t lastFrameGeneration = 0;
  std::string lastSnapshotText;
  std::int64_t lastSnapshotTime = 0;
  std::unique_ptr<NativePreviewRenderer> renderer;
  std::string failureText;
  std::uint64_t presentedCount = 0;
  std::unique_ptr<ui_engine::EventChannel> eventChannel;
  std::unique_ptr<ui_engine::EventSink> eventSink;
  std::shared_ptr<FrameWake> frameWake;
  std::thread wakeThread;

  ~Session();
};

using Job = std::function<void()>;
using Completion = std::function<void()>;

class RuntimeBridge {
 public:
  RuntimeBridge(ui_engine::PluginRegistrar& registrar, EngineApi engine);
  ~RuntimeBridge();
  RuntimeBridge(const RuntimeBridge&) = delete;
  RuntimeBridge& operator=(const RuntimeBridge&) = delete;

  void HandleMethodCall(const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> result);

  // Lanes.
  void EnqueueJob(Job job, bool background, bool skim);
  void PostCompletion(Completion completion);
  void DrainCompletions();
  [[nodiscard]] std::string RunEngineRequest(std::uint64_t handle, const std::string& request) const;

  // Frames.
  std::optional<win32::LRESULT> WindowProcDelegate(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                                   win32::LPARAM lParam);
  void OnPreviewTimer();
  void PumpSession(Session& session);

  [[nodiscard]] win32::HWND rootWindow() const noexcept { return rootWindow_; }
  // The open session of `handle`, or null.
  [[nodiscard]] std::shared_ptr<Session> session(std::uint64_t handle) const {
    const auto found = sessions_.find(handle);
    return found == sessions_.end() ? nullptr : found->second;
  }
  [[nodiscard]] const EngineApi& engine() const noexcept { return engine_; }

 private:
  enum class Lane : std::uint8_t { normal, background, skim };
  using Result = std::shared_ptr<ui_engine::MethodResult>;

  bool FindPreviewHost();
  std::optional<std::pair<std::string, std::string>> CheckArguments(const ui_engine::MethodCall& call) const;
  void Dispatch(const ui_engine::MethodCall& call, const ui_engine::ChannelMap& arguments, Result result);
  void CreateSession(Result result);
  void CloseSession(Session& session);
  void Close(std::uint64_t handle, Result result);
  void Request(std::uint64_t handle, const ui_engine::ChannelMap& arguments, Result result);
  void PreviewUpdate(const std::string& method, std::uint64_t handle, const ui_engine::ChannelMap& arguments,
                     Result result);
  void ApplyBounds(Session& session, const ui_engine::ChannelMap& arguments, Result& result);
  void ApplyOverlay(Session& session, const ui_engine::ChannelMap& arguments, Result& result);
  ui_engine::ChannelMap Diagnostics(std::uint64_t handle) const;
  void InstallEventChannel(const std::shared_ptr<Session>& session);

  void StartFrameWake(Session& session);
  void RequestSnapshot(const std::shared_ptr<Session>& session);
  void DeliverSnapshot(const std::shared_ptr<Session>& session, const std::string& reply);
  void ScheduleSnapshot(const std::shared_ptr<Session>& session);
  void WorkerLoop(Lane lane);
  // A lane's jobs and the wake of its one worker.
  struct LaneQueue {
    std::deque<Job> jobs;
    std::condition_variable wake;
  };
  LaneQueue& LaneOf(Lane lane);
  void Teardown();

  ui_engine::PluginRegistrar& registrar_;
  ui_engine::MessengerRef messenger_;
  EngineApi engine_;
  win32::HWND rootWindow_ = nullptr;
  int delegateId_ = -1;
  win32::UINT_PTR timerId_ = 0;
  FrameWaitFunction frameWait_ = nullptr;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
  std::mutex mutex_;
  LaneQueue normalLane_;
  LaneQueue backgroundLane_;
  LaneQueue skimLane_;
  std::deque<Completion> completions_;
  bool stopping_ = false;
  std::atomic<bool> posting_{true};  // false once teardown has drained for the last time
  std::thread normalWorker_;
  std::thread backgroundWorker_;
  std::thread skimWorker_;
};

// The plug-in object handed to the registrar.
class VelmorRuntimePlugin final : public ui_engine::Plugin {
 public:
  VelmorRuntimePlugin(ui_engine::PluginRegistrar& registrar, EngineApi engine)
      : bridge_(std::make_unique<RuntimeBridge>(registrar, engine)) {}
  [[nodiscard]] RuntimeBridge& bridge() noexcept { return *bridge_; }

 private:
  std::unique_ptr<RuntimeBridge> bridge_;
};

// Registers a plug-in whose engine functions are `engine` (the registration export gives the
// linked ones) and installs its channel handler.
void RegisterRuntimePlugin(ui_engine::PluginRegistrar& registrar, EngineApi engine);

}  // namespace velmor_native_bridge
