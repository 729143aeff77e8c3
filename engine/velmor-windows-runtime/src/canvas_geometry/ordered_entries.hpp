#pragma once
// Masks and shadows are collected as (id, property → value) entries and drawn in one order.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_graphics/picture_effects.hpp>

namespace velmor::runtime {

using PropertyMap = std::map<std::string, double, std::less<>>;
using OrderedEntry = std::pair<std::string, PropertyMap>;

// Stable: by the "order" value (absent 0) in the IEEE total order (−0 before +0), then by id bytes.
void sort_by_order_then_id(std::vector<OrderedEntry>& entries);

// The next entry whose "enabled" (absent 1) is at least 0.5, as a shadow with defaults applied and
// values clamped; the cursor moves past it and past the disabled entries before it.
[[nodiscard]] std::optional<graphics::LayerShadow> next_enabled_shadow(
    std::vector<OrderedEntry>::const_iterator& cursor, std::vector<OrderedEntry>::const_iterator end);

}  // namespace velmor::runtime
