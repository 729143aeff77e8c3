#pragma once
// Pages of the storyline rope: immutable leaves and binary branches carrying the aggregates that
// range queries prune on.
//
// Invariants:
// - A page never changes after it is built; every version and editor that reaches it shares it.
// - Positions are relative to the page's base, the cut before its first member (0).
// - A leaf holds n >= 1 members as parallel arrays (structure of arrays). Handles, durations and
//   the members' starts live in the leaf's own allocation, behind its fields; adjustments and
//   effect bounds in vectors. Its two effect arrays are absent (empty) exactly when every
//   adjustment of the leaf is 0.
// - A branch always has both children; there are no back-pointers, upward navigation goes through
//   the parent records of a RopeState.
// - Pages are compared by identity (pointer, or the never-reused serial), never by id: two editors
//   opened on one state allocate the same ids for different pages.
//
// Coordinates: overlap = max(adjustment, 0); member i starts at its cut minus its overlap and ends
// at start + duration, which is the cut before member i + 1. The raw prefix ignores overlaps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/ref.hpp>

namespace velmor::timeline {

// The aggregates a page carries besides its id, count, height and leading overlap.
struct RopeAggregates {
  std::int64_t span = 0;
  std::int64_t rawSpan = 0;
  std::int64_t transitionCount = 0;
  std::int64_t minimumMemberStart = 0;
  std::int64_t maximumMemberEnd = 0;
  bool hasOverlapOverhang = false;
  std::int64_t minimumOverlapOverhangStart = 0;
  std::int64_t maximumOverlapOverhangEnd = 0;
  std::int64_t minimumEffectStart = 0;
  std::int64_t maximumEffectEnd = 0;

  friend bool operator==(const RopeAggregates&, const RopeAggregates&) = default;
};

// Range failure "signed 64-bit tick aggregate overflow": how aggregate sums fail
// (checked::add_or_throw / sub_or_throw).
[[noreturn]] void throwAggregateOverflow();

[[nodiscard]] constexpr std::int64_t overlapOf(std::int64_t adjustment) noexcept {
  return adjustment > 0 ? adjustment : 0;
}

namespace detail {
// Aggregates of one leaf's arrays; an empty effect span stands for an absent list. Argument
// failures for unequal or empty arrays, adjustments below -1 and missing or empty effect windows.
[[nodiscard]] RopeAggregates leafAggregates(std::span<const std::int64_t> durations,
                                            std::span<const std::int64_t> adjustments,
                                            std::span<const std::int64_t> effectStarts,
                                            std::span<const std::int64_t> effectEnds);

// Default effect window bounds: [-k, 0) for an overlap of k, [0, 1) for a transition without overlap.
[[nodiscard]] std::vector<std::int64_t> defaultTransitionEffectStarts(std::span<const std::int64_t> adjustments);
[[nodiscard]] std::vector<std::int64_t> defaultTransitionEffectEnds(std::span<const std::int64_t> adjustments);
}  // namespace detail

class RopePage : public RefCounted {
 public:
  RopePage(const RopePage&) = delete;
  RopePage& operator=(const RopePage&) = delete;
  virtual ~RopePage() = default;

  [[nodiscard]] bool isLeaf() const noexcept { return leaf_; }
  [[nodiscard]] std::int64_t id() const noexcept { return id_; }
  // Process-wide, never reused: tells apart pages that share an id.
  [[nodiscard]] std::uint64_t serial() const noexcept { return serial_; }
  [[nodiscard]] std::int64_t count() const noexcept { return count_; }
  [[nodiscard]] std::int64_t height() const noexcept { return height_; }
  [[nodiscard]] std::int64_t leadingOverlap() const noexcept { return leadingOverlap_; }
  [[nodiscard]] const RopeAggregates& aggregates() const noexcept { return aggregates_; }
  [[nodiscard]] std::int64_t span() const noexcept { return aggregates_.span; }
  [[nodiscard]] std::int64_t rawSpan() const noexcept { return aggregates_.rawSpan; }
  [[nodiscard]] std::int64_t transitionCount() const noexcept { return aggregates_.transitionCount; }
  [[nodiscard]] std::int64_t minimumMemberStart() const noexcept { return aggregates_.minimumMemberStart; }
  [[nodiscard]] std::int64_t maximumMemberEnd() const noexcept { return aggregates_.maximumMemberEnd; }
  [[nodiscard]] bool hasOverlapOverhang() const noexcept { return aggregates_.hasOverlapOverhang; }
  [[nodiscard]] std::int64_t minimumOverlapOverhangStart() const noexcept {
    return aggregates_.minimumOverlapOverhangStart;
  }
  [[nodiscard]] std::int64_t maximumOverlapOverhangEnd() const noexcept {
    return aggregates_.maximumOverlapOverhangEnd;
  }
  [[nodiscard]] std::int64_t minimumEffectStart() const noexcept { return aggregates_.minimumEffectStart; }
  [[nodiscard]] std::int64_t maximumEffectEnd() const noexcept { return aggregates_.maximumEffectEnd; }

 protected:
  RopePage(bool leaf, std::int64_t id, std::int64_t count, std::int64_t height, std::int64_t leadingOverlap,
           const RopeAggregates& aggregates) noexcept;

 private:
  bool leaf_;
  std::int64_t id_;
  std::uint64_t serial_;
  std::int64_t count_;
  std::int64_t height_;
  std::int64_t leadingOverlap_;
  RopeAggregates aggregates_;
};

using RopeRoot = Ref<RopePage>;

class RopeLeaf final : public RopePage {
 public:
  // Handles and durations are copied into the leaf's own block, right behind its fields, with the
  // start of every member, so a lookup reaches them without following another pointer; the
  // adjustment and effect arrays are kept without copying. Effect arrays are dropped when no adjustment is non-zero and
  // filled with the defaults when missing (empty) otherwise.
  [[nodiscard]] static Ref<RopeLeaf> takeOwnership(std::int64_t id, std::vector<ElementHandle> handles,
                                                   std::vector<std::int64_t> durations,
                                                   std::vector<std::int64_t> adjustments,
                                                   std::vector<std::int64_t> effectStarts = {},
                                                   std::vector<std::int64_t> effectEnds = {});
  // The same from borrowed handles and durations.
  [[nodiscard]] static Ref<RopeLeaf> make(std::int64_t id, std::span<const ElementHandle> handles,
                                          std::span<const std::int64_t> durations,
                                          std::vector<std::int64_t> adjustments,
                                          std::vector<std::int64_t> effectStarts = {},
                                          std::vector<std::int64_t> effectEnds = {});
  // Frees the block make allocated (the deleting destructor finds this one).
  static void operator delete(void* p) noexcept { ::operator delete(p); }

  [[nodiscard]] std::span<const ElementHandle> handles() const noexcept {
    return {handleData(), static_cast<std::size_t>(count())};
  }
  [[nodiscard]] std::span<const std::int64_t> durations() const noexcept {
    return {durationData(), static_cast<std::size_t>(count())};
  }
  // memberStart of every member.
  [[nodiscard]] std::span<const std::int64_t> memberStarts() const noexcept {
    return {startData(), static_cast<std::size_t>(count())};
  }
  [[nodiscard]] const std::vector<std::int64_t>& transitionAdjustments() const noexcept { return adjustments_; }
  // Empty exactly when the leaf has no transition.
  [[nodiscard]] bool hasEffectBounds() const noexcept { return !effectStarts_.empty(); }
  [[nodiscard]] const std::vector<std::int64_t>& effectStarts() const noexcept { return effectStarts_; }
  [[nodiscard]] const std::vector<std::int64_t>& effectEnds() const noexcept { return effectEnds_; }

  [[nodiscard]] ElementHandle handle(std::int64_t i) const noexcept { return handleData()[i]; }
  [[nodiscard]] std::int64_t duration(std::int64_t i) const noexcept { return durationData()[i]; }
  [[nodiscard]] std::int64_t adjustment(std::int64_t i) const noexcept {
    return adjustments_[static_cast<std::size_t>(i)];
  }
  [[nodiscard]] std::int64_t overlap(std::int64_t i) const noexcept { return overlapOf(adjustment(i)); }
  // Start of member i relative to the leaf's base. Kept from the build, where every start was
  // computed with checked sums, so reading one cannot overflow.
  [[nodiscard]] std::int64_t memberStart(std::int64_t i) const noexcept { return startData()[i]; }

 private:
  // The arrays behind the fields are already in place.
  RopeLeaf(std::int64_t id, std::int64_t count, std::vector<std::int64_t> adjustments,
           std::vector<std::int64_t> effectStarts, std::vector<std::int64_t> effectEnds,
           const RopeAggregates& aggregates) noexcept;

  // The block: this object, then count() handles, count() member starts and count() durations.
  // The handles come first: their address does not depend on the count, so locate's check of the
  // handle need not wait for the leaf's fields to arrive.
  [[nodiscard]] const ElementHandle* handleData() const noexcept {
    return std::launder(
        reinterpret_cast<const ElementHandle*>(reinterpret_cast<const std::byte*>(this) + sizeof(RopeLeaf)));
  }
  [[nodiscard]] const std::int64_t* startData() const noexcept {
    return std::launder(reinterpret_cast<const std::int64_t*>(handleData() + count()));
  }
  [[nodiscard]] const std::int64_t* durationData() const noexcept { return startData() + count(); }

  std::vector<std::int64_t> adjustments_;
  std::vector<std::int64_t> effectStarts_;
  std::vector<std::int64_t> effectEnds_;
};

class RopeBranch final : public RopePage {
 public:
  // Both children must be present; the aggregates are combined with checked sums.
  [[nodiscard]] static Ref<RopeBranch> make(std::int64_t id, Ref<RopePage> left, Ref<RopePage> right);

  [[nodiscard]] const Ref<RopePage>& left() const noexcept { return left_; }
  [[nodiscard]] const Ref<RopePage>& right() const noexcept { return right_; }
  // The left child's count and span, kept here so that walks up the tree need not open it.
  [[nodiscard]] std::int64_t leftCount() const noexcept { return leftCount_; }
  [[nodiscard]] std::int64_t leftSpan() const noexcept { return leftSpan_; }

 private:
  RopeBranch(std::int64_t id, Ref<RopePage> left, Ref<RopePage> right, const RopeAggregates& aggregates) noexcept;

  std::int64_t leftCount_;
  std::int64_t leftSpan_;
  Ref<RopePage> left_;
  Ref<RopePage> right_;
};

[[nodiscard]] inline const RopeLeaf& asLeaf(const RopePage& page) noexcept {
  return static_cast<const RopeLeaf&>(page);
}
[[nodiscard]] inline const RopeBranch& asBranch(const RopePage& page) noexcept {
  return static_cast<const RopeBranch&>(page);
}

// Where a page hangs: its parent branch and side (parentId, isRight), or a root record (parentId
// -1) with the attached storyline's packed key (storylineKey; -1 for a detached root and for
// children). A right child's record also carries its left sibling's count and span: the parent
// branch is immutable, so they never go stale, and a walk up reads no pages.
//
// Packed into 24 bytes, since freeze copies these records by the thousand: one link (the parent
// id, or -2 - storylineKey for a root) and the sibling's count, which is above 0 exactly for a
// right child.
class RopeParent {
 public:
  // The shared record of a detached root.
  [[nodiscard]] static constexpr RopeParent detached() noexcept { return RopeParent(-1, 0, 0); }
  [[nodiscard]] static constexpr RopeParent rootOf(std::int64_t storylineKey) noexcept {
    return RopeParent(-2 - storylineKey, 0, 0);
  }
  [[nodiscard]] static constexpr RopeParent leftChildOf(std::int64_t branchId) noexcept {
    return RopeParent(branchId, 0, 0);
  }
  [[nodiscard]] static RopeParent rightChildOf(const RopeBranch& branch) noexcept {
    return RopeParent(branch.id(), branch.leftCount(), branch.leftSpan());
  }

  [[nodiscard]] constexpr bool isRoot() const noexcept { return link_ < 0; }
  // -1 for a root.
  [[nodiscard]] constexpr std::int64_t parentId() const noexcept { return link_ < 0 ? -1 : link_; }
  [[nodiscard]] constexpr bool isRight() const noexcept { return leftCount_ > 0; }
  [[nodiscard]] constexpr std::int64_t storylineKey() const noexcept { return link_ < 0 ? -2 - link_ : -1; }
  // The left sibling's count and span for a right child, 0 otherwise.
  [[nodiscard]] constexpr std::int64_t leftCount() const noexcept { return leftCount_; }
  [[nodiscard]] constexpr std::int64_t leftSpan() const noexcept { return leftSpan_; }

  friend constexpr bool operator==(const RopeParent&, const RopeParent&) noexcept = default;

 private:
  constexpr RopeParent(std::int64_t link, std::int64_t leftCount, std::int64_t leftSpan) noexcept
      : link_(link), leftCount_(leftCount), leftSpan_(leftSpan) {}

  std::int64_t link_;
  std::int64_t leftCount_;
  std::int64_t leftSpan_;
};

}  // namespace velmor::timeline
