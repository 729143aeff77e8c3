/*
 * Joins a session registry in this process to the function table that a loopback session calls.
 * Each entry point forwards to the matching ffi function, so requests take the same route as
 * through the C interface. The same registry also serves installedPlan, which lets a test compare
 * what it sent with what the engine holds.
 */
#include "linked_engine.hpp"

#include <idle_canvas_session.hpp>
#include <velmor_ffi/lib/frame_lease.hpp>
#include <velmor_ffi/lib/session_request.hpp>

namespace velmor::execution::test {

LinkedEngine::LinkedEngine()
    : LinkedEngine([](const media::AssessmentRegistryRef&) { return std::make_unique<ffi::IdleCanvasSession>(); }) {}

LinkedEngine::LinkedEngine(ffi::CanvasFactory factory) : registry(std::move(factory)) {}

EngineFunctions LinkedEngine::functions() {
  // The functions keep a bare pointer to the registry, so this object must outlive every copy of
  // them and must not move.
  ffi::SessionRegistry* r = &registry;
  EngineFunctions f;
  f.sessionCreate = [r] { return r->create(); };
  f.sessionDestroy = [r](std::uint64_t id) { r->destroy(id); };
  f.sessionRequest = [r](std::uint64_t id, const char* request) { return ffi::session_request(*r, id, request); };
  f.stringFree = [](char* reply) { ffi::free_reply(reply); };
  f.frameAcquire = [r](std::uint64_t id) { return ffi::acquire_frame(*r, id); };
  f.frameRelease = [](VelmorFrameLease* lease) { ffi::release_frame(lease); };
  f.frameWait = [r](std::uint64_t id, std::uint64_t last, std::uint32_t timeout, std::uint64_t* generation) {
    return ffi::wait_for_frame(*r, id, last, timeout, generation);
  };
  return f;
}

std::optional<playback_contract::PlaybackPlan> LinkedEngine::installedPlan(std::uint64_t session) const {
  const auto entry = registry.find(session);
  if (!entry) return std::nullopt;
  const auto guard = (*entry)->session.lock();
  if (!guard) return std::nullopt;
  // Copied out while the guard is still held, so the caller's plan is unaffected by later
  // installs.
  return (*guard)->installed_plan;
}

}  // namespace velmor::execution::test
