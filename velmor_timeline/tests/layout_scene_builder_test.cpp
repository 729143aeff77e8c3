#include <velmor_timeline/layout/layout_scene_builder.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_projection_fixture.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

using kernel_test::Builder;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::handleOf;
using kernel_test::storylineOf;
using kernel_test::T;
using projection_fixture::byId;
using projection_fixture::byIdHeight;
using projection_fixture::expectSameAsBuild;
using projection_fixture::ids;
using testing::failure;
using Ids = std::vector<LayoutBodyId>;

// main: a b c. Above: x at 50 in a, au1 on b, cc on c (a container of caps: cv au2). Below: y on c.
TimelineKernel connectedKernel() {
  Builder b;
  b.clip("a", 100).clip("b", 100).clip("c", 100).clip("x", 30).clip("au1", 40).clip("y", 50);
  b.container("cc", "caps", 60).clip("cv", 30).clip("au2", 30);
  b.storyline("main", {"a", "b", "c"}).storyline("caps", {"cv", "au2"});
  b.connect("kx", "a", "x", 50, 0).connect("ka", "b", "au1", 0, 0).connect("kc", "c", "cc", 0, 0);
  b.connect("ky", "c", "y", 0, 0, ConnectionSide::below);
  return b.kernel();
}

LayoutStackKey stack(const TimelineVersionRef& v, ConnectionSide side) { return {storylineOf(v, "main"), side}; }
LayoutBodyId body(const TimelineVersionRef& v, const std::string& id) { return LayoutBodyId::element(handleOf(v, id)); }

TimelineLayoutSceneProjection fullBuild(const TimelineVersionRef& v) {
  return kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(storylineOf(v, "main"), byIdHeight,
                                                                TimelineLayoutMediaIndex::build(byId, v));
}

Ids changedBodies(const LayoutScene& scene) {
  Ids list;
  for (const LayoutBodyId& id : scene.changedBodies()) list.push_back(id);
  return list;
}

// main: clip-0 .. clip-399 (100 each), each carrying c-<i> (50) at its start, alternately above and
// below. Reversed, the riders are made last to first, so their identities descend along main.
Builder riders(bool reversed = false) {
  Builder b;
  std::vector<std::string> members;
  for (int i = 0; i < 400 && reversed; ++i) b.clip("c-" + std::to_string(399 - i), 50);
  for (int i = 0; i < 400; ++i) {
    const std::string id = "clip-" + std::to_string(i);
    const std::string target = "c-" + std::to_string(i);
    b.clip(id, 100);
    if (!reversed) b.clip(target, 50);
    b.connect("k-" + std::to_string(i), id, target, 0, 0, i % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
    members.push_back(id);
  }
  b.storyline("main", members);
  return b;
}

// The projection with its scene's bodies remade by change and all else kept: a scene the builder
// never makes, for the update's guards.
TimelineLayoutSceneProjection withBodies(const TimelineLayoutSceneProjection& p,
                                         const std::function<LayoutBody(const LayoutBody&)>& change) {
  std::vector<LayoutBody> bodies;
  for (const LayoutSceneBodyRef read : p.scene().allBodies()) bodies.push_back(change(read.value()));
  std::vector<LayoutStackOrder> orders;
  p.scene().orders().forEach([&](const LayoutStackKey&, const LayoutStackOrder& order) { orders.push_back(order); });
  return TimelineLayoutSceneProjection(p.version(), LayoutScene(bodies, orders), p.definition(), *p.media(),
                                       p.geometry(), p.catalog(), p.appearance(), p.orders());
}

// The update after a clip of 10 is inserted before clip-50: every later rider moves by 10.
TimelineLayoutSceneProjection insertedBefore50(TimelineKernel& kernel, const TimelineLayoutSceneProjection& p0) {
  const TimelineVersionRef v0 = kernel.current();
  const TimelineVersionRef v1 = commitEdit(
      kernel, [&](TimelineTransaction& t) { t.insertPayload(clipDto("n", 10), 50, storylineOf(v0, "main")); });
  return kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(kernel, v0, v1));
}

TEST(TimelineLayoutSceneBuilder, FullBuildHasOneBodyPerConnectedClipInTwoStacks) {
  const TimelineKernel kernel = connectedKernel();
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutSceneProjection p = fullBuild(v);
  const LayoutStackKey above = stack(v, ConnectionSide::above);
  const LayoutStackKey below = stack(v, ConnectionSide::below);
  EXPECT_EQ(p.version(), v);
  EXPECT_EQ(p.media()->version(), v);
  EXPECT_EQ(ids(p.scene().orders().find(above)->order), (Ids{body(v, "x"), body(v, "au1"), body(v, "cc")}));
  EXPECT_EQ(ids(p.scene().orders().find(below)->order), (Ids{body(v, "y")}));
  EXPECT_EQ(p.scene().bodyCount(), 4);
  const LayoutPartition abovePartition{above, LayoutDomainId{"editor"}};
  EXPECT_EQ(p.scene().body(body(v, "x")).value(),
            LayoutBody(body(v, "x"), 50, 80, 76, abovePartition, LayoutPlacementClass::visualLike));
  EXPECT_EQ(p.scene().body(body(v, "au1")).value(),
            LayoutBody(body(v, "au1"), 100, 140, 76, abovePartition, LayoutPlacementClass::audioOnly));
  EXPECT_EQ(p.scene().body(body(v, "y"))->partition().key, below);
  // Every raw entry is projected.
  EXPECT_EQ(projection_fixture::maskValues(p.orders().find(above)->mask), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(ids(p.orders().find(above)->rawOrder), ids(p.scene().orders().find(above)->order));
  EXPECT_EQ(p.catalog().matching(above).length(), 1);
  EXPECT_TRUE(p.catalog().hasUnqualified(storylineOf(v, "main")));
  EXPECT_TRUE(p.catalog().matching({storylineOf(v, "caps"), ConnectionSide::above}).isEmpty());
  // The appearance is bound to the projection's version.
  const LayoutBodyAppearance a =
      p.appearance()(v->sharedQuery(), *v->sharedQuery().connectionForTarget(handleOf(v, "au1")), above);
  EXPECT_EQ(a, (LayoutBodyAppearance{76, LayoutDomainId{"editor"}, LayoutPlacementClass::audioOnly}));
}

TEST(TimelineLayoutSceneBuilder, TimelineWithoutConnectionsStaysQuiet) {
  Builder b;
  b.clip("a", 100).storyline("main", {"a"});
  TimelineKernel kernel = b.kernel();
  const TimelineVersionRef v0 = kernel.current();
  const TimelineLayoutSceneProjection p0 = fullBuild(v0);
  EXPECT_EQ(p0.scene().bodyCount(), 0);
  EXPECT_EQ(p0.scene().orders().length(), 2);
  const TimelineVersionRef v1 =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.append(clipDto("b", 10), storylineOf(v0, "main")); });
  const TimelineLayoutSceneProjection p1 =
      kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(kernel, v0, v1));
  EXPECT_TRUE(p1.scene().isDirectSuccessorOf(p0.scene()));
  EXPECT_TRUE(p1.scene().changedBodies().isEmpty());
  EXPECT_TRUE(p1.scene().changedStacks().isEmpty());
  EXPECT_TRUE(p1.orders().isIdenticalTo(p0.orders()));
  EXPECT_EQ(p1.media()->version(), v1);
}

TEST(TimelineLayoutSceneBuilder, UpdatesUpsertOnlyTheBodiesThatChanged) {
  struct Case {
    const char* name;
    std::function<void(TimelineTransaction&, const TimelineVersionRef&)> edit;
    std::vector<std::string> changed;  // in the scene delta, ascending
  };
  const std::vector<Case> cases{
      // x (at 50 in a) keeps its interval; everything after a shifts by 40.
      {"ripple trim of a primary clip",
       [](TimelineTransaction& t, const TimelineVersionRef& v) { t.rippleTrim(handleOf(v, "a"), T(60)); },
       {"au1", "y", "cc"}},
      {"a clip moved from above to below",
       [](TimelineTransaction& t, const TimelineVersionRef&) {
         const std::vector<ConnectionId> moved{ConnectionId("ka")};
         t.moveSparseConnectionOrder({std::nullopt, std::nullopt, 1}, moved, ConnectionSide::below);
       },
       {"au1"}},
      // Its last non-audio leaf gone, the container becomes audio-only over the same interval.
      {"a placement class flip",
       [](TimelineTransaction& t, const TimelineVersionRef& v) { t.erase(0, storylineOf(v, "caps")); },
       {"cc"}},
      {"a connected clip deleted",
       [](TimelineTransaction& t, const TimelineVersionRef&) { t.eraseConnected(ConnectionId("kx")); },
       {"x"}},
      {"a connected clip added",
       [](TimelineTransaction& t, const TimelineVersionRef& v) {
         t.connectEdit(handleOf(v, "b"), T(10), ConnectionId("kn"), clipDto("cap1", 5), ConnectionSide::below, T(0));
       },
       {"cap1"}},
      // c moves one place on in main but keeps its time: its clips stay put.
      {"a blade",
       [](TimelineTransaction& t, const TimelineVersionRef& v) {
         (void)t.blade(T(50), handleOf(v, "b"), ElementId("b2"));
       },
       {}},
      // Not followed into the container: no body, and the container's appearance is unchanged.
      {"a connection anchored inside the container",
       [](TimelineTransaction& t, const TimelineVersionRef& v) {
         t.connectEdit(handleOf(v, "cv"), T(0), ConnectionId("kn"), clipDto("n", 5), ConnectionSide::above, T(0));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineKernel kernel = connectedKernel();
    const TimelineVersionRef v0 = kernel.current();
    const TimelineLayoutSceneProjection p0 = fullBuild(v0);
    const TimelineVersionRef v1 = commitEdit(kernel, [&](TimelineTransaction& t) { c.edit(t, v0); });
    const TimelineLayoutSceneProjection p1 =
        projection_fixture::updateEitherWay(p0, TimelineLayoutUpdate::between(kernel, v0, v1));
    expectSameAsBuild(p1);
    Ids expected;
    for (const std::string& id : c.changed) {
      const bool gone = !v1->sharedQuery().elementById(ElementId(id));
      expected.push_back(body(gone ? v0 : v1, id));
    }
    std::ranges::sort(expected);
    EXPECT_EQ(changedBodies(p1.scene()), expected);
    EXPECT_TRUE(p1.scene().isDirectSuccessorOf(p0.scene()));
    EXPECT_TRUE(p1.catalog().registrations().isIdenticalTo(p0.catalog().registrations()));
    // And back: undo gives the base scene's content again.
    kernel.undo();
    const TimelineLayoutSceneProjection back =
        projection_fixture::updateEitherWay(p1, TimelineLayoutUpdate::between(kernel, v1, v0));
    expectSameAsBuild(back);
  }
}

TEST(TimelineLayoutSceneBuilder, SideChangeMovesTheBodyBetweenStacks) {
  TimelineKernel kernel = connectedKernel();
  const TimelineVersionRef v0 = kernel.current();
  const TimelineLayoutSceneProjection p0 = fullBuild(v0);
  const TimelineVersionRef v1 = commitEdit(kernel, [&](TimelineTransaction& t) {
    const std::vector<ConnectionId> moved{ConnectionId("ka")};
    t.moveSparseConnectionOrder({std::nullopt, std::nullopt, -1}, moved, ConnectionSide::below);
  });
  const TimelineLayoutSceneProjection p1 =
      kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(kernel, v0, v1));
  const LayoutStackKey above = stack(v1, ConnectionSide::above);
  const LayoutStackKey below = stack(v1, ConnectionSide::below);
  EXPECT_EQ(ids(p1.scene().orders().find(above)->order), (Ids{body(v1, "x"), body(v1, "cc")}));
  EXPECT_EQ(ids(p1.scene().orders().find(below)->order), (Ids{body(v1, "au1"), body(v1, "y")}));
  EXPECT_EQ(p1.scene().body(body(v1, "au1"))->partition().key, below);
  EXPECT_EQ(p1.scene().changedStacks().length(), 2);
  // The base projection is untouched.
  EXPECT_EQ(p0.scene().body(body(v0, "au1"))->partition().key, above);
}

// Members placed on main after clips inserted before them move by the inserted time, their bodies
// with them: a stack whose moved bodies all moved by one shift holds them as its run, and no run
// holds a body that moved by another shift (one inserted clip early, another further on).
TEST(TimelineLayoutSceneBuilder, ARunHoldsOnlyBodiesMovedByItsShift) {
  const Builder b = riders();
  struct Case {
    const char* name;
    // Each inserted clip's place in main and duration.
    std::vector<std::pair<std::int64_t, std::int64_t>> inserted;
  };
  const std::vector<Case> cases{{"one shift", {{50, 10}}}, {"two shifts", {{50, 10}, {251, 30}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineKernel kernel = b.kernel();
    const TimelineVersionRef v0 = kernel.current();
    const TimelineLayoutSceneProjection p0 = fullBuild(v0);
    const TimelineVersionRef v1 = commitEdit(kernel, [&](TimelineTransaction& t) {
      for (std::size_t i = 0; i < c.inserted.size(); ++i) {
        const auto [at, duration] = c.inserted[i];
        t.insertPayload(clipDto("n" + std::to_string(i), duration), at, storylineOf(v0, "main"));
      }
    });
    const TimelineLayoutSceneProjection p1 =
        kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(kernel, v0, v1));
    expectSameAsBuild(p1);
    const LayoutChangedBodies changed = p1.scene().changedBodies();
    EXPECT_EQ(changed.runs().empty(), c.inserted.size() > 1);
    EXPECT_GT(changed.length(), 300);
    for (const LayoutBodyId& id : changed.members()) {
      const LayoutSceneBodyRef before = p0.scene().body(id);
      const LayoutSceneBodyRef after = p1.scene().body(id);
      ASSERT_TRUE(before && after) << id.toString();
      const auto run = std::ranges::find(changed.runs(), after.partition().key, &LayoutSceneRun::stack);
      ASSERT_NE(run, changed.runs().end()) << id.toString();
      EXPECT_TRUE(after.readsAs(before.copyWith(before.start() + run->shift, before.end() + run->shift)))
          << id.toString();
    }
  }
}
// Riders whose identities descend along main move as a fresh build places them, and back: taken
// by identity, each keeps its stack's run rather than being projected again.
TEST(TimelineLayoutSceneBuilder, RidersOutOfIdentityOrderMoveAsBuilt) {
  TimelineKernel kernel = riders(true).kernel();
  const TimelineVersionRef v0 = kernel.current();
  const TimelineLayoutSceneProjection p0 = fullBuild(v0);
  const TimelineLayoutSceneProjection p1 = insertedBefore50(kernel, p0);
  expectSameAsBuild(p1);
  EXPECT_GT(p1.scene().changedBodies().length(), 300);
  EXPECT_EQ(p1.scene().changedBodies().members().size(), 350U);
  const TimelineVersionRef v1 = kernel.current();
  kernel.undo();
  expectSameAsBuild(kTimelineLayoutSceneBuilder.updateProjection(p1, TimelineLayoutUpdate::between(kernel, v1, v0)));
}

// A moved body the scene holds outside the definition's two stacks (a scene the builder never makes)
// keeps its stack and its shift, named one by one: the runs hold only their own stacks' bodies.
TEST(TimelineLayoutSceneBuilder, AMovedBodyOutsideTheDefinitionStacksIsNamedAlone) {
  TimelineKernel kernel = riders().kernel();
  const TimelineVersionRef v0 = kernel.current();
  const LayoutBodyId odd = body(v0, "c-52");
  const LayoutStackKey elsewhere{storylineHandleAt(999), ConnectionSide::above};
  const TimelineLayoutSceneProjection p0 = withBodies(fullBuild(v0), [&](const LayoutBody& b) {
    if (b.id() != odd) return b;
    return LayoutBody(b.id(), b.start(), b.end(), b.height(), LayoutPartition{elsewhere, b.partition().domain},
                      b.placementClass());
  });
  const TimelineLayoutSceneProjection p1 = insertedBefore50(kernel, p0);
  const LayoutSceneBodyRef before = p0.scene().body(odd);
  const LayoutSceneBodyRef after = p1.scene().body(odd);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after.readsAs(before.copyWith(before.start() + 10, before.end() + 10)));
  const LayoutChangedBodies changed = p1.scene().changedBodies();
  EXPECT_EQ(changed.runs().size(), 2U);
  EXPECT_TRUE(changed.named().contains(odd));
  EXPECT_FALSE(std::ranges::binary_search(changed.members(), odd));
  EXPECT_EQ(changed.members().size(), 349U);
  for (const LayoutBodyId& id : changed.members()) {
    const LayoutSceneBodyRef b = p1.scene().body(id);
    const auto run = std::ranges::find(changed.runs(), b->partition().key, &LayoutSceneRun::stack);
    ASSERT_NE(run, changed.runs().end()) << id.toString();
    EXPECT_EQ(run->shift, 10);
  }
  // Its stack is among those the delta changed.
  EXPECT_TRUE(p1.scene().changedStacks().contains(elsewhere));
}

// A shift that takes a body past the tick range is refused, at the first such body in identity
// order, by the edge that overflows.
TEST(TimelineLayoutSceneBuilder, AShiftPastTheTickRangeIsRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    // Rider index and interval laid in the scene.
    std::vector<std::tuple<int, std::int64_t, std::int64_t>> laid;
    std::string what;
  };
  const std::vector<Case> cases{
      {"the start", {{52, kMax - 5, kMax - 1}}, "shifted body start"},
      {"the end", {{52, kMax - 20, kMax - 8}}, "shifted body end"},
      {"the first of two", {{60, kMax - 5, kMax - 1}, {52, kMax - 20, kMax - 8}}, "shifted body end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineKernel kernel = riders().kernel();
    const TimelineVersionRef v0 = kernel.current();
    const TimelineLayoutSceneProjection p0 = withBodies(fullBuild(v0), [&](const LayoutBody& b) {
      for (const auto& [i, start, end] : c.laid) {
        if (b.id() == body(v0, "c-" + std::to_string(i))) return b.copyWith(start, end);
      }
      return b;
    });
    EXPECT_EQ(failure<LayoutNumericOverflow>([&] { (void)insertedBefore50(kernel, p0); }),
              "signed 64-bit overflow during " + c.what);
  }
}
// A stack's projected order differs from its raw order while a connection is not live; an order
// change that brings it back is still recorded against the scene's own order.
TEST(TimelineLayoutSceneBuilder, AnOrderChangeIsRecordedAgainstTheProjectedOrder) {
  TimelineKernel kernel = connectedKernel();
  const TimelineVersionRef v0 = kernel.current();
  const TimelineLayoutSceneProjection p0 = fullBuild(v0);
  // x goes last and its anchor a leaves main: x stays in the raw order only.
  const TimelineVersionRef v1 = commitEdit(kernel, [&](TimelineTransaction& t) {
    const std::vector<ConnectionId> moved{ConnectionId("kx")};
    t.moveSparseConnectionOrder({std::nullopt, std::nullopt, 1}, moved, ConnectionSide::above);
    t.erase(0, storylineOf(v0, "main"));
  });
  const TimelineLayoutSceneProjection p1 =
      kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(kernel, v0, v1));
  const LayoutStackKey above = stack(v1, ConnectionSide::above);
  EXPECT_EQ(ids(p1.orders().find(above)->rawOrder), (Ids{body(v1, "au1"), body(v1, "cc"), body(v0, "x")}));
  EXPECT_EQ(ids(p1.scene().orders().find(above)->order), (Ids{body(v1, "au1"), body(v1, "cc")}));
  kernel.undo();
  const TimelineLayoutSceneProjection p2 =
      kTimelineLayoutSceneBuilder.updateProjection(p1, TimelineLayoutUpdate::between(kernel, v1, v0));
  expectSameAsBuild(p2);
  const LayoutOrderChangeRef change = p2.scene().orderChangeFor(above);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->baseIdentity, p1.scene().orders().find(above)->order.identity());
  EXPECT_EQ(change->inserted, (Ids{body(v0, "x")}));
  EXPECT_TRUE(change->removed.isEmpty());
}

TEST(TimelineLayoutSceneBuilder, Refusals) {
  TimelineKernel kernel = connectedKernel();
  const TimelineVersionRef v0 = kernel.current();
  const TimelineLayoutSceneProjection p0 = fullBuild(v0);
  EXPECT_EQ(failure<StateFailure>([&] {
              (void)kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(storylineHandleAt(999), byIdHeight,
                                                                           *p0.media());
            }),
            "unknown layout scene definition");

  const TimelineVersionRef v1 =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("kx")); });
  const TimelineVersionRef v2 =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("ky")); });
  const std::string adjacent = "projection requires its exact adjacent source version";
  TimelineKernel twin = connectedKernel();
  const TimelineVersionRef t0 = twin.current();
  const TimelineVersionRef t1 = commitEdit(twin, [&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("kx")); });
  const std::vector<std::function<void()>> refused{
      [&] { (void)kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::initial(v1)); },
      [&] { (void)kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(kernel, v0, v2)); },
      [&] { (void)kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(kernel, v1, v2)); },
      // Equal in number, another object.
      [&] { (void)kTimelineLayoutSceneBuilder.updateProjection(p0, TimelineLayoutUpdate::between(twin, t0, t1)); },
      [&] {
        const TimelineLayoutSceneProjection handLaid(v0, p0.scene(), p0.definition(), p0.catalog());
        (void)kTimelineLayoutSceneBuilder.updateProjection(handLaid, TimelineLayoutUpdate::between(kernel, v0, v1));
      },
  };
  for (const auto& call : refused) EXPECT_EQ(failure<StateFailure>(call), adjacent);
  EXPECT_EQ(failure<StateFailure>([&] {
              const TimelineQuery& q = v1->sharedQuery();
              (void)p0.appearance()(q, *q.connectionForTarget(handleOf(v1, "au1")), stack(v1, ConnectionSide::above));
            }),
            "media and geometry versions differ");
}

}  // namespace
}  // namespace velmor::timeline::layout
