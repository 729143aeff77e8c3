/*
 * Builds the pages of a rope and the totals each page carries, which let a search skip whole
 * subtrees. A leaf's totals come from leafAggregates, which runs one cut through the members; a
 * branch's come from its two children, with the right child's time bounds shifted by the left
 * child's span. RopeLeaf::make must pass the arrays through leafAggregates before it fills the
 * block, because the fill reads the first adjustment untested. Sums of spans and times are checked
 * and end in throwAggregateOverflow when they overflow.
 */
#include <velmor_timeline/engine/rope_page.hpp>

#include <atomic>
#include <memory>
#include <new>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

constexpr const char* kAggregateOverflow = "signed 64-bit tick aggregate overflow";

// Relaxed order is enough, as the counter only has to give distinct values and orders no other
// memory.
std::uint64_t nextSerial() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Folds one more value into a min/max pair; the first value sets both.
void widen(bool& seen, std::int64_t& low, std::int64_t& high, std::int64_t lowValue, std::int64_t highValue) {
  if (!seen) {
    low = lowValue;
    high = highValue;
    seen = true;
    return;
  }
  low = std::min(low, lowValue);
  high = std::max(high, highValue);
}

// The branch rule for a category present in one or both children (c is the left span).
void combineBounds(bool inLeft, bool inRight, std::int64_t c, std::int64_t leftLow, std::int64_t leftHigh,
                   std::int64_t rightLow, std::int64_t rightHigh, std::int64_t& low, std::int64_t& high) {
  // With neither side present the bounds are a plain 0, so readers must look at the flag or the
  // count first. With c = 20, left bounds of 3 to 5 and right bounds of -4 to 0, the right pair
  // becomes 16 to 20 and the result is 3 to 20.
  if (!inLeft && !inRight) {
    low = 0;
    high = 0;
  } else if (!inRight) {
    low = leftLow;
    high = leftHigh;
  } else {
    const std::int64_t shiftedLow = checked::add_or_throw(c, rightLow, throwAggregateOverflow);
    const std::int64_t shiftedHigh = checked::add_or_throw(c, rightHigh, throwAggregateOverflow);
    low = inLeft ? std::min(leftLow, shiftedLow) : shiftedLow;
    high = inLeft ? std::max(leftHigh, shiftedHigh) : shiftedHigh;
  }
}

}  // namespace

void throwAggregateOverflow() { throw RangeFailure(kAggregateOverflow); }

// Runs once over the members, with cut as the sum of duration less overlap so far; the time bounds
// are relative to the leaf's first cut. Durations 10 and 10 with overlaps 0 and 4 give starts 0
// and 6, ends 10 and 16, a span of 16 and a raw span of 20.
RopeAggregates detail::leafAggregates(std::span<const std::int64_t> durations,
                                      std::span<const std::int64_t> adjustments,
                                      std::span<const std::int64_t> effectStarts,
                                      std::span<const std::int64_t> effectEnds) {
  const std::size_t n = durations.size();
  const bool startsPresent = !effectStarts.empty();
  const bool endsPresent = !effectEnds.empty();
  if (n == 0 || adjustments.size() != n || (startsPresent && effectStarts.size() != n) ||
      (endsPresent && effectEnds.size() != n)) {
    throw ArgumentFailure("rope leaf arrays must have the same non-zero length");
  }
  RopeAggregates a;
  std::int64_t cut = 0;
  bool memberSeen = false;
  bool effectSeen = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t adjustment = adjustments[i];
    if (adjustment < -1) throw ArgumentFailure("invalid transition encoding");
    const std::int64_t overlap = overlapOf(adjustment);
    const std::int64_t duration = durations[i];
    const std::int64_t start = checked::sub_or_throw(cut, overlap, throwAggregateOverflow);
    const std::int64_t end = checked::add_or_throw(start, duration, throwAggregateOverflow);
    widen(memberSeen, a.minimumMemberStart, a.maximumMemberEnd, start, end);
    // Duration 2 and overlap 5 at cut 10 record the interval 5 to 10, and the cut then falls back
    // to 7. The flag doubles as the marker for the first value.
    if (duration < overlap) {
      widen(a.hasOverlapOverhang, a.minimumOverlapOverhangStart, a.maximumOverlapOverhangEnd, start, cut);
    }
    if (adjustment != 0) {
      if (!startsPresent || !endsPresent) throw ArgumentFailure("transition effect bounds are missing");
      if (effectStarts[i] >= effectEnds[i]) throw ArgumentFailure("transition effect bounds must be non-empty");
      widen(effectSeen, a.minimumEffectStart, a.maximumEffectEnd,
            checked::add_or_throw(cut, effectStarts[i], throwAggregateOverflow),
            checked::add_or_throw(cut, effectEnds[i], throwAggregateOverflow));
      ++a.transitionCount;
    }
    a.rawSpan = checked::add_or_throw(a.rawSpan, duration, throwAggregateOverflow);
    cut = checked::add_or_throw(cut, checked::sub_or_throw(duration, overlap, throwAggregateOverflow),
                                throwAggregateOverflow);
  }
  a.span = cut;
  return a;
}

// An adjustment of 4 gets the effect [-4, 0) relative to its cut, and one of -1 gets [0, 1) from
// the function below; both pass the non-empty test in leafAggregates. Members without a transition
// keep [0, 0), which that test does not look at.
std::vector<std::int64_t> detail::defaultTransitionEffectStarts(std::span<const std::int64_t> adjustments) {
  std::vector<std::int64_t> starts(adjustments.size(), 0);
  for (std::size_t i = 0; i < adjustments.size(); ++i) {
    if (adjustments[i] > 0) starts[i] = -adjustments[i];
  }
  return starts;
}

std::vector<std::int64_t> detail::defaultTransitionEffectEnds(std::span<const std::int64_t> adjustments) {
  std::vector<std::int64_t> ends(adjustments.size(), 0);
  for (std::size_t i = 0; i < adjustments.size(); ++i) {
    if (adjustments[i] == -1) ends[i] = 1;
  }
  return ends;
}

// Pages built with the same id still get different serials, which sets a rebuilt page apart from
// the one before it.
RopePage::RopePage(bool leaf, std::int64_t id, std::int64_t count, std::int64_t height, std::int64_t leadingOverlap,
                   const RopeAggregates& aggregates) noexcept
    : leaf_(leaf),
      id_(id),
      serial_(nextSerial()),
      count_(count),
      height_(height),
      leadingOverlap_(leadingOverlap),
      aggregates_(aggregates) {}

// Only the adjustments and effect bounds are taken over; make copies the handles and durations
// into the leaf's own block.
Ref<RopeLeaf> RopeLeaf::takeOwnership(std::int64_t id, std::vector<ElementHandle> handles,
                                      std::vector<std::int64_t> durations, std::vector<std::int64_t> adjustments,
                                      std::vector<std::int64_t> effectStarts, std::vector<std::int64_t> effectEnds) {
  return make(id, handles, durations, std::move(adjustments), std::move(effectStarts), std::move(effectEnds));
}

namespace {

// Fills a leaf's block behind its fields: handles, member starts, durations. The starts are the
// same checked sums that the aggregates have just passed, so they cannot fail here.
void fillLeafArrays(std::byte* arrays, std::span<const ElementHandle> handles, std::span<const std::int64_t> durations,
                    std::span<const std::int64_t> adjustments) {
  const std::size_t n = handles.size();
  auto* handleSlots = reinterpret_cast<ElementHandle*>(arrays);
  std::uninitialized_copy(handles.begin(), handles.end(), handleSlots);
  auto* startSlots = reinterpret_cast<std::int64_t*>(handleSlots + n);
  std::int64_t start = -overlapOf(adjustments[0]);
  for (std::size_t j = 0; j < n; ++j) {
    startSlots[j] = start;
    if (j + 1 < n)
      start = checked::sub_or_throw(checked::add_or_throw(start, durations[j], throwAggregateOverflow),
                                    overlapOf(adjustments[j + 1]), throwAggregateOverflow);
  }
  std::uninitialized_copy(durations.begin(), durations.end(), startSlots + n);
}

}  // namespace

Ref<RopeLeaf> RopeLeaf::make(std::int64_t id, std::span<const ElementHandle> handles,
                             std::span<const std::int64_t> durations, std::vector<std::int64_t> adjustments,
                             std::vector<std::int64_t> effectStarts, std::vector<std::int64_t> effectEnds) {
  const bool anyTransition = std::any_of(adjustments.begin(), adjustments.end(), [](auto a) { return a != 0; });
  // Without a transition the effect arrays are dropped, even when the caller passed some; with
  // one, whichever array is empty is filled in, so that leafAggregates finds both.
  if (!anyTransition) {
    effectStarts.clear();
    effectEnds.clear();
  } else {
    if (effectStarts.empty()) effectStarts = detail::defaultTransitionEffectStarts(adjustments);
    if (effectEnds.empty()) effectEnds = detail::defaultTransitionEffectEnds(adjustments);
  }
  // leafAggregates is not given the handles, so their count is compared here.
  if (handles.size() != durations.size()) throw ArgumentFailure("rope leaf arrays must have the same non-zero length");
  const RopeAggregates aggregates = detail::leafAggregates(durations, adjustments, effectStarts, effectEnds);
  // Each member takes one handle and two 64-bit values, its start and its duration. A size that
  // overflows is reported as an allocation failure.
  const auto arrays =
      checked::mul(std::uint64_t{handles.size()}, std::uint64_t{sizeof(ElementHandle) + 2 * sizeof(std::int64_t)});
  const auto bytes = arrays ? checked::add(*arrays, std::uint64_t{sizeof(RopeLeaf)}) : arrays;
  if (!bytes) throw std::bad_alloc();
  auto* memory = static_cast<std::byte*>(::operator new(*bytes));
  try {
    fillLeafArrays(memory + sizeof(RopeLeaf), handles, durations, adjustments);
  } catch (...) {
    ::operator delete(memory);
    throw;
  }
  // The leaf is constructed in front of the arrays already written. Its constructor is noexcept,
  // so the block cannot be lost once the catch above is passed.
  return Ref<RopeLeaf>(new (memory) RopeLeaf(id, static_cast<std::int64_t>(handles.size()), std::move(adjustments),
                                             std::move(effectStarts), std::move(effectEnds), aggregates));
}

// The arrays follow one another in the leaf's block without padding.
static_assert(sizeof(ElementHandle) % alignof(std::int64_t) == 0 && alignof(RopeLeaf) >= alignof(std::int64_t));

// The base class is initialised first, so adjustments.front() is read before the vector is moved
// into its member.
RopeLeaf::RopeLeaf(std::int64_t id, std::int64_t count, std::vector<std::int64_t> adjustments,
                   std::vector<std::int64_t> effectStarts, std::vector<std::int64_t> effectEnds,
                   const RopeAggregates& aggregates) noexcept
    : RopePage(true, id, count, 1, overlapOf(adjustments.front()), aggregates),
      adjustments_(std::move(adjustments)),
      effectStarts_(std::move(effectStarts)),
      effectEnds_(std::move(effectEnds)) {}

// Both children must be non-null. The totals are worked out through l and r before the children
// are handed over, and an overflow throws before any branch exists.
Ref<RopeBranch> RopeBranch::make(std::int64_t id, Ref<RopePage> left, Ref<RopePage> right) {
  const RopePage& l = *left;
  const RopePage& r = *right;
  const std::int64_t c = l.span();
  RopeAggregates a;
  a.transitionCount = l.transitionCount() + r.transitionCount();
  a.span = checked::add_or_throw(c, r.span(), throwAggregateOverflow);
  a.rawSpan = checked::add_or_throw(l.rawSpan(), r.rawSpan(), throwAggregateOverflow);
  a.minimumMemberStart =
      std::min(l.minimumMemberStart(), checked::add_or_throw(c, r.minimumMemberStart(), throwAggregateOverflow));
  a.maximumMemberEnd =
      std::max(l.maximumMemberEnd(), checked::add_or_throw(c, r.maximumMemberEnd(), throwAggregateOverflow));
  a.hasOverlapOverhang = l.hasOverlapOverhang() || r.hasOverlapOverhang();
  combineBounds(l.hasOverlapOverhang(), r.hasOverlapOverhang(), c, l.minimumOverlapOverhangStart(),
                l.maximumOverlapOverhangEnd(), r.minimumOverlapOverhangStart(), r.maximumOverlapOverhangEnd(),
                a.minimumOverlapOverhangStart, a.maximumOverlapOverhangEnd);
  combineBounds(l.transitionCount() > 0, r.transitionCount() > 0, c, l.minimumEffectStart(), l.maximumEffectEnd(),
                r.minimumEffectStart(), r.maximumEffectEnd(), a.minimumEffectStart, a.maximumEffectEnd);
  return Ref<RopeBranch>(new RopeBranch(id, std::move(left), std::move(right), a));
}

// left is read for the base, the count and the span before it is moved. Members are initialised in
// the order of their declaration, so leftCount_ and leftSpan_ must be declared before left_.
RopeBranch::RopeBranch(std::int64_t id, Ref<RopePage> left, Ref<RopePage> right,
                       const RopeAggregates& aggregates) noexcept
    : RopePage(false, id, left->count() + right->count(), std::max(left->height(), right->height()) + 1,
               left->leadingOverlap(), aggregates),
      leftCount_(left->count()),
      leftSpan_(left->span()),
      left_(std::move(left)),
      right_(std::move(right)) {}

}  // namespace velmor::timeline
