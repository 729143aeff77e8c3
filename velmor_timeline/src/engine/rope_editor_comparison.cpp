// Comparisons of a rope with another version's rope, by page identity.

#include <unordered_map>

#include <velmor_timeline/engine/rope_editor.hpp>

namespace velmor::timeline {

std::optional<RopeSharedPosition> RopeEditor::sharedPagePosition(const RopePage& page, const RopePage* expectedRoot,
                                                                 const RopeRootLookup& rootLookup) const {
  // Ids alone prove nothing: the page must be this editor's very page for its id.
  if (findPage(page.id()) != &page) return std::nullopt;
  std::int64_t index = 0;
  std::int64_t prefix = 0;
  const RopePage* current = &page;
  for (;;) {
    visit();
    if (current == expectedRoot) return RopeSharedPosition{true, index, prefix};
    const auto parent = findParent(current->id());
    if (!parent) return std::nullopt;
    if (parent->isRoot()) {
      const std::int64_t key = parent->storylineKey();
      // An attached root counts only when the lookup confirms it as the storyline's current root.
      if (key >= 0 && (!rootLookup || rootLookup(key).get() != current)) return std::nullopt;
      return RopeSharedPosition{expectedRoot == nullptr && key >= 0, index, prefix};
    }
    const RopePage* up = findPage(parent->parentId());
    if (up == nullptr || up->isLeaf()) return std::nullopt;
    const RopeBranch& branch = asBranch(*up);
    if ((parent->isRight() ? branch.right() : branch.left()).get() != current) return std::nullopt;
    if (parent->isRight()) {
      prefix = checked::add_or_throw(prefix, branch.left()->span(), throwAggregateOverflow);
      index += branch.left()->count();
    }
    current = up;
  }
}

bool RopeEditor::isAttachedPage(const RopePage& page, const RopeRootLookup& rootLookup) const {
  const auto position = sharedPagePosition(page, nullptr, rootLookup);
  return position && position->inExpectedRoot;
}

namespace detail {

class RopeChangedRanges {
 public:
  RopeChangedRanges(const RopeEditor& self, bool membershipOnly, const RopeEditor& other, const RopeRoot& otherRoot,
                    const RopeRootLookup& rootLookup)
      : self_(self), membershipOnly_(membershipOnly), other_(other), otherRoot_(otherRoot), rootLookup_(rootLookup) {}

  void visit(const RopePage& page, std::int64_t p, std::int64_t q) {
    ++self_.metrics().nodeVisits;
    if (!otherRoot_) return emit(p, p + page.count());
    const auto shared = other_.sharedPagePosition(page, otherRoot_.get(), rootLookup_);
    if (shared) {
      if (!shared->inExpectedRoot || (!membershipOnly_ && (shared->index != p || shared->prefix != q))) {
        emit(p, p + page.count());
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

  std::vector<RopeIndexRange> take() { return std::move(ranges_); }

 private:
  // Where a leaf of the other editor sits there, with its member starts; computed once per leaf.
  struct OtherLeaf {
    std::optional<RopeSharedPosition> position;
    std::vector<std::int64_t> starts;
  };

  void emit(std::int64_t start, std::int64_t end) {
    if (!ranges_.empty() && ranges_.back().end == start) {
      ranges_.back().end = end;
      return;
    }
    ranges_.push_back(RopeIndexRange{start, end});
  }

  const OtherLeaf& otherLeaf(const RopeLeaf& leaf) {
    auto [it, inserted] = cache_.try_emplace(&leaf);
    if (!inserted) return it->second;
    OtherLeaf& entry = it->second;
    entry.position = other_.sharedPagePosition(leaf, otherRoot_.get(), rootLookup_);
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

  bool unchanged(const RopeLeaf& leaf, std::int64_t i, std::int64_t index, std::int64_t start) {
    const ElementHandle h = leaf.handle(i);
    const auto location = other_.findLocation(h);
    if (!location) return false;
    const RopePage* page = other_.findPage(location->leafId);
    if (page == nullptr || !page->isLeaf() || location->offset >= page->count()) return false;
    const RopeLeaf& theirs = asLeaf(*page);
    const std::int64_t o = location->offset;
    if (theirs.handle(o) != h) return false;
    const OtherLeaf& other = otherLeaf(theirs);
    if (!other.position || !other.position->inExpectedRoot) return false;
    if (membershipOnly_) return true;
    return index == other.position->index + o &&
           checked::add_or_throw(other.position->prefix, other.starts[static_cast<std::size_t>(o)],
                                 throwAggregateOverflow) == start &&
           leaf.duration(i) == theirs.duration(o) && leaf.overlap(i) == theirs.overlap(o);
  }

  void visitMembers(const RopeLeaf& leaf, std::int64_t p, std::int64_t q) {
    std::int64_t cut = q;
    for (std::int64_t i = 0; i < leaf.count(); ++i) {
      const std::int64_t overlap = leaf.overlap(i);
      if (!unchanged(leaf, i, p + i, checked::sub_or_throw(cut, overlap, throwAggregateOverflow)))
        emit(p + i, p + i + 1);
      cut = checked::add_or_throw(cut, checked::sub_or_throw(leaf.duration(i), overlap, throwAggregateOverflow),
                                  throwAggregateOverflow);
    }
  }

  const RopeEditor& self_;
  bool membershipOnly_;
  const RopeEditor& other_;
  const RopeRoot& otherRoot_;
  const RopeRootLookup& rootLookup_;
  std::unordered_map<const RopeLeaf*, OtherLeaf> cache_;
  std::vector<RopeIndexRange> ranges_;
};

}  // namespace detail

std::vector<RopeIndexRange> RopeEditor::changedIndexRanges(bool membershipOnly, const RopeEditor& other,
                                                           const RopeRoot& otherRoot, const RopeRootLookup& rootLookup,
                                                           const RopeRoot& thisRoot) const {
  if (!thisRoot) return {};
  detail::RopeChangedRanges walk(*this, membershipOnly, other, otherRoot, rootLookup);
  walk.visit(*thisRoot, 0, 0);
  return walk.take();
}

std::vector<RopeOrderSegment> RopeEditor::orderSegmentsFrom(const RopeRoot& thisRoot, const RopeEditor& other,
                                                            const RopeRoot& otherRoot) const {
  std::vector<RopeOrderSegment> segments;
  if (!thisRoot) return segments;
  const RopeRootLookup noLookup;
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
