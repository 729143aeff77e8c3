#pragma once
// LayoutPolicyViolation: an edit refused by a placement or order policy (where LayoutStructuralError
// says an input is stale or an invariant broken). Its text is the message alone; it keeps a copy of
// the offending bodies.

#include <string>
#include <vector>

#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_types.hpp>

namespace velmor::timeline::layout {

class LayoutPolicyViolation : public LayoutException {
 public:
  LayoutPolicyViolation(std::string message, std::vector<LayoutBodyId> bodies)
      : LayoutException(std::move(message)), bodies_(std::move(bodies)) {}

  [[nodiscard]] const std::vector<LayoutBodyId>& bodies() const noexcept { return bodies_; }

 private:
  std::vector<LayoutBodyId> bodies_;
};

}  // namespace velmor::timeline::layout
