/*
 * Brings video frames from a texture on the canvas's device into pooled textures that can be drawn
 * as pictures. NV12 frames are converted to BGRA by the video processor; the two BGR formats are
 * copied as they are. A returned CanvasTexture holds its pool entry, and that hold is what keeps
 * the entry from being reused. import_video_texture flushes after each import, while the tracked
 * variant queues a keep-alive and flushes only when its list is full.
 */
#include <velmor_graphics/video_import.hpp>

#include "canvas/windows_error.hpp"

namespace velmor::graphics {
namespace {

bool accepted_format(gpu::Format format) noexcept {
  return format == gpu::Format::B8G8R8A8_UNORM || format == gpu::Format::B8G8R8X8_UNORM || format == gpu::Format::NV12;
}

WinResult<std::shared_ptr<ImportTexture>> create_entry(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                       gpu::Format format) {
  auto texture = canvas.device->CreateTexture2D(
      gpu::TextureDesc{.width = width,
                       .height = height,
                       .format = format,
                       .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET});
  if (!texture) return std::unexpected(windows_error(texture.error()));
  // Alpha is ignored, so imported video draws as opaque whatever the fourth byte holds.
  auto picture = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      *texture, gpu::BitmapProperties{.format = format, .alpha = gpu::AlphaMode::IGNORE});
  if (!picture) return std::unexpected(windows_error(picture.error()));
  auto entry = std::make_shared<ImportTexture>();
  entry->texture = *texture;
  entry->texture_reference = keep_alive(*texture);
  entry->picture = std::move(*picture);
  entry->shader_view = std::move(*texture);
  return entry;
}

// The first free entry of the key, or a new one; E_OUTOFMEMORY when 16 are in use.
WinResult<std::shared_ptr<ImportTexture>> take_entry(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                     gpu::Format format) {
  auto pool = canvas.import_textures.borrow();
  ImportKey key{width, height, static_cast<std::uint32_t>(format)};
  // A new key on a full pool drops all the entries. Those still in use survive through the
  // pictures that hold them, but are no longer found here.
  if (!pool->contains(key) && pool->size() >= kImportPoolKeys) pool->clear();
  auto& entries = (*pool)[key];
  for (const auto& entry : entries) {
    // A count of 1 means that the pool is the sole owner. The copy returned here raises it, so the
    // entry stays taken until the last picture holding it is gone.
    if (entry.use_count() == 1) return entry;
  }
  if (entries.size() >= kImportEntriesPerKey) return std::unexpected(windows_error(com::E_OUTOFMEMORY));
  auto entry = create_entry(canvas, width, height, format);
  if (!entry) return entry;
  entries.push_back(*entry);
  return entry;
}

// Converts one NV12 frame into the entry's texture, reusing a processor cached by frame size.
WinStatus process_nv12(Canvas& canvas, const VideoImport& frame, ImportTexture& entry) {
  gpu::VideoDevice video(canvas.device);
  std::shared_ptr<gpu::VideoProcessorEnumerator> enumerator;
  std::shared_ptr<gpu::VideoProcessor> processor;
  {
    auto cache = canvas.video_processors.borrow();
    auto size = std::pair{frame.width, frame.height};
    if (!cache->contains(size)) {
      if (cache->size() >= kVideoProcessorSizes) cache->clear();
      gpu::VideoContentDesc content{frame.width, frame.height, frame.width, frame.height};
      auto made = video.CreateVideoProcessorEnumerator(content);
      if (!made) return std::unexpected(windows_error(made.error()));
      auto made_processor = video.CreateVideoProcessor(**made, 0);
      if (!made_processor) return std::unexpected(windows_error(made_processor.error()));
      // Stored only after both objects exist, so a failure leaves no half-made pair in the cache.
      cache->emplace(size, std::pair{std::move(*made), std::move(*made_processor)});
    }
    auto found = cache->find(size);
    if (found == cache->end()) return std::unexpected(windows_error(com::E_INVALIDARG));
    // Copies the shared pointers so that both objects outlive the borrow, which ends with this
    // block.
    std::tie(enumerator, processor) = found->second;
  }
  auto input = video.CreateVideoProcessorInputView(frame.texture, *enumerator, frame.array_slice);
  if (!input) return std::unexpected(windows_error(input.error()));
  // The output view belongs to the entry's fixed texture and is made once, whereas the input view
  // depends on the frame's texture and slice and is made per call.
  if (entry.output_view == nullptr) {
    auto output = video.CreateVideoProcessorOutputView(entry.texture, *enumerator);
    if (!output) return std::unexpected(windows_error(output.error()));
    entry.output_view = std::move(*output);
  }
  // One rectangle limits source, destination and target to the visible size. A 1920x1088 texture
  // holding a 1920x1080 frame loses its 8 padding rows this way.
  gpu::Rect rect{0, 0, static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height)};
  processor->SetStreamColorSpace(gpu::VideoColorSpace{frame.bt709, frame.full_range});
  processor->SetStreamSourceRect(rect);
  processor->SetStreamDestRect(rect);
  processor->SetOutputTargetRect(rect);
  if (auto hr = processor->Blt(*entry.output_view, **input); com::failed(hr)) {
    return std::unexpected(windows_error(hr));
  }
  return {};
}

}  // namespace

WinResult<CanvasTexture> blit_with_video_processor(Canvas& canvas, const VideoImport& frame) {
  // Textures cannot be used across devices, so the frame must come from the canvas's own.
  if (frame.texture == nullptr || frame.texture->device_identity() != canvas.device.get()) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  const auto& desc = frame.texture->GetDesc();
  // The texture may be larger than the frame but not smaller. Requiring a single mip level also
  // lets the array slice serve directly as the subresource index in the copy below.
  if (frame.width == 0 || frame.height == 0 || desc.width < frame.width || desc.height < frame.height ||
      desc.mip_levels != 1 || frame.array_slice >= desc.array_size || frame.width > kMaxPictureSide ||
      frame.height > kMaxPictureSide || !accepted_format(desc.format)) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  auto nv12 = desc.format == gpu::Format::NV12;
  // A region copy does not convert, so the entry must have the frame's own format; only NV12 gets
  // a BGRA entry.
  auto entry = take_entry(canvas, frame.width, frame.height, nv12 ? gpu::Format::B8G8R8A8_UNORM : desc.format);
  if (!entry) return std::unexpected(entry.error());
  if (nv12) {
    if (auto done = process_nv12(canvas, frame, **entry); !done) return std::unexpected(done.error());
  } else {
    gpu::Box box{0, 0, 0, frame.width, frame.height, 1};
    canvas.context().CopySubresourceRegion(*(*entry)->texture, 0, 0, 0, 0, *frame.texture, frame.array_slice, &box);
  }
  // Holding the entry itself is what marks it as in use for take_entry.
  return CanvasTexture{(*entry)->picture, {(*entry)->texture_reference, *entry}};
}

WinResult<CanvasTexture> import_video_texture(Canvas& canvas, const VideoImport& frame) {
  auto picture = blit_with_video_processor(canvas, frame);
  if (!picture) return picture;
  if (auto flushed = flush_gpu_callbacks(canvas); !flushed) return std::unexpected(flushed.error());
  return picture;
}

// Queues keep before the blit starts, so it stays in the list even when the blit then fails.
WinResult<CanvasTexture> import_video_texture_tracked(Canvas& canvas, const VideoImport& frame, KeepAlive keep) {
  bool full = false;
  {
    // Only the flag leaves this block; the borrow ends before the flush runs.
    auto list = canvas.keep_alive.borrow();
    full = list->size() >= kKeepAliveLimit;
  }
  if (full) {
    if (auto flushed = flush_gpu_callbacks(canvas); !flushed) return std::unexpected(flushed.error());
  }
  {
    auto list = canvas.keep_alive.borrow();
    list->push_back(std::move(keep));
  }
  return blit_with_video_processor(canvas, frame);
}

}  // namespace velmor::graphics
