// Each row runs its subject and its anchor in turn within one loop and reports their ratio:
// - a pointer move of a dragged asset over a sequence of 1,000 clips that changes the placement
//   (the drop target's whole reaction: hit test, snapping, placement, ghost), against one
//   placement of the same insertion by an incoming clip of its own; the subject's 95th
//   percentile is reported too;
// - one playhead move on 1,000 clips with 100 selected (the panel's listeners, the tool bar's
//   record recomputed), against an update() and paint of the tool bar;
// - one frame of the panel over 10,000 clips, those in view with their speed bands, against a
//   QPainter fill of the same area.
// The panel runs over the tests' real projects on a real project folder. The load average is
// printed with each row: the machine is shared.
#include <algorithm>
#include <chrono>
#include <vector>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <benchmark/benchmark.h>

#include "drop/timeline_drop_target.hpp"
#include "panel/timeline_editor.hpp"
#include "qt_bench.hpp"
#include "speed/timeline_speed_editor.hpp"
#include "timeline_panel_fixture.hpp"
#include <velmor/features/timeline/timeline_panel.hpp>
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::features::timeline {
namespace timeline_panel_bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TimelineFixture;
using ui::bench::benchApplication;
using velmor::timeline::ElementId;
using workspace::testing::kMainSequence;
using workspace::testing::kTicks;

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Each row also reports its subject's 95th percentile: a drag step or a frame that stalls shows there.
template <class Subject, class Anchor>
void alternateRows(benchmark::State& state, Subject subject, Anchor anchor) {
  ui::bench::alternateRows(state, std::move(subject), std::move(anchor), ui::bench::SubjectTail::p95);
}

// "sequence-1" at 25 fps: `count` one-second clips of the movie one after another.
project::TimelineDocument manyClips(int count) {
  using namespace velmor::timeline;
  std::vector<ElementDto> elements;
  std::vector<ElementId> order;
  for (int i = 0; i < count; ++i) {
    const std::string id = "c-" + std::to_string(i);
    elements.emplace_back(ElementId(id), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(1, 1)),
                          RationalTime(1, 1),
                          ElementDtoOptions{.payloadRef = PayloadRef("p-video"),
                                            .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1)),
                                            .name = id});
    order.emplace_back(id);
  }
  TimelineDto sequence(kMainSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(order), TimeDomain::serial)},
                       std::move(elements));
  return project::TimelineDocument(
      "timeline-1", "Clips", {std::move(sequence)}, kMainSequence,
      {.payloads = {project::PayloadDocument("p-video", "video", project::Json{{"videoTrackIndex", 0}}, {"clip"})}});
}

// The panel on a project of `clips` clips, its session opened first; `prepare` runs on the
// session before the panel is made.
struct PanelBench {
  explicit PanelBench(int clips, const std::function<void(workspace::EditorTimelineSession&)>& prepare = {},
                      QSize size = {1280, 420}) {
    workspace::testing::makeClip(f.base.folder / "clip.mp4");
    workspace::testing::makeStill(f.base.folder / "picture.png");
    projectId = f.open("Film", manyClips(clips));
    session = f.session(projectId, "timeline-1");
    if (prepare) prepare(*session);
    window = new QWidget;
    source = new QWidget(window);
    source->setGeometry(0, 0, 1, 1);
    panel = new EditorTimelinePanel(*f.container, {.projectId = projectId, .timelineId = "timeline-1"}, window);
    panel->setGeometry(0, 0, size.width(), size.height());
    f.show(window, size);
    f.frame();
  }
  timeline_ui::TimelineViewController& view() { return session->view(kMainSequence); }
  // The panel's views carry no meta-object of their own: found by their C++ type.
  template <class W>
  W* find() {
    for (QWidget* w : panel->findChildren<QWidget*>()) {
      if (auto* found = dynamic_cast<W*>(w)) return found;
    }
    return nullptr;
  }

  TimelineFixture f{false};
  std::string projectId;
  std::shared_ptr<workspace::EditorTimelineSession> session;
  QWidget* window = nullptr;
  QWidget* source = nullptr;
  EditorTimelinePanel* panel = nullptr;
};

void BM_DragMoveOnThousandClips(benchmark::State& state) {
  benchApplication();
  PanelBench b(1000);
  auto* target = b.find<TimelineAssetDropTarget>();
  if (target == nullptr) {
    state.SkipWithError("no drop target");
    return;
  }
  TimelineExternalDropTarget& inner = target->inner();
  const auto drag = std::make_shared<shared::MediaAssetDrag>(b.projectId, "picture");
  const QPointF origin = QPointF(target->mapToGlobal(QPoint(0, 0)));
  const QPointF at = origin + QPointF(300, 80);
  auto* drag_session = shared::MediaAssetDragSession::start(b.source, drag, "picture.png", at);
  if (!b.f.pump([&] { return b.view().incomingVersion().has_value(); }, std::chrono::seconds(20))) {
    state.SkipWithError("the ghost did not show");
    return;
  }
  // The anchor: a clip of its own in the same session, placed with the subject's triple.
  const PreparedTimelineMedia& prepared = *inner.preparedMedia();
  const editor::EditorIncomingClip& shown = *inner.incomingClip();
  editor::EditorIncomingClip anchor = b.session->beginIncomingClip(
      prepared.metadata->duration, shown.hasAudio(), shown.payloadType(), *prepared.media, "picture", kMainSequence);
  int step = 0;
  std::int64_t changed = 0;
  alternateRows(
      state,
      [&] {
        const DropPlacement before = inner.placement().value_or(DropPlacement{});
        // 60 px a second: 7 px moves the start by several frames.
        drag_session->moveTo(at + QPointF(step % 2 == 0 ? 7 : 0, 0));
        b.f.base.executor.runUntilIdle();
        if (inner.placement() != before) ++changed;
      },
      [&] {
        const DropPlacement p = inner.placement().value_or(DropPlacement{});
        anchor.update(p.side, p.startTick, p.verticalPosition);
        ++step;
      });
  state.counters["changed"] = static_cast<double>(changed) / static_cast<double>(state.iterations());
  anchor.cancel();
  drag_session->cancel();
  b.f.settle();
}
BENCHMARK(BM_DragMoveOnThousandClips)->Unit(benchmark::kMillisecond);

void BM_PlayheadMoveWithHundredSelected(benchmark::State& state) {
  benchApplication();
  PanelBench b(1000);
  auto* toolbar = b.find<TimelineToolbar>();
  if (toolbar == nullptr) {
    state.SkipWithError("no tool bar");
    return;
  }
  const auto& query = b.view().version().kernel()->sharedQuery();
  std::vector<timeline_ui::TimelineIdentity> selection;
  for (int i = 0; i < 100; ++i) selection.emplace_back(*query.elementById(ElementId("c-" + std::to_string(i))));
  b.view().setSelection(selection);
  // Off the first clip's start, where there is something to cut: the record of the moves below.
  b.view().seekTo(kTicks / 2);
  b.f.settle();
  QImage image(toolbar->size(), QImage::Format_ARGB32_Premultiplied);
  const std::int64_t builds = toolbar->builds();
  int step = 0;
  alternateRows(
      state,
      [&] {
        // Both inside the selection: the record stays the same.
        b.view().seekTo(kTicks * (step % 2 == 0 ? 20 : 70) + kTicks / 2);
        b.f.base.executor.runUntilIdle();
      },
      [&] {
        toolbar->update();
        toolbar->render(&image);
        ++step;
      });
  state.counters["rebuilds"] = static_cast<double>(toolbar->builds() - builds);
}
BENCHMARK(BM_PlayheadMoveWithHundredSelected)->Unit(benchmark::kMicrosecond);

void BM_FrameWithSpeedBandsOnTenThousandClips(benchmark::State& state) {
  benchApplication();
  // Every clip in view (the first 21 seconds) and beyond it has its band; each switch lays the
  // sequence out again, so the clips far out of view are left without.
  // The row without bands shows what the bands add to the frame.
  const auto banded = static_cast<int>(state.range(0));
  PanelBench b(10'000, [banded](workspace::EditorTimelineSession& session) {
    for (int i = 0; i < banded; ++i) {
      session.setCustomSpeedEnabled(kMainSequence, ElementId("c-" + std::to_string(i)), true);
    }
  });
  b.f.frame();
  QImage frame(b.panel->size(), QImage::Format_ARGB32_Premultiplied);
  QImage fill(b.panel->size(), QImage::Format_ARGB32_Premultiplied);
  alternateRows(
      state, [&] { b.panel->render(&frame); },
      [&] {
        QPainter p(&fill);
        p.fillRect(fill.rect(), QColor(0x20, 0x24, 0x2A));
      });
  // What the timeline surface alone (the view and its overlays) takes of the frame.
  if (QWidget* surface = b.panel->findChild<QWidget*>("editor-timeline-surface")) {
    QImage part(surface->size(), QImage::Format_ARGB32_Premultiplied);
    const auto start = Clock::now();
    for (int i = 0; i < 50; ++i) surface->render(&part);
    state.counters["surface_us"] = microseconds(Clock::now() - start) / 50;
  }
  auto* speed = b.find<TimelineSpeedEditor>();
  state.counters["bands_in_view"] = speed != nullptr ? static_cast<double>(speed->editorCount()) : 0;
}
BENCHMARK(BM_FrameWithSpeedBandsOnTenThousandClips)->Arg(40)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace timeline_panel_bench
}  // namespace velmor::features::timeline
