#include <velmor_timeline/layout/layout_target.hpp>

#include <map>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout::layout_target_test {
namespace {

using solver_fixture::bodyOf;
using solver_fixture::failureOf;
using solver_fixture::idOf;
using solver_fixture::kAbove;
using solver_fixture::kBelow;

constexpr auto kAudio = LayoutPlacementClass::audioOnly;
constexpr auto kVisual = LayoutPlacementClass::visualLike;

// A layout solved over bodies whose stack orders are given by slot.
struct Solved {
  LayoutPolicy policy = solver_fixture::twoStacks();
  LayoutVersion layout;

  Solved(const std::vector<LayoutBody>& bodies, const std::map<LayoutStackKey, std::vector<int>>& orders)
      : layout(solve(policy, bodies, orders)) {}

  static LayoutVersion solve(const LayoutPolicy& policy, const std::vector<LayoutBody>& bodies,
                             const std::map<LayoutStackKey, std::vector<int>>& orders) {
    std::vector<LayoutStackOrder> stackOrders;
    for (const auto& [key, slots] : orders) {
      std::vector<LayoutBodyId> ids;
      for (const int s : slots) ids.push_back(idOf(s));
      stackOrders.push_back(LayoutStackOrder{key, LayoutOrderSequence::of(ids), nullptr});
    }
    return kTimelineLayoutSolver.solve(nullptr, nullptr, policy, LayoutScene(bodies, stackOrders));
  }

  LayoutResolvedGroupTarget resolve(const std::vector<LayoutGhost>& ghosts, const LayoutGroupTargetOptions& o = {}) {
    return kTimelineLayoutTargetResolver.resolveConnectedGroup(layout, std::nullopt, layout, ghosts, policy, o);
  }
  std::vector<LayoutBodyId> orderOf(const LayoutResolvedGroupTarget& target, const LayoutStackKey& key) const {
    const LayoutStackOrder* order = target.orderOverride->orderFor(key);
    const LayoutOrderSequence& sequence = order ? order->order : layout.scene().orders().find(key)->order;
    return edit_fixture::listOf(sequence);
  }
};

LayoutGhost ghostOf(int slot, std::int64_t start, std::int64_t end, std::int64_t top,
                    const LayoutStackKey& key = kBelow, LayoutPlacementClass placementClass = kVisual) {
  return LayoutGhost{idOf(slot), bodyOf(slot, start, end, 20, key, placementClass), top};
}

std::vector<LayoutBodyId> ids(std::initializer_list<int> slots) {
  std::vector<LayoutBodyId> out;
  for (const int s : slots) out.push_back(idOf(s));
  return out;
}

// Below: 1 visual [0,100) at depth 6; 2 audio [200,300). Above: 3 visual [0,100).
Solved mediaLayout(std::vector<int> belowOrder) {
  return Solved({bodyOf(1, 0, 100, 20), bodyOf(2, 200, 300, 20, kBelow, kAudio), bodyOf(3, 0, 100, 20, kAbove)},
                {{kBelow, belowOrder}, {kAbove, {3}}});
}

TEST(GroupTargetTest, MediaPrecedenceDecidesTheMode) {
  // Audio moved over the visual body 1 (depth 6) asks for depth 4 (blocked) or 6 (1 stays inward).
  {
    Solved s = mediaLayout({2, 1});
    EXPECT_EQ(s.resolve({ghostOf(2, 0, 100, 140, kBelow, kAudio)}).mode, LayoutPreviewMode::blockedByMediaPrecedence);
    const LayoutResolvedGroupTarget inner = s.resolve({ghostOf(2, 0, 100, 142, kBelow, kAudio)});
    ASSERT_EQ(inner.mode, LayoutPreviewMode::connected);
    EXPECT_EQ(s.orderOf(inner, kBelow), ids({1, 2}));
    ASSERT_EQ(inner.actions.size(), 1u);
    const auto& move = std::get<LayoutGroupSparseMove>(inner.actions[0]);
    EXPECT_EQ(move.members, ids({2}));
    EXPECT_EQ(move.boundary, LayoutOrderBoundary::end());
  }
  // A visual ghost over audio keeps the audio outward, however shallow it asks to be.
  {
    Solved s({bodyOf(1, 0, 100, 20, kBelow, kAudio), bodyOf(2, 200, 300, 20), bodyOf(3, 0, 100, 20, kAbove)},
             {{kBelow, {1, 2}}, {kAbove, {3}}});
    const LayoutResolvedGroupTarget target = s.resolve({ghostOf(2, 0, 100, 500)});
    ASSERT_EQ(target.mode, LayoutPreviewMode::connected);
    EXPECT_EQ(s.orderOf(target, kBelow), ids({2, 1}));
  }
  // Audio above the primary storyline is no target, also after a stack was resolved.
  {
    Solved s = mediaLayout({2, 1});
    const LayoutResolvedGroupTarget target =
        s.resolve({ghostOf(2, 0, 100, 142, kBelow, kAudio), ghostOf(3, 0, 100, 20, kAbove, kAudio)});
    EXPECT_EQ(target.mode, LayoutPreviewMode::invalid);
    EXPECT_FALSE(target.orderOverride);
    EXPECT_TRUE(target.actions.empty());
    EXPECT_TRUE(target.ghosts.empty());
  }
}

TEST(GroupTargetTest, DepthAndEarlierOrderDecideASingleBodysSlot) {
  // Below: 1 [0,100) depth 6, 4 [100,200) depth 6, 5 [1000,1100) the mover, order 1 5 4.
  Solved s({bodyOf(1, 0, 100, 20), bodyOf(4, 100, 200, 20), bodyOf(5, 1000, 1100, 20)}, {{kBelow, {1, 5, 4}}});
  struct Case {
    const char* name;
    LayoutGhost ghost;
    std::vector<LayoutBodyId> order;
  };
  const std::vector<Case> cases = {
      // Never overlapped before: at the incumbent's own depth it takes the incumbent's place.
      {"equal depth, new overlap", ghostOf(5, 0, 100, 142), ids({5, 1, 4})},
      {"deeper", ghostOf(5, 0, 100, 150), ids({1, 5, 4})},
      {"shallower", ghostOf(5, 100, 200, 140), ids({1, 5, 4})},
      {"deeper over 4", ghostOf(5, 100, 200, 150), ids({1, 4, 5})},
      {"nothing met keeps the slot", ghostOf(5, 5000, 5100, 142), ids({1, 5, 4})},
  };
  for (const Case& c : cases) {
    const LayoutResolvedGroupTarget target = s.resolve({c.ghost});
    ASSERT_EQ(target.mode, LayoutPreviewMode::connected) << c.name;
    EXPECT_EQ(s.orderOf(target, kBelow), c.order) << c.name;
    EXPECT_EQ(target.actions.empty(), c.order == ids({1, 5, 4})) << c.name;
  }
}

TEST(GroupTargetTest, ABodyNewToItsStackIsInsertedAtItsSlot) {
  // The staged scene shows a below (a body of the primary clip, standing in for any body the edit
  // made visible) that no stack order holds yet; nothing overlaps it, so it goes first.
  TimelineKernel kernel = edit_fixture::plainKernel();
  const TimelineVersionRef v = kernel.current();
  const LayoutPolicy policy = components_fixture::editorPolicy(v);
  const LayoutScene base = edit_fixture::kernelScene(v);
  const LayoutVersion layout = kTimelineLayoutSolver.solve(v, nullptr, policy, base);
  const LayoutStackKey below = components_fixture::belowOf(v);
  const LayoutBody fresh(edit_fixture::bodyOf(v, "a"), 0, 100, 20, LayoutPartition{below, LayoutDomainId("editor")},
                         kVisual);
  const TimelineVersionRef next = kernel.forkVersion(v).finishPreview();
  const TimelineLayoutSceneProjection staged(next, base.delta({.upsertBodies = {fresh}}),
                                             kernel_test::storylineOf(v, "main"), LayoutProjectionCatalog::empty());
  const LayoutResolvedGroupTarget target = kTimelineLayoutTargetResolver.resolveConnectedGroup(
      layout, std::nullopt, layout, {LayoutGhost{fresh.id(), fresh, 142}}, policy, {.stagedProjection = staged});
  ASSERT_EQ(target.mode, LayoutPreviewMode::connected);
  EXPECT_EQ(edit_fixture::listOf(target.orderOverride->orderFor(below)->order),
            (std::vector{fresh.id(), edit_fixture::bodyOf(v, "w")}));
  ASSERT_EQ(target.actions.size(), 1u);
  EXPECT_EQ(std::get<LayoutGroupSparseMove>(target.actions[0]).boundary, LayoutOrderBoundary::begin());
  // A staged scene needs the layout it was staged on as the interaction layout.
  const LayoutVersion other = kTimelineLayoutSolver.solve(v, nullptr, policy, base);
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
              (void)kTimelineLayoutTargetResolver.resolveConnectedGroup(layout, std::nullopt, other, {}, policy,
                                                                        {.stagedProjection = staged});
            }),
            "staged group targeting requires an exact fresh canonical delta");
}

TEST(GroupTargetTest, ASingleBodyBetweenContradictingIncumbentsIsRefused) {
  // 6 [0,50) depth 6, 7 [0,50) on it at depth 30, 8 [60,100) depth 6: asked at depth 20 the mover
  // must lie outward of 8 but inward of 7, which lies inward of 8.
  Solved s({bodyOf(6, 0, 50, 20), bodyOf(7, 0, 50, 20), bodyOf(8, 60, 100, 20), bodyOf(5, 1000, 1100, 20)},
           {{kBelow, {6, 7, 8, 5}}});
  try {
    (void)s.resolve({ghostOf(5, 0, 100, 156)});
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "requested geometry does not denote one exact insertion boundary");
    EXPECT_TRUE(e.bodies().empty());
  }
}

// Listed passives are checked one by one against the staged and base scenes, for a few and for a
// ripple's many: each must be a body of both moved whole in time, wherever it stands in the list.
TEST(GroupTargetTest, ListedPassivesMustEachBeATranslation) {
  for (const int count : {3, 40}) {
    kernel_test::Builder b;
    b.clip("a", 10'000).clip("w", 30).storyline("main", {"a"}).connect("kw", "a", "w", 0, 0, ConnectionSide::below);
    for (int i = 0; i < count; ++i) {
      const std::string id = "t" + std::to_string(i);
      b.clip(id, 20).connect("k" + id, "a", id, 100 * i, 0);
    }
    TimelineKernel kernel = b.kernel();
    const TimelineVersionRef v = kernel.current();
    const LayoutPolicy policy = components_fixture::editorPolicy(v);
    const LayoutScene base = edit_fixture::kernelScene(v);
    const LayoutVersion layout = kTimelineLayoutSolver.solve(v, nullptr, policy, base);
    const TimelineVersionRef next = kernel.forkVersion(v).finishPreview();
    const auto body = [&](int i) { return base.body(edit_fixture::bodyOf(v, "t" + std::to_string(i))).value(); };
    const LayoutBody w = base.body(edit_fixture::bodyOf(v, "w")).value();
    // Every t moved 5 later, the one at odd (if any) lengthened instead; passives lists them all,
    // with extra among them.
    const auto resolve = [&](int odd, std::optional<LayoutBodyId> extra) {
      std::vector<LayoutBody> staged;
      std::vector<LayoutBodyId> passives;
      for (int i = 0; i < count; ++i) {
        const LayoutBody t = body(i);
        staged.push_back(t.copyWith(i == odd ? t.start() : t.start() + 5, t.end() + 5));
        passives.push_back(t.id());
        if (extra && i == count / 2) passives.push_back(*extra);
      }
      const TimelineLayoutSceneProjection projection(next, base.delta({.upsertBodies = std::move(staged)}),
                                                     kernel_test::storylineOf(v, "main"),
                                                     LayoutProjectionCatalog::empty());
      return kTimelineLayoutTargetResolver.resolveConnectedGroup(
          layout, std::nullopt, layout, {LayoutGhost{w.id(), w, layout.placementOf(w.id())->top}}, policy,
          {.passiveTranslations = std::move(passives), .stagedProjection = projection});
    };
    EXPECT_EQ(resolve(-1, std::nullopt).mode, LayoutPreviewMode::connected) << count;
    const std::string refused = "passive members must be canonical same-partition translations";
    for (const int odd : {0, count / 2, count - 1}) {
      EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)resolve(odd, std::nullopt); }), refused)
          << count << " " << odd;
    }
    // The primary clip has a body in neither scene.
    EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)resolve(-1, edit_fixture::bodyOf(v, "a")); }), refused)
        << count;
  }
}

TEST(GroupTargetTest, AGroupWithoutACommonGapIsRefused) {
  // Without the group: p0 p1 A(2) p3 B(4) C(5); B sits on p3 at depth 30, the rest at depth 6.
  // Ghosts 1 and 2 asked at depth 20 keep A, p3 and C inward and B outward: no slot does both, and
  // an outward refill would put 2 past B.
  Solved s({bodyOf(1, 1000, 1100, 20), bodyOf(2, 1200, 1300, 20), bodyOf(10, 0, 10, 20), bodyOf(11, 20, 30, 20),
            bodyOf(12, 100, 200, 20), bodyOf(13, 250, 350, 20), bodyOf(14, 300, 400, 20), bodyOf(15, 500, 600, 20)},
           {{kBelow, {1, 2, 10, 11, 12, 13, 14, 15}}});
  try {
    (void)s.resolve({ghostOf(1, 150, 400, 156), ghostOf(2, 350, 600, 156)});
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "group target has no common gap or valid directional refill");
    EXPECT_EQ(e.bodies(), ids({12, 13, 14, 15}));
  }
  // Asked deeper than everything, the group refills outward past all of them.
  const LayoutResolvedGroupTarget target = s.resolve({ghostOf(1, 150, 400, 300), ghostOf(2, 500, 600, 300)});
  ASSERT_EQ(target.mode, LayoutPreviewMode::connected);
  const std::vector<LayoutBodyId> order = s.orderOf(target, kBelow);
  const auto rank = [&](int slot) { return std::find(order.begin(), order.end(), idOf(slot)) - order.begin(); };
  for (const int incumbent : {12, 13, 14, 15}) {
    EXPECT_LT(rank(incumbent), rank(1)) << incumbent;
    EXPECT_LT(rank(incumbent), rank(2)) << incumbent;
  }
}

TEST(GroupTargetTest, RefusesInputsThatDoNotDescribeOneGroupOfTheBase) {
  Solved s = mediaLayout({2, 1});
  const LayoutPolicy otherPolicy = solver_fixture::twoStacks();
  const LayoutGhost ghost = ghostOf(2, 0, 100, 142, kBelow, kAudio);
  LayoutGhost mismatched = ghost;
  mismatched.id = idOf(1);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"other policy",
       [&] {
         (void)kTimelineLayoutTargetResolver.resolveConnectedGroup(s.layout, std::nullopt, s.layout, {ghost},
                                                                   otherPolicy);
       },
       "group target versions and policy must match"},
      {"repeated ghost", [&] { (void)s.resolve({ghost, ghost}); },
       "group needs unique committed semantic or component sources"},
      {"body of another id", [&] { (void)s.resolve({mismatched}); },
       "group needs unique committed semantic or component sources"},
      {"unknown body", [&] { (void)s.resolve({ghostOf(9, 0, 100, 142)}); },
       "group needs unique committed semantic or component sources"},
      {"other partition", [&] { (void)s.resolve({ghostOf(2, 0, 100, 20, kAbove)}); },
       "partition migration requires an explicit group target plan"},
      {"proxy of no ghost", [&] { (void)s.resolve({ghost}, {.currentPreviewBodies = {{idOf(1), idOf(1)}}}); },
       "previous proxy map contains an unselected source"},
      {"root of no ghost", [&] { (void)s.resolve({ghost}, {.interactionRoots = {{idOf(1), idOf(1)}}}); },
       "interaction roots contain an inactive group source"},
      {"passives both listed and taken",
       [&] { (void)s.resolve({ghost}, {.passiveTranslations = {idOf(1)}, .passiveStagedChanges = true}); },
       "passive translations are listed or taken from the staged scene, not both"},
      {"outside overlaps for visual",
       [&] { (void)s.resolve({ghostOf(1, 0, 100, 142)}, {.audioOutsideOverlaps = true}); },
       "outside-overlap audio placement requires a below-side audio group"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf<LayoutStructuralError>(c.call), c.message) << c.name;
  // With outside overlaps every incumbent stays inward.
  const LayoutResolvedGroupTarget outside =
      s.resolve({ghostOf(2, 0, 100, 100, kBelow, kAudio)}, {.audioOutsideOverlaps = true});
  EXPECT_EQ(s.orderOf(outside, kBelow), ids({1, 2}));
}

// main: a [0,100) b [100,200); below: x [0,50) on a, cc1 (cues c1_0 [0,40), audio c1_1 [40,100)) on
// a, y [100,150) on b, cc2 (cues [100,150), [150,200)) on b. Cues follow their owner.
class ComponentTargetTest : public ::testing::Test {
 protected:
  static TimelineKernel makeKernel() {
    kernel_test::Builder b;
    b.clip("a", 100).clip("b", 100).clip("x", 50).clip("y", 50);
    b.container("cc1", "caps1", 100).clip("c1", 40).clip("c2", 60);
    b.container("cc2", "caps2", 100).clip("d1", 50).clip("d2", 50);
    b.storyline("main", {"a", "b"}).storyline("caps1", {"c1", "c2"}).storyline("caps2", {"d1", "d2"});
    const auto below = ConnectionSide::below;
    b.connect("kx", "a", "x", 0, 0, below).connect("kc1", "a", "cc1", 0, 0, below);
    b.connect("ky", "b", "y", 0, 0, below).connect("kc2", "b", "cc2", 0, 0, below);
    return b.kernel();
  }

  TimelineKernel kernel = makeKernel();
  TimelineVersionRef v = kernel.current();
  LayoutPolicy policy = components_fixture::editorPolicy(v);
  TimelineLayoutComponents components = build();
  LayoutVersion layout = kTimelineLayoutSolver.solve(v, nullptr, policy, components.solvedScene());
  LayoutStackKey below = components_fixture::belowOf(v);

  TimelineLayoutComponents build() {
    components_fixture::CaptionResolvers captions;
    const LayoutGroupResolver cues = [inner = captions.group()](const TimelineQuery& q, const LayoutBodyId& owner,
                                                                const LayoutOwnerExtent& extent,
                                                                const LayoutScene& scene) {
      std::vector<LayoutDerivedAttachment> out = inner(q, owner, extent, scene);
      // The second cue of cc1 is audio.
      if (q.element(owner.source()).id().value() == "cc1") {
        const LayoutBody& b = out[1].body;
        out[1].body = LayoutBody(b.id(), b.start(), b.end(), 20, b.partition(), kAudio);
      }
      for (auto& cue : out) {
        const LayoutBody& b = cue.body;
        cue.body = LayoutBody(b.id(), b.start(), b.end(), 20, b.partition(), b.placementClass());
      }
      return out;
    };
    const std::vector<LayoutBodyId> owners = {edit_fixture::bodyOf(v, "cc1"), edit_fixture::bodyOf(v, "cc2")};
    return TimelineLayoutComponents::build(components_fixture::CaptionResolvers::dependencies(), owners, cues,
                                           edit_fixture::kernelProjection(v));
  }
  LayoutBodyId cue(const char* owner, std::int64_t i) const {
    return LayoutBodyId::derived("caption-cue", i, edit_fixture::handleOf(v, owner), 0);
  }
  LayoutBodyId element(const char* id) const { return edit_fixture::bodyOf(v, id); }
  LayoutGhost ghost(const LayoutBodyId& id, std::int64_t top) const {
    return LayoutGhost{id, layout.scene().body(id).value(), top};
  }
  std::vector<LayoutBodyId> orderIn(const LayoutResolvedGroupTarget& target) const {
    const LayoutOrderSequence& s = target.orderOverride->orderFor(below)->order;
    return edit_fixture::listOf(s);
  }
  LayoutResolvedGroupTarget resolve(const std::vector<LayoutGhost>& ghosts) const {
    return kTimelineLayoutTargetResolver.resolveConnectedGroup(layout, components, layout, ghosts, policy);
  }
};

TEST_F(ComponentTargetTest, IndependentDerivedPartsMoveSeparately) {
  const LayoutOrderSequence& base = layout.scene().orders().find(below)->order;
  ASSERT_EQ(edit_fixture::listOf(base), (std::vector{element("x"), element("cc1"), cue("cc1", 0), cue("cc1", 1),
                                                     element("y"), element("cc2"), cue("cc2", 0), cue("cc2", 1)}));
  // Each first cue meets the clips ranked before it and takes its place just inward of them.
  const LayoutResolvedGroupTarget target = resolve({ghost(cue("cc2", 0), 142), ghost(cue("cc1", 0), 142)});
  ASSERT_EQ(target.mode, LayoutPreviewMode::connected);
  ASSERT_EQ(target.actions.size(), 2u);
  EXPECT_EQ(std::get<LayoutGroupSparseMove>(target.actions[0]).members, std::vector{cue("cc1", 0)});
  EXPECT_EQ(std::get<LayoutGroupSparseMove>(target.actions[1]).members, std::vector{cue("cc2", 0)});
  EXPECT_EQ(orderIn(target), (std::vector{cue("cc1", 0), element("x"), element("cc1"), cue("cc1", 1), cue("cc2", 0),
                                          element("y"), element("cc2"), cue("cc2", 1)}));
}

TEST_F(ComponentTargetTest, AnIncumbentMetFromBothSidesOfTheMediaBoundaryIsRefused) {
  // x keeps its time and asks deeper than cc1's cues: the visual cue stays inward and brings its
  // whole component (the audio cue too), while x meets that audio cue directly as outward.
  try {
    (void)resolve({ghost(element("x"), 136 + 200)});
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "group cannot straddle a hard media boundary");
    EXPECT_EQ(e.bodies(), std::vector{element("x")});
  }
  // y meets only cc2's visual cue: the container and its cues are recorded, cc2 is a component root.
  const LayoutResolvedGroupTarget target = resolve({ghost(element("y"), 136 + 200)});
  ASSERT_EQ(target.mode, LayoutPreviewMode::connected);
  EXPECT_EQ(target.componentRoots, std::vector{element("cc2")});
  const std::vector<LayoutBodyId> order = orderIn(target);
  EXPECT_EQ(order.back(), element("y"));
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_target_test
