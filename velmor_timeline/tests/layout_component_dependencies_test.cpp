#include <velmor_timeline/layout/layout_component_dependencies.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_pipeline_timelines.hpp"
#include "transaction_fixture.hpp"

namespace velmor::timeline::layout {
namespace {

using kernel_test::Builder;
using kernel_test::commitEdit;
using kernel_test::handleOf;
using kernel_test::T;
using testing::failure;
using Handles = std::vector<ElementHandle>;
using Owners = std::vector<LayoutBodyId>;

// main: a box b; box holds inner: i1 i2; x hangs on a, y on x; z hangs on i1.
TimelineKernel kernelWithChain() {
  Builder b;
  b.clip("a", 100).container("box", "inner", 100).clip("b", 100).clip("i1", 50).clip("i2", 50);
  b.clip("x", 50).clip("y", 20).clip("z", 20);
  b.storyline("main", {"a", "box", "b"}).storyline("inner", {"i1", "i2"});
  b.connect("kx", "a", "x", 10, 0).connect("ky", "x", "y", 10, 0).connect("kz", "i1", "z", 0, 0);
  return b.kernel();
}

struct Fixture {
  TimelineKernel kernel = kernelWithChain();
  TimelineVersionRef v0 = kernel.current();
  ElementHandle h(const std::string& id) const { return handleOf(v0, id); }
  LayoutBodyId owner(const std::string& id) const { return LayoutBodyId::element(h(id)); }
};

TEST(LayoutComponentDependencies, RecipesFollowTheConnectionChain) {
  Fixture f;
  const TimelineQuery& q = f.v0->sharedQuery();
  EXPECT_EQ(layoutDependencyRecipe(q, f.owner("y"), {}), (Handles{f.h("y"), f.h("x"), f.h("a")}));
  // External elements follow, each element once.
  const Handles external{f.h("b"), f.h("a")};
  EXPECT_EQ(layoutDependencyRecipe(q, f.owner("z"), external), (Handles{f.h("z"), f.h("i1"), f.h("b"), f.h("a")}));
}

TEST(LayoutComponentDependencies, SubscriptionsAndTheirRefusals) {
  Fixture f;
  const auto empty = LayoutComponentDependencies::empty(f.v0);
  EXPECT_TRUE(empty.subscribe({}, {}, {}).isIdenticalTo(empty));
  const Owners y{f.owner("y")};
  const Owners z{f.owner("z")};
  const auto deps = empty.subscribe(y, {}, {}).subscribe(z, {{f.owner("z"), {f.h("a")}}}, {});
  EXPECT_TRUE(deps.contains(f.owner("y")) && deps.contains(f.owner("z")));
  EXPECT_EQ(deps.ownersOf(f.h("a"))->length(), 2);
  EXPECT_TRUE(deps.serialIndex().contains(f.h("a")));
  EXPECT_TRUE(deps.canonicalIndex().contains(f.h("z")));
  // Removing one owner keeps the shared element selected for the other.
  const auto less = deps.subscribe({}, {}, y);
  EXPECT_TRUE(less.serialIndex().contains(f.h("a")));
  EXPECT_FALSE(less.serialIndex().contains(f.h("x")));
  EXPECT_FALSE(less.canonicalIndex().contains(f.h("y")));

  // The same externals in another order change nothing.
  const auto two = empty.subscribe(z, {{f.owner("z"), {f.h("a"), f.h("b")}}}, {});
  EXPECT_TRUE(two.rebindExternal({{f.owner("z"), {f.h("b"), f.h("a")}}}).isIdenticalTo(two));
  const auto rebound = two.rebindExternal({{f.owner("z"), {f.h("b")}}});
  EXPECT_EQ(**rebound.recipeOf(f.owner("z")), (Handles{f.h("z"), f.h("i1"), f.h("b")}));
  EXPECT_FALSE(rebound.serialIndex().contains(f.h("a")));

  // Each owner takes its own externals, whether they come in the order of the owners added or not.
  const Owners yz{f.owner("y"), f.owner("z")};
  const Handles yRecipe{f.h("y"), f.h("x"), f.h("a"), f.h("i2")};
  const Handles zRecipe{f.h("z"), f.h("i1"), f.h("b")};
  for (const LayoutExternalDependencies& externals :
       {LayoutExternalDependencies{{f.owner("y"), {f.h("i2")}}, {f.owner("z"), {f.h("b")}}},
        LayoutExternalDependencies{{f.owner("z"), {f.h("b")}}, {f.owner("y"), {f.h("i2")}}}}) {
    const auto both = empty.subscribe(yz, externals, {});
    EXPECT_EQ(**both.recipeOf(f.owner("y")), yRecipe);
    EXPECT_EQ(**both.recipeOf(f.owner("z")), zRecipe);
  }

  const std::string distinct = "component subscriptions require distinct semantic occurrences";
  const Owners cue{LayoutBodyId::derived("caption-cue", 0, f.h("z"), 0)};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"added twice", [&] { (void)deps.subscribe(y, {}, {}); }, distinct},
      {"absent removal", [&] { (void)empty.subscribe({}, {}, y); }, distinct},
      {"derived owner", [&] { (void)empty.subscribe(cue, {}, {}); }, distinct},
      {"externals without owner", [&] { (void)empty.subscribe({}, {{f.owner("z"), {}}}, {}); },
       "external component dependencies require an added occurrence"},
      {"externals of another owner, one an owner added",
       [&] { (void)empty.subscribe(yz, {{f.owner("y"), {}}, {f.owner("x"), {}}}, {}); },
       "external component dependencies require an added occurrence"},
      {"rebind unsubscribed", [&] { (void)empty.rebindExternal({{f.owner("z"), {}}}); },
       "only a subscribed occurrence can be rebound"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure<StateFailure>(c.call), c.failure) << c.name;

  TimelineKernel& kernel = f.kernel;
  const TimelineVersionRef v1 =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("kz")); });
  const auto later = LayoutComponentDependencies::empty(v1);
  EXPECT_EQ(failure<StateFailure>([&] { (void)later.subscribe(z, {}, {}); }), "cannot expand a detached owner");
  EXPECT_EQ(failure<StateFailure>([&] { (void)later.subscribe(y, {{f.owner("y"), {f.h("z")}}}, {}); }),
            "component dependency must be a live element");
}

// Over an update, a rebind walks a recipe again only where the update may have changed it: a
// connection along its chain, or a storyline's members (an external's liveness).
TEST(LayoutComponentDependencies, RebindOverAnUpdateWalksTheRecipesItMayHaveChanged) {
  Fixture f;
  const Owners both{f.owner("y"), f.owner("z")};
  const LayoutExternalDependencies externals{{f.owner("y"), {}}, {f.owner("z"), {f.h("b")}}};
  const auto deps = LayoutComponentDependencies::empty(f.v0).subscribe(both, {{f.owner("z"), {f.h("b")}}}, {});

  // y moves from x onto b: its chain is walked again, z's is kept.
  const TimelineVersionRef v1 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.setConnectionPlacement(f.h("b"), T(10), ConnectionId("ky"), T(0)); });
  const TimelineLayoutUpdate moved = TimelineLayoutUpdate::between(f.kernel, f.v0, v1);
  const auto next = deps.advance(moved).second.rebindExternal(externals, moved);
  EXPECT_EQ(**next.recipeOf(f.owner("y")), (Handles{f.h("y"), f.h("b")}));
  EXPECT_EQ(**next.recipeOf(f.owner("z")), (Handles{f.h("z"), f.h("i1"), f.h("b")}));
  EXPECT_EQ(failure<StateFailure>([&] { (void)deps.rebindExternal(externals, moved); }),
            "component rebind requires the update's target version");

  // b leaves main, keeping every connection: z's external is no longer live.
  const TimelineVersionRef v2 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.erase(2, v1->roots().primaryStoryline); });
  const TimelineLayoutUpdate erased = TimelineLayoutUpdate::between(f.kernel, v1, v2);
  const auto later = next.advance(erased).second;
  EXPECT_EQ(failure<StateFailure>([&] { (void)later.rebindExternal({{f.owner("z"), {f.h("b")}}}, erased); }),
            "component dependency must be a live element");
}

// Asked of many owners at once, the recipes whose chains the update kept are found in one walk of
// the recipes; of few, owner by owner: both read as the one-owner question does.
TEST(LayoutComponentDependencies, RecipesKeepingTheirChainsReadAlikeAskedTogetherOrAlone) {
  Fixture f;
  Owners owners;
  for (const char* id : {"a", "b", "i1", "i2", "x", "y", "z"}) owners.push_back(f.owner(id));
  std::ranges::sort(owners);
  const auto deps = LayoutComponentDependencies::empty(f.v0).subscribe(owners, {{f.owner("z"), {f.h("b")}}}, {});
  // y moves from x onto b: its chain changed, every other owner's stays.
  const TimelineVersionRef v1 = commitEdit(
      f.kernel, [&](TimelineTransaction& t) { t.setConnectionPlacement(f.h("b"), T(10), ConnectionId("ky"), T(0)); });
  const TimelineLayoutUpdate moved = TimelineLayoutUpdate::between(f.kernel, f.v0, v1);
  const LayoutComponentDependencies next = deps.advance(moved).second;
  const auto inputs = next.recipeInputChanges(moved, owners.size());
  ASSERT_TRUE(inputs.has_value());
  // With the container, which is no subscribed owner, among them.
  const LayoutBodyId c = LayoutBodyId::element(f.h("box"));
  Owners asked = owners;
  asked.push_back(c);
  std::ranges::sort(asked);
  const std::vector<const LayoutElementList*> together = next.recipesKeepingChain(asked, *inputs);
  ASSERT_EQ(together.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const LayoutElementList* one = next.recipeKeepingChain(asked[i], *inputs);
    EXPECT_EQ(together[i], one) << asked[i].toString();
    EXPECT_EQ(next.recipesKeepingChain(std::span(&asked[i], 1), *inputs), std::vector{one}) << asked[i].toString();
    EXPECT_EQ(one == nullptr, asked[i] == f.owner("y") || asked[i] == c) << asked[i].toString();
  }
}

TEST(LayoutComponentDependencies, AdvanceReportsTheAffectedOwners) {
  Fixture f;
  const Owners both{f.owner("y"), f.owner("z")};
  const auto deps = LayoutComponentDependencies::empty(f.v0).subscribe(both, {{f.owner("z"), {f.h("b")}}}, {});

  // A recipe element changes: its owner is affected, the other is not.
  const TimelineVersionRef v1 = commitEdit(f.kernel, [&](TimelineTransaction& t) { t.setDuration(f.h("x"), T(40)); });
  const auto [affected, next] = deps.advance(TimelineLayoutUpdate::between(f.kernel, f.v0, v1));
  EXPECT_EQ(affected, (Owners{f.owner("y")}));
  EXPECT_TRUE(next.version() == v1);
  EXPECT_TRUE(next.owners().isIdenticalTo(deps.owners()));

  // The container holding z's anchor changes: z is inside its ownership subtree.
  const TimelineVersionRef v2 =
      commitEdit(f.kernel, [&](TimelineTransaction& t) { t.trimContainerView(f.h("box"), T(80)); });
  const auto [affected2, next2] = next.advance(TimelineLayoutUpdate::between(f.kernel, v1, v2));
  EXPECT_NE(std::ranges::find(affected2, f.owner("z")), affected2.end());

  EXPECT_EQ(failure<StateFailure>([&] { (void)deps.advance(TimelineLayoutUpdate::between(f.kernel, v1, v2)); }),
            "owner index requires its exact adjacent version");
}

// contains against the owner set itself, over a timeline of more elements than the slot filter's
// least bits, so that bodies that are no owners fold onto owners' bits: the owners subscribed in
// two steps, then half of them dropped.
TEST(LayoutComponentDependencies, ContainsTellsOwnersFromBodiesFoldedOntoTheirSlots) {
  TimelineKernel kernel = TimelineKernel::importDto(pipeline_timelines::wide(1'000));
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutSceneProjection p = pipeline_timelines::projectionOf(v);
  const Owners owners = pipeline_timelines::captionOwners(p);
  Owners bodies;
  for (const LayoutBodyId& id : p.scene().bodyIds()) bodies.push_back(id);
  const auto fold = [](const LayoutBodyId& id) { return id.source().slot() % 4096; };
  std::set<std::int32_t> ownerFolds;
  for (const LayoutBodyId& id : owners) ownerFolds.insert(fold(id));
  const auto isOwner = [&](const LayoutBodyId& id) { return std::ranges::binary_search(owners, id); };
  ASSERT_TRUE(std::ranges::any_of(
      bodies, [&](const LayoutBodyId& id) { return !isOwner(id) && ownerFolds.contains(fold(id)); }));
  const auto agrees = [&](const LayoutComponentDependencies& deps, std::size_t count) -> ::testing::AssertionResult {
    std::set<LayoutBodyId> held;
    for (const LayoutBodyId& id : deps.owners()) held.insert(id);
    if (held.size() != count) return ::testing::AssertionFailure() << held.size() << " owners";
    for (const LayoutBodyId& id : bodies) {
      if (deps.contains(id) != held.contains(id)) return ::testing::AssertionFailure() << id.toString();
    }
    return ::testing::AssertionSuccess();
  };
  Owners first;
  Owners second;
  for (std::size_t i = 0; i < owners.size(); ++i) (i % 2 == 0 ? first : second).push_back(owners[i]);
  auto deps = LayoutComponentDependencies::empty(v).subscribe(first, {}, {});
  EXPECT_TRUE(agrees(deps, first.size()));
  deps = deps.subscribe(second, {}, {});
  EXPECT_TRUE(agrees(deps, owners.size()));
  deps = deps.subscribe({}, {}, first);
  EXPECT_TRUE(agrees(deps, second.size()));
  // Owners added one at a time set their bits in a copy; those removed before may leave theirs.
  for (std::size_t i = 0; i < first.size(); i += 97) {
    deps = deps.subscribe(std::span(&first[i], 1), {}, {});
    EXPECT_TRUE(agrees(deps, second.size() + i / 97 + 1));
  }
  // An identity of another kind over an owner's element is no owner.
  EXPECT_FALSE(deps.contains(LayoutBodyId::derived("cue", 0, second.front().source(), 0)));
}

}  // namespace
}  // namespace velmor::timeline::layout
