// Moving clips, per pointer move, against the full re-layout of the same edited version (media
// index, scene projection, components and a full solve) on F10k and Fdense: the connected drag's
// layout preview of a five-clip group and its committable edit, a side move, a drop of one run,
// twenty tail-move previews, a detach and an incoming clip's placement.

#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "edit_planning_bench_fixture.hpp"
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_connected_side_move.hpp>
#include <velmor_timeline/layout/layout_incoming_clip.hpp>
#include <velmor_timeline/layout/layout_preview.hpp>
#include <velmor_timeline/layout/layout_primary_drop.hpp>
#include <velmor_timeline/layout/layout_primary_edit.hpp>
#include <velmor_timeline/layout/layout_tail_move.hpp>

namespace velmor::timeline::layout {
namespace edit_planning_move_bench {
namespace {

using namespace edit_bench;

// Clips are named by id and the fixture by function, because handles exist only once a timeline is
// imported. Defining a scenario thus builds no timeline.
struct Scenario {
  Published& (*fixture)();
  std::vector<std::string> group;  // five connected clips on one side, dragged together
  std::string sideClip;            // a connected clip moved to the other side
  std::string runClip;             // a primary clip dropped at runIndex
  std::int64_t runIndex;
  std::string tailClip;  // a connected clip pushed past the end
  std::string detachClip;
  std::string incomingOver;  // the primary clip an incoming clip is placed above
};

// The dragged titles hang ten clips, or 480 frames, apart and last 24 frames, so they do not
// overlap one another. clip-5001 carries no title, so the drop and the detach move a bare clip.
const Scenario kF10k{&f10k,        {"title-5000", "title-5010", "title-5020", "title-5030", "title-5040"},
                     "title-5000", "clip-5001",
                     4000,         "title-9990",
                     "clip-5001",  "clip-5000"};
// The five dragged clips are even-numbered and so all above, and overlap in time. clip-501 and
// clip-500 lie beyond the first 100 clips and carry nothing, while clip-50 has ten connected clips
// above it.
const Scenario kFdense{&fdense,    {"dense-10", "dense-12", "dense-14", "dense-16", "dense-18"},
                       "dense-10", "clip-501",
                       300,        "dense-10",
                       "clip-500", "clip-50"};

// Far enough to cross a clip boundary in the dense group: dense-18 hangs 18 frames into its
// 48-frame clip, and 30 more bring it to the start of the next.
constexpr std::int64_t kDragDelta = kFrame * 30;

// Built from the fixture's projection, while the handles come from the kernel's current version,
// so the two must describe the same timeline.
LayoutConnectionSelection selectionOf(Published& p, const std::vector<std::string>& ids) {
  std::vector<LayoutBodyId> bodies;
  for (const std::string& id : ids) bodies.push_back(LayoutBodyId::element(p.handle(id)));
  return LayoutConnectionSelection::build(p.projection, bodies);
}

// A new preview starts from the engine's current layout. BM_ConnectedDrag keeps one for all its
// iterations, whereas plan makes one per call, so a resolved move also pays for the setup.
TimelineLayoutPreview dragOf(Published& p) {
  return TimelineLayoutPreview(*p.engine.current(), p.engine.currentComponents(), p.policy);
}

std::int64_t startOf(Published& p, const std::string& id) {
  return p.kernel.current()->sharedQuery().absoluteStart(p.handle(id));
}

enum class Move { resolved, side, drop, tail20, detach, incoming };

const std::function<ElementId()> kGapId = [] { return ElementId("planned-gap"); };

// The preview one pointer move of the kind plans (twenty for the tail move, each continuing the last).
LayoutConnectionEditPreview plan(Published& p, const Scenario& s, Move move) {
  switch (move) {
    // The drag finds where the group lands, and the edit is then planned from that target. Both
    // calls take the same delta, so target and edit describe one pointer position.
    case Move::resolved: {
      const LayoutConnectionSelection selection = selectionOf(p, s.group);
      TimelineLayoutPreview drag = dragOf(p);
      const LayoutPreviewVersion shown = drag.connectedSelection(selection, kDragDelta, 0);
      return kLayoutRigidConnectionMove.previewResolved(p.engine, p.kernel, selection, *shown.groupTarget(),
                                                        kDragDelta);
    }
    // The scenarios' side clips start above, so asking for below is a real change of side,
    // combined with a shift of two frames.
    case Move::side:
      return kLayoutConnectedSideMove.preview(ConnectionSide::below, p.engine, p.kernel, selectionOf(p, {s.sideClip}),
                                              kFrame * 2);
    // The index is tied to the current version through the drop target, so the target is rebuilt
    // for each plan rather than kept.
    case Move::drop:
      return *LayoutPrimaryDropEdit({p.handle(s.runClip)},
                                    LayoutPrimaryDropTarget{p.kernel.current(), p.main, s.runIndex})
                  .preview(p.engine, p.kernel, p.projection);
    case Move::tail20: {
      const LayoutConnectionSelection selection = selectionOf(p, {s.tailClip});
      const std::int64_t span = p.kernel.current()->sharedQuery().storylineSpan(p.main);
      // The delta that puts the clip's start one frame past the end of the storyline. In Fdense
      // the span is 2,000 x 48 = 96,000 frames and dense-10 starts at 10 x 48 + 10 = 490, which
      // gives 95,511 frames.
      const std::int64_t past = span - startOf(p, s.tailClip) + kFrame;
      std::optional<LayoutConnectionEditPreview> previous;
      for (int i = 0; i < 20; ++i) {
        // The last preview is cancelled before the next is planned, yet is still passed in so that
        // the move can continue from it. The pointer stays good during the call, because the
        // assignment replaces the object only afterwards.
        if (previous) previous->cancel();
        // Steps go three frames further each time, the twentieth 57 frames beyond the first. The
        // start thus stays past the end throughout, which the dereference after the loop counts
        // on.
        previous = kLayoutTailConnectionMove.previewIfNeeded(kGapId, ConnectionSide::above, p.engine, p.kernel,
                                                             ConnectionSide::above, previous ? &*previous : nullptr,
                                                             selection, past + kFrame * 3 * i, 0);
      }
      // The twentieth preview is returned uncancelled; the caller reads it and then cancels it.
      return std::move(*previous);
    }
    // The clip leaves the storyline and is connected above, starting 5 frames after its present
    // start.
    case Move::detach:
      return kLayoutPrimaryDetachEdit.preview(ConnectionId("planned-link"), kGapId, p.engine, p.kernel, p.projection, 0,
                                              ConnectionSide::above, p.handle(s.detachClip),
                                              startOf(p, s.detachClip) + kFrame * 5);
    // Falls out to the throw below. An incoming placement needs a LayoutIncomingClip, which its
    // benchmark builds once and reuses across iterations.
    case Move::incoming:
      break;
  }
  throw std::logic_error("incoming placements are planned by their own benchmark");
}

ElementDto incomingPayload() {
  return ElementDto(ElementId("incoming"), ElementStructure::content, TimeRange(ticks(0), ticks(kFrame * 24)),
                    ticks(kFrame * 24));
}

void BM_ConnectedDrag(benchmark::State& state, const Scenario* s) {
  Published& p = s->fixture();
  const LayoutConnectionSelection selection = selectionOf(p, s->group);
  TimelineLayoutPreview drag = dragOf(p);
  // The parity of i switches the delta between 30 and 31 frames, so no two successive calls ask
  // for the same position.
  std::int64_t i = 0;
  for (auto _ : state) {
    // Successive pointer moves a frame apart.
    benchmark::DoNotOptimize(drag.connectedSelection(selection, kDragDelta + kFrame * (i++ % 2), 0));
  }
}

void BM_Move(benchmark::State& state, const Scenario* s, Move move) {
  Published& p = s->fixture();
  // Here only placing the clip is timed, as the incoming clip and its target time are prepared
  // before the loop. The other moves go through plan, whose selections and drags are rebuilt and
  // timed in each iteration.
  if (move == Move::incoming) {
    const LayoutIncomingClip incoming(false, ConnectionId("incoming-link"), incomingPayload(), p.engine,
                                      ElementId("incoming-gap"), p.kernel);
    // Three frames into the clip, so the 24-frame payload covers frames 3 to 27. In F10k it meets
    // title-5000, which starts at frame 4, and so has to find room beside it.
    const std::int64_t at = startOf(p, s->incomingOver) + kFrame * 3;
    for (auto _ : state) {
      LayoutConnectionEditPreview preview = incoming.place(0, ConnectionSide::above, at);
      benchmark::DoNotOptimize(preview.layout());
      preview.cancel();
    }
    return;
  }
  for (auto _ : state) {
    LayoutConnectionEditPreview preview = plan(p, *s, move);
    benchmark::DoNotOptimize(preview.layout());
    preview.cancel();
  }
}

// The anchor: the same edited version laid out afresh, as often as the move planned it.
void BM_FullRelayout(benchmark::State& state, const Scenario* s, Move move) {
  Published& p = s->fixture();
  // Set in either branch before the preview is cancelled, and held by reference for the timed
  // loop.
  TimelineVersionRef edited;
  if (move == Move::incoming) {
    const LayoutIncomingClip incoming(false, ConnectionId("incoming-link"), incomingPayload(), p.engine,
                                      ElementId("incoming-gap"), p.kernel);
    LayoutConnectionEditPreview preview =
        incoming.place(0, ConnectionSide::above, startOf(p, s->incomingOver) + kFrame * 3);
    edited = preview.projected().version();
    preview.cancel();
  } else {
    LayoutConnectionEditPreview preview = plan(p, *s, move);
    edited = preview.projected().version();
    preview.cancel();
  }
  // One tail iteration of BM_Move plans twenty previews, so its anchor lays out twenty times too.
  // It repeats the version of the last step, not the twenty in turn.
  const int repeats = move == Move::tail20 ? 20 : 1;
  for (auto _ : state) {
    for (int i = 0; i < repeats; ++i) benchmark::DoNotOptimize(fullRelayout(edited, p.policy));
  }
}

// Registers 13 benchmarks per scenario, with names such as BM_Move/F10k_sideMove. previewResolved
// has no anchor of its own: it shares the one registered as connectedSelection, which lays out the
// version that Move::resolved produces.
#define VELMOR_MOVE_BENCHMARKS(name, scenario)                                                                  \
  BENCHMARK_CAPTURE(BM_ConnectedDrag, name##_connectedSelection, &scenario)->Unit(benchmark::kMillisecond);     \
  BENCHMARK_CAPTURE(BM_FullRelayout, name##_connectedSelection, &scenario, Move::resolved)                      \
      ->Unit(benchmark::kMillisecond);                                                                          \
  BENCHMARK_CAPTURE(BM_Move, name##_previewResolved, &scenario, Move::resolved)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Move, name##_sideMove, &scenario, Move::side)->Unit(benchmark::kMillisecond);            \
  BENCHMARK_CAPTURE(BM_FullRelayout, name##_sideMove, &scenario, Move::side)->Unit(benchmark::kMillisecond);    \
  BENCHMARK_CAPTURE(BM_Move, name##_dropRun, &scenario, Move::drop)->Unit(benchmark::kMillisecond);             \
  BENCHMARK_CAPTURE(BM_FullRelayout, name##_dropRun, &scenario, Move::drop)->Unit(benchmark::kMillisecond);     \
  BENCHMARK_CAPTURE(BM_Move, name##_tail20, &scenario, Move::tail20)->Unit(benchmark::kMillisecond);            \
  BENCHMARK_CAPTURE(BM_FullRelayout, name##_tail20, &scenario, Move::tail20)->Unit(benchmark::kMillisecond);    \
  BENCHMARK_CAPTURE(BM_Move, name##_detach, &scenario, Move::detach)->Unit(benchmark::kMillisecond);            \
  BENCHMARK_CAPTURE(BM_FullRelayout, name##_detach, &scenario, Move::detach)->Unit(benchmark::kMillisecond);    \
  BENCHMARK_CAPTURE(BM_Move, name##_incoming, &scenario, Move::incoming)->Unit(benchmark::kMillisecond);        \
  BENCHMARK_CAPTURE(BM_FullRelayout, name##_incoming, &scenario, Move::incoming)->Unit(benchmark::kMillisecond)

VELMOR_MOVE_BENCHMARKS(F10k, kF10k);
VELMOR_MOVE_BENCHMARKS(Fdense, kFdense);

}  // namespace
}  // namespace edit_planning_move_bench
}  // namespace velmor::timeline::layout
