/*
 * Decides whether render layers and their parts are equal field by field, with doubles compared by
 * bit pattern where the bits helper is used. The comparison runs from a layer down through its
 * groups and automation to keyframes and time transforms, and stops at the first difference. Small
 * helpers handle lists and optionals, so each overload reads as one chain of conditions.
 */
#include <velmor_native_bridge/model/wire_equality.hpp>

#include <bit>
#include <cstdint>

namespace velmor::native_bridge {

namespace {

// Differs from == in two cases: 0.0 and -0.0 are unequal here, and a NaN equals a NaN with the
// same bits. A value therefore equals its own copy even when it is NaN.
bool bits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Order counts: the same items in another sequence are unequal. The size test must come first,
// since the loop indexes b by the length of a.
template <class T, class F>
bool sameList(const std::vector<T>& a, const std::vector<T>& b, F same) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

template <class T, class F>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b, F same) noexcept {
  if (a.has_value() != b.has_value()) return false;
  // Both sides are known to agree on having a value here, so an empty a means both are empty and
  // equal.
  return !a || same(*a, *b);
}

bool sameKey(const RenderKeyframe& a, const RenderKeyframe& b) noexcept {
  if (!(a.time() == b.time()) || !bits(a.value(), b.value()) || a.interpolation() != b.interpolation()) return false;
  // The control values get the bitwise comparison too; comparing the optionals with == would bring
  // back the usual rules for zero and NaN.
  return sameOptional(a.bezier(), b.bezier(), [](const auto& x, const auto& y) {
    return bits(x[0], y[0]) && bits(x[1], y[1]) && bits(x[2], y[2]) && bits(x[3], y[3]);
  });
}

bool sameSegment(const RenderTimeSegment& a, const RenderTimeSegment& b) noexcept {
  return a.duration == b.duration && a.sourceStart == b.sourceStart && a.sourceDelta == b.sourceDelta;
}

bool sameTransform(const RenderTimeTransform& a, const RenderTimeTransform& b) noexcept {
  return a.offset == b.offset && a.rate == b.rate && sameList(a.segments, b.segments, sameSegment);
}

bool sameSize(const RenderSize& a, const RenderSize& b) noexcept {
  return bits(a.width(), b.width()) && bits(a.height(), b.height());
}

// Wraps one sameWire overload in an object, because an overloaded function name can't be passed to
// the helper templates, which couldn't deduce its type.
constexpr auto automation = [](const RenderAutomation& a, const RenderAutomation& b) { return sameWire(a, b); };

}  // namespace

bool sameWire(const RenderAutomation& a, const RenderAutomation& b) noexcept {
  return a.target() == b.target() && bits(a.defaultValue(), b.defaultValue()) &&
         sameList(a.keys(), b.keys(), sameKey) && sameList(a.transforms(), b.transforms(), sameTransform);
}

// An absent background opacity differs from a present one, whatever automation the present one
// holds.
bool sameWire(const RenderCompositingGroup& a, const RenderCompositingGroup& b) noexcept {
  return a.id == b.id && a.additive == b.additive &&
         sameOptional(a.backgroundOpacity, b.backgroundOpacity, automation) &&
         sameList(a.automation, b.automation, automation);
}

bool sameWire(const RenderText& a, const RenderText& b) noexcept {
  return a.text() == b.text() && sameSize(a.canvas(), b.canvas()) && bits(a.fontSize(), b.fontSize()) &&
         a.color() == b.color() && bits(a.positionY(), b.positionY()) && a.strokeColor() == b.strokeColor() &&
         bits(a.strokeWidth(), b.strokeWidth()) && bits(a.padding(), b.padding()) &&
         a.bottomAligned() == b.bottomAligned();
}

// A field added to the layer must be added here as well, or two layers that differ only in it will
// compare equal. The same goes for the other overloads.
bool sameWire(const VisualLayer& a, const VisualLayer& b) noexcept {
  const auto& x = a.fields();
  const auto& y = b.fields();
  return x.id == y.id && x.mediaId == y.mediaId && x.sourceRange == y.sourceRange &&
         x.timelineRange == y.timelineRange && x.trackSelection == y.trackSelection && x.lane == y.lane &&
         x.isCanvas == y.isCanvas &&
         sameOptional(x.text, y.text, [](const RenderText& p, const RenderText& q) { return sameWire(p, q); }) &&
         x.inputColorSpace == y.inputColorSpace &&
         sameList(x.groups, y.groups, [](const auto& p, const auto& q) { return sameWire(p, q); }) &&
         x.sampleStart == y.sampleStart && x.sourceEnd == y.sourceEnd &&
         sameList(x.automation, y.automation, automation);
}

// Audio layers are compared on their own pitch policy in addition to the ids, ranges and
// automation.
bool sameWire(const AudioLayer& a, const AudioLayer& b) noexcept {
  const auto& x = a.fields();
  const auto& y = b.fields();
  return x.id == y.id && x.mediaId == y.mediaId && x.sourceRange == y.sourceRange &&
         x.timelineRange == y.timelineRange && x.trackSelection == y.trackSelection && x.sampleStart == y.sampleStart &&
         x.sourceEnd == y.sourceEnd && x.pitchPolicy == y.pitchPolicy &&
         sameList(x.automation, y.automation, automation);
}

}  // namespace velmor::native_bridge
