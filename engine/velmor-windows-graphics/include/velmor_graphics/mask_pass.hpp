#pragma once
// The mask and obscuration pass: up to 65 shape masks (anti-aliased signed-distance tests combined
// by add, intersect and subtract) and a mosaic or blur of one rectangle, in one compute kernel
// over 8 × 8 groups. The picture is first redrawn into a cached B8G8R8A8 intermediate of its size;
// the result is a pooled R8G8B8A8 premultiplied texture, free again once no picture uses it.

#include <array>
#include <cstddef>
#include <span>

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

inline constexpr std::size_t kMaxClipMasks = 65;
inline constexpr std::size_t kMaskCacheSizes = 16;  // sizes before a cache is emptied
inline constexpr std::size_t kMaskOutputsPerSize = 16;

// One mask (the shader's `ClipMask`). Kinds by options.x: > 3.5 corner clip of the whole picture,
// (2.5, 3.5] rounded rectangle, (1.5, 2.5) ellipse, otherwise rectangle.
struct ClipMaskEntry {
  std::array<float, 4> bounds{};     // centre x, y, width, height (fractions); corner clip: radii
  std::array<float, 4> options{};    // kind, rotation (radians), feather or corner radius, inverted > 0.5
  std::array<float, 4> operation{};  // x: < 0.5 add, < 1.5 intersect, else subtract
};
static_assert(sizeof(ClipMaskEntry) == 48);

struct ObscureParameters {
  std::array<float, 4> obscureBounds{};   // centre x, y, width, height (fractions)
  std::array<float, 4> obscureOptions{};  // enabled ≥ 0.5, style < 1.5 mosaic else blur, strength
};
static_assert(sizeof(ObscureParameters) == 32);

// The kernel's constant block (the shader's `Parameters`).
struct MaskParameters {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t count = 0;
  std::uint32_t reserved = 0;
  std::array<ClipMaskEntry, kMaxClipMasks> masks{};
  std::array<float, 4> obscureBounds{};
  std::array<float, 4> obscureOptions{};
};
static_assert(sizeof(MaskParameters) == 3168);
static_assert(offsetof(MaskParameters, masks) == 16);
static_assert(offsetof(MaskParameters, obscureBounds) == 3136);
static_assert(offsetof(MaskParameters, obscureOptions) == 3152);

// With no masks and obscuration disabled, the picture itself. E_INVALIDARG for a size outside
// 1..8192, more than 65 entries or a non-finite float; E_OUTOFMEMORY when 16 outputs of the size
// are in use.
[[nodiscard]] WinResult<CanvasTexture> apply_layer_masks(Canvas& canvas, const CanvasTexture& picture,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::span<const ClipMaskEntry> masks,
                                                         const ObscureParameters& obscuration);

}  // namespace velmor::graphics
