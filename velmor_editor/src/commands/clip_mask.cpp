/*
 * Reads and edits the masks and the obscured region of a clip, both held as parameter curves with
 * dotted ids such as mask.ID.center.x. Reading turns a clip-relative playhead into a source tick,
 * samples the curves there and fills a ClipMask. Editing samples that tick again, compares the
 * result with the wanted mask and builds curves for the field groups that differ. The element
 * itself is not changed here; callers receive the curves and have to store them.
 */
#include <velmor_editor/commands/clip_mask.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using timeline::ParameterCurveRecord;
using timeline::ParameterCurveRecordRef;
using timeline::TimelineParameterDefinition;

// Shared by maskConstant and isValid, so a mask that passes isValid fits the range of the curves
// built from it.
constexpr double kMaskBound = 1'000'000;

// The fallback covers a missing curve only. A stored curve without keys still answers through
// valueAt.
double maskSampled(const ElementRecord& record, const std::string& id, std::int64_t tick, double missing) {
  const ParameterCurveRecordRef curve = storedCurve(record, id);
  return curve ? curve->valueAt(tick) : missing;
}

// Reads the curve's default value and ignores keyframes, so the result does not depend on the
// playhead.
double maskConstantOf(const ElementRecord& record, const std::string& id, double missing) {
  const ParameterCurveRecordRef curve = storedCurve(record, id);
  return curve ? curve->definition().defaultValue() : missing;
}

// With a duration of 100, a playhead of 250 is read as 99 and one of -5 as 0. The element needs a
// duration of at least 1, since std::clamp requires the upper bound not to lie below the lower
// one.
std::int64_t clampedSourceTick(const ElementRecord& element, std::int64_t playhead) {
  return timeline::TimelineSourceClock(element).nearestSourceTick(
      std::clamp(playhead, std::int64_t{0}, element.duration() - 1));
}

// An unknown key gives 0. A misspelt field would therefore compare equal on both sides of an edit
// and count as unchanged.
double maskValueOf(const ParameterValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return 0;
}

// A key of the value at the tick on the stored curve (or one made from the constant).
ParameterCurveDto keyOn(const ElementRecord& element, const std::string& id, std::int64_t tick, double value,
                        double constant) {
  ParameterCurveRecordRef curve = storedCurve(element, id);
  if (!curve) curve = ParameterCurveRecord::fromDto(maskConstant(id, constant));
  return keyedAt(curve, tick, value);
}

}  // namespace

// The value is stored as the definition's default with an empty key list, which is the form
// maskConstantOf reads back.
ParameterCurveDto maskConstant(const std::string& parameterId, double value) {
  return ParameterCurveDto(TimelineParameterDefinition(parameterId, value, -kMaskBound, kMaskBound), {});
}

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens. The dot stays out because it
// separates the parts of a parameter id.
bool isLayerId(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Leaves the decision to the bridge's parser, so an id counts as a mask parameter here exactly
// when the bridge accepts it.
std::optional<MaskParameterTarget> MaskParameterTarget::parse(std::string_view identifier) {
  auto target = native_bridge::RenderMaskTarget::parse(identifier);
  if (!target) return std::nullopt;
  return MaskParameterTarget{std::move(target->maskId), std::move(target->field)};
}

// Missing curves yield a centred rectangle of half size without rotation or feather. Width, height
// and feather are clamped to the limits isValid checks, while the centre and rotation pass through
// as sampled.
ClipMask ClipMask::fromRecord(const ElementRecord& record, std::int64_t sourceTick, const std::string& maskId) {
  const auto read = [&](std::string_view field, double missing) {
    return maskSampled(record, "mask." + maskId + "." + std::string(field), sourceTick, missing);
  };
  ClipMask m;
  // The shape is a number on a curve and may fall between two keys: 1.4 rounds to 1 and gives a
  // rectangle, 1.6 rounds to 2 and gives an ellipse. Results other than 2 count as a rectangle.
  m.shape = std::round(read("shape", 1)) == 2 ? ClipMaskShape::ellipse : ClipMaskShape::rectangle;
  m.x = read("center.x", 0.5);
  m.y = read("center.y", 0.5);
  m.width = std::clamp(read("width", 0.5), 0.001, 10.0);
  m.height = std::clamp(read("height", 0.5), 0.001, 10.0);
  m.rotation = read("rotation", 0);
  m.feather = std::clamp(read("feather", 0), 0.0, 1.0);
  m.inverted = read("inverted", 0) >= 0.5;
  return m;
}

// Uses the field names and number codes that fromRecord reads. A new field has to be added in both
// places and to a group in ClipMaskAnimation::edit, or its changes go unnoticed.
ParameterValues ClipMask::values() const {
  return {{"shape", shape == ClipMaskShape::ellipse ? 2.0 : 1.0},
          {"center.x", x},
          {"center.y", y},
          {"width", width},
          {"height", height},
          {"rotation", rotation},
          {"feather", feather},
          {"inverted", inverted ? 1.0 : 0.0}};
}

// The finite test is needed for the centre and rotation: a NaN compares false with the bound and
// would otherwise pass.
bool ClipMask::isValid() const noexcept {
  for (const double v : {x, y, width, height, rotation, feather}) {
    if (!std::isfinite(v) || std::abs(v) > kMaskBound) return false;
  }
  return width >= 0.001 && width <= 10 && height >= 0.001 && height <= 10 && feather >= 0 && feather <= 1;
}

// The values are passed by position, so their order must follow the member order of ClipMask.
// Swapping two of the doubles would still compile.
ClipMask ClipMask::copyWith(const ClipMaskChanges& c) const {
  return ClipMask{c.shape.value_or(shape),
                  c.x.value_or(x),
                  c.y.value_or(y),
                  c.width.value_or(width),
                  c.height.value_or(height),
                  c.rotation.value_or(rotation),
                  c.feather.value_or(feather),
                  c.inverted.value_or(inverted)};
}

ParameterValues ClipMaskLayer::values() const {
  ParameterValues all;
  for (const auto& [key, value] : mask.values()) all.emplace_back(target(key), value);
  all.emplace_back(target("order"), static_cast<double>(order));
  all.emplace_back(target("enabled"), enabled ? 1.0 : 0.0);
  all.emplace_back(target("mode"), static_cast<double>(mode));
  return all;
}

// A mask has no entry of its own; it exists as soon as one parameter id parses to it. The first
// pass gathers the distinct ids, the second reads a layer for each.
std::vector<ClipMaskLayer> ClipMaskStack::layers() const {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  if (element_.parameters()) {
    element_.parameters()->forEach([&](const std::string& key, const auto&) {
      // The insert succeeds for the first parameter of a mask only, so a mask with eight curves is
      // listed once.
      if (const auto target = MaskParameterTarget::parse(key); target && seen.insert(target->maskId).second) {
        ids.push_back(target->maskId);
      }
    });
  }
  std::vector<ClipMaskLayer> layers;
  for (const std::string& id : ids) {
    const ClipMaskAnimation animation(id, element_, playheadTick_);
    ClipMaskLayer layer{id, ClipMask::fromRecord(element_, animation.sourceTick(), id)};
    // Order, enabled and mode come from the constants, so the stacking stays the same wherever the
    // playhead is.
    layer.order = static_cast<std::int64_t>(std::round(maskConstantOf(element_, layer.target("order"), 0)));
    layer.enabled = maskConstantOf(element_, layer.target("enabled"), 1) >= 0.5;
    // Clamping before the cast keeps the number within 0 to 2; a stored 7 becomes 2.
    layer.mode =
        static_cast<ClipMaskMode>(std::clamp(std::round(maskConstantOf(element_, layer.target("mode"), 0)), 0.0, 2.0));
    layers.push_back(std::move(layer));
  }
  // Masks without an order curve share order 0. Comparing ids next gives them a fixed sequence
  // that does not depend on how the parameters are iterated.
  std::ranges::stable_sort(layers, [](const ClipMaskLayer& a, const ClipMaskLayer& b) {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
  });
  return layers;
}

ParameterValues ClipMaskStack::values() const {
  ParameterValues all;
  for (const ClipMaskLayer& layer : layers()) {
    for (auto& entry : layer.values()) all.push_back(std::move(entry));
  }
  return all;
}

std::vector<std::string> ClipMaskStack::parametersFor(const std::string& maskId) const {
  std::vector<std::string> ids;
  if (!element_.parameters()) return ids;
  element_.parameters()->forEach([&](const std::string& key, const auto&) {
    if (const auto target = MaskParameterTarget::parse(key); target && target->maskId == maskId) ids.push_back(key);
  });
  return ids;
}

// Takes the complete new sequence, not a partial move. With masks a, b and c, the list c, a, b
// gives c order 0, a order 1 and b order 2. The list a, a, b is refused because it holds two
// distinct ids for three places.
std::vector<ParameterCurveDto> ClipMaskStack::reorder(std::span<const std::string> maskIds) const {
  const std::vector<ClipMaskLayer> current = layers();
  std::set<std::string> listed(maskIds.begin(), maskIds.end());
  const bool known = std::ranges::all_of(maskIds, [&](const std::string& id) {
    return std::ranges::any_of(current, [&](const ClipMaskLayer& l) { return l.id == id; });
  });
  if (maskIds.size() != current.size() || listed.size() != maskIds.size() || !known) {
    throw timeline::ArgumentFailure("Invalid mask order");
  }
  std::vector<ParameterCurveDto> curves;
  for (std::size_t i = 0; i < maskIds.size(); ++i) {
    curves.push_back(maskConstant("mask." + maskIds[i] + ".order", static_cast<double>(i)));
  }
  return curves;
}

std::int64_t ClipMaskAnimation::sourceTick() const { return clampedSourceTick(element_, playheadTick_); }

// Looks for keys exactly at the source tick. An empty field list gives true, and a playhead
// outside the clip is judged at the clamped edge tick.
bool ClipMaskAnimation::keyed(std::span<const std::string> fields) const {
  const std::int64_t tick = sourceTick();
  return std::ranges::all_of(fields, [&](const std::string& field) {
    const ParameterCurveRecordRef curve = storedCurve(element_, "mask." + maskId_ + "." + field);
    return curve && curve->keyframeAt(tick);
  });
}

std::vector<ParameterCurveDto> ClipMaskAnimation::edit(const ClipMask& mask) const {
  if (!mask.isValid()) throw timeline::ArgumentFailure("Invalid mask");
  const std::int64_t tick = sourceTick();
  const ParameterValues before = ClipMask::fromRecord(element_, tick, maskId_).values();
  const ParameterValues after = mask.values();
  // Fields in one group are written together. Changing only center.x therefore also returns a
  // curve for center.y with its current value, which keeps the keys of a pair aligned.
  static const std::vector<std::vector<std::string_view>> groups = {
      {"center.x", "center.y"}, {"width", "height"}, {"rotation"}, {"feather"}, {"shape"}, {"inverted"}};
  std::vector<ParameterCurveDto> curves;
  for (const auto& group : groups) {
    const bool changed = std::ranges::any_of(
        group, [&](std::string_view f) { return !(maskValueOf(before, f) == maskValueOf(after, f)); });
    if (!changed) continue;
    // One animated curve is enough to key the whole group, so a constant partner gains a key at
    // the same tick.
    const bool keyedGroup = std::ranges::any_of(group, [&](std::string_view f) {
      const ParameterCurveRecordRef curve = storedCurve(element_, "mask." + maskId_ + "." + std::string(f));
      return curve && curve->keyframeCount() > 0;
    });
    for (const std::string_view f : group) {
      const std::string id = "mask." + maskId_ + "." + std::string(f);
      const double value = maskValueOf(after, f);
      // In the constant case no curve of the group has keys, so replacing them loses no animation.
      curves.push_back(keyedGroup ? keyOn(element_, id, tick, value, value) : maskConstant(id, value));
    }
  }
  return curves;
}

std::int64_t ClipObscureAnimation::sourceTick() const { return clampedSourceTick(element_, playheadTick_); }

// The presence of the curve decides, not its value, so an obscuration that is switched off still
// exists and can be edited.
bool ClipObscureAnimation::exists() const { return storedCurve(element_, "obscure.enabled") != nullptr; }

double ClipObscureAnimation::sample(std::string_view field, double fallback) const {
  return maskSampled(element_, "obscure." + std::string(field), sourceTick(), fallback);
}

ParameterValues ClipObscureAnimation::values() const {
  if (!exists()) return {};
  // The last four fallbacks repeat those in value(), so both report the same geometry when a curve
  // is missing.
  static const std::array<std::pair<std::string_view, double>, 7> fields = {{{"enabled", 1},
                                                                             {"style", 1},
                                                                             {"strength", 0.5},
                                                                             {"center.x", 0.5},
                                                                             {"center.y", 0.5},
                                                                             {"width", 0.3},
                                                                             {"height", 0.3}}};
  ParameterValues all;
  for (const auto& [field, fallback] : fields)
    all.emplace_back("obscure." + std::string(field), sample(field, fallback));
  return all;
}

// Sets only the geometry and does not clamp it, unlike ClipMask::fromRecord. The remaining members
// keep their initial values.
ClipMask ClipObscureAnimation::value() const {
  ClipMask m;
  m.x = sample("center.x", 0.5);
  m.y = sample("center.y", 0.5);
  m.width = sample("width", 0.3);
  m.height = sample("height", 0.3);
  return m;
}

// Stricter than the mask edit: the playhead must lie inside the clip, and width and height may not
// exceed 3. A changed group is written as keys even if it was constant before.
std::vector<ParameterCurveDto> ClipObscureAnimation::edit(const ClipMask& mask) const {
  if (!exists() || playheadTick_ < 0 || playheadTick_ >= element_.duration()) {
    throw timeline::StateFailure("Obscuration is unavailable at playhead");
  }
  if (!mask.isValid() || mask.width > 3 || mask.height > 3) {
    throw timeline::ArgumentFailure("Invalid obscuration geometry");
  }
  const std::int64_t tick = sourceTick();
  const std::int64_t first = timeline::TimelineSourceClock(element_).nearestSourceTick(0);
  const ClipMask current = value();
  const std::vector<std::vector<std::pair<std::string_view, std::pair<double, double>>>> groups = {
      {{"center.x", {current.x, mask.x}}, {"center.y", {current.y, mask.y}}},
      {{"width", {current.width, mask.width}}, {"height", {current.height, mask.height}}}};
  std::vector<ParameterCurveDto> curves;
  for (const auto& group : groups) {
    if (std::ranges::all_of(group, [](const auto& f) { return f.second.first == f.second.second; })) continue;
    for (const auto& [field, values] : group) {
      const std::string id = "obscure." + std::string(field);
      ParameterCurveRecordRef curve = storedCurve(element_, id);
      if (!curve) curve = ParameterCurveRecord::fromDto(maskConstant(id, values.first));
      // The first key on a constant curve gets a partner at the clip start that holds the old
      // value. Changing a width of 0.3 to 0.6 at a later tick gives 0.3 at the start and 0.6 at
      // that tick, with linear motion between them. At the start itself one key is enough.
      if (curve->keyframeCount() == 0 && first != tick) {
        curve = curve->setKeyframe(timeline::ParameterKeyframeDto(timeline::TimelineClock::fromTicks(first),
                                                                  curve->definition().defaultValue(),
                                                                  timeline::ParameterInterpolation::linear));
      }
      curves.push_back(keyedAt(curve, tick, values.second));
    }
  }
  return curves;
}

}  // namespace velmor::editor
