/*
 * Adds keyframed automation to the visual layers of a finished plan so that a target layer follows
 * motion samples taken from a source layer's media. Each binding is resolved to source and target
 * layers, and each target has to lie within exactly one source segment. That pair gives a linear
 * clock from the target's time to source time, and the curves built from the samples share it. The
 * input plan stays as it is: rebuilt layers collect in a map by layer id and replace their
 * originals in a copied plan.
 */
#include <velmor_execution/motion_compiler.hpp>

#include <cmath>
#include <functional>
#include <unordered_map>

#include <velmor_execution/execution_error.hpp>

namespace velmor::execution {

using native_bridge::MediaTime;
using native_bridge::RenderAutomation;
using native_bridge::RenderInterpolation;
using native_bridge::RenderKeyframe;
using native_bridge::RenderTimeTransform;
using native_bridge::VisualLayer;
using native_bridge::VisualLayerRef;

namespace detail {

// Rounds to the nearest microsecond, halves away from zero, so 1.2345678 s becomes
// 1234568/1000000.
MediaTime microseconds(double seconds) {
  return MediaTime(static_cast<std::int64_t>(std::round(seconds * 1e6)), 1000000);
}

// Maps time from the target's start to source time linearly. A source segment at 10 s to 14 s on
// the timeline that plays 2 s to 10 s of media has rate 8 / 4 = 2; a target starting at 11 s gets
// offset 2 + (11 - 10) * 2 = 4. The source's timeline duration is a divisor and must not be zero.
RenderTimeTransform motionSourceClock(const VisualLayer& source, const VisualLayer& target) {
  const double s0 = source.sampleStart() ? source.sampleStart()->seconds() : source.sourceRange().start().seconds();
  const double s1 =
      source.sourceEnd()
          ? source.sourceEnd()->seconds()
          : microseconds(source.sourceRange().start().seconds() + source.sourceRange().duration().seconds()).seconds();
  const double rate = (s1 - s0) / source.timelineRange().duration().seconds();
  const double offset =
      s0 + (target.timelineRange().start().seconds() - source.timelineRange().start().seconds()) * rate;
  return RenderTimeTransform{microseconds(offset), microseconds(rate), {}};
}

}  // namespace detail

namespace {

// Both arguments are copies, so turning ordinal 0 into the default track does not touch the layer
// or the binding.
bool sameSelection(TrackSelection a, TrackSelection b) {
  // The track at index 0 is the default track.
  if (a.kind() == native_bridge::TrackSelectionKind::ordinal && a.value() == 0) a = TrackSelection::defaultTrack();
  if (b.kind() == native_bridge::TrackSelectionKind::ordinal && b.value() == 0) b = TrackSelection::defaultTrack();
  return a == b;
}

// The samples must not be empty, because the first one is the reference for the scales and for the
// start of visibility. Sample times are milliseconds of source time; the transform attached to
// each curve relates them to the layer.
std::vector<RenderAutomation> curves(const ExecutionMotionBindingFields& b, const RenderTimeTransform& transform) {
  const auto& first = b.samples.front();
  const auto ms = [](std::int64_t t) { return MediaTime(t, 1000); };
  const bool obscure = b.target == ExecutionMotionTarget::obscureRegion;
  // Hold keys make a switch: with a first sample at 500 ms and validUntilMs 2000, the value is 0
  // at 499, 1 from 500 and 0 again from 2000.
  RenderAutomation visibility(0,
                              {RenderKeyframe(ms(first.sourceTimeMs - 1), 0, std::nullopt, RenderInterpolation::hold),
                               RenderKeyframe(ms(first.sourceTimeMs), 1, std::nullopt, RenderInterpolation::hold),
                               RenderKeyframe(ms(b.validUntilMs), 0, std::nullopt, RenderInterpolation::hold)},
                              obscure ? "obscure.enabled" : "opacity", {transform});
  const auto curve = [&](const char* target, const std::function<double(const ExecutionMotionSample&)>& value) {
    std::vector<RenderKeyframe> keys;
    keys.reserve(b.samples.size());
    for (const auto& s : b.samples) keys.emplace_back(ms(s.sourceTimeMs), value(s));
    return RenderAutomation(value(first), std::move(keys), target, {transform});
  };
  std::vector<RenderAutomation> out;
  if (!obscure) {
    // The sampled box's centre is measured from the middle of the frame: x 0.6 with width 0.2
    // gives 0.7 - 0.5 = 0.2. The y curve also flips direction, so y 0.1 with height 0.2 gives 0.5
    // - 0.1 - 0.1 = 0.3.
    out.push_back(curve("position.x", [&](const auto& s) { return s.x + s.width / 2 + b.offsetX - 0.5; }));
    out.push_back(curve("position.y", [&](const auto& s) { return 0.5 - s.y - s.height / 2 - b.offsetY; }));
    // Size is relative to the first sample, which therefore yields just scaleX; growing from width
    // 0.2 to 0.3 yields 1.5 times scaleX. A zero first width or height would break the division.
    out.push_back(curve("scale.x", [&](const auto& s) { return s.width / first.width * b.scaleX; }));
    out.push_back(curve("scale.y", [&](const auto& s) { return s.height / first.height * b.scaleY; }));
  } else {
    // The obscured region keeps the samples' own coordinates and absolute sizes, with no
    // recentring, flip or ratio to the first sample.
    out.push_back(curve("obscure.center.x", [&](const auto& s) { return s.x + s.width / 2 + b.offsetX; }));
    out.push_back(curve("obscure.center.y", [&](const auto& s) { return s.y + s.height / 2 + b.offsetY; }));
    out.push_back(curve("obscure.width", [&](const auto& s) { return s.width * b.scaleX; }));
    out.push_back(curve("obscure.height", [&](const auto& s) { return s.height * b.scaleY; }));
  }
  out.push_back(std::move(visibility));
  return out;
}

}  // namespace

native_bridge::ExecutionPlan applyMotionBindings(const native_bridge::ExecutionPlan& plan,
                                                 const LayerElements& layerElements,
                                                 const std::vector<ExecutionMotionBinding>& bindings) {
  if (bindings.empty()) return plan;
  const auto elementOf = [&](const VisualLayer& layer) -> const ElementId* {
    const auto it = layerElements.find(layer.id());
    return it == layerElements.end() ? nullptr : &it->second;
  };
  // Holds the newest rebuilt layer per id, so a second binding on the same target adds its curves
  // to those of the first.
  std::unordered_map<std::string, VisualLayerRef> updated;
  constexpr double tolerance = 0.0000001;
  for (const auto& binding : bindings) {
    const auto& b = binding.fields();
    std::vector<const VisualLayer*> sources;
    std::vector<const VisualLayer*> targets;
    for (const auto& layer : plan.visualLayers()) {
      const auto* element = elementOf(*layer);
      if (!element) continue;
      // A source has to match in element, media and track, while a target is matched by element
      // alone; one layer can land in both lists.
      if (*element == b.sourceElement && layer->mediaId() == b.sourceMedia &&
          sameSelection(layer->trackSelection(), b.videoSelection)) {
        sources.push_back(layer.get());
      }
      if (*element == b.targetElement) targets.push_back(layer.get());
    }
    if (sources.empty() || targets.empty()) {
      throw ExecutionException(ExecutionErrorCode::unsupported,
                               "Motion binding source or target has no visual occurrence");
    }
    for (const auto* target : targets) {
      const double start = target->timelineRange().start().seconds();
      const double end = start + target->timelineRange().duration().seconds();
      const VisualLayer* match = nullptr;
      int count = 0;
      for (const auto* source : sources) {
        const double s0 = source->timelineRange().start().seconds();
        const double s1 = s0 + source->timelineRange().duration().seconds();
        // The tolerance of a tenth of a microsecond absorbs floating-point error where both ranges
        // share an edge.
        if (start >= s0 - tolerance && end <= s1 + tolerance) {
          match = source;
          ++count;
        }
      }
      // Zero matches means the target crosses or leaves the segments, such as 3 s to 5 s over
      // segments 0 to 4 and 4 to 8; several would make its source time ambiguous.
      if (count != 1) {
        throw ExecutionException(ExecutionErrorCode::unsupported, "Motion binding must fit one source-time segment");
      }
      const auto it = updated.find(target->id());
      const VisualLayer& base = it != updated.end() ? *it->second : *target;
      auto fields = base.fields();
      for (auto& a : curves(b, detail::motionSourceClock(*match, *target))) fields.automation.push_back(std::move(a));
      updated.insert_or_assign(target->id(), std::make_shared<const VisualLayer>(std::move(fields)));
    }
  }
  // Layer order is kept, and layers without a binding are shared with the input plan by reference.
  std::vector<VisualLayerRef> layers;
  layers.reserve(plan.visualLayers().size());
  for (const auto& layer : plan.visualLayers()) {
    const auto it = updated.find(layer->id());
    layers.push_back(it != updated.end() ? it->second : layer);
  }
  return plan.copyWith(std::nullopt, std::nullopt, std::move(layers));
}

}  // namespace velmor::execution
