// Mask edits of a clip: add, change, enable, remove and reorder its shape masks.
#include <algorithm>

#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>

namespace velmor::editor {

namespace {

// Joins the ids in the order the layers have, with ", " put in only once text holds something: ids
// a and b give "a, b". With no layers the result is empty, so the rejection messages built from it
// simply end after their colon.
std::string existingIds(const std::vector<ClipMaskLayer>& layers) {
  std::string text;
  for (const ClipMaskLayer& layer : layers) text += (text.empty() ? "" : ", ") + layer.id;
  return text;
}

// Whatever is not ellipse becomes rectangle, here and in maskShapeOf. A further shape would need
// its own branch in both functions, or it would turn into a rectangle without any error.
ClipMaskShape shapeOf(MaskShape shape) {
  return shape == MaskShape::ellipse ? ClipMaskShape::ellipse : ClipMaskShape::rectangle;
}

ClipMaskMode modeOf(MaskMode mode) {
  switch (mode) {
    case MaskMode::add:
      return ClipMaskMode::add;
    case MaskMode::intersect:
      return ClipMaskMode::intersect;
    case MaskMode::subtract:
      break;
  }
  return ClipMaskMode::subtract;
}

MaskShape maskShapeOf(ClipMaskShape shape) {
  return shape == ClipMaskShape::ellipse ? MaskShape::ellipse : MaskShape::rectangle;
}

}  // namespace

// Gathers curves to write and parameter names to remove, then publishes both in one call at the
// end. Every rejection is thrown before that call, so a refused command publishes nothing.
void EditorPropertyCommands::editMask(const SequenceId& sequence, const EditMask& command) {
  const timeline::ElementId clip(command.clipId());
  const ClipContext context = clipContext(sequence, clip, true);
  const std::int64_t local = localTime(context, command.at());
  const ClipMaskStack stack(context.record, local);
  const std::vector<ClipMaskLayer> layers = stack.layers();
  const EditMaskFields& f = command.fields();
  std::vector<ParameterCurveDto> curves;
  std::vector<std::string> removals;
  // Reordering takes the id list in maskIds and names no single mask, so it must branch off before
  // the maskId checks below.
  if (command.action() == MaskAction::reorder) {
    curves = stack.reorder(f.maskIds);
  } else {
    if (!f.maskId || !isLayerId(*f.maskId)) {
      throw CommandRejected(
          "invalidArguments",
          "Use a raw maskId without the mask. parameter prefix. Existing mask IDs: " + existingIds(layers));
    }
    const std::string& id = *f.maskId;
    const auto layer = std::ranges::find_if(layers, [&](const ClipMaskLayer& l) { return l.id == id; });
    const bool exists = layer != layers.end();
    // An add needs an unused id and the other actions need an existing one. Adding a known id
    // compares true with true, changing an unknown id compares false with false, and both are
    // rejected. Past this point layer may be dereferenced for every action except add, where it
    // equals end().
    if (exists == (command.action() == MaskAction::add)) {
      throw CommandRejected("invalidMask",
                            "Mask identity does not match the action. Existing mask IDs: " + existingIds(layers));
    }
    if (command.action() == MaskAction::remove) {
      removals = stack.parametersFor(id);
    } else if (command.action() == MaskAction::setEnabled) {
      // Here a missing enabled is an error, while in the branch below it means that the current
      // state stays.
      if (!f.enabled) throw CommandRejected("invalidArguments", "setEnabled requires enabled");
      curves.push_back(maskConstant("mask." + id + ".enabled", *f.enabled ? 1.0 : 0.0));
    } else {
      const bool adding = command.action() == MaskAction::add;
      // The changes are laid over a default mask when adding and over the mask read at the local
      // time otherwise. Validity is then tested on the merged result, so new values are judged
      // together with those that were kept.
      const ClipMask base = adding ? ClipMask{} : layer->mask;
      ClipMaskChanges changes{.x = f.x,
                              .y = f.y,
                              .width = f.width,
                              .height = f.height,
                              .rotation = f.rotation,
                              .feather = f.feather,
                              .inverted = f.inverted};
      if (f.shape) changes.shape = shapeOf(*f.shape);
      const ClipMask mask = base.copyWith(changes);
      if (!mask.isValid()) throw CommandRejected("invalidMask", "Invalid mask geometry");
      ClipMaskLayer next{id, mask};
      // A new mask goes one above the last layer: a last order of 4 gives 5, and the first mask
      // gets 0. This relies on layers() returning the highest order last.
      next.order = adding ? (layers.empty() ? 0 : layers.back().order + 1) : layer->order;
      next.enabled = f.enabled.value_or(adding ? true : layer->enabled);
      next.mode = f.mode ? modeOf(*f.mode) : (adding ? ClipMaskMode::add : layer->mode);
      // An add writes a constant for every entry of next.values(). A change goes through
      // ClipMaskAnimation at the local time, and writes enabled and mode only when the command
      // supplies them.
      if (adding) {
        for (const auto& [parameter, value] : next.values()) curves.push_back(maskConstant(parameter, value));
      } else {
        curves = ClipMaskAnimation(id, context.record, local).edit(mask);
        if (f.enabled) curves.push_back(maskConstant("mask." + id + ".enabled", *f.enabled ? 1.0 : 0.0));
        // The enumerator's number is what gets written, so renumbering ClipMaskMode would change
        // the meaning of values already stored.
        if (f.mode) curves.push_back(maskConstant("mask." + id + ".mode", static_cast<double>(next.mode)));
      }
    }
  }
  publishProperties(sequence, clip, curves, removals);
}

// Sends shape and geometry in full but neither enabled nor mode, so editMask leaves those two
// untouched. The command is built inside the observed callback, which puts failures of its
// construction under the same observation as the edit.
void EditorPropertyCommands::setMask(const std::string& clipId, const std::string& maskId, const SequenceId& sequence,
                                     std::int64_t playheadTick, const ClipMask& mask) {
  const project::Json context{{"clipIds", project::Json::array({clipId})}, {"playheadTick", playheadTick}};
  session_.commands().observe("editMask", sequence, context, [&] {
    const EditMask command(clipId, commandTime(playheadTick), MaskAction::set,
                           EditMaskFields{.maskId = maskId,
                                          .shape = maskShapeOf(mask.shape),
                                          .inverted = mask.inverted,
                                          .x = mask.x,
                                          .y = mask.y,
                                          .width = mask.width,
                                          .height = mask.height,
                                          .rotation = mask.rotation,
                                          .feather = mask.feather});
    applyEdit(sequence, command);
  });
}

// With only an id and a shape given, editMask fills in the rest: default geometry, enabled, add
// mode, and an order above the last layer.
void EditorPropertyCommands::addMask(const std::string& clipId, const std::string& maskId, const SequenceId& sequence,
                                     ClipMaskShape shape, std::int64_t playheadTick) {
  applyEdit(sequence, EditMask(clipId, commandTime(playheadTick), MaskAction::add,
                               EditMaskFields{.maskId = maskId, .shape = maskShapeOf(shape)}));
}

}  // namespace velmor::editor
