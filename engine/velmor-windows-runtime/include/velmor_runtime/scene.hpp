#pragma once
// Scene evaluation: the installed plan at one timeline time drawn into one output frame, in lane
// order, with placement, crop, colour treatment, masks, obscuration, shadows and composition
// groups; and the plan check that decides beforehand whether the canvas can show a plan.
//
// The pictures come from source preparation as `PreparedLayerSource` records; evaluation keeps
// no state of its own between calls except each record's effect cache (the processed picture and
// the parameters it was made with), which lives as long as its record.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <velmor_graphics/canvas.hpp>
#include <velmor_graphics/exclusive.hpp>
#include <velmor_playback_contract/plan_change.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_runtime/layer_evaluation.hpp>
#include <velmor_runtime/layer_sources.hpp>

namespace velmor::runtime {

using graphics::BitmapDrawItem;
using graphics::Canvas;
using graphics::CanvasFrame;
using graphics::CanvasTexture;
using playback_contract::PlaybackPlan;

// A layer's processed picture and what it was made from. The picture identity (surface and
// content generation) is part of the key, so a record that gets a new picture never draws the
// old processed one.
struct EffectCacheEntry {
  std::vector<ClipMaskEntry> masks;
  std::uint32_t color_known = 0;
  std::uint32_t color_space = 0;
  ObscureParameters obscuration;
  float tone_source = 0;
  float tone_target = 0;
  float brightness = 0;
  float saturation = 1;
  const void* picture_surface = nullptr;
  std::uint64_t picture_generation = 0;
  CanvasTexture processed;
};

using EffectCache = graphics::Exclusive<std::optional<EffectCacheEntry>>;

// One prepared visual layer. Move-only: the effect cache is a cell borrowed by one layer at a time.
struct PreparedLayerSource {
  std::string key;                // the layer's id
  std::uint32_t color_known = 0;  // 1 when the source reports its colour space
  std::uint32_t color_space = 0;  // colour code (0 rec709 … 5 linearRec2020)
  CanvasTexture picture;
  // Raised by source preparation whenever it writes new content into the same picture.
  std::uint64_t picture_generation = 0;
  std::unique_ptr<EffectCache> effect_cache = std::make_unique<EffectCache>();
  std::uint32_t picture_width = 0;  // the size geometry, crop and masks are expressed in
  std::uint32_t picture_height = 0;
  std::uint32_t texture_width = 0;  // the picture's pixels
  std::uint32_t texture_height = 0;
};

// Bytes of processed pictures that one evaluation keeps cached, shared by its layers in lane order.
inline constexpr std::uint64_t kEffectCacheBudget = 256ULL << 20U;

// The frame at `time` (before the preview size limit). Layers without a prepared source are not
// drawn (their groups still open and close). Every failure ends the evaluation with nothing drawn;
// canvas failures arrive through `runtime_error_from_windows`.
[[nodiscard]] Sampled<CanvasFrame> evaluate_scene(const PlaybackPlan& plan, Time time,
                                                  std::span<PreparedLayerSource> sources,
                                                  std::span<const InteractiveTransform> overrides, Canvas& canvas,
                                                  std::uint64_t effect_cache_budget = kEffectCacheBudget);

// One open composition group: the group object as the layer that opened it lists it, and its own
// draw list.
struct GroupFrame {
  Json definition;
  std::vector<BitmapDrawItem> items;
};

// The plan's first visual layer with the group's automation, an empty geometry and opacity 1, so
// the layer evaluators apply to the group. "Empty group" without layers; a non-list automation is
// the reader's type mismatch (code failed, retryable).
[[nodiscard]] Sampled<VideoLayer> build_group_layer(const VisualLayers& layers, const Json& definition);

// Closes the innermost open group: its items over its background, colour adjustment, masks and
// obscuration, then placed as one item in the enclosing list ("Missing group" when none is open).
[[nodiscard]] Sampled<void> compose_group(const PlaybackPlan& plan, double time_seconds, std::vector<GroupFrame>& stack,
                                          std::vector<BitmapDrawItem>& top_level, Canvas& canvas);

// Whether the canvas can show the plan: the first broken rule in a fixed order (duration, decoder
// budget, proxies, image-sequence paths, render size, simultaneous layers, then per layer in lane
// order sequence durations, groups and their contiguity, source range, refused capabilities,
// geometry, crop and colour at time 0; the intermediate budget; audio layers).
// With `slots`, the decoder slots the budget check made are handed back there.
//
// With `change`, the plan is one a patch made of a plan this check accepted: the layers it kept
// are asked nothing again when neither the media, the render size nor any composition group is
// involved, and the simultaneous-layer count is swept only over the time the patch's own layers
// span. The verdict is the whole check's.
[[nodiscard]] Sampled<void> validate_canvas_plan(const PlaybackPlan& plan, LayerSourceKeys* slots = nullptr,
                                                 const playback_contract::PlanChange* change = nullptr);

}  // namespace velmor::runtime
