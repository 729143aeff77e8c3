#pragma once
// Vectorised pixel passes shared by the drawing code and the kernels.

#include <cstddef>
#include <cstdint>

namespace velmor::gpu {

// Half-precision values, rounded to nearest even.
[[nodiscard]] float half_to_float(std::uint16_t half) noexcept;
[[nodiscard]] std::uint16_t float_to_half(float value) noexcept;

// `count` values between single and half precision: exact widening, and narrowing rounded to
// nearest even (overflow to infinity, NaN to a quiet NaN), as a float-to-half cast does.
void halves_to_floats(const std::uint16_t* src, float* dst, std::size_t count) noexcept;
void floats_to_halves(const float* src, std::uint16_t* dst, std::size_t count) noexcept;

// `count` values of half precision to 8 bits: clamp to [0, 1], × 255, rounded half up.
void halves_to_unorm8(const std::uint16_t* src, std::uint8_t* dst, std::size_t count) noexcept;

// `pixels` pixels B, G, R, A to R, G, B, A (or back: the swap is its own inverse).
void swap_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) noexcept;

}  // namespace velmor::gpu
