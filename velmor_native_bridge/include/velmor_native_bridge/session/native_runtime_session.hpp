#pragma once
// The UI's handle on one engine playback session: `VelmorRuntime::createSession` makes it and
// waits (at most 10 s) for the plug-in's "attached" event.
//
// Every call that reaches the engine fails at once with RuntimeException::closed() after `close`
// and otherwise goes through the transport with "sessionId" first. Load, patch, prepare, seek,
// play and the begin and end of skimming run on the session's playback coordinator; pause, skim,
// refresh, export, diagnostics and interactive transforms are sent at once. Pushed snapshots are
// accepted in observation order (a snapshot not newer than the latest is dropped) and published
// on `events` with the event channel's failures. `close` returns the same future on every call
// and sends "close" once. UI thread only; hold the session by its shared_ptr.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <velmor_async/stream.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/session/playback_coordinator.hpp>
#include <velmor_native_bridge/session/runtime_session.hpp>
#include <velmor_native_bridge/session/runtime_session_preview_binding.hpp>

namespace velmor::native_bridge {

enum class SkimmingMode : std::uint8_t { audible, silent };

class RuntimeInteractiveTransform;

class NativeRuntimeSession final : public RuntimeSession,
                                   public PlaybackHost,
                                   public RuntimeSessionPreviewBinding,
                                   public std::enable_shared_from_this<NativeRuntimeSession> {
 public:
  // Sends "createSession" and waits for "attached"; a time-out (AsyncException timeout after
  // 10 s) or an event failure before it closes the half-made session and fails with it.
  [[nodiscard]] static async::Task<std::shared_ptr<NativeRuntimeSession>> create(VelmorRuntime runtime,
                                                                                 async::Executor& executor);

  NativeRuntimeSession(VelmorRuntime runtime, async::Executor& executor, std::string id, bool nativePreview);
  ~NativeRuntimeSession() override;

  [[nodiscard]] const std::string& id() const noexcept override { return id_; }
  [[nodiscard]] bool nativePreview() const noexcept override { return nativePreview_; }
  [[nodiscard]] async::Stream<RuntimeSnapshot> events() const { return events_.stream(); }
  [[nodiscard]] const VelmorRuntime& runtime() const noexcept { return runtime_; }

  async::SharedFuture<> prepareExecution() override;
  async::SharedFuture<std::int64_t> load(const ExecutionPlan& plan) override;
  async::SharedFuture<std::int64_t> applyPatch(const ExecutionPatch& patch) override;
  void cancelPendingExecution() override;

  [[nodiscard]] async::SharedFuture<> seek(MediaTime time);
  // Dropped when a later play or pause comes before its turn.
  [[nodiscard]] async::SharedFuture<> play();
  [[nodiscard]] async::SharedFuture<> pause();
  [[nodiscard]] async::SharedFuture<> beginSkimming(SkimmingMode mode);
  // Latest wins: one "skim" in flight, only the newest pending time sent next; completes with
  // the drain in flight.
  [[nodiscard]] async::SharedFuture<> skim(MediaTime time);
  [[nodiscard]] async::SharedFuture<> endSkimming(MediaTime time);
  [[nodiscard]] async::SharedFuture<std::shared_ptr<RuntimeInteractiveTransform>> beginInteractiveTransform(
      std::int64_t revision);
  // "export" (a C++ keyword, hence the name): the written file's URI. The destination must be a
  // "file" URI (else WireArgumentError "Export needs a file URI", nothing sent).
  [[nodiscard]] async::SharedFuture<std::string> exportMovie(const ExecutionPlan& plan, std::string destination);
  [[nodiscard]] async::SharedFuture<RuntimeSnapshot> refresh();
  [[nodiscard]] async::SharedFuture<WireMap> previewDiagnostics();
  [[nodiscard]] async::SharedFuture<> close();

  // The session call rule: closed, or `operation` with "sessionId" then `parameters`.
  [[nodiscard]] async::Task<std::optional<WireMap>> call(std::string operation,
                                                         WireMap parameters = WireMap::object()) const;

  // RuntimeSessionPreviewBinding.
  [[nodiscard]] async::SharedFuture<> updateNativePreviewBounds(ui_engine::ChannelMap message) override;
  [[nodiscard]] async::SharedFuture<> updateNativePreviewOverlay(ui_engine::ChannelMap message) override;

  // PlaybackHost.
  [[nodiscard]] bool isClosed() const noexcept override { return closed_; }
  [[nodiscard]] const std::optional<RuntimeSnapshot>& latestSnapshot() const noexcept override { return latest_; }
  [[nodiscard]] async::Executor& executor() const noexcept override { return executor_; }
  [[nodiscard]] async::Task<void> recover() override;
  [[nodiscard]] async::Task<RuntimeSnapshot> refreshSnapshot() override;
  void reportSuspended(const std::set<std::string>& suspensions) override;

  // Snapshot acceptance: dropped when closed or not newer than the latest by observation.
  void acceptSnapshot(RuntimeSnapshot snapshot);

 private:
  friend class RuntimeInteractiveTransform;
  struct PreviewSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PreviewSize&, const PreviewSize&) = default;
  };
  struct PreviewSizing {
    std::optional<PreviewSize> configured;
    std::optional<PreviewSize> pending;
    std::optional<async::SharedFuture<>> drain;
  };
  struct Skimming {
    std::optional<MediaTime> pending;
    std::optional<async::SharedFuture<>> drain;
    bool ending = false;
  };

  void attach();
  void onEvent(const WireMap& event);
  void onFailure(std::exception_ptr failure);
  PlaybackCoordinator& coordinator();
  async::SharedFuture<> coordinated(std::string operation, WireMap parameters);
  async::SharedFuture<std::int64_t> planWork(std::string operation, const char* member, WireMap map,
                                             VisualLayerList layers);
  void report(const std::string& operation, std::exception_ptr failure, WireMap context) const;

  static async::Task<void> drainSkims(std::shared_ptr<NativeRuntimeSession> self, async::Completer<> done);
  static async::Task<void> endSkimmingOn(std::shared_ptr<NativeRuntimeSession> self, MediaTime time);
  ui_engine::ChannelMap withSessionId(const ui_engine::ChannelMap& message) const;
  static async::Task<void> previewBoundsOn(std::shared_ptr<NativeRuntimeSession> self, ui_engine::ChannelMap message);
  static async::Task<void> drainPreviewSizes(std::shared_ptr<NativeRuntimeSession> self, async::Completer<> done);
  static async::Task<void> closeOn(std::shared_ptr<NativeRuntimeSession> self, async::Completer<> done);

  VelmorRuntime runtime_;
  async::Executor& executor_;
  std::string id_;
  bool nativePreview_;
  async::StreamController<RuntimeSnapshot> events_{async::StreamMode::broadcast};
  SessionEventSubscription subscription_;
  std::optional<async::Completer<>> attachWait_;
  std::optional<RuntimeSnapshot> latest_;
  std::shared_ptr<PlaybackCoordinator> coordinator_;
  std::shared_ptr<ExecutionCancellation> cancellation_ = std::make_shared<ExecutionCancellation>();
  bool closed_ = false;
  std::optional<async::SharedFuture<>> closing_;
  Skimming skimming_;
  PreviewSizing previewSizing_;
  std::int64_t transformCounter_ = 0;
  std::int64_t playGeneration_ = 0;
};

// Fails with the closed exception when `session` closed, and with the unsupported "Generated
// text is unavailable on this platform" when a layer carries text and the engine does not report
// "plan.generatedText" available; layers without text ask nothing.
[[nodiscard]] async::Task<void> checkGeneratedText(std::shared_ptr<const NativeRuntimeSession> session,
                                                   VisualLayerList layers);

}  // namespace velmor::native_bridge
