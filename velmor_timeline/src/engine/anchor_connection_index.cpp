/*
 * Keeps connection records in an immutable search tree ordered by the packed key of their target,
 * with the lowest reach start and highest reach end stored on each page. An edit goes down from
 * the root to one leaf, builds new pages along that path and returns a new index that refers to
 * the old pages elsewhere, so the index it was called on does not change. The page factories
 * recompute first key, count and reach bounds from their contents, which is how a change in a leaf
 * gets to the root. A separate part works out reaches from raw connection lists: it follows
 * anchors to targets depth first and passes finished reaches back up through the contribution
 * function. That function yields the pair of ticks that the tree stores beside a record.
 */
#include <velmor_timeline/engine/anchor_connection_index.hpp>

#include <algorithm>
#include <limits>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

// Shared failure for tick sums and differences that leave 64 bits; results are neither wrapped nor
// clamped.
[[noreturn]] void throwTimelineOverflow() {
  throw TimelineModelException(TimelineModelErrorCode::tickOverflow,
                               "timeline arithmetic overflows signed 64-bit ticks");
}
std::int64_t add(std::int64_t a, std::int64_t b) {
  const auto sum = checked::add(a, b);
  if (!sum) throwTimelineOverflow();
  return *sum;
}

// Raised when remove or replace is asked for a target that the index does not hold. Lookup answers
// the same case with an empty optional instead.
[[noreturn]] void throwInconsistent() { throw StateFailure("connection anchor index is inconsistent"); }

// The sort key of the whole tree. Ordering, descent and lookup must go through the same key, or a
// search would end in the wrong leaf.
std::int64_t keyOf(const ConnectionRecord& record) noexcept { return record.target().packedKey(); }

// The last child whose firstKey is not above key; keys below every firstKey go to child 0.
std::size_t childFor(const AnchorConnectionBranch& branch, std::int64_t key) noexcept {
  const auto& children = branch.children();
  // The search starts at 1 because child 0 is the fallback. It finds the first child whose
  // firstKey is above key and steps back one. With first keys 10, 20, 30 and key 25, low ends at 2
  // and child 1 is chosen; with key 5, low stays 1 and child 0 is chosen.
  std::size_t low = 1;
  std::size_t high = children.size();
  while (low < high) {
    const std::size_t mid = (low + high) >> 1;
    if (key < children[mid]->firstKey()) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low - 1;
}

// Lower bound of key among the leaf's records.
std::size_t positionIn(const AnchorConnectionLeaf& leaf, std::int64_t key) noexcept {
  const auto& records = leaf.records();
  // Yields records.size() when key is above the last record, so callers test the position before
  // they read from it.
  return static_cast<std::size_t>(
      std::ranges::lower_bound(records, key, {}, [](const ConnectionRecord& r) { return keyOf(r); }) - records.begin());
}

// An unchecked cast, as is asBranch: the caller must have tested isLeaf() first.
const AnchorConnectionLeaf& asLeaf(const AnchorConnectionPage& page) noexcept {
  return static_cast<const AnchorConnectionLeaf&>(page);
}
const AnchorConnectionBranch& asBranch(const AnchorConnectionPage& page) noexcept {
  return static_cast<const AnchorConnectionBranch&>(page);
}

// Copies the half-open range [from, to); requires from <= to <= list.size().
template <class T>
std::vector<T> slice(const std::vector<T>& list, std::size_t from, std::size_t to) {
  return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(from),
                        list.begin() + static_cast<std::ptrdiff_t>(to));
}

// What an insertion hands to the level above: first takes the place of the visited page, and
// second, if set, goes directly after it because its keys are higher.
struct Inserted {
  AnchorConnectionPageRef first;
  AnchorConnectionPageRef second;  // set when the page split
};

// Recursive insertion that leaves page as it is and returns its replacement, or two replacements
// when it overflows. A record whose target is already present is refused with a StateFailure
// before anything is copied.
Inserted insertAt(const AnchorConnectionPage& page, const ConnectionRecord& record, ConnectionReach contribution) {
  const std::int64_t key = keyOf(record);
  if (page.isLeaf()) {
    const auto& leaf = asLeaf(page);
    const std::size_t p = positionIn(leaf, key);
    if (p < leaf.records().size() && leaf.records()[p].target() == record.target()) {
      throw StateFailure("duplicate connection target " + record.target().toString());
    }
    // Three parallel lists are copied and edited at the same position; entry i of starts and ends
    // must go on describing record i.
    auto records = leaf.records();
    auto starts = leaf.reachStarts();
    auto ends = leaf.reachEnds();
    const auto at = static_cast<std::ptrdiff_t>(p);
    records.insert(records.begin() + at, record);
    starts.insert(starts.begin() + at, contribution.start);
    ends.insert(ends.begin() + at, contribution.end);
    if (records.size() <= AnchorConnectionPage::kLeafCapacity) {
      return {AnchorConnectionLeaf::make(std::move(records), std::move(starts), std::move(ends)), nullptr};
    }
    // Here the leaf holds one record more than its capacity. The lower half is rounded down, so 5
    // records would split into 2 and 3, and neither side is empty.
    const std::size_t half = records.size() / 2;
    const std::size_t n = records.size();
    return {AnchorConnectionLeaf::make(slice(records, 0, half), slice(starts, 0, half), slice(ends, 0, half)),
            AnchorConnectionLeaf::make(slice(records, half, n), slice(starts, half, n), slice(ends, half, n))};
  }
  const auto& branch = asBranch(page);
  const std::size_t c = childFor(branch, key);
  Inserted below = insertAt(*branch.children()[c], record, contribution);
  // Copies the references to the children, not the pages below them. Only slot c is exchanged,
  // plus one new neighbour if the child split.
  auto children = branch.children();
  children[c] = std::move(below.first);
  if (below.second) children.insert(children.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(below.second));
  if (children.size() <= AnchorConnectionPage::kBranchCapacity) {
    return {AnchorConnectionBranch::make(std::move(children)), nullptr};
  }
  // Same split as for a leaf, one level up; the parent receives two pages and may overflow in its
  // turn.
  const std::size_t half = children.size() / 2;
  return {AnchorConnectionBranch::make(slice(children, 0, half)),
          AnchorConnectionBranch::make(slice(children, half, children.size()))};
}

// Absent when the page lost its last record.
AnchorConnectionPageRef removeAt(const AnchorConnectionPage& page, std::int64_t key) {
  if (page.isLeaf()) {
    const auto& leaf = asLeaf(page);
    const std::size_t p = positionIn(leaf, key);
    if (p >= leaf.records().size() || keyOf(leaf.records()[p]) != key) throwInconsistent();
    // A leaf may not be empty, so losing its last record is reported as null and the parent drops
    // the child.
    if (leaf.records().size() == 1) return nullptr;
    auto records = leaf.records();
    auto starts = leaf.reachStarts();
    auto ends = leaf.reachEnds();
    const auto at = static_cast<std::ptrdiff_t>(p);
    records.erase(records.begin() + at);
    starts.erase(starts.begin() + at);
    ends.erase(ends.begin() + at);
    return AnchorConnectionLeaf::make(std::move(records), std::move(starts), std::move(ends));
  }
  const auto& branch = asBranch(page);
  const std::size_t c = childFor(branch, key);
  AnchorConnectionPageRef below = removeAt(*branch.children()[c], key);
  auto children = branch.children();
  // Pages that have become small are not merged with neighbours; a child disappears only once it
  // is empty. Leaves therefore stay at equal depth, though they may be sparsely filled.
  if (below) {
    children[c] = std::move(below);
  } else {
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(c));
  }
  // Passes the emptiness upwards, since a branch needs at least one child.
  if (children.empty()) return nullptr;
  return AnchorConnectionBranch::make(std::move(children));
}

// Swaps the record that has the same key and its reach. The key stays the same, so order and page
// sizes hold and no split can occur, but the path is still rebuilt to refresh the reach bounds
// above the leaf.
AnchorConnectionPageRef replaceAt(const AnchorConnectionPage& page, const ConnectionRecord& record,
                                  ConnectionReach contribution) {
  const std::int64_t key = keyOf(record);
  if (page.isLeaf()) {
    const auto& leaf = asLeaf(page);
    const std::size_t p = positionIn(leaf, key);
    if (p >= leaf.records().size() || keyOf(leaf.records()[p]) != key) throwInconsistent();
    auto records = leaf.records();
    auto starts = leaf.reachStarts();
    auto ends = leaf.reachEnds();
    records[p] = record;
    starts[p] = contribution.start;
    ends[p] = contribution.end;
    return AnchorConnectionLeaf::make(std::move(records), std::move(starts), std::move(ends));
  }
  const auto& branch = asBranch(page);
  const std::size_t c = childFor(branch, key);
  auto children = branch.children();
  children[c] = replaceAt(*children[c], record, contribution);
  return AnchorConnectionBranch::make(std::move(children));
}

}  // namespace

// The offset places the target relative to its anchor, and the target's own reach, if given, is
// shifted by it. With anchorTime 100, targetTime 30 and duration 50, the offset is 70 and the
// reach is 70 to 120. A target reach of -80 to 20 shifts to -10 to 90, so the result is -10 to
// 120. Overflow in any of these steps throws.
ConnectionReach detail::connectionContributionFrom(const ConnectionRecord& record, std::int64_t targetDuration,
                                                   const std::optional<ConnectionReach>& targetReach) {
  const auto offset = checked::sub(record.anchorTime(), record.targetTime());
  if (!offset) throwTimelineOverflow();
  ConnectionReach reach{*offset, add(*offset, targetDuration)};
  if (targetReach) {
    reach.start = std::min(*offset, add(*offset, targetReach->start));
    reach.end = std::max(reach.end, add(*offset, targetReach->end));
  }
  return reach;
}

namespace {

// The reach walk over a chain of anchors, on an explicit stack so deep chains cannot exhaust the
// call stack.
class ReachBuilder {
 public:
  // Keeps the span and a reference to the callback, so both must outlive the builder.
  ReachBuilder(std::span<const std::optional<std::vector<ConnectionRecord>>> connections, std::size_t count,
               const std::function<const ElementRecord&(std::size_t)>& recordAt)
      : connections_(connections),
        count_(count),
        recordAt_(recordAt),
        reaches_(connections.size()),
        visiting_(connections.size(), 0) {}

  // Fills in the reach of anchor and of those anchors below it that lack one. Finished reaches are
  // kept between calls, so a slot shared by several chains is walked once. The anchor must be a
  // valid index into the connection lists.
  void compute(std::size_t anchor) {
    if (reaches_[anchor] || !hasConnections(anchor)) return;
    enter(anchor);
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      const auto& records = *connections_[frame.slot];
      // All records of this slot are folded in. Its reach is published and its visiting mark
      // cleared, so the frame beneath can now use it.
      if (frame.next == records.size()) {
        reaches_[frame.slot] = frame.reach;
        visiting_[frame.slot] = 0;
        frames_.pop_back();
        continue;
      }
      const ConnectionRecord& record = records[frame.next];
      const auto target = static_cast<std::size_t>(record.target().slot());
      // A target that has connections of its own must be finished first. If it is already on the
      // stack, the chain leads back to itself; an element anchored to itself is caught here too.
      if (hasConnections(target) && !reaches_[target]) {
        if (visiting_[target]) {
          throw TimelineModelException(TimelineModelErrorCode::structuralCycle, "connection reach contains a cycle");
        }
        // The new frame may move the stack's storage, so the frame reference must not be used
        // after this. Its next is left unchanged on purpose: the same record is looked at again
        // once the target's reach exists.
        enter(target);
        continue;
      }
      // Guards the callback, which is called only with slots below count_.
      if (target >= count_) {
        throw IndexFailure(record.target().slot(), static_cast<std::int64_t>(count_), "target");
      }
      const ConnectionReach c =
          detail::connectionContributionFrom(record, recordAt_(target).duration(), reachOf(target));
      // The first record sets the reach outright, so the frame's initial value never takes part in
      // the minimum and maximum.
      frame.reach =
          frame.next == 0 ? c : ConnectionReach{std::min(frame.reach.start, c.start), std::max(frame.reach.end, c.end)};
      ++frame.next;
    }
  }

  std::vector<std::optional<ConnectionReach>>& reaches() noexcept { return reaches_; }

 private:
  // One suspended anchor: the slot, the next record to fold in, and the reach gathered from the
  // records before it.
  struct Frame {
    std::size_t slot;
    std::size_t next = 0;
    ConnectionReach reach{};
  };

  [[nodiscard]] bool hasConnections(std::size_t slot) const noexcept {
    return slot < connections_.size() && connections_[slot] && !connections_[slot]->empty();
  }
  // None for a target without connections, whose contribution then rests on its duration alone.
  [[nodiscard]] std::optional<ConnectionReach> reachOf(std::size_t slot) const noexcept {
    return slot < reaches_.size() ? reaches_[slot] : std::nullopt;
  }
  void enter(std::size_t slot) {
    visiting_[slot] = 1;
    frames_.push_back(Frame{slot});
  }

  std::span<const std::optional<std::vector<ConnectionRecord>>> connections_;
  std::size_t count_;
  const std::function<const ElementRecord&(std::size_t)>& recordAt_;
  std::vector<std::optional<ConnectionReach>> reaches_;
  // 1 while the slot is on the stack, 0 otherwise; this is what reveals a cycle.
  std::vector<std::uint8_t> visiting_;
  std::vector<Frame> frames_;
};

}  // namespace

// Adapts a plain element array, indexed by slot, to the callback form below.
ConnectionReachBuild detail::buildConnectionReach(
    std::span<const std::optional<std::vector<ConnectionRecord>>> connectionsByAnchor,
    std::span<const ElementRecord> elements) {
  return buildConnectionReach(connectionsByAnchor, elements.size(),
                              [&](std::size_t slot) -> const ElementRecord& { return elements[slot]; });
}

ConnectionReachBuild detail::buildConnectionReach(
    std::span<const std::optional<std::vector<ConnectionRecord>>> connectionsByAnchor, std::size_t count,
    const std::function<const ElementRecord&(std::size_t)>& recordAt) {
  if (connectionsByAnchor.empty()) {
    return ConnectionReachBuild{0, 0, PersistentHandleIndex<ConnectionReach>::takeOwnership({}, {})};
  }
  ReachBuilder builder(connectionsByAnchor, count, recordAt);
  for (const auto& list : connectionsByAnchor) {
    // The start slot comes from the first record's anchor, while the walk reads lists by slot, so
    // each list must be stored at the slot of its anchor.
    if (list && !list->empty()) builder.compute(static_cast<std::size_t>(list->front().anchor().slot()));
  }
  ConnectionReachBuild result;
  for (const auto& reach : builder.reaches()) {
    if (!reach) continue;
    result.largestReachEnd = std::max(result.largestReachEnd, reach->end);
    result.smallestReachStart = std::min(result.smallestReachStart, reach->start);
  }
  // Must be sized before the reaches are moved out on the next statement. Each slot gets
  // generation 1, including those without a reach.
  std::vector<std::uint16_t> generations(builder.reaches().size(), 1);
  result.reaches =
      PersistentHandleIndex<ConnectionReach>::takeOwnership(std::move(builder.reaches()), std::move(generations));
  return result;
}

// ---- Pages --------------------------------------------------------------------------------

AnchorConnectionLeaf::AnchorConnectionLeaf(std::vector<ConnectionRecord> records, std::vector<std::int64_t> reachStarts,
                                           std::vector<std::int64_t> reachEnds, std::int64_t minReach,
                                           std::int64_t maxReach) noexcept
    : AnchorConnectionPage(true, keyOf(records.front()), static_cast<std::int64_t>(records.size()), minReach, maxReach),
      records_(std::move(records)),
      reachStarts_(std::move(reachStarts)),
      reachEnds_(std::move(reachEnds)) {}

// The constructor reads the first record without a check and cannot throw, so empty or unequal
// lists have to be refused here. The bounds are taken before the lists are moved away.
Ref<AnchorConnectionLeaf> AnchorConnectionLeaf::make(std::vector<ConnectionRecord> records,
                                                     std::vector<std::int64_t> reachStarts,
                                                     std::vector<std::int64_t> reachEnds) {
  if (records.empty() || reachStarts.size() != records.size() || reachEnds.size() != records.size()) {
    throw ArgumentFailure("connection leaf lists must be non-empty and of equal length");
  }
  const std::int64_t minReach = std::ranges::min(reachStarts);
  const std::int64_t maxReach = std::ranges::max(reachEnds);
  return makeRef<AnchorConnectionLeaf>(std::move(records), std::move(reachStarts), std::move(reachEnds), minReach,
                                       maxReach);
}

AnchorConnectionBranch::AnchorConnectionBranch(std::vector<AnchorConnectionPageRef> children, std::int64_t count,
                                               std::int64_t minReach, std::int64_t maxReach) noexcept
    : AnchorConnectionPage(false, children.front()->firstKey(), count, minReach, maxReach),
      children_(std::move(children)) {}

// Expects children in ascending key order, because the branch takes its first key from the front
// child and does not sort.
Ref<AnchorConnectionBranch> AnchorConnectionBranch::make(std::vector<AnchorConnectionPageRef> children) {
  if (children.empty()) throw ArgumentFailure("connection branch needs a child");
  std::int64_t count = 0;
  // Starting from the opposite extremes lets the first child set both bounds.
  std::int64_t minReach = std::numeric_limits<std::int64_t>::max();
  std::int64_t maxReach = std::numeric_limits<std::int64_t>::min();
  for (const auto& child : children) {
    count += child->count();
    minReach = std::min(minReach, child->minReach());
    maxReach = std::max(maxReach, child->maxReach());
  }
  return makeRef<AnchorConnectionBranch>(std::move(children), count, minReach, maxReach);
}

// ---- Index --------------------------------------------------------------------------------

const AnchorConnectionIndex& AnchorConnectionIndex::empty() {
  static const AnchorConnectionIndex index;
  return index;
}

// Builds the tree bottom up instead of by repeated insertion. Targets are expected to be distinct,
// as there is no duplicate check here. The contribution callback runs once per record, in key
// order.
AnchorConnectionIndex AnchorConnectionIndex::fromRecords(std::span<const ConnectionRecord> records,
                                                         const Contribution& contribution) {
  if (records.empty()) return empty();
  std::vector<ConnectionRecord> sorted(records.begin(), records.end());
  const auto byKey = [](const ConnectionRecord& r) { return keyOf(r); };
  if (!std::ranges::is_sorted(sorted, {}, byKey)) std::ranges::stable_sort(sorted, {}, byKey);

  std::vector<AnchorConnectionPageRef> pages;
  // Leaves are filled to capacity and the last takes the remainder: with a capacity of 4, 10
  // records would give leaves of 4, 4 and 2.
  for (std::size_t from = 0; from < sorted.size(); from += AnchorConnectionPage::kLeafCapacity) {
    const std::size_t to = std::min(sorted.size(), from + AnchorConnectionPage::kLeafCapacity);
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> ends;
    for (std::size_t i = from; i < to; ++i) {
      const ConnectionReach reach = contribution(sorted[i]);
      starts.push_back(reach.start);
      ends.push_back(reach.end);
    }
    pages.push_back(AnchorConnectionLeaf::make(slice(sorted, from, to), std::move(starts), std::move(ends)));
  }
  // Groups the pages into branches level by level until one root is left. A single leaf skips this
  // and becomes the root itself.
  while (pages.size() > 1) {
    std::vector<AnchorConnectionPageRef> level;
    for (std::size_t from = 0; from < pages.size(); from += AnchorConnectionPage::kBranchCapacity) {
      const std::size_t to = std::min(pages.size(), from + AnchorConnectionPage::kBranchCapacity);
      level.push_back(AnchorConnectionBranch::make(slice(pages, from, to)));
    }
    pages = std::move(level);
  }
  return AnchorConnectionIndex(std::move(pages.front()));
}

// Read straight from the root's stored bounds, with no walk over the records.
std::optional<ConnectionReach> AnchorConnectionIndex::reach() const noexcept {
  if (!root_) return std::nullopt;
  return ConnectionReach{root_->minReach(), root_->maxReach()};
}

AnchorConnectionIndex AnchorConnectionIndex::insert(const ConnectionRecord& record,
                                                    ConnectionReach contribution) const {
  if (!root_) {
    return AnchorConnectionIndex(AnchorConnectionLeaf::make({record}, {contribution.start}, {contribution.end}));
  }
  Inserted result = insertAt(*root_, record, contribution);
  if (!result.second) return AnchorConnectionIndex(std::move(result.first));
  // The root itself split, so a new branch above both halves makes the tree one level taller.
  // Other splits are absorbed below this point.
  return AnchorConnectionIndex(AnchorConnectionBranch::make({std::move(result.first), std::move(result.second)}));
}

AnchorConnectionIndex AnchorConnectionIndex::remove(ElementHandle target) const {
  if (!root_) throwInconsistent();
  AnchorConnectionPageRef root = removeAt(*root_, target.packedKey());
  // Removal can leave a chain of branches with one child at the top; they are stripped to shorten
  // the tree. The child is held in a local first, because assigning root may release the parent
  // that refers to it. A null root, left after the last record goes, gives an empty index.
  while (root && !root->isLeaf() && asBranch(*root).children().size() == 1) {
    AnchorConnectionPageRef only = asBranch(*root).children().front();
    root = std::move(only);
  }
  return AnchorConnectionIndex(std::move(root));
}

// The target must already be present; this never adds a record.
AnchorConnectionIndex AnchorConnectionIndex::replace(const ConnectionRecord& record,
                                                     ConnectionReach contribution) const {
  if (!root_) throwInconsistent();
  return AnchorConnectionIndex(replaceAt(*root_, record, contribution));
}

// Follows the single path that could hold the key and returns a copy of the record, or none when
// the leaf lacks it.
std::optional<ConnectionRecord> AnchorConnectionIndex::recordFor(ElementHandle target) const {
  if (!root_) return std::nullopt;
  const std::int64_t key = target.packedKey();
  const AnchorConnectionPage* page = root_.get();
  while (!page->isLeaf()) page = asBranch(*page).children()[childFor(asBranch(*page), key)].get();
  const auto& leaf = asLeaf(*page);
  const std::size_t p = positionIn(leaf, key);
  if (p < leaf.records().size() && keyOf(leaf.records()[p]) == key) return leaf.records()[p];
  return std::nullopt;
}

// ---- Iteration ----------------------------------------------------------------------------

AnchorConnectionIndex::iterator::iterator(const AnchorConnectionPage* root) {
  if (root) descend(root);
}

// Goes to the leftmost leaf under page, noting each branch passed with child 0 so that the advance
// can resume there.
void AnchorConnectionIndex::iterator::descend(const AnchorConnectionPage* page) {
  while (!page->isLeaf()) {
    const auto& branch = asBranch(*page);
    stack_.emplace_back(&branch, 0);
    page = branch.children().front().get();
  }
  leaf_ = &asLeaf(*page);
  position_ = 0;
}

// Must not be called at the end position, since leaf_ is read at once. When a leaf is used up, it
// climbs to the nearest branch with a further child and descends into it, which gives ascending
// key order.
AnchorConnectionIndex::iterator& AnchorConnectionIndex::iterator::operator++() {
  if (++position_ < leaf_->records().size()) return *this;
  while (!stack_.empty()) {
    auto& [branch, child] = stack_.back();
    if (child + 1 < branch->children().size()) {
      ++child;
      // descend can grow the stack and so invalidate branch and child; the argument is read
      // beforehand and the function returns straight after.
      descend(branch->children()[child].get());
      return *this;
    }
    stack_.pop_back();
  }
  // With the stack empty, a null leaf and position 0 form the end state.
  leaf_ = nullptr;
  position_ = 0;
  return *this;
}

}  // namespace velmor::timeline
