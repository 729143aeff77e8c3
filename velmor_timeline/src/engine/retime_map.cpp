/*
 * Maps project offsets to source positions through a chain of linear segments, each covering a
 * project duration and a signed source distance. Every map built here passes through create(),
 * which enforces continuity and records cumulative project ends for lookup. Splitting and trimming
 * return new maps and round cut positions to whole ticks, while sourceAt() accepts only exact
 * ones. The DTO functions convert times to ticks and hold the result to the element's duration and
 * source range.
 */
#include <velmor_timeline/engine/retime_map.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <velmor_base/checked.hpp>
#include <velmor_base/wide_integer.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

namespace {
using checked::i128;

[[noreturn]] void throwModel(TimelineModelErrorCode code, const char* message) {
  throw TimelineModelException(code, message);
}

}  // namespace

// Requires at least one segment, positive durations and each segment starting where the previous
// one ended in the source. Durations 10 and 20 give ends 10 and 30; a first segment from 100 with
// delta 50 obliges the second to start at 150. Positive durations make the ends strictly
// increasing, which the binary search relies on.
RetimeMap RetimeMapRecord::create(std::vector<RetimeSegmentRecord> segments) {
  if (segments.empty()) throw ArgumentFailure("segments", "must not be empty", "[]");
  std::vector<std::int64_t> ends;
  ends.reserve(segments.size());
  std::int64_t expectedStart = segments.front().sourceStart();
  std::int64_t sum = 0;
  for (const RetimeSegmentRecord& segment : segments) {
    if (segment.projectDuration() < 1) {
      throw ArgumentFailure("projectDuration", "must be positive", std::to_string(segment.projectDuration()));
    }
    if (segment.sourceStart() != expectedStart) throw ArgumentFailure("retime segments must be source-continuous");
    sum = checked::add_or_throw(sum, segment.projectDuration(), throwRetimeOverflow);
    ends.push_back(sum);
    // Computed for the last segment too, so its source end must also fit 64 bits.
    expectedStart = checked::add_or_throw(segment.sourceStart(), segment.sourceDelta(), throwRetimeOverflow);
  }
  return RetimeMap(new RetimeMapRecord(std::move(segments), std::move(ends)));
}

void RetimeMapRecord::checkOffset(std::int64_t projectOffset) const {
  if (projectOffset < 0 || projectOffset > projectDuration()) {
    throw RangeFailure(fmt::format("Invalid value {}", projectOffset), "projectOffset", 0, projectDuration());
  }
}

std::int64_t RetimeMapRecord::sourceAt(std::int64_t projectOffset) const {
  checkOffset(projectOffset);
  // Lowest segment whose cumulative end reaches the offset: a boundary belongs to the earlier one.
  const auto found = std::lower_bound(projectEnds_.begin(), projectEnds_.end(), projectOffset);
  const auto index = static_cast<std::size_t>(found - projectEnds_.begin());
  // With ends 10 and 30, offset 10 is local 10 in the first segment and offset 11 is local 1 in
  // the second.
  const std::int64_t local = projectOffset - (index == 0 ? 0 : projectEnds_[index - 1]);
  const RetimeSegmentRecord& segment = segments_[index];
  const auto scaled = exactRetimeScale(local, segment.sourceDelta(), segment.projectDuration());
  if (!scaled) {
    throw ArgumentFailure("projectOffset", "retime source position is not exactly representable",
                          std::to_string(projectOffset));
  }
  return checked::add_or_throw(segment.sourceStart(), *scaled, throwRetimeOverflow);
}

// Cuts the map in two, with a null map for an empty side. A cut on a segment boundary only shares
// out whole segments; one inside a segment divides it.
std::pair<RetimeMap, RetimeMap> RetimeMapRecord::splitAt(std::int64_t projectOffset) const {
  checkOffset(projectOffset);
  if (projectOffset == 0) return {nullptr, self()};
  if (projectOffset == projectDuration()) return {self(), nullptr};
  std::vector<RetimeSegmentRecord> head;
  std::vector<RetimeSegmentRecord> tail;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const RetimeSegmentRecord& segment = segments_[i];
    const std::int64_t end = projectEnds_[i];
    if (start < projectOffset && projectOffset < end) {
      const std::int64_t local = projectOffset - start;
      // The tail takes what the rounded head leaves, so no source tick is lost: 10 project ticks
      // with delta 5, cut at 3, give 1.5 rounded to 2, then 3 for the tail.
      const std::int64_t cut = roundedRetimeScale(local, segment.sourceDelta(), segment.projectDuration());
      const std::int64_t cutSource = checked::add_or_throw(segment.sourceStart(), cut, throwRetimeOverflow);
      head.emplace_back(local, segment.sourceStart(), cut);
      // |cut| <= |sourceDelta|, with the same sign, so the remainder cannot overflow.
      tail.emplace_back(end - projectOffset, cutSource, segment.sourceDelta() - cut);
    } else if (start < projectOffset) {
      head.push_back(segment);
    } else {
      tail.push_back(segment);
    }
    start = end;
  }
  return {create(std::move(head)), create(std::move(tail))};
}

RetimeMap RetimeMapRecord::trimmed(std::int64_t duration, bool fromStart) const {
  if (duration <= 0) throw RangeFailure("duration", "Value not in range", duration);
  if (duration == projectDuration()) return self();
  return duration > projectDuration() ? lengthened(duration, fromStart) : shortened(duration, fromStart);
}

// Stretches the first or last segment at its own rate. With 10 ticks from source 100, delta 20 and
// 5 extra, x is 10; from the start this gives 15 ticks from 90, delta 30. The source end stays at
// 120, so the next segment still joins.
RetimeMap RetimeMapRecord::lengthened(std::int64_t duration, bool fromStart) const {
  const RetimeSegmentRecord& edge = fromStart ? segments_.front() : segments_.back();
  const std::int64_t extra = duration - projectDuration();
  const std::int64_t x = roundedRetimeScale(extra, edge.sourceDelta(), edge.projectDuration());
  const std::int64_t projectLength = checked::add_or_throw(edge.projectDuration(), extra, throwRetimeOverflow);
  const std::int64_t sourceStart =
      fromStart ? checked::sub_or_throw(edge.sourceStart(), x, throwRetimeOverflow) : edge.sourceStart();
  const std::int64_t sourceDelta = checked::add_or_throw(edge.sourceDelta(), x, throwRetimeOverflow);
  std::vector<RetimeSegmentRecord> segments = segments_;
  (fromStart ? segments.front() : segments.back()) = RetimeSegmentRecord(projectLength, sourceStart, sourceDelta);
  return create(std::move(segments));
}

// Keeps the part of each segment inside the window. Cutting a 30-tick map to 12 from the start
// gives window 18 to 30; with ends 10 and 30 the first segment drops out and the second keeps
// local 8 to 20.
RetimeMap RetimeMapRecord::shortened(std::int64_t duration, bool fromStart) const {
  const std::int64_t windowStart = fromStart ? projectDuration() - duration : 0;
  const std::int64_t windowEnd = fromStart ? projectDuration() : duration;
  std::vector<RetimeSegmentRecord> kept;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const RetimeSegmentRecord& segment = segments_[i];
    const std::int64_t end = projectEnds_[i];
    if (windowStart < end && start < windowEnd) {
      const std::int64_t localStart = std::max<std::int64_t>(windowStart - start, 0);
      const std::int64_t localEnd = windowEnd < end ? windowEnd - start : segment.projectDuration();
      // Both ends are rounded from the segment's own start, so an uncut end lands exactly on 0 or
      // sourceDelta and still meets its neighbour.
      const std::int64_t from = roundedRetimeScale(localStart, segment.sourceDelta(), segment.projectDuration());
      const std::int64_t to = roundedRetimeScale(localEnd, segment.sourceDelta(), segment.projectDuration());
      kept.emplace_back(localEnd - localStart, checked::add_or_throw(segment.sourceStart(), from, throwRetimeOverflow),
                        to - from);
    }
    if (end >= windowEnd) break;
    start = end;
  }
  return create(std::move(kept));
}

// Computes value * numerator / divisor, or nothing if it is not whole. Once common factors are
// cancelled, any divisor left but 1 means a fraction: 4 * 3 / 6 reduces to 2 * 1 / 1, while 1 * 3
// / 2 keeps its 2.
std::optional<std::int64_t> exactRetimeScale(std::int64_t value, std::int64_t numerator, std::int64_t divisor) {
  if (divisor == 0) throw StateFailure("retime scale divisor is zero");
  if (value == 0 || numerator == 0) return 0;
  i128 v = value, n = numerator, d = divisor;
  // Negating in 128 bits also works for -2^63, which has no 64-bit opposite.
  if (d < 0) {
    d = -d;
    n = -n;
  }
  const auto g = static_cast<i128>(checked::gcd(checked::magnitude(v), static_cast<checked::u128>(d)));
  v /= g;
  d /= g;
  const auto g2 = static_cast<i128>(checked::gcd(checked::magnitude(n), static_cast<checked::u128>(d)));
  n /= g2;
  d /= g2;
  if (d != 1) return std::nullopt;
  // |v|, |n| <= 2^63, so the product fits 128 bits; -2^63 itself is a valid result.
  const i128 product = v * n;
  if (!checked::fits_int64(product))
    throwModel(TimelineModelErrorCode::tickOverflow, "retime scale exceeds signed 64-bit ticks");
  return static_cast<std::int64_t>(product);
}

// Rounds to the nearest tick, halves away from zero, by working on the magnitude and restoring the
// sign: -3 * 5 / 10 becomes (15 + 5) / 10 = 2, then -2.
std::int64_t roundedRetimeScale(std::int64_t value, std::int64_t numerator, std::int64_t divisor) {
  if (divisor < 1) throw RangeFailure("divisor", "Value not in range", divisor);
  const i128 product = static_cast<i128>(value) * numerator;
  const checked::u128 rounded =
      (checked::magnitude(product) + static_cast<checked::u128>(divisor / 2)) / static_cast<checked::u128>(divisor);
  const i128 result = product < 0 ? -static_cast<i128>(rounded) : static_cast<i128>(rounded);
  if (!checked::fits_int64(result)) {
    throwModel(TimelineModelErrorCode::tickOverflow, "rounded retime arithmetic overflows signed 64-bit ticks");
  }
  return static_cast<std::int64_t>(result);
}

// Segments are linear, so their extremes lie at their ends. Source 100 to 70, then 70 to 120,
// gives low 70 and duration 50.
RetimeEnvelope detail::retimeEnvelope(const RetimeMapRecord& map) {
  std::int64_t low = map.segments().front().sourceStart();
  std::int64_t high = low;
  for (const RetimeSegmentRecord& segment : map.segments()) {
    const std::int64_t end = checked::add_or_throw(segment.sourceStart(), segment.sourceDelta(), throwTickOverflow);
    low = std::min({low, segment.sourceStart(), end});
    high = std::max({high, segment.sourceStart(), end});
  }
  // Two 64-bit positions can lie further apart than 64 bits hold, hence the checked subtraction.
  const auto duration = checked::sub(high, low);
  if (!duration) throwTickOverflow();
  return {low, *duration};
}

RetimeMap detail::retimeMapFromSegments(std::span<const RetimeSegmentDto> segments) {
  std::vector<RetimeSegmentRecord> records;
  records.reserve(segments.size());
  for (const RetimeSegmentDto& segment : segments) {
    const std::int64_t projectDuration = TimelineClock::toTicks(segment.projectDuration());
    if (projectDuration < 1)
      throwModel(TimelineModelErrorCode::invalidDuration, "retime projectDuration must be positive");
    const std::int64_t sourceStart = TimelineClock::toTicks(segment.sourceStart());
    const std::int64_t sourceDelta = TimelineClock::toTicks(segment.sourceDelta());
    records.emplace_back(projectDuration, sourceStart, sourceDelta);
  }
  // An empty or discontinuous list is reported as a model error, like the duration test above.
  try {
    return RetimeMapRecord::create(std::move(records));
  } catch (const ArgumentFailure& failure) {
    throw TimelineModelException(TimelineModelErrorCode::invalidDuration,
                                 std::string("invalid retime map: ") + failure.what());
  }
}

// Requires the map to last exactly as long as the element and each segment to stay within the
// source range, both limits included. Taking min and max covers segments that run backwards.
RetimeMap detail::retimeFromDto(const ElementDto& dto, std::int64_t elementDurationTicks) {
  const std::int64_t rangeStart = TimelineClock::toTicks(dto.sourceRange().start());
  const std::int64_t rangeEnd =
      checked::add_or_throw(rangeStart, TimelineClock::toTicks(dto.sourceRange().duration()), throwTickOverflow);
  RetimeMap map = detail::retimeMapFromSegments(dto.retimeSegments());
  if (map->projectDuration() != elementDurationTicks) {
    throwModel(TimelineModelErrorCode::invalidDuration, "retime project duration must equal element duration");
  }
  for (const RetimeSegmentRecord& segment : map->segments()) {
    const std::int64_t end = checked::add_or_throw(segment.sourceStart(), segment.sourceDelta(), throwTickOverflow);
    if (std::min(segment.sourceStart(), end) < rangeStart || std::max(segment.sourceStart(), end) > rangeEnd) {
      throwModel(TimelineModelErrorCode::invalidDuration, "retime segment leaves the source range envelope");
    }
  }
  return map;
}

}  // namespace velmor::timeline
