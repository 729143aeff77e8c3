#pragma once
// Targets in a serial storyline: the band in which a pointer aims at the primary storyline, an
// insertion tick for new media and a member index for dropped clips. Plain immutable values, each
// bound to the kernel version it was resolved on.

#include <cstdint>

#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::timeline::layout {

// A pointer depth d targets the primary storyline when primaryTop <= d < primaryBottom.
class LayoutTargetPolicy {
 public:
  static constexpr std::int64_t kPrimaryTop = 48;

  // ArgumentFailure "Primary target band must be non-empty" unless primaryBottom > 48.
  explicit LayoutTargetPolicy(std::int64_t primaryBottom);

  [[nodiscard]] std::int64_t primaryTop() const noexcept { return kPrimaryTop; }
  [[nodiscard]] std::int64_t primaryBottom() const noexcept { return primaryBottom_; }
  [[nodiscard]] bool targetsPrimary(std::int64_t depth) const noexcept {
    return kPrimaryTop <= depth && depth < primaryBottom_;
  }

 private:
  std::int64_t primaryBottom_;
};

// An insertion tick on the storyline's local time; may lie beyond its end.
struct LayoutPrimaryPosition {
  std::int64_t tick = 0;
  friend bool operator==(const LayoutPrimaryPosition&, const LayoutPrimaryPosition&) = default;
};

struct LayoutPrimaryTarget {
  TimelineVersionRef version;
  StorylineHandle storyline;
};

struct LayoutPrimaryInsertTarget : LayoutPrimaryTarget {
  LayoutPrimaryPosition position;
  std::int64_t duration = 1;
};

struct LayoutPrimaryDropTarget {
  TimelineVersionRef version;
  StorylineHandle storyline;
  std::int64_t index = 0;
};

}  // namespace velmor::timeline::layout
