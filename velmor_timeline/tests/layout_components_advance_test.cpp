// The components' advance over long edits near the start: what it hands on as changed is what
// changed, and the owners it leaves to other paths are still found.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layout_pipeline_timelines.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_owner_selection.hpp>

namespace velmor::timeline::layout {
namespace components_advance_test {
namespace {

using namespace pipeline_timelines;
using Handles = std::vector<ElementHandle>;

// The components advanced over one edit of a Fwide timeline, with the components they came from.
struct Advanced {
  TimelineLayoutComponents before;
  TimelineLayoutComponents after;
};

Advanced advancedOver(TimelineKernel& kernel, const Edit& edit) {
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutSceneProjection p0 = projectionOf(v);
  const TimelineLayoutComponents c0 = componentsOf(p0);
  TimelineTransaction t = kernel.forkVersion(v);
  edit(t, v->sharedQuery());
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v, t.finishPreview());
  const TimelineLayoutSceneProjection p1 = kTimelineLayoutSceneBuilder.updateProjection(p0, update);
  std::vector<LayoutBodyId> invalidated;
  for (const LayoutBodyId& id : p1.scene().changedBodies()) {
    if (c0.isExpanded(id)) invalidated.push_back(id);
  }
  return {c0, c0.advance(p1, update, {}, invalidated)};
}

// A ripple or an erase near the start moves every caption but the first one's: the solved scene
// names exactly the derived bodies that differ as changed, the unmoved caption's cues not among
// them, and each changed order carries its change.
TEST(LayoutComponentsAdvance, ALongEditNearTheStartNamesExactlyTheDerivedBodiesItMoved) {
  for (const auto& [name, edit] :
       {std::pair{"ripple", rippleTrimStartEdit()}, std::pair{"erase", eraseNearStartEdit()}}) {
    TimelineKernel kernel = TimelineKernel::importDto(wide(200));
    const auto [before, after] = advancedOver(kernel, edit);
    const LayoutScene& was = before.solvedScene();
    const LayoutScene& is = after.solvedScene();
    ASSERT_TRUE(is.isDirectSuccessorOf(was)) << name;
    std::int64_t moved = 0;
    std::int64_t kept = 0;
    is.bodies().forEach([&](const LayoutBodyId& id, const LayoutBody& body) {
      if (!id.isDerived()) return;
      const LayoutBody* old = was.bodies().find(id);
      const bool changed = old == nullptr || !(*old == body);
      EXPECT_EQ(is.changedBodies().contains(id), changed) << name << " " << id.toString();
      ++(changed ? moved : kept);
    });
    EXPECT_GT(moved, 8 * kept) << name;
    EXPECT_GT(kept, 0) << name;
    for (const LayoutStackKey& key : is.changedStacks()) {
      const LayoutStackOrder* now = is.orders().find(key);
      const LayoutStackOrder* then = was.orders().find(key);
      if (now == nullptr || then == nullptr || now->order.identity() == then->order.identity()) continue;
      EXPECT_NE(is.orderChangeFor(key), nullptr) << name << " " << key.toString();
    }
  }
}

// The owners a caller knows already are left out of the subtree candidates and no others are, after
// an insertion at the start: with four selected elements the tour is walked, with two each is placed
// by its own position.
TEST(LayoutComponentsAdvance, CanonicalCandidatesLeaveOutExactlyTheKnownOwners) {
  using kernel_test::handleOf;
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"i1", "i4", "i7", "c20"}, std::vector<std::string>{"i4", "c20"}}) {
    TimelineKernel kernel = kernel_test::longBoxKernel();
    const TimelineVersionRef v = kernel.current();
    Handles chosen;
    for (const std::string& id : names) chosen.push_back(handleOf(v, id));
    const auto index = LayoutOwnerSelectionIndex::empty(v).subscribe(chosen, {});
    TimelineTransaction t = kernel.forkVersion(v);
    t.insertPayload(kernel_test::clipDto("x", 10), 0, kernel_test::storylineOf(v, "main"));
    const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v, t.finishPreview());
    const auto advanced = index.advance(update);
    const Handles all = advanced.canonicalCandidates(index, update);
    ASSERT_EQ(all, chosen) << names.size();  // every one moved, in tour order
    const Handles rest = advanced.canonicalCandidates(index, update, [&](ElementHandle e) { return e == chosen[1]; });
    Handles expected = all;
    std::erase(expected, chosen[1]);
    EXPECT_EQ(rest, expected) << names.size();
  }
}

}  // namespace
}  // namespace components_advance_test
}  // namespace velmor::timeline::layout
