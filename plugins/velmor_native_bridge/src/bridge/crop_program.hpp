#pragma once
// The preview's one shader program and its CPU pass: a triangle that covers the target, whose
// texture coordinate runs from area.xy at the top-left corner to area.xy + area.zw at the
// bottom-right, sampled at pixel centres (bilinear, clamped to the edge texels) and transparent
// black wherever the coordinate leaves [0, 1]. Drawing replaces the target's pixels, or blends
// premultiplied colour over them (ONE, INV_SRC_ALPHA).

#include <cstdint>
#include <expected>
#include <string_view>

#include <velmor_gpu/device.hpp>

namespace velmor_native_bridge {

struct CropArea {
  float x = 0;
  float y = 0;
  float z = 1;
  float w = 1;
  friend bool operator==(const CropArea&, const CropArea&) = default;
};

enum class CropStage : std::uint8_t { vertex, pixel };

struct CropProgram {
  CropStage stage = CropStage::vertex;
};

// The program's source, as the compiler is given it.
extern const std::string_view kPreviewProgram;

// D3DCompile of `kPreviewProgram`: entry "vert" with profile "vs_4_0", or "frag" with "ps_4_0".
// Any other source, entry or profile fails (E_FAIL).
[[nodiscard]] std::expected<CropProgram, velmor::gpu::HRESULT> D3DCompile(std::string_view source,
                                                                          std::string_view entry,
                                                                          std::string_view profile);

// Draws `source` (B8G8R8A8 or R8G8B8A8) over the whole B8G8R8A8 `target` through `area`, on the
// device's band pool.
void DrawCrop(velmor::gpu::DeviceContext& context, const velmor::gpu::Texture2D& target,
              const velmor::gpu::ShaderResourceView& source, const CropArea& area, bool blend);

}  // namespace velmor_native_bridge
