#pragma once
// RopeState: the shared storage of all ropes of one kind in a version.
//
// Immutable. pages maps page id to page, parents page id to its parent record, locators handle
// pages to leaf positions. Page ids come from nextPageId and are never reused along one line of
// versions; pages, parent records and locator pages once written are never removed.

#include <cstdint>

#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/rope_locator.hpp>
#include <velmor_timeline/engine/rope_page.hpp>

namespace velmor::timeline {

struct RopeState {
  PersistentRadix<Ref<RopePage>> pages;
  PersistentRadix<RopeParent> parents;
  RopeLocatorDirectory locators;
  std::int64_t nextPageId = 1;

  // Three empty maps and nextPageId 1: page ids start at 1.
  [[nodiscard]] static const RopeState& empty();
};

}  // namespace velmor::timeline
