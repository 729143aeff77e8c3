/*
 * Runs one compute shader over one or two input views and hands the result back as a canvas
 * picture. Three entry points prepare the input in their own way: a GPU copy of a P010 slice (mode
 * 1), planes uploaded from memory (mode 2), or a picture drawn into a texture (mode 0). Each then
 * ends in run_color_pass, which binds, dispatches and unbinds. The cached shader, the input and
 * output texture pools and the device context all belong to the canvas and are shared between
 * calls.
 */
#include <velmor_graphics/color_pass.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "canvas/windows_error.hpp"
#include "color_kernel.hpp"
#include <velmor_gpu/pixel_passes.hpp>

namespace velmor::graphics {
namespace {

// Creates the shader on the first call and returns the cached one afterwards. A failed creation
// stores nothing, so the next call tries again.
WinResult<std::shared_ptr<const gpu::ComputeShader>> color_shader(Canvas& canvas) {
  auto cache = canvas.color_shader.borrow();
  if (*cache == nullptr) {
    auto shader = canvas.device->CreateComputeShader(detail::color_kernel);
    if (!shader) return windows_failure(shader);
    *cache = std::move(*shader);
  }
  return *cache;
}

// Copies the raw bytes of data into a new buffer, so the layout of T has to match what the shader
// reads. The buffer is immutable: changed values need a new buffer, which is why each pass builds
// its own.
template <class T>
WinResult<std::shared_ptr<const gpu::Buffer>> constant_buffer(Canvas& canvas, const T& data) {
  auto buffer = canvas.device->CreateBuffer(
      gpu::BufferDesc{.byte_width = sizeof(T), .usage = gpu::Usage::IMMUTABLE, .bind_flags = gpu::BIND_CONSTANT_BUFFER},
      &data);
  if (!buffer) return windows_failure(buffer);
  return std::shared_ptr<const gpu::Buffer>(std::move(*buffer));
}

// Chroma is stored at half size in both directions, so an odd side would leave its last luma
// column or row without chroma: 1919 / 2 gives 959 pairs, enough for 1918 columns. Zero is even
// too, hence the separate lower bound.
bool even_side(std::uint32_t side) noexcept { return side >= 1 && side <= kMaxPictureSide && side % 2 == 0; }

}  // namespace

// Creates everything that can fail before it touches the context, so an early return leaves the
// current bindings as they were. The width and height set both the output size and the dispatch
// size; mode, color and the headrooms go to the shader unchanged.
WinResult<CanvasTexture> run_color_pass(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                        std::span<const std::shared_ptr<const gpu::ShaderResourceView>> views,
                                        std::uint32_t mode, std::uint32_t color, float sourceHeadroom,
                                        float targetHeadroom, bool fullRange, const DolbyVisionBlock* dolby_vision) {
  // Two is also the number of view slots cleared after the dispatch; a higher limit needs a longer
  // no_views array.
  if (views.empty() || views.size() > 2) return std::unexpected(windows_error(com::E_INVALIDARG));
  auto shader = color_shader(canvas);
  if (!shader) return std::unexpected(shader.error());
  // Every pixel is written, so a reused texture needs no clearing.
  auto texture = pooled_canvas_texture(canvas, *canvas.color_outputs.borrow(), width, height,
                                       gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET | gpu::BIND_UNORDERED_ACCESS,
                                       kColorPoolLimits);
  if (!texture) return std::unexpected(texture.error());
  auto output = canvas.device->CreateUnorderedAccessView(*texture);
  if (!output) return windows_failure(output);
  ColorParams params{width, height, mode, color, sourceHeadroom, targetHeadroom, fullRange ? 1.0f : 0.0f, 0.0f};
  auto params_buffer = constant_buffer(canvas, params);
  if (!params_buffer) return std::unexpected(params_buffer.error());
  // Stays null without a Dolby Vision block, and slot 1 is then bound as empty.
  std::shared_ptr<const gpu::Buffer> block_buffer;
  if (dolby_vision != nullptr) {
    auto block = constant_buffer(canvas, *dolby_vision);
    if (!block) return std::unexpected(block.error());
    block_buffer = std::move(*block);
  }

  auto& context = canvas.context();
  context.CSSetShader(*shader);
  std::array<std::shared_ptr<const gpu::Buffer>, 2> constants{*params_buffer, block_buffer};
  context.CSSetConstantBuffers(0, constants);
  context.CSSetShaderResources(0, views);
  std::array<std::shared_ptr<const gpu::UnorderedAccessView>, 1> outputs{*output};
  context.CSSetUnorderedAccessViews(0, outputs);
  // Each group covers 8 by 8 pixels, and rounding up keeps a partial last group: 1920 by 1080
  // gives 240 by 135 groups, while a width of 1921 gives 241.
  context.Dispatch((width + 7) / 8, (height + 7) / 8, 1);
  // Unbinds all that was bound above. The output is read as a picture next and pooled inputs may
  // become draw or copy targets, and a texture can't stay bound for reading while it is written,
  // or the reverse.
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 2> no_views{};
  std::array<std::shared_ptr<const gpu::UnorderedAccessView>, 1> no_output{};
  std::array<std::shared_ptr<const gpu::Buffer>, 2> no_constants{};
  context.CSSetShaderResources(0, no_views);
  context.CSSetUnorderedAccessViews(0, no_output);
  context.CSSetConstantBuffers(0, no_constants);
  context.CSSetShader(nullptr);
  return wrap_float_target_bitmap(canvas, std::move(*texture));
}

// Copies one slice of a texture array into a plain texture that shaders can read, then converts it
// in mode 1. The requested width and height may be smaller than the texture, as with 1080 visible
// rows in a texture of 1088.
WinResult<CanvasTexture> import_p010_slice(Canvas& canvas, const std::shared_ptr<gpu::Texture2D>& texture,
                                           std::uint32_t slice, std::uint32_t width, std::uint32_t height,
                                           bool fullRange) {
  if (texture == nullptr) return std::unexpected(windows_error(com::E_INVALIDARG));
  const auto& desc = texture->GetDesc();
  // A resource works only on the device that made it. The single mip level matters for the copy
  // below, where the slice number serves as the subresource index: slice 3 is subresource 3 with
  // one level, but would be 6 with two.
  if (texture->device_identity() != canvas.device.get() || desc.format != gpu::Format::P010 || desc.mip_levels != 1 ||
      slice >= desc.array_size || width < 1 || width > desc.width || desc.width > kMaxPictureSide || height < 1 ||
      height > desc.height || desc.height > kMaxPictureSide) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  // The copy covers the whole slice, so a reused one needs no clearing.
  auto copy = pooled_texture(canvas, *canvas.color_inputs.borrow(),
                             gpu::TextureDesc{.width = desc.width,
                                              .height = desc.height,
                                              .format = desc.format,
                                              .sample_count = desc.sample_count,
                                              .bind_flags = gpu::BIND_SHADER_RESOURCE},
                             kColorPoolLimits);
  if (!copy) return std::unexpected(copy.error());
  // The null box copies the full slice, both planes included, at the texture's size rather than
  // the requested one.
  canvas.context().CopySubresourceRegion(**copy, 0, 0, 0, 0, *texture, slice, nullptr);
  // The view format picks the plane: R16 reads luma, R16G16 reads the half-size chroma pairs. P010
  // keeps its 10 bits at the high end of each word, so code 940 is stored as 60160 and reads as
  // about 0.918.
  auto luma = canvas.device->CreateShaderResourceView(*copy, gpu::Format::R16_UNORM);
  if (!luma) return windows_failure(luma);
  auto chroma = canvas.device->CreateShaderResourceView(*copy, gpu::Format::R16G16_UNORM);
  if (!chroma) return windows_failure(chroma);
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 2> views{*luma, *chroma};
  return run_color_pass(canvas, width, height, views, 1, 0, 0, 0, fullRange, nullptr);
}

// Takes tightly packed planes with no row padding. Luma has one word per pixel and chroma one pair
// per 2 by 2 block, so 1920 by 1080 needs 2073600 luma words and 1036800 chroma words.
WinResult<CanvasTexture> upload_p010_planes(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint16_t> luma, std::span<const std::uint16_t> chroma,
                                            const DolbyVisionBlock& dolby_vision) {
  auto samples = std::size_t{width} * height;
  if (!even_side(width) || !even_side(height) || luma.size() != samples || chroma.size() != samples / 2) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  auto plane = [&](gpu::Format format, std::uint32_t w, std::uint32_t h,
                   const std::uint16_t* data) -> WinResult<std::shared_ptr<const gpu::ShaderResourceView>> {
    // One pitch fits both planes: luma has width samples of 2 bytes, chroma has width / 2 pairs of
    // 4 bytes. For a width of 1920 both come to 3840 bytes.
    gpu::SubresourceData initial{data, width * 2};
    auto texture = canvas.device->CreateTexture2D(gpu::TextureDesc{.width = w,
                                                                   .height = h,
                                                                   .format = format,
                                                                   .usage = gpu::Usage::IMMUTABLE,
                                                                   .bind_flags = gpu::BIND_SHADER_RESOURCE},
                                                  &initial);
    if (!texture) return windows_failure(texture);
    auto view = canvas.device->CreateShaderResourceView(*texture);
    if (!view) return windows_failure(view);
    return std::shared_ptr<const gpu::ShaderResourceView>(std::move(*view));
  };
  auto luma_view = plane(gpu::Format::R16_UNORM, width, height, luma.data());
  if (!luma_view) return std::unexpected(luma_view.error());
  auto chroma_view = plane(gpu::Format::R16G16_UNORM, width / 2, height / 2, chroma.data());
  if (!chroma_view) return std::unexpected(chroma_view.error());
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 2> views{*luma_view, *chroma_view};
  return run_color_pass(canvas, width, height, views, 2, 0, 0, 0, true, &dolby_vision);
}

// Draws the picture into a pooled texture first, so that the shader reads one plain view whatever
// the picture was made from. This is the only path that forwards a color and headrooms; the others
// pass zeros.
WinResult<CanvasTexture> convert_texture_color(Canvas& canvas, const CanvasTexture& picture, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t color, float sourceHeadroom,
                                               float targetHeadroom) {
  // Cleared by the draw, so a reused one starts transparent.
  auto texture = pooled_canvas_texture(canvas, *canvas.color_inputs.borrow(), width, height,
                                       gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET, kColorPoolLimits);
  if (!texture) return std::unexpected(texture.error());
  // The texture is passed on without being moved, because the shader view below is still made from
  // it.
  auto target = wrap_float_target_bitmap(canvas, *texture);
  if (!target) return std::unexpected(target.error());
  std::array<BitmapDrawItem, 1> items{BitmapDrawItem{.picture = picture}};
  if (auto hr = draw_bitmap_items(canvas, target->picture, items, 0.0f, 1.0f, 1.0f); com::failed(hr)) {
    return std::unexpected(windows_error(hr));
  }
  auto view = canvas.device->CreateShaderResourceView(*texture);
  if (!view) return windows_failure(view);
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 1> views{*view};
  return run_color_pass(canvas, width, height, views, 0, color, sourceHeadroom, targetHeadroom, false, nullptr);
}

}  // namespace velmor::graphics
