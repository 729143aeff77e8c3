/*
 * Models keyframe automation for the wire and decides which parameter names are visual targets.
 * The constructors refuse bad values, so the toMap methods only serialise. Target names are
 * handled by tables: splitTarget cuts a name into id and field, and the parse methods look the
 * field up. Ranges and field lists for effects and strokes come from the same rows, so editing a
 * row changes parsing, limits and lists together. RenderAutomation only requires a non-empty
 * target; whether the name is known is a separate question for isRenderVisualTarget.
 */
#include <velmor_native_bridge/model/automation.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmor::native_bridge {

std::string_view name(RenderInterpolation value) noexcept {
  // The order must follow the enum, whose value is used as an unchecked index.
  static constexpr std::array<std::string_view, 6> names{"linear", "hold", "easeIn", "easeOut", "easeInOut", "bezier"};
  return names[static_cast<std::size_t>(value)];
}

RenderKeyframe::RenderKeyframe(MediaTime time, double value, std::optional<std::vector<double>> bezier,
                               RenderInterpolation interpolation)
    : time_(time), value_(value), interpolation_(interpolation) {
  if (!std::isfinite(value)) throw WireArgumentError("Invalid keyframe");
  if (bezier) {
    // The length is checked before the values are copied into the fixed array of four. Non-finite
    // controls are refused whatever the interpolation.
    if (bezier->size() != 4 ||
        !std::all_of(bezier->begin(), bezier->end(), [](double v) { return std::isfinite(v); })) {
      throw WireArgumentError("Invalid keyframe");
    }
    bezier_ = std::array<double, 4>{(*bezier)[0], (*bezier)[1], (*bezier)[2], (*bezier)[3]};
  }
  if (interpolation == RenderInterpolation::bezier) {
    // Elements 0 and 2 are the x controls and must satisfy 0 <= x1 <= x2 <= 1, which keeps the
    // curve from running backwards in time. {0.25, 0.1, 0.75, 1} passes and {0.8, 0, 0.2, 1} does
    // not; the y controls are free. Other interpolations may carry controls without this test.
    if (!bezier_ || !(0 <= (*bezier_)[0] && (*bezier_)[0] <= (*bezier_)[2] && (*bezier_)[2] <= 1)) {
      throw WireArgumentError("Bezier requires monotone cubic x controls");
    }
  }
}

WireMap RenderKeyframe::toMap() const {
  WireMap map = wireObject(4);
  addMember(map, "time", time_.toMap());
  addMember(map, "value", value_);
  addMember(map, "interpolation", name(interpolation_));
  // Sent whenever controls were given, even if the interpolation is not bezier.
  if (bezier_) addMember(map, "bezier", *bezier_);
  return map;
}

WireMap RenderTimeSegment::toMap() const {
  WireMap map = wireObject(3);
  addMember(map, "duration", duration.toMap());
  addMember(map, "sourceStart", sourceStart.toMap());
  addMember(map, "sourceDelta", sourceDelta.toMap());
  return map;
}

WireMap RenderTimeTransform::toMap() const {
  WireMap map = wireObject(3);
  addMember(map, "offset", offset.toMap());
  addMember(map, "rate", rate.toMap());
  WireMap list = wireArray(segments.size());
  for (const auto& s : segments) list.push_back(s.toMap());
  addMember(map, "segments", std::move(list));
  return map;
}

RenderAutomation::RenderAutomation(double defaultValue, std::vector<RenderKeyframe> keys, std::string target,
                                   std::vector<RenderTimeTransform> transforms)
    : defaultValue_(defaultValue),
      keys_(std::move(keys)),
      target_(std::move(target)),
      transforms_(std::move(transforms)) {
  if (target_.empty() || !std::isfinite(defaultValue)) throw WireArgumentError("Invalid automation");
  for (std::size_t i = 1; i < keys_.size(); ++i) {
    // Comparing neighbours is enough to order the whole list. Equal times are refused, so keys at
    // 0, 1, 1 throw, while an empty list or a single key passes.
    if (keys_[i - 1].time().compare(keys_[i].time()) >= 0) {
      throw WireArgumentError("Automation keys must be strictly ordered");
    }
  }
}

WireMap RenderAutomation::toMap() const {
  WireMap map = wireObject(4);
  addMember(map, "target", target_);
  addMember(map, "defaultValue", defaultValue_);
  WireMap keys = wireArray(keys_.size());
  for (const auto& k : keys_) keys.push_back(k.toMap());
  addMember(map, "keys", std::move(keys));
  WireMap transforms = wireArray(transforms_.size());
  for (const auto& t : transforms_) transforms.push_back(t.toMap());
  addMember(map, "transforms", std::move(transforms));
  return map;
}

// Both ends are inclusive, and NaN fails the finite test. Under {0, 6, false} the value 3 is
// accepted, while 2.5 and 7 are not.
bool LayerParameterDefinition::accepts(double value) const noexcept {
  if (!std::isfinite(value) || value < minimum || value > maximum) return false;
  return fractional || value == std::round(value);
}

namespace {

struct FieldRule {
  std::string_view field;
  LayerParameterDefinition definition;
};

// Each row gives minimum, maximum and whether fractions are allowed. The last flag has a second
// use: rows with false are the ones structural() returns, so changing it alters both validation
// and that list.
constexpr FieldRule effectRules[] = {
    {"type", {0, 6, false}},          {"order", {0, 1000000, false}}, {"enabled", {0, 1, false}},
    {"x", {-10000, 10000, true}},     {"y", {-10000, 10000, true}},   {"blur", {0, 256, true}},
    {"spread", {-128, 128, true}},    {"color.r", {0, 1, true}},      {"color.g", {0, 1, true}},
    {"color.b", {0, 1, true}},        {"opacity", {0, 1, true}},      {"blurEnd", {0, 256, true}},
    {"progressive", {0, 1, false}},   {"start.x", {0, 1, true}},      {"start.y", {0, 1, true}},
    {"end.x", {0, 1, true}},          {"end.y", {0, 1, true}},        {"lightAngle", {-360, 360, true}},
    {"lightIntensity", {0, 1, true}}, {"refraction", {0, 128, true}}, {"depth", {1, 128, true}},
    {"dispersion", {0, 128, true}},   {"frost", {0, 256, true}},      {"splay", {0, 1, true}},
    {"noiseMode", {0, 2, false}},     {"size", {1, 128, true}},       {"density", {0, 1, true}},
    {"color2.r", {0, 1, true}},       {"color2.g", {0, 1, true}},     {"color2.b", {0, 1, true}},
    {"seed", {0, 1000000, false}},    {"radius", {0, 128, true}},     {"clipToShape", {0, 1, false}},
};

// Read like the effect rows. The dash fields take whole numbers only, so they count as structural;
// a gap may be 0, but a dash is at least 1 long.
constexpr FieldRule strokeRules[] = {
    {"order", {0, 1000000, false}},   {"enabled", {0, 1, false}},    {"width", {0, 1024, true}},
    {"color.r", {0, 1, true}},        {"color.g", {0, 1, true}},     {"color.b", {0, 1, true}},
    {"opacity", {0, 1, true}},        {"alignment", {0, 2, false}},  {"style", {0, 1, false}},
    {"dashLength", {1, 1024, false}}, {"dashGap", {0, 1024, false}},
};

// Names only, with no ranges, so this table can recognise a mask field but not judge its value.
constexpr std::string_view maskFields[] = {"shape",   "center.x", "center.y", "width",   "height", "rotation",
                                           "feather", "inverted", "order",    "enabled", "mode"};

// The pointer refers into a constant table and stays valid for the whole run; null means the field
// is unknown.
template <std::size_t N>
const LayerParameterDefinition* findRule(const FieldRule (&rules)[N], std::string_view field) {
  for (const auto& r : rules) {
    if (r.field == field) return &r.definition;
  }
  return nullptr;
}

// (id, field) of "<prefix>.<id>.<field>" with an id of 1 to 64 [A-Za-z0-9_-] and a non-empty field.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view name, std::string_view prefix) {
  // The length test comes first so that reading the character after the prefix stays in bounds.
  // "effect." alone is already refused here.
  if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '.') {
    return std::nullopt;
  }
  const auto rest = name.substr(prefix.size() + 1);
  // The first dot ends the id, so the field may contain dots itself: "effect.fx-1.color.r" gives
  // "fx-1" and "color.r". The dot's index equals the id's length, which is why it is compared with
  // 0 and 64.
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 64 || dot + 1 >= rest.size()) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i) {
    const char c = rest[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::pair{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

// With structuralOnly set, keeps just the fields limited to whole numbers. Names come out in table
// order.
template <std::size_t N>
std::vector<std::string> fieldNames(const FieldRule (&rules)[N], bool structuralOnly) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    if (!structuralOnly || !r.definition.fractional) out.emplace_back(r.field);
  }
  return out;
}

// Names without an id, matched exactly. "opacity" stands here by itself, while an effect's opacity
// has to be written "effect.<id>.opacity".
constexpr std::string_view fixedTargets[] = {
    "obscure.enabled",
    "obscure.style",
    "obscure.strength",
    "obscure.center.x",
    "obscure.center.y",
    "obscure.width",
    "obscure.height",
    "opacity",
    "brightness",
    "saturation",
    "color.exposure",
    "color.saturation",
    "color.temperature",
    "color.tint",
    "position.x",
    "position.y",
    "scale.x",
    "scale.y",
    "rotation",
    "distort.topLeft.x",
    "distort.topLeft.y",
    "distort.topRight.x",
    "distort.topRight.y",
    "distort.bottomRight.x",
    "distort.bottomRight.y",
    "distort.bottomLeft.x",
    "distort.bottomLeft.y",
    "cornerRadius",
    "cornerRadius.topLeft",
    "cornerRadius.topRight",
    "cornerRadius.bottomRight",
    "cornerRadius.bottomLeft",
    "anchor.x",
    "anchor.y",
    "crop.left",
    "crop.top",
    "crop.right",
    "crop.bottom",
};

}  // namespace

std::optional<RenderMaskTarget> RenderMaskTarget::parse(std::string_view name) {
  auto parts = splitTarget(name, "mask");
  if (!parts || std::find(std::begin(maskFields), std::end(maskFields), parts->second) == std::end(maskFields)) {
    return std::nullopt;
  }
  return RenderMaskTarget{std::move(parts->first), std::move(parts->second)};
}

// An unknown field gives nullopt here, whereas definition throws for it, so parse suits names that
// have not been checked yet.
std::optional<EffectParameterTarget> EffectParameterTarget::parse(std::string_view name) {
  auto parts = splitTarget(name, "effect");
  if (!parts || !findRule(effectRules, parts->second)) return std::nullopt;
  return EffectParameterTarget{std::move(parts->first), std::move(parts->second)};
}

LayerParameterDefinition EffectParameterTarget::definition(std::string_view field) {
  if (const auto* rule = findRule(effectRules, field)) return *rule;
  throw WireArgumentError("field", "Unknown effect property", std::string(field));
}

// Drops the fractional flag, so a value inside this range can still fail accepts, as 2.5 does for
// "type".
std::pair<double, double> EffectParameterTarget::range(std::string_view field) {
  const auto d = definition(field);
  return {d.minimum, d.maximum};
}

const std::vector<std::string>& EffectParameterTarget::fields() {
  // Built once on first use, which the language makes thread-safe, and the returned reference
  // stays valid afterwards.
  static const auto all = fieldNames(effectRules, false);
  return all;
}

const std::vector<std::string>& EffectParameterTarget::structural() {
  static const auto names = fieldNames(effectRules, true);
  return names;
}

std::optional<StrokeParameterTarget> StrokeParameterTarget::parse(std::string_view name) {
  auto parts = splitTarget(name, "stroke");
  if (!parts || !findRule(strokeRules, parts->second)) return std::nullopt;
  return StrokeParameterTarget{std::move(parts->first), std::move(parts->second)};
}

// Throws for a field outside the stroke table; a field taken from a successful parse is known to
// be in it.
LayerParameterDefinition StrokeParameterTarget::definition(std::string_view field) {
  if (const auto* rule = findRule(strokeRules, field)) return *rule;
  throw WireArgumentError("field", "Unknown stroke property", std::string(field));
}

const std::vector<std::string>& StrokeParameterTarget::fields() {
  static const auto all = fieldNames(strokeRules, false);
  return all;
}

const std::vector<std::string>& StrokeParameterTarget::structural() {
  // Yields order, enabled, alignment, style, dashLength and dashGap, the rows that refuse
  // fractions.
  static const auto names = fieldNames(strokeRules, true);
  return names;
}

bool isRenderVisualTarget(std::string_view name) {
  if (std::find(std::begin(fixedTargets), std::end(fixedTargets), name) != std::end(fixedTargets)) return true;
  // The three prefixes differ, so at most one parse can succeed and their order does not affect
  // the answer. "effect.a.blur" is a target; "effect.a.width" is not, since width belongs to
  // strokes and masks.
  return RenderMaskTarget::parse(name) || EffectParameterTarget::parse(name) || StrokeParameterTarget::parse(name);
}

}  // namespace velmor::native_bridge
