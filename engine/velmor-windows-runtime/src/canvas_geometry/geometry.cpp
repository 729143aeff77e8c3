/*
 * Works out, for one video layer at one time, its placement matrix with opacity, its crop
 * rectangles and its colour adjustment. Each evaluator starts from the layer's stored values or
 * from neutral ones, folds in the automation entries, checks the result and only then narrows it
 * to float. The placement can also take an interactive override, which is validated before use.
 * The mask and shadow target parsers share one splitter and their property tables, and the
 * placement evaluator uses the same tables to tell targets that other evaluators read from unknown
 * ones.
 */
#include <algorithm>
#include <cmath>

#include "runtime_support.hpp"
#include <velmor_playback_contract/automation.hpp>
#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_runtime/layer_evaluation.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::not_implemented_error;
using playback_contract::SharedAutomation;

using detail::kDegreesToRadians;
using detail::refused;

constexpr double kFloatMax = 3.4028234663852886e38;

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both views point into the target text that was parsed, so they are valid only while that text
// lives.
struct TargetViews {
  std::string_view id;
  std::string_view property;
};

// Splits at the first dot after the prefix, so an id cannot hold a dot but a property can:
// "mask.a1.center.x" gives id "a1" and property "center.x".
template <std::size_t N>
std::optional<TargetViews> family_target(std::string_view target, std::string_view prefix,
                                         const std::array<std::string_view, N>& properties) {
  if (!target.starts_with(prefix)) return std::nullopt;
  target.remove_prefix(prefix.size());
  const auto dot = target.find('.');
  // With the prefix removed, the dot's index is the id's length, so ids have 1 to 64 characters.
  if (dot == std::string_view::npos || dot == 0 || dot > 64) return std::nullopt;
  const std::string_view id = target.substr(0, dot);
  if (!std::ranges::all_of(id, is_id_char)) return std::nullopt;
  const std::string_view property = target.substr(dot + 1);
  if (std::ranges::find(properties, property) == properties.end()) return std::nullopt;
  return TargetViews{id, property};
}

// Copies the two views into strings, so the result may outlive the target text.
template <std::size_t N>
std::optional<TargetParts> parse_family_target(std::string_view target, std::string_view prefix,
                                               const std::array<std::string_view, N>& properties) {
  const auto views = family_target(target, prefix, properties);
  if (!views) return std::nullopt;
  return TargetParts{std::string(views->id), std::string(views->property)};
}

// A name added here is accepted by parse_mask_target and also stops evaluate_layer_geometry from
// refusing the layer. The order of the names has no meaning.
constexpr std::array<std::string_view, 11> kMaskProperties = {
    "mode", "shape", "width", "order", "height", "feather", "enabled", "center.x", "center.y", "rotation", "inverted"};
constexpr std::array<std::string_view, 10> kShadowProperties = {"x",       "y",       "blur",    "order",   "spread",
                                                                "color.r", "color.g", "color.b", "opacity", "enabled"};

// Whether the target parses, without making its parts.
bool is_mask_target(std::string_view target) { return family_target(target, "mask.", kMaskProperties).has_value(); }
bool is_shadow_target(std::string_view target) {
  return family_target(target, "shadow.", kShadowProperties).has_value();
}

// Targets that are valid but do not move the layer. A visual target missing from this list and
// from the two families makes evaluate_layer_geometry fail for the whole layer.
bool is_other_visual_target(std::string_view target) {
  constexpr std::array<std::string_view, 18> known = {"crop.left",
                                                      "crop.top",
                                                      "crop.right",
                                                      "crop.bottom",
                                                      "brightness",
                                                      "saturation",
                                                      "cornerRadius",
                                                      "cornerRadius.topLeft",
                                                      "cornerRadius.topRight",
                                                      "cornerRadius.bottomLeft",
                                                      "cornerRadius.bottomRight",
                                                      "obscure.style",
                                                      "obscure.width",
                                                      "obscure.height",
                                                      "obscure.enabled",
                                                      "obscure.strength",
                                                      "obscure.center.x",
                                                      "obscure.center.y"};
  if (std::ranges::find(known, target) != known.end()) return true;
  return is_mask_target(target) || is_shadow_target(target);
}

// Guards the casts to float: converting a double beyond float's range is undefined. The comparison
// is strict, so the largest float itself is refused as well.
bool fits_float(double v) { return std::isfinite(v) && std::abs(v) < kFloatMax; }

}  // namespace

// Every failed check gives the same error. Optional fields are checked only when they are set.
Sampled<void> validate_interactive_transform(const InteractiveTransform& t) {
  const auto invalid = [] { return refused("Invalid interactive transform"); };
  const auto finite = [](double v) { return std::isfinite(v); };
  // Zero and negative scales are refused, so an override can neither collapse nor mirror a layer.
  const auto scale_ok = [](double v) { return v > 0.0 && v <= 1'000'000.0; };
  const auto radius_ok = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1'000'000.0; };
  if (t.layer_id.empty()) return invalid();
  if (!finite(t.x) || !finite(t.y) || !finite(t.scale) || !finite(t.rotation) || (t.scale_y && !finite(*t.scale_y)))
    return invalid();
  // These are fractions of the canvas, not pixels: evaluate_layer_geometry multiplies x by the
  // canvas width, so 1.0 is a shift of one full width.
  if (std::abs(t.x) > 1'000'000.0 || std::abs(t.y) > 1'000'000.0) return invalid();
  if (!scale_ok(t.scale) || (t.scale_y && !scale_ok(*t.scale_y))) return invalid();
  if (t.corner_radii && !std::ranges::all_of(*t.corner_radii, radius_ok)) return invalid();
  if (std::abs(t.rotation) > 1'000'000'000.0) return invalid();
  if (t.corner_radius && !radius_ok(*t.corner_radius)) return invalid();
  return {};
}

std::optional<TargetParts> parse_mask_target(std::string_view target) {
  return parse_family_target(target, "mask.", kMaskProperties);
}

std::optional<TargetParts> parse_shadow_target(std::string_view target) {
  return parse_family_target(target, "shadow.", kShadowProperties);
}

// Builds the matrix in this order: stored transform, automation, interactive override, text
// offset, conform scale, then rotation and anchor. Positions and anchors are canvas fractions with
// y pointing up, while the resulting matrix works in pixels with y pointing down.
Sampled<LayerTransform> evaluate_layer_geometry(const VideoLayer& layer, double time, std::uint32_t canvas_width,
                                                std::uint32_t canvas_height, std::uint32_t source_width,
                                                std::uint32_t source_height,
                                                const InteractiveTransform* override_transform) {
  const auto& reads = layer.geometry.reads();
  if (!reads.transform) return std::unexpected(reads.transform.error());
  auto [px, py, sx, sy, rotation, ax, ay] = *reads.transform;
  double opacity = layer.opacity;

  // Offsets and angles add up while scales and opacity multiply, so several entries for one target
  // all count. A stored scale of 2 with entries of 1.5 and 0.5 ends at 1.5.
  for (const auto& entry : layer.automation.entries()) {
    // The entry is evaluated before its target is looked at, so a failing mask or shadow entry
    // also fails the placement.
    auto value = entry.at(time);
    if (!value) return std::unexpected(std::move(value.error()));
    const std::string_view target = entry.target;
    if (target == "position.x") {
      px += *value;
    } else if (target == "position.y") {
      py += *value;
    } else if (target == "scale.x") {
      sx *= *value;
    } else if (target == "scale.y") {
      sy *= *value;
    } else if (target == "rotation") {
      rotation += *value;
    } else if (target == "anchor.x") {
      ax += *value;
    } else if (target == "anchor.y") {
      ay += *value;
    } else if (target == "opacity") {
      // Each factor is held to 0..1, so a value of 1.5 counts as 1 and cannot brighten a layer
      // that an earlier entry faded.
      opacity *= std::clamp(*value, 0.0, 1.0);
    } else if (!is_other_visual_target(target)) {
      // An unknown target fails the layer instead of being dropped, so the picture is never drawn
      // with part of its automation silently left out.
      return std::unexpected(not_implemented_error("preview.visualAutomation"));
    }
  }

  // The override goes on top of the automated values rather than replacing them. Without its own
  // scale_y, its scale applies to both axes.
  if (override_transform != nullptr) {
    if (auto valid = validate_interactive_transform(*override_transform); !valid)
      return std::unexpected(std::move(valid.error()));
    rotation += override_transform->rotation;
    px += override_transform->x;
    py += override_transform->y;
    sx *= override_transform->scale;
    sy *= override_transform->scale_y.value_or(override_transform->scale);
  }
  if (layer.text) py += layer.text->position_y;

  // Text and shapes default to their own pixel size, other layers to fitting the canvas. A written
  // conform string replaces either default; a value that is not a string is ignored.
  const bool generated = layer.text.has_value() || layer.shape.has_value();
  std::string_view conform = generated ? "none" : "fit";
  if (const Json* written = reads.spatial_conform; written != nullptr && written->is_string()) {
    conform = written->get_ref<const std::string&>();
    if (conform != "fit" && conform != "fill" && conform != "none")
      return std::unexpected(not_implemented_error("preview.spatialConform"));
  }
  const double cw = canvas_width;
  const double ch = canvas_height;
  const double rw = cw / static_cast<double>(source_width);
  const double rh = ch / static_cast<double>(source_height);
  // A 2000×1000 source on a 1000×1000 canvas has ratios 0.5 and 1: "fit" takes 0.5 and shows
  // everything, "fill" takes 1 and overflows sideways.
  const double t = conform == "fit" ? std::fmin(rw, rh) : conform == "fill" ? std::fmax(rw, rh) : 1.0;

  const double r = rotation * kDegreesToRadians;
  // A source point maps to x' = m11·x + m21·y + dx and y' = m12·x + m22·y + dy. As y points down,
  // a positive rotation turns clockwise.
  const double m11 = sx * t * std::cos(r);
  const double m12 = sx * t * std::sin(r);
  const double m21 = -sy * t * std::sin(r);
  const double m22 = sy * t * std::cos(r);
  // The anchor is in source pixels, measured from the picture's centre. Dividing by t undoes the
  // conform scale: ax = 0.1 on a 1000-wide canvas with t = 0.5 is 200 source pixels, which cover
  // 100 canvas pixels before sx.
  const double anchor_x = static_cast<double>(source_width) / 2.0 + ax * cw / t;
  const double anchor_y = static_cast<double>(source_height) / 2.0 - ay * ch / t;
  // Chosen so that the anchor lands on the layer's position. For the 2000×1000 source fitted on a
  // 1000×1000 canvas with nothing else set, dx = 500 − 0.5·1000 = 0 and dy = 500 − 0.5·500 = 250,
  // which centres the picture.
  const double dx = (px + 0.5) * cw - m11 * anchor_x - m21 * anchor_y;
  const double dy = (0.5 - py) * ch - m12 * anchor_x - m22 * anchor_y;
  // Must run before the casts below, which have no checks of their own.
  for (double v : {m11, m12, m21, m22, dx, dy}) {
    if (!fits_float(v)) return refused("Geometry overflow");
  }
  return LayerTransform{static_cast<float>(m11),
                        static_cast<float>(m12),
                        static_cast<float>(m21),
                        static_cast<float>(m22),
                        static_cast<float>(dx),
                        static_cast<float>(dy),
                        static_cast<float>(std::clamp(opacity, 0.0, 1.0))};
}

// Insets are fractions of the picture, and automation adds to the stored ones. Unlike the
// placement, this evaluates only the crop entries, so an error in another entry does not surface
// here.
Sampled<LayerCrop> evaluate_layer_crop(const VideoLayer& layer, double time, std::uint32_t picture_width,
                                       std::uint32_t picture_height) {
  const auto& reads = layer.geometry.reads();
  if (!reads.crop) return std::unexpected(reads.crop.error());
  auto [left, top, right, bottom] = *reads.crop;
  for (const auto& entry : layer.automation.entries()) {
    const std::string_view target = entry.target;
    double* inset = target == "crop.left"     ? &left
                    : target == "crop.top"    ? &top
                    : target == "crop.right"  ? &right
                    : target == "crop.bottom" ? &bottom
                                              : nullptr;
    if (inset == nullptr) continue;
    auto value = entry.at(time);
    if (!value) return std::unexpected(std::move(value.error()));
    *inset += *value;
  }
  const auto unit = [](double v) { return v >= 0.0 && v < 1.0; };  // −0 passes, NaN fails
  // Opposite insets must leave something between them: left 0.6 with right 0.3 passes, 0.5 with
  // 0.5 is refused.
  if (!unit(left) || !unit(top) || !unit(right) || !(left + right < 1.0) || !unit(bottom) || !(top + bottom < 1.0))
    return refused("Invalid crop insets");
  std::string_view mode = "trim";
  if (const Json* written = reads.crop_mode; written != nullptr && written->is_string()) {
    mode = written->get_ref<const std::string&>();
  }
  if (mode != "trim" && mode != "crop") return std::unexpected(not_implemented_error("preview.cropMode"));
  const auto w = static_cast<float>(picture_width);
  const auto h = static_cast<float>(picture_height);
  // The rectangle holds edges, not sizes. A width of 1000 with left 0.1 and right 0.2 runs from
  // 100 to 800.
  const Rect source{w * static_cast<float>(left), h * static_cast<float>(top), w * static_cast<float>(1.0 - right),
                    h * static_cast<float>(1.0 - bottom)};
  // "trim" repeats the cropped rectangle as the second one, while "crop" gives the full picture
  // there.
  return LayerCrop{source, mode == "trim" ? source : Rect{0, 0, w, h}};
}

// Brightness adds up from 0 and saturation multiplies from 1, so a layer without such entries gets
// the neutral pair.
Sampled<ColorAutomation> evaluate_color_automation(const SharedAutomation& automation, double time) {
  double brightness = 0.0;
  double saturation = 1.0;
  for (const auto& entry : automation.entries()) {
    const std::string_view target = entry.target;
    if (target != "brightness" && target != "saturation") continue;
    auto value = entry.at(time);
    if (!value) return std::unexpected(std::move(value.error()));
    if (target == "brightness") {
      brightness += *value;
    } else {
      // NaN needs its own test because std::max(NaN, 0.0) returns NaN. Negative values become 0,
      // which keeps two negative factors from multiplying into a positive saturation.
      saturation *= std::isnan(*value) ? 0.0 : std::max(*value, 0.0);
    }
  }
  if (!fits_float(brightness) || !fits_float(saturation)) return refused("Color automation overflow");
  return ColorAutomation{static_cast<float>(brightness), static_cast<float>(saturation)};
}

}  // namespace velmor::runtime
