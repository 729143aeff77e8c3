#pragma once
// LayoutOrderSequence: the persistent semantic order of one stack, with its recorded history.
//
// Invariants: every body occurs at most once; pages are leaves of 1 to 128 bodies or branches of two
// pages whose heights differ by at most 1; every page counts its entries and its derived entries
// (kinds other than "element" and "reservation"). `locations` maps each body to its leaf and index
// (stale entries of removed bodies may remain; rankOf recognises them), `parents` maps each page id
// to its parent branch and offset. Pages, locations and parents are shared by identity between a
// sequence and every sequence derived from it; an edit copies only the leaves it splits and the
// branches along the paths it touches.
//
// Cost: length and semanticCount O(1); at, semanticAt and semanticPrefixCount one page per level
// plus one leaf; rankOf one ordered-map lookup plus one radix lookup per level; derivedInRange skips
// pages without derived entries. Leaves are never merged; heights stay logarithmic.
//
// History: an edit records a LayoutOrderChange whose base is the sequence it came from; editDepth
// counts the chain and lineage ties it together. Sequences are values: a copy is the same sequence
// (isIdenticalTo); identity() is shared only with a history-stripped copy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/layout/layout_identity.hpp>
#include <velmor_timeline/layout/layout_order_segment.hpp>
#include <velmor_timeline/layout/layout_types.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>

namespace velmor::timeline::layout {

// Optional work counters of order lookups and edits; no result depends on them.
struct LayoutOrderMetrics {
  std::int64_t steps = 0;
  std::int64_t createdPages = 0;
  std::int64_t copiedEntries = 0;
  std::int64_t parentWrites = 0;
  std::int64_t locationWrites = 0;
};

namespace order_detail {
// A leaf (entries, no children) or a branch (two children, no entries).
struct OrderPage : RefCounted {
  std::int64_t id = 0;
  std::int64_t length = 0;
  std::int64_t height = 1;
  std::int64_t derivedCount = 0;
  // A leaf's entries are located at base + position: a leaf cut at its front keeps its id and the
  // locations of the entries it keeps.
  std::int64_t base = 0;
  Ref<const OrderPage> left;
  Ref<const OrderPage> right;
  std::vector<LayoutBodyId> entries;
  [[nodiscard]] bool isLeaf() const noexcept { return !left; }
};
using PageRef = Ref<const OrderPage>;

struct OrderLocation {
  std::int64_t pageId = 0;
  std::int64_t index = 0;
  friend bool operator==(const OrderLocation&, const OrderLocation&) = default;
};

// The root's entry has no branch and offset 0.
struct OrderParent {
  PageRef branch;
  std::int64_t offset = 0;  // less the page's own base
  friend bool operator==(const OrderParent&, const OrderParent&) = default;
};
}  // namespace order_detail

// An immutable list of bodies that may read pages of a sequence lazily; pages never change, so
// every walk yields the same bodies in the same order.
class LayoutOrderBodies {
 public:
  struct Part {
    order_detail::PageRef page;  // a range start..end of this page, or the explicit ids
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<LayoutBodyId> ids;
  };

  LayoutOrderBodies() = default;
  explicit LayoutOrderBodies(std::vector<LayoutBodyId> ids);
  // Bodies listed in `excluded` are skipped by every walk.
  LayoutOrderBodies(std::vector<Part> parts, std::unordered_set<LayoutBodyId> excluded);

  void forEach(const std::function<void(const LayoutBodyId&)>& action) const;
  [[nodiscard]] std::vector<LayoutBodyId> toVector() const;
  [[nodiscard]] bool isEmpty() const;

 private:
  std::shared_ptr<const std::vector<Part>> parts_;
  std::shared_ptr<const std::unordered_set<LayoutBodyId>> excluded_;
};

struct LayoutOrderChange;
using LayoutOrderChangeRef = std::shared_ptr<const LayoutOrderChange>;

class LayoutOrderSequence {
 public:
  struct Data {
    order_detail::PageRef root;
    PersistentLayoutMap<LayoutBodyId, order_detail::OrderLocation> locations;
    PersistentRadix<order_detail::OrderParent> parents;
    LayoutOrderChangeRef change;
    std::int64_t editDepth = 0;
    LayoutIdentityToken lineage = LayoutIdentityToken::fresh();
    LayoutIdentityToken identity = LayoutIdentityToken::fresh();

    Data() = default;
    Data(const Data&) = default;
    Data& operator=(const Data&) = default;
    // Releases a long recorded history iteratively instead of one nested destructor per edit.
    ~Data();
  };

  class Iterator {
   public:
    using value_type = LayoutBodyId;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const order_detail::OrderPage* root);
    const LayoutBodyId& operator*() const noexcept { return leaf_->entries[static_cast<std::size_t>(index_)]; }
    const LayoutBodyId* operator->() const noexcept { return &**this; }
    // Inline: a walk of a stack's order takes one a body, the leaf's end alone a call.
    Iterator& operator++() {
      if (++index_ == leaf_->length) nextLeaf();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t) noexcept { return a.leaf_ == nullptr; }

   private:
    void nextLeaf();
    std::vector<const order_detail::OrderPage*> stack_;
    const order_detail::OrderPage* leaf_ = nullptr;
    std::int64_t index_ = 0;
  };

  // The empty sequence, without history.
  LayoutOrderSequence();
  // A new sequence without history; LayoutStructuralError "order contains duplicate bodies".
  [[nodiscard]] static LayoutOrderSequence of(const std::vector<LayoutBodyId>& bodies);
  // A sequence already: that same sequence, history included.
  [[nodiscard]] static const LayoutOrderSequence& of(const LayoutOrderSequence& sequence) noexcept { return sequence; }

  [[nodiscard]] std::int64_t length() const noexcept { return data_->root ? data_->root->length : 0; }
  [[nodiscard]] bool isEmpty() const noexcept { return !data_->root; }
  // The body of that rank; an index error outside 0..length-1.
  [[nodiscard]] const LayoutBodyId& at(std::int64_t index, LayoutOrderMetrics* metrics = nullptr) const;
  [[nodiscard]] const LayoutBodyId& operator[](std::int64_t index) const { return at(index); }
  [[nodiscard]] Iterator begin() const { return Iterator(data_->root.get()); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
  // The bodies of ranks start..end-1, read lazily; a range error outside the sequence.
  [[nodiscard]] LayoutOrderBodies getRange(std::int64_t start, std::int64_t end) const;
  // Rank of the body, -1 when absent.
  [[nodiscard]] std::int64_t rankOf(const LayoutBodyId& body, LayoutOrderMetrics* metrics = nullptr) const;
  [[nodiscard]] std::int64_t indexOf(const LayoutBodyId& body) const { return rankOf(body); }
  [[nodiscard]] bool contains(const LayoutBodyId& body) const { return rankOf(body) >= 0; }

  // Entries that are not derived: elements and reservations.
  [[nodiscard]] std::int64_t semanticCount() const noexcept {
    return data_->root ? data_->root->length - data_->root->derivedCount : 0;
  }
  // The element at position n counted over element entries.
  [[nodiscard]] const LayoutBodyId& semanticAt(std::int64_t n) const;
  // Semantic entries among ranks 0..end-1.
  [[nodiscard]] std::int64_t semanticPrefixCount(std::int64_t end) const;
  // The derived bodies among ranks start..end-1, in rank order.
  [[nodiscard]] std::vector<LayoutBodyId> derivedInRange(std::int64_t start, std::int64_t end) const;

  // Inserts the bodies before rank at; this same sequence for no bodies.
  [[nodiscard]] LayoutOrderSequence inserted(std::int64_t at, const std::vector<LayoutBodyId>& bodies) const;
  // Removes ranks start..end-1; this same sequence for an empty range.
  [[nodiscard]] LayoutOrderSequence erased(std::int64_t start, std::int64_t end,
                                           LayoutOrderMetrics* metrics = nullptr) const;

  // Cuts the bodies at the ranks out (strictly increasing) and puts them back, in their order, as one
  // block starting at rank target of the result; this same sequence when they already are there.
  [[nodiscard]] LayoutOrderSequence moveSparseRanks(const std::vector<std::int64_t>& ranks, std::int64_t target) const;
  // Writes bodies[i] at slots[i] (strictly increasing), the same bodies in other places; every other
  // rank keeps its body. This same sequence when no slot changes.
  [[nodiscard]] LayoutOrderSequence permutedSlots(const std::vector<std::int64_t>& slots,
                                                  const std::vector<LayoutBodyId>& bodies) const;
  // The slot refill; with allowMembershipChange the written bodies may replace the old ones.
  [[nodiscard]] LayoutOrderSequence refillSlotsInternal(const std::vector<std::int64_t>& slots,
                                                        const std::vector<LayoutBodyId>& bodies,
                                                        LayoutOrderMetrics* metrics, bool allowMembershipChange) const;

  [[nodiscard]] const LayoutOrderChangeRef& change() const noexcept { return data_->change; }
  [[nodiscard]] std::int64_t editDepth() const noexcept { return data_->editDepth; }
  [[nodiscard]] LayoutIdentityToken lineage() const noexcept { return data_->lineage; }
  [[nodiscard]] LayoutIdentityToken identity() const noexcept { return data_->identity; }
  // The very same sequence object (a stripped copy is another object with the same identity()).
  [[nodiscard]] bool isIdenticalTo(const LayoutOrderSequence& other) const noexcept { return data_ == other.data_; }

  // The change from older to this sequence, or null when recorded history cannot derive it.
  [[nodiscard]] LayoutOrderChangeRef changesSince(const LayoutOrderSequence& older) const;
  // Segments describing this sequence in terms of base.
  [[nodiscard]] std::vector<LayoutOrderSegment> recipeFrom(const LayoutOrderSequence& base) const;
  // The sequence the recipe describes over this base, sharing its pages, with its change.
  [[nodiscard]] LayoutOrderSequence reconciled(const std::vector<LayoutOrderSegment>& segments) const;

  [[nodiscard]] const Data& data() const noexcept { return *data_; }
  explicit LayoutOrderSequence(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}

 private:
  std::shared_ptr<const Data> data_;
};

// One change between a base sequence and a newer one. `base` is dropped in the copies scenes keep.
struct LayoutOrderChange {
  std::optional<LayoutOrderSequence> base;
  LayoutIdentityToken baseIdentity;
  std::vector<LayoutBodyId> inserted;
  LayoutOrderBodies removed;
  LayoutOrderBodies moved;

  // A copy that no longer keeps the base sequence alive.
  [[nodiscard]] LayoutOrderChangeRef withoutBase() const;
};

// The content of newer with one recorded change straight from older, the union of `changes`.
[[nodiscard]] LayoutOrderSequence composeLayoutOrderChangesInternal(const LayoutOrderSequence& older,
                                                                    const std::vector<LayoutOrderChangeRef>& changes,
                                                                    const LayoutOrderSequence& newer);
// A copy without its recorded change (same pages, indexes, depth, lineage and identity).
[[nodiscard]] LayoutOrderSequence stripLayoutOrderHistoryInternal(const LayoutOrderSequence& sequence);

// The order of one stack; `change` is set only by scene deltas (with its base dropped).
struct LayoutStackOrder {
  LayoutStackKey key;
  LayoutOrderSequence order;
  LayoutOrderChangeRef change;

  [[nodiscard]] bool isIdenticalTo(const LayoutStackOrder& other) const noexcept {
    return key == other.key && order.isIdenticalTo(other.order) && change == other.change;
  }
};

}  // namespace velmor::timeline::layout
