// The seven exported functions: each hands over to the process-wide registry and never throws;
// and the stop of back-end assessment and proxy tasks when the library is unloaded.

#include <velmor_ffi/lib/velmor_windows_ffi.h>

#include <velmor_ffi/lib/export_tasks.hpp>
#include <velmor_ffi/lib/frame_lease.hpp>
#include <velmor_ffi/lib/session_registry.hpp>
#include <velmor_ffi/lib/session_request.hpp>
#include <velmor_ffi/lib/worker_canvas_session.hpp>
#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/proxies.hpp>
#include <velmor_runtime/scrub_jobs.hpp>
#include <velmor_runtime/scrub_preview_audio.hpp>
#include <velmor_windows/export_job.hpp>
#include <velmor_windows/offscreen_renderer.hpp>

namespace velmor::ffi {

// The shipped registry: each session's canvas is the worker canvas over its assessment registry,
// with the platform's preview audio over the same assessments, and its exports and renderers go
// through this engine's pipeline.
SessionRegistry& process_session_registry() {
  static auto* registry = new SessionRegistry(
      [](const media::AssessmentRegistryRef& assessments) {
        runtime::CanvasSessionServices services;
        services.audio = runtime::with_audible_scrub(runtime::native_preview_audio(assessments), assessments);
        return std::make_unique<WorkerCanvasSession>(std::move(services), assessments);
      },
      [] {
        auto services = default_session_services();
        services.exports = render_windows::windows_export_pipeline();
        return services;
      });
  return *registry;
}

}  // namespace velmor::ffi

using velmor::ffi::process_session_registry;

namespace {
// The engine is being unloaded: running exports, scrub mixes, assessments and proxy jobs are told to
// stop, and waited for a while, so that no worker runs on into unloaded code or leaves a half-written file.
[[gnu::destructor]] void stop_background_media_work() noexcept {
  try {
    // An export stops within one frame and one audio block; its monitor within one poll after.
    (void)velmor::render_windows::shutdown_exports();
    (void)velmor::ffi::wait_for_export_monitors(std::chrono::seconds(2));
    // Proxy jobs are cancelled first, so none starts another assessment while those stop.
    (void)velmor::media::shutdown_proxy_tasks(std::chrono::milliseconds(0));
    (void)velmor::runtime::shutdown_scrub_jobs();
    (void)velmor::media::shutdown_backend_assessments();
    (void)velmor::media::shutdown_proxy_tasks();
  } catch (...) {}
}
}  // namespace

extern "C" {

uint64_t velmor_session_create(void) noexcept {
  try {
    return process_session_registry().create();
  } catch (...) {
    return 0;
  }
}

void velmor_session_destroy(uint64_t session_id) noexcept {
  try {
    process_session_registry().destroy(session_id);
  } catch (...) {}
}

char* velmor_session_request(uint64_t session_id, const char* request) noexcept {
  try {
    return velmor::ffi::session_request(process_session_registry(), session_id, request);
  } catch (...) {
    return nullptr;
  }
}

void velmor_string_free(char* reply) noexcept { velmor::ffi::free_reply(reply); }

VelmorFrameLease* velmor_frame_acquire(uint64_t session_id) noexcept {
  try {
    return velmor::ffi::acquire_frame(process_session_registry(), session_id);
  } catch (...) {
    return nullptr;
  }
}

void velmor_frame_release(VelmorFrameLease* lease) noexcept { velmor::ffi::release_frame(lease); }

int32_t velmor_frame_wait(uint64_t session_id, uint64_t last_generation, uint32_t timeout_ms,
                          uint64_t* generation) noexcept {
  try {
    return velmor::ffi::wait_for_frame(process_session_registry(), session_id, last_generation, timeout_ms, generation);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
