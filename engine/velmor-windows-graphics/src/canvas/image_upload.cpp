/*
 * Uploads packed RGBA pixels into a picture, overwriting an idle cached picture of the same size
 * when there is one and creating a texture otherwise. The cache and its callers share the
 * textures, and the reference count tells which are idle.
 */
#include <velmor_graphics/image_upload.hpp>

#include "canvas/windows_error.hpp"

namespace velmor::graphics {

WinResult<CanvasTexture> upload_rgba_image(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels) {
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      pixels.size() != std::size_t{width} * height * 4) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  auto cache = canvas.images.borrow();
  auto size = std::pair{width, height};
  if (auto found = cache->pictures.find(size); found != cache->pictures.end()) {
    for (const auto& cached : found->second) {
      // A count of 1 means only the cache still holds the texture; overwriting one with more
      // holders would change a picture in use.
      if (cached.keep_alive[0].use_count() != 1) continue;
      if (auto hr = cached.picture->CopyFromMemory(pixels.data(), width * 4); com::failed(hr)) {
        return std::unexpected(windows_error(hr));
      }
      return cached;
    }
  }
  gpu::SubresourceData initial{pixels.data(), width * 4};
  auto texture = canvas.device->CreateTexture2D(
      gpu::TextureDesc{.width = width,
                       .height = height,
                       .format = gpu::Format::R8G8B8A8_UNORM,
                       .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET},
      &initial);
  if (!texture) return std::unexpected(windows_error(texture.error()));
  auto picture = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      *texture, gpu::BitmapProperties{.format = gpu::Format::R8G8B8A8_UNORM, .alpha = gpu::AlphaMode::PREMULTIPLIED});
  if (!picture) return std::unexpected(windows_error(picture.error()));
  CanvasTexture result{std::move(*picture), {keep_alive(std::move(*texture)), nullptr}};

  auto bytes = std::uint64_t{width} * height * 4;
  // Passing either limit empties the whole cache. Pictures still held elsewhere survive through
  // their own references.
  if (bytes + cache->bytes > kImageCacheBytes || cache->pictures.size() >= kImageCacheSizes) {
    cache->pictures.clear();
    cache->bytes = 0;
  }
  // An image larger than the whole budget is returned without being cached, as is one whose size
  // already has a full list.
  if (bytes <= kImageCacheBytes) {
    auto& list = cache->pictures[size];
    if (list.size() < kImageCachePerSize) {
      list.push_back(result);
      cache->bytes += bytes;
    }
  }
  return result;
}

}  // namespace velmor::graphics
