#include <velmor_timeline/engine/rope_page.hpp>

#include <velmor_timeline/model/failures.hpp>

#include <atomic>

namespace velmor::timeline {

namespace {

constexpr const char* kAggregateOverflow = "signed 64-bit tick aggregate overflow";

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
  if (!inLeft && !inRight) {
    low = 0;
    high = 0;
  } else if (!inRight) {
    low = leftLow;
    high = leftHigh;
  } else {
    const std::int64_t shiftedLow = _checkedAdd(c, rightLow);
    const std::int64_t shiftedHigh = _checkedAdd(c, rightHigh);
    low = inLeft ? std::min(leftLow, shiftedLow) : shiftedLow;
    high = inLeft ? std::max(leftHigh, shiftedHigh) : shiftedHigh;
  }
}

}  // namespace

void throwAggregateOverflow() { throw RangeFailure(kAggregateOverflow); }

RopeAggregates _leafAggregates(std::span<const std::int64_t> durations, std::span<const std::int64_t> adjustments,
                               std::span<const std::int64_t> effectStarts, std::span<const std::int64_t> effectEnds) {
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
    const std::int64_t start = _checkedSub(cut, overlap);
    const std::int64_t end = _checkedAdd(start, duration);
    widen(memberSeen, a.minimumMemberStart, a.maximumMemberEnd, start, end);
    if (duration < overlap) {
      widen(a.hasOverlapOverhang, a.minimumOverlapOverhangStart, a.maximumOverlapOverhangEnd, start, cut);
    }
    if (adjustment != 0) {
      if (!startsPresent || !endsPresent) throw ArgumentFailure("transition effect bounds are missing");
      if (effectStarts[i] >= effectEnds[i]) throw ArgumentFailure("transition effect bounds must be non-empty");
      widen(effectSeen, a.minimumEffectStart, a.maximumEffectEnd, _checkedAdd(cut, effectStarts[i]),
            _checkedAdd(cut, effectEnds[i]));
      ++a.transitionCount;
    }
    a.rawSpan = _checkedAdd(a.rawSpan, duration);
    cut = _checkedAdd(cut, _checkedSub(duration, overlap));
  }
  a.span = cut;
  return a;
}

std::vector<std::int64_t> _defaultTransitionEffectStarts(std::span<const std::int64_t> adjustments) {
  std::vector<std::int64_t> starts(adjustments.size(), 0);
  for (std::size_t i = 0; i < adjustments.size(); ++i) {
    if (adjustments[i] > 0) starts[i] = -adjustments[i];
  }
  return starts;
}

std::vector<std::int64_t> _defaultTransitionEffectEnds(std::span<const std::int64_t> adjustments) {
  std::vector<std::int64_t> ends(adjustments.size(), 0);
  for (std::size_t i = 0; i < adjustments.size(); ++i) {
    if (adjustments[i] == -1) ends[i] = 1;
  }
  return ends;
}

RopePage::RopePage(bool leaf, std::int64_t id, std::int64_t count, std::int64_t height,
                   std::int64_t leadingOverlap, const RopeAggregates& aggregates) noexcept
    : leaf_(leaf),
      id_(id),
      serial_(nextSerial()),
      count_(count),
      height_(height),
      leadingOverlap_(leadingOverlap),
      aggregates_(aggregates) {}

Ref<RopeLeaf> RopeLeaf::takeOwnership(std::int64_t id, std::vector<ElementHandle> handles,
                                      std::vector<std::int64_t> durations, std::vector<std::int64_t> adjustments,
                                      std::vector<std::int64_t> effectStarts, std::vector<std::int64_t> effectEnds) {
  const bool anyTransition = std::any_of(adjustments.begin(), adjustments.end(), [](auto a) { return a != 0; });
  if (!anyTransition) {
    effectStarts.clear();
    effectEnds.clear();
  } else {
    if (effectStarts.empty()) effectStarts = _defaultTransitionEffectStarts(adjustments);
    if (effectEnds.empty()) effectEnds = _defaultTransitionEffectEnds(adjustments);
  }
  if (handles.size() != durations.size()) throw ArgumentFailure("rope leaf arrays must have the same non-zero length");
  const RopeAggregates aggregates = _leafAggregates(durations, adjustments, effectStarts, effectEnds);
  return Ref<RopeLeaf>(new RopeLeaf(id, std::move(handles), std::move(durations), std::move(adjustments),
                                    std::move(effectStarts), std::move(effectEnds), aggregates));
}

RopeLeaf::RopeLeaf(std::int64_t id, std::vector<ElementHandle> handles, std::vector<std::int64_t> durations,
                   std::vector<std::int64_t> adjustments, std::vector<std::int64_t> effectStarts,
                   std::vector<std::int64_t> effectEnds, const RopeAggregates& aggregates) noexcept
    : RopePage(true, id, static_cast<std::int64_t>(handles.size()), 1, overlapOf(adjustments.front()), aggregates),
      handles_(std::move(handles)),
      durations_(std::move(durations)),
      adjustments_(std::move(adjustments)),
      effectStarts_(std::move(effectStarts)),
      effectEnds_(std::move(effectEnds)) {}

std::int64_t RopeLeaf::memberStart(std::int64_t i) const {
  std::int64_t start = -overlap(0);
  for (std::int64_t j = 0; j < i; ++j) start = _checkedSub(_checkedAdd(start, duration(j)), overlap(j + 1));
  return start;
}

Ref<RopeBranch> RopeBranch::make(std::int64_t id, Ref<RopePage> left, Ref<RopePage> right) {
  const RopePage& l = *left;
  const RopePage& r = *right;
  const std::int64_t c = l.span();
  RopeAggregates a;
  a.transitionCount = l.transitionCount() + r.transitionCount();
  a.span = _checkedAdd(c, r.span());
  a.rawSpan = _checkedAdd(l.rawSpan(), r.rawSpan());
  a.minimumMemberStart = std::min(l.minimumMemberStart(), _checkedAdd(c, r.minimumMemberStart()));
  a.maximumMemberEnd = std::max(l.maximumMemberEnd(), _checkedAdd(c, r.maximumMemberEnd()));
  a.hasOverlapOverhang = l.hasOverlapOverhang() || r.hasOverlapOverhang();
  combineBounds(l.hasOverlapOverhang(), r.hasOverlapOverhang(), c, l.minimumOverlapOverhangStart(),
                l.maximumOverlapOverhangEnd(), r.minimumOverlapOverhangStart(), r.maximumOverlapOverhangEnd(),
                a.minimumOverlapOverhangStart, a.maximumOverlapOverhangEnd);
  combineBounds(l.transitionCount() > 0, r.transitionCount() > 0, c, l.minimumEffectStart(), l.maximumEffectEnd(),
                r.minimumEffectStart(), r.maximumEffectEnd(), a.minimumEffectStart, a.maximumEffectEnd);
  return Ref<RopeBranch>(new RopeBranch(id, std::move(left), std::move(right), a));
}

RopeBranch::RopeBranch(std::int64_t id, Ref<RopePage> left, Ref<RopePage> right,
                       const RopeAggregates& aggregates) noexcept
    : RopePage(false, id, left->count() + right->count(), std::max(left->height(), right->height()) + 1,
               left->leadingOverlap(), aggregates),
      leftCount_(left->count()),
      leftSpan_(left->span()),
      left_(std::move(left)),
      right_(std::move(right)) {}

}  // namespace velmor::timeline
