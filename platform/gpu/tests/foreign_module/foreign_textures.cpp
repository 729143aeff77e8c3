// A module with its own copy of the graphics library, as the engine and the preview bridge each
// have one: it makes shared textures that the test program opens with its copy.
#include <cstdint>
#include <memory>
#include <vector>

#include <velmor_gpu/device.hpp>

namespace {
std::vector<std::shared_ptr<velmor::gpu::Texture2D>>& textures() {
  static std::vector<std::shared_ptr<velmor::gpu::Texture2D>> list;
  return list;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint64_t foreign_make_texture(std::uint32_t width,
                                                                                     std::uint32_t height,
                                                                                     std::uint8_t fill) {
  auto device = velmor::gpu::D3D11CreateDevice(nullptr);
  if (!device) return 0;
  auto texture = (*device)->CreateTexture2D({.width = width,
                                             .height = height,
                                             .format = velmor::gpu::Format::B8G8R8A8_UNORM,
                                             .bind_flags = velmor::gpu::BIND_RENDER_TARGET,
                                             .misc_flags = velmor::gpu::RESOURCE_MISC_SHARED});
  if (!texture) return 0;
  for (auto& byte : (*texture)->pixels()) byte = fill;
  auto handle = (*texture)->GetSharedHandle();
  textures().push_back(*texture);
  return handle ? *handle : 0;
}

// Writes one byte of the texture made last.
extern "C" __attribute__((visibility("default"))) void foreign_poke(std::size_t offset, std::uint8_t value) {
  textures().back()->pixels()[offset] = value;
}

extern "C" __attribute__((visibility("default"))) void foreign_drop_textures() { textures().clear(); }
