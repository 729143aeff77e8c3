/*
 * Renders single frames of a playback plan to RGBA pixels off screen and passes export requests on
 * to the export job code. A renderer comes from create, which installs an audio-free copy of the
 * plan in a canvas session of its own; each render_frame then seeks that session, takes its latest
 * frame and reads the pixels back. The pipeline class puts these functions behind the ffi
 * interface and calls its services callback anew for each renderer it makes. Failures travel as
 * std::unexpected, with runtime errors converted to EngineError on the way out.
 */
#include <velmor_windows/offscreen_renderer.hpp>

#include "render_errors.hpp"
#include <velmor_ffi/error_object.hpp>
#include <velmor_media/media_services.hpp>
#include <velmor_playback_contract/media_error.hpp>
#include <velmor_runtime/media_canvas_source.hpp>
#include <velmor_windows/export_job.hpp>
#include <velmor_windows/export_validation.hpp>

namespace velmor::render_windows {
namespace {

using playback_contract::ErrorCode;
using playback_contract::ErrorDomain;

EngineError offscreen_failure(std::string message) {
  return detail::render_error(ErrorCode::failed, std::move(message));
}

class WindowsExportPipeline final : public ffi::ExportPipeline {
 public:
  explicit WindowsExportPipeline(RendererSessionServices services) : services_(std::move(services)) {}

  std::expected<std::unique_ptr<ffi::ExportJob>, EngineError> start_export(
      ffi::ExportRequest request, std::shared_ptr<ffi::SharedMediaContext> media) override {
    // The export gets a copy of the callback itself, not the services it returns, so the pipeline
    // keeps its own for later calls.
    auto started = render_windows::start_export(std::move(media), std::move(request),
                                                ExportServices{.renderer = services_, .link = {}, .audio_written = {}});
    if (!started) return std::unexpected(std::move(started.error()));
    return dispatch_export_job(std::move(*started));
  }
  ffi::RenderAssessment evaluate_render_request(const ffi::ExportRequest& request) override {
    return render_windows::evaluate_render_request(request);
  }
  std::expected<std::unique_ptr<ffi::OffscreenRenderer>, EngineError> prepare_offscreen_renderer(
      std::shared_ptr<ffi::SharedMediaContext> media, const playback_contract::PlaybackPlan& plan) override {
    // The null flag means that nothing can cancel this renderer's seeks.
    auto renderer = WindowsOffscreenRenderer::create(plan, nullptr, std::move(media), session_services());
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    return std::unique_ptr<ffi::OffscreenRenderer>(std::move(*renderer));
  }
  std::expected<ffi::RenderedFrame, EngineError> render_frame_once(std::shared_ptr<ffi::SharedMediaContext> media,
                                                                   const playback_contract::PlaybackPlan& plan,
                                                                   playback_contract::Time time) override {
    return render_windows::render_frame_once(std::move(media), plan, time, session_services());
  }

 private:
  // An empty callback is allowed and gives default services; create fills in a source if that
  // field is unset and the media context has services.
  runtime::CanvasSessionServices session_services() const {
    return services_ ? services_() : runtime::CanvasSessionServices{};
  }
  RendererSessionServices services_;
};

}  // namespace

// cancel may be null and is stored that way. Holding media keeps the shared context alive as long
// as the renderer.
WindowsOffscreenRenderer::WindowsOffscreenRenderer(std::unique_ptr<runtime::CanvasSession> session,
                                                   playback_contract::Size size,
                                                   std::shared_ptr<std::atomic<bool>> cancel,
                                                   std::shared_ptr<ffi::SharedMediaContext> media)
    : session_(std::move(session)), size_(size), cancel_(std::move(cancel)), media_(std::move(media)) {}

WindowsOffscreenRenderer::~WindowsOffscreenRenderer() { close(); }

// session_ stays set afterwards, so after an explicit close the destructor calls the session's
// close a second time.
void WindowsOffscreenRenderer::close() {
  if (session_) session_->close();
}

std::expected<std::unique_ptr<WindowsOffscreenRenderer>, EngineError> WindowsOffscreenRenderer::create(
    const playback_contract::PlaybackPlan& plan, std::shared_ptr<std::atomic<bool>> cancel,
    std::shared_ptr<ffi::SharedMediaContext> media, const runtime::CanvasSessionServices& services) {
  // A value here is the refusal itself. Checking first means a refused plan never costs a session.
  if (auto refused = check_render_plan(plan)) return std::unexpected(std::move(*refused));
  auto video_only = plan;
  video_only.audio_layers.clear();  // the renderer never prepares or plays audio
  // Copied because services is const and the source may have to be filled in below.
  auto own = services;
  // The media are read through the engine session's assessments: a source of its own would
  // assess every medium again for each frame or export.
  if (!own.source && media && media->services) {
    // A source supplied by the caller wins over this one. With neither that nor media services,
    // the source stays unset.
    own.source =
        runtime::media_canvas_source({.open_decoders = {}, .assessments = media->services->assessment_registry});
  }
  auto session = std::make_unique<runtime::CanvasSession>(std::move(own));
  // Installed in the renderer's form also without a caller's flag: one that is never raised.
  auto installed = runtime::renderer_install_plan(*session, video_only,
                                                  cancel ? cancel : std::make_shared<std::atomic<bool>>(false));
  // No renderer exists yet whose destructor would close the session, so the failure path does it.
  if (!installed) {
    session->close();
    return std::unexpected(ffi::engine_error_from_runtime(std::move(installed.error())));
  }
  // The caller's own flag is stored, null or not, rather than the one made for the install;
  // render_composed hands it to every seek.
  return std::unique_ptr<WindowsOffscreenRenderer>(
      new WindowsOffscreenRenderer(std::move(session), plan.render_size, std::move(cancel), std::move(media)));
}

// Relies on the plan that create installed. The seek has to come first, since latest_frame is what
// it leaves behind.
std::expected<runtime::FrameHandle, EngineError> WindowsOffscreenRenderer::render_composed(
    playback_contract::Time time) {
  // The renderer's exact seek composes a one-shot frame; without a flag nothing cancels it.
  if (auto seeked = runtime::renderer_seek(*session_, time, cancel_); !seeked) {
    return std::unexpected(ffi::engine_error_from_runtime(std::move(seeked.error())));
  }
  runtime::FrameHandle frame = session_->latest_frame();
  // An empty handle after a successful seek becomes an error here, which lets render_frame
  // dereference the handle unchecked.
  if (!frame) return std::unexpected(offscreen_failure("No composed frame"));
  return frame;
}

std::expected<ffi::RenderedFrame, EngineError> WindowsOffscreenRenderer::render_frame(playback_contract::Time time) {
  auto composed = render_composed(time);
  if (!composed) return std::unexpected(std::move(composed.error()));
  const runtime::FrameHandle frame = std::move(*composed);
  auto pixels = graphics::read_frame_rgba(*frame);
  if (!pixels) return std::unexpected(offscreen_failure(playback_contract::windows_error_text(pixels.error())));
  // The row stride follows the composed frame, at four bytes a pixel: a width of 320 gives 1280.
  // The width is widened to 64 bits before the multiplication, so the product cannot wrap at 32.
  // width and height come from the plan's render size, and actual_time repeats the requested time.
  return ffi::RenderedFrame{.pixel_format = "rgba8",
                            .pixels = std::move(*pixels),
                            .bytes_per_row = std::uint64_t{frame->width()} * 4,
                            .width = size_.width,
                            .height = size_.height,
                            .actual_time = time};
}

// Builds a session, renders one frame and tears the session down on return. For several frames of
// one plan, keep a renderer from create and call render_frame repeatedly, which saves the repeated
// install.
std::expected<ffi::RenderedFrame, EngineError> render_frame_once(std::shared_ptr<ffi::SharedMediaContext> media,
                                                                 const playback_contract::PlaybackPlan& plan,
                                                                 playback_contract::Time time,
                                                                 const runtime::CanvasSessionServices& services) {
  auto renderer = WindowsOffscreenRenderer::create(plan, nullptr, std::move(media), services);
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  return (*renderer)->render_frame(time);
}

std::shared_ptr<ffi::ExportPipeline> windows_export_pipeline(RendererSessionServices services) {
  return std::make_shared<WindowsExportPipeline>(std::move(services));
}

}  // namespace velmor::render_windows
