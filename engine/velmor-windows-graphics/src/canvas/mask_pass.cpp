/*
 * Applies clip masks and obscure settings to a picture with a compute shader and returns the
 * outcome as a new picture. apply_layer_masks checks its input, draws the picture into a cached
 * intermediate, dispatches the kernel from there into a pooled output texture, and wraps that
 * output as a bitmap. The shader and the intermediates are made on first use and kept in caches on
 * the Canvas. The draw must come before the dispatch, because the intermediate is what the shader
 * gets as its input.
 */
#include <velmor_graphics/mask_pass.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "canvas/windows_error.hpp"
#include "mask_kernel.hpp"

namespace velmor::graphics {
namespace {

// Side of one thread group in pixels; the group counts given to Dispatch are derived from it.
constexpr std::uint32_t kGroup = 8;

// An empty span counts as finite.
bool finite(std::span<const float> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Creates the shader on the first call. A failed creation leaves the cache null, so the next call
// tries again.
WinResult<std::shared_ptr<const gpu::ComputeShader>> mask_shader(Canvas& canvas) {
  auto cache = canvas.mask_shader.borrow();
  if (*cache == nullptr) {
    auto shader = canvas.device->CreateComputeShader(detail::mask_kernel);
    if (!shader) return windows_failure(shader);
    *cache = std::move(*shader);
  }
  return *cache;
}

// Returns one texture and a bitmap over the same surface, so that Direct2D can draw into it and
// the shader can read it without a copy. Calls of equal size share the pair, so its content lasts
// only until the next such call.
WinResult<std::pair<std::shared_ptr<gpu::Texture2D>, std::shared_ptr<gpu::Bitmap>>> intermediate(Canvas& canvas,
                                                                                                 std::uint32_t width,
                                                                                                 std::uint32_t height) {
  auto cache = canvas.mask_intermediates.borrow();
  auto key = std::pair{width, height};
  if (auto found = cache->find(key); found != cache->end()) return found->second;
  // Only a size that is not cached gets here. A full cache is emptied whole; callers hold shared
  // pointers of their own, so a pair still in use outlives the clear.
  if (cache->size() >= kMaskCacheSizes) cache->clear();
  auto texture = canvas.device->CreateTexture2D(
      gpu::TextureDesc{.width = width,
                       .height = height,
                       .format = gpu::Format::B8G8R8A8_UNORM,
                       .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET});
  if (!texture) return windows_failure(texture);
  auto target = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      *texture, gpu::BitmapProperties{.format = gpu::Format::B8G8R8A8_UNORM,
                                      .alpha = gpu::AlphaMode::PREMULTIPLIED,
                                      .options = gpu::BITMAP_OPTIONS_TARGET});
  if (!target) return windows_failure(target);
  return cache->emplace(key, std::pair{std::move(*texture), std::move(*target)}).first->second;
}

}  // namespace

WinResult<CanvasTexture> apply_layer_masks(Canvas& canvas, const CanvasTexture& picture, std::uint32_t width,
                                           std::uint32_t height, std::span<const ClipMaskEntry> masks,
                                           const ObscureParameters& obscuration) {
  // With no masks and the first obscure option below 0.5 the input comes back untouched, before
  // the size checks. The negated comparison also sends a NaN option this way when there are no
  // masks.
  if (masks.empty() && !(obscuration.obscureOptions[0] >= 0.5f)) return picture;
  // The mask count has to be bounded here, since the std::copy into the parameter block checks
  // nothing itself.
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      masks.size() > kMaxClipMasks || !finite(obscuration.obscureBounds) || !finite(obscuration.obscureOptions)) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  for (const auto& m : masks) {
    if (!finite(m.bounds) || !finite(m.options) || !finite(m.operation)) {
      return std::unexpected(windows_error(com::E_INVALIDARG));
    }
  }
  auto shader = mask_shader(canvas);
  if (!shader) return std::unexpected(shader.error());
  auto pair = intermediate(canvas, width, height);
  if (!pair) return std::unexpected(pair.error());
  std::array<BitmapDrawItem, 1> items{BitmapDrawItem{.picture = picture}};
  // Both trailing 1.0f values are the x and y scale, so items land at their own size.
  if (auto hr = draw_bitmap_items(canvas, pair->second, items, 0.0f, 1.0f, 1.0f); com::failed(hr)) {
    return std::unexpected(windows_error(hr));
  }
  // The output needs unordered access for the shader and render target binding for the bitmap made
  // at the end. With PoolFull::fail the pool's error goes back to the caller.
  auto output = pooled_texture(
      canvas, *canvas.mask_outputs.borrow(),
      gpu::TextureDesc{.width = width,
                       .height = height,
                       .format = gpu::Format::R8G8B8A8_UNORM,
                       .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET | gpu::BIND_UNORDERED_ACCESS},
      PoolLimits{kMaskCacheSizes, kMaskOutputsPerSize, PoolFull::fail});
  if (!output) return std::unexpected(output.error());
  auto source_view = canvas.device->CreateShaderResourceView(pair->first);
  if (!source_view) return windows_failure(source_view);
  auto output_view = canvas.device->CreateUnorderedAccessView(*output);
  if (!output_view) return windows_failure(output_view);
  // make_unique value-initializes the block before the fields are filled; count tells the kernel
  // how many mask entries were copied.
  auto params = std::make_unique<MaskParameters>();
  params->width = width;
  params->height = height;
  params->count = static_cast<std::uint32_t>(masks.size());
  std::copy(masks.begin(), masks.end(), params->masks.begin());
  params->obscureBounds = obscuration.obscureBounds;
  params->obscureOptions = obscuration.obscureOptions;
  auto buffer = canvas.device->CreateBuffer(gpu::BufferDesc{.byte_width = sizeof(MaskParameters),
                                                            .usage = gpu::Usage::IMMUTABLE,
                                                            .bind_flags = gpu::BIND_CONSTANT_BUFFER},
                                            params.get());
  if (!buffer) return windows_failure(buffer);

  auto& context = canvas.context();
  context.CSSetShader(*shader);
  std::array<std::shared_ptr<const gpu::Buffer>, 1> constants{std::move(*buffer)};
  context.CSSetConstantBuffers(0, constants);
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 1> views{std::move(*source_view)};
  context.CSSetShaderResources(0, views);
  std::array<std::shared_ptr<const gpu::UnorderedAccessView>, 1> outputs{std::move(*output_view)};
  context.CSSetUnorderedAccessViews(0, outputs);
  // Rounds up so that a partial group still covers the right and bottom edges: a width of 1921
  // gives 1928 / 8 = 241 groups, where plain division would give 240 and miss the last column.
  context.Dispatch((width + kGroup - 1) / kGroup, (height + kGroup - 1) / kGroup, 1);
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 1> no_view{};
  std::array<std::shared_ptr<const gpu::UnorderedAccessView>, 1> no_output{};
  std::array<std::shared_ptr<const gpu::Buffer>, 1> no_constants{};
  // Unbinds everything the pass bound. A texture left bound as shader input or output would
  // conflict with its next use as a render target, which the intermediate meets on the next call
  // of this size.
  context.CSSetShaderResources(0, no_view);
  context.CSSetUnorderedAccessViews(0, no_output);
  context.CSSetConstantBuffers(0, no_constants);
  context.CSSetShader(nullptr);

  auto result = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      *output, gpu::BitmapProperties{.format = gpu::Format::R8G8B8A8_UNORM,
                                     .alpha = gpu::AlphaMode::PREMULTIPLIED,
                                     .options = gpu::BITMAP_OPTIONS_TARGET});
  if (!result) return windows_failure(result);
  return CanvasTexture{std::move(*result), {keep_alive(std::move(*output)), nullptr}};
}

}  // namespace velmor::graphics
