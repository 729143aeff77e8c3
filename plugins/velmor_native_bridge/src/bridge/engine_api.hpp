#pragma once
// The media engine's functions as the bridge calls them: the six link-time imports and
// `velmor_frame_wait`, which is looked up when the preview host is first found (null when the
// engine does not export it). Tests give functions of their own.

#include <cstdint>

#include <velmor_ffi/lib/velmor_windows_ffi.h>

namespace velmor_native_bridge {

using FrameWaitFunction = std::int32_t (*)(std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t*);

struct EngineApi {
  std::uint64_t (*sessionCreate)() = nullptr;
  void (*sessionDestroy)(std::uint64_t) = nullptr;
  char* (*sessionRequest)(std::uint64_t, const char*) = nullptr;
  void (*stringFree)(char*) = nullptr;
  VelmorFrameLease* (*frameAcquire)(std::uint64_t) = nullptr;
  void (*frameRelease)(VelmorFrameLease*) = nullptr;
  FrameWaitFunction (*findFrameWait)() = nullptr;

  // The engine library this plug-in is linked with.
  [[nodiscard]] static EngineApi linked();
};

}  // namespace velmor_native_bridge
