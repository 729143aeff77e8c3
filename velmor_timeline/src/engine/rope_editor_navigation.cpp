// Read operations of one rope: locating members, positions, prefix sums and range queries.

#include <string>

#include <fmt/format.h>

#include <velmor_timeline/engine/rope_editor.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

[[noreturn]] void throwNavigationOutOfRange(const char* name, std::int64_t value, std::int64_t start,
                                            std::int64_t end) {
  throw RangeFailure(fmt::format("Invalid value: Not in inclusive range {}..{}: {}", start, end, value), name, start,
                     end);
}

[[noreturn]] void throwInsideOverlap() {
  throw TimelineModelException(TimelineModelErrorCode::invalidTransition,
                               "time position is inside a transition overlap");
}

[[noreturn]] void throwDetachedPage(std::int64_t pageId) {
  throw StateFailure(fmt::format("detached rope page {}", pageId));
}

// Adds a walk's page steps to nodeVisits once, at the end, also when the walk fails part-way:
// a count kept in a register instead of a store per step that every later load must wait for.
class VisitTally {
 public:
  explicit VisitTally(RopeMetrics& metrics) noexcept : metrics_(metrics) {}
  // A copy would add the same steps a second time when it is destroyed.
  VisitTally(const VisitTally&) = delete;
  VisitTally& operator=(const VisitTally&) = delete;
  ~VisitTally() { metrics_.nodeVisits += steps_; }
  void step() noexcept { ++steps_; }

 private:
  RopeMetrics& metrics_;
  std::int64_t steps_ = 0;
};

// A point between members names no handle; its index is that of the member after it, or the member
// count at the end of the rope.
constexpr RopeTimePoint boundaryAt(std::int64_t index) noexcept { return RopeTimePoint{index, std::nullopt, 0}; }

}  // namespace

// Throws where findMember returns nothing, and locate uses that difference to turn an empty result
// into a precise failure. location is written before the page is checked, so it holds the stale
// value when the second throw is taken.
const RopeLeaf& RopeEditor::locatedLeaf(ElementHandle handle, RopeLocation& location) const {
  const auto found = findLocation(handle);
  if (!found) [[unlikely]]
    throw StateFailure("element is not a Storyline member");
  location = *found;
  const RopePage* page = findPage(location.leafId);
  // The tests must stay in this order: asLeaf needs a leaf page, and a handle may be read only
  // once the offset is known to be below the count.
  if (page == nullptr || !page->isLeaf() || location.offset >= page->count() ||
      asLeaf(*page).handle(location.offset) != handle) [[unlikely]] {
    throw StateFailure("stale rope locator for " + handle.toString());
  }
  return asLeaf(*page);
}

// The walk up starts from the locator's leaf id, not from the leaf page, and sums the left spans
// apart from the member's start inside the leaf: the chain of parent records then waits for
// neither the leaf nor that start. Both sums are checked. Every partial sum is the leaf's base or
// the member's start relative to some branch above, which lies within that branch's member
// bounds, themselves checked when it was built; so the split sums fail exactly where one running
// sum would, which is never for a built rope.
std::optional<RopeMemberLocation> RopeEditor::findMember(ElementHandle handle) const {
  const std::optional<RopeLocation> location = findLocation(handle);
  if (!location) return std::nullopt;
  const RopePage* page = findPage(location->leafId);
  if (page == nullptr || !page->isLeaf() || location->offset >= page->count() ||
      asLeaf(*page).handle(location->offset) != handle) [[unlikely]] {
    return std::nullopt;
  }
  const RopeLeaf& leaf = asLeaf(*page);
  std::int64_t index = location->offset;
  std::int64_t leafBase = 0;
  // The records carry the left siblings' counts and spans, so the walk reads no pages.
  VisitTally visits(*metrics_);
  auto baseParents = base_.parents.cursor();
  // id climbs from the leaf to the root one parent record at a time. Take a leaf that is the right
  // child of the root, beside a left sibling of 4 members and span 30: a member at offset 2 that
  // starts 7 into the leaf gets index 2 + 4 = 6 and position 30 + 7 = 37.
  for (std::int64_t id = location->leafId;;) {
    visits.step();
    const RopeParent* parent = parentRecord(id, baseParents);
    if (parent == nullptr) [[unlikely]]
      return std::nullopt;
    if (parent->isRoot()) {
      return RopeMemberLocation{
          index, checked::add_or_throw(leafBase, leaf.memberStart(location->offset), throwAggregateOverflow),
          parent->storylineKey()};
    }
    // A left child's sibling count and span are 0: adding them always keeps a branch that would
    // go either way at random off the walk.
    leafBase = checked::add_or_throw(leafBase, parent->leftSpan(), throwAggregateOverflow);
    index += parent->leftCount();
    id = parent->parentId();
  }
}

// A member of the leaf last names is placed from it; any other is placed by the walk above, whose
// leaf base (its start less the member's start within the leaf, the sum it was made of) last then
// keeps.
std::optional<RopeMemberLocation> RopeEditor::findMember(ElementHandle handle, RopeLeafBase& last) const {
  const std::optional<RopeLocation> location = findLocation(handle);
  if (!location) return std::nullopt;
  // The leaf id is all that ties last to the rope, so last must not be kept across an edit that
  // could move that leaf: a changed index or start would go unnoticed.
  if (location->leafId == last.leafId) {
    const RopePage* page = findPage(location->leafId);
    if (page == nullptr || !page->isLeaf() || location->offset >= page->count() ||
        asLeaf(*page).handle(location->offset) != handle) [[unlikely]] {
      return std::nullopt;
    }
    return RopeMemberLocation{
        last.index + location->offset,
        checked::add_or_throw(last.start, asLeaf(*page).memberStart(location->offset), throwAggregateOverflow),
        last.storylinePacked};
  }
  const std::optional<RopeMemberLocation> found = findMember(handle);
  if (found) {
    // The walk has just checked this page and offset, so neither is tested again. An index of 6 at
    // offset 2 and a position of 37 with start 7 leave the base 4 and 30.
    const RopeLeaf& leaf = asLeaf(*findPage(location->leafId));
    last = RopeLeafBase{location->leafId, found->index - location->offset,
                        found->position - leaf.memberStart(location->offset), found->storylinePacked};
  }
  return found;
}

RopeMemberLocation RopeEditor::locate(ElementHandle handle) const {
  if (const std::optional<RopeMemberLocation> found = findMember(handle)) [[likely]]
    return *found;
  // Named again for the failure: the locator's two faults, else the page whose parent is missing
  // (the walk above has counted its visits).
  RopeLocation location;
  (void)locatedLeaf(handle, location);
  std::int64_t id = location.leafId;
  for (const RopeParent* parent = parentRecord(id); parent != nullptr && !parent->isRoot(); parent = parentRecord(id)) {
    id = parent->parentId();
  }
  throwDetachedPage(id);
}

// The same walk: the two sums it adds cost nothing next to the lookups.
std::int64_t RopeEditor::storylineOf(ElementHandle handle) const { return locate(handle).storylinePacked; }

// A null root counts as empty, so the range check rejects every index before the root is
// dereferenced.
ElementHandle RopeEditor::elementAt(const RopeRoot& root, std::int64_t index) const {
  const std::int64_t count = root ? root->count() : 0;
  if (index < 0 || index >= count) throw IndexFailure(index, count);
  const RopePage* page = root.get();
  while (!page->isLeaf()) {
    visit();
    const RopeBranch& branch = asBranch(*page);
    if (index < branch.left()->count()) {
      page = branch.left().get();
    } else {
      // Keeps index relative to the page in hand: index 6 beside a left child of 4 members becomes
      // 2.
      index -= branch.left()->count();
      page = branch.right().get();
    }
  }
  visit();
  return asLeaf(*page).handle(index);
}

RopeHandleSequence RopeEditor::handles(const RopeRoot& root) const { return RopeHandleSequence(root); }

namespace {

// Shared walk of prefixSpan and prefixRawSpan.
template <bool Raw>
std::int64_t prefixOf(const RopePage* page, std::int64_t n, RopeMetrics& metrics) {
  // sum holds the spans of the left children passed over, and n counts the members still wanted
  // below page. With n = 6 and a left child of 4 members and span 20, sum becomes 20 and the walk
  // goes right with n = 2. The caller must keep n between 0 and the page's count.
  std::int64_t sum = 0;
  for (;;) {
    ++metrics.nodeVisits;
    if (n == 0) return sum;
    if (n == page->count())
      return checked::add_or_throw(sum, Raw ? page->rawSpan() : page->span(), throwAggregateOverflow);
    if (page->isLeaf()) {
      const RopeLeaf& leaf = asLeaf(*page);
      for (std::int64_t i = 0; i < n; ++i) {
        // The net span drops each member's overlap with what precedes it; the raw span counts full
        // durations. Durations 10 and 10 with an overlap of 4 on the second give a net prefix of
        // 16 and a raw one of 20.
        sum = checked::add_or_throw(
            sum,
            Raw ? leaf.duration(i) : checked::sub_or_throw(leaf.duration(i), leaf.overlap(i), throwAggregateOverflow),
            throwAggregateOverflow);
      }
      return sum;
    }
    const RopeBranch& branch = asBranch(*page);
    const RopePage& left = *branch.left();
    if (n <= left.count()) {
      page = &left;
    } else {
      sum = checked::add_or_throw(sum, Raw ? left.rawSpan() : left.span(), throwAggregateOverflow);
      n -= left.count();
      page = branch.right().get();
    }
  }
}

}  // namespace

// The result is the cut before the member at index count, not its start, which lies earlier by
// that member's overlap. A count equal to the number of members gives the rope's span.
std::int64_t RopeEditor::prefixSpan(const RopeRoot& root, std::int64_t count) const {
  const std::int64_t total = root ? root->count() : 0;
  if (count < 0 || count > total) throwNavigationOutOfRange("count", count, 0, total);
  if (!root) return 0;
  return prefixOf<false>(root.get(), count, *metrics_);
}

std::int64_t RopeEditor::prefixRawSpan(const RopeRoot& root, std::int64_t count) const {
  const std::int64_t total = root ? root->count() : 0;
  if (count < 0 || count > total) throwNavigationOutOfRange("count", count, 0, total);
  if (!root) return 0;
  return prefixOf<true>(root.get(), count, *metrics_);
}

// Returns the index after the last member needed for the durations from index on to reach rawSpan.
// With durations 4, 3 and 5, index 1 and rawSpan 6, the target is 4 + 6 = 10, the running sums are
// 4, 7 and 12, and the result is 3; a rawSpan of 3 gives 2.
std::int64_t RopeEditor::indexAfterRawSpan(const RopeRoot& root, std::int64_t index, std::int64_t rawSpan) const {
  if (!root || index < 0 || index >= root->count() || rawSpan <= 0) throw RangeFailure("invalid raw-span search");
  std::int64_t target = checked::add_or_throw(prefixRawSpan(root, index), rawSpan, throwAggregateOverflow);
  if (target > root->rawSpan()) {
    throw TimelineModelException(TimelineModelErrorCode::invalidTransition,
                                 "transition overlap exceeds remaining serial coverage");
  }
  const RopePage* page = root.get();
  std::int64_t base = 0;
  while (!page->isLeaf()) {
    visit();
    const RopeBranch& branch = asBranch(*page);
    // Strictly less: when the left child reaches the target exactly, the last member needed is in
    // it, and going right would count one member too many.
    if (branch.left()->rawSpan() < target) {
      target -= branch.left()->rawSpan();
      base += branch.left()->count();
      page = branch.right().get();
    } else {
      page = branch.left().get();
    }
  }
  visit();
  const RopeLeaf& leaf = asLeaf(*page);
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < leaf.count(); ++i) {
    sum = checked::add_or_throw(sum, leaf.duration(i), throwAggregateOverflow);
    if (sum >= target) return base + i + 1;
  }
  throw StateFailure("raw-span aggregate is inconsistent");
}

// ---- Time resolution ----------------------------------------------------------------------

namespace {

// Whether t lies strictly inside the overhang interval of some member below page (base a).
bool overhangContains(const RopePage& page, std::int64_t a, std::int64_t t, RopeMetrics& metrics) {
  ++metrics.nodeVisits;
  // Such a member is shorter than its overlap and so pulls the cut back. At cut 10, a duration of
  // 2 and an overlap of 5 give the start 5 and the next cut 7, and the times strictly between 5
  // and 10 count as inside. The flag is tested first because the bounds describe no interval
  // without it.
  if (!page.hasOverlapOverhang()) return false;
  if (checked::add_or_throw(a, page.minimumOverlapOverhangStart(), throwAggregateOverflow) >= t) return false;
  if (t >= checked::add_or_throw(a, page.maximumOverlapOverhangEnd(), throwAggregateOverflow)) return false;
  if (!page.isLeaf()) {
    const RopeBranch& branch = asBranch(page);
    // Cuts can run backwards here, so t does not tell which child to take; the right one is
    // searched whenever the left has no hit.
    return overhangContains(*branch.left(), a, t, metrics) ||
           overhangContains(*branch.right(), checked::add_or_throw(a, branch.left()->span(), throwAggregateOverflow), t,
                            metrics);
  }
  const RopeLeaf& leaf = asLeaf(page);
  for (std::int64_t i = 0; i < leaf.count(); ++i) {
    const std::int64_t f = leaf.overlap(i);
    if (leaf.duration(i) < f && checked::sub_or_throw(a, f, throwAggregateOverflow) < t && t < a) return true;
    a = checked::add_or_throw(a, checked::sub_or_throw(leaf.duration(i), f, throwAggregateOverflow),
                              throwAggregateOverflow);
  }
  return false;
}

RopeTimePoint resolveInLeaf(const RopeLeaf& leaf, std::int64_t t, std::int64_t base) {
  // t and start are relative to the leaf's first cut, so a leading overlap puts the first start
  // below 0. Take durations 10 and 10 with an overlap of 4 on the second: the starts are 0 and 6,
  // the second cut is 10 and the span 16. Time 6 gives the first member at offset 6, 8 throws, 10
  // gives the second member at offset 4, 12 gives it at offset 6, and 16 is the boundary after
  // both.
  std::int64_t start = -leaf.overlap(0);
  const std::int64_t n = leaf.count();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t f = leaf.overlap(i);
    const std::int64_t duration = leaf.duration(i);
    const std::int64_t cut = checked::add_or_throw(start, f, throwAggregateOverflow);
    if (f > 0 && start <= t && t < cut) throwInsideOverlap();
    // A member no longer than its overlap has nothing left after the cut, so it is passed over.
    // This is how a boundary skips zero-length members and takes the index of a longer one.
    if (t == cut && f < duration) {
      return f == 0 ? boundaryAt(base + i) : RopeTimePoint{base + i, leaf.handle(i), f};
    }
    const std::int64_t end = checked::add_or_throw(start, duration, throwAggregateOverflow);
    // For the leaf's last member the overlap of the next leaf is not visible here and is taken as
    // 0; resolveTime has tested it already at the branch where the two leaves part.
    const std::int64_t nextOverlap = i + 1 < n ? leaf.overlap(i + 1) : 0;
    if (cut < t && t < end) {
      if (nextOverlap > 0 && t > checked::sub_or_throw(end, nextOverlap, throwAggregateOverflow)) throwInsideOverlap();
      return RopeTimePoint{base + i, leaf.handle(i), checked::sub_or_throw(t, start, throwAggregateOverflow)};
    }
    start = checked::sub_or_throw(end, nextOverlap, throwAggregateOverflow);
  }
  if (t == leaf.span()) return boundaryAt(base + n);
  throw StateFailure("rope time aggregate is inconsistent");
}

}  // namespace

RopeTimePoint RopeEditor::resolveTime(const RopeRoot& root, std::int64_t position) const {
  if (!root) {
    if (position != 0) throwNavigationOutOfRange("position", position, 0, 0);
    return boundaryAt(0);
  }
  if (position < 0 || position > root->span()) throwNavigationOutOfRange("position", position, 0, root->span());
  // This must run before the descent, which picks one child by comparing t with a single cut and
  // could pass by an overhang held in the other child.
  if (root->hasOverlapOverhang() && overhangContains(*root, 0, position, *metrics_)) {
    throw TimelineModelException(TimelineModelErrorCode::invalidTransition,
                                 "time position is inside a fragmented transition overlap");
  }
  const RopePage* page = root.get();
  std::int64_t t = position;
  std::int64_t base = 0;
  while (!page->isLeaf()) {
    visit();
    const RopeBranch& branch = asBranch(*page);
    // c is the cut between the children and d the overlap of the right child's first member across
    // it. With c = 30 and d = 4, times 27 to 29 throw, 26 goes left, and 30 goes right as time 0
    // of that child.
    const std::int64_t c = branch.left()->span();
    const std::int64_t d = branch.right()->leadingOverlap();
    if (checked::sub_or_throw(c, d, throwAggregateOverflow) < t && t < c) throwInsideOverlap();
    if (t < c) {
      page = branch.left().get();
      continue;
    }
    // At the cut between the children the answer lies in the right child: its overlapping first
    // member, or the boundary before its first member of positive duration.
    base += branch.left()->count();
    t -= c;
    page = branch.right().get();
  }
  visit();
  return resolveInLeaf(asLeaf(*page), t, base);
}

// ---- Range queries --------------------------------------------------------------------------

namespace {

// Searches for one end of an index range at a time. The limits stay fixed through the recursion,
// while a, the page's first cut, and indexBase, its first member's index, are shifted for each
// right child.
struct StartSearch {
  std::int64_t from;
  std::int64_t to;
  bool highest;
  RopeMetrics& metrics;

  // The lowest (or highest) index below page whose member start lies in [from, to).
  std::optional<std::int64_t> find(const RopePage& page, std::int64_t a, std::int64_t indexBase) const {
    ++metrics.nodeVisits;
    // The maximum end stands in for the maximum start. The test is strict because a zero-length
    // member that starts at from also ends there, so a page whose last end equals from can still
    // hold a match.
    if (checked::add_or_throw(a, page.minimumMemberStart(), throwAggregateOverflow) >= to ||
        checked::add_or_throw(a, page.maximumMemberEnd(), throwAggregateOverflow) < from) {
      return std::nullopt;
    }
    if (page.isLeaf()) return inLeaf(asLeaf(page), a, indexBase);
    const RopeBranch& branch = asBranch(page);
    const std::int64_t rightBase = checked::add_or_throw(a, branch.left()->span(), throwAggregateOverflow);
    const std::int64_t rightIndex = indexBase + branch.left()->count();
    if (highest) {
      if (auto found = find(*branch.right(), rightBase, rightIndex)) return found;
      return find(*branch.left(), a, indexBase);
    }
    if (auto found = find(*branch.left(), a, indexBase)) return found;
    return find(*branch.right(), rightBase, rightIndex);
  }

  std::optional<std::int64_t> inLeaf(const RopeLeaf& leaf, std::int64_t a, std::int64_t indexBase) const {
    std::optional<std::int64_t> match;
    std::int64_t start = checked::sub_or_throw(a, leaf.overlap(0), throwAggregateOverflow);
    for (std::int64_t i = 0; i < leaf.count(); ++i) {
      if (from <= start && start < to) {
        match = indexBase + i;
        if (!highest) return match;
      }
      if (i + 1 < leaf.count())
        start = checked::sub_or_throw(checked::add_or_throw(start, leaf.duration(i), throwAggregateOverflow),
                                      leaf.overlap(i + 1), throwAggregateOverflow);
    }
    return match;
  }
};

}  // namespace

std::optional<RopeInterval> RopeEditor::memberStartIndexRange(const RopeRoot& root, std::int64_t from,
                                                              std::int64_t to) const {
  // Starts need not rise with the index when an overlap is longer than its member. Durations 10, 5
  // and 3 with overlaps 0, 0 and 9 start at 0, 10 and 6, so the range [0, 7) finds indices 0 and 2
  // and returns {0, 3}, with member 1 inside although it starts at 10.
  if (!root || from >= to) return std::nullopt;
  const auto lowest = StartSearch{from, to, false, *metrics_}.find(*root, 0, 0);
  if (!lowest) return std::nullopt;
  // The first search has found a match, so this one finds at least the same index and can be
  // dereferenced. The added 1 makes the end exclusive.
  const auto highest = StartSearch{from, to, true, *metrics_}.find(*root, 0, 0);
  return RopeInterval{*lowest, *highest + 1};
}

namespace {

void collectRange(const RopePage& page, std::int64_t a, std::int64_t from, std::int64_t to,
                  std::vector<RopeRangeEntry>& out, RopeMetrics& metrics) {
  ++metrics.nodeVisits;
  if (checked::add_or_throw(a, page.minimumMemberStart(), throwAggregateOverflow) >= to ||
      from >= checked::add_or_throw(a, page.maximumMemberEnd(), throwAggregateOverflow))
    return;
  if (!page.isLeaf()) {
    const RopeBranch& branch = asBranch(page);
    collectRange(*branch.left(), a, from, to, out, metrics);
    collectRange(*branch.right(), checked::add_or_throw(a, branch.left()->span(), throwAggregateOverflow), from, to,
                 out, metrics);
    return;
  }
  const RopeLeaf& leaf = asLeaf(page);
  std::int64_t start = checked::sub_or_throw(a, leaf.overlap(0), throwAggregateOverflow);
  for (std::int64_t i = 0; i < leaf.count(); ++i) {
    const std::int64_t end = checked::add_or_throw(start, leaf.duration(i), throwAggregateOverflow);
    // The first test leaves out zero-length members, which would otherwise match when they lie
    // strictly inside the range.
    if (start < end && start < to && from < end) out.push_back(RopeRangeEntry{leaf.handle(i), start});
    if (i + 1 < leaf.count()) start = checked::sub_or_throw(end, leaf.overlap(i + 1), throwAggregateOverflow);
  }
}

void collectPositiveDurationHandles(const RopePage& page, std::int64_t indexBase, std::int64_t start, std::int64_t end,
                                    std::vector<ElementHandle>& out, RopeMetrics& metrics) {
  ++metrics.nodeVisits;
  // A raw span of 0 rules out the whole page, which relies on durations not being negative.
  if (page.rawSpan() == 0 || indexBase >= end || indexBase + page.count() <= start) return;
  if (!page.isLeaf()) {
    const RopeBranch& branch = asBranch(page);
    collectPositiveDurationHandles(*branch.left(), indexBase, start, end, out, metrics);
    collectPositiveDurationHandles(*branch.right(), indexBase + branch.left()->count(), start, end, out, metrics);
    return;
  }
  const RopeLeaf& leaf = asLeaf(page);
  const std::int64_t first = std::max<std::int64_t>(start - indexBase, 0);
  const std::int64_t last = std::min(end - indexBase, leaf.count());
  // The arrays are read through locals: a write to out cannot move them, so the loop need not
  // reload the leaf's fields after each one.
  const std::int64_t* durations = leaf.durations().data();
  const ElementHandle* handles = leaf.handles().data();
  for (std::int64_t i = first; i < last; ++i) {
    if (durations[i] > 0) out.push_back(handles[i]);
  }
}

std::int64_t countTransitions(const RopePage& page, std::int64_t indexBase, std::int64_t start, std::int64_t end,
                              RopeMetrics& metrics) {
  ++metrics.nodeVisits;
  if (page.transitionCount() == 0 || indexBase >= end || indexBase + page.count() <= start) return 0;
  // A page wholly inside the range is counted from its aggregate, so leaves are read only at the
  // edges of the range.
  if (start <= indexBase && indexBase + page.count() <= end) return page.transitionCount();
  if (!page.isLeaf()) {
    const RopeBranch& branch = asBranch(page);
    return countTransitions(*branch.left(), indexBase, start, end, metrics) +
           countTransitions(*branch.right(), indexBase + branch.left()->count(), start, end, metrics);
  }
  const RopeLeaf& leaf = asLeaf(page);
  std::int64_t count = 0;
  const std::int64_t first = std::max<std::int64_t>(start - indexBase, 0);
  const std::int64_t last = std::min(end - indexBase, leaf.count());
  for (std::int64_t i = first; i < last; ++i) {
    if (leaf.adjustment(i) != 0) ++count;
  }
  return count;
}

void collectTransitionEffects(const RopePage& page, std::int64_t a, std::int64_t from, std::int64_t to,
                              std::vector<RopeTransitionEffectEntry>& out, RopeMetrics& metrics) {
  ++metrics.nodeVisits;
  if (page.transitionCount() == 0 ||
      from >= checked::add_or_throw(a, page.maximumEffectEnd(), throwAggregateOverflow) ||
      checked::add_or_throw(a, page.minimumEffectStart(), throwAggregateOverflow) >= to) {
    return;
  }
  if (!page.isLeaf()) {
    const RopeBranch& branch = asBranch(page);
    collectTransitionEffects(*branch.left(), a, from, to, out, metrics);
    collectTransitionEffects(*branch.right(), checked::add_or_throw(a, branch.left()->span(), throwAggregateOverflow),
                             from, to, out, metrics);
    return;
  }
  const RopeLeaf& leaf = asLeaf(page);
  std::int64_t cut = a;
  for (std::int64_t i = 0; i < leaf.count(); ++i) {
    // Effect bounds are stored relative to the member's cut, so both are shifted by it before the
    // half-open comparison. An effect of [-4, 0) at cut 10 covers 6 to 9 and is reported for a
    // range that starts at 9 but not for one that starts at 10.
    if (leaf.adjustment(i) != 0 &&
        from < checked::add_or_throw(cut, leaf.effectEnds()[static_cast<std::size_t>(i)], throwAggregateOverflow) &&
        checked::add_or_throw(cut, leaf.effectStarts()[static_cast<std::size_t>(i)], throwAggregateOverflow) < to) {
      out.push_back(RopeTransitionEffectEntry{leaf.handle(i), cut});
    }
    cut = checked::add_or_throw(cut, checked::sub_or_throw(leaf.duration(i), leaf.overlap(i), throwAggregateOverflow),
                                throwAggregateOverflow);
  }
}

}  // namespace

// A member reaching into the range from before it is included with its true start, which may be
// lower than from.
std::vector<RopeRangeEntry> RopeEditor::entriesInRange(const RopeRoot& root, std::int64_t from, std::int64_t to) const {
  if (to < from) throw ArgumentFailure("start must not exceed end");
  std::vector<RopeRangeEntry> out;
  if (!root || from == to) return out;
  collectRange(*root, 0, from, to, out, *metrics_);
  return out;
}

std::vector<ElementHandle> RopeEditor::positiveDurationHandlesInIndexRange(const RopeRoot& root, std::int64_t start,
                                                                           std::int64_t end) const {
  std::vector<ElementHandle> out;
  // These returns come before the bounds check, so an empty range gives an empty list wherever it
  // lies, and so does a null root.
  if (!root || start == end) return out;
  if (start < 0 || end < start || end > root->count()) {
    throw RangeFailure(fmt::format("invalid index range [{}, {})", start, end));
  }
  collectPositiveDurationHandles(*root, 0, start, end, out, *metrics_);
  return out;
}

std::int64_t RopeEditor::transitionCountInIndexRange(const RopeRoot& root, std::int64_t start, std::int64_t end) const {
  const std::int64_t count = root ? root->count() : 0;
  if (start < 0 || end < start || end > count) {
    throw RangeFailure(fmt::format("invalid transition index range [{}, {})", start, end));
  }
  // A null root has count 0, so only the range [0, 0) passes the check above, and start == end
  // returns before root is dereferenced.
  if (start == end || root->transitionCount() == 0) return 0;
  return countTransitions(*root, 0, start, end, *metrics_);
}

std::vector<RopeTransitionEffectEntry> RopeEditor::transitionEffectsInTimeRange(const RopeRoot& root, std::int64_t from,
                                                                                std::int64_t to) const {
  std::vector<RopeTransitionEffectEntry> out;
  // A reversed time range gives an empty list here, where entriesInRange throws.
  if (!root || from >= to || root->transitionCount() == 0) return out;
  collectTransitionEffects(*root, 0, from, to, out, *metrics_);
  return out;
}

}  // namespace velmor::timeline
