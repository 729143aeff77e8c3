/*
 * Loads an application module from a data folder and runs its entry on the event loop, with or
 * without a view. EngineCore is the centre: it is the AppHost that the application sees, owns
 * plugins, their registrars and the window-message delegates, and connects both sides through an
 * EngineMessenger. Engine and ViewController are thin owners around it. Work passes through the
 * scheduler, and jobs the core queues for itself are dropped once its destructor starts. A paint
 * of the view opens a frame, and a posted job closes it, reports timings and runs the waiting
 * callbacks.
 */
#include <velmor_ui_engine/engine.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <iostream>
#include <map>
#include <system_error>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <fmt/format.h>

#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::ui_engine {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Fills in just the functions the caller left empty. The defaults need a Qt application object,
// which Engine::create checks before it gets here.
EngineScheduler withQtDefaults(EngineScheduler scheduler) {
  if (!scheduler.post) {
    // The application object outlives every engine, so replies posted at teardown still run.
    scheduler.post = [](std::function<void()> job) {
      // Queued even on the same thread, so a posted job doesn't run inside the call that posts it.
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
    };
  }
  if (!scheduler.after) {
    scheduler.after = [](std::chrono::milliseconds delay, std::function<void()> job) {
      QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(job));
    };
  }
  return scheduler;
}

// An exception_ptr can't be read directly, so it is rethrown to get at its text. A failed entry
// prints as "app: entry returned 3 (velmor_app_main)"; an empty pointer leaves "unknown failure".
void writeToStderr(const ErrorReport& report) {
  std::string what = "unknown failure";
  try {
    if (report.error) std::rethrow_exception(report.error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {}
  std::cerr << report.library << ": " << what;
  if (!report.context.empty()) std::cerr << " (" << report.context << ")";
  std::cerr << std::endl;
}

struct LoadedModule {
  void* handle = nullptr;
  VelmorAppMainFunction entry = nullptr;
};

// Checks the folder and the file first, so the caller gets a specific message and not just the
// loader's. RTLD_NOW resolves all functions here, which makes a missing symbol a load error and
// not a crash at the first call.
std::expected<LoadedModule, std::string> loadModule(const std::filesystem::path& dataPath) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dataPath, ec)) {
    return std::unexpected(fmt::format("UI engine data folder not found: {}", dataPath.string()));
  }
  const auto module = dataPath / "libapp.so";
  if (!std::filesystem::is_regular_file(module, ec)) {
    return std::unexpected(fmt::format("Application module not found: {}", module.string()));
  }
  // Never unloaded: the application's widgets and statics may outlive an engine.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("Cannot load application module {}: {}", module.string(), dlerror()));
  }
  auto* entry = reinterpret_cast<VelmorAppMainFunction>(dlsym(handle, "velmor_app_main"));
  if (entry == nullptr) {
    // Gives back the handle only; RTLD_NODELETE keeps the code mapped.
    dlclose(handle);
    return std::unexpected(fmt::format("Application module {} has no entry velmor_app_main", module.string()));
  }
  return LoadedModule{handle, entry};
}

class ViewImpl;

}  // namespace

// The widget the engine shows and the application builds into. It paints nothing itself; its
// paints mark the engine's frames.
class ViewController::ViewWidget final : public QWidget {
 public:
  ViewWidget() { setAttribute(Qt::WA_NoSystemBackground); }
  std::function<void()> onPaint;

 protected:
  bool event(QEvent* event) override {
    // Runs before the base class handles the paint, so the frame's start time comes ahead of the
    // painting. Paints of child widgets don't pass through here.
    if (event->type() == QEvent::Paint && onPaint) onPaint();
    return QWidget::event(event);
  }
};

namespace {

class ViewImpl final : public View {
 public:
  explicit ViewImpl(QWidget* widget) : widget_(widget) {}
  [[nodiscard]] QWidget* nativeWindow() const noexcept override { return widget_.data(); }
  [[nodiscard]] win32::HWND windowHandle() const override { return win32::windowFor(widget_.data()); }
  [[nodiscard]] std::string adapterDescription() const override { return "software"; }

 private:
  // Turns null when the widget is destroyed elsewhere, so nativeWindow then returns null and not a
  // dangling pointer.
  QPointer<QWidget> widget_;
};

}  // namespace

class EngineCore final : public AppHost {
 public:
  // The messenger gets the scheduler's own post, without the liveness check of EngineCore::post,
  // so that replies queued during teardown still run. scheduler_ must stay declared before
  // messenger_, which is built from it.
  EngineCore(EngineProject project, EngineScheduler scheduler, LoadedModule module, View* view)
      : project_(std::move(project)),
        scheduler_(withQtDefaults(std::move(scheduler))),
        module_(module),
        view_(view),
        messenger_(EngineMessenger::create(scheduler_.post)) {}

  ~EngineCore() override {
    // Dropped first so that the core's queued jobs turn into no-ops. Plugins then go while
    // delegates, registrars and messenger still work, as their destructors may use them. The
    // messenger shuts down last and answers the calls still open.
    alive_.reset();
    while (!plugins_.empty()) {
      // Newest plugin first, and taken off the list before it is destroyed, so plugins_ stays
      // consistent if the destructor calls back into the core.
      auto plugin = std::move(plugins_.back());
      plugins_.pop_back();
      plugin.reset();
    }
    delegates_.clear();
    registrars_.clear();
    messenger_->shutdown();
  }

  // Runs the application's entry in a later turn.
  void start() {
    post([this] {
      std::vector<const char*> argv;
      for (const auto& argument : project_.entrypointArguments) argv.push_back(argument.c_str());
      // The closing null isn't counted: two arguments make a vector of three and a count of 2. The
      // array is gone when the entry returns, while the strings live on in project_. No program
      // name is put in front.
      argv.push_back(nullptr);
      try {
        const int status = module_.entry(this, static_cast<int>(argv.size() - 1), argv.data());
        if (status != 0) {
          reportError({"app", std::make_exception_ptr(std::runtime_error(fmt::format("entry returned {}", status))),
                       "velmor_app_main"});
        }
      } catch (...) {
        reportError({"app", std::current_exception(), "velmor_app_main"});
      }
    });
  }

  // AppHost
  QWidget* viewWidget() noexcept override { return view_ ? view_->nativeWindow() : nullptr; }
  BinaryMessenger& messenger() noexcept override { return messenger_->appEnd(); }
  // Kept for one frame: endFrame empties the list as it runs it.
  void addPostFrameCallback(std::function<void()> callback) override { postFrame_.push_back(std::move(callback)); }
  void scheduleFrame() override {
    // Later requests before the next frame keep the first time, so the build time covers the
    // longest wait.
    if (!frameRequested_) frameRequested_ = Clock::now();
    if (QWidget* widget = viewWidget()) widget->update();
  }
  void setFrameTimingsCallback(std::function<void(const FrameTiming&)> callback) override {
    timings_ = std::move(callback);
  }
  void reportError(const ErrorReport& report) override {
    if (reporter_) reporter_(report);
  }
  // Hands back the previous reporter so the caller can restore or chain it. An empty one silences
  // reports.
  ErrorReporter setErrorReporter(ErrorReporter reporter) override {
    return std::exchange(reporter_, std::move(reporter));
  }
  void setExitHandler(ExitHandler handler) override { exitHandler_ = std::move(handler); }

  // Engine
  const EngineProject& project() const noexcept { return project_; }
  BinaryMessenger& platformMessenger() noexcept { return messenger_->platformEnd(); }

  // The map owns the registrar, so the same name gives the same pointer, valid until the core is
  // destroyed.
  PluginRegistrarRef registrar(const std::string& name) {
    auto& slot = registrars_[name];
    if (!slot) slot = std::make_unique<Registrar>(*this);
    return slot.get();
  }

  void setNextFrameCallback(std::function<void()> callback) { nextFrame_.push_back(std::move(callback)); }

  void reloadSystemFonts() {
    QWidget* widget = viewWidget();
    if (widget == nullptr) return;
    QEvent change(QEvent::ApplicationFontChange);
    QCoreApplication::sendEvent(widget, &change);
    widget->update();
  }

  // Calls `done` at most once, whether the exit handler finishes or five seconds pass first. Both
  // paths share one function object, which is emptied before it runs, so a nested or late call
  // finds nothing. These jobs bypass the liveness check, so `done` still runs if the engine has
  // gone by then. A handler that finishes at once runs it inside this call.
  void requestExit(std::function<void()> done) {
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto finish = [once] {
      if (!*once) return;
      auto run = std::exchange(*once, nullptr);
      run();
    };
    if (!exitHandler_) {
      scheduler_.post(finish);
      return;
    }
    // Armed before the handler runs, so one that never calls finish can't block the exit.
    scheduler_.after(std::chrono::seconds(5), finish);
    try {
      exitHandler_(finish);
    } catch (...) {
      reportError({"app", std::current_exception(), "exit handler"});
      scheduler_.post(finish);
    }
  }

  std::optional<win32::LRESULT> handleTopLevelWindowProc(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                                         win32::LPARAM lParam) {
    // A copy: a delegate may register or unregister delegates while it runs.
    const auto delegates = delegates_;
    // The first delegate to return a result ends the search.
    for (const auto& entry : delegates) {
      // The flag is shared with the copy, so a delegate unregistered by an earlier one is skipped
      // in this same pass. A newly registered one waits for the next message.
      if (!entry.live || !*entry.live) continue;
      if (auto result = (*entry.delegate)(window, message, wParam, lParam)) return result;
    }
    return std::nullopt;
  }

  // A paint of the view: the frame ends in the turn after it, when the whole window has painted.
  void onViewPaint() {
    const auto start = Clock::now();
    // More paints before endFrame belong to the same frame; the first one sets its start.
    if (paintStart_) return;
    paintStart_ = start;
    post([this] { endFrame(); });
  }

 private:
  class Registrar final : public PluginRegistrar {
   public:
    explicit Registrar(EngineCore& core) : core_(core) {}
    // Plugins get the platform end and the application gets the app end, so a message sent by one
    // reaches the other's handlers.
    BinaryMessenger* messenger() noexcept override { return &core_.platformMessenger(); }
    View* view() noexcept override { return core_.view_; }
    int RegisterTopLevelWindowProcDelegate(TopLevelWindowProcDelegate delegate) override {
      return core_.addDelegate(std::move(delegate));
    }
    void UnregisterTopLevelWindowProcDelegate(int id) override { core_.removeDelegate(id); }
    void AddPlugin(std::unique_ptr<Plugin> plugin) override {
      if (plugin) core_.plugins_.push_back(std::move(plugin));
    }

   private:
    EngineCore& core_;
  };

  // Function and flag are shared so that copying the list is cheap and a delegate survives its own
  // removal while it runs.
  struct DelegateEntry {
    int id;
    std::shared_ptr<TopLevelWindowProcDelegate> delegate;
    std::shared_ptr<bool> live;
  };

  int addDelegate(TopLevelWindowProcDelegate delegate) {
    // Ids count up and aren't reused, so an old id can't remove a newer delegate.
    const int id = nextDelegate_++;
    delegates_.push_back(
        {id, std::make_shared<TopLevelWindowProcDelegate>(std::move(delegate)), std::make_shared<bool>(true)});
    return id;
  }
  void removeDelegate(int id) {
    const auto found = std::find_if(delegates_.begin(), delegates_.end(), [id](const auto& e) { return e.id == id; });
    if (found == delegates_.end()) return;
    *found->live = false;
    delegates_.erase(found);
  }

  void post(std::function<void()> job) {
    // A job holds a weak pointer to alive_ and is skipped once the destructor has reset it, so it
    // doesn't touch a destroyed core.
    scheduler_.post([alive = std::weak_ptr<int>(alive_), job = std::move(job)] {
      if (alive.lock()) job();
    });
  }

  void endFrame() {
    const auto end = Clock::now();
    // Set by onViewPaint, which is the only place that posts this job, so there is a value to
    // take. Clearing it lets the next paint open a new frame.
    const auto start = *std::exchange(paintStart_, std::nullopt);
    // A paint nobody asked for counts as requested when it started. Requested at 1000 µs, painted
    // at 1400 and ended at 3400 gives build 400, raster 2000 and total 2400; without the request,
    // build is 0 and total 2000.
    const auto requested = std::exchange(frameRequested_, std::nullopt).value_or(start);
    FrameTiming timing;
    timing.vsyncStartMicros = micros(requested.time_since_epoch());
    timing.buildMicros = micros(start - requested);
    timing.rasterMicros = micros(end - start);
    timing.totalMicros = timing.buildMicros + timing.rasterMicros;
    if (timings_) guarded("frame timings", [&] { timings_(timing); });
    // Taken out before running, so a callback that registers another one leaves it for the next
    // frame and doesn't change the list being walked. Next-frame callbacks go ahead of post-frame
    // ones.
    auto next = std::exchange(nextFrame_, {});
    for (auto& callback : next) guarded("next frame callback", callback);
    auto callbacks = std::exchange(postFrame_, {});
    for (auto& callback : callbacks) guarded("post-frame callback", callback);
  }

  // Reports what the callback throws and carries on, so one failure doesn't stop the callbacks
  // after it or escape into the event loop.
  template <class F>
  void guarded(const char* context, F&& run) {
    try {
      run();
    } catch (...) {
      reportError({"app", std::current_exception(), context});
    }
  }

  EngineProject project_;
  EngineScheduler scheduler_;
  LoadedModule module_;
  View* view_;
  // Reference counted: let go with shutdown and not deleted, because queued messages and kept
  // replies may still hold it.
  EngineMessenger* messenger_;
  // The number means nothing; only whether the object still exists matters.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::map<std::string, std::unique_ptr<Registrar>> registrars_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<DelegateEntry> delegates_;
  int nextDelegate_ = 0;
  std::vector<std::function<void()>> postFrame_;
  std::vector<std::function<void()>> nextFrame_;
  std::function<void(const FrameTiming&)> timings_;
  std::optional<Clock::time_point> frameRequested_;
  std::optional<Clock::time_point> paintStart_;
  ErrorReporter reporter_ = writeToStderr;
  ExitHandler exitHandler_;
};

// An absolute folder is taken as it is. A relative one is placed next to the executable: "data"
// for /opt/app/ui becomes /opt/app/data. If the link can't be read, it stays relative to the
// working directory.
EngineProject EngineProject::beside(const std::filesystem::path& folder) {
  EngineProject project;
  if (folder.is_absolute()) {
    project.dataPath = folder;
    return project;
  }
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  project.dataPath = ec ? folder : executable.parent_path() / folder;
  return project;
}

Engine::Engine(std::unique_ptr<EngineCore> core) : core_(std::move(core)) {}
Engine::~Engine() = default;

std::expected<std::unique_ptr<Engine>, std::string> Engine::create(const EngineProject& project,
                                                                   EngineScheduler scheduler) {
  // The application object is needed only when a default has to fill in; a caller that supplies
  // both functions can do without it.
  if ((!scheduler.post || !scheduler.after) && QCoreApplication::instance() == nullptr) {
    return std::unexpected(std::string("UI engine needs a Qt application object to run on its loop"));
  }
  auto module = loadModule(project.dataPath);
  if (!module) return std::unexpected(module.error());
  // A null view makes a headless engine: viewWidget returns null, and with no widget there are no
  // paints and so no frames.
  auto engine = std::unique_ptr<Engine>(
      new Engine(std::make_unique<EngineCore>(project, std::move(scheduler), *module, nullptr)));
  engine->core_->start();
  return engine;
}

const EngineProject& Engine::project() const noexcept { return core_->project(); }
PluginRegistrarRef Engine::registrarForPlugin(const std::string& pluginName) { return core_->registrar(pluginName); }
BinaryMessenger& Engine::messenger() noexcept { return core_->platformMessenger(); }
void Engine::reloadSystemFonts() { core_->reloadSystemFonts(); }
void Engine::setNextFrameCallback(std::function<void()> callback) { core_->setNextFrameCallback(std::move(callback)); }
void Engine::resyncOutputStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  std::ios::sync_with_stdio(true);
}
void Engine::requestExit(std::function<void()> done) { core_->requestExit(std::move(done)); }
std::optional<win32::LRESULT> Engine::handleTopLevelWindowProc(win32::HWND window, win32::UINT message,
                                                               win32::WPARAM wParam, win32::LPARAM lParam) {
  return core_->handleTopLevelWindowProc(window, message, wParam, lParam);
}

// A module that fails to load leaves failure_ set and no widget, view or engine, which is why the
// other methods check engine_ first.
ViewController::ViewController(int width, int height, const EngineProject& project, EngineScheduler scheduler) {
  auto module = loadModule(project.dataPath);
  if (!module) {
    failure_ = module.error();
    return;
  }
  auto* widget = new ViewWidget;
  widget_ = widget;
  widget->resize(std::max(width, 0), std::max(height, 0));
  view_ = std::make_unique<ViewImpl>(widget);
  auto core = std::make_unique<EngineCore>(project, std::move(scheduler), *module, view_.get());
  EngineCore* raw = core.get();
  // Holds a bare pointer to the core, so the destructor has to clear it before the engine goes.
  widget->onPaint = [raw] { raw->onViewPaint(); };
  engine_.reset(new Engine(std::move(core)));
  // Started last, once the engine owns the core and the paint hook is in place for whatever the
  // entry does.
  raw->start();
}

// The order matters: the paint hook goes first, then the engine, whose plugins and core may still
// use the view, and the widget last. widget_ is null if something else already deleted the widget,
// and deleting null does nothing.
ViewController::~ViewController() {
  if (widget_) widget_->onPaint = nullptr;
  engine_.reset();
  delete widget_.data();
}

View* ViewController::view() noexcept { return view_.get(); }

std::optional<win32::LRESULT> ViewController::handleTopLevelWindowProc(win32::HWND window, win32::UINT message,
                                                                       win32::WPARAM wParam, win32::LPARAM lParam) {
  if (!engine_) return std::nullopt;
  return engine_->handleTopLevelWindowProc(window, message, wParam, lParam);
}

void ViewController::forceRedraw() {
  if (engine_) engine_->core_->scheduleFrame();
}

unsigned ViewController::dpiForMonitor(const QScreen* screen) {
  if (screen == nullptr) return 96;
  // Scales the base of 96: a ratio of 1.25 gives 120, and 1.5 gives 144. Without a screen the base
  // itself is returned.
  return static_cast<unsigned>(std::lround(96.0 * screen->devicePixelRatio()));
}

}  // namespace velmor::ui_engine
