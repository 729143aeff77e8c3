/*
 * Keeps changed body ids in two immutable parts, a listed vector and shared scene runs, and
 * answers membership and equality across both. Membership uses binary search, so each part must be
 * sorted.
 */
#include <velmor_timeline/layout/layout_changed_body_list.hpp>

#include <algorithm>
#include <utility>

namespace velmor::timeline::layout {

// Runs without members are stored as null, the same as no runs.
LayoutChangedBodyList::LayoutChangedBodyList(std::vector<LayoutBodyId> listed, LayoutSceneRuns runs)
    : parts_(std::make_shared<const Parts>(
          Parts{std::move(listed), runs != nullptr && !runs->members.empty() ? std::move(runs) : nullptr})) {}

bool LayoutChangedBodyList::contains(const LayoutBodyId& id) const noexcept {
  return std::ranges::binary_search(listed(), id) || std::ranges::binary_search(members(), id);
}

bool operator==(const LayoutChangedBodyList& a, const LayoutChangedBodyList& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const LayoutChangedBodyList& a, const std::vector<LayoutBodyId>& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace velmor::timeline::layout
