#pragma once
// Equality of wire values that holds exactly when their encoded wire texts are identical: times
// compare by numerator and denominator as written (1/2 differs from 2/4), reals by their bits
// (-0.0 differs from 0.0, as their texts do), lists element by element in order. Cheaper than
// encoding both sides and comparing the texts.

#include <velmor_native_bridge/model/layers.hpp>

namespace velmor::native_bridge {

[[nodiscard]] bool sameWire(const RenderAutomation& a, const RenderAutomation& b) noexcept;
[[nodiscard]] bool sameWire(const RenderCompositingGroup& a, const RenderCompositingGroup& b) noexcept;
[[nodiscard]] bool sameWire(const RenderText& a, const RenderText& b) noexcept;
[[nodiscard]] bool sameWire(const VisualLayer& a, const VisualLayer& b) noexcept;
[[nodiscard]] bool sameWire(const AudioLayer& a, const AudioLayer& b) noexcept;

}  // namespace velmor::native_bridge
