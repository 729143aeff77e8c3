/*
 * Makes shared B8G8R8A8 textures filled with one byte value, wraps them as frame references, and
 * opens a texture again from its shared handle. Both directions use the one device made on first
 * use, and a creation step that fails throws instead of returning an empty frame.
 */
#include "test_frames.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmor::ffi::testing {
namespace {

std::shared_ptr<gpu::Device> test_device() {
  static const auto device = [] {
    auto made = gpu::D3D11CreateDevice(nullptr);
    if (!made) throw std::runtime_error("no test device");
    return *made;
  }();
  return device;
}

}  // namespace

FrameRef make_test_frame(std::uint32_t width, std::uint32_t height, std::uint8_t fill) {
  gpu::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = gpu::Format::B8G8R8A8_UNORM;
  desc.bind_flags = gpu::BIND_RENDER_TARGET | gpu::BIND_SHADER_RESOURCE;
  desc.misc_flags = gpu::RESOURCE_MISC_SHARED;
  auto texture = test_device()->CreateTexture2D(desc);
  if (!texture) throw std::runtime_error("no test texture");
  // Read while `texture` still holds the texture; the frame block below takes it over by move.
  auto handle = (*texture)->GetSharedHandle();
  if (!handle) throw std::runtime_error("no shared handle");
  auto pixels = (*texture)->pixels();
  std::fill(pixels.begin(), pixels.end(), fill);
  return FrameRef::adopt(new graphics::FrameBlock(std::move(*texture), *handle, width, height));
}

std::shared_ptr<gpu::Texture2D> open_test_frame(gpu::SharedHandle handle) {
  auto opened = test_device()->OpenSharedResource(handle);
  if (!opened) return nullptr;
  return std::move(*opened);
}

}  // namespace velmor::ffi::testing
