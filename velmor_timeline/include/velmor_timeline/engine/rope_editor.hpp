#pragma once
// RopeEditor: builds, reads, edits and compares ropes over one RopeState.
//
// Invariants and costs:
// - The editor is opened on a base state and never changes it. Pages it builds go to its own maps
//   (newPages, newParents, dirty locator pages) and reach a new state only through freeze, which
//   writes just the pages reachable from the roots attached or detached in this editor.
// - Lookups fall back from the editor's maps to the base: a page, then its parent record, then a
//   handle's locator entry. Every leaf the editor builds rewrites the locator entries of its
//   members, so an entry names the newest leaf built for that member.
// - Editing is persistent (path copying): inputs are never changed and untouched pages are shared.
// - locate costs one locator lookup and one walk up the parent records (logarithmic); range queries
//   prune whole pages by their aggregates; an update rebuilds one leaf and its path; a join of ropes
//   whose heights differ by at most one builds one branch.
// - One thread. Read operations change nothing but metrics().nodeVisits.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/rope_locator.hpp>
#include <velmor_timeline/engine/rope_metrics.hpp>
#include <velmor_timeline/engine/rope_page.hpp>
#include <velmor_timeline/engine/rope_results.hpp>
#include <velmor_timeline/engine/rope_state.hpp>

namespace velmor::timeline {

namespace detail {
struct TestView;  // the tests' window on private steps
class RopeChangedRanges;
class RopeSharedPositions;
}  // namespace detail

// Lazy, left-to-right sequence of the handles of one rope.
class RopeHandleSequence {
 public:
  class iterator {
   public:
    using value_type = ElementHandle;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const RopePage* root);
    ElementHandle operator*() const noexcept { return leaf_->handle(offset_); }
    iterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.leaf_ == b.leaf_ && a.offset_ == b.offset_;
    }

   private:
    friend class RopeHandleSequence;
    void descend(const RopePage* page);
    std::vector<const RopePage*> pending_;  // right subtrees still to visit
    const RopeLeaf* leaf_ = nullptr;
    std::int64_t offset_ = 0;
  };

  explicit RopeHandleSequence(RopeRoot root) : root_(std::move(root)) {}
  [[nodiscard]] iterator begin() const { return iterator(root_.get()); }
  [[nodiscard]] iterator end() const { return {}; }
  // The iterator at member `index` (end from the member count on), found down the page counts.
  [[nodiscard]] iterator from(std::int64_t index) const;

 private:
  RopeRoot root_;
};

class RopeEditor {
 public:
  // Leaf capacities: storyline and connection-order ropes, and every rope of a query view.
  static constexpr std::int64_t kStorylineLeafCapacity = 32;
  // The writer's and the import's Euler tour.
  static constexpr std::int64_t kEulerTourLeafCapacity = 96;

  // leafCapacity from 1 to 65,535 (the locator's offsets are 16-bit); no metrics: fresh counters.
  RopeEditor(const RopeState& state, std::int64_t leafCapacity, std::shared_ptr<RopeMetrics> metrics = nullptr);
  // A copy would share the writable locator pages; editors move.
  RopeEditor(const RopeEditor&) = delete;
  RopeEditor& operator=(const RopeEditor&) = delete;
  RopeEditor(RopeEditor&&) noexcept = default;
  RopeEditor& operator=(RopeEditor&&) noexcept = default;

  [[nodiscard]] std::int64_t leafCapacity() const noexcept { return leafCapacity_; }
  [[nodiscard]] RopeMetrics& metrics() const noexcept { return *metrics_; }
  [[nodiscard]] const std::shared_ptr<RopeMetrics>& sharedMetrics() const noexcept { return metrics_; }
  [[nodiscard]] std::int64_t nextPageId() const noexcept { return nextPageId_; }
  [[nodiscard]] const RopeState& base() const noexcept { return base_; }

  // ---- Building and freezing --------------------------------------------------------------
  // No transitions; absent for no handles. durations has one entry per handle.
  RopeRoot build(std::span<const ElementHandle> handles, std::span<const std::int64_t> durations);
  // Every duration 0, no transitions.
  RopeRoot buildUniform(std::span<const ElementHandle> handles);
  using EffectBoundAt = std::function<std::int64_t(std::int64_t index)>;
  // Members with their transition adjustments (0: none) and, for each member after a transition,
  // the transition's effect bounds relative to its boundary.
  RopeRoot buildWithTransitions(std::span<const ElementHandle> handles, std::span<const std::int64_t> durations,
                                std::span<const std::int64_t> adjustments, const EffectBoundAt& effectStartAt,
                                const EffectBoundAt& effectEndAt) {
    return bulkBuild(handles, durations, std::nullopt, adjustments, effectStartAt, effectEndAt);
  }
  // One leaf per non-empty chunk (the caller picks the sizes), paired into one root.
  RopeRoot buildChunks(std::span<const std::vector<ElementHandle>> handleChunks,
                       std::span<const std::vector<std::int64_t>> durationChunks);

  // Makes root the rope of the storyline (replacing one attached earlier under its key here).
  void attachRoot(const RopeRoot& root, StorylineHandle storyline);
  // Keeps root as a rope of its own whose members locate with storyline key -1.
  void detachRoot(const RopeRoot& root);
  // The base with every page reachable from this editor's attached and detached roots written.
  RopeState freeze();

  // ---- Navigation and range queries -------------------------------------------------------
  [[nodiscard]] RopeMemberLocation locate(ElementHandle handle) const;
  // locate for a handle that may be no member: none where locate fails with a state failure (no
  // locator entry, a stale one, a page without parent record), at the same cost as a locate.
  [[nodiscard]] std::optional<RopeMemberLocation> findMember(ElementHandle handle) const;
  // findMember for handles asked one after another with no write between: last holds the leaf the
  // previous walk climbed from, and a handle in that leaf is placed without climbing again.
  [[nodiscard]] std::optional<RopeMemberLocation> findMember(ElementHandle handle, RopeLeafBase& last) const;
  [[nodiscard]] std::int64_t storylineOf(ElementHandle handle) const;
  [[nodiscard]] ElementHandle elementAt(const RopeRoot& root, std::int64_t index) const;
  [[nodiscard]] RopeHandleSequence handles(const RopeRoot& root) const;
  [[nodiscard]] std::int64_t prefixSpan(const RopeRoot& root, std::int64_t count) const;
  [[nodiscard]] std::int64_t prefixRawSpan(const RopeRoot& root, std::int64_t count) const;
  [[nodiscard]] std::int64_t indexAfterRawSpan(const RopeRoot& root, std::int64_t index, std::int64_t rawSpan) const;
  [[nodiscard]] RopeTimePoint resolveTime(const RopeRoot& root, std::int64_t position) const;
  [[nodiscard]] std::optional<RopeInterval> memberStartIndexRange(const RopeRoot& root, std::int64_t from,
                                                                  std::int64_t to) const;
  [[nodiscard]] std::vector<RopeRangeEntry> entriesInRange(const RopeRoot& root, std::int64_t from,
                                                           std::int64_t to) const;
  [[nodiscard]] std::vector<ElementHandle> positiveDurationHandlesInIndexRange(const RopeRoot& root, std::int64_t start,
                                                                               std::int64_t end) const;
  [[nodiscard]] std::int64_t transitionCountInIndexRange(const RopeRoot& root, std::int64_t start,
                                                         std::int64_t end) const;
  [[nodiscard]] std::vector<RopeTransitionEffectEntry> transitionEffectsInTimeRange(const RopeRoot& root,
                                                                                    std::int64_t from,
                                                                                    std::int64_t to) const;

  // ---- Editing ----------------------------------------------------------------------------
  RopeRoot concat(const RopeRoot& left, const RopeRoot& right);
  // (members before index, the rest); either side absent when empty.
  std::pair<RopeRoot, RopeRoot> split(const RopeRoot& root, std::int64_t index);
  RopeRoot updateDuration(const RopeRoot& root, std::int64_t index, std::int64_t duration);
  // Bounds of exactly (0, 0) mean the default window; adjustment 0 removes the transition.
  RopeRoot updateTransitionAdjustment(const RopeRoot& root, std::int64_t index, std::int64_t adjustment,
                                      std::int64_t effectStart = 0, std::int64_t effectEnd = 0);

  // ---- Comparisons between versions ---------------------------------------------------------
  [[nodiscard]] bool isAttachedPage(const RopePage& page, const RopeRootLookup& rootLookup) const;
  // Index ranges of thisRoot's members that changed against otherRoot in other.
  [[nodiscard]] std::vector<RopeIndexRange> changedIndexRanges(bool membershipOnly, const RopeEditor& other,
                                                               const RopeRoot& otherRoot,
                                                               const RopeRootLookup& rootLookup,
                                                               const RopeRoot& thisRoot) const;
  // Both kinds from one walk; the membership-only ranges lie within the others.
  [[nodiscard]] RopeChangedIndexRanges changedIndexRangesOfBothKinds(const RopeEditor& other, const RopeRoot& otherRoot,
                                                                     const RopeRootLookup& rootLookup,
                                                                     const RopeRoot& thisRoot) const;
  // thisRoot as runs reused from otherRoot and literal runs.
  [[nodiscard]] std::vector<RopeOrderSegment> orderSegmentsFrom(const RopeRoot& thisRoot, const RopeEditor& other,
                                                                const RopeRoot& otherRoot) const;

 private:
  friend struct detail::TestView;
  friend class detail::RopeChangedRanges;  // the comparison walk reads the other editor

  // ---- Building -------------------------------------------------------------------------------
  // The bulk builder behind build and buildUniform. Needs durations or a uniform duration; empty
  // adjustments mean none; effect callbacks default to the default windows.
  RopeRoot bulkBuild(std::span<const ElementHandle> handles, std::optional<std::span<const std::int64_t>> durations,
                     std::optional<std::int64_t> uniformDuration, std::span<const std::int64_t> adjustments = {},
                     const EffectBoundAt& effectStartAt = {}, const EffectBoundAt& effectEndAt = {});

  // A new leaf in newPages with its locator entries written. Empty effect lists mean absent.
  Ref<RopeLeaf> newLeaf(std::vector<ElementHandle> handles, std::vector<std::int64_t> durations,
                        std::vector<std::int64_t> adjustments, std::vector<std::int64_t> effectStarts = {},
                        std::vector<std::int64_t> effectEnds = {});
  // A new branch in newPages with its children's parent records written.
  Ref<RopeBranch> buildBranch(RopeRoot left, RopeRoot right);
  // Pairs neighbours level by level; an unpaired last page moves up unchanged.
  RopeRoot buildBranches(std::vector<RopeRoot> pages);
  std::int64_t allocatePage();

  // ---- Lookups ----------------------------------------------------------------------------
  [[nodiscard]] const RopePage* findPage(std::int64_t id) const;
  [[nodiscard]] std::optional<RopeParent> findParent(std::int64_t pageId) const;
  // Always inlined: both findMember kinds start with it, and a call would cost what the lookup does.
  [[nodiscard, gnu::always_inline]] std::optional<RopeLocation> findLocation(ElementHandle handle) const;

  // ---- Editing steps -----------------------------------------------------------------------
  RopeRoot balance(const Ref<RopeBranch>& branch);
  // X followed by Y, an absent side as zeros of its leaf's length; absent when both are.
  [[nodiscard]] static std::vector<std::int64_t> concatTransitionEffectBounds(const std::vector<std::int64_t>& x,
                                                                              std::int64_t n,
                                                                              const std::vector<std::int64_t>& y,
                                                                              std::int64_t m);

  // Run on the other editor: where page sits in this editor's storage, if it is still live here.
  [[nodiscard]] std::optional<RopeSharedPosition> sharedPagePosition(const RopePage& page, const RopePage* expectedRoot,
                                                                     const RopeRootLookup& rootLookup) const;
  // The same for a comparison that asks about many pages under shared ancestors: the pages each
  // walk passes above page are remembered in known (kept for one expectedRoot and rootLookup) and
  // a later walk stops at the first it holds, so each is walked once and the lookup runs once.
  [[nodiscard]] std::optional<RopeSharedPosition> sharedPagePosition(const RopePage& page, const RopePage* expectedRoot,
                                                                     const RopeRootLookup& rootLookup,
                                                                     detail::RopeSharedPositions* known) const;
  // The walk behind both, with known's table or (Remember false) without one.
  template <bool Remember>
  [[nodiscard]] std::optional<RopeSharedPosition> climbedPosition(const RopePage& page, const RopePage* expectedRoot,
                                                                  const RopeRootLookup& rootLookup,
                                                                  detail::RopeSharedPositions* known) const;

  struct DirtyLocator {
    Ref<RopeLocatorPage> page;
    bool shared = false;  // handed to a frozen state: copy again before the next write
  };
  template <class K>
  struct OrderedRoots {
    std::vector<std::pair<K, RopeRoot>> entries;
    std::unordered_map<K, std::size_t> index;
    void put(K key, const RopeRoot& root);
  };

  void visit() const noexcept { ++metrics_->nodeVisits; }
  // findParent without the copy, inline for locate's walk: a pointer into this editor's or the base's
  // storage, valid until the editor is next written; null when absent.
  [[nodiscard]] const RopeParent* parentRecord(std::int64_t pageId) const;
  // The same with the base map read through a cursor over it, for walks up the tree; always
  // inlined there, where a call a level would cost as much as the lookup.
  [[nodiscard, gnu::always_inline]] const RopeParent* parentRecord(
      std::int64_t pageId, PersistentRadix<RopeParent>::Cursor& baseParents) const;
  // parentRecord for an id below the new ones while this editor has given base pages new parents.
  [[nodiscard]] const RopeParent* parentRecordOfBasePage(std::int64_t pageId) const;
  [[nodiscard]] const RopeLocatorPage* locatorPage(std::int64_t pageNumber) const;
  void putNewPage(Ref<RopePage> page);
  void putNewParent(std::int64_t pageId, const RopeParent& parent);
  RopeLocatorPage& locatorPageForWrite(std::int64_t pageNumber);
  void writeLocatorEntries(const RopeLeaf& leaf);
  Ref<RopeLeaf> makeLeaf(std::int64_t id, std::span<const ElementHandle> handles,
                         std::span<const std::int64_t> durations, std::vector<std::int64_t> adjustments,
                         std::vector<std::int64_t> effectStarts, std::vector<std::int64_t> effectEnds);
  // newLeaf from borrowed handles and durations (the leaf copies them).
  Ref<RopeLeaf> leafOf(std::span<const ElementHandle> handles, std::span<const std::int64_t> durations,
                       std::vector<std::int64_t> adjustments, std::vector<std::int64_t> effectStarts = {},
                       std::vector<std::int64_t> effectEnds = {});
  // The leaf the locator names for handle, checked to hold it at the entry's offset.
  [[nodiscard]] const RopeLeaf& locatedLeaf(ElementHandle handle, RopeLocation& location) const;
  RopeRoot replaceAt(const RopeRoot& root, std::int64_t index,
                     const std::function<Ref<RopeLeaf>(const RopeLeaf&, std::int64_t)>& rebuildLeaf);

  std::int64_t leafCapacity_;
  std::shared_ptr<RopeMetrics> metrics_;
  RopeState base_;
  std::int64_t firstNewId_;
  std::int64_t nextPageId_;
  std::vector<Ref<RopePage>> newPages_;  // by id - firstNewId_; ids are allocated in insertion order
  // newParents: records of pages built here by id - firstNewId_, and of base pages that got a new
  // parent here (shared subtrees under new branches), which are few.
  std::vector<std::optional<RopeParent>> newParentsOfNewPages_;
  std::unordered_map<std::int64_t, RopeParent> newParentsOfBasePages_;
  OrderedRoots<std::int64_t> attachedRoots_;
  OrderedRoots<std::int64_t> detachedRoots_;
  std::unordered_map<std::int64_t, DirtyLocator> dirtyLocatorPages_;
};

// Index of an id built by this editor in its by-id vectors; ids below firstNewId_ (and negative
// ones) wrap to values no vector reaches.
[[nodiscard]] constexpr std::uint64_t newIdIndex(std::int64_t id, std::int64_t firstNewId) noexcept {
  return static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(firstNewId);
}

inline const RopePage* RopeEditor::findPage(std::int64_t id) const {
  const std::uint64_t at = newIdIndex(id, firstNewId_);
  if (at < newPages_.size()) {
    if (const auto& page = newPages_[at]) return page.get();
  }
  if (id < 0) return nullptr;
  const auto* stored = base_.pages.find(id);
  return stored == nullptr ? nullptr : stored->get();
}

inline const RopeParent* RopeEditor::parentRecord(std::int64_t pageId) const {
  const std::uint64_t at = newIdIndex(pageId, firstNewId_);
  if (at < newParentsOfNewPages_.size()) {
    if (const auto& parent = newParentsOfNewPages_[at]) return &*parent;
  }
  // Base pages that got a new parent here are few; a reader has none and skips the probe.
  if (!newParentsOfBasePages_.empty()) [[unlikely]]
    return parentRecordOfBasePage(pageId);
  return pageId < 0 ? nullptr : base_.parents.find(pageId);
}

inline const RopeParent* RopeEditor::parentRecord(std::int64_t pageId,
                                                  PersistentRadix<RopeParent>::Cursor& baseParents) const {
  const std::uint64_t at = newIdIndex(pageId, firstNewId_);
  if (at < newParentsOfNewPages_.size()) {
    if (const auto& parent = newParentsOfNewPages_[at]) return &*parent;
  }
  if (!newParentsOfBasePages_.empty()) [[unlikely]]
    return parentRecordOfBasePage(pageId);
  return pageId < 0 ? nullptr : baseParents.find(pageId);
}

inline const RopeLocatorPage* RopeEditor::locatorPage(std::int64_t pageNumber) const {
  if (!dirtyLocatorPages_.empty()) {
    if (auto it = dirtyLocatorPages_.find(pageNumber); it != dirtyLocatorPages_.end()) return it->second.page.get();
  }
  const auto* stored = base_.locators.pages.find(pageNumber);
  return stored == nullptr ? nullptr : stored->get();
}

inline std::optional<RopeParent> RopeEditor::findParent(std::int64_t pageId) const {
  const RopeParent* parent = parentRecord(pageId);
  return parent == nullptr ? std::nullopt : std::optional<RopeParent>(*parent);
}

inline std::optional<RopeLocation> RopeEditor::findLocation(ElementHandle handle) const {
  if (handle.slot() < 0) return std::nullopt;
  const RopeLocatorPage* page = locatorPage(RopeLocatorPage::pageNumberOf(handle));
  if (page == nullptr) return std::nullopt;
  const std::int64_t entry = RopeLocatorPage::entryOf(handle);
  if (page->leafId(entry) < 0 || page->generation(entry) != RopeLocatorPage::storedGeneration(handle)) {
    return std::nullopt;
  }
  return RopeLocation{page->leafId(entry), page->offset(entry)};
}

}  // namespace velmor::timeline
