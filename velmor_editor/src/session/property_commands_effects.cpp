// Effect and stroke commands of a clip: add, change, remove, reorder, enable and retype.
#include <algorithm>
#include <set>

#include <velmor_editor/commands/clip_effect.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor {

namespace {

using native_bridge::EffectParameterTarget;
using native_bridge::StrokeParameterTarget;
using Publication = std::pair<std::vector<ParameterCurveDto>, std::vector<std::string>>;

// Turns effect and stroke commands on a clip into a pair of results: parameter curves to write and
// parameter ids to remove. Each command hands layerCommand a body; layerCommand resolves the clip,
// converts the playhead to clip-local time, runs the body and publishes its pair in one call. A
// body checks the request against the clip's present layers and throws CommandRejected before it
// returns, so a refused command publishes nothing. Set, remove and configure share templates
// parameterised by EffectKind or StrokeKind, while adding a layer and retyping an effect build
// their curves themselves.
template <class Layer>
const Layer* findLayer(const std::vector<Layer>& layers, const std::string& id) {
  const auto it = std::ranges::find_if(layers, [&](const Layer& l) { return l.id == id; });
  // The result points into the caller's vector, so callers keep the layers in a named local that
  // outlives the pointer; null means that no layer has the id.
  return it == layers.end() ? nullptr : &*it;
}

// Compares names only and ignores the values, which is what changeEffectType needs to tell shared
// fields from new and dropped ones.
bool hasField(const ParameterValues& values, const std::string& field) {
  return std::ranges::any_of(values, [&](const auto& e) { return e.first == field; });
}

// What effects and strokes do alike, told apart by their stack and texts.
struct EffectKind {
  using Stack = ClipEffectStack;
  static constexpr const char* code = "invalidEffect";
  // Used by setLayer for two cases at once: an unknown id and an empty change list.
  static constexpr const char* missingOrEmpty = "Missing effect or parameters";
  static constexpr const char* missing = "Missing effect";
  static constexpr const char* badOrder = "Invalid effect order";
  // Ends with a dot because the templates append the layer id and then a dotted field: "effect."
  // with id "a" and ".order" gives "effect.a.order".
  static constexpr const char* prefix = "effect.";
  // Extracts the layer id from a full parameter key. A key that does not parse as an effect
  // parameter gives nullopt, which never compares equal to an id.
  static std::optional<std::string> idOf(const std::string& key) {
    auto target = EffectParameterTarget::parse(key);
    return target ? std::optional(target->effectId) : std::nullopt;
  }
  static ParameterCurveDto constant(const std::string& id, double value) { return effectConstant(id, value); }
};

// Must offer the same member names as EffectKind, since the templates below reach everything
// through Kind.
struct StrokeKind {
  using Stack = ClipStrokeStack;
  static constexpr const char* code = "invalidStroke";
  static constexpr const char* missingOrEmpty = "Missing stroke or parameters";
  static constexpr const char* missing = "Missing stroke";
  static constexpr const char* badOrder = "Invalid stroke order";
  static constexpr const char* prefix = "stroke.";
  // Stroke counterpart of the effect lookup; keys of other parameter kinds that fail to parse come
  // back as nullopt.
  static std::optional<std::string> idOf(const std::string& key) {
    auto target = StrokeParameterTarget::parse(key);
    return target ? std::optional(target->strokeId) : std::nullopt;
  }
  static ParameterCurveDto constant(const std::string& id, double value) { return strokeConstant(id, value); }
};

// Finds the layer as it stands at the local time and lets the stack turn the field changes into
// curves. Nothing is ever removed here, so the second half of the pair stays empty.
template <class Kind>
Publication setLayer(const timeline::ElementRecord& element, std::int64_t local, const std::string& id,
                     const ParameterValues& changes) {
  const typename Kind::Stack stack(element, local);
  const auto layers = stack.layers();
  const auto* layer = findLayer(layers, id);
  // The null test has to come before the next line dereferences the layer.
  if (layer == nullptr || changes.empty()) throw CommandRejected(Kind::code, Kind::missingOrEmpty);
  return {stack.edit(*layer, changes), {}};
}

// Every parameter id of the element that belongs to the layer, whatever its type.
template <class Kind>
Publication removeLayer(const timeline::ElementRecord& element, const std::string& id) {
  std::vector<std::string> ids;
  // An element may have no parameter set at all; ids then stays empty and the command is rejected
  // as a missing layer.
  if (element.parameters()) {
    element.parameters()->forEach([&](const std::string& key, const auto&) {
      // Compares an optional with a string, so keys that belong to other parameter kinds simply
      // fail to match.
      if (Kind::idOf(key) == id) ids.push_back(key);
    });
  }
  // Existence is judged by stored keys rather than by a stack, which is why removal needs no local
  // time.
  if (ids.empty()) throw CommandRejected(Kind::code, Kind::missing);
  return {{}, std::move(ids)};
}

// Order curves for a full permutation of the layers, then the enabled switch.
template <class Kind>
Publication configureLayers(const timeline::ElementRecord& element, std::int64_t local,
                            const std::optional<std::string>& id, std::optional<bool> enabled,
                            const std::optional<std::vector<std::string>>& order) {
  // The stack is a temporary, so the layers are kept as a separate copy for the checks below.
  const auto layers = typename Kind::Stack(element, local).layers();
  if (order) {
    // Collapses repeated ids so that their number can be compared with the length of the request.
    const std::set<std::string> distinct(order->begin(), order->end());
    const bool known = std::ranges::all_of(*order, [&](const std::string& o) { return findLayer(layers, o); });
    // All three tests together demand a permutation. With layers a and b, {a} has the wrong size,
    // {a, a} has one distinct id for two entries, and {a, c} names an unknown layer.
    if (order->size() != layers.size() || distinct.size() != order->size() || !known) {
      throw CommandRejected(Kind::code, Kind::badOrder);
    }
  }
  // A switch needs a known layer, whereas an id given without a switch is ignored. This check also
  // precedes the building of curves, so a valid order is not applied when the switch is refused.
  if (enabled && (!id || !findLayer(layers, *id))) throw CommandRejected(Kind::code, Kind::missing);
  std::vector<ParameterCurveDto> curves;
  if (order) {
    // Positions become the new order values from zero: {b, a} writes 0 for b and 1 for a.
    // Rewriting every layer also closes gaps left by earlier removals.
    for (std::size_t j = 0; j < order->size(); ++j) {
      curves.push_back(Kind::constant(Kind::prefix + (*order)[j] + ".order", static_cast<double>(j)));
    }
  }
  // Tests whether a switch was given, not its value; switching off must still write a curve, with
  // 0.0.
  if (enabled) curves.push_back(Kind::constant(Kind::prefix + *id + ".enabled", *enabled ? 1.0 : 0.0));
  return {std::move(curves), {}};
}

}  // namespace

// Makes a random id without looking at any clip; addEffect does the check against existing layers.
std::string EditorPropertyCommands::newEffectId() { return project::randomUuidV4(); }

// Common frame of the commands below. The clip lookup, the time conversion and the body all run
// inside the observed callback, so a rejection from any of them is raised within the observation.
void EditorPropertyCommands::layerCommand(const char* operation, const SequenceId& sequence, const std::string& clipId,
                                          std::int64_t playheadTick, bool observeTick,
                                          const std::function<Publication(const ClipContext&, std::int64_t)>& body) {
  project::Json context{{"clipIds", project::Json::array({clipId})}};
  // The tick joins the observed context only on request; setEffect and setStroke ask for it, the
  // other commands do not.
  if (observeTick) context["playheadTick"] = playheadTick;
  session_.commands().observe(operation, sequence, context, [&] {
    const ClipContext clip = clipContext(sequence, timeline::ElementId(clipId), true);
    const std::int64_t local = localTime(clip, commandTime(playheadTick));
    const auto [curves, removals] = body(clip, local);
    // Curves and removals go out in the same call, so a retype never publishes new fields apart
    // from the dropping of old ones.
    publishProperties(sequence, clip.record.id(), curves, removals);
  });
}

// Writes type, order, enabled and then each default field of the type as constants, so the new
// layer starts with explicit values.
void EditorPropertyCommands::addEffect(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& effectId, ClipEffectType type) {
  layerCommand("editEffect", sequence, clipId, playheadTick, false, [&](const ClipContext& clip, std::int64_t local) {
    const ClipEffectStack stack(clip.record, local);
    const std::vector<ClipEffectLayer> layers = stack.layers();
    const std::string prefix = "effect." + effectId + ".";
    // Parsing a trial key tests whether the id can form a valid effect key. A duplicate id must be
    // refused too, because its curves would land on the existing layer's keys.
    if (!EffectParameterTarget::parse(prefix + "type") || findLayer(layers, effectId) != nullptr ||
        !stack.canAdd(type)) {
      throw CommandRejected("invalidEffect", "Invalid identity or effect limit");
    }
    // Goes one past the last layer's order rather than using the count, since removal leaves gaps:
    // orders 0 and 2 give 3, while a count of 2 would clash. It relies on the last layer having
    // the highest order.
    const double order = layers.empty() ? 0 : static_cast<double>(layers.back().order + 1);
    // The type travels as the enum's numeric value, so the numbering of ClipEffectType is part of
    // what is published.
    std::vector<ParameterCurveDto> curves{effectConstant(prefix + "type", static_cast<double>(type)),
                                          effectConstant(prefix + "order", order),
                                          effectConstant(prefix + "enabled", 1)};
    for (const auto& [field, value] : clipEffectDefaults(type)) curves.push_back(effectConstant(prefix + field, value));
    return Publication{std::move(curves), {}};
  });
}

void EditorPropertyCommands::setEffect(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& effectId, const ParameterValues& changes) {
  layerCommand("editEffect", sequence, clipId, playheadTick, true, [&](const ClipContext& clip, std::int64_t local) {
    return setLayer<EffectKind>(clip.record, local, effectId, changes);
  });
}

void EditorPropertyCommands::removeEffect(const std::string& clipId, const SequenceId& sequence,
                                          std::int64_t playheadTick, const std::string& effectId) {
  layerCommand("editEffect", sequence, clipId, playheadTick, false,
               [&](const ClipContext& clip, std::int64_t) { return removeLayer<EffectKind>(clip.record, effectId); });
}

void EditorPropertyCommands::configureEffects(const std::string& clipId, const SequenceId& sequence,
                                              std::int64_t playheadTick, const std::optional<std::string>& effectId,
                                              std::optional<bool> enabled,
                                              const std::optional<std::vector<std::string>>& order) {
  layerCommand("editEffect", sequence, clipId, playheadTick, false, [&](const ClipContext& clip, std::int64_t local) {
    return configureLayers<EffectKind>(clip.record, local, effectId, enabled, order);
  });
}

// Keeps the layer's id, order and switch and swaps only the type and the fields that differ
// between the two types.
void EditorPropertyCommands::changeEffectType(const std::string& clipId, const SequenceId& sequence,
                                              std::int64_t playheadTick, const std::string& effectId,
                                              ClipEffectType type) {
  layerCommand("editEffect", sequence, clipId, playheadTick, false, [&](const ClipContext& clip, std::int64_t local) {
    const ClipEffectStack stack(clip.record, local);
    const std::vector<ClipEffectLayer> layers = stack.layers();
    const ClipEffectLayer* layer = findLayer(layers, effectId);
    if (layer == nullptr || !stack.canAdd(type, effectId)) {
      throw CommandRejected("invalidEffect", "Effect type limit or conflict");
    }
    Publication publication{{effectConstant(layer->target("type"), static_cast<double>(type))}, {}};
    // Fields found in both types are neither written nor removed, so they keep their present
    // curves. Going from fields {a, b} to {b, c} adds the default of c, removes a and leaves b
    // alone.
    for (const auto& [field, value] : clipEffectDefaults(type)) {
      if (!hasField(layer->values, field)) publication.first.push_back(effectConstant(layer->target(field), value));
    }
    // The reverse pass collects fields that the layer has and the new type lacks.
    for (const auto& [field, value] : layer->values) {
      if (!hasField(clipEffectDefaults(type), field)) publication.second.push_back(layer->target(field));
    }
    return publication;
  });
}

// Works like addEffect, but strokes have no type, so the stack's limit is asked without one.
void EditorPropertyCommands::addStroke(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& strokeId) {
  layerCommand("editStroke", sequence, clipId, playheadTick, false, [&](const ClipContext& clip, std::int64_t local) {
    const ClipStrokeStack stack(clip.record, local);
    const std::vector<ClipStrokeLayer> layers = stack.layers();
    const std::string prefix = "stroke." + strokeId + ".";
    // Uses "width" for the trial key, as there is no type field to probe with.
    if (!StrokeParameterTarget::parse(prefix + "width") || findLayer(layers, strokeId) != nullptr || !stack.canAdd()) {
      throw CommandRejected("invalidStroke", "Invalid identity or stroke limit");
    }
    // Same rule as for effects: one past the last layer's order, or 0 for the first stroke.
    const double order = layers.empty() ? 0 : static_cast<double>(layers.back().order + 1);
    std::vector<ParameterCurveDto> curves{strokeConstant(prefix + "order", order),
                                          strokeConstant(prefix + "enabled", 1)};
    for (const auto& [field, value] : clipStrokeDefaults()) curves.push_back(strokeConstant(prefix + field, value));
    return Publication{std::move(curves), {}};
  });
}

void EditorPropertyCommands::setStroke(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& strokeId, const ParameterValues& changes) {
  layerCommand("editStroke", sequence, clipId, playheadTick, true, [&](const ClipContext& clip, std::int64_t local) {
    return setLayer<StrokeKind>(clip.record, local, strokeId, changes);
  });
}

// The local time is computed by layerCommand but not used, since removal goes by key alone.
void EditorPropertyCommands::removeStroke(const std::string& clipId, const SequenceId& sequence,
                                          std::int64_t playheadTick, const std::string& strokeId) {
  layerCommand("editStroke", sequence, clipId, playheadTick, false,
               [&](const ClipContext& clip, std::int64_t) { return removeLayer<StrokeKind>(clip.record, strokeId); });
}

// Order and switch may come in one call; configureLayers checks both before either is published.
void EditorPropertyCommands::configureStrokes(const std::string& clipId, const SequenceId& sequence,
                                              std::int64_t playheadTick, const std::optional<std::string>& strokeId,
                                              std::optional<bool> enabled,
                                              const std::optional<std::vector<std::string>>& order) {
  layerCommand("editStroke", sequence, clipId, playheadTick, false, [&](const ClipContext& clip, std::int64_t local) {
    return configureLayers<StrokeKind>(clip.record, local, strokeId, enabled, order);
  });
}

}  // namespace velmor::editor
