#pragma once
// What the edits that move clips into or out of a serial storyline share: inserting a mixed list of
// members and connected clips at one index in the list's order, and refusing to move a clip that
// other clips are connected to.

#include <cstdint>
#include <span>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::timeline::layout::detail {

// Members of storyline move as runs of consecutive members, connected clips are unlinked into it;
// everything lands from index on in the order of elements. State error "element is not attached".
void applyMixedPrimaryInsertion(std::int64_t index, const TimelineQuery& query, std::span<const ElementHandle> elements,
                                StorylineHandle storyline, TimelineTransaction& transaction);

// LayoutPolicyViolation (bilingual) naming the first live element that anchors connections.
void requireUnconnectedPrimaryTransfer(const TimelineQuery& query, std::span<const ElementHandle> elements);

}  // namespace velmor::timeline::layout::detail
