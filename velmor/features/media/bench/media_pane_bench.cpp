// Each row runs its subject and its anchor in turn within one loop and reports their ratio:
// - what a browser shows of 10,000 assets with a search and the name sort, against std::sort of
//   the same lower-cased names as QStrings;
// - one wheel step of the desktop grid of 10,000 assets at 1600×1000, from the event to the
//   painted frame, against a QListView in icon mode over as many rows of the same extents;
// - 500 audio covers of 160 × 90 painted from their waveforms, against fillRect of the same bars.
// The grid runs over the real projects notifier on a project folder (the tests' fixture). The load
// average is printed with each row: the machine is shared.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include <QtGui/QPainter>
#include <QtGui/QStandardItemModel>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>
#include <benchmark/benchmark.h>

#include "media_test_support.hpp"
#include "qt_bench.hpp"
#include <velmor/features/media/media_asset_cover.hpp>
#include <velmor/features/media/media_asset_texts.hpp>
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/features/media/media_panel.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {
namespace {

using Clock = std::chrono::steady_clock;
using namespace testing;
using ui::bench::alternateRows;

// Names like "Take 0427 harbour.mp4", in a shuffled order.
std::vector<std::string> benchNames(int count) {
  static const char* words[] = {"harbour", "Beach", "city", "Forest", "interview", "sunset", "drone", "Kitchen"};
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back("Take " + std::to_string(1000 + (i * 7919) % 9000) + " " + words[i % 8] + ".mp4");
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  return names;
}

std::vector<AssetDocument> benchAssets(int count) {
  std::vector<AssetDocument> assets;
  const std::vector<std::string> names = benchNames(count);
  for (int i = 0; i < count; ++i) {
    assets.emplace_back("m" + std::to_string(i), names[static_cast<std::size_t>(i)], project::AssetStorage::external,
                        "file:///media/" + std::to_string(i), std::nullopt,
                        project::Json{{"kind", i % 3 == 0 ? "image" : "video"}});
  }
  return assets;
}

void BM_VisibleAssetsAgainstSortingTheirNames(benchmark::State& state) {
  const std::vector<AssetDocument> assets = benchAssets(10000);
  std::vector<QString> names;
  for (const AssetDocument& asset : assets) names.push_back(QString::fromStdString(asset.name()).toLower());
  std::size_t shown = 0;
  alternateRows(
      state,
      [&] {
        const auto visible = visibleMediaAssets(assets, MediaFilter::all, " a ", MediaSort::nameAscending, true);
        shown = visible.size();
        benchmark::DoNotOptimize(visible.data());
      },
      [&] {
        std::vector<QString> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        benchmark::DoNotOptimize(sorted.data());
      });
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_VisibleAssetsAgainstSortingTheirNames)->Unit(benchmark::kMillisecond);

// ---- The grid's wheel step -----------------------------------------------------------------------

struct GridBench {
  GridBench() {
    makeStill(f.file("still.png"));
    std::vector<AssetSpec> specs;
    const std::vector<std::string> names = benchNames(10000);
    for (int i = 0; i < 10000; ++i) {
      specs.push_back({"m" + std::to_string(i), names[static_cast<std::size_t>(i)], "image", f.file("still.png")});
    }
    const MadeProject project = f.makeProject("Bench", specs);
    (void)f.open(project);
    root = themedRoot(f.base.executor);
    root->resize(1600, 1000);
    panel = new MediaPanel(*f.container, {.projectId = project.id}, root.get());
    panel->setGeometry(0, 0, 1600, 1000);
    root->show();
    f.settle();
    body = panel->body();
    // The same rows in a QListView: one item per asset at the grid's cell size, with a cover.
    const MediaBodyMetrics metrics = body->metrics();
    QPixmap cover(static_cast<int>(metrics.tileWidth - 16), static_cast<int>((metrics.tileWidth - 16) * 9 / 16));
    cover.fill(Qt::darkGray);
    for (int i = 0; i < 10000; ++i) {
      auto* item = new QStandardItem(QIcon(cover), QString::fromStdString(names[static_cast<std::size_t>(i)]));
      model.appendRow(item);
    }
    list.setViewMode(QListView::IconMode);
    list.setUniformItemSizes(true);
    list.setMovement(QListView::Static);
    list.setResizeMode(QListView::Adjust);
    list.setIconSize(cover.size());
    list.setGridSize(QSize(static_cast<int>(metrics.tileWidth + metrics.gap), static_cast<int>(metrics.stride())));
    list.setModel(&model);
    list.resize(1600, 1000);
    list.show();
    QCoreApplication::processEvents();
  }
  // One notch down, or up once the end is near, then the frame painted.
  static void step(QAbstractScrollArea& view, int& direction) {
    QScrollBar* bar = view.verticalScrollBar();
    if (bar->value() >= bar->maximum() - 2000) direction = 1;
    if (bar->value() <= 2000) direction = -1;
    const QPointF at(400, 300);
    QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * direction), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
    view.window()->repaint();
  }

  MediaFixture f;
  std::unique_ptr<ui::ThemeScope> root;
  MediaPanel* panel = nullptr;
  MediaBrowserBody* body = nullptr;
  QStandardItemModel model;
  QListView list;
};

void BM_GridWheelStepAgainstQListViewIconMode(benchmark::State& state) {
  static GridBench* bench = new GridBench;
  int down = -1;
  int listDown = -1;
  bench->body->scrollView()->verticalScrollBar()->setValue(4000);
  bench->list.verticalScrollBar()->setValue(4000);
  alternateRows(
      state, [&] { GridBench::step(*bench->body->scrollView(), down); },
      [&] { GridBench::step(bench->list, listDown); });
  state.counters["items_built"] = static_cast<double>(bench->body->builtItemIds().size());
}
BENCHMARK(BM_GridWheelStepAgainstQListViewIconMode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- Audio covers --------------------------------------------------------------------------------

void BM_AudioCoversAgainstFillingTheirBars(benchmark::State& state) {
  std::vector<timeline_ui::TimelineWaveform> waveforms;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> level(0, 1);
  for (int w = 0; w < 500; ++w) {
    timeline_ui::TimelineWaveformLevel finest;
    finest.samplesPerBucket = 256;
    std::vector<float> channel;
    for (int i = 0; i < 2000; ++i) {
      const float v = level(random);
      channel.insert(channel.end(), {-v, v, v * 0.7F});
    }
    finest.channels.push_back(std::move(channel));
    timeline_ui::TimelineWaveform waveform;
    waveform.sampleRate = 48000;
    waveform.frameCount = 2000 * 256;
    waveform.levels = std::make_shared<const std::vector<timeline_ui::TimelineWaveformLevel>>(
        std::vector<timeline_ui::TimelineWaveformLevel>{finest});
    waveforms.push_back(std::move(waveform));
  }
  std::vector<std::vector<QRect>> bars;
  for (const auto& waveform : waveforms) bars.push_back(audioCoverBars(waveform, 160, 90, 1));
  QImage image(160, 90, QImage::Format_ARGB32_Premultiplied);
  const QColor color(0x4F, 0x8C, 0xFF);
  alternateRows(
      state,
      [&] {
        QPainter painter(&image);
        for (const auto& waveform : waveforms) paintAudioCover(painter, waveform, QRectF(0, 0, 160, 90), color, 1);
      },
      [&] {
        QPainter painter(&image);
        for (const auto& cover : bars) {
          for (const QRect& bar : cover) painter.fillRect(bar, color);
        }
      });
}
BENCHMARK(BM_AudioCoversAgainstFillingTheirBars)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::features::media

int main(int argc, char** argv) {
  (void)velmor::features::media::testing::mediaApplication();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
