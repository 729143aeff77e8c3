#include <atomic>
#include <cstring>
#include <velmor_media_foundation/dxgi.hpp>

namespace velmor::mf {

Result<std::shared_ptr<DXGIDeviceManager>> MFCreateDXGIDeviceManager(std::uint32_t& reset_token) {
  static std::atomic<std::uint32_t> next_token{1};
  auto manager = std::make_shared<DXGIDeviceManager>();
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

HRESULT Memory2DBuffer::ContiguousCopyTo(std::span<std::uint8_t> out) {
  if (out.size() != GetCurrentLength()) return com::E_INVALIDARG;
  auto locked = MediaBuffer::Lock();
  if (!locked) return locked.error();
  std::memcpy(out.data(), locked->data, out.size());
  return MediaBuffer::Unlock();
}

}  // namespace velmor::mf
