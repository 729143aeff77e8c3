#pragma once
// LayoutIntervalIndex: the solved bodies of one partition in two persistent treaps.
//
// The interval treap is keyed by (start, id) and carries maxEnd and maxFarDepth per subtree; the
// depth treap is keyed by (near depth, id) and carries minStart, maxEnd and maxFarDepth. Each entry
// also holds its placement's lane, so a viewport row needs no placement lookup. Both hold
// exactly the same bodies, and both take a body's priority from its identity alone, so the same
// body has the same priority in every version, wherever it lies, and in both treaps. Depths are local: distances
// from the stack's boundary, away from the primary storyline, before domain projection.
//
// Cost: query is O(log n + k) expected and allocates only the result; construction is O(n log n)
// for the sort, then O(n) bottom-up per treap; updated and withPlacement rebuild O(log n) nodes per
// treap and share the rest (an entry whose key stays is replaced along one path). A rectangle query never costs much
// more than one pass over the bodies: it counts, in O(log n), the bodies that can meet its time span and its depth
// span, and answers from the interval treap (then a sort by depth) when few can meet the time span, else from one pass
// over the depth-ordered scan list cut to the depth span. The scan list is built on the first query that takes it and
// kept with the depth treap's root, so panning over one version builds it once; rectangle queries allocate nothing
// beyond the caller's list once it and the scan list are grown. The body pointers a rectangle query hands out stay
// valid while any index sharing their nodes lives.
//
// A run moved by one delta (a ripple's later bodies) is held as a shift on a subtree: a node's
// children are stored relative to its shift and moved on read. left() and right() hand out the
// children moved (made once a node, on first read, and kept with it), so every node reached from a
// root holds its own values.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_solve_metrics.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>

namespace velmor::timeline::layout {

// The arguments of LayoutIntervalIndex::updated: take oldBody out, put newBody in at farDepth and
// lane (0 for a body not placed yet).
struct LayoutIntervalUpdate {
  std::optional<LayoutBody> oldBody = std::nullopt;
  std::optional<LayoutBody> newBody = std::nullopt;
  std::optional<std::int64_t> farDepth = std::nullopt;
  std::int64_t lane = 0;
};

// A move of bodies: their starts and ends by start, their depths by depth, their lanes by lane.
struct LayoutIndexShift {
  std::int64_t start = 0;
  std::int64_t depth = 0;
  std::int64_t lane = 0;

  [[nodiscard]] bool isNone() const noexcept { return start == 0 && depth == 0 && lane == 0; }
  friend bool operator==(const LayoutIndexShift&, const LayoutIndexShift&) = default;
};

// The shift a node's held children are moved by, and those children moved, made on first read.
template <class N>
struct LayoutIndexHeldShift {
  explicit LayoutIndexHeldShift(const LayoutIndexShift& shift) : by(shift) {}
  LayoutIndexHeldShift(const LayoutIndexHeldShift&) = delete;
  LayoutIndexHeldShift& operator=(const LayoutIndexHeldShift&) = delete;
  ~LayoutIndexHeldShift() { delete moved.load(std::memory_order_acquire); }
  LayoutIndexShift by;
  mutable std::atomic<const std::pair<Ref<const N>, Ref<const N>>*> moved{nullptr};
};

// How a rectangle query finds its bodies. Every plan gives the same list in the same order;
// automatic chooses between intervalTree and scan on counts alone, never on a clock.
enum class LayoutRectanglePlan : std::uint8_t { automatic, depthTree, intervalTree, scan };

// One body a rectangle query meets, with its local depths and its placement's lane.
struct LayoutRectangleHit {
  const LayoutBody* body;
  std::int64_t nearDepth;
  std::int64_t farDepth;
  std::int64_t lane;
};

class LayoutIntervalIndex {
 public:
  // One block holding the nodes of a treap built in one go; it is let go with its last node.
  struct Piece;
  struct IntervalNode : RefCounted {
    IntervalNode(const LayoutBody& b, std::int64_t far, std::int64_t placedLane, std::uint32_t p,
                 Ref<const IntervalNode> l, Ref<const IntervalNode> r);
    // A copy would carry the original's place in its piece.
    IntervalNode(const IntervalNode&) = delete;
    IntervalNode& operator=(const IntervalNode&) = delete;
    // from moved by by, sharing its children (the shift is added to theirs).
    IntervalNode(const IntervalNode& from, const LayoutIndexShift& by);
    ~IntervalNode();
    // The children as they lie, moved by shift().
    [[nodiscard]] const Ref<const IntervalNode>& left() const { return heldShift == nullptr ? heldLeft : movedLeft(); }
    [[nodiscard]] const Ref<const IntervalNode>& right() const {
      return heldShift == nullptr ? heldRight : movedRight();
    }
    [[nodiscard]] LayoutIndexShift shift() const noexcept { return heldShift ? heldShift->by : LayoutIndexShift{}; }
    [[nodiscard]] const Ref<const IntervalNode>& movedLeft() const;
    [[nodiscard]] const Ref<const IntervalNode>& movedRight() const;
    LayoutBody body;
    std::uint32_t priority;
    // One past the node's place in the piece it lies in; 0 for a node made alone. It fills the
    // room after priority.
    std::uint32_t pieceSlot = 0;
    std::int64_t size;
    std::int64_t maxEnd;
    std::int64_t maxDuration;
    std::int64_t farDepth;
    std::int64_t maxFarDepth;
    std::int64_t lane;
    // Owned; set only where the held children's values are to be moved on read.
    const LayoutIndexHeldShift<IntervalNode>* heldShift = nullptr;
    Ref<const IntervalNode> heldLeft;
    Ref<const IntervalNode> heldRight;
    static void* operator new(std::size_t size);
    static void operator delete(void* node) noexcept;
    static void operator delete(IntervalNode* node, std::destroying_delete_t) noexcept;
  };
  // The depth treap's bodies in key order, flat; made for a root on demand.
  struct ScanList;
  struct DepthNode : RefCounted {
    DepthNode(const LayoutBody& b, std::int64_t near, std::int64_t far, std::int64_t placedLane, std::uint32_t p,
              Ref<const DepthNode> l, Ref<const DepthNode> r);
    DepthNode(const DepthNode&) = delete;
    DepthNode& operator=(const DepthNode&) = delete;
    DepthNode(const DepthNode& from, const LayoutIndexShift& by);
    ~DepthNode();
    [[nodiscard]] const Ref<const DepthNode>& left() const { return heldShift == nullptr ? heldLeft : movedLeft(); }
    [[nodiscard]] const Ref<const DepthNode>& right() const { return heldShift == nullptr ? heldRight : movedRight(); }
    [[nodiscard]] LayoutIndexShift shift() const noexcept { return heldShift ? heldShift->by : LayoutIndexShift{}; }
    [[nodiscard]] const Ref<const DepthNode>& movedLeft() const;
    [[nodiscard]] const Ref<const DepthNode>& movedRight() const;
    LayoutBody body;
    std::int64_t nearDepth;
    std::int64_t farDepth;
    std::int64_t lane;
    std::uint32_t priority;
    // One past the node's place in the piece it lies in; 0 for a node made alone.
    std::uint32_t pieceSlot = 0;
    std::int64_t size;
    std::int64_t minStart;
    std::int64_t maxEnd;
    std::int64_t maxHeight;
    std::int64_t maxFarDepth;
    const LayoutIndexHeldShift<DepthNode>* heldShift = nullptr;
    Ref<const DepthNode> heldLeft;
    Ref<const DepthNode> heldRight;
    // Set once, by the first scan query whose index has this node as its root.
    mutable std::atomic<const ScanList*> scan{nullptr};
    static void* operator new(std::size_t size);
    static void operator delete(void* node) noexcept;
    static void operator delete(DepthNode* node, std::destroying_delete_t) noexcept;
  };

  LayoutIntervalIndex() noexcept = default;
  // The index of one partition: every identity needs a body and an unprojected placement.
  LayoutIntervalIndex(const std::vector<LayoutBodyId>& ids, const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies,
                      const PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>& placements,
                      const LayoutStackPolicy& stackPolicy);

  // The same index from each body with its unprojected placement in hand, no lookups.
  LayoutIntervalIndex(const std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& entries,
                      const LayoutStackPolicy& stackPolicy);

  // Identities of the bodies meeting [start, end), in (start, id) order.
  [[nodiscard]] std::vector<LayoutBodyId> query(std::int64_t start, std::int64_t end) const;
  // The same bodies' entries (body, far depth, lane), appended to output after clearing it; they
  // stay valid while any index sharing them lives.
  void queryEntriesInto(std::int64_t start, std::int64_t end, std::vector<const IntervalNode*>& output) const;
  // Clears output and appends the bodies meeting [start, end) whose depth interval meets the open
  // interval (nearLimit, farLimit), in (near depth, id) order. A rejected call leaves output alone.
  void queryRectangleInto(std::int64_t start, std::int64_t end, double nearLimit, double farLimit,
                          std::vector<LayoutRectangleHit>& output,
                          LayoutRectanglePlan plan = LayoutRectanglePlan::automatic) const;
  // The same bodies without their depths.
  void queryRectangleBodiesInto(std::int64_t start, std::int64_t end, double nearLimit, double farLimit,
                                std::vector<const LayoutBody*>& output,
                                LayoutRectanglePlan plan = LayoutRectanglePlan::automatic) const;
  // The plan automatic takes for a valid rectangle: intervalTree or scan.
  [[nodiscard]] LayoutRectanglePlan automaticPlan(std::int64_t start, std::int64_t end, double nearLimit,
                                                  double farLimit) const noexcept;
  [[nodiscard]] std::int64_t length() const noexcept { return intervalRoot_ ? intervalRoot_->size : 0; }
  // The index with oldBody taken out (with the geometry the index holds for it) and newBody put in.
  [[nodiscard]] LayoutIntervalIndex updated(const LayoutIntervalUpdate& update) const;
  // The index updated by each in turn. Many replacements of held bodies by bodies of the same
  // identities (a ripple's translations) rebuild both treaps in bulk instead.
  [[nodiscard]] LayoutIntervalIndex updatedAll(const std::vector<LayoutIntervalUpdate>& updates) const;
  // The index with a held body's far depth and lane changed; this same index when both are unchanged.
  [[nodiscard]] LayoutIntervalIndex withPlacement(const LayoutBody& body, std::int64_t farDepth, std::int64_t lane,
                                                  LayoutSolveMetrics* metrics = nullptr) const;
  // The index with every body starting at or after from moved by by. Where the run keeps its place
  // in both orders it is held as one shift, O(log n); otherwise each of its entries is moved.
  [[nodiscard]] LayoutIntervalIndex shifted(std::int64_t from, const LayoutIndexShift& by) const;
  // shifted where the run is held as one shift; none where its entries would be moved one by one.
  [[nodiscard]] std::optional<LayoutIntervalIndex> shiftedAsOne(std::int64_t from, const LayoutIndexShift& by) const;
  // The index of entries (the partition solved afresh) taking from this one the run of entries held
  // before and after them unchanged or moved by one delta: the same index as built from entries.
  // The index of head (bodies solved afresh, with their unprojected placements) followed by this
  // index's last count entries, those starting at or after from, moved by by: O(log n) plus head.
  // None where those are not count entries, or head and the moved run do not keep apart in both orders.
  [[nodiscard]] std::optional<LayoutIntervalIndex> withShiftedRun(
      const std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& head, std::int64_t from,
      std::int64_t count, const LayoutIndexShift& by, const LayoutStackPolicy& stackPolicy) const;
  [[nodiscard]] LayoutIntervalIndex rebuiltFrom(
      const std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& entries,
      const LayoutStackPolicy& stackPolicy) const;

  [[nodiscard]] bool isEmpty() const noexcept { return !intervalRoot_; }
  [[nodiscard]] bool isIdenticalTo(const LayoutIntervalIndex& other) const noexcept {
    return intervalRoot_ == other.intervalRoot_ && depthRoot_ == other.depthRoot_;
  }
  [[nodiscard]] const IntervalNode* intervalRoot() const noexcept { return intervalRoot_.get(); }
  [[nodiscard]] const DepthNode* depthRoot() const noexcept { return depthRoot_.get(); }

 private:
  LayoutIntervalIndex(Ref<const IntervalNode> intervals, Ref<const DepthNode> depths, bool holdsShifts)
      : intervalRoot_(std::move(intervals)), depthRoot_(std::move(depths)), holdsShifts_(holdsShifts) {}
  // Roots made from this index's nodes, which hold shifts where this index's may.
  [[nodiscard]] LayoutIntervalIndex alike(Ref<const IntervalNode> intervals, Ref<const DepthNode> depths) const {
    return {std::move(intervals), std::move(depths), holdsShifts_};
  }

  Ref<const IntervalNode> intervalRoot_;
  Ref<const DepthNode> depthRoot_;
  // Whether any node may hold a shift: where none does, queries read the held children directly.
  bool holdsShifts_ = false;
};

namespace detail {
// Sorts [first, last) by less, which must be a strict order of distinct elements. Bodies mostly come
// in their solve order, which follows identity and time in long stretches: the ascending runs are
// merged pairwise, O(n log runs), so a list of a few runs costs a few passes. Past one run in
// sixteen elements an ordinary sort is cheaper.
template <class It, class Less>
void sortAscendingRuns(It first, It last, const Less& less) {
  const auto n = last - first;
  if (n < 2) return;
  std::vector<It> bounds{first};
  for (It i = first + 1; i != last; ++i) {
    if (less(*i, *(i - 1))) bounds.push_back(i);
  }
  if (bounds.size() == 1) return;
  if (static_cast<std::ptrdiff_t>(bounds.size()) > n / 16 + 1) {
    std::sort(first, last, less);
    return;
  }
  bounds.push_back(last);
  std::vector<It> merged;
  while (bounds.size() > 2) {
    merged.clear();
    std::size_t k = 0;
    for (; k + 2 < bounds.size(); k += 2) {
      std::inplace_merge(bounds[k], bounds[k + 1], bounds[k + 2], less);
      merged.push_back(bounds[k]);
    }
    // An odd run out waits for the next pass.
    if (k + 1 < bounds.size()) merged.push_back(bounds[k]);
    merged.push_back(last);
    bounds.swap(merged);
  }
}
}  // namespace detail

}  // namespace velmor::timeline::layout
