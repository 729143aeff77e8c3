/*
 * Checks render plans and patches on construction and turns them into wire maps. A plan describes
 * the whole state at one revision; a patch describes the step from a base revision to a later one,
 * with removed ids and upserted items. Both keep their checked fields behind a pointer to const,
 * so a change means building a new object, which runs the checks again.
 */
#include <velmor_native_bridge/model/render_plan.hpp>

#include <cmath>

namespace velmor::native_bridge {

namespace {
// If an id occurs twice, the later entry overwrites the earlier one in the map.
WireMap overridesMap(const InputColorOverrides& overrides) {
  WireMap map = WireMap::object();
  for (const auto& [id, space] : overrides) map[id] = name(space);
  return map;
}

WireMap adjustmentsMap(const LayerColorAdjustments& adjustments) {
  WireMap map = WireMap::object();
  for (const auto& [id, adjustment] : adjustments) map[id] = adjustment.map;
  return map;
}

// Dereferences the items without a check, so the list must hold no null pointers.
template <class List>
WireMap refList(const List& list) {
  WireMap out = wireArray(list.size());
  for (const auto& item : list) out.push_back(item->toMap());
  return out;
}

WireMap textList(const std::vector<std::string>& list) {
  WireMap out = WireMap::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}
}  // namespace

bool operator==(const RenderColorAdjustment&, const RenderColorAdjustment&) = default;

RenderToneMapping RenderToneMapping::headroom(double source, double target) {
  // Source may equal target but not be below it: 4.0 to 2.0 and 1.0 to 1.0 pass, 2.0 to 4.0
  // doesn't. The finite tests are needed because NaN makes every comparison after them false and
  // would slip through.
  if (!std::isfinite(source) || !std::isfinite(target) || source < target || target < 1.0 || source > 3.4028234e38) {
    throw WireArgumentError("Invalid tone mapping headroom");
  }
  RenderToneMapping mapping;
  mapping.source_ = source;
  mapping.target_ = target;
  return mapping;
}

WireMap RenderToneMapping::toMap() const {
  WireMap map = WireMap::object();
  // Testing source_ alone is enough because headroom sets both values together; without them the
  // mode is none.
  if (!source_) {
    map["mode"] = "none";
    return map;
  }
  map["mode"] = "headroom";
  map["source"] = *source_;
  map["target"] = *target_;
  return map;
}

ExecutionPlan::ExecutionPlan(ExecutionPlanFields fields) {
  // A plan of zero duration is allowed, but a frame must have a positive duration.
  if (fields.revision < 0 || fields.duration.numerator() < 0 || fields.frameDuration.numerator() <= 0) {
    throw WireArgumentError("Invalid plan revision or duration");
  }
  f_ = std::make_shared<const ExecutionPlanFields>(std::move(fields));
}

// Collects the overrides from the visual layers on the first call and keeps them. The cache can't
// go stale because f_ isn't changed after construction. Canvas layers and layers without a colour
// space are left out.
const InputColorOverrides& ExecutionPlan::inputColorOverrides() const {
  if (!overrides_) {
    auto out = std::make_shared<InputColorOverrides>();
    for (const auto& layer : f_->visualLayers) {
      if (!layer->isCanvas() && layer->inputColorSpace()) out->emplace_back(layer->id(), *layer->inputColorSpace());
    }
    overrides_ = std::move(out);
  }
  return *overrides_;
}

ExecutionPlan ExecutionPlan::copyWith(std::optional<LayerColorAdjustments> layerColorAdjustments,
                                      std::optional<std::int64_t> revision,
                                      std::optional<VisualLayerList> visualLayers) const {
  // Starts from a copy of the fields, so an argument left unset keeps the current value, while an
  // empty list that is passed in replaces it. The new plan has no cached overrides and derives
  // them from its own layers.
  ExecutionPlanFields next = *f_;
  if (layerColorAdjustments) next.layerColorAdjustments = std::move(*layerColorAdjustments);
  if (revision) next.revision = *revision;
  if (visualLayers) next.visualLayers = std::move(*visualLayers);
  return ExecutionPlan(std::move(next));
}

WireMap ExecutionPlan::toMap() const {
  // Eleven is the number of members written when layer colour adjustments are present; without
  // them there are ten.
  WireMap map = wireObject(11);
  // Sent as decimal text, which keeps all digits of a 64-bit revision even in a reader that stores
  // numbers as doubles.
  addMember(map, "revision", std::to_string(f_->revision));
  addMember(map, "toneMapping", f_->toneMapping.toMap());
  addMember(map, "outputColorSpace", name(f_->outputColorSpace));
  if (!f_->layerColorAdjustments.empty()) {
    addMember(map, "layerColorAdjustments", adjustmentsMap(f_->layerColorAdjustments));
  }
  addMember(map, "inputColorOverrides", overridesMap(inputColorOverrides()));
  addMember(map, "duration", f_->duration.toMap());
  addMember(map, "renderSize", f_->renderSize.toMap());
  addMember(map, "frameDuration", f_->frameDuration.toMap());
  addMember(map, "media", refList(f_->media));
  addMember(map, "visualLayers", refList(f_->visualLayers));
  addMember(map, "audioLayers", refList(f_->audioLayers));
  return map;
}

ExecutionPatch::ExecutionPatch(ExecutionPatchFields fields) {
  // Gaps are fine, standing still isn't: 4 to 9 passes, 4 to 4 is refused.
  if (fields.baseRevision < 0 || fields.baseRevision >= fields.revision) {
    throw WireArgumentError("Patch revision must increase");
  }
  // Tests whether the optionals are set, not what they hold, so an empty override list also needs
  // a tone mapping.
  const bool colour = fields.inputColorOverrides || fields.outputColorSpace || fields.layerColorAdjustments;
  if (colour && !fields.toneMapping)
    throw WireArgumentError("Color overrides require the complete tone mapping policy");
  f_ = std::make_shared<const ExecutionPatchFields>(std::move(fields));
}

WireMap ExecutionPatch::toMap() const {
  const auto& f = *f_;
  WireMap map = WireMap::object();
  map["baseRevision"] = std::to_string(f.baseRevision);
  map["revision"] = std::to_string(f.revision);
  // Unset optionals are left out, so the reader can tell an untouched setting from one set to an
  // empty map. The id and item lists below are written even when empty.
  if (f.toneMapping) map["toneMapping"] = f.toneMapping->toMap();
  if (f.layerColorAdjustments) map["layerColorAdjustments"] = adjustmentsMap(*f.layerColorAdjustments);
  if (f.outputColorSpace) map["outputColorSpace"] = name(*f.outputColorSpace);
  if (f.inputColorOverrides) map["inputColorOverrides"] = overridesMap(*f.inputColorOverrides);
  if (f.duration) map["duration"] = f.duration->toMap();
  if (f.renderSize) map["renderSize"] = f.renderSize->toMap();
  if (f.frameDuration) map["frameDuration"] = f.frameDuration->toMap();
  map["removedMediaIds"] = textList(f.removedMediaIds);
  map["upsertedMedia"] = refList(f.upsertedMedia);
  map["removedVisualLayerIds"] = textList(f.removedVisualLayerIds);
  map["upsertedVisualLayers"] = refList(f.upsertedVisualLayers);
  map["removedAudioLayerIds"] = textList(f.removedAudioLayerIds);
  map["upsertedAudioLayers"] = refList(f.upsertedAudioLayers);
  return map;
}

}  // namespace velmor::native_bridge
