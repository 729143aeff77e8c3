/*
 * Lends out the slices of one NV12 texture array and takes them back without an explicit call.
 * create makes the texture, acquire pops a free slice and ties it to a hold object, and dropping
 * the last copy of that hold calls release. The free list is guarded by mutex_, so surfaces may be
 * dropped on any thread.
 */
#include <velmor_gpu/decoder_surfaces.hpp>

namespace velmor::gpu {

DecoderSurfacePool::DecoderSurfacePool(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {
  const std::uint32_t slices = texture_->GetDesc().array_size;
  // Room for every slice is set aside here, so giving one back needs no allocation.
  free_.reserve(slices);
  // Slice 0 is lent first.
  for (std::uint32_t s = slices; s > 0; --s) free_.push_back(s - 1);
}

Result<std::shared_ptr<DecoderSurfacePool>> DecoderSurfacePool::create(const std::shared_ptr<Device>& device,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t slices) {
  if (device == nullptr || slices == 0) return std::unexpected(com::E_INVALIDARG);
  TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.array_size = slices;
  desc.format = Format::NV12;
  desc.bind_flags = BIND_DECODER | BIND_SHADER_RESOURCE;
  auto texture = device->CreateTexture2D(desc);
  if (!texture) return std::unexpected(texture.error());
  return std::make_shared<DecoderSurfacePool>(std::move(*texture));
}

Result<DecoderSurface> DecoderSurfacePool::acquire() {
  std::uint32_t slice = 0;
  {
    std::lock_guard lock(mutex_);
    // An exhausted pool fails at once rather than waiting for a return.
    if (free_.empty()) return std::unexpected(com::E_OUTOFMEMORY);
    slice = free_.back();
    free_.pop_back();
  }
  auto self = shared_from_this();
  // The deleter captures the pool, so the pool and its texture outlive each lent surface.
  std::shared_ptr<const void> hold(new std::uint32_t(slice), [self](const void* p) {
    const auto* lent = static_cast<const std::uint32_t*>(p);
    self->release(*lent);
    delete lent;
  });
  return DecoderSurface{texture_, slice, std::move(hold)};
}

std::uint32_t DecoderSurfacePool::free_slices() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(free_.size());
}

void DecoderSurfacePool::release(std::uint32_t slice) {
  std::lock_guard lock(mutex_);
  free_.push_back(slice);
}

}  // namespace velmor::gpu
