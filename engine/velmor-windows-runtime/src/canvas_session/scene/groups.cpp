/*
 * Turns an open composition group into a single drawable picture. The group's collected items are
 * rendered at output size, then colour adjustment, masks, geometry and crop are applied through a
 * stand-alone layer built from the group's JSON definition. The result joins the items of the
 * enclosing group, or the top level when none is open, so groups have to be composed from the
 * innermost outwards.
 */
#include "scene_support.hpp"
#include <velmor_graphics/mask_pass.hpp>
#include <velmor_graphics/picture_effects.hpp>
#include <velmor_playback_contract/automation.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::runtime_error;
using playback_contract::SharedJson;

using detail::json_member;

}  // namespace

// Copies the plan's first visual layer as a template, so that the ordinary layer evaluators can be
// used on a group. Fields not replaced below keep that layer's values.
Sampled<VideoLayer> build_group_layer(const VisualLayers& layers, const Json& definition) {
  if (layers.empty()) return std::unexpected(runtime_error("Empty group"));
  VideoLayer layer = layers.front();
  // Without this reset the first layer's own placement and opacity would be applied to the whole
  // group.
  layer.geometry = playback_contract::SharedGeometry(Json::object());
  layer.opacity = 1.0;
  const Json* automation = json_member(definition, "automation");
  if (automation == nullptr) {
    layer.automation = playback_contract::SharedAutomation::empty_list();
  } else if (automation->is_array()) {
    layer.automation = playback_contract::SharedAutomation(*automation);
  } else {
    return std::unexpected(RuntimeError{.message = playback_contract::invalid_type(*automation, "a sequence").reason,
                                        .detail = std::nullopt,
                                        .retryable = true,
                                        .code = playback_contract::ErrorCode::failed});
  }
  return layer;
}

Sampled<void> compose_group(const PlaybackPlan& plan, double time_seconds, std::vector<GroupFrame>& stack,
                            std::vector<BitmapDrawItem>& top_level, Canvas& canvas) {
  if (stack.empty()) return std::unexpected(runtime_error("Missing group"));
  // The frame leaves the stack before any step that can fail, so after an error the group is gone
  // and its items are lost.
  GroupFrame frame = std::move(stack.back());
  stack.pop_back();
  const std::uint32_t width = detail::output_side(plan.render_size.width);
  const std::uint32_t height = detail::output_side(plan.render_size.height);

  float background = 0.0f;
  // A missing or null value keeps the background at 0.
  if (const Json* opacity = json_member(frame.definition, "backgroundOpacity");
      opacity != nullptr && !opacity->is_null()) {
    auto value = playback_contract::parse_automation(*opacity, time_seconds);
    if (!value) return std::unexpected(std::move(value.error()));
    background = static_cast<float>(*value);
  }
  auto drawn = graphics::render_bitmap_items(canvas, width, height, frame.items, background);
  if (!drawn) return detail::canvas_failure(drawn);
  frame.items.clear();

  auto layer = build_group_layer(plan.visual_layers, frame.definition);
  if (!layer) return std::unexpected(std::move(layer.error()));
  const auto& automation = layer->automation;
  // Group automation is evaluated at the scene's time, whereas a layer's automation runs on time
  // counted from that layer's start.
  auto color = evaluate_color_automation(automation, time_seconds);
  if (!color) return std::unexpected(std::move(color.error()));
  auto adjusted = graphics::adjust_picture_color(canvas, *drawn, width, height, color->brightness, color->saturation);
  if (!adjusted) return detail::canvas_failure(adjusted);
  auto masks = evaluate_layer_masks(automation, time_seconds, nullptr, height);
  if (!masks) return std::unexpected(std::move(masks.error()));
  auto obscuration = evaluate_layer_obscuration(automation, time_seconds, nullptr);
  if (!obscuration) return std::unexpected(std::move(obscuration.error()));
  auto masked = graphics::apply_layer_masks(canvas, *adjusted, width, height, *masks, *obscuration);
  if (!masked) return detail::canvas_failure(masked);
  // The group's picture already has the output size, so that size is passed both as the frame and
  // as the picture. The null argument means no interactive transform applies to a group.
  auto transform = evaluate_layer_geometry(*layer, time_seconds, width, height, width, height, nullptr);
  if (!transform) return std::unexpected(std::move(transform.error()));
  auto crop = evaluate_layer_crop(*layer, time_seconds, width, height);
  if (!crop) return std::unexpected(std::move(crop.error()));

  const Json* additive = json_member(frame.definition, "additive");
  // With its own frame popped above, the top of the stack is now the parent that receives this
  // item.
  BitmapDrawItem item{
      .transform = {transform->m11, transform->m12, transform->m21, transform->m22, transform->dx, transform->dy},
      .picture = std::move(*masked),
      .opacity = transform->opacity,
      .source = detail::rect_of(crop->source),
      .destination = detail::rect_of(crop->target),
      .additive = additive != nullptr && additive->is_boolean() && additive->get<bool>(),
  };
  (stack.empty() ? top_level : stack.back().items).push_back(std::move(item));
  return {};
}

}  // namespace velmor::runtime
