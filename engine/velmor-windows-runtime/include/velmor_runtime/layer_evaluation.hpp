#pragma once
// What a visual layer (or a composition group made into one) draws with at a time: placement and
// opacity, crop, colour adjustment, masks and corner clipping, obscuration, shadows, and the check
// of a live transform. All are pure functions of their arguments: automation items are evaluated
// from the curves their list parsed once (`SharedAutomation`), and equal inputs give bit-identical
// results (the effect cache compares them float by float).
//
// Times are seconds as doubles: layer-local for a layer (scene time minus its timeline start), the
// scene time for a group, 0 in plan validation. Errors are invalidArgument runtime errors with
// fixed messages, or the not-implemented error of a refused capability.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_graphics/mask_pass.hpp>
#include <velmor_graphics/picture_effects.hpp>
#include <velmor_playback_contract/interactive_transform.hpp>
#include <velmor_playback_contract/video_layer.hpp>
#include <velmor_runtime/sampling_time.hpp>

namespace velmor::runtime {

using graphics::ClipMaskEntry;
using graphics::LayerShadow;
using graphics::ObscureParameters;
using playback_contract::InteractiveTransform;
using playback_contract::VideoLayer;
using Json = nlohmann::json;

// Direct2D 3 × 2 order: a picture point (x, y) lands at (m11·x + m21·y + dx, m12·x + m22·y + dy).
struct LayerTransform {
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
  float opacity = 1;  // in [0, 1]
  friend bool operator==(const LayerTransform&, const LayerTransform&) = default;
};

struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Picture pixels: the source rectangle is drawn into the target rectangle of the picture's frame.
struct LayerCrop {
  Rect source;
  Rect target;
  friend bool operator==(const LayerCrop&, const LayerCrop&) = default;
};

struct ColorAutomation {
  float brightness = 0;  // offset
  float saturation = 1;  // factor
  friend bool operator==(const ColorAutomation&, const ColorAutomation&) = default;
};

// "Invalid interactive transform" unless the layer id is set and every number is finite and in
// range (|x|, |y| ≤ 10^6; 0 < scales ≤ 10^6; radii in [0, 10^6]; |rotation| ≤ 10^9).
[[nodiscard]] Sampled<void> validate_interactive_transform(const InteractiveTransform& transform);

// The source size is the layer picture's (1 × 1 in validation).
[[nodiscard]] Sampled<LayerTransform> evaluate_layer_geometry(const VideoLayer& layer, double time,
                                                              std::uint32_t canvas_width, std::uint32_t canvas_height,
                                                              std::uint32_t source_width, std::uint32_t source_height,
                                                              const InteractiveTransform* override_transform);
[[nodiscard]] Sampled<LayerCrop> evaluate_layer_crop(const VideoLayer& layer, double time, std::uint32_t picture_width,
                                                     std::uint32_t picture_height);
[[nodiscard]] Sampled<ColorAutomation> evaluate_color_automation(const playback_contract::SharedAutomation& automation,
                                                                 double time);

struct TargetParts {
  std::string id;
  std::string property;
  friend bool operator==(const TargetParts&, const TargetParts&) = default;
};
// "mask.<id>.<property>" and "shadow.<id>.<property>", ids of 1..64 of A–Z a–z 0–9 - _.
[[nodiscard]] std::optional<TargetParts> parse_mask_target(std::string_view target);
[[nodiscard]] std::optional<TargetParts> parse_shadow_target(std::string_view target);

// At most 64 authored masks in (order, id) order, then one corner-clipping entry; the reference
// height is the layer texture's (the output's for a group).
[[nodiscard]] Sampled<std::vector<ClipMaskEntry>> evaluate_layer_masks(
    const playback_contract::SharedAutomation& automation, double time, const InteractiveTransform* override_transform,
    std::uint32_t reference_height);
[[nodiscard]] Sampled<ObscureParameters> evaluate_layer_obscuration(
    const playback_contract::SharedAutomation& automation, double time, const InteractiveTransform* override_transform);
// The enabled shadows in (order, id) order, defaults applied and values clamped.
[[nodiscard]] Sampled<std::vector<LayerShadow>> collect_layer_shadows(
    const playback_contract::SharedAutomation& automation, double time);

// One channel of a generated layer's colour text: the bytes [start, end) as an unsigned 8-bit
// hexadecimal number (an optional "+", then digits), divided by 255.
[[nodiscard]] Sampled<float> parse_text_color_byte(std::string_view text, std::size_t start, std::size_t end);
[[nodiscard]] Sampled<float> parse_text_background_color_byte(std::string_view text, std::size_t start,
                                                              std::size_t end);

struct ChannelColor {
  float r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const ChannelColor&, const ChannelColor&) = default;
};
// "#RRGGBB" with alpha 1 ("Invalid generated text color"); "#RRGGBBAA" ("Invalid generated text
// background color", also for shape colours). The "#" and bytes after the last channel are not read.
[[nodiscard]] Sampled<ChannelColor> parse_text_color(std::string_view text);
[[nodiscard]] Sampled<ChannelColor> parse_text_background_color(std::string_view text);

}  // namespace velmor::runtime
