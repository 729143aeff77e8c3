#include <velmor_gpu/pixel_passes.hpp>

#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

namespace velmor::gpu {
namespace {

// The vectorised narrowing agrees with the compiler's float-to-half cast bit for bit: a sweep of
// float bit patterns across every exponent, both signs, plus the boundaries of each range.
void expect_halves_like_the_cast() {
  std::vector<float> values;
  for (std::uint64_t bits = 0; bits < (1ULL << 32U); bits += 16381)
    values.push_back(std::bit_cast<float>(std::uint32_t(bits)));
  for (float v : {0.0f, -0.0f, 65504.0f, 65519.99f, 65520.0f, 6.1035156e-05f, 5.9604645e-08f, 2.9802322e-08f,
                  2.9802326e-08f, 1.0009765625f, 1.00048828125f, 1.00146484375f, INFINITY, -INFINITY}) {
    values.push_back(v);
  }
  std::vector<std::uint16_t> halves(values.size());
  floats_to_halves(values.data(), halves.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto expected = float_to_half(values[i]);
    if (std::isnan(values[i])) {
      ASSERT_EQ(halves[i] & 0x7C00U, 0x7C00U) << "NaN stays NaN";
      ASSERT_NE(halves[i] & 0x03FFU, 0U);
      continue;
    }
    ASSERT_EQ(halves[i], expected) << "value " << values[i] << " bits " << std::bit_cast<std::uint32_t>(values[i]);
  }
  // Widening: every half exactly.
  halves.resize(65536);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = std::uint16_t(i);
  std::vector<float> back(halves.size());
  halves_to_floats(halves.data(), back.data(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    if (std::isnan(back[i])) {
      ASSERT_TRUE(std::isnan(half_to_float(halves[i]))) << i;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(half_to_float(halves[i]))) << i;
    }
  }
}

// Each processor target this machine runs (those with half-float instructions and those without).
TEST(PixelPasses, HalvesConvertLikeTheCastOnEveryTarget) {
  for (auto target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    expect_halves_like_the_cast();
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace velmor::gpu
