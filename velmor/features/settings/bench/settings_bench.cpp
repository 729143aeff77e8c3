// The settings screen's hot paths, each beside its anchor in the same run:
//  - a tab switch with the paint of the content area, against a QPainter fill of that area;
//  - the provider list of 100 providers with 10 models each, built and painted, against a
//    QListView of the same rows built and painted;
//  - the middle ellipsis of a 4,096-character path in a 400-pixel row, against one QTextLayout of
//    the whole path.
#include <cstdlib>

#include <QtCore/QElapsedTimer>
#include <QtCore/QStringListModel>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <benchmark/benchmark.h>
#include <fixture/settings_test_support.hpp>

#include <velmor/features/settings/agent_settings_panel.hpp>
#include <velmor/features/settings/middle_ellipsis_text.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui/view_context.hpp>

namespace settings_bench {
namespace {

using namespace velmor;
using features::settings::SettingsContent;

constexpr QSize kScreen(1280, 720);
constexpr int kProviders = 100;
constexpr int kModels = 10;

// One application for all benchmarks, with static arguments because QApplication refers to them
// for its whole life. The platform is set before construction, when Qt reads it; a QT_QPA_PLATFORM
// already in the environment wins, as the last argument of setenv is 0.
QApplication& settingsBenchApplication() {
  static int argc = 1;
  static char name[] = "velmor_features_settings_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Attaches the one-minute load average to the result, so that runs on a busy machine can be
// recognised; the counter is left out when the system gives no value.
void loadAverage(benchmark::State& state) {
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

void spin(int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Processes Qt events until the task completes, because a blocking wait would hold up the event
// loop the executor works with. The result is not read, and a task that never completes keeps this
// spinning.
template <class T>
void await(async::Task<T> task) {
  auto future = async::SharedFuture<T>::from(std::move(task));
  while (!future.isCompleted()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The settings database in a temporary folder, a memory credential store and a theme root.
struct BenchScreen {
  BenchScreen() {
    settingsBenchApplication();
    container = std::make_unique<providers::ProviderContainer>(
        executor, std::vector<providers::Override>{
                      persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
                        auto database = std::make_shared<persistence::AppDatabase>(
                            ref.container().executor(), persistence::appDatabaseFileOpener(folder.path() / "Velmor"));
                        // Closes the database when the provider is disposed; the captured shared
                        // pointer keeps it alive until then.
                        ref.onDispose([database] { database->closeNow(); });
                        return database;
                      }),
                      persistence::credentialStoreProvider.overrideWithValue(
                          std::make_shared<persistence::testing::MemoryCredentialStore>())});
    root = std::make_unique<ui::ThemeScope>(
        ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
        executor);
    root->resize(kScreen);
    root->show();
  }
  // Widgets go before the container they were given by reference, and the container before the
  // executor and the folder, which are destroyed after this body.
  ~BenchScreen() {
    root.reset();
    container.reset();
  }
  persistence::testing::SettingsTemporaryFolder folder;
  async_qt::QtExecutor executor;
  std::unique_ptr<providers::ProviderContainer> container;
  std::unique_ptr<ui::ThemeScope> root;
};

void BM_FillContentArea(benchmark::State& state) {
  settingsBenchApplication();
  // 1280 - 221 = 1059 by 720 pixels, allocated once outside the timed loop.
  QImage image(kScreen.width() - 221, kScreen.height(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(0xf4, 0xf4, 0xf5));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  loadAverage(state);
}
BENCHMARK(BM_FillContentArea)->Unit(benchmark::kMicrosecond);

void BM_TabSwitchWithPaint(benchmark::State& state) {
  BenchScreen screen;
  auto* content = new SettingsContent(*screen.container, {}, screen.root.get());
  content->setGeometry(QRect(QPoint(), kScreen));
  content->show();
  // Half a second of events lets work queued by building and showing the screen run before timing
  // starts.
  spin(500);
  QWidget* area = content->tab(0)->parentWidget();
  QImage image(area->size(), QImage::Format_ARGB32_Premultiplied);
  int tab = 0;
  for (auto _ : state) {
    // Selects 1, 2, 3, 0, 1 and so on: no two iterations in a row pick the same tab, so each one
    // measures a real switch.
    tab = (tab + 1) % 4;
    content->selectTab(tab);
    QPainter painter(&image);
    area->render(&painter);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  loadAverage(state);
}
BENCHMARK(BM_TabSwitchWithPaint)->Unit(benchmark::kMicrosecond);

// Each row has two lines, the second joining the models: "Provider 0" over "model-0 · model-1 · …
// · model-9". The separator is skipped at m = 0.
QStringList providerRows() {
  QStringList rows;
  for (int p = 0; p < kProviders; ++p) {
    QString models;
    for (int m = 0; m < kModels; ++m)
      models += (m ? QStringLiteral(" · ") : QString()) + QStringLiteral("model-%1").arg(m);
    rows << QStringLiteral("Provider %1\n%2").arg(p).arg(models);
  }
  return rows;
}

void BM_ListViewOfTheRows(benchmark::State& state) {
  settingsBenchApplication();
  const QStringList rows = providerRows();
  QImage image(QSize(1040, 720), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    // Model and view are made anew each time because construction is part of the measurement; the
    // view, declared later, is destroyed before the model it shows. Both destructions are timed
    // here, whereas the provider benchmark stops the clock for its own.
    QStringListModel model(rows);
    QListView view;
    view.setModel(&model);
    view.resize(image.size());
    QPainter painter(&image);
    view.render(&painter);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  loadAverage(state);
}
BENCHMARK(BM_ListViewOfTheRows)->Unit(benchmark::kMicrosecond);

void BM_ProviderListBuiltAndPainted(benchmark::State& state) {
  BenchScreen screen;
  auto& settings = screen.container->notifier(integrations::agent::agentSettingsProvider);
  // Saves the providers one awaited call at a time, outside the timed loop, so the panels below
  // are built over a finished list.
  for (int p = 0; p < kProviders; ++p) {
    std::vector<integrations::agent::AgentModelSettings> models;
    for (int m = 0; m < kModels; ++m) models.push_back({"model-" + std::to_string(m), 200000, 8192});
    await(
        settings.upsertProvider({std::nullopt, integrations::agent::AgentApiType::openAiResponses,
                                 "https://api.example.com/v1", std::nullopt, models, "Provider " + std::to_string(p)}));
  }
  QImage image(QSize(1040, 720), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    auto* panel = new features::settings::AgentSettingsPanel(*screen.container, screen.root.get());
    panel->setGeometry(QRect(QPoint(), image.size()));
    panel->show();
    QPainter painter(&image);
    panel->render(&painter);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    // Deletion is kept off the clock. The panel is a child of the root, so leaving it would pile
    // up one per iteration. DeferredDelete events are sent by hand because this loop never enters
    // the event loop, and objects released with deleteLater would otherwise stay.
    state.PauseTiming();
    delete panel;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
  loadAverage(state);
}
BENCHMARK(BM_ProviderListBuiltAndPainted)->Unit(benchmark::kMicrosecond);

// Starts at 17 characters, so the first piece is "/season-17/episode", 18 long, and the next
// "/season-35/episode". The growing size keeps the pieces distinct, and whatever overshoots is cut
// to leave exactly 4,096.
QString deepPath() {
  QString path = QStringLiteral("/mnt/studio-share");
  while (path.size() < 4096) path += QStringLiteral("/season-%1/episode").arg(path.size());
  path.truncate(4096);
  return path;
}

void BM_OneTextLayoutOfThePath(benchmark::State& state) {
  settingsBenchApplication();
  const QString path = deepPath();
  const QFont font;
  for (auto _ : state) {
    QTextLayout layout(path, font);
    layout.beginLayout();
    // One line is asked for, so whatever does not fit into 400 pixels gets no line of its own.
    QTextLine line = layout.createLine();
    line.setLineWidth(400);
    layout.endLayout();
    benchmark::DoNotOptimize(line.naturalTextWidth());
  }
  loadAverage(state);
}
BENCHMARK(BM_OneTextLayoutOfThePath)->Unit(benchmark::kMicrosecond);

void BM_MiddleEllipsisOfThePath(benchmark::State& state) {
  settingsBenchApplication();
  const QString path = deepPath();
  const QFont font;
  for (auto _ : state) {
    // The callback decides whether a candidate fits; its 400 must equal the width passed beside
    // it, or the text would be shortened for one row and tested against another.
    const QString shown = features::settings::middleEllipsis(
        path, 400, [&](const QString& candidate) { return features::settings::fitsOneLine(candidate, font, 400); });
    benchmark::DoNotOptimize(shown.size());
  }
  loadAverage(state);
}
BENCHMARK(BM_MiddleEllipsisOfThePath)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace settings_bench
