// Process start to the first paint of "/": the runner's start-up with the real plug-ins and the
// application module from the build's runner/data, beside a process that shows an empty Qt
// Widgets window (the anchor). Each iteration starts this program again as a child, which exits
// as soon as the paint it waits for has been delivered; the figure is the child's whole life.
// Both children run offscreen with the settings database in memory and the diagnostics in a
// temporary folder. Google Benchmark prints the load average in its header.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <benchmark/benchmark.h>

#include <velmor_runner/host_window.hpp>
#include <velmor_ui_engine/engine.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Ends the process right after the first paint of a widget named `page` or of one inside it.
class FirstPaint final : public QObject {
 public:
  explicit FirstPaint(QString page) : page_(std::move(page)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || done_) return false;
    for (QObject* o = watched; o != nullptr; o = o->parent()) {
      if (o->objectName() == page_) {
        done_ = true;
        QTimer::singleShot(0, [] { std::_Exit(0); });
        break;
      }
    }
    return false;
  }

 private:
  QString page_;
  bool done_ = false;
};

int emptyWindowChild(int argc, char** argv) {
  QApplication application(argc, argv);
  FirstPaint watch(QStringLiteral("empty-window"));
  application.installEventFilter(&watch);
  QWidget window;
  window.setObjectName(QStringLiteral("empty-window"));
  window.setGeometry(10, 10, 1280, 720);
  window.show();
  return QApplication::exec();
}

int applicationChild(int argc, char** argv) {
  QApplication application(argc, argv);
  FirstPaint watch(QStringLiteral("editing-page"));
  application.installEventFilter(&watch);
  velmor::ui_engine::EngineProject project;
  project.dataPath = fs::canonical("/proc/self/exe").parent_path() / ".." / ".." / "runner" / "data";
  velmor::runner::HostWindow window(project);
  if (!window.create_window("Velmor", {10, 10}, {1280, 720})) return 1;
  window.show_window();
  return QApplication::exec();
}

// Starts this program in `mode` and waits for it; gives its life in seconds, or a negative value
// when it failed.
double runChild(const char* mode, const fs::path& data) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "VELMOR_TEST_MODE=1", "XDG_DATA_HOME=" + data.string(),
                               "HOME=" + data.string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = self;
  std::string flag = mode;
  char* argv[] = {program.data(), flag.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

void runStarts(benchmark::State& state, const char* mode) {
  const fs::path data = fs::temp_directory_path() / ("velmor-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(data);
  for (auto _ : state) {
    const double seconds = runChild(mode, data);
    if (seconds < 0) {
      state.SkipWithError("the child did not reach its first paint");
      break;
    }
    state.SetIterationTime(seconds);
  }
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

void BM_EmptyWindowFirstPaint(benchmark::State& state) { runStarts(state, "--empty-window"); }
BENCHMARK(BM_EmptyWindowFirstPaint)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ApplicationFirstPaint(benchmark::State& state) { runStarts(state, "--application"); }
BENCHMARK(BM_ApplicationFirstPaint)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--empty-window") == 0) return emptyWindowChild(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--application") == 0) return applicationChild(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
