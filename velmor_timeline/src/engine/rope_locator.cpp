/*
 * Builds locator pages, either with each entry set to {-1, 0, 0} or as a copy of an existing page.
 */
#include <velmor_timeline/engine/rope_locator.hpp>

namespace velmor::timeline {

Ref<RopeLocatorPage> RopeLocatorPage::empty() {
  Ref<RopeLocatorPage> page(new RopeLocatorPage());
  page->entries_.fill(Entry{-1, 0, 0});
  return page;
}

Ref<RopeLocatorPage> RopeLocatorPage::copy() const { return Ref<RopeLocatorPage>(new RopeLocatorPage(*this)); }

}  // namespace velmor::timeline
