// Comparisons of a rope with another version's rope, by page identity.

#include <bit>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include <velmor_timeline/engine/rope_editor.hpp>

namespace velmor::timeline {

namespace detail {

// The positions one comparison has found in the other rope, by page, with the path of the walk
// under way (each page passed and where the asked page sits below it). A comparison holds some
// tens of pages, so the table is flat, probed linearly and at most half full: a node a page would
// cost more than the walk it saves.
class RopeSharedPositions {
 public:
  struct Step {
    const RopePage* page;
    std::int64_t index;
    std::int64_t prefix;
  };

  [[nodiscard]] const std::optional<RopeSharedPosition>* find(const RopePage* page) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = slotOf(page);; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.page == page) return &slot.position;
      if (slot.page == nullptr) return nullptr;
    }
  }
  // page must not be held yet.
  void put(const RopePage* page, const std::optional<RopeSharedPosition>& position) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t at = slotOf(page);
    while (slots_[at].page != nullptr) at = (at + 1) & mask();
    slots_[at] = Slot{page, position};
    ++size_;
  }

  std::vector<Step> path;

 private:
  struct Slot {
    const RopePage* page = nullptr;
    std::optional<RopeSharedPosition> position;
  };

  [[nodiscard]] std::size_t mask() const noexcept { return slots_.size() - 1; }
  [[nodiscard]] std::size_t slotOf(const RopePage* page) const noexcept {
    // Fibonacci hashing: the top bits of the product spread pointers that differ in low bits.
    const std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(page)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }
  void grow() {
    const std::size_t capacity = slots_.empty() ? 128 : slots_.size() * 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    shift_ = 64 - std::countr_zero(slots_.size());
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.page != nullptr) put(slot.page, slot.position);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  int shift_ = 64;
};

}  // namespace detail

namespace {

// Below this height a walk up is a few steps, cheaper than the table that would spare them.
constexpr std::int64_t kRememberedHeight = 5;

// A page's position from that of a page above it and where it sits below that one.
std::optional<RopeSharedPosition> sharedBelow(const std::optional<RopeSharedPosition>& above, std::int64_t index,
                                              std::int64_t prefix) {
  if (!above) return std::nullopt;
  return RopeSharedPosition{above->inExpectedRoot, above->index + index,
                            checked::add_or_throw(above->prefix, prefix, throwAggregateOverflow)};
}

}  // namespace

std::optional<RopeSharedPosition> RopeEditor::sharedPagePosition(const RopePage& page, const RopePage* expectedRoot,
                                                                 const RopeRootLookup& rootLookup) const {
  return climbedPosition<false>(page, expectedRoot, rootLookup, nullptr);
}

std::optional<RopeSharedPosition> RopeEditor::sharedPagePosition(const RopePage& page, const RopePage* expectedRoot,
                                                                 const RopeRootLookup& rootLookup,
                                                                 detail::RopeSharedPositions* known) const {
  return known != nullptr ? climbedPosition<true>(page, expectedRoot, rootLookup, known)
                          : climbedPosition<false>(page, expectedRoot, rootLookup, nullptr);
}

template <bool Remember>
std::optional<RopeSharedPosition> RopeEditor::climbedPosition(const RopePage& page, const RopePage* expectedRoot,
                                                              const RopeRootLookup& rootLookup,
                                                              detail::RopeSharedPositions* known) const {
  // A page known was reached from its child, which proves it this editor's page for its id.
  if constexpr (Remember) {
    if (const auto* seen = known->find(&page)) return *seen;
    // Deeper than any balanced rope a comparison meets, so the path is allocated once.
    if (known->path.capacity() == 0) known->path.reserve(64);
    known->path.clear();
  }
  // Ids alone prove nothing: the page must be this editor's very page for its id.
  if (findPage(page.id()) != &page) return std::nullopt;
  std::int64_t index = 0;
  std::int64_t prefix = 0;
  const RopePage* current = &page;
  std::optional<RopeSharedPosition> found;  // where current sits, once the walk stops
  for (;;) {
    // The pages above are remembered, not the one asked about: the comparisons ask about each
    // page once, and it is the ancestors that later walks pass again.
    if (Remember && current != &page) {
      if (const auto* seen = known->find(current)) {
        found = *seen;
        break;
      }
      known->path.push_back({current, index, prefix});
    }
    visit();
    if (current == expectedRoot) {
      found = RopeSharedPosition{true, 0, 0};
      break;
    }
    const RopeParent* parent = parentRecord(current->id());
    if (parent == nullptr) break;
    if (parent->isRoot()) {
      const std::int64_t key = parent->storylineKey();
      // An attached root counts only when the lookup confirms it as the storyline's current root.
      if (key < 0 || (rootLookup && rootLookup(key).get() == current))
        found = RopeSharedPosition{expectedRoot == nullptr && key >= 0, 0, 0};
      break;
    }
    const RopePage* up = findPage(parent->parentId());
    if (up == nullptr || up->isLeaf()) break;
    const RopeBranch& branch = asBranch(*up);
    if ((parent->isRight() ? branch.right() : branch.left()).get() != current) break;
    if (parent->isRight()) {
      prefix = checked::add_or_throw(prefix, branch.left()->span(), throwAggregateOverflow);
      index += branch.left()->count();
    }
    current = up;
  }
  if constexpr (Remember) {
    for (const auto& step : known->path)
      known->put(step.page, sharedBelow(found, index - step.index, prefix - step.prefix));
  }
  return sharedBelow(found, index, prefix);
}

bool RopeEditor::isAttachedPage(const RopePage& page, const RopeRootLookup& rootLookup) const {
  const auto position = sharedPagePosition(page, nullptr, rootLookup);
  return position && position->inExpectedRoot;
}

namespace detail {

class RopeChangedRanges {
 public:
  // Either list may be absent; the walk is the same for both, since a shared page ends it either way.
  RopeChangedRanges(const RopeEditor& self, std::vector<RopeIndexRange>* all, std::vector<RopeIndexRange>* membership,
                    const RopeEditor& other, const RopeRoot& otherRoot, const RopeRootLookup& rootLookup,
                    std::vector<RopeShiftedRange>* shifted = nullptr)
      : self_(self),
        all_(all),
        membership_(membership),
        shifted_(shifted),
        other_(other),
        otherRoot_(otherRoot),
        rootLookup_(rootLookup),
        known_(otherRoot && otherRoot->height() >= kRememberedHeight ? &positions_ : nullptr) {}

  void visit(const RopePage& page, std::int64_t p, std::int64_t q) {
    ++self_.metrics().nodeVisits;
    if (!otherRoot_) return emit(Change::membership, p, p + page.count());
    const auto shared = other_.sharedPagePosition(page, otherRoot_.get(), rootLookup_, known_);
    if (shared) {
      if (!shared->inExpectedRoot) {
        emit(Change::membership, p, p + page.count());
      } else if (shared->index != p || shared->prefix != q) {
        emit(Change::placement, p, p + page.count());
        if (shifted_ != nullptr) {
          appendShifted(RopeShiftedRange{{p, p + page.count()},
                                         shared->index - p,
                                         checked::sub_or_throw(shared->prefix, q, throwAggregateOverflow)});
        }
      }
      return;
    }
    if (!page.isLeaf()) {
      const RopeBranch& branch = asBranch(page);
      visit(*branch.left(), p, q);
      visit(*branch.right(), p + branch.left()->count(),
            checked::add_or_throw(q, branch.left()->span(), throwAggregateOverflow));
      return;
    }
    visitMembers(asLeaf(page), p, q);
  }

 private:
  // A member absent from the other rope, or held there at another index, start or length.
  enum class Change { none, placement, membership };

  // Where a leaf of the other editor sits there, with its member starts; computed once per leaf.
  struct OtherLeaf {
    std::optional<RopeSharedPosition> position;
    std::vector<std::int64_t> starts;
  };

  static void append(std::vector<RopeIndexRange>& ranges, std::int64_t start, std::int64_t end) {
    if (!ranges.empty() && ranges.back().end == start) {
      ranges.back().end = end;
      return;
    }
    ranges.push_back(RopeIndexRange{start, end});
  }

  // Adjacent runs that moved alike are one.
  void appendShifted(const RopeShiftedRange& run) {
    if (!shifted_->empty()) {
      RopeShiftedRange& last = shifted_->back();
      if (last.range.end == run.range.start && last.indexShift == run.indexShift && last.startShift == run.startShift) {
        last.range.end = run.range.end;
        return;
      }
    }
    shifted_->push_back(run);
  }

  void emit(Change change, std::int64_t start, std::int64_t end) {
    if (change == Change::none) return;
    if (all_ != nullptr) append(*all_, start, end);
    if (membership_ != nullptr && change == Change::membership) append(*membership_, start, end);
  }

  const OtherLeaf& otherLeaf(const RopeLeaf& leaf) {
    auto [it, inserted] = cache_.try_emplace(&leaf);
    if (!inserted) return it->second;
    OtherLeaf& entry = it->second;
    entry.position = other_.sharedPagePosition(leaf, otherRoot_.get(), rootLookup_, known_);
    entry.starts.reserve(static_cast<std::size_t>(leaf.count()));
    std::int64_t start = -leaf.overlap(0);
    for (std::int64_t o = 0; o < leaf.count(); ++o) {
      entry.starts.push_back(start);
      if (o + 1 < leaf.count())
        start = checked::sub_or_throw(checked::add_or_throw(start, leaf.duration(o), throwAggregateOverflow),
                                      leaf.overlap(o + 1), throwAggregateOverflow);
    }
    return entry;
  }

  Change changeOf(const RopeLeaf& leaf, std::int64_t i, std::int64_t index, std::int64_t start) {
    const ElementHandle h = leaf.handle(i);
    const auto location = other_.findLocation(h);
    if (!location) return Change::membership;
    const RopePage* page = other_.findPage(location->leafId);
    if (page == nullptr || !page->isLeaf() || location->offset >= page->count()) return Change::membership;
    const RopeLeaf& theirs = asLeaf(*page);
    const std::int64_t o = location->offset;
    if (theirs.handle(o) != h) return Change::membership;
    const OtherLeaf& other = otherLeaf(theirs);
    if (!other.position || !other.position->inExpectedRoot) return Change::membership;
    if (all_ == nullptr) return Change::none;
    const bool same = index == other.position->index + o &&
                      checked::add_or_throw(other.position->prefix, other.starts[static_cast<std::size_t>(o)],
                                            throwAggregateOverflow) == start &&
                      leaf.duration(i) == theirs.duration(o) && leaf.overlap(i) == theirs.overlap(o);
    return same ? Change::none : Change::placement;
  }

  void visitMembers(const RopeLeaf& leaf, std::int64_t p, std::int64_t q) {
    std::int64_t cut = q;
    for (std::int64_t i = 0; i < leaf.count(); ++i) {
      const std::int64_t overlap = leaf.overlap(i);
      emit(changeOf(leaf, i, p + i, checked::sub_or_throw(cut, overlap, throwAggregateOverflow)), p + i, p + i + 1);
      cut = checked::add_or_throw(cut, checked::sub_or_throw(leaf.duration(i), overlap, throwAggregateOverflow),
                                  throwAggregateOverflow);
    }
  }

  const RopeEditor& self_;
  std::vector<RopeIndexRange>* all_;
  std::vector<RopeIndexRange>* membership_;
  std::vector<RopeShiftedRange>* shifted_;
  const RopeEditor& other_;
  const RopeRoot& otherRoot_;
  const RopeRootLookup& rootLookup_;
  std::unordered_map<const RopeLeaf*, OtherLeaf> cache_;
  RopeSharedPositions positions_;
  RopeSharedPositions* known_;
};

}  // namespace detail

std::vector<RopeIndexRange> RopeEditor::changedIndexRanges(bool membershipOnly, const RopeEditor& other,
                                                           const RopeRoot& otherRoot, const RopeRootLookup& rootLookup,
                                                           const RopeRoot& thisRoot) const {
  std::vector<RopeIndexRange> ranges;
  if (!thisRoot) return ranges;
  detail::RopeChangedRanges walk(*this, membershipOnly ? nullptr : &ranges, membershipOnly ? &ranges : nullptr, other,
                                 otherRoot, rootLookup);
  walk.visit(*thisRoot, 0, 0);
  return ranges;
}

RopeChangedIndexRanges RopeEditor::changedIndexRangesOfBothKinds(const RopeEditor& other, const RopeRoot& otherRoot,
                                                                 const RopeRootLookup& rootLookup,
                                                                 const RopeRoot& thisRoot) const {
  RopeChangedIndexRanges ranges;
  if (!thisRoot) return ranges;
  detail::RopeChangedRanges walk(*this, &ranges.all, &ranges.membershipOnly, other, otherRoot, rootLookup,
                                 &ranges.shifted);
  walk.visit(*thisRoot, 0, 0);
  return ranges;
}

std::vector<RopeOrderSegment> RopeEditor::orderSegmentsFrom(const RopeRoot& thisRoot, const RopeEditor& other,
                                                            const RopeRoot& otherRoot) const {
  std::vector<RopeOrderSegment> segments;
  if (!thisRoot) return segments;
  const RopeRootLookup noLookup;
  // Without the table of positions: the walks here end at the first shared page of each branch,
  // near the root, and look up no members, too few for the table to pay for itself.
  std::vector<const RopePage*> stack{thisRoot.get()};
  while (!stack.empty()) {
    const RopePage* page = stack.back();
    stack.pop_back();
    visit();
    const auto shared =
        otherRoot ? other.sharedPagePosition(*page, otherRoot.get(), noLookup) : std::optional<RopeSharedPosition>();
    if (!shared || !shared->inExpectedRoot) {
      if (page->isLeaf()) {
        const auto handles = asLeaf(*page).handles();
        segments.push_back(RopeOrderSegment::literal(std::vector<ElementHandle>(handles.begin(), handles.end())));
      } else {
        stack.push_back(asBranch(*page).right().get());
        stack.push_back(asBranch(*page).left().get());
      }
      continue;
    }
    RopeOrderSegment* last = segments.empty() ? nullptr : &segments.back();
    if (last != nullptr && last->sourceStart && *last->sourceStart + last->length == shared->index) {
      last->length += page->count();
    } else {
      segments.push_back(RopeOrderSegment::reused(shared->index, page->count()));
    }
  }
  return segments;
}

}  // namespace velmor::timeline
