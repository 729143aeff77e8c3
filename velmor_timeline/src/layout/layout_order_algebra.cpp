// The order algebra: sparse moves of ranks, slot refills and the stack-order rewrites built on them.

#include <velmor_timeline/layout/layout_order_algebra.hpp>

#include <algorithm>
#include <unordered_set>

#include "layout/layout_order_editor.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

using order_detail::OrderEditor;
using order_detail::OrderPage;
using order_detail::PageRef;

namespace {

// Indexes valid for length and strictly increasing; an index error first, then the ordering error.
void requireIncreasing(const std::vector<std::int64_t>& indexes, std::int64_t length, const char* orderMessage) {
  // Both tests run entry by entry: with length 5, the list 3, 1, 9 fails on the order at 1 before
  // the range of 9 is looked at.
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i] < 0 || indexes[i] >= length) throw IndexFailure(indexes[i], length);
    if (i > 0 && indexes[i] <= indexes[i - 1]) throw ArgumentFailure(orderMessage);
  }
}

using Write = std::pair<std::int64_t, LayoutBodyId>;

// Rewrites the slots [first, last) (ranks, with their bodies) of the page at offset; the tree keeps
// its shape and only the pages on the paths to written slots are new.
PageRef replaceSlots(OrderEditor& editor, const PageRef& page, std::int64_t offset, const Write* first,
                     const Write* last) {
  // A subtree without writes is returned as it is and stays shared with the old tree.
  if (first == last) return page;
  editor.metrics().steps += 1;
  if (page->isLeaf()) {
    std::vector<Write> local;
    local.reserve(static_cast<std::size_t>(last - first));
    // Ranks become indexes within the leaf: with offset 128, rank 130 is written at index 2.
    for (const Write* w = first; w != last; ++w) local.emplace_back(w->first - offset, w->second);
    return editor.rewrittenLeaf(*page, local);
  }
  const std::int64_t d = offset + page->left->length;
  // The right child begins at rank d, so the writes divide at the first rank not below d. This
  // binary search is why the writes must arrive sorted by rank. With a left child of 128 entries
  // at offset 0, ranks 5 and 127 go left and 128 goes right.
  const Write* split = std::lower_bound(first, last, d, [](const Write& w, std::int64_t v) { return w.first < v; });
  PageRef left = replaceSlots(editor, page->left, offset, first, split);
  PageRef right = replaceSlots(editor, page->right, d, split, last);
  return editor.branch(std::move(left), std::move(right));
}

// Starts the change record from the predecessor. The base must be set before OrderEditor::finish,
// which reads the edit depth and lineage through it.
std::shared_ptr<LayoutOrderChange> changeFrom(const LayoutOrderSequence& base) {
  auto change = std::make_shared<LayoutOrderChange>();
  change->base = base;
  change->baseIdentity = base.identity();
  return change;
}

}  // namespace

// Cuts the ranked bodies out, joins them into one run in their present order and inserts the run
// at target, which is counted in the sequence left after the cut. For A, B, C, D, E with ranks 1
// and 3 and target 2, the remainder is A, C, E and the result A, C, B, D, E.
LayoutOrderSequence LayoutOrderSequence::moveSparseRanks(const std::vector<std::int64_t>& ranks,
                                                         std::int64_t target) const {
  requireIncreasing(ranks, length(), "sparse ranks must be strictly increasing");
  const auto k = static_cast<std::int64_t>(ranks.size());
  if (target < 0 || target > length() - k) {
    throw RangeFailure("Invalid value: not in inclusive range", "target", 0, length() - k);
  }
  if (ranks.empty()) return *this;
  // Strictly increasing ranks that span exactly k places are contiguous, as 2, 3, 4 are for k of
  // 3, so a run already at target needs no edit. Moving every body also ends here, because target
  // can then only be 0.
  if (ranks.front() == target && ranks.back() - ranks.front() + 1 == k) return *this;
  std::vector<LayoutBodyId> moved;
  moved.reserve(ranks.size());
  for (const auto rank : ranks) moved.push_back(at(rank));
  OrderEditor editor(*data_, nullptr);
  PageRef current = data_->root;
  PageRef group;
  // Going from the highest rank down keeps the remaining ranks valid, since a removal shifts only
  // what lies behind it. Putting each body in front of the group restores ascending order.
  for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
    auto [x, y] = editor.split(current, *it);
    auto [body, z] = editor.split(y, 1);
    current = editor.concat(x, z);
    group = editor.concat(body, group);
  }
  auto [x, y] = editor.split(current, target);
  PageRef root = editor.concat(editor.concat(x, group), y);
  auto change = changeFrom(*this);
  change->moved = LayoutOrderBodies(std::move(moved));
  return editor.finish(std::move(root), std::move(change));
}

// Membership changes are refused here, so bodies must be a permutation of what the slots hold now.
LayoutOrderSequence LayoutOrderSequence::permutedSlots(const std::vector<std::int64_t>& slots,
                                                       const std::vector<LayoutBodyId>& bodies) const {
  return refillSlotsInternal(slots, bodies, nullptr, false);
}

// Puts bodies[i] at slots[i] and leaves every other rank and the length alone. All checks come
// before the editor is created, so a rejected call builds no pages. With allowMembershipChange,
// bodies from outside the sequence may replace those in the slots.
LayoutOrderSequence LayoutOrderSequence::refillSlotsInternal(const std::vector<std::int64_t>& slots,
                                                             const std::vector<LayoutBodyId>& bodies,
                                                             LayoutOrderMetrics* metrics,
                                                             bool allowMembershipChange) const {
  if (slots.size() != bodies.size()) throw ArgumentFailure("slot count mismatch");
  std::unordered_set<LayoutBodyId> oldMembers;
  std::vector<LayoutBodyId> oldBodies;
  bool differs = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] < 0 || slots[i] >= length()) throw IndexFailure(slots[i], length());
    if (i > 0 && slots[i] <= slots[i - 1]) throw ArgumentFailure("slots must be strictly increasing");
    const LayoutBodyId& old = at(slots[i], metrics);
    oldMembers.insert(old);
    oldBodies.push_back(old);
    differs = differs || old != bodies[i];
  }
  const std::unordered_set<LayoutBodyId> newMembers(bodies.begin(), bodies.end());
  const auto invalid = [] { return LayoutStructuralError("slot refill has invalid membership"); };
  // A repeated body makes newMembers smaller than bodies. Once the sizes agree, finding every old
  // member among the new ones proves the two sets equal.
  if (newMembers.size() != oldMembers.size() || newMembers.size() != bodies.size()) throw invalid();
  for (const auto& old : oldMembers) {
    if (!allowMembershipChange && !newMembers.contains(old)) throw invalid();
  }
  for (const auto& body : bodies) {
    // A newcomer that already sits at a rank outside these slots would end up in the order twice.
    if (!oldMembers.contains(body) && contains(body)) throw invalid();
  }
  // An unchanged refill hands back this same sequence, which refillGroup detects with
  // isIdenticalTo.
  if (!differs) return *this;

  OrderEditor editor(*data_, metrics);
  std::vector<LayoutBodyId> moved, inserted, removed;
  // A body found in both sets counts as moved even if it keeps its slot: refilling A, B, C with B,
  // A, C lists all three. Only bodies that leave need their location deleted, because the
  // rewritten leaves record new locations for the others.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    (oldMembers.contains(bodies[i]) ? moved : inserted).push_back(bodies[i]);
    if (!newMembers.contains(oldBodies[i])) {
      removed.push_back(oldBodies[i]);
      editor.markRemoved(oldBodies[i]);
    }
  }
  std::vector<Write> writes;
  writes.reserve(slots.size());
  // The slots were checked to be strictly increasing, so the writes are already in the order
  // replaceSlots needs.
  for (std::size_t i = 0; i < slots.size(); ++i) writes.emplace_back(slots[i], bodies[i]);
  PageRef root = replaceSlots(editor, data_->root, 0, writes.data(), writes.data() + writes.size());
  auto change = changeFrom(*this);
  change->moved = LayoutOrderBodies(std::move(moved));
  change->inserted = std::move(inserted);
  change->removed = LayoutOrderBodies(std::move(removed));
  return editor.finish(std::move(root), std::move(change));
}

namespace {

enum class GroupKind : std::uint8_t { sparse, attachment };

// Moves the bodies to the boundary as one block, which keeps their present stack order whatever
// order the list gives. The boundary is turned into a rank among the bodies that stay, the form
// moveSparseRanks expects.
LayoutStackOrder moveGroup(GroupKind kind, const LayoutOrderBoundary& boundary, const std::vector<LayoutBodyId>& bodies,
                           const LayoutStackOrder& stackOrder) {
  const std::unordered_set<LayoutBodyId> moving(bodies.begin(), bodies.end());
  if (moving.size() != bodies.size()) throw LayoutStructuralError("moved group contains duplicate bodies");
  for (const auto& body : bodies) {
    const bool accepted = kind == GroupKind::sparse ? !body.isDerived() : !body.isReservation();
    if (!accepted) throw LayoutStructuralError("sparse move contains an unsupported body identity");
  }
  if (bodies.empty()) return stackOrder;
  const LayoutOrderSequence& s = stackOrder.order;
  std::vector<std::int64_t> ranks;
  ranks.reserve(bodies.size());
  for (const auto& body : bodies) ranks.push_back(s.rankOf(body));
  std::sort(ranks.begin(), ranks.end());
  // An absent body has a negative rank, and after sorting it is enough to look at the first.
  if (ranks.front() < 0) throw LayoutStructuralError("moved body is absent from order");
  const auto& before = boundary.before();
  const auto& after = boundary.after();
  // A boundary between two moving bodies asks for no change, even if the moving set has gaps
  // elsewhere. With just one of the two neighbours moving, the call throws below.
  if (before && after && moving.contains(*before) && moving.contains(*after)) return stackOrder;

  const auto k = static_cast<std::int64_t>(ranks.size());
  std::int64_t target = 0;
  if (boundary.kind() == LayoutBoundaryKind::end) {
    target = s.length() - k;
  } else if (boundary.kind() != LayoutBoundaryKind::begin) {
    if (!before || !after) throw LayoutStructuralError("invalid order boundary");
    if (moving.contains(*before) || moving.contains(*after))
      throw LayoutStructuralError("boundary lies inside moved set");
    // Converts a rank to its position once the moving bodies are taken out, by subtracting those
    // ahead of it: with moving ranks 1 and 3, rank 4 becomes 2.
    const auto cut = [&](std::int64_t r) {
      return r - static_cast<std::int64_t>(std::lower_bound(ranks.begin(), ranks.end(), r) - ranks.begin());
    };
    const std::int64_t b = s.rankOf(*before);
    const std::int64_t c = s.rankOf(*after);
    // The neighbours need only be adjacent once the moving bodies are gone. In A, B, C with B
    // moving, the boundary between A and C gives cuts 0 and 1, so it is accepted with target 1.
    if (b < 0 || c < 0 || cut(c) != cut(b) + 1) throw LayoutStructuralError("order boundary is stale or non-adjacent");
    target = cut(c);
  }
  return LayoutStackOrder{stackOrder.key, s.moveSparseRanks(ranks, target), nullptr};
}

}  // namespace

// Here only derived bodies are refused; moveAttachmentGroup refuses only reservations.
LayoutStackOrder LayoutOrderAlgebra::moveSparse(const LayoutOrderBoundary& boundary,
                                                const std::vector<LayoutBodyId>& bodies,
                                                const LayoutStackOrder& stackOrder) const {
  return moveGroup(GroupKind::sparse, boundary, bodies, stackOrder);
}

LayoutStackOrder LayoutOrderAlgebra::moveAttachmentGroup(const LayoutOrderBoundary& boundary,
                                                         const std::vector<LayoutBodyId>& bodies,
                                                         const LayoutStackOrder& stackOrder) const {
  return moveGroup(GroupKind::attachment, boundary, bodies, stackOrder);
}

// Redistributes the group and the frontier over the ranks they hold together, leaving all other
// bodies in place. Inward puts the group on the lower ranks, outward the frontier, and each list
// keeps its own stack order. In A, B, C with group A and frontier C, outward gives C, B, A.
LayoutStackOrder LayoutOrderAlgebra::refillGroup(LayoutMoveDirection direction,
                                                 const std::vector<LayoutBodyId>& frontier,
                                                 const std::vector<LayoutBodyId>& group,
                                                 const LayoutStackOrder& stackOrder) const {
  std::unordered_set<LayoutBodyId> seen;
  for (const auto* list : {&group, &frontier}) {
    for (const auto& body : *list) {
      if (!seen.insert(body).second) throw LayoutStructuralError("group and frontier must be unique and disjoint");
    }
  }
  const LayoutOrderSequence& s = stackOrder.order;
  using Ranked = std::pair<std::int64_t, LayoutBodyId>;
  const auto ranked = [&](const std::vector<LayoutBodyId>& list) {
    std::vector<Ranked> out;
    out.reserve(list.size());
    for (const auto& body : list) {
      const std::int64_t rank = s.rankOf(body);
      if (rank < 0) throw LayoutStructuralError("refill member is absent from order");
      out.emplace_back(rank, body);
    }
    std::sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) { return a.first < b.first; });
    return out;
  };
  const std::vector<Ranked> groupRanked = ranked(group);
  const std::vector<Ranked> frontierRanked = ranked(frontier);
  // Checked after the ranking, so a member absent from the order throws even when the other list
  // is empty.
  if (group.empty() || frontier.empty()) return stackOrder;
  std::vector<std::int64_t> slots;
  for (const auto* list : {&groupRanked, &frontierRanked}) {
    for (const auto& [rank, body] : *list) slots.push_back(rank);
  }
  // The two rank lists can interleave, and permutedSlots requires strictly increasing slots; the
  // disjointness check above rules out equal ranks.
  std::sort(slots.begin(), slots.end());
  const auto& first = direction == LayoutMoveDirection::inward ? groupRanked : frontierRanked;
  const auto& second = direction == LayoutMoveDirection::inward ? frontierRanked : groupRanked;
  std::vector<LayoutBodyId> filling;
  filling.reserve(slots.size());
  for (const auto* list : {&first, &second}) {
    for (const auto& [rank, body] : *list) filling.push_back(body);
  }
  LayoutOrderSequence refilled = s.permutedSlots(slots, filling);
  if (refilled.isIdenticalTo(s)) return stackOrder;
  return LayoutStackOrder{stackOrder.key, std::move(refilled), nullptr};
}

}  // namespace velmor::timeline::layout
