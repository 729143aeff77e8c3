/*
 * Keeps a set of registered contexts per stack key; adding returns a catalog and leaves the
 * receiver unchanged, and looking up an unknown key gives an empty set rather than an error.
 */
#include <velmor_timeline/layout/layout_projection_catalog.hpp>

namespace velmor::timeline::layout {

const LayoutProjectionCatalog& LayoutProjectionCatalog::empty() noexcept {
  static const LayoutProjectionCatalog catalog;
  return catalog;
}

LayoutProjectionCatalog LayoutProjectionCatalog::added(const LayoutStackKey& context, const TimelineQuery&) const {
  const Contexts* existing = registrations_.find(context);
  const Contexts before = existing != nullptr ? *existing : Contexts::empty();
  const Contexts after = before.updated(context);
  // If the set comes back identical, the present registrations are kept and no new map is made.
  if (existing != nullptr && after.isIdenticalTo(before)) return *this;
  return LayoutProjectionCatalog(registrations_.updated(context, after));
}

const LayoutProjectionCatalog::Contexts& LayoutProjectionCatalog::matching(const LayoutStackKey& key) const noexcept {
  // Static because the result is returned by reference and must outlive the call.
  static const Contexts none;
  const Contexts* found = registrations_.find(key);
  return found != nullptr ? *found : none;
}

bool LayoutProjectionCatalog::hasUnqualified(StorylineHandle storyline) const noexcept {
  for (const ConnectionSide side : {ConnectionSide::above, ConnectionSide::below}) {
    const LayoutStackKey key{storyline, side};
    if (matching(key).contains(key)) return true;
  }
  return false;
}

}  // namespace velmor::timeline::layout
