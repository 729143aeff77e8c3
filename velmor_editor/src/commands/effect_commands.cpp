// Effect and stroke commands of a clip: add, change, remove, reorder, enable and retype.
#include <velmor_editor/commands/clip_effect.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_project/digest.hpp>

#include <algorithm>
#include <set>

namespace velmor::editor {

namespace {

using native_bridge::EffectParameterTarget;
using native_bridge::StrokeParameterTarget;

// Describes the edit for runEdit. setEffect and setStroke supply the playhead tick; the commands
// that add, remove, configure or retype a layer leave it out.
project::Json observedContext(const std::string& clipId, std::optional<std::int64_t> tick) {
  project::Json context{{"clipIds", project::Json::array({clipId})}};
  if (tick) context["playheadTick"] = *tick;
  return context;
}

// The pointer refers into the caller's vector, so the vector must outlive it and stay unchanged.
// That is why callers keep the layers in a local instead of passing a temporary.
template <class Layer>
const Layer* findLayer(const std::vector<Layer>& layers, const std::string& id) {
  const auto it = std::ranges::find_if(layers, [&](const Layer& l) { return l.id == id; });
  return it == layers.end() ? nullptr : &*it;
}

// Every parameter id of the element that belongs to the layer, whatever its type.
template <class Target>
std::vector<std::string> parametersOf(const timeline::ElementRecord& element, const std::string& id,
                                      std::string Target::* layerId) {
  std::vector<std::string> ids;
  if (!element.parameters()) return ids;
  // The member pointer selects effectId or strokeId from the parsed target, which lets one loop
  // serve both kinds of layer.
  element.parameters()->forEach([&](const std::string& key, const auto&) {
    if (const auto target = Target::parse(key); target && (*target).*layerId == id) ids.push_back(key);
  });
  return ids;
}

// Order curves for a full permutation of the layers, then the enabled switch.
template <class Layer, class Constant>
std::vector<ParameterCurveDto> configure(const std::vector<Layer>& layers, const std::string& prefix,
                                         const std::optional<std::string>& id, std::optional<bool> enabled,
                                         const std::optional<std::vector<std::string>>& order, const char* code,
                                         const char* orderMessage, const char* missingMessage, Constant constant) {
  // The order must name each layer exactly once: for layers a and b, the list a, a has the right
  // length but one distinct id and is refused. All checks run before the first curve is built, so
  // a refused request produces nothing.
  if (order) {
    const std::set<std::string> distinct(order->begin(), order->end());
    const bool known = std::ranges::all_of(*order, [&](const std::string& o) { return findLayer(layers, o); });
    if (order->size() != layers.size() || distinct.size() != order->size() || !known) {
      throw CommandRejected(code, orderMessage);
    }
  }
  // Switching a layer needs an id that exists. An id without a switch value is not checked and has
  // no effect.
  if (enabled && (!id || !findLayer(layers, *id))) throw CommandRejected(code, missingMessage);
  std::vector<ParameterCurveDto> curves;
  if (order) {
    // The position in the list becomes the order value, so b, a gives b order 0 and a order 1.
    // Gaps left by earlier removals disappear.
    for (std::size_t j = 0; j < order->size(); ++j) {
      curves.push_back(constant(prefix + (*order)[j] + ".order", static_cast<double>(j)));
    }
  }
  // The check above ensures that id holds a value here.
  if (enabled) curves.push_back(constant(prefix + *id + ".enabled", *enabled ? 1.0 : 0.0));
  return curves;
}

}  // namespace

// Hexadecimal digits and hyphens contain no dot, so the result fits as one part of a dotted
// parameter id. addEffect takes the id as an argument, so a caller can know it before the effect
// exists.
std::string EditorPropertyCommands::newEffectId() { return project::randomUuidV4(); }

// Common first step of the layer commands: it resolves the clip and converts the timeline playhead
// into the clip's local time, which the layer stacks are built with.
std::pair<EditorPropertyCommands::ClipContext, std::int64_t> EditorPropertyCommands::layerContext(
    const SequenceId& sequence, const std::string& clipId, std::int64_t playheadTick) {
  ClipContext context = clipContext(sequence, timeline::ElementId(clipId), true);
  // Has to run before the return, which moves the context away.
  const std::int64_t local = localTime(context, commandTime(playheadTick));
  return {std::move(context), local};
}

// Adds the layer in a single publish of its type, order, enabled switch and default fields, so it
// is not stored half complete by separate writes. The clip is resolved inside the edit callback,
// so the checks and the publish use the same record.
void EditorPropertyCommands::addEffect(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& effectId, ClipEffectType type) {
  runEdit(
      session_, "editEffect", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        const ClipEffectStack stack(context.record, local);
        const std::vector<ClipEffectLayer> layers = stack.layers();
        const std::string prefix = "effect." + effectId + ".";
        // Parsing a complete sample id tests whether effectId is well formed. Parameters under an
        // id the parser refuses could not be found again by parametersOf, and so could not be
        // removed.
        if (!EffectParameterTarget::parse(prefix + "type") || findLayer(layers, effectId) != nullptr ||
            !stack.canAdd(type)) {
          throw CommandRejected("invalidEffect", "Invalid identity or effect limit");
        }
        // After orders 0, 1 and 5 the new effect gets 6, so gaps do not matter. This places it
        // last as long as layers() returns the layers sorted by order.
        const double order = layers.empty() ? 0 : static_cast<double>(layers.back().order + 1);
        std::vector<ParameterCurveDto> curves{effectConstant(prefix + "type", static_cast<double>(type)),
                                              effectConstant(prefix + "order", order),
                                              effectConstant(prefix + "enabled", 1)};
        for (const auto& [field, value] : clipEffectDefaults(type))
          curves.push_back(effectConstant(prefix + field, value));
        publishProperties(sequence, context.record.id(), curves);
      },
      observedContext(clipId, std::nullopt));
}

// The stack holds the local tick and turns the changes into curves through its edit, so the
// playhead matters here, unlike in the structural commands. An empty change list is refused rather
// than published as an edit without content.
void EditorPropertyCommands::setEffect(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& effectId, const ParameterValues& changes) {
  runEdit(
      session_, "editEffect", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        const ClipEffectStack stack(context.record, local);
        const std::vector<ClipEffectLayer> layers = stack.layers();
        const ClipEffectLayer* layer = findLayer(layers, effectId);
        if (layer == nullptr || changes.empty()) throw CommandRejected("invalidEffect", "Missing effect or parameters");
        publishProperties(sequence, context.record.id(), stack.edit(*layer, changes));
      },
      observedContext(clipId, playheadTick));
}

// An effect is nothing more than its parameters, so it is removed by passing their ids as removals
// with no new curves. Finding none means the effect does not exist. The others are not renumbered:
// removing the middle of 0, 1, 2 leaves 0 and 2.
void EditorPropertyCommands::removeEffect(const std::string& clipId, const SequenceId& sequence,
                                          std::int64_t playheadTick, const std::string& effectId) {
  runEdit(
      session_, "editEffect", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        const std::vector<std::string> ids = parametersOf(context.record, effectId, &EffectParameterTarget::effectId);
        if (ids.empty()) throw CommandRejected("invalidEffect", "Missing effect");
        publishProperties(sequence, context.record.id(), {}, ids);
      },
      observedContext(clipId, std::nullopt));
}

// A new order and a switch can be given together and then go out in one publish. With neither,
// configure returns an empty list, which is still passed on.
void EditorPropertyCommands::configureEffects(const std::string& clipId, const SequenceId& sequence,
                                              std::int64_t playheadTick, const std::optional<std::string>& effectId,
                                              std::optional<bool> enabled,
                                              const std::optional<std::vector<std::string>>& order) {
  runEdit(
      session_, "editEffect", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        publishProperties(sequence, context.record.id(),
                          configure(ClipEffectStack(context.record, local).layers(), "effect.", effectId, enabled,
                                    order, "invalidEffect", "Invalid effect order", "Missing effect", effectConstant));
      },
      observedContext(clipId, std::nullopt));
}

// Keeps the effect's id, order and enabled switch and exchanges only the fields that differ
// between the types. If the old type has fields a and b and the new one b and c, then b stays, c
// is added with its default and a is removed.
void EditorPropertyCommands::changeEffectType(const std::string& clipId, const SequenceId& sequence,
                                              std::int64_t playheadTick, const std::string& effectId,
                                              ClipEffectType type) {
  runEdit(
      session_, "editEffect", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        const ClipEffectStack stack(context.record, local);
        const std::vector<ClipEffectLayer> layers = stack.layers();
        const ClipEffectLayer* layer = findLayer(layers, effectId);
        if (layer == nullptr || !stack.canAdd(type, effectId)) {
          throw CommandRejected("invalidEffect", "Effect type limit or conflict");
        }
        // Compares field names only; a field counts as present whatever its value.
        const auto has = [](const ParameterValues& values, const std::string& field) {
          return std::ranges::any_of(values, [&](const auto& e) { return e.first == field; });
        };
        std::vector<ParameterCurveDto> curves{effectConstant(layer->target("type"), static_cast<double>(type))};
        std::vector<std::string> removals;
        // Fields the effect already has are left out of both lists, so their stored curves stay
        // untouched, with any keys they hold.
        for (const auto& [field, value] : clipEffectDefaults(type)) {
          if (!has(layer->values, field)) curves.push_back(effectConstant(layer->target(field), value));
        }
        // Without this step the fields of the old type would stay behind as parameters of the
        // effect.
        for (const auto& [field, value] : layer->values) {
          if (!has(clipEffectDefaults(type), field)) removals.push_back(layer->target(field));
        }
        // The new type, the added fields and the removals go out in one call, so the type is not
        // published apart from its matching fields.
        publishProperties(sequence, context.record.id(), curves, removals);
      },
      observedContext(clipId, std::nullopt));
}

// Follows addEffect without a type: order, enabled switch and defaults are published together, and
// the identity and limit checks come first.
void EditorPropertyCommands::addStroke(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& strokeId) {
  runEdit(
      session_, "editStroke", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        const ClipStrokeStack stack(context.record, local);
        const std::vector<ClipStrokeLayer> layers = stack.layers();
        const std::string prefix = "stroke." + strokeId + ".";
        // The width field serves as the sample id for the parser, where addEffect uses the type
        // field.
        if (!StrokeParameterTarget::parse(prefix + "width") || findLayer(layers, strokeId) != nullptr ||
            !stack.canAdd()) {
          throw CommandRejected("invalidStroke", "Invalid identity or stroke limit");
        }
        // One above the last layer's order, or 0 for the first stroke; like addEffect, this
        // depends on layers() being sorted.
        const double order = layers.empty() ? 0 : static_cast<double>(layers.back().order + 1);
        std::vector<ParameterCurveDto> curves{strokeConstant(prefix + "order", order),
                                              strokeConstant(prefix + "enabled", 1)};
        for (const auto& [field, value] : clipStrokeDefaults()) curves.push_back(strokeConstant(prefix + field, value));
        publishProperties(sequence, context.record.id(), curves);
      },
      observedContext(clipId, std::nullopt));
}

// The layer pointer refers into the local list, which therefore has to live until stack.edit has
// returned. The playhead tick is part of the observed context because the stack is built for that
// moment.
void EditorPropertyCommands::setStroke(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                                       const std::string& strokeId, const ParameterValues& changes) {
  runEdit(
      session_, "editStroke", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        const ClipStrokeStack stack(context.record, local);
        const std::vector<ClipStrokeLayer> layers = stack.layers();
        const ClipStrokeLayer* layer = findLayer(layers, strokeId);
        if (layer == nullptr || changes.empty()) throw CommandRejected("invalidStroke", "Missing stroke or parameters");
        publishProperties(sequence, context.record.id(), stack.edit(*layer, changes));
      },
      observedContext(clipId, playheadTick));
}

// Collects the ids from the stored parameters instead of the default field list, so a stroke with
// only some of its fields is still found and removed completely.
void EditorPropertyCommands::removeStroke(const std::string& clipId, const SequenceId& sequence,
                                          std::int64_t playheadTick, const std::string& strokeId) {
  runEdit(
      session_, "editStroke", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        const std::vector<std::string> ids = parametersOf(context.record, strokeId, &StrokeParameterTarget::strokeId);
        if (ids.empty()) throw CommandRejected("invalidStroke", "Missing stroke");
        publishProperties(sequence, context.record.id(), {}, ids);
      },
      observedContext(clipId, std::nullopt));
}

// Uses the same rules as configureEffects: the order must be a full permutation of the strokes,
// and the switch needs the id of an existing one. Only the prefix, the messages and the curve
// factory differ.
void EditorPropertyCommands::configureStrokes(const std::string& clipId, const SequenceId& sequence,
                                              std::int64_t playheadTick, const std::optional<std::string>& strokeId,
                                              std::optional<bool> enabled,
                                              const std::optional<std::vector<std::string>>& order) {
  runEdit(
      session_, "editStroke", sequence,
      [&] {
        const auto [context, local] = layerContext(sequence, clipId, playheadTick);
        publishProperties(sequence, context.record.id(),
                          configure(ClipStrokeStack(context.record, local).layers(), "stroke.", strokeId, enabled,
                                    order, "invalidStroke", "Invalid stroke order", "Missing stroke", strokeConstant));
      },
      observedContext(clipId, std::nullopt));
}

}  // namespace velmor::editor
