#pragma once
// Still frames of a plan on demand, away from the preview: a private canvas session loaded with a
// video-only copy of the plan, seeked and read back one frame at a time. One caller at a time.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>

#include <velmor_ffi/lib/export_pipeline.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::render_windows {

using playback_contract::EngineError;

// What a renderer's private session is built with; the live session's own by default.
using RendererSessionServices = std::function<runtime::CanvasSessionServices()>;

class WindowsOffscreenRenderer final : public ffi::OffscreenRenderer {
 public:
  // Checks the plan as the export does, then installs its copy without audio layers. With a
  // cancellation flag the load stops once it is raised. Refusals keep the session's message and
  // code with domain playback; a failed creation leaves no session behind. Each medium is opened
  // when a frame first shows it, so one that cannot be opened fails that frame.
  [[nodiscard]] static std::expected<std::unique_ptr<WindowsOffscreenRenderer>, EngineError> create(
      const playback_contract::PlaybackPlan& plan, std::shared_ptr<std::atomic<bool>> cancel,
      std::shared_ptr<ffi::SharedMediaContext> media, const runtime::CanvasSessionServices& services = {});
  ~WindowsOffscreenRenderer() override;

  // RGBA bytes of the composed frame at `time`, which comes back unchanged; a failure leaves the
  // renderer usable.
  [[nodiscard]] std::expected<ffi::RenderedFrame, EngineError> render_frame(playback_contract::Time time) override;
  // The composed frame at `time` itself, not read back: the caller waits for its completion
  // (`graphics::wait_frame_complete`) before reading its texture, and holds it until done.
  [[nodiscard]] std::expected<runtime::FrameHandle, EngineError> render_composed(playback_contract::Time time);
  void close();

 private:
  WindowsOffscreenRenderer(std::unique_ptr<runtime::CanvasSession> session, playback_contract::Size size,
                           std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<ffi::SharedMediaContext> media);

  std::unique_ptr<runtime::CanvasSession> session_;
  playback_contract::Size size_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<ffi::SharedMediaContext> media_;  // kept alive while the session may read media
};

// One renderer without cancellation flag, one frame, released again.
[[nodiscard]] std::expected<ffi::RenderedFrame, EngineError> render_frame_once(
    std::shared_ptr<ffi::SharedMediaContext> media, const playback_contract::PlaybackPlan& plan,
    playback_contract::Time time, const runtime::CanvasSessionServices& services = {});

// The engine's export pipeline: request checks, renderers and exports, each renderer's private
// session built from `services` (the live session's own when empty).
[[nodiscard]] std::shared_ptr<ffi::ExportPipeline> windows_export_pipeline(RendererSessionServices services = {});

}  // namespace velmor::render_windows
