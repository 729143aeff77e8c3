// One progress report of a background removal to its painted row of the task list, against a
// QListView row updated through dataChanged and painted, over as many rows: 4 sessions of 64 tasks
// (256 rows). Each row runs subject and anchor in turn within one loop and reports their ratio, the
// rows that took the report (one), the list builds (none) and the load average (the machine is
// shared).
#include <chrono>
#include <cstdlib>

#include <QtGui/QStandardItemModel>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QVBoxLayout>
#include <benchmark/benchmark.h>

#include "tasks/task_cards.hpp"
#include "tasks/task_summary.hpp"
#include <velmor/workspace/background_tasks.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {
namespace {

using Clock = std::chrono::steady_clock;
using editor::BackgroundRemovalStatus;
using workspace::RemovalTaskEntry;

constexpr int kRows = 4 * 64;

// Builds a fresh task and entry for each call, with the same ids for the same i. Integer division
// groups the rows into sessions: row 130 gets owner "p2". With a total of 1000, a completed count
// of 427 is 42 percent.
RemovalTaskEntry entryOf(int i, std::int64_t completed) {
  auto task = std::make_shared<editor::BackgroundRemovalTask>(
      editor::BackgroundRemovalTask{.taskId = "t" + std::to_string(i),
                                    .sequence = timeline::SequenceId("sequence-1"),
                                    .clipId = "c",
                                    .mediaId = "m",
                                    .name = "Take " + std::to_string(i) + ".mp4"});
  RemovalTaskEntry entry;
  entry.owner = {"p" + std::to_string(i / 64), "Trip", "timeline-1", "Main", nullptr};
  entry.task = task;
  entry.status = BackgroundRemovalStatus::running;
  entry.name = task->name;
  entry.completed = completed;
  entry.total = 1000;
  return entry;
}

void BM_RowReportAgainstQListViewDataChanged(benchmark::State& state) {
  // Locals are destroyed in reverse order, so root and the cards it owns go before the container
  // and the executor they use.
  async_qt::QtExecutor executor;
  providers::ProviderContainer container(executor);
  ui::ThemeScope root(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
      executor);
  root.resize(720, 900);
  auto* column = new QWidget(&root);
  column->setGeometry(0, 0, 360, 900);
  auto* layout = new QVBoxLayout(column);
  layout->setSpacing(2);
  std::vector<detail::BackgroundRemovalTaskCard*> cards;
  for (int i = 0; i < kRows; ++i) {
    cards.push_back(new detail::BackgroundRemovalTaskCard(container, entryOf(i, 0), false, column));
    if (i < 12) layout->addWidget(cards.back());  // the rows the popover shows
  }
  QStandardItemModel model;
  for (int i = 0; i < kRows; ++i) model.appendRow(new QStandardItem(QStringLiteral("Take %1.mp4 · 0%").arg(i)));
  auto* view = new QListView(&root);
  view->setModel(&model);
  view->setGeometry(360, 0, 360, 900);
  root.show();
  // Handles the events queued by showing the window before timing starts, so they do not fall into
  // the first iteration.
  QApplication::processEvents();

  Clock::duration subjectTime{}, anchorTime{};
  std::int64_t report = 0;
  std::int64_t repaints = 0;
  for (auto _ : state) {
    // Cycles through the 12 cards that are in the layout; the other cards never receive a report.
    const int row = static_cast<int>(report % 12);
    ++report;
    // Successive reports to one row are 12 apart, so its count moves by 84 modulo 1000 and each
    // entry differs from the row's last one. Row 0 gets 7 first, then 91.
    const std::int64_t completed = (report * 7) % 1000;
    const auto a = Clock::now();
    detail::BackgroundRemovalTaskCard* card = cards[static_cast<std::size_t>(row)];
    // Read before the entry is set, so the difference below covers paints caused by setEntry() as
    // well as the explicit repaint.
    const std::int64_t before = card->summary()->repaints();
    card->setEntry(entryOf(row, completed));
    // repaint() paints at once, whereas update() would leave the painting to the event loop,
    // outside the timed span.
    card->summary()->repaint();
    repaints += card->summary()->repaints() - before;
    const auto b = Clock::now();
    const QModelIndex index = model.index(row, 0);
    model.setData(index, QStringLiteral("Take %1.mp4 · %2%").arg(row).arg(completed / 10));
    // Limited to the changed row's rectangle, so the anchor also paints for one row.
    view->viewport()->repaint(view->visualRect(index));
    const auto c = Clock::now();
    subjectTime += b - a;
    anchorTime += c - b;
  }
  // The framework's own time spans both halves of an iteration, so the two sums are averaged here
  // and reported as separate counters. Subject time includes building the entry, and anchor time
  // includes formatting the string.
  const double n = static_cast<double>(state.iterations());
  const double subjectUs = std::chrono::duration<double, std::micro>(subjectTime).count() / n;
  const double anchorUs = std::chrono::duration<double, std::micro>(anchorTime).count() / n;
  state.counters["subject_us"] = subjectUs;
  state.counters["anchor_us"] = anchorUs;
  state.counters["ratio"] = subjectUs / anchorUs;
  state.counters["rows_per_report"] = static_cast<double>(repaints) / n;
  double load[1] = {0};
  // getloadavg() returns how many samples it stored; on failure the counter is left out rather
  // than reported as zero.
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_RowReportAgainstQListViewDataChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmor::features::media

int main(int argc, char** argv) {
  // Must come before the QApplication, which picks its platform plugin on construction; it also
  // replaces any value already in the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
