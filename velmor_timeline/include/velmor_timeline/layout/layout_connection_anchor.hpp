#pragma once
// LayoutConnectionAnchorResolver: where each moved root of a connection selection is attached so
// that it lands at its start plus a time delta. The present anchor is kept while the clip's
// attachment point still lies on it; otherwise the storyline offers the nearest legal anchor.
// Changes nothing; the moves apply the placements through the kernel.

#include <cstdint>
#include <vector>

#include <velmor_timeline/layout/layout_connection_selection.hpp>

namespace velmor::timeline::layout {

struct LayoutConnectionAnchorPlacement {
  LayoutBodyId body;
  ElementHandle anchor;
  std::int64_t anchorTime = 0;  // the attachment point as an offset into the anchor
  std::int64_t targetTime = 0;  // the attachment point as an offset into the connected clip
  friend bool operator==(const LayoutConnectionAnchorPlacement&, const LayoutConnectionAnchorPlacement&) = default;
};

class LayoutConnectionAnchorResolver {
 public:
  // One placement per root, in root order. LayoutStructuralError "anchor selection scope mismatch";
  // LayoutPolicyViolation "drop has no legal same-scope anchor; a Storyline extension or migration
  // plan is required" naming the root; the kernel's lookup failures pass through.
  [[nodiscard]] std::vector<LayoutConnectionAnchorPlacement> resolve(const LayoutConnectionSelection& selection,
                                                                     std::int64_t delta) const;
};

inline constexpr LayoutConnectionAnchorResolver kLayoutConnectionAnchorResolver{};

}  // namespace velmor::timeline::layout
