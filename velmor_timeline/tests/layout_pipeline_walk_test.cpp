// The whole layout pipeline over the edit walk: at every change of the kernel's current version
// (edits, undo, redo) the media index, the scene projection and the owner selection index are
// advanced and must equal fresh builds of the new version (the whole walk once per scene-delta mode;
// the projection walked and projected afresh alike),
// and three engines (the never-slower switch forced incremental, forced full, and automatic) prepare
// and publish the step, each equal to a fresh engine build in every field, with the same changed
// bodies and domain shifts.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edit_walk.hpp"
#include "layout_caption_cues.hpp"
#include "layout_components_fixture.hpp"
#include "layout_projection_fixture.hpp"
#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_owner_selection.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_scene.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout {
namespace {

using kernel_test::EditWalk;
using kernel_test::EditWalkObserver;
using Ids = std::vector<LayoutBodyId>;

constexpr std::int64_t kEdits = 2'000;

// Audio-only: a payload whose name ends in 7 or 9, else an id ending in one.
LayoutMediaLeafClass classify(const ElementRecord& r) {
  const std::string& name = r.payloadRef() ? r.payloadRef()->value() : r.id().value();
  return !name.empty() && (name.back() == '7' || name.back() == '9') ? LayoutMediaLeafClass::audioOnly
                                                                     : LayoutMediaLeafClass::nonAudio;
}

LayoutBodyGeometry geometry(const TimelineQuery& q, const ConnectionRecord& c, const LayoutStackKey&) {
  return {LayoutDomainId{"editor"}, q.element(c.target()).containerStoryline() ? 40 : 76};
}

std::int64_t countOf(const LayoutOwnerSelectionIndex::PageCounts& pages, const TimelineSequenceNode& node) {
  const auto* page = pages.find(node.pageId());
  return page != nullptr && page->stamp == node.identity() ? page->count : 0;
}

// Every current page of the version counts the same in both indexes.
void expectSameCounts(const LayoutOwnerSelectionIndex& a, const LayoutOwnerSelectionIndex& b) {
  const TimelineQuery& q = a.version()->sharedQuery();
  const std::function<void(const std::optional<TimelineSequenceNode>&, bool)> visit =
      [&](const std::optional<TimelineSequenceNode>& node, bool ownership) {
        if (!node) return;
        const auto& pa = ownership ? a.ownershipPages() : a.serialPages();
        const auto& pb = ownership ? b.ownershipPages() : b.serialPages();
        ASSERT_EQ(countOf(pa, *node), countOf(pb, *node)) << "page " << node->pageId();
        visit(node->left(), ownership);
        visit(node->right(), ownership);
      };
  for (const StorylineHandle s : q.storylineHandles()) visit(q.storylineSequence(s), false);
  visit(q.ownershipSequence(), true);
}

// Two caption containers hang on main: above a and below d.
void addCaptions(kernel_test::Builder& b) {
  b.container("cap1", "captions1", 60).clip("t1", 20).clip("t2", 40).storyline("captions1", {"t1", "t2"});
  b.container("cap2", "captions2", 30).clip("t3", 30).storyline("captions2", {"t3"});
  b.connect("kc1", "a", "cap1", 0, 0).connect("kc2", "d", "cap2", 0, 0, ConnectionSide::below);
}

class PipelineWalk {
 public:
  explicit PipelineWalk(std::uint64_t seed)
      : walk_(seed, EditWalkObserver{
                        [this](const TimelineVersionRef& from, const TimelineVersionRef& to) { prepare(from, to); },
                        [this] { publish(); }, false, addCaptions}) {
    TimelineKernel& kernel = walk_.kernel();
    const TimelineVersionRef v = kernel.current();
    policy_ = std::make_unique<LayoutPolicy>(components_fixture::editorPolicy(v));
    for (const StorylineHandle s : v->sharedQuery().storylineHandles()) {
      if (const auto owner = v->sharedQuery().storyline(s).owner())
        candidates_.push_back(LayoutBodyId::element(*owner));
    }
    projection_ = std::make_unique<TimelineLayoutSceneProjection>(fullProjection(v));
    // Every storyline member and every connected clip.
    std::vector<ElementHandle> everyone;
    const TimelineQuery& q = v->sharedQuery();
    for (const StorylineHandle s : q.storylineHandles()) {
      for (const ElementHandle h : q.storylineElements(s)) everyone.push_back(h);
      for (const ConnectionSide side : {ConnectionSide::above, ConnectionSide::below}) {
        for (const ConnectionRecord& c : q.connectionsInSemanticOrder(s, side)) everyone.push_back(c.target());
      }
    }
    owners_ = std::make_unique<LayoutOwnerSelectionIndex>(LayoutOwnerSelectionIndex::empty(v).subscribe(everyone, {}));
    selected_ = everyone;
    startEngines();
  }

  void run() {
    while (walk_.attempts() < kEdits) {
      walk_.round();
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "after: " << walk_.recentLog();
        return;
      }
    }
    EXPECT_GT(steps_, kEdits / 4);
    // Steps that break the audio placement rules (both paths alike) or leave an expanded container
    // out of the scene are not laid out; the walk must still lay out a good share.
    EXPECT_GT(laidOut_, steps_ / 10);
    ::testing::Test::RecordProperty("steps", static_cast<int>(steps_));
    ::testing::Test::RecordProperty("laidOut", static_cast<int>(laidOut_));
  }

 private:
  // Engines over the kernel's current version, one per reflow mode.
  void startEngines() {
    TimelineKernel& kernel = walk_.kernel();
    const std::array modes{LayoutReflowMode::incremental, LayoutReflowMode::full, LayoutReflowMode::automatic};
    for (std::size_t i = 0; i < modes.size(); ++i) {
      engines_[i] = std::make_unique<TimelineLayoutEngine>(kernel);
      TimelineLayoutEngineInternals::setReflowMode(*engines_[i], modes[i]);
      layouts_[i] = engines_[i]->buildComponents(kernel, componentsOf(*projection_), *policy_).layout();
    }
    engaged_ = true;
  }

  // The fresh layout of a version, or the policy's refusal.
  std::optional<std::string> violationOf(const TimelineVersionRef& v) const {
    try {
      (void)kTimelineLayoutSolver.solve(nullptr, nullptr, *policy_, componentsOf(fullProjection(v)).solvedScene());
    } catch (const LayoutPolicyViolation& e) {
      return e.message();
    }
    return std::nullopt;
  }

  TimelineLayoutSceneProjection fullProjection(const TimelineVersionRef& v) const {
    const StorylineHandle primary = v->roots().primaryStoryline;
    return kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(primary, geometry,
                                                                  TimelineLayoutMediaIndex::build(classify, v));
  }
  // The containers expanded over a projection: those with a body in its scene.
  Ids ownersIn(const TimelineLayoutSceneProjection& p) const {
    Ids owners;
    for (const LayoutBodyId& id : candidates_) {
      if (p.scene().body(id) != nullptr) owners.push_back(id);
    }
    return owners;
  }
  TimelineLayoutComponents componentsOf(const TimelineLayoutSceneProjection& p) const {
    return TimelineLayoutComponents::build(caption_cues::dependencies, ownersIn(p), caption_cues::cues, p, nullptr,
                                           LayoutGroupMotion::withOwner);
  }

  void prepare(const TimelineVersionRef& from, const TimelineVersionRef& to) {
    TimelineKernel& kernel = walk_.kernel();
    const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, from, to);
    TimelineLayoutSceneProjection next = projection_fixture::updateEitherWay(*projection_, update);
    projection_fixture::expectSameAsBuild(*next.media());
    projection_fixture::expectSameAsBuild(next);
    expectExactChanges(*projection_->media(), *next.media());
    const LayoutOwnerSelectionIndex selection = owners_->advance(update);
    std::vector<ElementHandle> live;
    for (const ElementHandle h : selected_) {
      if (to->sharedQuery().ownerOf(h)) live.push_back(h);
    }
    expectSameCounts(selection, LayoutOwnerSelectionIndex::empty(to).subscribe(live, {}));
    *owners_ = selection;
    violation_ = violationOf(to);
    if (violation_ || !engaged_) {
      // Both paths refuse alike; the engines start again at the next version that lays out.
      for (std::size_t i = 0; engaged_ && i < engines_.size(); ++i) {
        const Ids none;
        EXPECT_EQ(solver_fixture::failureOf<LayoutPolicyViolation>(
                      [&] { (void)engines_[i]->prepareComponents(none, none, kernel, next, update); }),
                  violation_.value_or("no failure"));
      }
      engaged_ = false;
      *projection_ = next;
      return;
    }
    // An expanded container that left the scene stays expanded in the engines (components drop
    // only owners that are gone): they start again once it is back or gone.
    const Ids owners = ownersIn(next);
    for (const LayoutBodyId& id : engines_[0]->currentComponents()->expandedOwners()) {
      if (std::ranges::find(owners, id) == owners.end()) engaged_ = false;
    }
    if (!engaged_) {
      *projection_ = next;
      return;
    }
    // The cues follow the owner's whole nested storyline, which the dependency recipe names only
    // member by member (a member appended after the last one touches none of them): owners whose
    // content changed are invalidated too.
    std::vector<ElementHandle> dependents;
    const std::vector<ElementHandle> changedElements = update.changedElements().toVector();
    const std::vector<StorylineHandle> changedStorylines = update.changedStorylines().toVector();
    for (const TimelineQuery* q : {&from->sharedQuery(), &to->sharedQuery()}) {
      for (const ElementHandle h : q->containerDependents(changedElements, changedStorylines)) dependents.push_back(h);
    }
    const auto contentChanged = [&](const LayoutBodyId& id) {
      return std::ranges::find(dependents, id.source()) != dependents.end();
    };
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      // As the session does: owners to expand, and the expanded owners whose bodies the step changed.
      Ids revived;
      Ids invalidated;
      const TimelineLayoutComponentsRef published = engines_[i]->currentComponents();
      for (const LayoutBodyId& id : owners) {
        if (!published->isExpanded(id)) {
          revived.push_back(id);
        } else if (next.scene().changedBodies().contains(id) || contentChanged(id)) {
          invalidated.push_back(id);
        }
      }
      prepared_[i].emplace(engines_[i]->prepareComponents(revived, invalidated, kernel, next, update));
    }
    *projection_ = next;
  }

  // changedElements: exactly the elements whose aggregate is new or differs.
  static void expectExactChanges(const TimelineLayoutMediaIndex& before, const TimelineLayoutMediaIndex& after) {
    std::vector<ElementHandle> expected;
    after.elements().forEach([&](std::int64_t key, const LayoutMediaAggregate& a) {
      const LayoutMediaAggregate* old = before.elements().find(key);
      if (old == nullptr || *old != a) expected.push_back(ElementHandle::unpack(key));
    });
    std::vector<ElementHandle> actual = after.changedElements();
    std::ranges::sort(actual);
    EXPECT_EQ(actual, expected);
  }

  // The composed scene (semantic bodies with the cues) equals the fresh one, body by body and order
  // by order.
  static void expectSameSolvedScene(const LayoutScene& fresh, const LayoutScene& advanced, const std::string& context) {
    EXPECT_EQ(advanced.bodyCount(), fresh.bodyCount()) << context;
    for (const LayoutSceneBodyRef read : fresh.allBodies()) {
      const LayoutBodyId& id = read.id();
      const LayoutBody body = read.value();
      const LayoutSceneBodyRef found = advanced.body(id);
      EXPECT_TRUE(found != nullptr && found.value() == body) << context << " body " << id.toString();
    }
    fresh.orders().forEach([&](const LayoutStackKey& k, const LayoutStackOrder& order) {
      const LayoutStackOrder* found = advanced.orders().find(k);
      ASSERT_NE(found, nullptr) << context << k.toString();
      EXPECT_EQ(projection_fixture::ids(found->order), projection_fixture::ids(order.order)) << context << k.toString();
    });
  }

  // Every body whose placement differs from a fresh build's is listed; any other listed body was
  // changed by the scene delta or moved in its stack's order.
  static void expectChangedBodies(const LayoutVersion& before, const LayoutVersion& fresh,
                                  const LayoutApplyResult& result, const std::string& context) {
    const LayoutChangedBodyList& listed = result.changedBodies();
    EXPECT_TRUE(std::ranges::is_sorted(listed)) << context;
    for (const LayoutBodyId& id : layoutChangedPlacements(&before, fresh)) {
      EXPECT_TRUE(listed.contains(id)) << context << " misses " << id.toString();
    }
    const LayoutScene& now = result.layout().scene();
    const auto rankIn = [](const LayoutScene& scene, const LayoutBodyId& id) -> std::int64_t {
      const LayoutSceneBodyRef body = scene.body(id);
      return body == nullptr ? -1 : scene.orders().find(body->partition().key)->order.rankOf(id);
    };
    const auto movedInOrder = [&](const LayoutBodyId& id) {
      const LayoutSceneBodyRef body = now.body(id);
      const LayoutOrderChangeRef change = body == nullptr ? nullptr : now.orderChangeFor(body->partition().key);
      bool found = false;
      if (change) change->moved.forEach([&](const LayoutBodyId& m) { found = found || m == id; });
      return found;
    };
    projection_fixture::expectChangesListed(before.scene(), now, context);
    for (const LayoutBodyId& id : listed) {
      if (now.changedBodies().contains(id) || rankIn(now, id) != rankIn(before.scene(), id) || movedInOrder(id)) {
        continue;
      }
      const LayoutPlacementRef a = before.placementOf(id);
      const LayoutPlacementRef b = fresh.placementOf(id);
      EXPECT_FALSE(a && b && *a == *b) << context << " lists unchanged " << id.toString();
    }
  }

  void publish() {
    ++steps_;
    TimelineKernel& kernel = walk_.kernel();
    if (!engaged_) {
      if (!violation_) startEngines();
      return;
    }
    ++laidOut_;
    TimelineLayoutEngine fresh(kernel);
    const LayoutApplyResult built =
        fresh.buildComponents(kernel, componentsOf(fullProjection(kernel.current())), *policy_);
    std::optional<LayoutApplyResult> first;
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      const LayoutApplyResult result = prepared_[i]->publish();
      prepared_[i].reset();
      const std::string context = "engine " + std::to_string(i) + " step " + std::to_string(steps_);
      expectSameSolvedScene(built.layout().scene(), result.layout().scene(), context);
      solver_fixture::expectSameLayout(built.layout(), result.layout(), context);
      expectChangedBodies(*layouts_[i], built.layout(), result, context);
      if (first) {
        EXPECT_EQ(result.changedBodies(), first->changedBodies()) << context;
        EXPECT_EQ(result.domainShifts(), first->domainShifts()) << context;
      } else {
        first = result;
      }
      layouts_[i] = result.layout();
    }
  }

  EditWalk walk_;
  std::unique_ptr<LayoutPolicy> policy_;
  Ids candidates_;
  std::unique_ptr<TimelineLayoutSceneProjection> projection_;
  std::unique_ptr<LayoutOwnerSelectionIndex> owners_;
  std::vector<ElementHandle> selected_;
  std::array<std::unique_ptr<TimelineLayoutEngine>, 3> engines_;
  std::array<std::optional<LayoutVersion>, 3> layouts_;
  std::array<std::optional<LayoutPreparedUpdate>, 3> prepared_;
  std::int64_t steps_ = 0;
  std::int64_t laidOut_ = 0;
  bool engaged_ = false;
  std::optional<std::string> violation_;
};

// Each scene-delta switch of the body map (forced one by one, forced rebuild, automatic) runs the
// whole walk; VELMOR_LAYOUT_WALK_SEED replays another walk, the default is the one CI runs.
class LayoutPipelineWalk : public ::testing::TestWithParam<LayoutSceneDeltaMode> {
 protected:
  void TearDown() override { LayoutScene::setDeltaMode(LayoutSceneDeltaMode::automatic); }
};

TEST_P(LayoutPipelineWalk, UpdateEqualsBuildOverTwoThousandKernelEdits) {
  LayoutScene::setDeltaMode(GetParam());
  const char* seed = std::getenv("VELMOR_LAYOUT_WALK_SEED");
  PipelineWalk walk(seed ? std::strtoull(seed, nullptr, 10) : 0x1a70'0001);
  walk.run();
}

INSTANTIATE_TEST_SUITE_P(SceneDeltaModes, LayoutPipelineWalk,
                         ::testing::Values(LayoutSceneDeltaMode::incremental, LayoutSceneDeltaMode::rebuild,
                                           LayoutSceneDeltaMode::automatic));

}  // namespace
}  // namespace velmor::timeline::layout
