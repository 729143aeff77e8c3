#include <velmor_timeline/layout/layout_owner_selection.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "layout/layout_flat_handles.hpp"
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

using PageCounts = LayoutOwnerSelectionIndex::PageCounts;

std::int64_t storedCount(const PageCounts& pages, const TimelineSequenceNode& node) {
  const auto* page = pages.find(node.pageId());
  return page != nullptr && page->stamp == node.identity() ? page->count : 0;
}

// The selection's key of an element: its slot (the arena never gives a slot to a second element;
// the stored handle tells another generation apart). Elements made together take neighbouring
// slots and share the radix's nodes, where the packed key, with the generation in its low bits,
// gives each element a path of its own: a walk's look-ups and a visit of the whole selection stay
// within a few nodes.
std::int64_t selectedKey(ElementHandle element) noexcept { return element.slot(); }

// Past this many items a range walk's look-ups go through a cursor: its first descent costs more
// than a look-up's, the next ones in the same nodes far less.
constexpr std::int64_t kCursorWalk = 64;

// Past this many tokens of range a selected element, its own position is cheaper than the walk.
constexpr std::int64_t kWalkPerSelected = 32;

bool isCurrent(const TimelineQuery& query, const TimelineSequenceNode& node, bool ownership) {
  return ownership ? query.isCurrentOwnershipNode(node) : query.isCurrentSequenceNode(node, false);
}

// The handle a sequence item stands for: itself in a serial sequence, an enter token's element in
// the ownership tour.
std::optional<ElementHandle> itemElement(ElementHandle item, bool ownership) {
  return ownership ? elementFromEnterToken(item) : std::optional(item);
}

}  // namespace

LayoutOwnerSelectionIndex LayoutOwnerSelectionIndex::empty(TimelineVersionRef version) {
  return LayoutOwnerSelectionIndex(std::move(version), {}, {}, {});
}

bool LayoutOwnerSelectionIndex::contains(ElementHandle element) const {
  const ElementHandle* found = selected_.find(selectedKey(element));
  return found != nullptr && *found == element;
}

LayoutOwnerSelectionIndex LayoutOwnerSelectionIndex::subscribe(std::span<const ElementHandle> added,
                                                               std::span<const ElementHandle> removed) const {
  PersistentRadix<ElementHandle> selected = selected_;
  PageCounts serial = serialPages_;
  PageCounts ownership = ownershipPages_;
  std::unordered_set<std::int64_t> handled;
  const TimelineQuery& query = version_->sharedQuery();
  // The copies share this index's nodes: written in place under one token, each path they touch
  // is copied once per call rather than once per subscription.
  const RadixOwner owner;
  const auto apply = [&](ElementHandle element, bool on) {
    const std::int64_t key = selectedKey(element);
    const ElementHandle* held = selected.find(key);
    if (!handled.insert(element.packedKey()).second || (on ? held != nullptr : held == nullptr || *held != element)) {
      throw StateFailure("duplicate or inconsistent owner subscription");
    }
    if (on && !query.ownerOf(element)) throw StateFailure("cannot subscribe a stale or detached owner");
    const auto count = [&](PageCounts& pages, const std::vector<TimelineSequenceNode>& path) {
      for (const TimelineSequenceNode& node : path) {
        const std::int64_t next = storedCount(pages, node) + (on ? 1 : -1);
        if (next < 0) throw StateFailure("inconsistent selected page count");
        if (next != 0) {
          pages.setInPlace(node.pageId(), SelectedPage{node.identity(), next}, owner);
        } else {
          pages.removeInPlace(node.pageId(), owner);
        }
      }
    };
    count(serial, query.sequencePath(element, false));
    count(ownership, query.ownershipPath(element));
    if (on) {
      selected.setInPlace(key, element, owner);
    } else {
      selected.removeInPlace(key, owner);
    }
  };
  for (const ElementHandle e : removed) apply(e, false);
  for (const ElementHandle e : added) apply(e, true);
  if (handled.empty()) return *this;
  if (selected.isEmpty()) return LayoutOwnerSelectionIndex(version_, selected, {}, {});
  return LayoutOwnerSelectionIndex(version_, std::move(selected), std::move(serial), std::move(ownership));
}

LayoutOwnerSelectionIndex LayoutOwnerSelectionIndex::advance(const TimelineLayoutUpdate& update) const {
  if (update.full() || update.previous() != version_) {
    throw StateFailure("owner index requires its exact adjacent version");
  }
  if (selected_.isEmpty()) return LayoutOwnerSelectionIndex(update.next(), selected_, {}, {});
  const TimelineQuery& before = version_->sharedQuery();
  const TimelineQuery& after = update.next()->sharedQuery();
  PageCounts serial = serialPages_;
  PageCounts ownership = ownershipPages_;
  // A new page's items were mostly made together: most are found from the node the one before left.
  auto selected = selected_.cursor();
  const std::function<std::int64_t(const std::optional<TimelineSequenceNode>&, PageCounts&, bool)> evaluate =
      [&](const std::optional<TimelineSequenceNode>& node, PageCounts& pages, bool isOwnership) -> std::int64_t {
    if (!node) return 0;
    if (isCurrent(before, *node, isOwnership)) return storedCount(pages, *node);
    std::int64_t count = 0;
    if (node->isLeaf()) {
      for (const ElementHandle item : node->handles()) {
        const std::optional<ElementHandle> element = itemElement(item, isOwnership);
        const ElementHandle* held = element ? selected.find(selectedKey(*element)) : nullptr;
        if (held != nullptr && *held == *element) ++count;
      }
    } else {
      count = evaluate(node->left(), pages, isOwnership) + evaluate(node->right(), pages, isOwnership);
    }
    pages =
        count != 0 ? pages.set(node->pageId(), SelectedPage{node->identity(), count}) : pages.remove(node->pageId());
    return count;
  };
  for (const StorylineHandle s : update.changedStorylines()) {
    if (after.containsStoryline(s)) (void)evaluate(after.storylineSequence(s), serial, false);
  }
  (void)evaluate(after.ownershipSequence(), ownership, true);
  return LayoutOwnerSelectionIndex(update.next(), selected_, std::move(serial), std::move(ownership));
}

namespace {

// The selected elements of one sequence at positions [from, to) of node, appended in order.
struct RangeWalk {
  RangeWalk(const LayoutOwnerSelectionIndex& index, const PageCounts& pages, bool ownership,
            std::vector<ElementHandle>& found, std::int64_t items)
      : index(index), pages(pages), ownership(ownership), found(found) {
    if (items > kCursorWalk) selected.emplace(index.selected().cursor());
  }

  const LayoutOwnerSelectionIndex& index;
  const PageCounts& pages;
  bool ownership;
  std::vector<ElementHandle>& found;
  // A page's items were mostly made together: over a long walk (a ripple's whole storyline) the
  // cursor finds most of them from the radix node the one before left it at; a short one looks
  // its few up from the root.
  mutable std::optional<PersistentRadix<ElementHandle>::Cursor> selected;

  [[nodiscard]] bool isSelected(ElementHandle element) const {
    if (!selected) return index.contains(element);
    const ElementHandle* hit = selected->find(selectedKey(element));
    return hit != nullptr && *hit == element;
  }

  void visit(const std::optional<TimelineSequenceNode>& node, std::int64_t from, std::int64_t to) const {
    if (!node || from >= to) return;
    const std::int64_t count = storedCount(pages, *node);
    if (count == 0) return;
    if (node->isLeaf()) {
      // The page's count covers the whole page: once that many are found the rest holds none.
      const auto handles = node->handles();
      std::int64_t left = count;
      for (std::int64_t i = from; i < to && left > 0; ++i) {
        const std::optional<ElementHandle> element = itemElement(handles[static_cast<std::size_t>(i)], ownership);
        if (element && isSelected(*element)) {
          found.push_back(*element);
          --left;
        }
      }
      return;
    }
    const std::optional<TimelineSequenceNode> left = node->left();
    const std::int64_t l = left ? left->memberCount() : 0;
    if (from < l) visit(left, from, std::min(to, l));
    if (l < to) visit(node->right(), std::max<std::int64_t>(from - l, 0), to - l);
  }

  // As visit, leaving out the subtrees that twin shares, twin being the node at the same positions
  // of a walk just made over the same range of another version with the same selection: a shared
  // page holds the same elements there, found already (a ripple shares every page but the paths to
  // the trimmed member).
  void visitBeside(const std::optional<TimelineSequenceNode>& node, const std::optional<TimelineSequenceNode>& twin,
                   std::int64_t from, std::int64_t to) const {
    if (!node || from >= to) return;
    if (twin && twin->pageId() == node->pageId() && twin->identity() == node->identity()) return;
    if (!twin || node->isLeaf() || twin->isLeaf() || storedCount(pages, *node) == 0) return visit(node, from, to);
    const std::optional<TimelineSequenceNode> left = node->left();
    const std::optional<TimelineSequenceNode> twinLeft = twin->left();
    const std::int64_t l = left ? left->memberCount() : 0;
    // Subtrees that split the positions elsewhere are not at the same positions.
    if (l != (twinLeft ? twinLeft->memberCount() : 0)) return visit(node, from, to);
    if (from < l) visitBeside(left, twinLeft, from, std::min(to, l));
    if (l < to) visitBeside(node->right(), twin->right(), std::max<std::int64_t>(from - l, 0), to - l);
  }
};

}  // namespace

std::vector<ElementHandle> LayoutOwnerSelectionIndex::inRange(const std::optional<TimelineSequenceNode>& root,
                                                              std::int64_t start, std::int64_t end,
                                                              bool ownership) const {
  const std::int64_t length = root ? root->memberCount() : 0;
  if (start < 0 || end < start || length < end) throw RangeFailure("invalid owner range");
  if (root && !isCurrent(version_->sharedQuery(), *root, ownership)) {
    throw StateFailure("owner range uses a foreign sequence page");
  }
  std::vector<ElementHandle> found;
  RangeWalk(*this, ownership ? ownershipPages_ : serialPages_, ownership, found, end - start).visit(root, start, end);
  return found;
}

std::vector<ElementHandle> LayoutOwnerSelectionIndex::inRangeBeside(const std::optional<TimelineSequenceNode>& root,
                                                                    const std::optional<TimelineSequenceNode>& twin,
                                                                    std::int64_t start, std::int64_t end) const {
  const std::int64_t length = root ? root->memberCount() : 0;
  if (start < 0 || end < start || length < end) throw RangeFailure("invalid owner range");
  std::vector<ElementHandle> found;
  RangeWalk(*this, serialPages_, false, found, end - start).visitBeside(root, twin, start, end);
  return found;
}

std::vector<ElementHandle> LayoutOwnerSelectionIndex::inOwnershipRanges(
    std::vector<RopeInterval> intervals, const std::function<bool(ElementHandle)>& known) const {
  if (intervals.empty()) return {};
  std::ranges::sort(intervals, {}, &RopeInterval::start);
  std::vector<RopeInterval> merged{intervals.front()};
  std::int64_t covered = 0;
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (merged.back().end < intervals[i].start) {
      covered += merged.back().end - merged.back().start;
      merged.push_back(intervals[i]);
    } else {
      merged.back().end = std::max(merged.back().end, intervals[i].end);
    }
  }
  covered += merged.back().end - merged.back().start;
  const TimelineQuery& query = version_->sharedQuery();
  const std::optional<TimelineSequenceNode> root = query.ownershipSequence();
  std::vector<ElementHandle> found;
  if (covered < kWalkPerSelected * selected_.length()) {
    for (const RopeInterval& r : merged) {
      for (const ElementHandle e : inRange(root, r.start, r.end, true)) {
        if (!known || !known(e)) found.push_back(e);
      }
    }
    return found;
  }
  // Ranges spanning most of the tour (a ripple near the start) would read every token: each
  // selected element's own position is fewer look-ups, sorted into the walk's order.
  const std::int64_t length = root ? root->memberCount() : 0;
  for (const RopeInterval& r : merged) {
    if (r.start < 0 || r.end < r.start || length < r.end) throw RangeFailure("invalid owner range");
  }
  std::vector<std::pair<std::int64_t, ElementHandle>> placed;
  selected_.forEach([&](std::int64_t, const ElementHandle& e) {
    if (known && known(e)) return;
    const std::optional<RopeInterval> at = query.ownershipIntervalIfAttached(e);
    if (!at) return;
    const auto next = std::ranges::upper_bound(merged, at->start, {}, &RopeInterval::start);
    if (next != merged.begin() && at->start < std::prev(next)->end) placed.emplace_back(at->start, e);
  });
  std::ranges::sort(placed, {}, &std::pair<std::int64_t, ElementHandle>::first);
  found.reserve(placed.size());
  for (const auto& [position, e] : placed) found.push_back(e);
  return found;
}

void LayoutOwnerSelectionIndex::requireCandidateVersions(const LayoutOwnerSelectionIndex& previous,
                                                         const TimelineLayoutUpdate& update,
                                                         const char* message) const {
  if (update.full() || previous.version_ != update.previous() || version_ != update.next() ||
      !selected_.isIdenticalTo(previous.selected_)) {
    throw StateFailure(message);
  }
}

std::vector<ElementHandle> LayoutOwnerSelectionIndex::serialCandidates(const LayoutOwnerSelectionIndex& previous,
                                                                       const TimelineLayoutUpdate& update) const {
  requireCandidateVersions(previous, update, "serial candidates require unchanged subscriptions and exact versions");
  FlatOrderedHandles result;
  for (const ElementHandle e : update.changedElements()) {
    if (contains(e)) result.add(e);
  }
  const TimelineQuery& before = previous.version_->sharedQuery();
  const TimelineQuery& after = version_->sharedQuery();
  for (const StorylineHandle s : update.changedStorylines()) {
    const StorylineMemberChanges& changes = update.storylineMemberChanges(s);
    const bool was = before.containsStoryline(s);
    const bool is = after.containsStoryline(s);
    std::optional<TimelineSequenceNode> old;
    if (was) {
      old = before.storylineSequence(s);
      for (const RopeIndexRange& r : changes.previous) result.add(previous.inRange(old, r.start, r.end, false));
    }
    if (!is) continue;
    const std::optional<TimelineSequenceNode> root = after.storylineSequence(s);
    // The same ranges in both (members that moved in time, not in order): what the two versions
    // share was found in the walk of the previous one.
    const bool beside = was && changes.previous == changes.current;
    for (const RopeIndexRange& r : changes.current) {
      result.add(beside ? inRangeBeside(root, old, r.start, r.end) : inRange(root, r.start, r.end, false));
    }
  }
  return result.take();
}

std::vector<ElementHandle> LayoutOwnerSelectionIndex::canonicalCandidates(
    const LayoutOwnerSelectionIndex& previous, const TimelineLayoutUpdate& update,
    const std::function<bool(ElementHandle)>& known) const {
  requireCandidateVersions(previous, update, "canonical candidates require unchanged subscriptions and exact versions");
  if (selected_.isEmpty()) return {};
  std::vector<ElementHandle> touched = update.changedElements().toVector();
  for (const ConnectionRecordChange& change : update.connectionRecordChanges()) touched.push_back(change.target);
  const TimelineQuery& before = previous.version_->sharedQuery();
  const TimelineQuery& after = version_->sharedQuery();
  std::vector<RopeInterval> oldList;
  std::vector<RopeInterval> newList;
  for (const auto& [q, list] : {std::pair{&before, &oldList}, std::pair{&after, &newList}}) {
    for (const ElementHandle e : touched) {
      if (auto interval = q->ownershipIntervalIfAttached(e)) list->push_back(*interval);
    }
  }
  for (const StorylineHandle s : update.changedStorylines()) {
    const StorylineMemberChanges& changes = update.storylineMemberChanges(s);
    for (const auto& [q, list, ranges] :
         {std::tuple{&before, &oldList, &changes.previous}, std::tuple{&after, &newList, &changes.current}}) {
      for (const RopeIndexRange& r : *ranges) {
        if (r.start == r.end) continue;
        const auto first = q->ownershipIntervalIfAttached(q->elementAt(s, r.start));
        const auto last = q->ownershipIntervalIfAttached(q->elementAt(s, r.end - 1));
        if (first && last) list->push_back(RopeInterval{first->start, last->end});
      }
    }
  }
  FlatOrderedHandles result;
  result.add(previous.inOwnershipRanges(std::move(oldList), known));
  result.add(inOwnershipRanges(std::move(newList), known));
  return result.take();
}

}  // namespace velmor::timeline::layout
