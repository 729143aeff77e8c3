#include "engine_api.hpp"

#include <dlfcn.h>

namespace velmor_native_bridge {
namespace {

// The already-loaded engine module only: the bridge never loads a library by name itself.
FrameWaitFunction findLinkedFrameWait() {
  void* module = ::dlopen("libvelmor_windows_ffi.so", RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  auto* entry = reinterpret_cast<FrameWaitFunction>(::dlsym(module, "velmor_frame_wait"));
  ::dlclose(module);  // NOLOAD took a reference of its own; the link keeps the module
  return entry;
}

}  // namespace

EngineApi EngineApi::linked() {
  return EngineApi{.sessionCreate = &velmor_session_create,
                   .sessionDestroy = &velmor_session_destroy,
                   .sessionRequest = &velmor_session_request,
                   .stringFree = &velmor_string_free,
                   .frameAcquire = &velmor_frame_acquire,
                   .frameRelease = &velmor_frame_release,
                   .findFrameWait = &findLinkedFrameWait};
}

}  // namespace velmor_native_bridge
