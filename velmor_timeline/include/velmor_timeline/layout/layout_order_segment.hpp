#pragma once
// LayoutOrderSegment: one step of an order recipe, read left to right.
//
// A reuse segment copies the base ranks start..start+count-1; an explicit segment lists its bodies
// by identity (count is their number).

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_timeline/layout/layout_types.hpp>

namespace velmor::timeline::layout {

struct LayoutOrderSegment {
  std::vector<LayoutBodyId> bodies;
  std::optional<std::int64_t> start;
  std::int64_t count = 0;

  [[nodiscard]] static LayoutOrderSegment reuse(std::int64_t start, std::int64_t count) {
    return LayoutOrderSegment{{}, start, count};
  }
  [[nodiscard]] static LayoutOrderSegment explicitBodies(std::vector<LayoutBodyId> bodies) {
    const auto n = static_cast<std::int64_t>(bodies.size());
    return LayoutOrderSegment{std::move(bodies), std::nullopt, n};
  }
  [[nodiscard]] bool isReuse() const noexcept { return start.has_value(); }

  friend bool operator==(const LayoutOrderSegment&, const LayoutOrderSegment&) = default;
};

}  // namespace velmor::timeline::layout
