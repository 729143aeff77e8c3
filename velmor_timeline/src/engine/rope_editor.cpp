/*
 * Builds and publishes persistent rope pages over a base state. New leaves and branches take
 * rising ids from the base's nextPageId and sit in a dense table indexed by id, and each new
 * branch records itself as the parent of its two children. Making a leaf also writes the leaf id
 * and offset of its handles to locator pages, which are copied before their first write. Callers
 * build ropes, attach or detach the roots, then call freeze, which publishes the new pages
 * reachable from those roots. A separate iterator walks a rope's handles from left to right.
 */
#include <velmor_timeline/engine/rope_editor.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

// Leaf ids are stored in 32 bits in the locator; offsets in 16.
constexpr std::int64_t kPageIdLimit = std::int64_t{1} << 31;
// A leaf of 65535 members has 65534 as its last offset, so the offsets fit in the locator's 16
// bits.
constexpr std::int64_t kLeafMemberLimit = std::numeric_limits<std::uint16_t>::max();

constexpr auto locatorPageNumber = RopeLocatorPage::pageNumberOf;
constexpr auto locatorEntry = RopeLocatorPage::entryOf;
constexpr auto storedGeneration = RopeLocatorPage::storedGeneration;

// Copies the half-open range [from, to); the caller keeps both bounds within values.
template <class T>
std::vector<T> stretch(std::span<const T> values, std::size_t from, std::size_t to) {
  return std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(from),
                        values.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

// ---- Handle sequence ------------------------------------------------------------------------

RopeHandleSequence::iterator::iterator(const RopePage* root) {
  if (root != nullptr) descend(root);
}

// Goes down the left edge and stacks each right sibling passed. The nearest one ends on top, so
// popping the stack yields the remaining subtrees in handle order.
void RopeHandleSequence::iterator::descend(const RopePage* page) {
  while (!page->isLeaf()) {
    pending_.push_back(asBranch(*page).right().get());
    page = asBranch(*page).left().get();
  }
  leaf_ = &asLeaf(*page);
  offset_ = 0;
}

// Must not be called on an exhausted iterator, because leaf_ is null then. Running out of subtrees
// resets both leaf_ and offset_, so an exhausted iterator has one fixed form.
RopeHandleSequence::iterator& RopeHandleSequence::iterator::operator++() {
  if (++offset_ < leaf_->count()) return *this;
  if (pending_.empty()) {
    leaf_ = nullptr;
    offset_ = 0;
    return *this;
  }
  const RopePage* next = pending_.back();
  pending_.pop_back();
  descend(next);
  return *this;
}

// Finds the leaf by member counts instead of stepping there. With 5 members on the left and 3 on
// the right, index 6 goes right as index 1. A negative index starts at the first handle, and one
// at or past the count gives end().
RopeHandleSequence::iterator RopeHandleSequence::from(std::int64_t index) const {
  const RopePage* page = root_.get();
  if (page == nullptr || index >= page->count()) return end();
  iterator it;
  index = std::max<std::int64_t>(index, 0);
  while (!page->isLeaf()) {
    const RopeBranch& branch = asBranch(*page);
    const std::int64_t left = branch.left()->count();
    if (index < left) {
      // The right sibling is stacked only when the walk goes left; when it goes right, the left
      // subtree lies before the index and must not be visited.
      it.pending_.push_back(branch.right().get());
      page = branch.left().get();
    } else {
      index -= left;
      page = branch.right().get();
    }
  }
  it.leaf_ = &asLeaf(*page);
  it.offset_ = index;
  return it;
}

// ---- Editor ---------------------------------------------------------------------------------

template <class K>
void RopeEditor::OrderedRoots<K>::put(K key, const RopeRoot& root) {
  // The index maps a key to its position in entries. A repeated key replaces the root but keeps
  // its first position, so freeze visits roots in order of first insertion.
  const auto [it, inserted] = index.try_emplace(key, entries.size());
  if (inserted) {
    entries.emplace_back(key, root);
  } else {
    entries[it->second].second = root;
  }
}

// firstNewId_ stays fixed as the border between base pages and pages built here, while nextPageId_
// moves on with each allocation. Without a metrics object the editor counts into one of its own.
RopeEditor::RopeEditor(const RopeState& state, std::int64_t leafCapacity, std::shared_ptr<RopeMetrics> metrics)
    : leafCapacity_(leafCapacity),
      metrics_(metrics ? std::move(metrics) : std::make_shared<RopeMetrics>()),
      base_(state),
      firstNewId_(state.nextPageId),
      nextPageId_(state.nextPageId) {
  if (leafCapacity < 1 || leafCapacity > kLeafMemberLimit) {
    throw ArgumentFailure("leafCapacity", "must lie between 1 and 65535", std::to_string(leafCapacity));
  }
}

// Ids are handed out once and not given back, even if the page is later left out of a frozen
// state.
std::int64_t RopeEditor::allocatePage() {
  // A leaf id of 2^31 or more would not fit the locator's 32-bit entries.
  if (nextPageId_ >= kPageIdLimit) throw RangeFailure("rope page ids exhausted the 31-bit locator range");
  ++metrics_->pagesAllocated;
  return nextPageId_++;
}

// The slot is the id's distance from firstNewId_: with a first id of 100, page 103 goes to slot 3.
// Pages may arrive out of id order, and the slots skipped stay null until filled.
void RopeEditor::putNewPage(Ref<RopePage> page) {
  const auto at = static_cast<std::size_t>(page->id() - firstNewId_);
  if (at >= newPages_.size()) newPages_.resize(at + 1);
  newPages_[at] = std::move(page);
}

// An id below firstNewId_ belongs to the base, whose records stay as they are; its new parent goes
// into an overlay map that parentRecordOfBasePage reads first.
void RopeEditor::putNewParent(std::int64_t pageId, const RopeParent& parent) {
  const std::int64_t at = pageId - firstNewId_;
  if (at < 0) {
    newParentsOfBasePages_.insert_or_assign(pageId, parent);
    return;
  }
  const auto index = static_cast<std::size_t>(at);
  if (index >= newParentsOfNewPages_.size()) newParentsOfNewPages_.resize(index + 1);
  newParentsOfNewPages_[index] = parent;
}

// Copy on write with three sources: a page this editor wrote before the last freeze, the base's
// page, or an empty one. A page already copied and not yet shared is returned as it is, so
// repeated writes cost one copy per freeze.
RopeLocatorPage& RopeEditor::locatorPageForWrite(std::int64_t pageNumber) {
  auto it = dirtyLocatorPages_.find(pageNumber);
  if (it != dirtyLocatorPages_.end() && !it->second.shared) return *it->second.page;
  ++metrics_->locatorPagesPrepared;
  Ref<RopeLocatorPage> page;
  if (it != dirtyLocatorPages_.end()) {
    page = it->second.page->copy();  // the frozen state keeps the page this editor wrote before
  } else if (const auto* stored = base_.locators.pages.find(pageNumber)) {
    page = (*stored)->copy();
  } else {
    page = RopeLocatorPage::empty();
  }
  // The reference is taken before the Ref is moved into the map; it names the page itself, not the
  // local Ref, so it stays valid after the move.
  RopeLocatorPage& writable = *page;
  dirtyLocatorPages_.insert_or_assign(pageNumber, DirtyLocator{std::move(page), false});
  return writable;
}

// Points each handle at this leaf, replacing an earlier entry, so the leaf written last for a
// handle wins. The current locator page is kept across the loop, since neighbouring handles often
// share one.
void RopeEditor::writeLocatorEntries(const RopeLeaf& leaf) {
  RopeLocatorPage* page = nullptr;
  std::int64_t pageNumber = -1;
  // The cast loses nothing for ids from allocatePage, which stay below 2^31.
  const auto leafId = static_cast<std::int32_t>(leaf.id());
  for (std::int64_t i = 0; i < leaf.count(); ++i) {
    const ElementHandle h = leaf.handle(i);
    if (h.slot() < 0) throw ArgumentFailure("handle", "slot must not be negative", h.toString());
    if (locatorPageNumber(h) != pageNumber || page == nullptr) {
      pageNumber = locatorPageNumber(h);
      page = &locatorPageForWrite(pageNumber);
    }
    page->write(locatorEntry(h), leafId, static_cast<std::uint16_t>(i), storedGeneration(h));
    ++metrics_->locatorEntriesWritten;
  }
}

// Writes the locator entries but does not register the leaf: leafOf does that at once, bulkBuild
// after the whole tree stands. The size check must come first, because writeLocatorEntries narrows
// each offset to 16 bits.
Ref<RopeLeaf> RopeEditor::makeLeaf(std::int64_t id, std::span<const ElementHandle> handles,
                                   std::span<const std::int64_t> durations, std::vector<std::int64_t> adjustments,
                                   std::vector<std::int64_t> effectStarts, std::vector<std::int64_t> effectEnds) {
  if (static_cast<std::int64_t>(handles.size()) > kLeafMemberLimit) {
    throw RangeFailure("rope leaf exceeds the locator's 65535 members");
  }
  Ref<RopeLeaf> leaf =
      RopeLeaf::make(id, handles, durations, std::move(adjustments), std::move(effectStarts), std::move(effectEnds));
  writeLocatorEntries(*leaf);
  return leaf;
}

Ref<RopeLeaf> RopeEditor::newLeaf(std::vector<ElementHandle> handles, std::vector<std::int64_t> durations,
                                  std::vector<std::int64_t> adjustments, std::vector<std::int64_t> effectStarts,
                                  std::vector<std::int64_t> effectEnds) {
  return leafOf(handles, durations, std::move(adjustments), std::move(effectStarts), std::move(effectEnds));
}

// The spans may view another leaf's arrays, which lets edits reuse unchanged columns without
// copying them first.
Ref<RopeLeaf> RopeEditor::leafOf(std::span<const ElementHandle> handles, std::span<const std::int64_t> durations,
                                 std::vector<std::int64_t> adjustments, std::vector<std::int64_t> effectStarts,
                                 std::vector<std::int64_t> effectEnds) {
  Ref<RopeLeaf> leaf = makeLeaf(allocatePage(), handles, durations, std::move(adjustments), std::move(effectStarts),
                                std::move(effectEnds));
  putNewPage(leaf);
  return leaf;
}

// Children may be base pages or new ones; either way their parent record now names this branch,
// replacing the one from an earlier branch.
Ref<RopeBranch> RopeEditor::buildBranch(RopeRoot left, RopeRoot right) {
  const std::int64_t id = allocatePage();
  // The child ids are read before left and right are moved from.
  const std::int64_t leftId = left->id();
  const std::int64_t rightId = right->id();
  Ref<RopeBranch> branch = RopeBranch::make(id, std::move(left), std::move(right));
  putNewPage(branch);
  putNewParent(leftId, RopeParent::leftChildOf(id));
  putNewParent(rightId, RopeParent::rightChildOf(*branch));
  return branch;
}

// Joins neighbours level by level, keeping their order. An odd page at the end moves up unpaired:
// 5 pages become 3, then 2, then 1.
RopeRoot RopeEditor::buildBranches(std::vector<RopeRoot> pages) {
  if (pages.empty()) return nullptr;
  while (pages.size() > 1) {
    std::vector<RopeRoot> next;
    next.reserve((pages.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < pages.size(); i += 2) next.push_back(buildBranch(pages[i], pages[i + 1]));
    if (pages.size() % 2 == 1) next.push_back(std::move(pages.back()));
    pages = std::move(next);
  }
  return std::move(pages.front());
}

RopeRoot RopeEditor::build(std::span<const ElementHandle> handles, std::span<const std::int64_t> durations) {
  return bulkBuild(handles, durations, std::nullopt);
}

// Zero is a given duration here, not a missing one: bulkBuild tests whether the optional holds a
// value, so each member gets length 0.
RopeRoot RopeEditor::buildUniform(std::span<const ElementHandle> handles) {
  return bulkBuild(handles, std::nullopt, 0);
}

// Cuts the input into leaves of leafCapacity_ members and pairs them bottom-up. Either durations
// or uniformDuration must be given; empty adjustments mean no transitions, and empty input gives a
// null root before any other check.
RopeRoot RopeEditor::bulkBuild(std::span<const ElementHandle> handles,
                               std::optional<std::span<const std::int64_t>> durations,
                               std::optional<std::int64_t> uniformDuration, std::span<const std::int64_t> adjustments,
                               const EffectBoundAt& effectStartAt, const EffectBoundAt& effectEndAt) {
  if (handles.empty()) return nullptr;
  const std::size_t n = handles.size();
  if (!durations && !uniformDuration) throw ArgumentFailure("rope build needs durations or a uniform duration");
  if ((durations && durations->size() != n) || (!adjustments.empty() && adjustments.size() != n)) {
    throw ArgumentFailure("rope leaf arrays must have the same non-zero length");
  }
  const auto capacity = static_cast<std::size_t>(leafCapacity_);
  std::vector<RopeRoot> leaves;
  // Rounds up: 10 handles at capacity 4 make (10 + 3) / 4 = 3 leaves, of 4, 4 and 2 members.
  leaves.reserve((n + capacity - 1) / capacity);
  std::vector<Ref<RopePage>> pending;
  for (std::size_t from = 0; from < n; from += capacity) {
    const std::size_t to = std::min(n, from + capacity);
    std::vector<std::int64_t> chunkAdjustments =
        adjustments.empty() ? std::vector<std::int64_t>(to - from, 0) : stretch(adjustments, from, to);
    std::vector<std::int64_t> uniform;
    if (!durations) uniform.assign(to - from, *uniformDuration);
    // In the uniform case this span views the local vector, which therefore has to live until
    // makeLeaf returns.
    const std::span<const std::int64_t> chunkDurations = durations ? durations->subspan(from, to - from) : uniform;
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> ends;
    const bool anyTransition =
        std::any_of(chunkAdjustments.begin(), chunkAdjustments.end(), [](auto a) { return a != 0; });
    // Leaves without a transition keep empty bound arrays; the editing code reads empty as zero
    // for each member.
    if (anyTransition) {
      starts = effectStartAt ? std::vector<std::int64_t>(to - from)
                             : detail::defaultTransitionEffectStarts(chunkAdjustments);
      ends = effectEndAt ? std::vector<std::int64_t>(to - from) : detail::defaultTransitionEffectEnds(chunkAdjustments);
      // The callbacks take the index in the whole input, while the arrays are indexed within the
      // leaf: with from = 4, member 6 fills slot 2.
      for (std::size_t j = from; j < to; ++j) {
        if (effectStartAt) starts[j - from] = effectStartAt(static_cast<std::int64_t>(j));
        if (effectEndAt) ends[j - from] = effectEndAt(static_cast<std::int64_t>(j));
      }
    }
    Ref<RopeLeaf> leaf = makeLeaf(allocatePage(), handles.subspan(from, to - from), chunkDurations,
                                  std::move(chunkAdjustments), std::move(starts), std::move(ends));
    pending.push_back(leaf);
    leaves.push_back(std::move(leaf));
  }
  // Pair bottom-up, collecting the branches and parent records before they enter the maps.
  std::vector<std::pair<std::int64_t, RopeParent>> pendingParents;
  while (leaves.size() > 1) {
    std::vector<RopeRoot> next;
    next.reserve((leaves.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < leaves.size(); i += 2) {
      const std::int64_t id = allocatePage();
      Ref<RopeBranch> branch = RopeBranch::make(id, leaves[i], leaves[i + 1]);
      pendingParents.emplace_back(leaves[i]->id(), RopeParent::leftChildOf(id));
      pendingParents.emplace_back(leaves[i + 1]->id(), RopeParent::rightChildOf(*branch));
      pending.push_back(branch);
      next.push_back(std::move(branch));
    }
    if (leaves.size() % 2 == 1) next.push_back(std::move(leaves.back()));
    leaves = std::move(next);
  }
  // If building throws before this point, neither the page table nor the parent records have been
  // touched.
  for (auto& page : pending) putNewPage(std::move(page));
  for (const auto& [id, parent] : pendingParents) putNewParent(id, parent);
  return std::move(leaves.front());
}

// Each non-empty chunk becomes exactly one leaf. Chunks are not cut to leafCapacity_, so a chunk
// may exceed it up to the locator's 65535 members. If all chunks are empty the result is null.
RopeRoot RopeEditor::buildChunks(std::span<const std::vector<ElementHandle>> handleChunks,
                                 std::span<const std::vector<std::int64_t>> durationChunks) {
  if (handleChunks.size() != durationChunks.size()) {
    throw ArgumentFailure("handle and duration chunk counts must match");
  }
  std::vector<RopeRoot> leaves;
  for (std::size_t i = 0; i < handleChunks.size(); ++i) {
    if (handleChunks[i].size() != durationChunks[i].size()) {
      throw ArgumentFailure("handle and duration chunks must align");
    }
    if (handleChunks[i].empty()) continue;
    leaves.push_back(leafOf(handleChunks[i], durationChunks[i], std::vector<std::int64_t>(handleChunks[i].size(), 0)));
  }
  return buildBranches(std::move(leaves));
}

// Keyed by storyline, so attaching a second root for the same storyline replaces the first in what
// freeze publishes.
void RopeEditor::attachRoot(const RopeRoot& root, StorylineHandle storyline) {
  if (!root) return;
  const std::int64_t key = storyline.packedKey();
  putNewParent(root->id(), RopeParent::rootOf(key));
  attachedRoots_.put(key, root);
}

// Keyed by page id, not by storyline, so several detached roots can be kept side by side for
// freeze.
void RopeEditor::detachRoot(const RopeRoot& root) {
  if (!root) return;
  putNewParent(root->id(), RopeParent::detached());
  detachedRoots_.put(root->id(), root);
}

// The overlay hides the base record. A negative id has no base record and must not reach the
// lookup.
const RopeParent* RopeEditor::parentRecordOfBasePage(std::int64_t pageId) const {
  if (auto it = newParentsOfBasePages_.find(pageId); it != newParentsOfBasePages_.end()) return &it->second;
  return pageId < 0 ? nullptr : base_.parents.find(pageId);
}

// Rebuilds the parent records from the pages it reaches instead of copying the editor's own, so
// branches dropped during editing leave no trace. Results go into a new state and the page table
// is kept, so the editor can go on and freeze again from the same base.
RopeState RopeEditor::freeze() {
  std::vector<RadixEntry<Ref<RopePage>>> frozenPages;
  // Parent records in write order: overwriteAll keeps the last record written for a page.
  std::vector<RadixEntry<RopeParent>> frozenParents;
  std::vector<bool> frozen(newPages_.size(), false);
  std::vector<const RopePage*> stack;
  const auto visitFrom = [&](const RopePage& root) {
    stack.push_back(&root);
    while (!stack.empty()) {
      const RopePage* page = stack.back();
      stack.pop_back();
      const std::int64_t at = page->id() - firstNewId_;
      // Pages not built here end the descent; so does an id built here for another page.
      if (at < 0 || at >= static_cast<std::int64_t>(newPages_.size())) continue;
      const Ref<RopePage>& built = newPages_[static_cast<std::size_t>(at)];
      // Another editor over the same base can hand out the same id, so the page's address decides.
      // The flag stops a subtree shared by two roots from being stored twice.
      if (built.get() != page || frozen[static_cast<std::size_t>(at)]) continue;
      frozen[static_cast<std::size_t>(at)] = true;
      frozenPages.emplace_back(page->id(), built);
      if (page->isLeaf()) continue;
      const RopeBranch& branch = asBranch(*page);
      frozenParents.emplace_back(branch.left()->id(), RopeParent::leftChildOf(page->id()));
      frozenParents.emplace_back(branch.right()->id(), RopeParent::rightChildOf(branch));
      // Right is pushed first so that left is popped first.
      stack.push_back(branch.right().get());
      stack.push_back(branch.left().get());
    }
  };
  for (const auto& [key, root] : attachedRoots_.entries) {
    visitFrom(*root);
    // Written after the walk, so a root that is also a child in a rope visited earlier ends with
    // its root record.
    frozenParents.emplace_back(root->id(), RopeParent::rootOf(key));
  }
  for (const auto& [id, root] : detachedRoots_.entries) {
    visitFrom(*root);
    frozenParents.emplace_back(id, RopeParent::detached());
  }
  metrics_->pagesFrozen += static_cast<std::int64_t>(frozenPages.size());

  std::vector<RadixEntry<Ref<RopeLocatorPage>>> locatorEntries;
  locatorEntries.reserve(dirtyLocatorPages_.size());
  for (auto& [number, dirty] : dirtyLocatorPages_) {
    locatorEntries.emplace_back(number, dirty.page);
    dirty.shared = true;  // the state owns it now; a later write copies it again
  }
  RopeState next;
  next.pages = base_.pages.overwriteAll(frozenPages);
  next.parents = base_.parents.overwriteAll(frozenParents);
  next.locators.pages = base_.locators.pages.overwriteAll(locatorEntries);
  // The next editor starts its ids here, above all those handed out by this one.
  next.nextPageId = nextPageId_;
  return next;
}

}  // namespace velmor::timeline
