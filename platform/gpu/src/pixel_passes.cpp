// Compiled once per processor target; each entry point runs the best one the processor has.
#undef HWY_TARGET_INCLUDE
// Names the source that foreach_target.h includes once per target. Each pass compiles the code
// between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE into that target's own namespace, so the
// kernels coexist under the same names.
#define HWY_TARGET_INCLUDE "pixel_passes.cpp"
// clang-format off: these two come first, as foreach_target includes this file again per target
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include <velmor_gpu/pixel_passes.hpp>

#include <bit>

HWY_BEFORE_NAMESPACE();
namespace velmor::gpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Targets below AVX2 have no half-float instructions, and this Highway version's emulation of
// them turns infinity into 65536: those convert with exact integer forms.
#if HWY_TARGET >= HWY_SSE4
constexpr bool kNativeHalves = false;
#else
// Highway gives better targets smaller numbers, so this branch is taken only by targets numbered
// below HWY_SSE4.
constexpr bool kNativeHalves = true;
#endif

void HalvesToFloats(const std::uint16_t* src, float* dst, std::size_t count) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  if constexpr (kNativeHalves) {
    // Stops at the last full vector. The integer loop below then finds fewer than a vector's worth
    // left and does nothing, and the scalar loop finishes.
    for (; i + lanes <= count; i += lanes) {
      hn::StoreU(hn::PromoteTo(df, hn::LoadU(dh, reinterpret_cast<const hwy::float16_t*>(src + i))), df, dst + i);
    }
  }
  // Integer widening: normal values rebias the exponent, subnormal ones scale their integer
  // mantissa.
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint16_t, decltype(df)> d16;
  const hn::RebindToUnsigned<decltype(df)> du;
  const auto magnitude_mask = hn::Set(di, 0x7FFF);
  const auto infinity = hn::Set(di, 0x7C00);
  const auto normal_min = hn::Set(di, 0x0400);
  // The exponent bias goes from 15 to 127. For 1.0, 0x3C00 shifted left by 13 is 0x07800000, and
  // adding 0x38000000 gives 0x3F800000.
  const auto rebias = hn::Set(di, (127 - 15) << 23);
  const auto all_ones_exponent = hn::Set(di, 0x7F800000);
  const auto subnormal_scale = hn::Set(df, 5.9604644775390625e-08f);  // 2^-24
  for (; i + lanes <= count; i += lanes) {
    auto h = hn::BitCast(di, hn::PromoteTo(du, hn::LoadU(d16, src + i)));
    // AndNot inverts its first argument, leaving only bit 15, which moves to bit 31. It is put
    // back last, so negative zero keeps its sign.
    auto sign = hn::ShiftLeft<16>(hn::AndNot(magnitude_mask, h));
    auto em = hn::And(h, magnitude_mask);
    auto shifted = hn::ShiftLeft<13>(em);
    auto normal = hn::Add(shifted, rebias);
    // Forcing the exponent to all ones keeps the mantissa: 0x7C00 becomes 0x7F800000, infinity,
    // and a NaN stays a NaN.
    auto special = hn::Or(shifted, all_ones_exponent);
    auto subnormal = hn::BitCast(di, hn::Mul(hn::ConvertTo(df, em), subnormal_scale));
    auto bits =
        hn::IfThenElse(hn::Lt(em, normal_min), subnormal, hn::IfThenElse(hn::Lt(em, infinity), normal, special));
    hn::StoreU(hn::BitCast(df, hn::Or(bits, sign)), df, dst + i);
  }
  for (; i < count; ++i) dst[i] = half_to_float(src[i]);
}

void FloatsToHalves(const float* src, std::uint16_t* dst, std::size_t count) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  if constexpr (kNativeHalves) {
    for (; i + lanes <= count; i += lanes) {
      hn::StoreU(hn::DemoteTo(dh, hn::LoadU(df, src + i)), dh, reinterpret_cast<hwy::float16_t*>(dst + i));
    }
  }
  // Integer rounding of the float's bits (round to nearest even), so no half-precision hardware
  // is needed: normal results add the rounding bias to the mantissa, subnormal ones round through
  // a float addition of a magic constant.
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint16_t, decltype(df)> d16;
  const auto sign_mask = hn::Set(du, 0x80000000U);
  // Values from 65520 up to this limit still take the normal path, where the rounding carry runs
  // into the exponent and yields 0x7C00, infinity.
  const auto f16_below_max = hn::Set(du, ((127U + 16U) << 23U) - 1U);  // first value that overflows, less 1
  const auto f32_inf = hn::Set(du, 255U << 23U);
  const auto normal_min = hn::Set(du, 113U << 23U);
  // This is 0.5f, whose last mantissa bit is worth 2^-24, exactly one half-precision subnormal
  // step. Adding it makes the float addition do the rounding.
  const auto denorm_magic_u = hn::Set(du, ((127U - 15U) + (23U - 10U) + 1U) << 23U);
  const auto denorm_magic = hn::BitCast(df, denorm_magic_u);
  // Removes 112 from the exponent and adds one less than half of the 13 bits about to be dropped.
  // The unsigned sum wraps on purpose.
  const auto rebias = hn::Set(du, static_cast<std::uint32_t>((15 - 127) * (1 << 23)) + 0xFFFU);
  const auto one = hn::Set(du, 1U);
  for (; i + lanes <= count; i += lanes) {
    auto bits = hn::BitCast(du, hn::LoadU(df, src + i));
    auto sign = hn::And(bits, sign_mask);
    auto magnitude = hn::Xor(bits, sign);
    // Above infinity's bit pattern lie only NaNs, which all become 0x7E00 plus their sign. With
    // the sign bit cleared, signed comparison orders the magnitudes correctly.
    auto big = hn::IfThenElse(hn::RebindMask(du, hn::Gt(hn::BitCast(di, magnitude), hn::BitCast(di, f32_inf))),
                              hn::Set(du, 0x7E00U), hn::Set(du, 0x7C00U));
    // Subtracting the magic's bits leaves the step count: 2^-24 gives 0x3F000001 - 0x3F000000 = 1.
    // Rounding up to 1024 gives 0x0400, the smallest normal half.
    auto small = hn::Sub(hn::BitCast(du, hn::Add(hn::BitCast(df, magnitude), denorm_magic)), denorm_magic_u);
    // Breaks ties to even. A dropped part of 0x1000 plus 0xFFF does not carry, but one more for an
    // odd result makes 0x2000, which does.
    auto odd = hn::And(hn::ShiftRight<13>(magnitude), one);
    auto normal = hn::ShiftRight<13>(hn::Add(hn::Add(magnitude, rebias), odd));
    auto half = hn::IfThenElse(hn::RebindMask(du, hn::Lt(hn::BitCast(di, magnitude), hn::BitCast(di, normal_min))),
                               small, normal);
    half = hn::IfThenElse(hn::RebindMask(du, hn::Gt(hn::BitCast(di, magnitude), hn::BitCast(di, f16_below_max))), big,
                          half);
    half = hn::Or(half, hn::ShiftRight<16>(sign));
    // The narrowing saturates, but no lane exceeds 0xFFFF, so the bits pass unchanged.
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, half)), d16, dst + i);
  }
  for (; i < count; ++i) dst[i] = float_to_half(src[i]);
}

void HalvesToUnorm8(const std::uint16_t* src, std::uint8_t* dst, std::size_t count) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const hn::Rebind<std::int32_t, decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> du8;
  const auto zero = hn::Zero(df);
  const auto one = hn::Set(df, 1.0f);
  const auto scale = hn::Set(df, 255.0f);
  const auto half = hn::Set(df, 0.5f);
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    auto v = hn::PromoteTo(df, hn::LoadU(dh, reinterpret_cast<const hwy::float16_t*>(src + i)));
    // Clamping first keeps the result within 0.5 to 255.5, and the truncating conversion then
    // rounds to nearest: 0.5 becomes 128.0, stored as 128. Infinity ends at 255 even where
    // emulation reads it as 65536.
    v = hn::MulAdd(hn::Min(hn::Max(v, zero), one), scale, half);
    hn::StoreU(hn::DemoteTo(du8, hn::ConvertTo(di, v)), du8, dst + i);
  }
  for (; i < count; ++i) {
    auto v = half_to_float(src[i]);
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN goes to 0
    dst[i] = static_cast<std::uint8_t>(v * 255.0f + 0.5f);
  }
}

// The length is in pixels, not bytes. Source and destination may be the same buffer, as both loops
// read what they need before overwriting it.
void SwapRedBlue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t lanes = hn::Lanes(d8);
  // Per 4-byte pixel: byte 2, 1, 0, 3.
  alignas(16) static constexpr std::uint8_t kOrder[64] = {
      2,  1,  0,  3,  6,  5,  4,  7,  10, 9,  8,  11, 14, 13, 12, 15, 18, 17, 16, 19, 22, 21,
      20, 23, 26, 25, 24, 27, 30, 29, 28, 31, 34, 33, 32, 35, 38, 37, 36, 39, 42, 41, 40, 43,
      46, 45, 44, 47, 50, 49, 48, 51, 54, 53, 52, 55, 58, 57, 56, 59, 62, 61, 60, 63};
  std::size_t bytes = pixels * 4;
  std::size_t i = 0;
  // Vectors of 16 to 64 bytes hold whole pixels, so the scalar loop resumes on a pixel boundary.
  // With other sizes it handles the entire buffer.
  if (lanes <= 64 && lanes >= 16) {
    // TableLookupBytes picks bytes only within each 128-bit block, so the same 16 indices are
    // repeated in every block.
    const auto order = hn::LoadDup128(d8, kOrder);
    for (; i + lanes <= bytes; i += lanes) {
      hn::StoreU(hn::TableLookupBytes(hn::LoadU(d8, src + i), order), d8, dst + i);
    }
  }
  for (; i < bytes; i += 4) {
    std::uint8_t b = src[i];
    std::uint8_t r = src[i + 2];
    dst[i] = r;
    dst[i + 1] = src[i + 1];
    dst[i + 2] = b;
    dst[i + 3] = src[i + 3];
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace velmor::gpu
// Ends the per-target code. The section below is compiled in a single pass, as the public
// functions would otherwise be defined repeatedly.
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmor::gpu {

// Builds the table of per-target function pointers from which HWY_DYNAMIC_DISPATCH selects at run
// time.
HWY_EXPORT(HalvesToFloats);
HWY_EXPORT(FloatsToHalves);
HWY_EXPORT(HalvesToUnorm8);
HWY_EXPORT(SwapRedBlue);

float half_to_float(std::uint16_t half) noexcept { return static_cast<float>(std::bit_cast<_Float16>(half)); }

// The cast rounds to nearest even in the default rounding mode, so tail elements match the vector
// loop: 65520 becomes 0x7C00 in both.
std::uint16_t float_to_half(float value) noexcept { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value)); }

void halves_to_floats(const std::uint16_t* src, float* dst, std::size_t count) noexcept {
  HWY_DYNAMIC_DISPATCH(HalvesToFloats)(src, dst, count);
}

void floats_to_halves(const float* src, std::uint16_t* dst, std::size_t count) noexcept {
  HWY_DYNAMIC_DISPATCH(FloatsToHalves)(src, dst, count);
}

void halves_to_unorm8(const std::uint16_t* src, std::uint8_t* dst, std::size_t count) noexcept {
  HWY_DYNAMIC_DISPATCH(HalvesToUnorm8)(src, dst, count);
}

void swap_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) noexcept {
  HWY_DYNAMIC_DISPATCH(SwapRedBlue)(src, dst, pixels);
}

}  // namespace velmor::gpu
#endif  // HWY_ONCE
