// Each row runs its subject and its anchor in turn within one loop and reports their ratio:
// - 10,000 playhead moves with the inspector pane open on an unkeyed clip (its picture category
//   shown), against the same moves on an equal session with no inspector;
// - one keystroke in the caption panel's search over a role of 10,000 cues, to the repainted list,
//   against a QListView behind a QSortFilterProxyModel over the same texts, filtered and repainted.
// Both run over real editing sessions on real project folders. The load average is printed with
// each row: the machine is shared.
#include <chrono>

#include <QtCore/QSortFilterProxyModel>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <benchmark/benchmark.h>

#include "caption_fixture.hpp"
#include "clip_session_fixture.hpp"
#include "qt_bench.hpp"
#include <velmor/features/properties/caption_properties.hpp>
#include <velmor/features/properties/properties_panel.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::properties {
namespace inspector_shell_bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::kClipSecond;
using testing::kClipSequence;
using ui::bench::alternateRows;

constexpr int kMoves = 10'000;
constexpr int kCues = 10'000;

std::unique_ptr<ui::ThemeScope> benchWindow(async::Executor& executor, QSize size) {
  return ui::bench::benchWindow(ui::bench::lightWorkspaceTheme(), executor, size, ui::bench::WindowShown::yes);
}

void settle(testing::ClipSessionFixture& f) {
  f.executor.runUntilIdle();
  QApplication::processEvents();
}

// The moves of one run, then whatever they scheduled.
void movePlayhead(testing::ClipSessionFixture& f, std::int64_t& tick) {
  timeline_ui::TimelineViewController& view = f.view();
  for (int i = 0; i < kMoves; ++i) {
    tick = tick % (3 * kClipSecond) + kClipSecond / 100;
    view.seekTo(tick);
  }
  settle(f);
}

void BM_PlayheadMovesWithTheInspectorOpen(benchmark::State& state) {
  testing::ClipSessionFixture shown;
  testing::ClipSessionFixture plain;
  auto window = benchWindow(shown.executor, {340, 900});
  providers::ProviderContainer container(
      shown.executor,
      {workspace::editorTimelineProvider({"project-1", "timeline-1"})
           .overrideWith([&shown](providers::Ref&) -> async::Task<std::shared_ptr<workspace::EditorTimelineSession>> {
             co_return std::shared_ptr<workspace::EditorTimelineSession>(shown.session.get(),
                                                                         [](workspace::EditorTimelineSession*) {});
           })});
  auto* panel = new EditorPropertiesPanel(container, {"project-1", "timeline-1"}, window.get());
  panel->setGeometry(0, 0, 340, 900);
  const timeline::TimelineQuery& query = shown.view().version().kernel()->sharedQuery();
  shown.view().setSelection({*query.elementById(timeline::ElementId("av"))});
  settle(shown);
  std::int64_t shownTick = 0, plainTick = 0;
  alternateRows(state, [&] { movePlayhead(shown, shownTick); }, [&] { movePlayhead(plain, plainTick); });
  delete panel;
}
BENCHMARK(BM_PlayheadMovesWithTheInspectorOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

std::string cueText(int i) {
  return "Cue " + std::to_string(i) + (i % 3 == 0 ? " says hello to the harbour" : " waves goodbye at the pier");
}

project::TimelineDocument manyCues() {
  editor::testing::FixtureTrack track{.length = timeline::RationalTime(kCues, 1)};
  for (int i = 0; i < kCues; ++i) {
    track.cues.push_back(
        {"c" + std::to_string(i), timeline::RationalTime(i, 1), timeline::RationalTime(1, 1), cueText(i)});
  }
  return editor::testing::captionDocument(std::move(track), timeline::RationalTime(kCues, 1));
}

void BM_CaptionSearchKeystroke(benchmark::State& state) {
  testing::ClipSessionFixture f(manyCues());
  auto window = benchWindow(f.executor, {340, 700});
  auto* panel = new CaptionProperties({f.session.get(), kClipSequence, "role", std::nullopt, 40.0}, window.get());
  panel->setGeometry(0, 0, 340, 700);
  panel->show();
  settle(f);
  QLineEdit* search = panel->findChild<QWidget*>("caption-search")->findChild<QLineEdit*>();

  auto* anchorWindow = new QWidget;
  anchorWindow->resize(340, 700);
  QStandardItemModel model;
  for (int i = 0; i < kCues; ++i) model.appendRow(new QStandardItem(QString::fromStdString(cueText(i))));
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(&model);
  proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
  auto* list = new QListView(anchorWindow);
  list->setModel(&proxy);
  list->setGeometry(0, 0, 340, 700);
  anchorWindow->show();
  QApplication::processEvents();

  bool longer = false;
  const QString queries[] = {QStringLiteral("hell"), QStringLiteral("hello")};
  alternateRows(
      state,
      [&] {
        search->setText(queries[longer]);
        panel->repaint();
      },
      [&] {
        proxy.setFilterFixedString(queries[longer]);
        list->viewport()->repaint();
        longer = !longer;
      });
  delete panel;
  delete anchorWindow;
}
BENCHMARK(BM_CaptionSearchKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace inspector_shell_bench
}  // namespace velmor::features::properties
