#pragma once
// The pixels behind textures. A shared surface is listed in the process-wide handle registry for
// as long as it lives, so `OpenSharedResource` finds it from any device.

#include <cstdint>
#include <cstdlib>
#include <memory>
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
  [[nodiscard]] std::uint8_t* slice(std::uint32_t index) noexcept { return bytes_.get() + index * slice_bytes_; }
  [[nodiscard]] std::size_t slice_bytes() const noexcept { return slice_bytes_; }

 private:
  Surface(const TextureDesc& desc, std::uint32_t row_pitch, std::uint32_t rows, std::size_t slice_bytes);

  TextureDesc desc_;
  std::uint32_t row_pitch_;
  std::uint32_t rows_;
  std::size_t slice_bytes_;
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  // calloc: large surfaces get untouched zero pages until drawn into.
  std::unique_ptr<std::uint8_t[], Free> bytes_;
  SharedHandle handle_ = 0;
};

// The live surface behind a handle, or null.
[[nodiscard]] std::shared_ptr<Surface> find_shared_surface(SharedHandle handle);

}  // namespace velmor::gpu
