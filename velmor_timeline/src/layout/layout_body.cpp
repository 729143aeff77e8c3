/*
 * Checks a body's geometry once, at construction: start must lie before end and the height must be
 * at least 1, so 5 to 5 is refused and 5 to 6 accepted.
 */
#include <velmor_timeline/layout/layout_body.hpp>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

LayoutBody::LayoutBody(LayoutBodyId id, std::int64_t start, std::int64_t end, std::int64_t height,
                       LayoutPartition partition, LayoutPlacementClass placementClass)
    : id_(std::move(id)),
      start_(checkLayoutInt64(start, "start")),
      end_(checkLayoutInt64(end, "end")),
      height_(checkLayoutInt64(height, "height")),
      partition_(std::move(partition)),
      placementClass_(placementClass) {
  // Tests the members, which hold what checkLayoutInt64 returned.
  if (start_ >= end_) throwEmptyInterval();
  if (height_ <= 0) throw ArgumentFailure("height", "must be positive", std::to_string(height_));
}

void LayoutBody::throwEmptyInterval() { throw ArgumentFailure("body interval must be non-empty"); }

}  // namespace velmor::timeline::layout
