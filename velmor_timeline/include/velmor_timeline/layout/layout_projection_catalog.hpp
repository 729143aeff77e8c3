#pragma once
// LayoutProjectionCatalog: which projection contexts lay out each stack, by (storyline, side).
//
// Immutable; adding returns a new catalog sharing every untouched registration. The empty catalog
// is one shared value.

#include <velmor_timeline/layout/layout_types.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline {
class TimelineQuery;
}

namespace velmor::timeline::layout {

class LayoutProjectionCatalog {
 public:
  using Contexts = PersistentLayoutSet<LayoutStackKey>;

  [[nodiscard]] static const LayoutProjectionCatalog& empty() noexcept;

  // The context registered under its own storyline and side; this catalog when already there. The
  // query is that of the projection's version.
  [[nodiscard]] LayoutProjectionCatalog added(const LayoutStackKey& context, const TimelineQuery& query) const;
  // The contexts registered under (key's storyline, key's side), in set order; empty when none.
  [[nodiscard]] const Contexts& matching(const LayoutStackKey& key) const noexcept;
  // Whether a side of the storyline registers the plain key of that side.
  [[nodiscard]] bool hasUnqualified(StorylineHandle storyline) const noexcept;
  [[nodiscard]] const PersistentLayoutMap<LayoutStackKey, Contexts>& registrations() const noexcept {
    return registrations_;
  }

 private:
  LayoutProjectionCatalog() = default;
  explicit LayoutProjectionCatalog(PersistentLayoutMap<LayoutStackKey, Contexts> registrations)
      : registrations_(std::move(registrations)) {}

  PersistentLayoutMap<LayoutStackKey, Contexts> registrations_;
};

}  // namespace velmor::timeline::layout
