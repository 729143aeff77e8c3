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
    if (slices_ != nullptr && slices_[index].load(std::memory_order_acquire) != kSliceUsed) first_use(index);
    return bytes_ + index * slice_bytes_;
  }
  [[nodiscard]] std::size_t slice_bytes() const noexcept { return slice_bytes_; }
  // The caller is about to write every byte of the surface, so a recycled block need not be
  // zeroed first. Called before the write, by the one writer of a surface nobody reads yet.
  void overwrite_all() noexcept;

 private:
  struct Layout {
    std::uint32_t row_pitch;
    std::uint32_t rows;
    std::size_t slice_bytes;
  };
  Surface(const TextureDesc& desc, const Layout& layout);
  void first_use(std::uint32_t index) noexcept;
  // The memfd form: made here, or mapped from another module's handle.
  static Result<std::shared_ptr<Surface>> create_private(const TextureDesc& desc, const Layout& layout);
  static Result<std::shared_ptr<Surface>> create_shared(const TextureDesc& desc, const Layout& layout);
  friend std::shared_ptr<Surface> map_foreign_surface(SharedHandle handle);

  TextureDesc desc_;
  std::uint32_t row_pitch_;
  std::uint32_t rows_;
  std::size_t slice_bytes_;
  // A fresh block reads as zeros (calloc, or a mapping of its own when large). A large block keeps
  // a state per slice: a slice never reached holds no pages and still reads as zeros, so when the
  // block is reused for a surface of the same layout only the slices its last surface reached are
  // zeroed, each on its first access (unless the surface is overwritten whole). A decoder array
  // lends a few of its slices: the others cost neither pages nor zeroing. Null for a small block.
  static constexpr std::uint8_t kSliceZero = 0;   // reads as zeros, maybe no pages behind it
  static constexpr std::uint8_t kSliceStale = 1;  // another surface's pixels: zeroed on first access
  static constexpr std::uint8_t kSliceUsed = 2;   // reached by this surface
  std::uint8_t* bytes_ = nullptr;
  std::unique_ptr<std::atomic<std::uint8_t>[]> slices_;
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
