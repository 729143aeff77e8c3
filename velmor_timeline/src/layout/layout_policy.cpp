/*
 * Holds each stack's boundary and domain order, gathers the stacks in a map keyed by stack, and
 * measures how far a placement reaches outward from its stack's boundary.
 */
#include <velmor_timeline/layout/layout_policy.hpp>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

LayoutStackPolicy::LayoutStackPolicy(LayoutStackKey key, std::int64_t primaryBoundary,
                                     std::vector<LayoutDomainId> domainOrder)
    : key_(key), primaryBoundary_(checkLayoutInt64(primaryBoundary, "primaryBoundary")) {
  auto domains = PersistentLayoutSet<LayoutDomainId>::empty();
  for (const auto& domain : domainOrder) {
    auto next = domains.updated(domain);
    // An update that hands back the identical set added nothing, so the domain was already listed.
    if (next.isIdenticalTo(domains)) throw ArgumentFailure("domain order must not contain duplicates");
    domains = std::move(next);
  }
  domains_ = std::move(domains);
  domainOrder_ = std::make_shared<const std::vector<LayoutDomainId>>(std::move(domainOrder));
}

LayoutPolicy::LayoutPolicy(const std::vector<LayoutStackPolicy>& stackPolicies)
    : identity_(LayoutIdentityToken::fresh()) {
  // A repeated key replaces its entry, leaving the map shorter than the input: two policies for
  // one key give length 1 against size 2.
  for (const auto& stack : stackPolicies) stacks_ = stacks_.updated(stack.key(), stack);
  if (stacks_.length() != static_cast<std::int64_t>(stackPolicies.size())) {
    throw ArgumentFailure("layout stack policies must be unique");
  }
}

std::int64_t layoutLocalFarDepth(const LayoutStackPolicy& stackPolicy, const LayoutPlacement& placement) {
  // The outer edge is the top above and the bottom below: with the boundary at 100, a top of 70
  // and a bottom of 130 both give 30.
  if (stackPolicy.isAbove()) {
    return checked::sub_or_throw(stackPolicy.primaryBoundary(), placement.top, LayoutOverflow{"local above far depth"});
  }
  return checked::sub_or_throw(placement.bottom(), stackPolicy.primaryBoundary(),
                               LayoutOverflow{"local below far depth"});
}

}  // namespace velmor::timeline::layout
