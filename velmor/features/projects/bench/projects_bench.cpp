// The navigation's hot paths, each beside its anchor in the same run:
//  - opening the chat history of 500 conversations and filtering it once, both painted, against a
//    QListView of 500 rows behind a filter proxy, opened, filtered and painted;
//  - a reload of 20 projects × 200 conversations from a real conversation tree, against reading
//    the same metadata files plainly on one thread; the longest UI-thread step of the reload is
//    reported (the listings run on the repository's worker);
//  - the layout and paint of a tab bar of 100 tabs after a selection change, against a QPainter
//    fill of the bar.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QStringListModel>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <benchmark/benchmark.h>

#include "../src/menu_items.hpp"
#include <velmor/features/projects/chat_header.hpp>
#include <velmor/features/projects/conversation_sidebar.hpp>
#include <velmor/features/projects/project_tabs.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace projects_bench {
namespace {

using namespace velmor;
namespace fs = std::filesystem;
namespace ia = integrations::agent;
using features::projects::ChatHistoryEntry;
using features::projects::ChatHistoryMenu;

constexpr int kHistory = 500;
constexpr int kProjects = 20;
constexpr int kConversations = 200;
constexpr int kTabs = 100;

QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_features_projects_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

void loadAverage(benchmark::State& state) {
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

struct Root {
  async::ManualExecutor executor;
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  std::unique_ptr<ui::ThemeScope> scope;
  Root() {
    application();
    scope = std::make_unique<ui::ThemeScope>(
        ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::dark)),
        executor);
    ui::FrameClock::installOn(*scope, clock);
  }
};

// ---- the history ----

std::vector<ChatHistoryEntry> historyEntries() {
  std::vector<ChatHistoryEntry> entries;
  for (int i = 0; i < kHistory; ++i) entries.push_back({"c" + std::to_string(i), "Conversation " + std::to_string(i)});
  return entries;
}

void BM_HistoryListViewAnchor(benchmark::State& state) {
  Root root;
  QStringList rows;
  for (const auto& e : historyEntries()) rows << QString::fromStdString(e.title);
  QImage image(300, 360, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    auto* view = new QListView(root.scope.get());
    auto* model = new QStringListModel(rows, view);
    auto* filter = new QSortFilterProxyModel(view);
    filter->setSourceModel(model);
    filter->setFilterCaseSensitivity(Qt::CaseInsensitive);
    view->setModel(filter);
    view->setGeometry(0, 0, 300, 360);
    view->show();
    QCoreApplication::sendPostedEvents();
    view->render(&image);
    filter->setFilterFixedString(QStringLiteral("conversation 4"));
    view->render(&image);
    delete view;
    // The posted events of the widgets gone (left alone, every deletion scans a growing queue).
    QCoreApplication::sendPostedEvents();
  }
  loadAverage(state);
}
BENCHMARK(BM_HistoryListViewAnchor)->Unit(benchmark::kMillisecond);

void BM_HistoryOpenAndFilter(benchmark::State& state) {
  Root root;
  const std::vector<ChatHistoryEntry> entries = historyEntries();
  QImage image(300, 360, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    ChatHistoryMenu::Config config;
    config.entries = entries;
    config.onSelect = [](const std::string&) {};
    config.rowBuilder = [](const std::string& id, std::function<void()> press) -> QWidget* {
      // A row as the sidebar builds it: a menu item under its context menu.
      auto* item = new ui::AppMenuItem(
          features::projects::menuItemConfig({.label = "Conversation " + id.substr(1), .onPressed = std::move(press)}));
      return new ui::AppContextMenu([] { return std::vector<QWidget*>{}; }, item);
    };
    auto* menu = new ChatHistoryMenu(std::move(config), root.scope.get());
    menu->setGeometry(0, 0, 300, menu->menuHeight());
    menu->show();
    QCoreApplication::sendPostedEvents();
    menu->render(&image);
    // Typed at once (as a paste): the field's edit, not a programmatic change.
    menu->searchField()->lineEdit()->insert(QStringLiteral("conversation 4"));
    menu->render(&image);
    delete menu;
    QCoreApplication::sendPostedEvents();
  }
  loadAverage(state);
}
BENCHMARK(BM_HistoryOpenAndFilter)->Unit(benchmark::kMillisecond);

// ---- the reload ----

struct ConversationTree {
  fs::path root = fs::temp_directory_path() / ("velmor-projects-bench-" + std::to_string(::getpid()));
  std::vector<std::string> projects;
  std::vector<fs::path> files;

  ConversationTree() {
    async::ManualExecutor executor;
    ia::ConversationRepository repository(executor, root);
    for (int p = 0; p < kProjects; ++p) {
      projects.push_back("project-" + std::to_string(p));
      for (int c = 0; c < kConversations; ++c) {
        auto task = repository.begin(projects.back(), "Talk " + std::to_string(c), "prov", "m1", "timeline-1");
        executor.runUntil([&] { return task.done(); });
        ia::ConversationMetadata metadata = task.result();
        metadata.pending = false;
        auto update = repository.update(metadata);
        executor.runUntil([&] { return update.done(); });
        (void)update.result();
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() == "metadata.json") files.push_back(entry.path());
    }
  }
  ~ConversationTree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

ConversationTree& tree() {
  static ConversationTree made;
  return made;
}

void BM_ReloadReadFilesAnchor(benchmark::State& state) {
  const ConversationTree& t = tree();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const fs::path& file : t.files) {
      std::ifstream in(file, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = static_cast<double>(t.files.size());
  loadAverage(state);
}
BENCHMARK(BM_ReloadReadFilesAnchor)->Unit(benchmark::kMillisecond);

void BM_Reload20x200(benchmark::State& state) {
  application();
  const ConversationTree& t = tree();
  // The application's executor: the listings resume on the Qt event loop, between its other jobs.
  async_qt::QtExecutor executor;
  auto repository = std::make_shared<ia::ConversationRepository>(executor, t.root);
  double longestStep = 0;
  for (auto _ : state) {
    auto loading = features::projects::loadConversationSnapshot(
        repository, t.projects, t.projects.front(),
        [](std::string) -> async::Task<std::optional<std::string>> { co_return std::nullopt; });
    // The UI thread's longest stall: a job that posts itself again measures the gaps between its
    // turns, each gap being the jobs that ran in between.
    auto last = std::chrono::steady_clock::now();
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [&, weak = std::weak_ptr<std::function<void()>>(tick)] {
      const auto now = std::chrono::steady_clock::now();
      longestStep = std::max(longestStep, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      if (loading.done()) return;
      executor.post([weak] {
        if (auto next = weak.lock()) (*next)();
      });
    };
    executor.post([tick] { (*tick)(); });
    while (!loading.done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    benchmark::DoNotOptimize(loading.result().groups.size());
  }
  state.counters["longest_ui_step_ms"] = longestStep;
  loadAverage(state);
}
BENCHMARK(BM_Reload20x200)->Unit(benchmark::kMillisecond);

// ---- the tabs ----

void BM_TabsFillAnchor(benchmark::State& state) {
  application();
  QImage image(1400, 44, QImage::Format_ARGB32_Premultiplied);
  int i = 0;
  for (auto _ : state) {
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor::fromRgba(i++ % 2 == 0 ? 0xFF202328 : 0xFF15171A));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  loadAverage(state);
}
BENCHMARK(BM_TabsFillAnchor)->Unit(benchmark::kMicrosecond);

void BM_Tabs100LayoutAndPaint(benchmark::State& state) {
  Root root;
  std::vector<workspace::RecentProject> projects;
  for (int i = 0; i < kTabs; ++i) {
    projects.push_back({"p" + std::to_string(i), "Project " + std::to_string(i), "/p/" + std::to_string(i)});
  }
  features::projects::ProjectTabsInputs inputs{.projects = projects, .recent = projects};
  auto* bar = new features::projects::ProjectTabsBar(inputs, root.executor, root.scope.get());
  bar->setGeometry(0, 0, 1400, 44);
  root.scope->resize(1400, 44);
  root.scope->show();
  QImage image(1400, 44, QImage::Format_ARGB32_Premultiplied);
  int i = 0;
  for (auto _ : state) {
    inputs.selectedProjectId = projects[static_cast<std::size_t>(i++ % kTabs)].id;
    bar->setInputs(inputs);
    bar->render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  loadAverage(state);
}
BENCHMARK(BM_Tabs100LayoutAndPaint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace projects_bench
