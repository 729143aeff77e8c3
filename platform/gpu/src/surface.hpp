#pragma once
// The pixels behind textures. A shared surface lives in a memfd of its own: its handle carries the
// descriptor number, so any module of the process (each with its own copy of this library) can
// map the same pixels, and the module's handle registry lists it for as long as it lives, so
// `OpenSharedResource` finds it from any device.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <velmor_gpu/types.hpp>

namespace velmor::gpu {

class Surface {
 public:
  // Zeroed pixels for `desc`, which the caller has checked; registered when shared.
  static Result<std::shared_ptr<Surface>> create(const TextureDesc& desc);
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface();

  [[nodiscard]] const TextureDesc& desc() const noexcept { return desc_; }
  [[nodiscard]] SharedHandle handle() const noexcept { return handle_; }
  [[nodiscard]] std::uint32_t row_pitch() const noexcept { return row_pitch_; }
  // Rows of one slice: height, plus height / 2 chroma rows for the planar formats.
  [[nodiscard]] std::uint32_t rows() const noexcept { return rows_; }
  [[nodiscard]] std::uint8_t* slice(std::uint32_t index) noexcept {
    if (zero_pending_.load(std::memory_order_acquire)) zero_now();
    return bytes_ + index * slice_bytes_;
  }
  [[nodiscard]] std::size_t slice_bytes() const noexcept { return slice_bytes_; }
  // The caller is about to write every byte of the surface, so a recycled block need not be
  // zeroed first. Called before the write, by the one writer of a surface nobody reads yet.
  void overwrite_all() noexcept { zero_pending_.store(false, std::memory_order_release); }

 private:
  struct Layout {
    std::uint32_t row_pitch;
    std::uint32_t rows;
    std::size_t slice_bytes;
  };
  Surface(const TextureDesc& desc, const Layout& layout);
  void zero_now() noexcept;
  // The memfd form: made here, or mapped from another module's handle.
  static Result<std::shared_ptr<Surface>> create_private(const TextureDesc& desc, const Layout& layout);
  static Result<std::shared_ptr<Surface>> create_shared(const TextureDesc& desc, const Layout& layout);
  friend std::shared_ptr<Surface> map_foreign_surface(SharedHandle handle);

  TextureDesc desc_;
  std::uint32_t row_pitch_;
  std::uint32_t rows_;
  std::size_t slice_bytes_;
  // A fresh block reads as zeros (calloc, or a mapping of its own when large); a large block of a
  // surface that has gone is reused and zeroed on first access, unless it is overwritten whole.
  std::uint8_t* bytes_ = nullptr;
  std::atomic<bool> zero_pending_{false};
  std::mutex zero_mutex_;
  SharedHandle handle_ = 0;
  // Shared surfaces: the header page and the pixels after it, mapped; the descriptor is held only
  // by the surface that made it.
  std::uint8_t* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  int fd_ = -1;
};

// The live surface behind a handle, made by this module or by another one, or null.
[[nodiscard]] std::shared_ptr<Surface> find_shared_surface(SharedHandle handle);

}  // namespace velmor::gpu
