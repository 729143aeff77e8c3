#pragma once
// LayoutStackPolicy and LayoutPolicy: the geometry of every stack.
//
// A stack policy names its boundary (primaryBoundary, the world depth the stack grows away from)
// and its domains from the boundary outward. The gaps are the same for every stack. A policy is
// compared by identity: two policies built from equal lists are different policies, and copies of
// one policy object are the same policy.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmor_timeline/layout/layout_identity.hpp>
#include <velmor_timeline/layout/layout_types.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {

class LayoutStackPolicy {
 public:
  // Least distance between the boundary and the near edge of any body.
  static constexpr std::int64_t kPrimaryGap = 6;
  // Distance between a body's far edge and the near edge of a body stacked on it.
  static constexpr std::int64_t kInterBodyGap = 4;
  // Distance between consecutive domains.
  static constexpr std::int64_t kDomainGap = 0;

  // Fails with "domain order must not contain duplicates".
  LayoutStackPolicy(LayoutStackKey key, std::int64_t primaryBoundary, std::vector<LayoutDomainId> domainOrder);

  [[nodiscard]] const LayoutStackKey& key() const noexcept { return key_; }
  [[nodiscard]] std::int64_t primaryBoundary() const noexcept { return primaryBoundary_; }
  [[nodiscard]] const std::vector<LayoutDomainId>& domainOrder() const noexcept { return *domainOrder_; }
  [[nodiscard]] const PersistentLayoutSet<LayoutDomainId>& domains() const noexcept { return domains_; }
  [[nodiscard]] bool isAbove() const noexcept { return key_.side == ConnectionSide::above; }
  [[nodiscard]] static constexpr std::int64_t primaryGap() noexcept { return kPrimaryGap; }
  [[nodiscard]] static constexpr std::int64_t interBodyGap() noexcept { return kInterBodyGap; }
  [[nodiscard]] static constexpr std::int64_t domainGap() noexcept { return kDomainGap; }

 private:
  LayoutStackKey key_;
  std::int64_t primaryBoundary_;
  std::shared_ptr<const std::vector<LayoutDomainId>> domainOrder_;
  PersistentLayoutSet<LayoutDomainId> domains_;
};

class LayoutPolicy {
 public:
  // Fails with "layout stack policies must be unique".
  explicit LayoutPolicy(const std::vector<LayoutStackPolicy>& stackPolicies);

  [[nodiscard]] const PersistentLayoutMap<LayoutStackKey, LayoutStackPolicy>& stacks() const noexcept {
    return stacks_;
  }
  // True exactly when other is this very policy.
  [[nodiscard]] bool isLocalSuccessorOf(const LayoutPolicy& other) const noexcept {
    return identity_ == other.identity_;
  }
  [[nodiscard]] bool isIdenticalTo(const LayoutPolicy& other) const noexcept { return identity_ == other.identity_; }
  [[nodiscard]] LayoutIdentityToken identity() const noexcept { return identity_; }

 private:
  PersistentLayoutMap<LayoutStackKey, LayoutStackPolicy> stacks_;
  LayoutIdentityToken identity_;
};

// Distance from the stack's boundary to the far edge of an unprojected placement: boundary - top
// above the primary storyline ("local above far depth"), bottom - boundary below it
// ("local below far depth").
[[nodiscard]] std::int64_t layoutLocalFarDepth(const LayoutStackPolicy& stackPolicy, const LayoutPlacement& placement);

}  // namespace velmor::timeline::layout
