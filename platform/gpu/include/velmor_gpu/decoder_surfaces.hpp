#pragma once
// Decoder surfaces: what a hardware video decoder writes its pictures into. One NV12 texture array
// whose slices are lent out one picture at a time; a slice stays lent while any copy of its hold
// lives and goes back to the free list with the last one. The pool outlives its holds.
//
// Acquire and release take the pool's lock only; they may run on any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <velmor_gpu/device.hpp>

namespace velmor::gpu {

class DecoderSurfacePool;

// One lent slice of the pool's texture.
struct DecoderSurface {
  std::shared_ptr<Texture2D> texture;
  std::uint32_t slice = 0;
  std::shared_ptr<const void> hold;  // the slice returns to the pool when the last copy goes
};

class DecoderSurfacePool : public std::enable_shared_from_this<DecoderSurfacePool> {
 public:
  // An NV12 array of `slices` slices of width × height (both even) on `device`, bound for
  // decoding and shader reads.
  [[nodiscard]] static Result<std::shared_ptr<DecoderSurfacePool>> create(const std::shared_ptr<Device>& device,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t slices);

  // A free slice; E_OUTOFMEMORY when every slice is lent.
  [[nodiscard]] Result<DecoderSurface> acquire();
  [[nodiscard]] std::uint32_t free_slices() const;
  [[nodiscard]] const std::shared_ptr<Texture2D>& texture() const noexcept { return texture_; }

  explicit DecoderSurfacePool(std::shared_ptr<Texture2D> texture);

 private:
  void release(std::uint32_t slice);

  std::shared_ptr<Texture2D> texture_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> free_;  // taken from the back
};

}  // namespace velmor::gpu
