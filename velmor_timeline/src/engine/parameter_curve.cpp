/*
 * Stores a parameter's keyframes as immutable curves and computes the value at a tick from the
 * keys around it. A short curve is a sorted vector; a longer one is split into two persistent
 * radixes, one for ticks from zero up and one for negative ticks under complemented keys. Lookups,
 * evaluation and range iteration handle both layouts and give keys in tick order. Edits build a
 * new curve, then check the segments that changed, so a rejected edit leaves the old curve as it
 * was. Curves come from DTOs through full validation and return to them sorted by parameter id.
 */
#include <velmor_timeline/engine/parameter_curve.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {
namespace {

// Largest key count that fromSorted() keeps as a plain vector; a ninth key makes it build the
// radixes instead.
constexpr std::size_t kSmallCapacity = 8;
constexpr std::int64_t kMinTick = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTick = std::numeric_limits<std::int64_t>::max();

// Radix key of a negative tick: its complement, so tick -1 is key 0 and ascending keys descend.
constexpr std::int64_t negativeKey(std::int64_t tick) noexcept { return ~tick; }

// Inner control points of a cubic from (0, 0) to (1, 1), with x the fraction of time and y the
// fraction of the value change.
struct Controls {
  double x1, y1, x2, y2;
};

// The earlier key of a segment chooses its shape. valueAt() deals with hold and linear itself, so
// meeting them here is a state failure.
Controls controls(const ParameterKeyframeRecord& k) {
  switch (k.interpolation()) {
    case ParameterInterpolation::easeIn:
      return {0.42, 0, 1, 1};
    case ParameterInterpolation::easeOut:
      return {0, 0, 0.58, 1};
    case ParameterInterpolation::easeInOut:
      return {0.42, 0, 0.58, 1};
    case ParameterInterpolation::bezier: {
      // Relies on record(), which rejects a bezier key that has no controls.
      const ParameterBezier& b = *k.bezier();
      return {b.x1(), b.y1(), b.x2(), b.y2()};
    }
    case ParameterInterpolation::linear:
    case ParameterInterpolation::hold:
      break;
  }
  throw StateFailure("not a cubic segment");
}

// The eased fraction at time fraction f: X(s) = f solved by 48 halvings, then Y(s).
double easedFraction(const Controls& c, double f) {
  double lo = 0;
  double hi = 1;
  // Halving needs X(s) to rise with s, which holds because the x controls satisfy 0 <= x1 <= x2 <=
  // 1. The interval left at the end is 2^-48 wide.
  for (int i = 0; i < 48; ++i) {
    const double m = (lo + hi) * 0.5;
    const double u = 1 - m;
    const double w = 3 * u;
    // The factors are 3u²m and 3um². For easeIn at m = 0.5 this gives 0.1575 + 0.375 + 0.125 =
    // 0.6575, where Y is 0.5, so a time fraction of 0.6575 yields about half of the value change.
    const double x = u * w * m * c.x1 + w * m * m * c.x2 + m * m * m;
    if (!(x < f)) {  // also when unordered
      hi = m;
    } else {
      lo = m;
    }
  }
  const double m = (lo + hi) * 0.5;
  const double u = 1 - m;
  const double w = 3 * u;
  return u * w * m * c.y1 + w * m * m * c.y2 + m * m * m;
}

void validateValue(const TimelineParameterDefinition& d, double x) {
  // The finite test is needed because NaN fails both comparisons and would get through.
  if (!std::isfinite(x) || x < d.minimum() || x > d.maximum()) {
    throw ArgumentFailure("value", "outside scalar parameter bounds", fmt::format("{}", x));
  }
}

// The span must be finite as well: -1e308 and 1e308 are both finite, but their difference
// overflows a double, and segments work with such differences. Equal bounds are accepted.
void validateDefinition(const TimelineParameterDefinition& d) {
  const bool valid = !d.id().empty() && std::isfinite(d.minimum()) && std::isfinite(d.maximum()) &&
                     d.minimum() <= d.maximum() && std::isfinite(d.maximum() - d.minimum()) &&
                     !d.interpolations().empty();
  if (!valid) throw ArgumentFailure("invalid scalar parameter definition");
  validateValue(d, d.defaultValue());
}

bool tickBefore(const ParameterKeyframeRecord& a, const ParameterKeyframeRecord& b) {
  return a.sourceTick() < b.sourceTick();
}

// Ascending ticks, equal ticks in input order (so the duplicate is found where the input has it).
void sortByTick(std::vector<ParameterKeyframeRecord>& keyframes) {
  std::vector<std::size_t> order(keyframes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::sort may reorder equal elements, so the input index breaks ties.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t ta = keyframes[a].sourceTick();
    const std::int64_t tb = keyframes[b].sourceTick();
    return ta < tb || (ta == tb && a < b);
  });
  std::vector<ParameterKeyframeRecord> sorted;
  sorted.reserve(keyframes.size());
  for (std::size_t i : order) sorted.push_back(keyframes[i]);
  keyframes = std::move(sorted);
}

std::optional<ParameterKeyframeRecord> valueOf(const std::optional<RadixEntry<ParameterKeyframeRecord>>& e) {
  return e ? std::optional(e->value) : std::nullopt;
}

// UTF-16 code-unit order of UTF-8 text: code points below U+D800 keep their place, supplementary
// ones (surrogate pairs) sort next, then U+E000..U+FFFF. Malformed bytes compare as themselves.
std::uint32_t nextUnitKey(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // Number of continuation bytes the lead announces. A stray continuation byte (0x80 to 0xBF) gets
  // 0 and, not being ASCII, counts as malformed.
  const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  bool wellFormed = lead < 0x80 || (extra > 0 && i + extra < s.size());
  for (std::size_t k = 1; wellFormed && k <= extra; ++k)
    wellFormed = (static_cast<unsigned char>(s[i + k]) & 0xC0U) == 0x80U;
  if (!wellFormed || extra == 0) {
    ++i;
    return lead;
  }
  // Keeps the payload bits of the lead: mask 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes.
  std::uint32_t cp = lead & (0x3FU >> extra);
  for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
  i += extra + 1;
  if (cp < 0xD800) return cp;
  // U+10FFFF becomes 0x10D7FF, still below 0x10E000, the key of U+E000. So U+1F600 (key 0x1CE00)
  // sorts before U+FF5E (key 0x10FF5E), as its surrogates do in UTF-16.
  if (cp >= 0x10000) return 0xD800 + (cp - 0x10000);
  return cp + 0x100000;
}

bool utf16Less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = nextUnitKey(a, i);
    const std::uint32_t y = nextUnitKey(b, j);
    if (x != y) return x < y;
  }
  // Without a difference the shorter text is less; equal texts give false, as the strict ordering
  // of std::sort requires.
  return i == a.size() && j < b.size();
}

}  // namespace

ParameterKeyframeDto ParameterKeyframeRecord::toDto() const {
  return ParameterKeyframeDto(TimelineClock::fromTicks(sourceTick_), value_, interpolation_, bezier_);
}

// Exactly one layout is in use: with small set, both radixes are empty; with small unset, they
// hold all the keys. The methods test small_ to tell which.
ParameterCurveRecord::ParameterCurveRecord(std::shared_ptr<const TimelineParameterDefinition> definition,
                                           std::optional<std::vector<ParameterKeyframeRecord>> small,
                                           PersistentRadix<ParameterKeyframeRecord> nonNegative,
                                           PersistentRadix<ParameterKeyframeRecord> negative)
    : definition_(std::move(definition)),
      small_(std::move(small)),
      nonNegative_(std::move(nonNegative)),
      negative_(std::move(negative)) {}

ParameterCurveRecordRef ParameterCurveRecord::make(std::shared_ptr<const TimelineParameterDefinition> definition,
                                                   std::optional<std::vector<ParameterKeyframeRecord>> small,
                                                   Keyframes nonNegative, Keyframes negative) {
  return ParameterCurveRecordRef(
      new ParameterCurveRecord(std::move(definition), std::move(small), std::move(nonNegative), std::move(negative)));
}

// Makes the checks that need one key alone; validatePair() makes those that depend on the next
// key's value.
ParameterKeyframeRecord ParameterCurveRecord::record(const TimelineParameterDefinition& d,
                                                     const ParameterKeyframeDto& dto) {
  validateValue(d, dto.value());
  if (!d.allows(dto.interpolation())) throw ArgumentFailure("unsupported parameter interpolation");
  if ((dto.interpolation() == ParameterInterpolation::bezier) != dto.bezier().has_value()) {
    throw ArgumentFailure("only custom interpolation requires Bezier controls");
  }
  if (const auto& b = dto.bezier()) {
    const bool finite =
        std::isfinite(b->x1()) && std::isfinite(b->x2()) && std::isfinite(b->y1()) && std::isfinite(b->y2());
    // Ordered x controls within 0 to 1 keep time from running backwards, which easedFraction()
    // needs. The y controls may leave 0 to 1, so a curve can overshoot its keys.
    if (!finite || b->x1() < 0 || b->x1() > b->x2() || b->x2() > 1) {
      throw ArgumentFailure("Bezier time controls must be monotone");
    }
  }
  return ParameterKeyframeRecord(TimelineClock::toTicks(dto.sourceTime()), dto.value(), dto.interpolation(),
                                 dto.bezier());
}

// Keeps a custom segment inside the parameter bounds. A cubic stays within the range of its four
// control values, and the two end values were checked by record(), so testing the inner two is
// enough. With keys 0 and 10 and y2 = 1.2 the control value is 12, which fails when the maximum is
// 10.
void ParameterCurveRecord::validatePair(const TimelineParameterDefinition& def, const ParameterKeyframeRecord& k,
                                        const ParameterKeyframeRecord& next) {
  const auto& b = k.bezier();
  if (!b) return;
  const double d = next.value() - k.value();
  validateValue(def, b->y1() * d + k.value());
  validateValue(def, k.value() + d * b->y2());
}

void ParameterCurveRecord::validatePairIfBoth(const std::optional<ParameterKeyframeRecord>& k,
                                              const std::optional<ParameterKeyframeRecord>& next) const {
  if (k && next) validatePair(*definition_, *k, *next);
}

// The definition is checked first, since each key is validated against its bounds. Neighbours are
// compared only after sorting, because both the duplicate test and validatePair() need keys in
// tick order.
ParameterCurveRecordRef ParameterCurveRecord::fromDto(const ParameterCurveDto& dto) {
  validateDefinition(dto.definition());
  auto definition = std::make_shared<const TimelineParameterDefinition>(dto.definition());
  std::vector<ParameterKeyframeRecord> keyframes;
  keyframes.reserve(dto.keyframes().size());
  bool outOfOrder = false;
  for (const ParameterKeyframeDto& k : dto.keyframes()) {
    keyframes.push_back(record(*definition, k));
    const std::size_t n = keyframes.size();
    // Only a strict descent counts, so input already in order skips the sort, and equal ticks are
    // left to the duplicate test.
    if (n > 1 && tickBefore(keyframes[n - 1], keyframes[n - 2])) outOfOrder = true;
  }
  if (outOfOrder) sortByTick(keyframes);
  for (std::size_t i = 1; i < keyframes.size(); ++i) {
    if (keyframes[i - 1].sourceTick() == keyframes[i].sourceTick())
      throw ArgumentFailure("duplicate source keyframe time");
    validatePair(*definition, keyframes[i - 1], keyframes[i]);
  }
  return fromSorted(std::move(definition), std::move(keyframes));
}

// Expects keys in strictly ascending tick order and checks nothing itself; it only picks the
// layout by size.
ParameterCurveRecordRef ParameterCurveRecord::fromSorted(std::shared_ptr<const TimelineParameterDefinition> definition,
                                                         std::vector<ParameterKeyframeRecord> sorted) {
  if (sorted.size() <= kSmallCapacity) {
    return make(std::move(definition), std::move(sorted), Keyframes(), Keyframes());
  }
  const auto firstNonNegative =
      std::find_if(sorted.begin(), sorted.end(), [](const ParameterKeyframeRecord& k) { return k.sourceTick() >= 0; });
  std::vector<Keyframes::Entry> negative;
  // Walks backwards from the last negative tick so that the complemented keys ascend: ticks -5, -1
  // are entered as key 0 (tick -1), then key 4 (tick -5).
  for (auto it = std::make_reverse_iterator(firstNonNegative); it != sorted.rend(); ++it) {
    negative.emplace_back(negativeKey(it->sourceTick()), *it);
  }
  std::vector<Keyframes::Entry> nonNegative;
  for (auto it = firstNonNegative; it != sorted.end(); ++it) nonNegative.emplace_back(it->sourceTick(), *it);
  return make(std::move(definition), std::nullopt, Keyframes::fromSortedUniqueEntries(nonNegative),
              Keyframes::fromSortedUniqueEntries(negative));
}

ParameterCurveDto ParameterCurveRecord::toDto() const {
  std::vector<ParameterKeyframeDto> keyframes;
  keyframes.reserve(static_cast<std::size_t>(keyframeCount()));
  // A small curve's keys are read where they are, not through a copy of them.
  if (small_) {
    for (const ParameterKeyframeRecord& k : *small_) keyframes.push_back(k.toDto());
  } else {
    for (const ParameterKeyframeRecord& k : allKeys()) keyframes.push_back(k.toDto());
  }
  return ParameterCurveDto(*definition_, std::move(keyframes));
}

std::int64_t ParameterCurveRecord::keyframeCount() const noexcept {
  if (small_) return static_cast<std::int64_t>(small_->size());
  return nonNegative_.length() + negative_.length();
}

std::vector<ParameterKeyframeRecord> ParameterCurveRecord::allKeys() const {
  if (small_) return *small_;
  std::vector<ParameterKeyframeRecord> all;
  // Ascending keys visit negative ticks from -1 downwards, hence the reversal before the
  // non-negative ones are appended.
  negative_.forEach([&](std::int64_t, const ParameterKeyframeRecord& k) { all.push_back(k); });
  std::reverse(all.begin(), all.end());
  nonNegative_.forEach([&](std::int64_t, const ParameterKeyframeRecord& k) { all.push_back(k); });
  return all;
}

// Index of the first key at or after the tick, or the size if there is none. Requires small_ to be
// set.
std::size_t ParameterCurveRecord::smallLowerBound(std::int64_t tick) const {
  const auto it = std::partition_point(small_->begin(), small_->end(),
                                       [&](const ParameterKeyframeRecord& k) { return k.sourceTick() < tick; });
  return static_cast<std::size_t>(it - small_->begin());
}

std::optional<ParameterKeyframeRecord> ParameterCurveRecord::keyframeAt(std::int64_t tick) const {
  if (small_) {
    const std::size_t i = smallLowerBound(tick);
    if (i < small_->size() && (*small_)[i].sourceTick() == tick) return (*small_)[i];
    return std::nullopt;
  }
  return tick >= 0 ? nonNegative_[tick] : negative_[negativeKey(tick)];
}

// The key at the tick itself or else the nearest earlier one; callers wanting a strictly earlier
// key pass tick - 1.
std::optional<ParameterKeyframeRecord> ParameterCurveRecord::before(std::int64_t tick) const {
  if (small_) {
    const std::size_t i = smallLowerBound(tick);
    if (i < small_->size() && (*small_)[i].sourceTick() == tick) return (*small_)[i];
    return i == 0 ? std::nullopt : std::optional((*small_)[i - 1]);
  }
  // Complementing reverses the order, so an earlier tick means a larger key and the search goes
  // upwards.
  if (tick < 0) return valueOf(negative_.entryAtOrAfter(negativeKey(tick)));
  if (auto k = valueOf(nonNegative_.entryAtOrBefore(tick))) return k;
  // With no non-negative key to use, the smallest complemented key is the negative tick nearest
  // zero.
  return valueOf(negative_.entryAtOrAfter(0));
}

// Mirror of before(): the key at the tick or else the nearest later one, crossing from the
// negative radix into the other when needed.
std::optional<ParameterKeyframeRecord> ParameterCurveRecord::after(std::int64_t tick) const {
  if (small_) {
    const std::size_t i = smallLowerBound(tick);
    return i < small_->size() ? std::optional((*small_)[i]) : std::nullopt;
  }
  if (tick >= 0) return valueOf(nonNegative_.entryAtOrAfter(tick));
  if (auto k = valueOf(negative_.entryAtOrBefore(negativeKey(tick)))) return k;
  return valueOf(nonNegative_.entryAtOrAfter(0));
}

// Interpolates between the keys on either side, shaped by the earlier one. Linear keys of 10 at
// tick 0 and 20 at tick 100 give f = 0.25 and 12.5 at tick 25. Past either end the nearest key's
// value holds, and an empty curve yields the definition's default.
double ParameterCurveRecord::valueAt(std::int64_t tick) const {
  const auto b = before(tick);
  const auto a = after(tick);
  if (!b) return a ? a->value() : definition_->defaultValue();
  // An exact hit returns here, so below this line the two keys differ and the divisor is not zero.
  if (!a || b->sourceTick() == tick || b->interpolation() == ParameterInterpolation::hold) return b->value();
  // The 128-bit differences are exact, also where a.tick - b.tick leaves 64 bits.
  const double f = static_cast<double>(static_cast<checked::i128>(tick) - b->sourceTick()) /
                   static_cast<double>(static_cast<checked::i128>(a->sourceTick()) - b->sourceTick());
  const double delta = a->value() - b->value();
  if (b->interpolation() == ParameterInterpolation::linear) return b->value() + delta * f;
  return b->value() + delta * easedFraction(controls(*b), f);
}

// Half-open range: a key at start is included, one at end is not. The range takes a reference to
// this curve.
ParameterCurveRecord::KeyframeRange ParameterCurveRecord::keyframesInRange(std::int64_t start, std::int64_t end) const {
  return KeyframeRange(ParameterCurveRecordRef(this), start, end);
}

// Inserts the key or replaces the one at its tick, without checking the neighbouring segments;
// setKeyframe() does that.
ParameterCurveRecordRef ParameterCurveRecord::withKeyframe(const ParameterKeyframeRecord& k) const {
  if (small_) {
    std::vector<ParameterKeyframeRecord> copy = *small_;
    const std::size_t i = smallLowerBound(k.sourceTick());
    if (i < copy.size() && copy[i].sourceTick() == k.sourceTick()) {
      copy[i] = k;
    } else {
      copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(i), k);
    }
    // Goes through fromSorted() because an insertion can make nine keys, which changes the layout.
    return fromSorted(definition_, std::move(copy));
  }
  if (k.sourceTick() >= 0) {
    return make(definition_, std::nullopt, nonNegative_.set(k.sourceTick(), k), negative_);
  }
  return make(definition_, std::nullopt, nonNegative_, negative_.set(negativeKey(k.sourceTick()), k));
}

// Assumes a keyframe at the tick.
ParameterCurveRecordRef ParameterCurveRecord::withoutKeyframe(std::int64_t tick) const {
  // The erase has no test for a missing key, so callers look the tick up first. A radix curve
  // stays one however few keys remain.
  if (small_) {
    std::vector<ParameterKeyframeRecord> copy = *small_;
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(smallLowerBound(tick)));
    return make(definition_, std::move(copy), Keyframes(), Keyframes());
  }
  if (tick >= 0) return make(definition_, std::nullopt, nonNegative_.remove(tick), negative_);
  return make(definition_, std::nullopt, nonNegative_, negative_.remove(negativeKey(tick)));
}

// Adds or replaces a key, then checks the segment leading into it and the one leaving it; other
// segments are untouched.
ParameterCurveRecordRef ParameterCurveRecord::setKeyframe(const ParameterKeyframeDto& keyframe) const {
  const ParameterKeyframeRecord k = record(*definition_, keyframe);
  ParameterCurveRecordRef c = withKeyframe(k);
  // The guards keep tick - 1 and tick + 1 from overflowing at the ends of the 64-bit range, where
  // no neighbour can exist on that side.
  const auto p = k.sourceTick() == kMinTick ? std::nullopt : c->before(k.sourceTick() - 1);
  const auto n = k.sourceTick() == kMaxTick ? std::nullopt : c->after(k.sourceTick() + 1);
  if (p) validatePair(*definition_, *p, k);
  if (n) validatePair(*definition_, k, *n);
  return c;
}

// Removes the key, then sets it at its new tick. Testing the destination first matters, as
// setKeyframe() would silently replace a key there.
ParameterCurveRecordRef ParameterCurveRecord::moveKeyframe(std::int64_t from, std::int64_t to) const {
  const auto moved = keyframeAt(from);
  if (!moved) throw StateFailure("unknown keyframe");
  if (from == to) return ParameterCurveRecordRef(this);
  if (keyframeAt(to)) throw StateFailure("destination keyframe already exists");
  const ParameterCurveRecordRef c1 = withoutKeyframe(from);
  ParameterCurveRecordRef c2 = c1->setKeyframe(
      ParameterKeyframeDto(TimelineClock::fromTicks(to), moved->value(), moved->interpolation(), moved->bezier()));
  // setKeyframe() checked the segments around the new tick, but the gap left behind also joins two
  // keys. Moving 10 to 30 among keys 0, 10, 20 leaves 0 to 20 to be checked here.
  validatePairIfBoth(c2->before(from), c2->after(from));
  return c2;
}

ParameterCurveRecordRef ParameterCurveRecord::removeKeyframe(std::int64_t tick) const {
  if (!keyframeAt(tick)) return ParameterCurveRecordRef(this);
  ParameterCurveRecordRef c = withoutKeyframe(tick);
  // The earlier neighbour's y controls now scale a different value change, so they may leave the
  // bounds.
  validatePairIfBoth(c->before(tick), c->after(tick));
  return c;
}

// Keeps a pointer to the range, which must outlive the iterator. Negative keys are copied out up
// front, as the radix yields them in descending tick order; non-negative ones are read as the
// iteration advances.
ParameterCurveRecord::KeyframeRange::iterator::iterator(const KeyframeRange& range) : range_(&range) {
  const std::int64_t start = range.start_;
  const std::int64_t end = range.end_;
  if (end < start) throw ArgumentFailure("inverted keyframe range");
  if (start == end) return;
  const ParameterCurveRecord& curve = *range.curve_;
  if (curve.small_) {
    phase_ = Phase::small;
    index_ = curve.smallLowerBound(start);
    settle();
    return;
  }
  if (start < 0) {
    // Radix bounds are inclusive, so this is the key of tick end - 1, and ~(end - 1) equals -end.
    // Range [-10, -3) reads keys 3 to 9, ticks -4 to -10. As end exceeds start, the negation
    // cannot overflow.
    const std::int64_t first = end <= 0 ? -end : 0;
    for (auto e : curve.negative_.entriesBetween(first, negativeKey(start))) negatives_.push_back(e.value);
    std::reverse(negatives_.begin(), negatives_.end());
  }
  phase_ = Phase::negative;
  settle();
}

const ParameterKeyframeRecord& ParameterCurveRecord::KeyframeRange::iterator::operator*() const noexcept {
  switch (phase_) {
    case Phase::small:
      return (*range_->curve_->small_)[index_];
    case Phase::negative:
      return negatives_[index_];
    default:
      return (*positive_).value;
  }
}

// Moves on to the next phase while the current one has nothing left.
void ParameterCurveRecord::KeyframeRange::iterator::settle() {
  const ParameterCurveRecord& curve = *range_->curve_;
  if (phase_ == Phase::small) {
    const bool inside = index_ < curve.small_->size() && (*curve.small_)[index_].sourceTick() < range_->end_;
    if (!inside) phase_ = Phase::done;
    return;
  }
  // Also taken at once when no negative keys were collected, so a range starting at or above zero
  // passes straight to the positive phase.
  if (phase_ == Phase::negative && index_ >= negatives_.size()) {
    phase_ = Phase::done;
    if (range_->end_ > 0) {
      // end - 1 turns the exclusive end into the inclusive bound the radix takes.
      positive_ =
          curve.nonNegative_.entriesBetween(std::max<std::int64_t>(range_->start_, 0), range_->end_ - 1).begin();
      phase_ = Phase::positive;
    }
  }
  if (phase_ == Phase::positive && positive_ == std::default_sentinel) phase_ = Phase::done;
}

void ParameterCurveRecord::KeyframeRange::iterator::advance() {
  if (phase_ == Phase::positive) {
    ++positive_;
  } else {
    ++index_;
  }
  settle();
}

// An empty list gives no index at all rather than an empty one. A repeated parameter id is
// rejected before its curve is built.
std::optional<ParameterIndex> parameterCurvesFromDto(const std::vector<ParameterCurveDto>& curves) {
  std::optional<ParameterIndex> index;
  for (const ParameterCurveDto& dto : curves) {
    if (index && index->find(dto.definition().id()) != nullptr) throw ArgumentFailure("duplicate parameter id");
    ParameterCurveRecordRef curve = ParameterCurveRecord::fromDto(dto);
    if (!index) index.emplace();
    index = index->set(dto.definition().id(), std::move(curve));
  }
  return index;
}

// Sorting by id makes the output independent of the order in which the index visits its entries.
std::vector<ParameterCurveDto> parameterCurvesToDto(const std::optional<ParameterIndex>& index) {
  std::vector<ParameterCurveDto> out;
  if (!index) return out;
  index->forEach([&](const std::string&, const ParameterCurveRecordRef& curve) { out.push_back(curve->toDto()); });
  std::sort(out.begin(), out.end(), [](const ParameterCurveDto& a, const ParameterCurveDto& b) {
    return utf16Less(a.definition().id(), b.definition().id());
  });
  return out;
}

}  // namespace velmor::timeline
