/*
 * Rebuilds the effect and stroke layers of a clip from its flat map of parameter curves and
 * produces the curves that edit them. A layer exists because some parameter key carries its id;
 * layers collects those ids, reads the fields at the playhead with defaults for what is absent,
 * and sorts the result. values, parameterIds and canAdd build on layers, while edit checks changes
 * and returns new curves without touching the element. Effects and strokes share the same
 * templates and differ in key prefix, field definitions and defaults.
 */
#include <velmor_editor/commands/clip_effect.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

using native_bridge::EffectParameterTarget;
using native_bridge::LayerParameterDefinition;
using native_bridge::StrokeParameterTarget;
using timeline::ParameterCurveRecordRef;
using timeline::TimelineParameterDefinition;

// The default tables also define which fields a layer has and their order: readFields walks a
// table, and edit refuses a field that the layer's values lack.
const ParameterValues kShadow = {{"x", 0},       {"y", 4},       {"blur", 8},    {"spread", 0},
                                 {"color.r", 0}, {"color.g", 0}, {"color.b", 0}, {"opacity", 0.25}};
const ParameterValues kBlur = {{"blur", 8},    {"blurEnd", 24}, {"progressive", 0}, {"start.x", 0},
                               {"start.y", 0}, {"end.x", 1},    {"end.y", 1}};
const ParameterValues kGlass = {{"lightAngle", 45}, {"lightIntensity", 0.5}, {"refraction", 12},
                                {"depth", 16},      {"dispersion", 2},       {"frost", 8},
                                {"splay", 0.5}};
const ParameterValues kNoise = {{"noiseMode", 0}, {"size", 1},     {"density", 0.5}, {"opacity", 0.15},
                                {"color.r", 0},   {"color.g", 0},  {"color.b", 0},   {"color2.r", 1},
                                {"color2.g", 1},  {"color2.b", 1}, {"seed", 0}};
const ParameterValues kTexture = {{"size", 8}, {"radius", 4}, {"clipToShape", 1}, {"seed", 0}};
const ParameterValues kStroke = {{"width", 1},     {"color.r", 0}, {"color.g", 0},    {"color.b", 0}, {"opacity", 1},
                                 {"alignment", 0}, {"style", 0},   {"dashLength", 8}, {"dashGap", 4}};

// Reads only the default value and ignores keyframes, since it serves type, order and enabled,
// which do not vary over time here.
double constantOf(const ElementRecord& record, const std::string& id, double missing) {
  const ParameterCurveRecordRef curve = storedCurve(record, id);
  return curve ? curve->definition().defaultValue() : missing;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

bool hasField(const ParameterValues& values, std::string_view field) {
  return std::ranges::any_of(values, [&](const auto& entry) { return entry.first == field; });
}

ParameterCurveDto rangedConstant(const std::string& id, double value, const LayerParameterDefinition& d) {
  return ParameterCurveDto(TimelineParameterDefinition(id, value, d.minimum, d.maximum), {});
}

// The ids of every layer found on the element, in the parameter map's order.
template <class Parse>
std::vector<std::string> layerIds(const ElementRecord& element, Parse parse) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  if (element.parameters()) {
    element.parameters()->forEach([&](const std::string& key, const auto&) {
      // A layer can have one key per field, so its id may be parsed many times; the set lets it
      // through once. For example, effect.a.blur and effect.a.opacity yield a single a. The insert
      // copies the id before it is moved into the list.
      if (auto id = parse(key); id && seen.insert(*id).second) ids.push_back(std::move(*id));
    });
  }
  return ids;
}

// Field values of a layer: structural fields from stored constants, animated ones sampled.
ParameterValues readFields(const ElementRecord& element, std::int64_t sourceTick, const std::string& prefix,
                           const ParameterValues& defaults, const std::vector<std::string>& structural) {
  ParameterValues values;
  for (const auto& [field, fallback] : defaults) {
    const ParameterCurveRecordRef curve = storedCurve(element, prefix + field);
    double value = fallback;
    if (curve) value = contains(structural, field) ? curve->definition().defaultValue() : curve->valueAt(sourceTick);
    values.emplace_back(field, value);
  }
  return values;
}

// Clamping lets layers be read while the playhead stands outside the clip: with a duration of 100,
// playhead 250 reads as clip tick 99 and -5 as 0. The duration must be at least 1 to keep the
// bounds ordered.
std::int64_t sourceTickOf(const ElementRecord& element, std::int64_t playhead) {
  return timeline::TimelineSourceClock(element).nearestSourceTick(
      std::clamp(playhead, std::int64_t{0}, element.duration() - 1));
}

// The curves of `edit` on either stack.
template <class Target>
std::vector<ParameterCurveDto> editFields(const ElementRecord& element, std::int64_t playhead,
                                          const std::string& prefix, const ParameterValues& fields,
                                          const ParameterValues& changes, const char* failure) {
  // Reading clamps the playhead, but editing refuses one outside the clip, since clamping here
  // would key the change at a tick other than the playhead.
  if (playhead < 0 || playhead >= element.duration()) throw timeline::ArgumentFailure("Playhead outside clip");
  const std::int64_t tick = sourceTickOf(element, playhead);
  std::vector<ParameterCurveDto> curves;
  for (const auto& [field, value] : changes) {
    // hasField comes first, so definition is asked only about fields of this layer. One bad change
    // throws and discards the curves gathered so far, so the caller gets curves for the whole edit
    // or none.
    if (!hasField(fields, field) || !Target::definition(field).accepts(value)) {
      throw timeline::ArgumentFailure(failure + field);
    }
    const std::string id = prefix + field;
    const ParameterCurveDto constant = rangedConstant(id, value, Target::definition(field));
    const ParameterCurveRecordRef curve = storedCurve(element, id);
    // Structural fields stay constant even if their stored curve has keyframes. Other fields get a
    // constant too, unless their curve is already keyed; then keyedAt builds the new curve from
    // the stored one, the source tick and the value.
    if (contains(Target::structural(), field) || !curve || curve->keyframeCount() == 0) {
      curves.push_back(constant);
    } else {
      curves.push_back(keyedAt(curve, tick, value));
    }
  }
  return curves;
}

std::vector<std::string> animated(const ParameterValues& values, const std::vector<std::string>& structural) {
  std::vector<std::string> fields;
  for (const auto& [field, value] : values) {
    if (!contains(structural, field)) fields.push_back(field);
  }
  return fields;
}

}  // namespace

const ParameterValues& clipEffectDefaults(ClipEffectType type) {
  switch (type) {
    case ClipEffectType::dropShadow:
    case ClipEffectType::innerShadow:
      return kShadow;
    case ClipEffectType::layerBlur:
    case ClipEffectType::backgroundBlur:
      return kBlur;
    case ClipEffectType::glass:
      return kGlass;
    case ClipEffectType::noise:
      return kNoise;
    case ClipEffectType::texture:
      break;
  }
  return kTexture;
}

const ParameterValues& clipStrokeDefaults() { return kStroke; }

// parameterId must be an id that parse accepts, because the result is dereferenced directly; the
// field it names then selects the value range.
ParameterCurveDto effectConstant(const std::string& parameterId, double value) {
  return rangedConstant(parameterId, value,
                        EffectParameterTarget::definition(EffectParameterTarget::parse(parameterId)->field));
}

ParameterCurveDto strokeConstant(const std::string& parameterId, double value) {
  return rangedConstant(parameterId, value,
                        StrokeParameterTarget::definition(StrokeParameterTarget::parse(parameterId)->field));
}

std::vector<std::string> ClipEffectLayer::animatedFields() const {
  return animated(clipEffectDefaults(type), EffectParameterTarget::structural());
}

// The stored number is rounded before it is compared, so 0.6 and 1.4 both mean dashed, while 0 and
// 2 mean solid. A layer without the field counts as solid.
ClipStrokeStyle ClipStrokeLayer::style() const {
  for (const auto& [field, value] : values) {
    if (field == "style") return std::round(value) == 1 ? ClipStrokeStyle::dashed : ClipStrokeStyle::solid;
  }
  return ClipStrokeStyle::solid;
}

std::vector<std::string> ClipStrokeLayer::animatedFields() const {
  return animated(clipStrokeDefaults(), StrokeParameterTarget::structural());
}

std::vector<ClipEffectLayer> ClipEffectStack::layers() const {
  const std::int64_t tick = sourceTickOf(element_, playheadTick_);
  std::vector<ClipEffectLayer> layers;
  for (const std::string& id : layerIds(element_, [](const std::string& key) -> std::optional<std::string> {
         auto target = EffectParameterTarget::parse(key);
         return target ? std::optional(target->effectId) : std::nullopt;
       })) {
    ClipEffectLayer layer;
    layer.id = id;
    // The number is cast straight to ClipEffectType, so it must lie within the seven types, 0 to
    // 6; a layer with another number is left out. An absent type counts as 0. Stored clips depend
    // on the enum's numbering.
    const double type = std::round(constantOf(element_, layer.target("type"), 0));
    if (type < 0 || type > 6) continue;
    layer.type = static_cast<ClipEffectType>(type);
    layer.order = static_cast<std::int64_t>(std::round(constantOf(element_, layer.target("order"), 0)));
    layer.enabled = constantOf(element_, layer.target("enabled"), 1) >= 0.5;
    layer.values = readFields(element_, tick, "effect." + id + ".", clipEffectDefaults(layer.type),
                              EffectParameterTarget::structural());
    layers.push_back(std::move(layer));
  }
  std::ranges::stable_sort(layers, [](const ClipEffectLayer& a, const ClipEffectLayer& b) {
    return a.order != b.order ? a.order < b.order : a.target("type") < b.target("type");
  });
  return layers;
}

ParameterValues ClipEffectStack::values() const {
  ParameterValues all;
  for (const ClipEffectLayer& layer : layers()) {
    for (const auto& [field, value] : layer.values) all.emplace_back(layer.target(field), value);
  }
  return all;
}

std::vector<std::string> ClipEffectStack::parameterIds() const {
  std::vector<std::string> ids;
  for (const ClipEffectLayer& layer : layers()) {
    for (const std::string& field : layer.animatedFields()) ids.push_back(layer.target(field));
  }
  return ids;
}

// excludingId leaves one layer out of the count, which allows a check for changing that layer's
// type in place. Limits are per type: with seven drop shadows an eighth fits, but a ninth does
// not, and inner shadows are counted separately.
bool ClipEffectStack::canAdd(ClipEffectType type, const std::optional<std::string>& excludingId) const {
  const std::vector<ClipEffectLayer> all = layers();
  std::size_t count = 0;
  bool conflict = false;
  const auto conflicts = [](ClipEffectType a, ClipEffectType b) {
    return (a == ClipEffectType::backgroundBlur && b == ClipEffectType::glass) ||
           (a == ClipEffectType::glass && b == ClipEffectType::backgroundBlur);
  };
  for (const ClipEffectLayer& layer : all) {
    if (excludingId && layer.id == *excludingId) continue;
    if (layer.type == type) ++count;
    if (conflicts(type, layer.type)) conflict = true;
  }
  const std::size_t limit = type == ClipEffectType::dropShadow || type == ClipEffectType::innerShadow ? 8
                            : type == ClipEffectType::noise                                           ? 2
                                                                                                      : 1;
  return count < limit && !conflict;
}

// Pass a layer obtained from layers, since its values decide which fields may change; type, order
// and enabled are not among them.
std::vector<ParameterCurveDto> ClipEffectStack::edit(const ClipEffectLayer& layer,
                                                     const ParameterValues& changes) const {
  return editFields<EffectParameterTarget>(element_, playheadTick_, "effect." + layer.id + ".", layer.values, changes,
                                           "Invalid effect parameter: ");
}

// Works like the effect version, but strokes have no type, so no layer is skipped and all of them
// share one set of defaults.
std::vector<ClipStrokeLayer> ClipStrokeStack::layers() const {
  const std::int64_t tick = sourceTickOf(element_, playheadTick_);
  std::vector<ClipStrokeLayer> layers;
  for (const std::string& id : layerIds(element_, [](const std::string& key) -> std::optional<std::string> {
         auto target = StrokeParameterTarget::parse(key);
         return target ? std::optional(target->strokeId) : std::nullopt;
       })) {
    ClipStrokeLayer layer;
    layer.id = id;
    layer.order = static_cast<std::int64_t>(std::round(constantOf(element_, layer.target("order"), 0)));
    layer.enabled = constantOf(element_, layer.target("enabled"), 1) >= 0.5;
    layer.values =
        readFields(element_, tick, "stroke." + id + ".", clipStrokeDefaults(), StrokeParameterTarget::structural());
    layers.push_back(std::move(layer));
  }
  // Equal orders fall back to the id, which is unique in this list, so the order is fully
  // determined.
  std::ranges::stable_sort(layers, [](const ClipStrokeLayer& a, const ClipStrokeLayer& b) {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
  });
  return layers;
}

// Each field goes out under its full parameter id, since bare names such as opacity repeat across
// layers.
ParameterValues ClipStrokeStack::values() const {
  ParameterValues all;
  for (const ClipStrokeLayer& layer : layers()) {
    for (const auto& [field, value] : layer.values) all.emplace_back(layer.target(field), value);
  }
  return all;
}

std::vector<std::string> ClipStrokeStack::parameterIds() const {
  std::vector<std::string> ids;
  for (const ClipStrokeLayer& layer : layers()) {
    for (const std::string& field : layer.animatedFields()) ids.push_back(layer.target(field));
  }
  return ids;
}

// Returns one curve per change, in the order given; the element itself is not modified, so the
// caller has to store them.
std::vector<ParameterCurveDto> ClipStrokeStack::edit(const ClipStrokeLayer& layer,
                                                     const ParameterValues& changes) const {
  return editFields<StrokeParameterTarget>(element_, playheadTick_, "stroke." + layer.id + ".", layer.values, changes,
                                           "Invalid stroke parameter: ");
}

}  // namespace velmor::editor
