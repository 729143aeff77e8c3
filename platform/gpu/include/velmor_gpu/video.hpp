#pragma once
// The Direct3D 11 video-processor stand-in: NV12 slices converted to B8G8R8A8 with the stream's
// YCbCr matrix (BT.601 or BT.709) and nominal range (16-235 or 0-255), in 16.16 fixed point on the
// band pool (within one level of the exact conversion; libswscale's accurate full-chroma path wraps
// out-of-range limited-range values, its other paths are off by up to three levels).
//
// An enumerator and a processor are made for one content size; input views name a slice of an
// NV12 texture, output views a B8G8R8A8 texture. `VideoProcessorBlt` converts the stream's source
// rectangle into the output's destination rectangle (same size: one pixel per pixel) at once,
// opaque, with the chroma of each 2 × 2 block shared by its four pixels.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <velmor_gpu/device.hpp>

namespace velmor::gpu {

struct VideoContentDesc {
  std::uint32_t input_width = 0, input_height = 0;
  std::uint32_t output_width = 0, output_height = 0;
};

struct VideoColorSpace {
  bool bt709 = false;      // YCbCr_Matrix: 1 BT.709, 0 BT.601
  bool full_range = true;  // Nominal_Range: 0-255 (true) or 16-235
};

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class VideoProcessorEnumerator {
 public:
  explicit VideoProcessorEnumerator(const VideoContentDesc& desc) noexcept : desc_(desc) {}
  [[nodiscard]] const VideoContentDesc& desc() const noexcept { return desc_; }

 private:
  VideoContentDesc desc_;
};

class VideoProcessorInputView {
 public:
  VideoProcessorInputView(std::shared_ptr<Texture2D> texture, std::uint32_t slice) noexcept
      : texture_(std::move(texture)), slice_(slice) {}
  [[nodiscard]] const Texture2D& texture() const noexcept { return *texture_; }
  [[nodiscard]] std::uint32_t slice() const noexcept { return slice_; }

 private:
  std::shared_ptr<Texture2D> texture_;
  std::uint32_t slice_;
};

class VideoProcessorOutputView {
 public:
  explicit VideoProcessorOutputView(std::shared_ptr<Texture2D> texture) noexcept : texture_(std::move(texture)) {}
  [[nodiscard]] const Texture2D& texture() const noexcept { return *texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

class VideoProcessor {
 public:
  explicit VideoProcessor(const VideoContentDesc& desc) noexcept : desc_(desc) {}

  // Stream 0's settings (the only stream).
  void SetStreamColorSpace(const VideoColorSpace& space) noexcept { stream_space_ = space; }
  void SetStreamSourceRect(const Rect& rect) noexcept { source_ = rect; }
  void SetStreamDestRect(const Rect& rect) noexcept { dest_ = rect; }
  void SetOutputTargetRect(const Rect& rect) noexcept { target_ = rect; }

  // Converts the input view's slice into the output view.
  [[nodiscard]] HRESULT Blt(const VideoProcessorOutputView& output, const VideoProcessorInputView& input);

 private:
  VideoContentDesc desc_;
  VideoColorSpace stream_space_;
  Rect source_, dest_, target_;
};

// ID3D11VideoDevice's creating calls, on one device.
class VideoDevice {
 public:
  explicit VideoDevice(std::shared_ptr<Device> device) noexcept : device_(std::move(device)) {}

  [[nodiscard]] Result<std::shared_ptr<VideoProcessorEnumerator>> CreateVideoProcessorEnumerator(
      const VideoContentDesc& desc);
  [[nodiscard]] Result<std::shared_ptr<VideoProcessor>> CreateVideoProcessor(const VideoProcessorEnumerator& e,
                                                                             std::uint32_t rate_conversion_index);
  [[nodiscard]] Result<std::shared_ptr<VideoProcessorInputView>> CreateVideoProcessorInputView(
      std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator& e, std::uint32_t array_slice);
  [[nodiscard]] Result<std::shared_ptr<VideoProcessorOutputView>> CreateVideoProcessorOutputView(
      std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator& e);

 private:
  std::shared_ptr<Device> device_;
};

}  // namespace velmor::gpu
