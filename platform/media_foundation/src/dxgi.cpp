/*
 * Passes GPU devices and textures through media buffers. A manager hands its one shared device to
 * whoever asks, but only after ResetDevice has been called with the token issued at creation. A
 * surface buffer wraps one subresource of a texture and gives a CPU view of it between Lock2D and
 * Unlock2D.
 */
#include <velmor_media_foundation/dxgi.hpp>

#include <atomic>
#include <cstring>

namespace velmor::mf {

Result<std::shared_ptr<DXGIDeviceManager>> MFCreateDXGIDeviceManager(std::uint32_t& reset_token) {
  static std::atomic<std::uint32_t> next_token{1};
  auto manager = std::make_shared<DXGIDeviceManager>();
  // Tokens count up across the process, so the token of one manager is refused by another's
  // ResetDevice.
  manager->token_ = next_token.fetch_add(1);
  reset_token = manager->token_;
  return manager;
}

HRESULT DXGIDeviceManager::ResetDevice(std::shared_ptr<gpu::Device> device, std::uint32_t reset_token) {
  if (device == nullptr || reset_token != token_) return com::E_INVALIDARG;
  device_ = std::move(device);
  return com::S_OK;
}

Result<std::shared_ptr<gpu::Device>> DXGIDeviceManager::device() const {
  if (device_ == nullptr) return std::unexpected(com::MF_E_NOT_INITIALIZED);
  return device_;
}

Result<std::shared_ptr<gpu::Texture2D>> DXGIBuffer::GetResource() const {
  if (surface_.texture == nullptr) return std::unexpected(com::E_NOINTERFACE);
  return surface_.texture;
}

Result<DXGISurfaceBuffer::Locked2D> DXGISurfaceBuffer::Lock2D() {
  // Locks do not nest: a second Lock2D before Unlock2D fails.
  if (locked_) return std::unexpected(com::MF_E_INVALIDREQUEST);
  locked_ = true;
  return Locked2D{texture_->pixels(subresource_).data(), static_cast<std::int32_t>(texture_->row_pitch())};
}

HRESULT DXGISurfaceBuffer::Unlock2D() {
  if (!locked_) return com::MF_E_INVALIDREQUEST;
  locked_ = false;
  return com::S_OK;
}

Result<std::shared_ptr<DXGISurfaceBuffer>> MFCreateDXGISurfaceBuffer(std::shared_ptr<gpu::Texture2D> texture,
                                                                     std::uint32_t subresource,
                                                                     bool bottom_up_when_linear) {
  // The subresource is checked as an array index: with array_size 4, 0 to 3 pass.
  if (texture == nullptr || bottom_up_when_linear || subresource >= texture->GetDesc().array_size)
    return std::unexpected(com::E_INVALIDARG);
  return std::make_shared<DXGISurfaceBuffer>(std::move(texture), subresource);
}

HRESULT Memory2DBuffer::ContiguousCopyTo(std::span<std::uint8_t> out) {
  // The size must match exactly, so a larger span is refused too.
  if (out.size() != GetCurrentLength()) return com::E_INVALIDARG;
  auto locked = MediaBuffer::Lock();
  if (!locked) return locked.error();
  std::memcpy(out.data(), locked->data, out.size());
  return MediaBuffer::Unlock();
}

}  // namespace velmor::mf
