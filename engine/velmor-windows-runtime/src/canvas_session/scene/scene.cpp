/*
 * Draws one frame of a plan at a given time. Active layers are taken in lane order; each has its
 * automation evaluated at its local time, its picture processed or taken from its effect cache,
 * and the result added as a draw item to the innermost open group or the top level. Groups open
 * and close as the walk moves between layers, and closing one turns its items into a single item
 * of its parent. A plain single-layer plan can skip all this through an identity render. The
 * stack, the top-level list and the cache budget live for one call, while the effect caches belong
 * to the sources.
 */
#include "scene_support.hpp"
#include <velmor_graphics/color_pass.hpp>
#include <velmor_graphics/mask_pass.hpp>
#include <velmor_graphics/output_composition.hpp>
#include <velmor_graphics/picture_effects.hpp>
#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/shared_json.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_runtime/layer_sources.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::begin_span;

// Values shared by all layers of one frame. Both tone values stay 0 unless the plan's tone mapping
// uses headroom.
struct SceneFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double seconds = 0.0;
  float tone_source = 0;
  float tone_target = 0;
};

// Everything evaluated for one drawn layer at its local time.
struct LayerState {
  LayerTransform transform;
  LayerCrop crop;
  ColorAutomation color;
  // The colour space below counts only when this is 1.
  std::uint32_t color_known = 0;
  std::uint32_t color_space = 0;
  ObscureParameters obscuration;
  std::vector<ClipMaskEntry> masks;
};

// Returns a reference in every case, so a group without an id yields a static null that outlives
// the call.
const Json& group_id(const Json& group) {
  static const Json null;
  if (!group.is_object()) return null;
  const auto found = group.find("id");
  return found == group.end() ? null : *found;
}

// Closes the open groups the layer is not in (innermost first), then opens its further ones.
Sampled<void> enter_groups(const PlaybackPlan& plan, const SceneFrame& scene, const VideoLayer& layer,
                           std::vector<GroupFrame>& stack, std::vector<BitmapDrawItem>& top_level, Canvas& canvas) {
  const Json& groups = *layer.groups;
  std::size_t shared = 0;
  // Only ids are compared, from the outermost group inwards. With A and B open and a layer in A
  // and C, one group is shared: B is composed into A, then C is opened.
  while (shared < stack.size() && shared < groups.size() &&
         playback_contract::strictly_equal(group_id(stack[shared].definition), group_id(groups[shared]))) {
    ++shared;
  }
  // Each successful compose_group pops one frame, which is what ends this loop.
  while (stack.size() > shared) {
    if (auto closed = compose_group(plan, scene.seconds, stack, top_level, canvas); !closed) return closed;
  }
  // Further groups start without items; the definition copied here is the one used when the group
  // is composed.
  for (std::size_t i = shared; i < groups.size(); ++i) stack.push_back(GroupFrame{groups[i], {}});
  return {};
}

Sampled<LayerState> evaluate_layer(const PlaybackPlan& plan, const SceneFrame& scene, const VideoLayer& layer,
                                   const PreparedLayerSource& source, const InteractiveTransform* override_transform) {
  // Automation runs on time since the layer's start: a layer starting at 3/2 is at 0.5 when the
  // scene is at 2.0.
  const double local = scene.seconds - static_cast<double>(layer.timeline_range.start.numerator) /
                                           static_cast<double>(layer.timeline_range.start.denominator);
  const auto& automation = layer.automation;
  LayerState state;
  auto transform = evaluate_layer_geometry(layer, local, scene.width, scene.height, source.picture_width,
                                           source.picture_height, override_transform);
  if (!transform) return std::unexpected(std::move(transform.error()));
  state.transform = *transform;
  auto crop = evaluate_layer_crop(layer, local, source.picture_width, source.picture_height);
  if (!crop) return std::unexpected(std::move(crop.error()));
  state.crop = *crop;
  auto color = evaluate_color_automation(automation, local);
  if (!color) return std::unexpected(std::move(color.error()));
  state.color = *color;
  // An override in the plan wins over the colour space reported by the source.
  if (const auto found = plan.input_color_overrides.find(layer.id); found != plan.input_color_overrides.end()) {
    state.color_known = 1;
    state.color_space = static_cast<std::uint32_t>(found->second);
  } else {
    state.color_known = source.color_known;
    state.color_space = source.color_space;
  }
  auto obscuration = evaluate_layer_obscuration(automation, local, override_transform);
  if (!obscuration) return std::unexpected(std::move(obscuration.error()));
  state.obscuration = *obscuration;
  // Masks are applied to the texture, hence its height here, while geometry and crop work with the
  // picture size.
  auto masks = evaluate_layer_masks(automation, local, override_transform, source.texture_height);
  if (!masks) return std::unexpected(std::move(masks.error()));
  state.masks = std::move(*masks);
  // The crop's source rectangle from picture pixels to texture pixels.
  const float sx = static_cast<float>(source.texture_width) / static_cast<float>(source.picture_width);
  const float sy = static_cast<float>(source.texture_height) / static_cast<float>(source.picture_height);
  state.crop.source = Rect{state.crop.source.left * sx, state.crop.source.top * sy, state.crop.source.right * sx,
                           state.crop.source.bottom * sy};
  return state;
}

// True only when drawing the layer amounts to stretching its whole picture over the frame: no
// offset, crop, effect, tone mapping or group. The floats are compared exactly, as a near miss
// merely takes the general path. The layer count covers the entire plan, so a second layer rules
// this out even while it is inactive.
bool identity_applies(const PlaybackPlan& plan, const SceneFrame& scene, const VideoLayer& layer,
                      const PreparedLayerSource& source, const LayerState& state) {
  const LayerTransform& t = state.transform;
  const Rect whole{0, 0, static_cast<float>(source.texture_width), static_cast<float>(source.texture_height)};
  return plan.visual_layers.size() == 1 && layer.groups->empty() && source.texture_width == source.picture_width &&
         source.texture_height == source.picture_height &&
         t.m11 == static_cast<float>(scene.width) / static_cast<float>(source.picture_width) &&
         t.m22 == static_cast<float>(scene.height) / static_cast<float>(source.picture_height) && t.m12 == 0 &&
         t.m21 == 0 && t.dx == 0 && t.dy == 0 && t.opacity == 1 && state.crop.source == whole &&
         state.crop.target == whole && state.color.brightness == 0 && state.color.saturation == 1 &&
         scene.tone_source == 0 && scene.tone_target == 0 && state.masks.empty() &&
         state.obscuration.obscureOptions[0] == 0 && state.color_known == 1 && state.color_space <= 1;
}

// NaN is unequal to itself, so a NaN parameter causes a cache miss on each frame, not a stale hit.
bool same_floats(std::span<const float> a, std::span<const float> b) { return std::ranges::equal(a, b); }

// Compares each input that shaped the cached picture. Transform, crop and layer opacity are absent
// because they are applied after this stage, so a layer that only moves or fades keeps its cached
// picture.
bool cache_hit(const EffectCacheEntry& entry, const SceneFrame& scene, const PreparedLayerSource& source,
               const LayerState& state) {
  // When the colour space is unknown on both sides its value is ignored, since processing does not
  // use it either.
  const bool same_color = entry.color_known == 1 ? state.color_known == 1 && entry.color_space == state.color_space
                                                 : state.color_known == 0;
  // The surface address alone is not enough: the same surface with a new generation holds a
  // different picture.
  if (entry.picture_surface != source.picture.picture.get() || entry.picture_generation != source.picture_generation ||
      entry.tone_source != scene.tone_source || entry.tone_target != scene.tone_target ||
      entry.brightness != state.color.brightness || entry.saturation != state.color.saturation || !same_color ||
      entry.masks.size() != state.masks.size()) {
    return false;
  }
  for (std::size_t i = 0; i < entry.masks.size(); ++i) {
    const ClipMaskEntry& a = entry.masks[i];
    const ClipMaskEntry& b = state.masks[i];
    if (!same_floats(a.bounds, b.bounds) || !same_floats(a.options, b.options) ||
        !same_floats(a.operation, b.operation)) {
      return false;
    }
  }
  return same_floats(entry.obscuration.obscureBounds, state.obscuration.obscureBounds) &&
         same_floats(entry.obscuration.obscureOptions, state.obscuration.obscureOptions);
}

// The colour conversion, masks and colour adjustment of a layer picture.
Sampled<EffectCacheEntry> process_picture(Canvas& canvas, const SceneFrame& scene, const PreparedLayerSource& source,
                                          LayerState& state) {
  const auto span = begin_span("scene.effects");
  const std::uint32_t w = source.texture_width;
  const std::uint32_t h = source.texture_height;
  CanvasTexture converted = source.picture;
  // Tone mapping needs the conversion pass even when the colour space is unknown, and the pass
  // then receives 1 as its space. With neither, the source picture goes on unconverted.
  if (state.color_known == 1 || scene.tone_source > 0) {
    auto pass =
        graphics::convert_texture_color(canvas, source.picture, w, h, state.color_known == 1 ? state.color_space : 1U,
                                        scene.tone_source, scene.tone_target);
    if (!pass) return detail::canvas_failure(pass);
    converted = std::move(*pass);
  }
  auto masked = graphics::apply_layer_masks(canvas, converted, w, h, state.masks, state.obscuration);
  if (!masked) return detail::canvas_failure(masked);
  auto adjusted = graphics::adjust_picture_color(canvas, *masked, w, h, state.color.brightness, state.color.saturation);
  if (!adjusted) return detail::canvas_failure(adjusted);
  // Records the inputs next to the result for cache_hit. An input added to the processing has to
  // be stored here and compared there, or old pictures would be reused.
  return EffectCacheEntry{.masks = state.masks,
                          .color_known = state.color_known,
                          .color_space = state.color_space,
                          .obscuration = state.obscuration,
                          .tone_source = scene.tone_source,
                          .tone_target = scene.tone_target,
                          .brightness = state.color.brightness,
                          .saturation = state.color.saturation,
                          .picture_surface = source.picture.picture.get(),
                          .picture_generation = source.picture_generation,
                          .processed = std::move(*adjusted)};
}

// The layer's drawn picture from its cache, rebuilt on a miss; the budget decides whether it stays.
Sampled<CanvasTexture> effect_stage(Canvas& canvas, const SceneFrame& scene, PreparedLayerSource& source,
                                    LayerState& state, std::uint64_t& budget) {
  // Widened before multiplying, so that large textures do not wrap at 32 bits.
  const std::uint64_t bytes = std::uint64_t{source.texture_width} * source.texture_height * 4U;
  // With a budget of 10,000,000, a 1920 by 1080 texture takes 8,294,400 and leaves 1,705,600. A
  // second one of that size is drawn but not kept and is charged nothing, so a smaller layer after
  // it can still stay cached.
  const std::uint64_t charge = bytes <= budget ? bytes : 0;
  const auto cache = source.effect_cache->borrow();
  if (!cache->has_value() || !cache_hit(**cache, scene, source, state)) {
    auto entry = process_picture(canvas, scene, source, state);
    if (!entry) return std::unexpected(std::move(entry.error()));
    *cache = std::move(*entry);
  }
  // Taken before the reset below, which destroys the entry that holds it.
  CanvasTexture drawn = (*cache)->processed;
  if (bytes > budget) cache->reset();
  budget -= charge;
  return drawn;
}

// Without shadows the item simply carries the layer's transform, crop and opacity. With shadows
// the layer is first rendered into a picture of the frame's size, so that the shadows follow its
// final placement.
Sampled<BitmapDrawItem> draw_item(const playback_contract::SharedAutomation& automation, double local, Canvas& canvas,
                                  const SceneFrame& scene, const LayerState& state, CanvasTexture drawn) {
  const LayerTransform& t = state.transform;
  BitmapDrawItem item{.transform = {t.m11, t.m12, t.m21, t.m22, t.dx, t.dy},
                      .picture = std::move(drawn),
                      .opacity = t.opacity,
                      .source = detail::rect_of(state.crop.source),
                      .destination = detail::rect_of(state.crop.target),
                      .additive = false};
  auto shadows = collect_layer_shadows(automation, local);
  if (!shadows) return std::unexpected(std::move(shadows.error()));
  if (shadows->empty()) return item;
  // The layer alone at full opacity, the shadows under it, then the opacity over both.
  item.opacity = 1.0f;
  auto alone = graphics::render_bitmap_items(canvas, scene.width, scene.height, std::span(&item, 1), 0.0f);
  if (!alone) return detail::canvas_failure(alone);
  auto shadowed = graphics::render_layer_shadows(canvas, *alone, scene.width, scene.height, *shadows);
  if (!shadowed) return detail::canvas_failure(shadowed);
  // Placement and crop are already part of the rendered picture, so the new item has a default
  // transform and no rectangles. Opacity is applied only here; at 0.5, using it in the first
  // render as well would leave 0.25.
  return BitmapDrawItem{.transform = {},
                        .picture = std::move(*shadowed),
                        .opacity = t.opacity,
                        .source = std::nullopt,
                        .destination = std::nullopt,
                        .additive = false};
}

}  // namespace

Sampled<CanvasFrame> evaluate_scene(const PlaybackPlan& plan, Time time, std::span<PreparedLayerSource> sources,
                                    std::span<const InteractiveTransform> overrides, Canvas& canvas,
                                    std::uint64_t effect_cache_budget) {
  const auto total = begin_span("scene.total");
  SceneFrame scene{.width = detail::output_side(plan.render_size.width),
                   .height = detail::output_side(plan.render_size.height),
                   .seconds = static_cast<double>(time.numerator) / static_cast<double>(time.denominator)};
  if (const auto* headroom = std::get_if<playback_contract::ToneMapping::Headroom>(&plan.tone_mapping.mode)) {
    scene.tone_source = static_cast<float>(headroom->source);
    scene.tone_target = static_cast<float>(headroom->target);
  }
  // Spent in lane order, so earlier layers have first claim on staying cached.
  std::uint64_t budget = effect_cache_budget;
  std::vector<BitmapDrawItem> top_level;
  std::vector<GroupFrame> stack;

  for (const VideoLayer* layer : detail::lane_order(plan.visual_layers)) {
    // A layer is drawn from its start up to but not including its end. Inactive layers are skipped
    // before their groups are entered, so a group with no active layer is not opened.
    if (compare_times(time, layer->timeline_range.start) < 0) continue;
    const auto end = playback_contract::time_range_end(layer->timeline_range);
    if (!end) return std::unexpected(contract_time_error(end.error()));
    if (compare_times(time, *end) >= 0) continue;
    // Comes before the source lookup, so a layer whose source is missing still opens its groups,
    // and their backgrounds are drawn.
    if (auto entered = enter_groups(plan, scene, *layer, stack, top_level, canvas); !entered)
      return std::unexpected(std::move(entered.error()));
    if (sources.empty()) continue;
    const auto source = std::ranges::find(sources, layer->id, &PreparedLayerSource::key);
    if (source == sources.end()) continue;
    const auto override_found = std::ranges::find(overrides, layer->id, &InteractiveTransform::layer_id);
    const InteractiveTransform* override_transform = override_found == overrides.end() ? nullptr : &*override_found;

    auto state = evaluate_layer(plan, scene, *layer, *source, override_transform);
    if (!state) return std::unexpected(std::move(state.error()));
    if (identity_applies(plan, scene, *layer, *source, *state)) {
      const auto identity_span = begin_span("scene.identity");
      auto frame =
          graphics::render_identity_frame(canvas, scene.width, scene.height, source->picture, state->color_space);
      if (!frame) return detail::canvas_failure(frame);
      // The identity render can succeed without giving a frame; the layer then goes through the
      // general path below.
      if (*frame) return std::move(**frame);
    }
    auto drawn = effect_stage(canvas, scene, *source, *state, budget);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    // Shadows are evaluated at the same local time that evaluate_layer used.
    const double local = scene.seconds - static_cast<double>(layer->timeline_range.start.numerator) /
                                             static_cast<double>(layer->timeline_range.start.denominator);
    auto item = draw_item(layer->automation, local, canvas, scene, *state, std::move(*drawn));
    if (!item) return std::unexpected(std::move(item.error()));
    (stack.empty() ? top_level : stack.back().items).push_back(std::move(*item));
  }
  // Groups still open after the last layer are closed from the innermost outwards. This has to
  // precede the final composition, as only then does the outermost group's picture reach the top
  // level.
  while (!stack.empty()) {
    if (auto closed = compose_group(plan, scene.seconds, stack, top_level, canvas); !closed)
      return std::unexpected(std::move(closed.error()));
  }
  const auto compose_span = begin_span("scene.compose");
  auto frame = graphics::compose_output_frame(canvas, scene.width, scene.height, top_level);
  if (!frame) return detail::canvas_failure(frame);
  return std::move(*frame);
}

}  // namespace velmor::runtime
