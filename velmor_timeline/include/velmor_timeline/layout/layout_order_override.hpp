#pragma once
// LayoutOrderOverride: the proposed orders of the stacks a preview touches, bound to the layout
// version it was planned on (compared by identity) or unbound. Immutable; one order per stack, kept
// in the order the stack orders were given.

#include <optional>
#include <utility>
#include <vector>

#include <velmor_timeline/layout/layout_order_sequence.hpp>
#include <velmor_timeline/layout/layout_version.hpp>

namespace velmor::timeline::layout {

class LayoutOrderOverride {
 public:
  // Unbound; LayoutStructuralError "order override contains duplicate stacks".
  explicit LayoutOrderOverride(std::vector<LayoutStackOrder> stackOrders);

  [[nodiscard]] const std::optional<LayoutVersion>& base() const noexcept { return base_; }
  [[nodiscard]] const std::vector<LayoutStackOrder>& orders() const noexcept { return *orders_; }
  // The proposed order of the stack, or null.
  [[nodiscard]] const LayoutStackOrder* orderFor(const LayoutStackKey& key) const noexcept;

  // The same orders bound to version; LayoutStructuralError "order proposal belongs to another
  // layout version" when already bound to another version object.
  [[nodiscard]] LayoutOrderOverride boundTo(const LayoutVersion& version) const;
  // The same test as boundTo; an unbound override passes.
  void validateBase(const LayoutVersion& version) const;
  // Each source's rank in its stack's proposed order is taken by its target; stacks without a
  // proposed order are left out. The result is bound to version.
  [[nodiscard]] LayoutOrderOverride replaceMembers(
      const LayoutVersion& version, const std::vector<std::pair<LayoutBodyId, LayoutBodyId>>& replacements) const;

 private:
  std::optional<LayoutVersion> base_;
  std::shared_ptr<const std::vector<LayoutStackOrder>> orders_;
};

}  // namespace velmor::timeline::layout
