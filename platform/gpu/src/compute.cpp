/*
 * Creates the buffers, views and shaders of the compute path, binds them, and runs a shader's
 * kernel on the band pool. The create calls on Device first report a removed device, then check
 * their arguments, and return either a shared object or an error code. The context keeps what is
 * bound in bindings_, which Dispatch passes to the kernel by reference. Shader views give the base
 * pointer and size of the plane they name.
 */
#include <cstring>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_gpu/device.hpp>

namespace velmor::gpu {
namespace {

// A P010 texture's chroma view reads the rows after the luma plane.
bool chroma_of_planar(const ShaderResourceView& view) noexcept {
  return is_planar(view.texture()->GetDesc().format) && view.format() == Format::R16G16_UNORM;
}

}  // namespace

const std::uint8_t* ShaderResourceView::rows() const noexcept {
  const auto* base = texture_->pixels().data();
  // Both planes use one row pitch: in a 1920 x 1080 texture the chroma starts 1080 pitches in.
  if (chroma_of_planar(*this)) base += std::size_t{texture_->GetDesc().height} * texture_->row_pitch();
  return base;
}

std::uint32_t ShaderResourceView::width() const noexcept {
  // Chroma is halved both ways, so a 1920 x 1080 texture gives 960 x 540 two-component texels.
  return chroma_of_planar(*this) ? texture_->GetDesc().width / 2 : texture_->GetDesc().width;
}

std::uint32_t ShaderResourceView::height() const noexcept {
  return chroma_of_planar(*this) ? texture_->GetDesc().height / 2 : texture_->GetDesc().height;
}

Result<std::shared_ptr<Buffer>> Device::CreateBuffer(const BufferDesc& desc, const void* initial) {
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  // Refuses an empty buffer, an immutable one without data, and a constant buffer whose size is no
  // multiple of 16: 20 bytes fail, 32 pass.
  if (desc.byte_width == 0 || (desc.usage == Usage::IMMUTABLE && initial == nullptr) ||
      ((desc.bind_flags & BIND_CONSTANT_BUFFER) != 0 && desc.byte_width % 16 != 0)) {
    return std::unexpected(com::E_INVALIDARG);
  }
  std::vector<std::uint8_t> bytes(desc.byte_width);
  if (initial != nullptr) std::memcpy(bytes.data(), initial, desc.byte_width);
  return std::make_shared<Buffer>(desc, std::move(bytes));
}

Result<std::shared_ptr<ShaderResourceView>> Device::CreateShaderResourceView(std::shared_ptr<Texture2D> texture,
                                                                             Format format) {
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (texture == nullptr || texture->device_identity() != this ||
      (texture->GetDesc().bind_flags & BIND_SHADER_RESOURCE) == 0) {
    return std::unexpected(com::E_INVALIDARG);
  }
  auto own = texture->GetDesc().format;
  // UNKNOWN takes the texture's own format; if that is planar, the plane check below refuses it.
  if (format == Format::UNKNOWN) format = own;
  auto planar_view = own == Format::P010 && (format == Format::R16_UNORM || format == Format::R16G16_UNORM);
  if (format != own && !planar_view) return std::unexpected(com::E_INVALIDARG);
  if (is_planar(format)) return std::unexpected(com::E_INVALIDARG);  // a plane must be named
  return std::make_shared<ShaderResourceView>(std::move(texture), format);
}

Result<std::shared_ptr<UnorderedAccessView>> Device::CreateUnorderedAccessView(std::shared_ptr<Texture2D> texture) {
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (texture == nullptr || texture->device_identity() != this ||
      (texture->GetDesc().bind_flags & BIND_UNORDERED_ACCESS) == 0) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<UnorderedAccessView>(std::move(texture));
}

Result<std::shared_ptr<ComputeShader>> Device::CreateComputeShader(ComputeKernel kernel) {
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (!kernel) return std::unexpected(com::E_INVALIDARG);
  return std::make_shared<ComputeShader>(std::move(kernel));
}

void DeviceContext::CSSetConstantBuffers(std::uint32_t start,
                                         std::span<const std::shared_ptr<const Buffer>> buffers) noexcept {
  // Views or buffers past the last slot are dropped without an error, and slots outside the given
  // range keep their binding.
  for (std::size_t i = 0; i < buffers.size() && start + i < bindings_.constants.size(); ++i) {
    bindings_.constants[start + i] = buffers[i];
  }
}

void DeviceContext::CSSetShaderResources(std::uint32_t start,
                                         std::span<const std::shared_ptr<const ShaderResourceView>> views) noexcept {
  for (std::size_t i = 0; i < views.size() && start + i < bindings_.resources.size(); ++i) {
    bindings_.resources[start + i] = views[i];
  }
}

void DeviceContext::CSSetUnorderedAccessViews(
    std::uint32_t start, std::span<const std::shared_ptr<const UnorderedAccessView>> views) noexcept {
  // There is one output slot, so another start value or an empty span leaves the binding as it
  // was.
  if (start == 0 && !views.empty()) bindings_.output = views[0];
}

void DeviceContext::Dispatch(std::uint32_t groups_x, std::uint32_t groups_y, std::uint32_t groups_z) {
  if (com::failed(device_.GetDeviceRemovedReason()) || shader_ == nullptr) return;
  if (groups_x == 0 || groups_y == 0) return;
  const auto& kernel = shader_->kernel();
  for (std::uint32_t z = 0; z < groups_z; ++z) {
    // Banding goes by rows of groups, so the kernel can run on several threads at once, each with
    // its own begin and end, and must keep its writes within them. run_bands returns after the
    // last band, so z passes do not overlap.
    run_bands(groups_y, [&](std::uint32_t begin, std::uint32_t end) { kernel(bindings_, groups_x, begin, end); });
  }
}

}  // namespace velmor::gpu
