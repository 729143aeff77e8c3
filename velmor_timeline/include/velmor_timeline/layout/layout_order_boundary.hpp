#pragma once
// LayoutOrderBoundary, LayoutBoundaryKind and LayoutMoveDirection: where a rewrite puts a group.
//
// The begin boundary lies before rank 0 and the end boundary after the last rank; neither names a
// body. A between boundary names the two bodies that were adjacent where it was taken; whether they
// still are is checked where the boundary is used.

#include <optional>
#include <string>

#include <velmor_timeline/layout/layout_types.hpp>

namespace velmor::timeline::layout {

enum class LayoutBoundaryKind : std::uint8_t { begin, between, end };

// "_LayoutBoundaryKind.begin", "_LayoutBoundaryKind.between", "_LayoutBoundaryKind.end".
[[nodiscard]] std::string toString(LayoutBoundaryKind kind);

// inward: the group takes the lowest-ranked slots, nearer the storyline; outward: the highest.
enum class LayoutMoveDirection : std::uint8_t { inward, outward };

// "LayoutMoveDirection.inward" or "LayoutMoveDirection.outward".
[[nodiscard]] std::string toString(LayoutMoveDirection direction);

class LayoutOrderBoundary {
 public:
  LayoutOrderBoundary(LayoutBoundaryKind kind, const std::optional<LayoutBodyId>& before,
                      const std::optional<LayoutBodyId>& after)
      : kind_(kind), before_(before), after_(after) {}

  [[nodiscard]] static const LayoutOrderBoundary& begin();
  [[nodiscard]] static const LayoutOrderBoundary& end();
  [[nodiscard]] static LayoutOrderBoundary between(const LayoutBodyId& before, const LayoutBodyId& after) {
    return LayoutOrderBoundary(LayoutBoundaryKind::between, before, after);
  }

  [[nodiscard]] LayoutBoundaryKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::optional<LayoutBodyId>& before() const noexcept { return before_; }
  [[nodiscard]] const std::optional<LayoutBodyId>& after() const noexcept { return after_; }

  friend bool operator==(const LayoutOrderBoundary&, const LayoutOrderBoundary&) = default;

 private:
  // A boundary without bodies.
  explicit LayoutOrderBoundary(LayoutBoundaryKind kind) noexcept : kind_(kind) {}

  LayoutBoundaryKind kind_;
  std::optional<LayoutBodyId> before_;
  std::optional<LayoutBodyId> after_;
};

}  // namespace velmor::timeline::layout
