#pragma once
// The DXGI side of Media Foundation: the device manager a decoder is given, and the buffers of
// samples decoded on the GPU (a texture array slice, kept lent while the buffer lives), plus the
// two-dimensional buffers of system-memory video.

#include <cstdint>
#include <memory>
#include <span>

#include <velmor_gpu/decoder_surfaces.hpp>
#include <velmor_gpu/device.hpp>
#include <velmor_media_foundation/core.hpp>

namespace velmor::mf {

// IMFDXGIDeviceManager: shares one Direct3D 11 device with the decoders.
class DXGIDeviceManager : public IUnknown {
 public:
  // The device must come with the token this manager was made with.
  HRESULT ResetDevice(std::shared_ptr<gpu::Device> device, std::uint32_t reset_token);
  // MF_E_NOT_INITIALIZED before the first ResetDevice.
  [[nodiscard]] Result<std::shared_ptr<gpu::Device>> device() const;

 private:
  friend Result<std::shared_ptr<DXGIDeviceManager>> MFCreateDXGIDeviceManager(std::uint32_t& reset_token);
  std::uint32_t token_ = 0;
  std::shared_ptr<gpu::Device> device_;
};
[[nodiscard]] Result<std::shared_ptr<DXGIDeviceManager>> MFCreateDXGIDeviceManager(std::uint32_t& reset_token);

// IMFDXGIBuffer: a decoder surface. Lock is refused: the pixels stay on the device.
class DXGIBuffer final : public MediaBuffer {
 public:
  explicit DXGIBuffer(gpu::DecoderSurface surface) : MediaBuffer(0), surface_(std::move(surface)) {}
  [[nodiscard]] Result<std::shared_ptr<gpu::Texture2D>> GetResource() const;
  [[nodiscard]] std::uint32_t GetSubresourceIndex() const noexcept { return surface_.slice; }
  Result<LockedBuffer> Lock() override { return std::unexpected(com::MF_E_INVALIDREQUEST); }

 private:
  gpu::DecoderSurface surface_;
};

// A surface buffer (MFCreateDXGISurfaceBuffer): a texture's slice handed to the sink writer in
// place, with IMF2DBuffer's Lock2D giving its first row and pitch. Plain Lock is refused: nothing
// is copied out. The texture's content must stay put until the writer is done with the sample.
class DXGISurfaceBuffer final : public MediaBuffer {
 public:
  struct Locked2D {
    std::uint8_t* scanline0 = nullptr;
    std::int32_t pitch = 0;
  };
  DXGISurfaceBuffer(std::shared_ptr<gpu::Texture2D> texture, std::uint32_t subresource) noexcept
      : MediaBuffer(0), texture_(std::move(texture)), subresource_(subresource) {}
  [[nodiscard]] const std::shared_ptr<gpu::Texture2D>& GetResource() const noexcept { return texture_; }
  [[nodiscard]] std::uint32_t GetSubresourceIndex() const noexcept { return subresource_; }
  Result<LockedBuffer> Lock() override { return std::unexpected(com::MF_E_INVALIDREQUEST); }
  [[nodiscard]] Result<Locked2D> Lock2D();
  HRESULT Unlock2D();

 private:
  std::shared_ptr<gpu::Texture2D> texture_;
  std::uint32_t subresource_ = 0;
  bool locked_ = false;
};
// E_INVALIDARG for a null texture or a slice it does not have; bottom-up rows are not offered.
[[nodiscard]] Result<std::shared_ptr<DXGISurfaceBuffer>> MFCreateDXGISurfaceBuffer(
    std::shared_ptr<gpu::Texture2D> texture, std::uint32_t subresource, bool bottom_up_when_linear);

// IMF2DBuffer over system memory: rows of a picture, copied out contiguously.
class Memory2DBuffer final : public MediaBuffer {
 public:
  explicit Memory2DBuffer(std::uint32_t length) : MediaBuffer(length) { (void)SetCurrentLength(length); }
  [[nodiscard]] std::uint32_t GetContiguousLength() const noexcept { return GetCurrentLength(); }
  // E_INVALIDARG when `out` is not exactly the contiguous length.
  HRESULT ContiguousCopyTo(std::span<std::uint8_t> out);
};

}  // namespace velmor::mf
