// Each edit kind of the pipeline benchmark carried through the whole layout pipeline (update, scene
// projection both ways, components, engine preparation and publication) under every reflow mode,
// then undone, redone, undone and made again: at each step the published layout equals a fresh
// build of the kernel's current version, over a wide timeline and over a dense overlapping one; the
// edits that move long runs of bodies also over the benchmark's full-size wide timeline and through
// a dense stretch, on a timeline whose one storyline holds every anchor and on one whose containers
// hold anchors of their own.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layout_pipeline_timelines.hpp"
#include "layout_projection_fixture.hpp"
#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_engine.hpp>

namespace velmor::timeline::layout::layout_pipeline_edits_test {
namespace {

using namespace pipeline_timelines;

constexpr std::int64_t kPrimary = 400;  // 2,000 connected clips

struct EditCase {
  std::string name;
  bool dense;
  Edit edit;
};

const TimelineDto& dtoFor(bool isDense) {
  static const TimelineDto w = wide(kPrimary);
  static const TimelineDto d = dense(1'000);
  return isDense ? d : w;
}

class Session {
 public:
  Session(const TimelineDto& dto, LayoutReflowMode mode) : kernel_(TimelineKernel::importDto(dto)), engine_(kernel_) {
    TimelineLayoutEngineInternals::setReflowMode(engine_, mode);
    const TimelineVersionRef v = kernel_.current();
    projection_ = std::make_unique<TimelineLayoutSceneProjection>(projectionOf(v));
    (void)engine_.buildComponents(kernel_, componentsOf(*projection_), policyOf(v));
  }

  // The edit through the pipeline, published; its changed bodies.
  LayoutChangedBodyList edit(const Edit& edit) {
    TimelineTransaction t = kernel_.forkVersion(kernel_.current());
    edit(t, kernel_.current()->sharedQuery());
    const TimelineVersionRef target = t.finishPreview();
    const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel_, kernel_.current(), target);
    TimelineLayoutSceneProjection next = projection_fixture::updateEitherWay(*projection_, update);
    projection_fixture::expectSameAsBuild(next);
    std::vector<LayoutBodyId> invalidated;
    const TimelineLayoutComponentsRef published = engine_.currentComponents();
    for (const LayoutBodyId& id : next.scene().changedBodies()) {
      if (published->isExpanded(id)) invalidated.push_back(id);
    }
    const LayoutVersion base = *engine_.current();
    LayoutPreparedUpdate prepared = engine_.prepareComponents({}, invalidated, kernel_, next, update);
    kernel_.publishPreview(target);
    const LayoutApplyResult result = prepared.publish();
    // A ripple's list shares the scene's runs: whatever it names one by one or by run, every body
    // whose placement differs is among them.
    EXPECT_TRUE(std::ranges::is_sorted(result.changedBodies()));
    for (const LayoutBodyId& id : layoutChangedPlacements(&base, result.layout())) {
      EXPECT_TRUE(result.changedBodies().contains(id)) << "misses " << id.toString();
    }
    projection_fixture::expectChangesListed(projection_->scene(), next.scene(), "projection");
    projection_fixture::expectChangesListed(base.scene(), result.layout().scene(), "composed");
    before_ = std::make_unique<TimelineLayoutSceneProjection>(*projection_);
    after_ = std::make_unique<TimelineLayoutSceneProjection>(next);
    *projection_ = std::move(next);
    return result.changedBodies();
  }

  // The engine keeps each version's components; the session keeps the projection they came from.
  void undo() {
    (void)engine_.undo();
    *projection_ = *before_;
  }
  void redo() {
    (void)engine_.redo();
    *projection_ = *after_;
  }

  [[nodiscard]] LayoutVersion layout() { return *engine_.current(); }

  void expectSameAsBuild(const std::string& context) {
    TimelineLayoutEngine fresh(kernel_);
    const TimelineVersionRef v = kernel_.current();
    const LayoutApplyResult built = fresh.buildComponents(kernel_, componentsOf(projectionOf(v)), policyOf(v));
    const std::optional<LayoutVersion> published = engine_.current();
    ASSERT_TRUE(published.has_value()) << context;
    solver_fixture::expectSameLayout(built.layout(), *published, context);
  }

 private:
  TimelineKernel kernel_;
  TimelineLayoutEngine engine_;
  std::unique_ptr<TimelineLayoutSceneProjection> projection_;
  std::unique_ptr<TimelineLayoutSceneProjection> before_;
  std::unique_ptr<TimelineLayoutSceneProjection> after_;
};

// The edit under each mode, then undone, redone, undone and made again; every mode reports the
// same changed bodies.
void expectEveryStepEqualsBuild(const EditCase& c, const TimelineDto& dto, const std::vector<LayoutReflowMode>& modes) {
  std::optional<LayoutChangedBodyList> first;
  for (const LayoutReflowMode mode : modes) {
    const std::string context = c.name + " mode " + std::to_string(static_cast<int>(mode));
    SCOPED_TRACE(context);
    Session s(dto, mode);
    const LayoutChangedBodyList changed = s.edit(c.edit);
    EXPECT_FALSE(changed.empty());
    if (!first) {
      first = changed;
    } else {
      EXPECT_EQ(changed, *first);
    }
    s.expectSameAsBuild("edited");
    s.undo();
    s.expectSameAsBuild("undone");
    s.redo();
    s.expectSameAsBuild("redone");
    s.undo();
    EXPECT_EQ(s.edit(c.edit), *first);
    s.expectSameAsBuild("made again");
  }
}

TEST(LayoutPipelineEdits, EveryEditKindEqualsBuildThroughUndoAndRedo) {
  const std::vector<EditCase> cases{
      {"move", false, moveEdit(kPrimary)},
      {"trimEnd", false, trimEndEdit(kPrimary)},
      {"append", false, appendEdit(kPrimary)},
      {"reorder", false, reorderEdit(kPrimary)},
      {"insertAtRankZero", false, insertAtRankZeroEdit(kPrimary)},
      {"deleteSupport", false, deleteSupportEdit()},
      {"rippleTrimStart", false, rippleTrimStartEdit()},
      {"eraseNearStart", false, eraseNearStartEdit()},
      {"eraseWithRiders", false, eraseWithRidersEdit()},
      {"dense", true, denseEdit()},
  };
  for (const EditCase& c : cases) {
    expectEveryStepEqualsBuild(c, dtoFor(c.dense),
                               {LayoutReflowMode::automatic, LayoutReflowMode::incremental, LayoutReflowMode::full});
  }
}

// The edits that move a long run of bodies, on the benchmark's 10,000 connected clips: there the
// automatic path gives up reflow for a fresh solve of the changed stacks.
TEST(LayoutPipelineEdits, LongRunsEqualBuildOnTheFullSizeTimeline) {
  static const TimelineDto f10k = wide(2'000);
  const std::vector<EditCase> cases{
      {"reorder", false, reorderEdit(2'000)},
      {"deleteSupport", false, deleteSupportEdit()},
      {"rippleTrimStart", false, rippleTrimStartEdit()},
      {"eraseNearStart", false, eraseNearStartEdit()},
      {"eraseWithRiders", false, eraseWithRidersEdit()},
  };
  for (const EditCase& c : cases) expectEveryStepEqualsBuild(c, f10k, {LayoutReflowMode::automatic});
}

// The same long runs through a dense stretch of 1,000 clips that all overlap: the lead clip before
// it grows, the clip every other rests on leaves, the middle one moves to the front.
TEST(LayoutPipelineEdits, LongRunsEqualBuildThroughADenseStretch) {
  static const TimelineDto stretch = denseAfterLead(1'000);
  const std::vector<EditCase> cases{
      {"denseRipple", true, denseRippleEdit()},
      {"denseDeleteSupport", true, denseDeleteSupportEdit()},
      {"denseReorder", true, denseReorderEdit()},
      {"dense", true, denseEdit()},
  };
  for (const EditCase& c : cases) {
    expectEveryStepEqualsBuild(c, stretch,
                               {LayoutReflowMode::automatic, LayoutReflowMode::incremental, LayoutReflowMode::full});
  }
}

// Primary clips each carrying one connected clip, on the only storyline there is: a ripple moves
// the anchors after it as runs of pages both versions share, settled by their shift.
TimelineDto plain(std::int64_t primary) {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  for (std::int64_t i = 0; i < primary; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    const std::string target = fmt::format("c-{}", i);
    elements.push_back(clip(id, kClip));
    elements.push_back(clip(target, kSecond + i % 3 * kSecond));
    members.emplace_back(id);
    connections.emplace_back(ConnectionId(fmt::format("k-{}", i)), ElementId(id), ElementId(target),
                             ticks(i % 4 * kSecond), ticks(0),
                             i % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial)};
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Fplain");
}

// A ripple and an erase near the start, each step, undo and redo, against a fresh build.
void expectRipplesEqualBuild(const TimelineDto& timeline) {
  const std::vector<EditCase> cases{
      {"rippleTrimStart", false, rippleTrimStartEdit()},
      {"eraseWithRiders", false, eraseWithRidersEdit()},
  };
  for (const EditCase& c : cases) {
    expectEveryStepEqualsBuild(c, timeline, {LayoutReflowMode::automatic, LayoutReflowMode::incremental});
  }
}

TEST(LayoutPipelineEdits, RipplesEqualBuildWhereTheOneStorylineHoldsEveryAnchor) {
  static const TimelineDto timeline = plain(600);
  expectRipplesEqualBuild(timeline);
}

TEST(LayoutPipelineEdits, RipplesEqualBuildWhereContainersHoldAnchorsOfTheirOwn) {
  static const TimelineDto timeline = nested(600);
  expectRipplesEqualBuild(timeline);
}

// Ripples near the start keep their long runs as placement frames (moved in lane and depth), which
// every read goes through: frames over frames, a reflow between (which folds them into its map),
// undo and redo, the fold past the bound and an erase, each step against a fresh build.
TEST(LayoutPipelineEdits, PlacementFramesReadAsAFreshBuildThroughEditsUndoAndFolds) {
  static const TimelineDto timeline = wide(kPrimary);
  const auto ripple = [](std::int64_t clip, std::int64_t duration) -> Edit {
    return [=](TimelineTransaction& t, const TimelineQuery& q) {
      t.rippleTrim(handle(q, fmt::format("clip-{}", clip)), ticks(duration));
    };
  };
  Session s(timeline, LayoutReflowMode::automatic);
  std::uint32_t most = 0;
  bool folded = false;
  for (int step = 0; step < 64; ++step) {
    const std::string context = "step " + std::to_string(step);
    const std::uint32_t before = s.layout().placementFrames().length();
    if (step == 8) {
      s.edit(moveEdit(kPrimary));
    } else if (step == 63) {
      s.edit(eraseWithRidersEdit());
    } else {
      s.edit(ripple(1 + step % 2, kClip + (step % 2 == 0 ? kSecond : -kSecond / 2) + step));
    }
    const std::uint32_t frames = s.layout().placementFrames().length();
    most = std::max(most, frames);
    // A partition solved without a frame drops its own: only a fold empties frames at the bound.
    folded = folded || (frames == 0 && before + 2 > LayoutPlacementFrames::kMostFrames);
    s.expectSameAsBuild(context);
    if (step == 6 || step == 40) {
      s.undo();
      s.expectSameAsBuild(context + " undone");
      s.redo();
      s.expectSameAsBuild(context + " redone");
    }
  }
  EXPECT_GT(most, 2U) << "the runs are kept as frames";
  EXPECT_LE(most, LayoutPlacementFrames::kMostFrames);
  EXPECT_TRUE(folded) << "the frames pass the bound and are folded";
}

// A head body of a framed stack (one the frame did not hold) moved to start where the frame's run
// starts, its placement reading the same, so its stored object is kept: alone (the stack solved
// without a frame) and beside a later ripple (solved with a frame of its own that does not hold
// it). No older frame may read it at its new start.
TEST(LayoutPipelineEdits, AHeadBodyMovedIntoAFramesRunReadsAsAFreshBuild) {
  static const TimelineDto timeline = wide(kPrimary);
  const Edit ripple = [](TimelineTransaction& t, const TimelineQuery& q) {
    t.rippleTrim(handle(q, "clip-1"), ticks(kClip + kSecond));
  };
  const Edit later = [](TimelineTransaction& t, const TimelineQuery& q) {
    t.rippleTrim(handle(q, "clip-6"), ticks(kClip - kSecond / 2));
  };
  for (const bool withRipple : {false, true}) {
    SCOPED_TRACE(withRipple ? "beside a later ripple" : "alone");
    Session s(timeline, LayoutReflowMode::full);
    s.edit(ripple);
    const LayoutVersion framed = s.layout();
    ASSERT_FALSE(framed.placementFrames().isEmpty());
    // Below the primary storyline: the frame's members read shifted, the others do not.
    std::optional<std::int64_t> from;
    std::optional<std::pair<std::int64_t, LayoutBodyId>> head;
    for (const LayoutLocalPlacementRef placement : framed.allLocalPlacements()) {
      if (placement.partition().key.side != ConnectionSide::below) continue;
      const std::int64_t start = framed.scene().body(placement.id())->start();
      if (!placement.shift().isZero()) {
        from = std::min(from.value_or(start), start);
      } else if (!head || head->first < start) {
        head.emplace(start, placement.id());
      }
    }
    ASSERT_TRUE(from && head && head->first < *from) << "the ripple frames a run below";
    const LayoutBodyId moved = head->second;
    const LayoutPlacement before = framed.localPlacement(moved).value();
    const std::int64_t by = *from - head->first;
    s.edit([&](TimelineTransaction& t, const TimelineQuery& q) {
      const ConnectionRecord c = *q.connectionForTarget(moved.source());
      t.setConnectionPlacement(c.anchor(), ticks(c.anchorTime() + by), c.id(), ticks(c.targetTime()));
      if (withRipple) later(t, q);
    });
    const LayoutVersion after = s.layout();
    ASSERT_EQ(after.scene().body(moved)->start(), *from);
    ASSERT_TRUE(after.localPlacement(moved).readsAs(before)) << "the moved body reads the same";
    ASSERT_EQ(after.placementFrames().names(before.partition), withRipple);
    s.expectSameAsBuild("moved");
    s.undo();
    s.expectSameAsBuild("undone");
    s.redo();
    s.expectSameAsBuild("redone");
  }
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_pipeline_edits_test
