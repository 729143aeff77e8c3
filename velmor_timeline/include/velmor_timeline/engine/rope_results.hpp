#pragma once
// Result records of the rope's read operations: navigation, range queries and comparisons.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/rope_page.hpp>

namespace velmor::timeline {

// Where a member is: its index, its start tick in the rope and the storyline key of the root
// above it (-1 for a detached rope).
struct RopeMemberLocation {
  std::int64_t index = 0;
  std::int64_t position = 0;
  std::int64_t storylinePacked = -1;
  friend constexpr bool operator==(const RopeMemberLocation&, const RopeMemberLocation&) noexcept = default;
};

// What the walk up from one leaf found: the index and start of the leaf's first member in its
// root and the root's storyline key. Valid while the editor that found it is not written.
struct RopeLeafBase {
  std::int64_t leafId = -1;
  std::int64_t index = 0;
  std::int64_t start = 0;
  std::int64_t storylinePacked = -1;
};

// Half-open index interval [start, end): first index and last index + 1.
struct RopeInterval {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend constexpr bool operator==(const RopeInterval&, const RopeInterval&) noexcept = default;
};

// A resolved position: inside member `handle`, `offset` ticks after its start; or, without a
// handle, the boundary just before the member at `index` (the end when index equals the count).
struct RopeTimePoint {
  std::int64_t index = 0;
  std::optional<ElementHandle> handle;
  std::int64_t offset = 0;
  friend bool operator==(const RopeTimePoint&, const RopeTimePoint&) = default;
};

struct RopeRangeEntry {
  ElementHandle handle;
  std::int64_t start;
  friend constexpr bool operator==(const RopeRangeEntry&, const RopeRangeEntry&) noexcept = default;
};

// A transition boundary: the member after it and the boundary's cut tick.
struct RopeTransitionEffectEntry {
  ElementHandle handle;
  std::int64_t boundary;
  friend constexpr bool operator==(const RopeTransitionEffectEntry&,
                                   const RopeTransitionEffectEntry&) noexcept = default;
};

// Where a shared page sits in another editor's rope.
struct RopeSharedPosition {
  bool inExpectedRoot = false;
  std::int64_t index = 0;   // index of the page's first member there
  std::int64_t prefix = 0;  // cut before the page's first member there
  friend constexpr bool operator==(const RopeSharedPosition&, const RopeSharedPosition&) noexcept = default;
};

// Half-open range of member indexes.
struct RopeIndexRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend constexpr bool operator==(const RopeIndexRange&, const RopeIndexRange&) noexcept = default;
};

// Members held by pages both ropes share, placed elsewhere in the other rope: their indexes here,
// and how far the other rope moved their indexes and starts (there minus here).
struct RopeShiftedRange {
  RopeIndexRange range;
  std::int64_t indexShift = 0;
  std::int64_t startShift = 0;
  friend constexpr bool operator==(const RopeShiftedRange&, const RopeShiftedRange&) noexcept = default;
};

// A rope's changed index ranges of both kinds: every change, and changes of membership alone; and,
// within all, the runs of shared pages that only moved, in index order.
struct RopeChangedIndexRanges {
  std::vector<RopeIndexRange> all;
  std::vector<RopeIndexRange> membershipOnly;
  std::vector<RopeShiftedRange> shifted;
};

// One run of a rope described against another rope: a reused run of `length` members from index
// `sourceStart` of the other rope, or a literal run of `values` (sourceStart absent).
struct RopeOrderSegment {
  std::optional<std::int64_t> sourceStart;
  std::int64_t length = 0;
  std::vector<ElementHandle> values;

  [[nodiscard]] static RopeOrderSegment literal(std::vector<ElementHandle> handles) {
    const auto n = static_cast<std::int64_t>(handles.size());
    return RopeOrderSegment{std::nullopt, n, std::move(handles)};
  }
  [[nodiscard]] static RopeOrderSegment reused(std::int64_t sourceStart, std::int64_t length) {
    return RopeOrderSegment{sourceStart, length, {}};
  }
  friend bool operator==(const RopeOrderSegment&, const RopeOrderSegment&) = default;
};

// The current root page of a storyline (by storyline key) in another version; empty for none.
using RopeRootLookup = std::function<RopeRoot(std::int64_t storylineKey)>;

}  // namespace velmor::timeline
