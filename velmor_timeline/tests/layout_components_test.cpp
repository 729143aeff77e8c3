// Built on its own, outside the unity batches: its file-local helpers share names with other tests.
#include "failure_message.hpp"
#include "layout_components_fixture.hpp"

#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::timeline::layout {
namespace {

using namespace components_fixture;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::T;
using testing::failure;
using Ids = std::vector<LayoutBodyId>;

Ids orderOf(const LayoutScene& scene, const LayoutStackKey& key) {
  Ids ids;
  for (const LayoutBodyId& id : scene.orders().find(key)->order) ids.push_back(id);
  return ids;
}

struct Fixture {
  TimelineKernel kernel = captionKernel();
  TimelineVersionRef v0 = kernel.current();
  LayoutScene scene = semanticScene(v0);
  CaptionResolvers resolvers;
  LayoutBodyId cc = LayoutBodyId::element(handleOf(v0, "cc"));
  LayoutBodyId x = LayoutBodyId::element(handleOf(v0, "x"));

  TimelineLayoutComponents build(const Ids& owners) {
    return TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, resolvers.group(),
                                           projectionOf(v0, scene));
  }
  // The next version and its projection; the semantic scene is unchanged.
  std::pair<TimelineLayoutSceneProjection, TimelineLayoutUpdate> step(const TimelineVersionRef& from,
                                                                      const LayoutScene& base,
                                                                      const TimelineVersionRef& to) {
    return {projectionOf(to, base.delta({})), TimelineLayoutUpdate::between(kernel, from, to)};
  }
};

TEST(TimelineLayoutComponents, BuildExpandsOwnersIntoTheirCues) {
  Fixture f;
  const auto none = f.build({});
  EXPECT_TRUE(none.expandedOwners().empty());
  EXPECT_TRUE(none.solvedScene().isIdenticalTo(f.scene));

  const auto c = f.build({f.cc});
  EXPECT_EQ(c.expandedOwners(), (Ids{f.cc}));
  EXPECT_EQ(c.componentBodies(f.cc), (Ids{cueOf(f.v0, 0), cueOf(f.v0, 1)}));
  EXPECT_TRUE(c.isExpanded(f.cc));
  EXPECT_FALSE(c.isExpanded(f.x));
  EXPECT_TRUE(c.componentBodies(f.x).empty());
  EXPECT_EQ(orderOf(c.solvedScene(), aboveOf(f.v0)), (Ids{f.cc, cueOf(f.v0, 0), cueOf(f.v0, 1), f.x}));
  EXPECT_TRUE(c.version() == f.v0);

  // An owner whose group is empty is still expanded.
  const auto empty = TimelineLayoutComponents::build(
      CaptionResolvers::dependencies(), std::vector<LayoutBodyId>{f.x},
      [](const auto&, const auto&, const auto&, const auto&) { return std::vector<LayoutDerivedAttachment>{}; },
      projectionOf(f.v0, f.scene));
  EXPECT_EQ(empty.expandedOwners(), (Ids{f.x}));
  EXPECT_TRUE(empty.componentBodies(f.x).empty());

  // A group body must be derived from the owner's own element.
  const auto foreign = [&](const TimelineQuery&, const LayoutBodyId&, const LayoutOwnerExtent&, const LayoutScene&) {
    return std::vector<LayoutDerivedAttachment>{LayoutDerivedAttachment{
        LayoutBody(LayoutBodyId::derived("caption-cue", 0, handleOf(f.v0, "x"), 0), 0, 10, 1,
                   LayoutPartition{aboveOf(f.v0), LayoutDomainId("editor")}, LayoutPlacementClass::visualLike),
        LayoutOrderBoundary::end(), 0, 0}};
  };
  EXPECT_EQ(failure<LayoutStructuralError>([&] {
              (void)TimelineLayoutComponents::build(CaptionResolvers::dependencies(), std::vector<LayoutBodyId>{f.cc},
                                                    foreign, projectionOf(f.v0, f.scene));
            }),
            "component identity does not match its registered occurrence");
}

TEST(TimelineLayoutComponents, AdvanceReResolvesOnlyTouchedOwners) {
  Fixture f;
  const auto c0 = f.build({f.cc});
  const int builtCalls = f.resolvers.groupCalls;

  // An edit no component depends on: no resolver call, the same lists.
  const TimelineVersionRef v1 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("tail", 10), 2, storylineOf(f.v0, "main")); });
  const auto [p1, u1] = f.step(f.v0, f.scene, v1);
  const auto c1 = c0.advance(p1, u1);
  EXPECT_EQ(f.resolvers.groupCalls, builtCalls);
  EXPECT_EQ(&c1.componentBodies(f.cc), &c0.componentBodies(f.cc));

  // A caption of the container changes: the owner is re-resolved once.
  const TimelineVersionRef v2 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.setDuration(handleOf(f.v0, "c1"), T(30)); });
  const auto [p2, u2] = f.step(v1, p1.scene(), v2);
  const auto c2 = c1.advance(p2, u2);
  EXPECT_EQ(f.resolvers.groupCalls, builtCalls + 1);
  EXPECT_EQ(c2.solvedScene().bodies().find(cueOf(f.v0, 0))->end(), 30);
  EXPECT_TRUE(c2.solvedScene().isDirectSuccessorOf(c1.solvedScene()));

  // Invalidating an expanded owner re-resolves it; one that is not expanded is refused.
  const TimelineVersionRef v3 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("tail2", 10), 3, storylineOf(f.v0, "main")); });
  const auto [p3, u3] = f.step(v2, p2.scene(), v3);
  const Ids invalid{f.x};
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)c2.advance(p3, u3, {}, invalid); }),
            "invalidated component owner is not expanded");
  const Ids again{f.cc};
  (void)c2.advance(p3, u3, {}, again);
  EXPECT_EQ(f.resolvers.groupCalls, builtCalls + 2);
  // Expanding a second owner now.
  const Ids expand{f.x};
  const auto c3 = c2.advance(p3, u3, expand);
  EXPECT_EQ(c3.expandedOwners(), (Ids{f.cc, f.x}));
  EXPECT_TRUE(c3.dependencies().contains(f.x));

  // Stale inputs are refused.
  const std::string stale = "component update requires exact Kernel and semantic versions";
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)c0.advance(p2, u2); }), stale);
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)c1.advance(p1, u2); }), stale);
}

TEST(TimelineLayoutComponents, ADeletedOwnerLeavesWithItsCues) {
  Fixture f;
  const auto c0 = f.build({f.cc});
  const TimelineVersionRef v1 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("kcc")); });
  const LayoutScene scene1 =
      f.scene.delta({.removedBodies = {f.cc},
                     .upsertOrders = {LayoutStackOrder{aboveOf(f.v0), LayoutOrderSequence::of(Ids{f.x}), nullptr}}});
  const auto c1 = c0.advance(projectionOf(v1, scene1), TimelineLayoutUpdate::between(f.kernel, f.v0, v1));
  EXPECT_TRUE(c1.expandedOwners().empty());
  EXPECT_FALSE(c1.isExpanded(f.cc));
  EXPECT_EQ(orderOf(c1.solvedScene(), aboveOf(f.v0)), (Ids{f.x}));
  EXPECT_FALSE(c1.solvedScene().bodies().containsKey(cueOf(f.v0, 0)));
}

}  // namespace
}  // namespace velmor::timeline::layout
