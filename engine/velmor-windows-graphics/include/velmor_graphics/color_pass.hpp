#pragma once
// The colour conversion pass: one compute kernel with three modes, run over 8 × 8 thread groups
// into a new RGBA16F picture, all arithmetic in 32-bit floats.
//   mode 1: P010 Y′CbCr (BT.2020 matrix, full or limited range) to non-linear R′G′B′;
//   mode 2: 16-bit planes reshaped by a Dolby Vision block, to PQ-encoded BT.2020 R′G′B′;
//   mode 0 (and any other value): RGBA in one of six colour spaces to premultiplied sRGB BT.709,
//     with optional extended-Reinhard tone mapping of the brightest channel.

#include <array>
#include <optional>
#include <span>

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

// The pass's constant block (slot 0).
struct ColorParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mode = 0;
  std::uint32_t color = 0;  // mode 0: the input's colour code
  float sourceHeadroom = 0;
  float targetHeadroom = 0;
  float fullRange = 0;  // mode 1: 1.0 full range, 0.0 limited
  float unused = 0;
};
static_assert(sizeof(ColorParams) == 32);

// The Dolby Vision reshaping block (slot 1): 680 floats read by index.
struct DolbyVisionBlock {
  std::array<float, 680> rpu{};
};
static_assert(sizeof(DolbyVisionBlock) == 2720);

// Offsets into the block.
namespace dolby_vision {
inline constexpr std::size_t kReshapedMatrix = 0;     // 3 × 3, row-major, after the offsets
inline constexpr std::size_t kOffsets = 9;            // subtracted from the reshaped components
inline constexpr std::size_t kLinearMatrix = 12;      // 3 × 3, row-major, on linear values
inline constexpr std::size_t kChromaOffset = 21;      // x, y in luma pixels
inline constexpr std::size_t kComponents = 24;        // three components of 218 floats
inline constexpr std::size_t kComponentFloats = 218;  // count, 9 pivots, 8 pieces of 26
inline constexpr std::size_t kPieces = 10;
inline constexpr std::size_t kPieceFloats = 26;
}  // namespace dolby_vision

enum class ColorCode : std::uint32_t {
  rec709 = 0,
  sRGB = 1,
  displayP3 = 2,
  rec2020HLG = 3,
  rec2020PQ = 4,
  linearRec2020 = 5,
};

// Results and intermediates come from the canvas's pools: this many sizes, and textures per size
// (past that, results are new textures the pool does not keep).
inline constexpr PoolLimits kColorPoolLimits{8, 8, PoolFull::unpooled};

// `views`: the luma (or RGBA) view, and for modes 1 and 2 the chroma view.
[[nodiscard]] WinResult<CanvasTexture> run_color_pass(
    Canvas& canvas, std::uint32_t width, std::uint32_t height,
    std::span<const std::shared_ptr<const gpu::ShaderResourceView>> views, std::uint32_t mode, std::uint32_t color,
    float sourceHeadroom, float targetHeadroom, bool fullRange, const DolbyVisionBlock* dolby_vision);

// Slice `slice` of a P010 decoder texture of this canvas's device, cropped to width × height from
// the top-left; E_INVALIDARG for another format or device, mips, a slice or size out of range.
[[nodiscard]] WinResult<CanvasTexture> import_p010_slice(Canvas& canvas, const std::shared_ptr<gpu::Texture2D>& texture,
                                                         std::uint32_t slice, std::uint32_t width, std::uint32_t height,
                                                         bool fullRange);

// Width × height luma samples and (width / 2) × (height / 2) Cb, Cr pairs (top 10 bits hold the
// code); both sides even, 1..8192, else E_INVALIDARG.
[[nodiscard]] WinResult<CanvasTexture> upload_p010_planes(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint16_t> luma,
                                                          std::span<const std::uint16_t> chroma,
                                                          const DolbyVisionBlock& dolby_vision);

// The picture drawn at the origin into a width × height RGBA16F picture, then converted (mode 0).
[[nodiscard]] WinResult<CanvasTexture> convert_texture_color(Canvas& canvas, const CanvasTexture& picture,
                                                             std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t color, float sourceHeadroom,
                                                             float targetHeadroom);

}  // namespace velmor::graphics
