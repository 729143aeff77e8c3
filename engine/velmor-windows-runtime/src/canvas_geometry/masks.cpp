/*
 * Turns a layer's automation, with an optional interactive override for masks and obscuration,
 * into mask, obscuration and shadow parameters at one time. Masks and shadows take the same path:
 * entries are gathered into one property map per id, the maps are sorted, and each enabled one is
 * converted with defaults for what it lacks. Corner rounding joins the mask list as its last
 * entry. Obscuration has no ids and fills one fixed array of fields instead. An entry that fails
 * to evaluate ends the evaluation that reads it with an error.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

#include "ordered_entries.hpp"
#include "runtime_support.hpp"
#include <velmor_playback_contract/automation.hpp>
#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_runtime/layer_evaluation.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::SharedAutomation;

using detail::kDegreesToRadians;
using detail::refused;

constexpr double kRadiusLimit = 1'000'000.0;
constexpr std::size_t kMaxAuthoredMasks = 64;

double property(const PropertyMap& properties, std::string_view name, double fallback) {
  const auto found = properties.find(name);
  return found == properties.end() ? fallback : found->second;
}

// The last item with exactly this target, evaluated; none when there is no such item.
Sampled<std::optional<double>> last_value(const SharedAutomation& automation, double time, std::string_view target) {
  const auto& entries = automation.entries();
  // Searching from the back makes the last match win. Earlier entries for the same target are not
  // evaluated, so their errors do not surface.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->target != target) continue;
    auto value = entry->at(time);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<double>(*value);
  }
  return std::optional<double>();
}

// Packs one mask as centre and size in bounds, then shape, rotation in radians, feather and the
// inverted flag in options, with the mode in operation. An empty map gives a centred mask half as
// wide and half as high as the full extent.
ClipMaskEntry authored_entry(const PropertyMap& p) {
  const auto rounded = [](double v) { return std::round(v); };  // halves away from zero
  // Keeps the size above zero. NaN is tested first because std::max would return it unchanged.
  const auto size = [](double v) { return std::isnan(v) ? 0.001 : std::max(v, 0.001); };
  return ClipMaskEntry{
      .bounds = {static_cast<float>(property(p, "center.x", 0.5)), static_cast<float>(property(p, "center.y", 0.5)),
                 static_cast<float>(size(property(p, "width", 0.5))),
                 static_cast<float>(size(property(p, "height", 0.5)))},
      .options = {static_cast<float>(rounded(property(p, "shape", 1.0))),
                  static_cast<float>(property(p, "rotation", 0.0) * kDegreesToRadians),
                  static_cast<float>(std::clamp(property(p, "feather", 0.0), 0.0, 1.0)),
                  property(p, "inverted", 0.0) >= 0.5 ? 1.0f : 0.0f},
      .operation = {static_cast<float>(rounded(property(p, "mode", 0.0))), 0, 0, 0},
  };
}

// The other three operation values are constant zeros, so only the first needs a check.
bool finite_entry(const ClipMaskEntry& entry) {
  const auto finite = [](float v) { return std::isfinite(v); };
  return std::ranges::all_of(entry.bounds, finite) && std::ranges::all_of(entry.options, finite) &&
         std::isfinite(entry.operation[0]);
}

constexpr std::array<std::string_view, 7> kObscureNames = {"width",    "style",    "height",  "enabled",
                                                           "center.x", "center.y", "strength"};

// The field of ObscureParameters a name sets: bounds 0..3, options 0..2 as 4..6.
int obscure_slot(std::string_view name) {
  if (name == "center.x") return 0;
  if (name == "center.y") return 1;
  if (name == "width") return 2;
  if (name == "height") return 3;
  if (name == "enabled") return 4;
  if (name == "style") return 5;
  if (name == "strength") return 6;
  return -1;
}

}  // namespace

void sort_by_order_then_id(std::vector<OrderedEntry>& entries) {
  // std::strong_order gives even NaN a fixed place; a plain < would not be a valid ordering for
  // the sort once a NaN appeared.
  std::ranges::stable_sort(entries, [](const OrderedEntry& a, const OrderedEntry& b) {
    const auto order = std::strong_order(property(a.second, "order", 0.0), property(b.second, "order", 0.0));
    if (order != 0) return order < 0;
    return a.first < b.first;
  });
}

// The result holds the enabled masks in drawing order, followed by at most one corner clipping
// entry. Targets of other families are skipped in the automation but refused in the override.
Sampled<std::vector<ClipMaskEntry>> evaluate_layer_masks(const SharedAutomation& automation, double time,
                                                         const InteractiveTransform* override_transform,
                                                         std::uint32_t reference_height) {
  std::map<std::string, PropertyMap, std::less<>> masks;
  for (const auto& entry : automation.entries()) {
    const auto parts = parse_mask_target(entry.target);
    if (!parts) continue;
    auto value = entry.at(time);
    if (!value) return std::unexpected(std::move(value.error()));
    // A later entry for the same property replaces the earlier one; nothing adds up here as it
    // does for positions.
    masks[parts->id].insert_or_assign(parts->property, *value);
  }
  if (override_transform != nullptr && override_transform->mask) {
    // The override is merged property by property: "mask.a.width" changes only that width and
    // keeps the automated height. It can also bring in an id that the automation does not have.
    for (const auto& [key, value] : *override_transform->mask) {
      const auto parts = parse_mask_target(key);
      if (!parts) return refused("Invalid mask override target");
      if (!std::isfinite(value)) return refused("Nonfinite mask override");
      masks[parts->id].insert_or_assign(parts->property, value);
    }
  }
  // Counted before disabled masks are dropped, so those use up the limit too.
  if (masks.size() > kMaxAuthoredMasks) return refused("At most 64 masks per layer");

  std::vector<OrderedEntry> ordered(std::make_move_iterator(masks.begin()), std::make_move_iterator(masks.end()));
  sort_by_order_then_id(ordered);
  std::vector<ClipMaskEntry> entries;
  // One extra place for the corner clipping entry.
  entries.reserve(ordered.size() + 1);
  for (const auto& [id, properties] : ordered) {
    // A mask without an "enabled" property counts as enabled.
    if (const auto enabled = properties.find("enabled"); enabled != properties.end() && enabled->second < 0.5) continue;
    const ClipMaskEntry entry = authored_entry(properties);
    if (!finite_entry(entry)) return refused("Mask overflow");
    entries.push_back(entry);
  }

  // Corner clipping: the live radius wins over the animated ones.
  double uniform = 0.0;
  if (override_transform != nullptr && override_transform->corner_radius) {
    uniform = *override_transform->corner_radius;
  } else {
    auto animated = last_value(automation, time, "cornerRadius");
    if (!animated) return std::unexpected(std::move(animated.error()));
    uniform = animated->value_or(0.0);
  }
  std::array<double, 4> corners{uniform, uniform, uniform, uniform};
  // Set once any corner has a value of its own. It selects the four-radius entry below and rules
  // out the uniform one, even if all four corners are zero.
  bool explicit_corners = false;
  if (override_transform != nullptr && override_transform->corner_radii) {
    corners = *override_transform->corner_radii;
    // A live uniform radius without live corner radii also skips the animated corners, so it
    // applies to all four.
    explicit_corners = true;
  } else if (override_transform == nullptr || !override_transform->corner_radius) {
    // Runs clockwise from the top left, and index i goes straight to bounds[i]. The override's
    // corner_radii are used by the same index and must have this order.
    constexpr std::array<std::string_view, 4> names = {"cornerRadius.topLeft", "cornerRadius.topRight",
                                                       "cornerRadius.bottomRight", "cornerRadius.bottomLeft"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto animated = last_value(automation, time, names[i]);
      if (!animated) return std::unexpected(std::move(animated.error()));
      // The outer result holds the error and the inner optional tells whether the target exists.
      // Corners without an entry keep the uniform radius: cornerRadius 20 with topLeft 5 gives 5,
      // 20, 20, 20.
      if (*animated) {
        corners[i] = **animated;
        explicit_corners = true;
      }
    }
  }
  const auto h = static_cast<double>(reference_height);
  // Radii are divided by the reference height, so a height of zero leaves corner clipping out.
  if (explicit_corners && reference_height != 0) {
    if (std::ranges::any_of(corners, [](double r) { return r > 0.0; })) {
      // Shape 4 carries the four radii in bounds, where the authored masks have centre and size. A
      // radius of 54 at height 1080 is stored as 0.05.
      ClipMaskEntry entry{.bounds = {}, .options = {4, 0, 0, 0}, .operation = {1, 0, 0, 0}};
      for (std::size_t i = 0; i < 4; ++i)
        entry.bounds[i] = static_cast<float>(std::clamp(corners[i], 0.0, kRadiusLimit) / h);
      entries.push_back(entry);
    }
  } else if (!explicit_corners && uniform > 0.0 && reference_height != 0) {
    // Shape 3 covers the full extent, and its radius sits in the option that holds the feather of
    // an authored mask.
    entries.push_back(ClipMaskEntry{.bounds = {0.5f, 0.5f, 1, 1},
                                    .options = {3, 0, static_cast<float>(std::min(uniform, kRadiusLimit) / h), 0},
                                    .operation = {1, 0, 0, 0}});
  }
  if (entries.size() > graphics::kMaxClipMasks)
    return refused("At most 64 authored masks plus corner clipping per layer");
  return entries;
}

// An obscure override replaces the automation completely: fields it does not name fall back to the
// defaults, not to the animated values.
Sampled<ObscureParameters> evaluate_layer_obscuration(const SharedAutomation& automation, double time,
                                                      const InteractiveTransform* override_transform) {
  // In obscure_slot order: centred, zero width and height, not enabled, style 1, strength 0.5.
  std::array<float, 7> fields{0.5f, 0.5f, 0, 0, 0, 1, 0.5f};
  if (override_transform != nullptr && override_transform->obscure) {
    for (const auto& [key, value] : *override_transform->obscure) {
      // A key without the prefix becomes "-", which matches no slot, so it gets the same refusal
      // as an unknown name.
      const std::string_view name =
          std::string_view(key).starts_with("obscure.") ? std::string_view(key).substr(8) : std::string_view("-");
      const int slot = obscure_slot(name);
      if (slot < 0) return refused("Invalid obscuration override target");
      if (!std::isfinite(value) || std::abs(value) > 1'000'000.0) return refused("Invalid obscuration override value");
      fields[static_cast<std::size_t>(slot)] = static_cast<float>(value);
    }
  } else {
    for (const auto& entry : automation.entries()) {
      const std::string_view target = entry.target;
      if (!target.starts_with("obscure.")) continue;
      const int slot = obscure_slot(target.substr(8));
      if (slot < 0) return refused("Invalid obscuration target");
      auto value = entry.at(time);
      if (!value) return std::unexpected(std::move(value.error()));
      const auto narrowed = static_cast<float>(*value);
      // Checked after narrowing, so a double too large for a float is refused along with NaN and
      // infinity.
      if (!std::isfinite(narrowed)) return refused("Nonfinite obscuration parameter");
      fields[static_cast<std::size_t>(slot)] = narrowed;
    }
  }
  static_assert(kObscureNames.size() == 7);
  // Out-of-range sizes and strength are clamped, not refused: a width of 4 becomes 3.
  return ObscureParameters{
      .obscureBounds = {fields[0], fields[1], std::clamp(fields[2], 0.0f, 3.0f), std::clamp(fields[3], 0.0f, 3.0f)},
      .obscureOptions = {fields[4], fields[5], std::clamp(fields[6], 0.0f, 1.0f), 0.0f},
  };
}

// Gathers, sorts and converts like the masks, but sets no limit on the number of shadows.
Sampled<std::vector<LayerShadow>> collect_layer_shadows(const SharedAutomation& automation, double time) {
  std::map<std::string, PropertyMap, std::less<>> shadows;
  for (const auto& entry : automation.entries()) {
    const auto parts = parse_shadow_target(entry.target);
    if (!parts) continue;
    double value = 0.0;
    if (parts->property == "enabled" || parts->property == "order") {
      // Read straight from the default: keys and transforms do not steer the list.
      auto number =
          playback_contract::read_finite_number(playback_contract::find_json_member(*entry.item, "defaultValue"), 0.0);
      if (!number) return std::unexpected(std::move(number.error()));
      value = *number;
    } else {
      auto evaluated = entry.at(time);
      if (!evaluated) return std::unexpected(std::move(evaluated.error()));
      value = *evaluated;
    }
    shadows[parts->id].insert_or_assign(parts->property, value);
  }
  std::vector<OrderedEntry> ordered(std::make_move_iterator(shadows.begin()), std::make_move_iterator(shadows.end()));
  sort_by_order_then_id(ordered);
  std::vector<LayerShadow> result;
  // The loop ends because each call moves the cursor past the shadow it returns.
  auto cursor = ordered.cbegin();
  while (auto shadow = next_enabled_shadow(cursor, ordered.cend())) result.push_back(*shadow);
  return result;
}

std::optional<LayerShadow> next_enabled_shadow(std::vector<OrderedEntry>::const_iterator& cursor,
                                               std::vector<OrderedEntry>::const_iterator end) {
  // Infinite values land on a bound, so the cast to float cannot overflow.
  const auto clamped = [](double v, double low, double high) {
    return static_cast<float>(std::min(std::max(v, low), high));
  };
  for (; cursor != end; ++cursor) {
    const PropertyMap& p = cursor->second;
    if (property(p, "enabled", 1.0) < 0.5) continue;
    // Step on before returning, or the next call would give the same shadow again. p stays valid
    // because it refers to the entry, not to the cursor.
    ++cursor;
    return LayerShadow{.x = clamped(property(p, "x", 0), -10000, 10000),
                       .y = clamped(property(p, "y", 4), -10000, 10000),
                       .blur = clamped(property(p, "blur", 8), 0, 256),
                       .spread = clamped(property(p, "spread", 0), -128, 128),
                       .red = clamped(property(p, "color.r", 0), 0, 1),
                       .green = clamped(property(p, "color.g", 0), 0, 1),
                       .blue = clamped(property(p, "color.b", 0), 0, 1),
                       .opacity = clamped(property(p, "opacity", 0.25), 0, 1)};
  }
  return std::nullopt;
}

}  // namespace velmor::runtime
