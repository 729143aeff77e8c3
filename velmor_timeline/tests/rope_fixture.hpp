#pragma once
// Small builders shared by the rope tests.

#include <cstdint>
#include <vector>

#include "test_view.hpp"
#include <velmor_timeline/engine/rope_editor.hpp>

namespace velmor::timeline::rope_test {

inline ElementHandle member(std::int32_t slot, std::int32_t generation = 1) { return ElementHandle(slot, generation); }

// Handles with slots first, first + 1, ...
inline std::vector<ElementHandle> members(std::int64_t n, std::int32_t first = 0) {
  std::vector<ElementHandle> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(member(first + static_cast<std::int32_t>(i)));
  return out;
}

// One rope over handles slot first.. with the given durations and adjustments (default windows).
inline RopeRoot rope(RopeEditor& editor, const std::vector<std::int64_t>& durations,
                     const std::vector<std::int64_t>& adjustments = {}, std::int32_t first = 0) {
  const auto handles = members(static_cast<std::int64_t>(durations.size()), first);
  return detail::TestView::bulkBuild(editor, handles, std::span<const std::int64_t>(durations), std::nullopt,
                                     adjustments);
}

inline const StorylineHandle kStoryline = storylineHandleAt(3);

// The leaves of a rope from left to right.
inline void collectLeaves(const RopePage& page, std::vector<const RopeLeaf*>& out) {
  if (page.isLeaf()) {
    out.push_back(&asLeaf(page));
    return;
  }
  collectLeaves(*asBranch(page).left(), out);
  collectLeaves(*asBranch(page).right(), out);
}

inline std::vector<const RopeLeaf*> leavesOf(const RopeRoot& root) {
  std::vector<const RopeLeaf*> out;
  if (root) collectLeaves(*root, out);
  return out;
}

}  // namespace velmor::timeline::rope_test
