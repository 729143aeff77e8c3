// Order changes and reconciliation: history walks, composition, recipes and reconciled.

#include <algorithm>
#include <unordered_set>

#include "layout/layout_order_editor.hpp"
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_sequence.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

using order_detail::OrderEditor;
using order_detail::OrderPage;
using order_detail::OrderParent;
using order_detail::PageRef;

namespace {

// Bodies in first-seen order.
class BodyUnion {
 public:
  void add(const LayoutBodyId& id) {
    if (seen_.insert(id).second) order_.push_back(id);
  }
  // The order of these three groups, and of the calls, fixes the order of ids in a composed
  // record.
  void addChange(const LayoutOrderChange& change) {
    change.moved.forEach([&](const LayoutBodyId& id) { add(id); });
    for (const auto& id : change.inserted) add(id);
    change.removed.forEach([&](const LayoutBodyId& id) { add(id); });
  }
  [[nodiscard]] const std::vector<LayoutBodyId>& bodies() const noexcept { return order_; }

 private:
  std::unordered_set<LayoutBodyId> seen_;
  std::vector<LayoutBodyId> order_;
};

// Sorts each touched body by whether the two end sequences contain it, not by what the steps in
// between recorded. One inserted and later removed is in neither and drops out; one removed and
// later inserted again counts as moved.
std::shared_ptr<LayoutOrderChange> classified(const LayoutOrderSequence& older, const LayoutOrderSequence& newer,
                                              const BodyUnion& touched) {
  std::vector<LayoutBodyId> inserted, removed, moved;
  for (const auto& id : touched.bodies()) {
    const bool inOld = older.rankOf(id) >= 0;
    const bool inNew = newer.rankOf(id) >= 0;
    if (inOld && inNew) {
      moved.push_back(id);
    } else if (inNew) {
      inserted.push_back(id);
    } else if (inOld) {
      removed.push_back(id);
    }
  }
  auto change = std::make_shared<LayoutOrderChange>();
  change->base = older;
  change->baseIdentity = older.identity();
  change->inserted = std::move(inserted);
  change->removed = LayoutOrderBodies(std::move(removed));
  change->moved = LayoutOrderBodies(std::move(moved));
  return change;
}

// Appends reuse(r, n), extending a directly preceding reuse segment.
void appendReuse(std::vector<LayoutOrderSegment>& segments, std::int64_t r, std::int64_t n) {
  // After reuse(4, 3), a call with r = 7 and n = 2 stretches the segment to reuse(4, 5).
  if (!segments.empty() && segments.back().isReuse() && *segments.back().start + segments.back().count == r) {
    segments.back().count += n;
    return;
  }
  segments.push_back(LayoutOrderSegment::reuse(r, n));
}

// The first base rank of a page that the base holds at a known position, or -1.
std::int64_t sharedStart(const OrderPage* page, const LayoutOrderSequence::Data& base) {
  // Climbs the base's parent links and adds the length of the left sibling whenever the page is a
  // right child. With left siblings of 4 and then 10 on the way up, the page starts at rank 14.
  const OrderPage* q = page;
  std::int64_t s = 0;
  while (true) {
    if (q == base.root.get()) return s;
    const OrderParent* parent = base.parents.find(q->id);
    if (parent == nullptr || !parent->branch) return -1;
    // The side is read from the branch: a leaf's offset is less its base.
    const OrderPage* b = parent->branch.get();
    // Children are compared by pointer because an edited page can share an id with the base's page
    // while holding other entries.
    if (b->right.get() == q) {
      s += b->left->length;
    } else if (b->left.get() != q) {
      return -1;
    }
    q = b;
  }
}

// The first base rank of a leaf cut from a leaf the base holds (a cut keeps the leaf's id on one
// part), where its entries are still a stretch of that leaf's; else -1.
std::int64_t cutLeafStart(const OrderPage* page, const LayoutOrderSequence::Data& base) {
  const OrderParent* parent = base.parents.find(page->id);
  if (parent == nullptr) return -1;
  const OrderPage* b = parent->branch.get();
  // A parent record without a branch means the old leaf was the root itself.
  const OrderPage* old = b == nullptr ? base.root.get() : b->left->id == page->id ? b->left.get() : b->right.get();
  if (old == nullptr || old->id != page->id || !old->isLeaf()) return -1;
  // The two base values give the shift of the cut: with an old base of 0 and length 8, a page of
  // base 3 and length 4 covers old entries 3 to 6. If the old leaf starts at rank 20, the result
  // is 23.
  const std::int64_t from = page->base - old->base;
  if (from < 0 || from + page->length > old->length) return -1;
  // A matching id and position don't prove the contents are unchanged, so the entries themselves
  // are compared.
  if (!std::equal(page->entries.begin(), page->entries.end(), old->entries.begin() + from)) return -1;
  const std::int64_t s = sharedStart(old, base);
  return s < 0 ? -1 : s + from;
}

// Tries the largest match first: a whole shared page, then both children, then a leaf cut from a
// base leaf, and last each entry by its rank. A subtree shared with the base therefore costs one
// segment however many bodies it holds.
void visitRecipe(const OrderPage* page, const LayoutOrderSequence& base, std::vector<LayoutOrderSegment>& out) {
  if (const std::int64_t s = sharedStart(page, base.data()); s >= 0) {
    appendReuse(out, s, page->length);
    return;
  }
  if (!page->isLeaf()) {
    visitRecipe(page->left.get(), base, out);
    visitRecipe(page->right.get(), base, out);
    return;
  }
  if (const std::int64_t s = cutLeafStart(page, base.data()); s >= 0) {
    appendReuse(out, s, page->length);
    return;
  }
  for (const auto& entry : page->entries) {
    if (const std::int64_t r = base.rankOf(entry); r >= 0) {
      // Entries with consecutive base ranks still fuse into one reuse segment here, while each new
      // body gets an explicit segment of its own.
      appendReuse(out, r, 1);
    } else {
      out.push_back(LayoutOrderSegment::explicitBodies({entry}));
    }
  }
}

// Remembers the recipe index, because the slots get sorted by start while the result must follow
// recipe order.
struct ReuseSlot {
  std::size_t segment;  // index in the recipe
  std::int64_t start;
  std::int64_t count;
};

// The reuse segments that keep their place: the chain of increasing starts of greatest total
// count, the first in list order winning ties. Positions are 1-based ranks in start order.
std::vector<bool> keptChain(const std::vector<LayoutOrderSegment>& segments, const std::vector<ReuseSlot>& byStart) {
  // Uses a Fenwick tree of prefix maxima over the start positions, filled in recipe order. For
  // reuse(5, 3), reuse(0, 5), reuse(8, 2) the positions are 2, 1, 3 and the chain weights 3, 5, 7.
  // The last two are kept and the first counts as moved.
  const std::size_t m = byStart.size();
  std::vector<std::size_t> positionOf(segments.size(), 0);
  for (std::size_t i = 0; i < m; ++i) positionOf[byStart[i].segment] = i + 1;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::int64_t> treeWeight(m + 1, 0);
  std::vector<std::size_t> treeSegment(m + 1, kNone);
  std::vector<std::size_t> predecessor(segments.size(), kNone);
  std::vector<std::int64_t> weight(segments.size(), 0);
  std::size_t best = kNone;
  for (std::size_t g = 0; g < segments.size(); ++g) {
    if (!segments[g].isReuse()) continue;
    const std::size_t p = positionOf[g];
    std::int64_t found = 0;
    std::size_t foundSegment = kNone;
    // Looks only at positions below p, that is, at segments already seen whose start is smaller.
    // Each step clears the lowest set bit of i.
    for (std::size_t i = p - 1; i > 0; i -= i & (~i + 1)) {
      // The strict comparison leaves the earlier find in place on a tie.
      if (treeWeight[i] > found) {
        found = treeWeight[i];
        foundSegment = treeSegment[i];
      }
    }
    predecessor[g] = foundSegment;
    weight[g] = found + segments[g].count;
    for (std::size_t i = p; i <= m; i += i & (~i + 1)) {
      if (weight[g] > treeWeight[i]) {
        treeWeight[i] = weight[g];
        treeSegment[i] = g;
      }
    }
    if (best == kNone || weight[g] > weight[best]) best = g;
  }
  std::vector<bool> kept(segments.size(), false);
  // With no reuse segment best is still kNone, so the loop doesn't run and nothing is marked kept.
  for (std::size_t g = best; g != kNone; g = predecessor[g]) kept[g] = true;
  return kept;
}

}  // namespace

// Gives an empty change for equal identities, and null when the recorded history doesn't lead back
// to older; callers must handle null.
LayoutOrderChangeRef LayoutOrderSequence::changesSince(const LayoutOrderSequence& older) const {
  if (isIdenticalTo(older) || identity() == older.identity()) {
    auto change = std::make_shared<LayoutOrderChange>();
    change->base = older;
    change->baseIdentity = older.identity();
    return change;
  }
  // An ancestor must have a smaller depth, so an equal or greater one rules out a path at once.
  if (lineage() != older.lineage() || older.editDepth() >= editDepth()) return nullptr;
  // The direct predecessor is matched by identity alone, which also works for a record whose base
  // has been dropped.
  if (change() && change()->baseIdentity == older.identity()) return change();
  std::vector<const LayoutOrderChange*> collected;
  const LayoutOrderSequence* current = this;
  while (current->editDepth() > older.editDepth() && current->identity() != older.identity()) {
    const auto& recorded = current->change();
    if (!recorded || !recorded->base) return nullptr;
    collected.push_back(recorded.get());
    // Bare pointers are enough here, since this sequence owns its change, which owns its base, and
    // so on down the chain.
    current = &*recorded->base;
  }
  // Reaching the same depth with another identity means older lies on a different branch of the
  // history.
  if (current->identity() != older.identity()) return nullptr;
  BodyUnion touched;
  for (const auto* change : collected) touched.addChange(*change);
  return classified(older, *this, touched);
}

// Collapses several steps into one: the result has the contents of newer, but its single change
// leads straight to older. Null entries in changes are skipped.
LayoutOrderSequence composeLayoutOrderChangesInternal(const LayoutOrderSequence& older,
                                                      const std::vector<LayoutOrderChangeRef>& changes,
                                                      const LayoutOrderSequence& newer) {
  BodyUnion touched;
  for (const auto& change : changes) {
    if (change) touched.addChange(*change);
  }
  auto data = std::make_shared<LayoutOrderSequence::Data>(newer.data());
  data->change = classified(older, newer, touched);
  // Depth must be one more than the recorded base's, as changesSince uses it to decide how far to
  // walk back.
  data->editDepth = checked::add_or_throw(older.editDepth(), 1, LayoutOverflow{"order edit depth"});
  data->lineage = older.lineage();
  // The history differs from newer's, so sharing its identity would make changesSince report the
  // two as equal.
  data->identity = LayoutIdentityToken::fresh();
  return LayoutOrderSequence(std::move(data));
}

// Describes this sequence as stretches of base ranks and explicit bodies, in this sequence's
// order. An empty sequence gives no segments.
std::vector<LayoutOrderSegment> LayoutOrderSequence::recipeFrom(const LayoutOrderSequence& base) const {
  std::vector<LayoutOrderSegment> segments;
  if (data().root) visitRecipe(data().root.get(), base, segments);
  return segments;
}

// Builds the order the recipe spells out, segment by segment. Bodies of this sequence that no
// segment names are removed, and the recorded change tells moved, inserted and removed bodies
// apart.
LayoutOrderSequence LayoutOrderSequence::reconciled(const std::vector<LayoutOrderSegment>& segments) const {
  // Validate everything before the editor starts, so a bad recipe leaves nothing behind. Explicit
  // bodies are checked for repeats sorted, not hashed (a hash set allocates a node a body); a repeat
  // in the segments before a bad one is still the error reported.
  std::vector<LayoutBodyId> explicitBodies;
  const auto refuseRepeats = [&] {
    std::ranges::sort(explicitBodies);
    if (std::ranges::adjacent_find(explicitBodies) != explicitBodies.end()) {
      throw LayoutStructuralError("duplicate explicit order body");
    }
  };
  std::vector<ReuseSlot> byStart;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    if (segment.count < 1) {
      refuseRepeats();
      throw ArgumentFailure("empty order segment");
    }
    if (segment.isReuse()) {
      const std::int64_t start = *segment.start;
      // Comparing count with the room left after start avoids an overflow in start + count.
      if (start < 0 || start > length() || segment.count > length() - start) {
        refuseRepeats();
        throw RangeFailure("Invalid value: not in inclusive range", "segment", 0, length());
      }
      byStart.push_back({i, start, segment.count});
      continue;
    }
    if (segment.count != static_cast<std::int64_t>(segment.bodies.size())) {
      refuseRepeats();
      throw ArgumentFailure("count", "must equal the number of explicit bodies", std::to_string(segment.count));
    }
    explicitBodies.insert(explicitBodies.end(), segment.bodies.begin(), segment.bodies.end());
  }
  refuseRepeats();
  std::vector<std::pair<LayoutBodyId, std::int64_t>> explicitPresent;  // body, rank in this base
  std::vector<LayoutBodyId> fresh;
  for (const auto& segment : segments) {
    if (segment.isReuse()) continue;
    for (const auto& body : segment.bodies) {
      // An explicit body that this base already holds is a move and one it lacks is an insertion,
      // so the two are collected apart.
      if (const std::int64_t r = rankOf(body); r >= 0) {
        explicitPresent.emplace_back(body, r);
      } else {
        fresh.push_back(body);
      }
    }
  }
  // Sorting by start means overlaps can only show between neighbours, and lets the tree be cut
  // from left to right below.
  std::stable_sort(byStart.begin(), byStart.end(),
                   [](const ReuseSlot& a, const ReuseSlot& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < byStart.size(); ++i) {
    if (byStart[i].start < byStart[i - 1].start + byStart[i - 1].count) {
      throw LayoutStructuralError("reused order ranges overlap");
    }
  }
  for (const auto& [body, rank] : explicitPresent) {
    // The slot before the first one starting after rank is the only one that can contain it. With
    // slots 0 to 5 and 8 to 10, rank 6 is checked against the first slot and lies outside it.
    auto it = std::upper_bound(byStart.begin(), byStart.end(), rank,
                               [](std::int64_t r, const ReuseSlot& s) { return r < s.start; });
    if (it != byStart.begin() && rank < std::prev(it)->start + std::prev(it)->count) {
      throw LayoutStructuralError("explicit body also reused");
    }
  }
  // A recipe that reuses everything in place returns the same sequence, so no new identity or
  // history step appears.
  if (segments.size() == 1 && segments[0].isReuse() && *segments[0].start == 0 && segments[0].count == length()) {
    return *this;
  }

  OrderEditor editor(data(), nullptr);
  std::vector<PageRef> reusedPages(segments.size());
  PageRef rest = data().root;
  std::int64_t consumed = 0;
  for (const auto& slot : byStart) {
    // rest begins at old rank consumed, so cuts are relative to it: after a slot ending at 5, a
    // slot starting at 8 first cuts off a gap of 3. The gap is left out of the new tree.
    auto [gap, tail] = editor.split(rest, slot.start - consumed);
    auto [pages, remainder] = editor.split(tail, slot.count);
    // Pages are cut in start order but filed under their recipe index, so the loop below can join
    // them in recipe order.
    reusedPages[slot.segment] = std::move(pages);
    rest = std::move(remainder);
    consumed = slot.start + slot.count;
  }
  PageRef root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    PageRef part = segments[i].isReuse() ? reusedPages[i] : editor.build(segments[i].bodies);
    root = editor.concat(root, part);
  }

  const std::vector<bool> kept = keptChain(segments, byStart);
  // The first part lists the explicit bodies that were already present; it may be empty, and the
  // readers of parts accept that.
  std::vector<LayoutOrderBodies::Part> movedParts(1);
  for (const auto& [body, rank] : explicitPresent) movedParts[0].ids.push_back(body);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].isReuse() && !kept[i]) {
      // Ranges refer to the old root, so the ranks remain those of the base and no ids are copied.
      movedParts.push_back({data().root, *segments[i].start, *segments[i].start + segments[i].count, {}});
    }
  }
  // The gaps between reused ranges, less the ranks of the explicit bodies this base holds (they lie
  // in the gaps and stay).
  std::vector<std::int64_t> staying;
  staying.reserve(explicitPresent.size());
  for (const auto& [body, rank] : explicitPresent) staying.push_back(rank);
  // Sorted ranks let a single pass over the gaps find each staying body.
  std::ranges::sort(staying);
  auto keptRank = staying.begin();
  std::vector<LayoutOrderBodies::Part> removedParts;
  // Emits one gap without its staying ranks: from 5 to 10 with 7 staying gives 5 to 7 and 8 to 10.
  // keptRank carries over between calls, so the gaps must be passed in ascending order.
  const auto removeRange = [&](std::int64_t from, std::int64_t to) {
    for (; keptRank != staying.end() && *keptRank < to; ++keptRank) {
      if (from < *keptRank) removedParts.push_back({data().root, from, *keptRank, {}});
      from = *keptRank + 1;
    }
    if (from < to) removedParts.push_back({data().root, from, to, {}});
  };
  std::int64_t cursor = 0;
  for (const auto& slot : byStart) {
    removeRange(cursor, slot.start);
    cursor = slot.start + slot.count;
  }
  // Covers the stretch after the last reused range, or the whole old order when nothing is reused.
  removeRange(cursor, length());

  auto change = std::make_shared<LayoutOrderChange>();
  change->base = *this;
  change->baseIdentity = identity();
  change->inserted = std::move(fresh);
  change->moved = LayoutOrderBodies(std::move(movedParts), {});
  change->removed = LayoutOrderBodies(std::move(removedParts), {});
  return editor.finish(std::move(root), std::move(change));
}

}  // namespace velmor::timeline::layout
