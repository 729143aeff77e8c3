#pragma once
// LayoutBody: one body to place, with its time interval [start, end) in ticks, its height in depth
// units, the partition it is solved in and its placement class. Immutable; start < end, height > 0.

#include <cstdint>

#include <velmor_timeline/layout/layout_types.hpp>

namespace velmor::timeline::layout {

enum class LayoutPlacementClass : std::uint8_t { audioOnly, visualLike };

class LayoutBody {
 public:
  // Fails with "body interval must be non-empty" (checked first), then on height "must be positive".
  LayoutBody(LayoutBodyId id, std::int64_t start, std::int64_t end, std::int64_t height, LayoutPartition partition,
             LayoutPlacementClass placementClass);

  [[nodiscard]] const LayoutBodyId& id() const noexcept { return id_; }
  [[nodiscard]] std::int64_t start() const noexcept { return start_; }
  [[nodiscard]] std::int64_t end() const noexcept { return end_; }
  [[nodiscard]] std::int64_t height() const noexcept { return height_; }
  [[nodiscard]] const LayoutPartition& partition() const noexcept { return partition_; }
  [[nodiscard]] LayoutPlacementClass placementClass() const noexcept { return placementClass_; }

  // The same body over another interval, validated like the constructor. Inline: a ripple shifts
  // every later body through it, and only the interval can be wrong.
  [[nodiscard]] LayoutBody copyWith(std::int64_t start, std::int64_t end) const {
    if (start >= end) throwEmptyInterval();
    LayoutBody copy = *this;
    copy.start_ = start;
    copy.end_ = end;
    return copy;
  }

  friend bool operator==(const LayoutBody&, const LayoutBody&) = default;

 private:
  [[noreturn]] static void throwEmptyInterval();

  LayoutBodyId id_;
  std::int64_t start_;
  std::int64_t end_;
  std::int64_t height_;
  LayoutPartition partition_;
  LayoutPlacementClass placementClass_;
};

}  // namespace velmor::timeline::layout
