/*
 * Creates the Direct3D 11 and Direct2D objects behind a canvas, hands out output frames and pooled
 * textures, draws picture lists and tracks when the GPU has finished. Objects that queued work
 * still reads wait in the canvas's keep_alive list. A flush signals the fence, waits and releases
 * that list; a deferred submit instead moves it into a CompletionRecord stored in the frame's
 * block, released once the fence reaches the record's target. The pool hands a frame out again
 * only when nobody else holds it and its record has passed, so drawing and queueing objects belong
 * between acquire_output_frame and submit_output_frame.
 */
#include <velmor_graphics/canvas.hpp>

#include <algorithm>
#include <mutex>

#include "canvas/windows_error.hpp"
#include <velmor_gpu/pixel_passes.hpp>

namespace velmor::graphics {
namespace {

// Objects the GPU may still read after a failed wait: never destroyed, kept reachable for good.
void abandon(std::vector<KeepAlive> objects) {
  // Both statics are allocated and never deleted, so no destructor at process exit can release the
  // list while the GPU might still read from it. The mutex covers calls from different threads.
  static auto* mutex = new std::mutex;
  static auto* abandoned = new std::vector<KeepAlive>;
  std::lock_guard lock(*mutex);
  for (auto& object : objects) abandoned->push_back(std::move(object));
}

// Releases front to back. clear() alone promises no destruction order, so the handles are reset
// one by one first.
void destroy_in_order(std::vector<KeepAlive>& objects) noexcept {
  for (auto& object : objects) object.reset();
  objects.clear();
}

// The wait is bounded by kGpuWaitLimit: a failed result can mean that the GPU is still working, so
// callers must not release the objects on failure.
HRESULT frame_wait(const CompletionRecord& record) { return record.fence->wait(record.target, kGpuWaitLimit); }

// Settles a record before it is overwritten or destroyed. Without a fence there is nothing to wait
// for, which is also the state this function leaves behind, so a second call does nothing.
void discard(CompletionRecord& record) noexcept {
  if (record.fence == nullptr) {
    destroy_in_order(record.objects);
    return;
  }
  // A Direct3D fence reports UINT64_MAX once its device is removed. No GPU work will run any more,
  // so the objects can go without a wait.
  if (record.fence->GetCompletedValue() == UINT64_MAX) {
    destroy_in_order(record.objects);
  } else if (!record.objects.empty()) {
    // An empty record skips the wait, since nothing depends on its target being reached.
    if (com::succeeded(frame_wait(record))) {
      destroy_in_order(record.objects);
    } else {
      abandon(std::move(record.objects));
      record.objects.clear();
    }
  }
  record.fence.reset();
}

// Swaps the list out under the borrow and returns it, so the objects are destroyed by the caller
// after the borrow has ended.
std::vector<KeepAlive> take_keep_alive(Canvas& canvas) {
  auto list = canvas.keep_alive.borrow();
  return std::exchange(*list, {});
}

}  // namespace

// Whatever this record still guards is settled first, which may block for up to kGpuWaitLimit.
// Clearing the source's objects leaves it nothing to wait for when it is destroyed.
CompletionRecord& CompletionRecord::operator=(CompletionRecord&& other) noexcept {
  if (this == &other) return *this;
  discard(*this);
  objects = std::move(other.objects);
  other.objects.clear();
  fence = std::move(other.fence);
  target = other.target;
  return *this;
}

CompletionRecord::~CompletionRecord() { discard(*this); }

Canvas::~Canvas() {
  bool pending = false;
  {
    // The borrow must end with this block, because flush_gpu_callbacks borrows the same list
    // again.
    auto list = keep_alive.borrow();
    pending = !list->empty();
  }
  if (!pending) return;
  // A successful flush has already released the list. After a failed one the objects are still
  // queued, and their fate depends on the device.
  if (flush_gpu_callbacks(*this)) return;
  auto objects = take_keep_alive(*this);
  // A device that still works may yet read the objects, so they are kept for good; a removed
  // device reads nothing, so they are destroyed.
  if (com::succeeded(device->GetDeviceRemovedReason())) {
    abandon(std::move(objects));
  } else {
    destroy_in_order(objects);
  }
}

// ---- device -----------------------------------------------------------------------------------

WinResult<std::unique_ptr<Canvas>> create_canvas_device(const std::shared_ptr<gpu::Adapter>& adapter) {
  auto device = gpu::D3D11CreateDevice(adapter);
  if (!device) return std::unexpected(windows_error(device.error()));
  auto d2d_device = gpu::D2D1CreateDevice(*device);
  if (!d2d_device) return std::unexpected(windows_error(d2d_device.error()));
  auto d2d_context = (*d2d_device)->CreateDeviceContext();
  if (!d2d_context) return std::unexpected(windows_error(d2d_context.error()));
  auto query = (*device)->CreateQuery();
  if (!query) return std::unexpected(windows_error(query.error()));
  auto fence = (*device)->CreateFence(0);  // no fence: the event query serves instead
  return std::make_unique<Canvas>(std::move(*device), std::move(*d2d_context), std::move(*query),
                                  fence ? std::move(*fence) : nullptr);
}

// Falls back to the default adapter both when no preferred adapter is found and when a canvas
// cannot be created on it.
WinResult<std::unique_ptr<Canvas>> create_preferred_canvas() {
  if (auto adapter = gpu::EnumAdapterByGpuPreference(0)) {
    if (auto canvas = create_canvas_device(*adapter)) return canvas;
  }
  return create_canvas_device(nullptr);
}

WinResult<std::unique_ptr<Canvas>> create_default_canvas() { return create_canvas_device(nullptr); }

// ---- output frames and completion -------------------------------------------------------------

WinResult<CanvasFrame> acquire_output_frame(Canvas& canvas, std::uint32_t width, std::uint32_t height) {
  // At most kSignalsInFlight signals outstanding while completion is deferred.
  if (canvas.deferred_completion && canvas.fence != nullptr && canvas.fence_value > kSignalsInFlight) {
    // Waits for the signal kSignalsInFlight places back: with a limit of 2 and fence_value 5 it
    // waits for 3, leaving 4 and 5 outstanding. The strict comparison above keeps the unsigned
    // subtraction from wrapping.
    if (auto hr = canvas.fence->wait(canvas.fence_value - kSignalsInFlight, kGpuWaitLimit); com::failed(hr)) {
      return std::unexpected(windows_error(hr));
    }
  }
  // The pool holds one size at a time; after a resize the old frames leave it here, while callers
  // that still hold one keep their reference.
  std::erase_if(canvas.frame_pool, [&](const CanvasFrame& frame) {
    return frame.block->width() != width || frame.block->height() != height;
  });
  for (const auto& frame : canvas.frame_pool) {
    // A count of 1 means that the pool is the sole holder; anyone else may still be showing or
    // reading the frame.
    if (frame.block->use_count() != 1) continue;
    // A poll that fails counts as not idle, so the search goes on to the next frame instead of
    // returning the error.
    auto idle = poll_gpu_fence(*frame.block);
    if (idle && *idle) return frame;
  }
  // A full pool with no idle frame fails at once rather than waiting for one.
  if (canvas.frame_pool.size() >= kFramePoolLimit) return std::unexpected(windows_error(com::E_OUTOFMEMORY));

  // The shared flag is what allows GetSharedHandle below, and the render target binding is what
  // lets Direct2D draw into the texture.
  gpu::TextureDesc desc{.width = width,
                        .height = height,
                        .format = gpu::Format::B8G8R8A8_UNORM,
                        .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET,
                        .misc_flags = gpu::RESOURCE_MISC_SHARED};
  auto texture = canvas.device->CreateTexture2D(desc);
  if (!texture) return std::unexpected(windows_error(texture.error()));
  auto handle = (*texture)->GetSharedHandle();
  if (!handle) return std::unexpected(windows_error(handle.error()));
  auto target = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      *texture, gpu::BitmapProperties{.format = gpu::Format::B8G8R8A8_UNORM,
                                      .alpha = gpu::AlphaMode::PREMULTIPLIED,
                                      .options = gpu::BITMAP_OPTIONS_TARGET | gpu::BITMAP_OPTIONS_CANNOT_DRAW});
  if (!target) return std::unexpected(windows_error(target.error()));
  CanvasFrame frame{FrameBlockRef::adopt(new FrameBlock(*texture, *handle, width, height)), std::move(*target),
                    *texture};
  // The pool and the caller now both refer to the block, so its use count stays above 1 until the
  // caller lets go.
  canvas.frame_pool.push_back(frame);
  return frame;
}

// Without deferred completion or a fence, this blocks until the GPU is done and leaves no record
// in the block, so the frame then polls as idle.
WinStatus submit_output_frame(Canvas& canvas, const CanvasFrame& frame) {
  if (!canvas.deferred_completion || canvas.fence == nullptr) return flush_gpu_callbacks(canvas);
  auto value = canvas.fence_value + 1;
  // The signal goes after the frame's drawing in the queue, so reaching the value means the
  // drawing is done. On failure neither fence_value nor the keep_alive list has changed.
  if (auto hr = canvas.context().Signal(canvas.fence, value); com::failed(hr)) {
    return std::unexpected(windows_error(hr));
  }
  canvas.context().Flush();
  canvas.fence_value = value;
  CompletionRecord record(take_keep_alive(canvas), canvas.fence, value);
  auto guard = frame.block->completion().lock();
  if (!guard) return std::unexpected(windows_error(com::E_FAIL));  // the record is discarded: it waits
  **guard = std::move(record);
  return {};
}

// Reports whether the frame's GPU work is finished, without waiting, and releases the kept objects
// when it is. A block with no record counts as finished.
WinResult<bool> poll_gpu_fence(const FrameBlock& block) {
  auto guard = block.completion().lock();
  if (!guard) return std::unexpected(windows_error(com::E_FAIL));
  auto& record = **guard;
  if (!record) return true;
  auto completed = record->fence->GetCompletedValue();
  // UINT64_MAX would pass the comparison below as complete, so the removed device has to be caught
  // first.
  if (completed == UINT64_MAX) return std::unexpected(windows_error(com::DXGI_ERROR_DEVICE_HUNG));
  if (completed < record->target) return false;
  // Emptying the objects first means that the reset below finds nothing to wait for.
  destroy_in_order(record->objects);
  record.reset();
  return true;
}

// Submits the queued work, blocks until the GPU has done it, then releases the keep_alive list. On
// any failure the list stays queued, because the GPU may still read those objects.
WinStatus flush_gpu_callbacks(Canvas& canvas) {
  auto& context = canvas.context();
  if (canvas.fence != nullptr) {
    auto value = canvas.fence_value + 1;
    if (auto hr = context.Signal(canvas.fence, value); com::failed(hr)) return std::unexpected(windows_error(hr));
    context.Flush();
    // Recorded before the wait: the signal is already queued, so even if the wait fails the next
    // one must use a higher value.
    canvas.fence_value = value;
    if (auto hr = canvas.fence->wait(value, kGpuWaitLimit); com::failed(hr)) {
      return std::unexpected(windows_error(hr));
    }
  } else {
    context.End(canvas.event_query);
    context.Flush();
    if (auto hr = context.wait(*canvas.event_query, kGpuWaitLimit); com::failed(hr)) {
      // Asks the query for its own error, which is returned in preference to the wait's when there
      // is one.
      bool done = false;
      auto data = context.GetData(*canvas.event_query, done);
      return std::unexpected(windows_error(com::failed(data) ? data : hr));
    }
  }
  auto objects = take_keep_alive(canvas);
  destroy_in_order(objects);
  return {};
}

// Blocks with the completion lock held, so a poll of the same block from another thread waits too.
// No record means that there is nothing to wait for.
WinStatus wait_frame_complete(const FrameBlock& block) {
  auto guard = block.completion().lock();
  if (!guard) return std::unexpected(windows_error(com::E_FAIL));
  if (auto& record = **guard) {
    if (auto hr = frame_wait(*record); com::failed(hr)) return std::unexpected(windows_error(hr));
    // Destroying the record releases its objects; the fence has already passed, so that does not
    // block again.
    record.reset();
  }
  return {};
}

WinResult<std::vector<std::uint8_t>> read_frame_rgba(const FrameBlock& block) {
  if (auto complete = wait_frame_complete(block); !complete) return std::unexpected(std::move(complete.error()));
  // Once the completion has passed, the pixels are final for as long as the caller holds the block:
  // a frame is redrawn only when the pool holds it alone. So any thread reads them directly.
  const auto& texture = *block.texture();
  std::vector<std::uint8_t> rgba(std::size_t{block.width()} * block.height() * 4);
  const auto* pixels = texture.pixels().data();
  for (std::uint32_t y = 0; y < block.height(); ++y) {
    // The texture's rows are row_pitch bytes apart and may carry padding, while the result is
    // packed at width × 4 bytes a row.
    gpu::swap_red_blue(pixels + std::size_t{y} * texture.row_pitch(), rgba.data() + std::size_t{y} * block.width() * 4,
                       block.width());
  }
  return rgba;
}

// ---- textures and drawing ---------------------------------------------------------------------

namespace {

bool picture_side(std::uint32_t side) noexcept { return side >= 1 && side <= kMaxPictureSide; }

gpu::TextureDesc canvas_texture_desc(std::uint32_t width, std::uint32_t height, std::uint32_t bind_flags) noexcept {
  return gpu::TextureDesc{
      .width = width, .height = height, .format = gpu::Format::R16G16B16A16_FLOAT, .bind_flags = bind_flags};
}

}  // namespace

WinResult<std::shared_ptr<gpu::Texture2D>> create_canvas_texture(Canvas& canvas, std::uint32_t width,
                                                                 std::uint32_t height, std::uint32_t bind_flags) {
  if (!picture_side(width) || !picture_side(height)) return std::unexpected(windows_error(com::E_INVALIDARG));
  auto texture = canvas.device->CreateTexture2D(canvas_texture_desc(width, height, bind_flags));
  if (!texture) return std::unexpected(windows_error(texture.error()));
  return std::move(*texture);
}

WinResult<std::shared_ptr<gpu::Texture2D>> pooled_canvas_texture(Canvas& canvas, TexturePool& pool, std::uint32_t width,
                                                                 std::uint32_t height, std::uint32_t bind_flags,
                                                                 const PoolLimits& limits) {
  if (!picture_side(width) || !picture_side(height)) return std::unexpected(windows_error(com::E_INVALIDARG));
  return pooled_texture(canvas, pool, canvas_texture_desc(width, height, bind_flags), limits);
}

// Returns a pooled texture that nobody else holds, or makes one. The contents of a reused texture
// are whatever was last drawn into it.
WinResult<std::shared_ptr<gpu::Texture2D>> pooled_texture(Canvas& canvas, TexturePool& pool,
                                                          const gpu::TextureDesc& desc, const PoolLimits& limits) {
  // Bind and misc flags are not part of the key, so one pool must be used with one set of flags.
  auto key = TextureKey{desc.width, desc.height, desc.format};
  // A new size arriving at a full pool empties all of it. Textures in use survive through their
  // holders' references but are not reused afterwards.
  if (pool.find(key) == pool.end() && pool.size() >= limits.sizes) pool.clear();
  auto& list = pool[key];
  for (const auto& texture : list) {
    if (texture.use_count() == 1) return texture;
  }
  auto full = list.size() >= limits.per_size;
  if (full && limits.full == PoolFull::fail) return std::unexpected(windows_error(com::E_OUTOFMEMORY));
  auto texture = canvas.device->CreateTexture2D(desc);
  if (!texture) return std::unexpected(windows_error(texture.error()));
  // Beyond the per-size limit, when the limits do not ask for failure, the caller gets a texture
  // that the pool does not remember and that goes with its last holder.
  if (!full) list.push_back(*texture);
  return std::move(*texture);
}

WinResult<std::shared_ptr<gpu::Texture2D>> create_float_render_target(Canvas& canvas, gpu::TextureDesc desc) {
  desc.format = gpu::Format::R16G16B16A16_FLOAT;
  auto texture = canvas.device->CreateTexture2D(desc);
  if (!texture) return std::unexpected(windows_error(texture.error()));
  return std::move(*texture);
}

WinResult<CanvasTexture> wrap_float_target_bitmap(Canvas& canvas, std::shared_ptr<gpu::Texture2D> texture) {
  auto bitmap = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      std::move(texture), gpu::BitmapProperties{.format = gpu::Format::R16G16B16A16_FLOAT,
                                                .alpha = gpu::AlphaMode::PREMULTIPLIED,
                                                .options = gpu::BITMAP_OPTIONS_TARGET});
  if (!bitmap) return std::unexpected(windows_error(bitmap.error()));
  return CanvasTexture{std::move(*bitmap), {}};
}

namespace {

bool is_8bit_bgra(gpu::Format format) noexcept {
  return format == gpu::Format::B8G8R8A8_UNORM || format == gpu::Format::B8G8R8X8_UNORM;
}

// Whether `item` alone covers every pixel of `target` with opaque pixels, pixel for pixel: an
// opaque 8-bit picture of the target's size drawn over at full opacity without any transform. What
// the target was cleared to can then never show.
bool covers_target_opaquely(const BitmapDrawItem& item, const gpu::Bitmap& target, float sx, float sy) {
  if (item.picture.picture == nullptr || item.additive || item.opacity < 1.0f) return false;
  const gpu::Bitmap& picture = *item.picture.picture;
  const auto size = picture.GetPixelSize();
  const auto target_size = target.GetPixelSize();
  const auto& m = item.transform;
  // The scale is included: a 0.5 layer transform drawn with sx = sy = 2 is still pixel for pixel.
  const bool identity =
      m.m11 * sx == 1.0f && m.m22 * sy == 1.0f && m.m12 == 0.0f && m.m21 == 0.0f && m.dx == 0.0f && m.dy == 0.0f;
  const auto whole = [&](const std::optional<gpu::RectF>& rect) {
    return !rect || (rect->left == 0.0f && rect->top == 0.0f && rect->right == float(size.width) &&
                     rect->bottom == float(size.height));
  };
  return identity && whole(item.source) && whole(item.destination) &&
         picture.properties().alpha == gpu::AlphaMode::IGNORE && is_8bit_bgra(picture.texture()->GetDesc().format) &&
         is_8bit_bgra(target.texture()->GetDesc().format) && size.width == target_size.width &&
         size.height == target_size.height;
}

}  // namespace

// Draws the items in order, the first at the bottom. sx and sy scale the finished layout to the
// target, after each item's own transform.
HRESULT draw_bitmap_items(Canvas& canvas, const std::shared_ptr<gpu::Bitmap>& target,
                          std::span<const BitmapDrawItem> items, float clear_alpha, float sx, float sy) {
  auto& context = *canvas.d2d_context;
  context.SetTarget(target);
  context.BeginDraw();
  // A full-frame opaque picture (a plain video layer) overwrites every pixel: no clear under it.
  if (items.empty() || !covers_target_opaquely(items.front(), *target, sx, sy)) {
    context.Clear(gpu::ColorF{0, 0, 0, std::clamp(clear_alpha, 0.0f, 1.0f)});
  }
  for (const auto& item : items) {
    const auto& m = item.transform;
    // Scaling after the transform multiplies everything that feeds x by sx and everything that
    // feeds y by sy, offsets included: dx = 100 at sx = 0.5 lands at 50.
    context.SetTransform(gpu::Matrix3x2F{m.m11 * sx, m.m12 * sy, m.m21 * sx, m.m22 * sy, m.dx * sx, m.dy * sy});
    context.SetPrimitiveBlend(item.additive ? gpu::PrimitiveBlend::ADD : gpu::PrimitiveBlend::SOURCE_OVER);
    context.DrawBitmap(*item.picture.picture, item.destination ? &*item.destination : nullptr, item.opacity,
                       gpu::InterpolationMode::LINEAR, item.source ? &*item.source : nullptr);
  }
  // Direct2D reports drawing errors here rather than from the individual calls, and the target is
  // detached on either outcome so that the context does not keep it.
  auto hr = context.EndDraw();
  context.SetTarget(nullptr);
  return hr;
}

WinResult<CanvasTexture> render_bitmap_items(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                             std::span<const BitmapDrawItem> items, float clear_alpha) {
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  auto bitmap = canvas.d2d_context->CreateBitmap(gpu::SizeU{width, height},
                                                 gpu::BitmapProperties{.format = gpu::Format::B8G8R8A8_UNORM,
                                                                       .alpha = gpu::AlphaMode::PREMULTIPLIED,
                                                                       .options = gpu::BITMAP_OPTIONS_TARGET});
  if (!bitmap) return std::unexpected(windows_error(bitmap.error()));
  if (auto hr = draw_bitmap_items(canvas, *bitmap, items, clear_alpha, 1.0f, 1.0f); com::failed(hr)) {
    return std::unexpected(windows_error(hr));
  }
  return CanvasTexture{std::move(*bitmap), {}};
}

}  // namespace velmor::graphics
