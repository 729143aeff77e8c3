// Compiled once per processor target; the grain copy runs the widest one the processor has. Each
// sample is one IEEE multiply (and one subtraction fading out), so every target gives the same
// values.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas_session/audio_scrub/grain_fade.cpp"
// clang-format off: these two come first, as foreach_target includes this file again per target
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include "grain_fade.hpp"

HWY_BEFORE_NAMESPACE();
namespace velmor::runtime::detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void CopyScaled(const float* HWY_RESTRICT from, float* HWY_RESTRICT to, const float* HWY_RESTRICT gains,
                std::size_t count, bool fade_out) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto one = hn::Set(d, 1.0F);
  std::size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    auto g = hn::LoadU(d, gains + i);
    if (fade_out) g = hn::Sub(one, g);
    hn::StoreU(hn::Mul(hn::LoadU(d, from + i), g), d, to + i);
  }
  for (; i < count; ++i) to[i] = from[i] * (fade_out ? 1.0F - gains[i] : gains[i]);
}

}  // namespace HWY_NAMESPACE
}  // namespace velmor::runtime::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmor::runtime::detail {

HWY_EXPORT(CopyScaled);

void copy_scaled(const float* from, float* to, const float* gains, std::size_t count, bool fade_out) {
  HWY_DYNAMIC_DISPATCH(CopyScaled)(from, to, gains, count, fade_out);
}

}  // namespace velmor::runtime::detail
#endif  // HWY_ONCE
