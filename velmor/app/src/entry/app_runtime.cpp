/*
 * Brings the application up inside a host window and takes it down again. The constructor installs
 * the messenger, frame clock, fonts and exit handler the views rely on; start then waits for
 * diagnostics and the device class before it builds the provider scope with the root widget in it.
 * At exit the handler cuts off frames, has pending work written stage by stage and then calls
 * ready. Waiting code can outlive the runtime, so a weak copy of alive_ is checked after a wait
 * before members are used again.
 */
#include <velmor/app/app_runtime.hpp>

#include <QtGui/QScreen>
#include <QtWidgets/QVBoxLayout>
#include <kestrune/kestrune.hpp>
#include <pramol/pramol.hpp>

#include <velmor/app/agent_surface_binding.hpp>
#include <velmor/app/application_workspace_binding.hpp>
#include <velmor/app/timeline_panel_binding.hpp>
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/diagnostics/start_up.hpp>
#include <velmor/features/projects/conversation_sidebar.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/shared/provider_scope.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_native/native_channel.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/icons.hpp>

namespace velmor::app {

using integrations::platform::DeviceExperienceDetector;
using integrations::platform::DisplaySize;

// The host's frames until the exit: the engine goes before the views, which may still ask.
class AppRuntime::HostFrames final : public ui::FrameSource {
 public:
  explicit HostFrames(ui_engine::AppHost& host) : host_(&host) {}
  // After detach a callback is dropped without being run, so nothing that must happen during the
  // exit may be left to a frame.
  void addPostFrameCallback(std::function<void()> callback) override {
    if (host_ != nullptr) host_->addPostFrameCallback(std::move(callback));
  }
  void scheduleFrame() override {
    if (host_ != nullptr) host_->scheduleFrame();
  }
  void detach() noexcept { host_ = nullptr; }

 private:
  ui_engine::AppHost* host_;
};

AppRuntime::AppRuntime(ui_engine::AppHost& host, async::Executor& executor, AppEntryOptions options)
    : host_(host), executor_(executor), options_(std::move(options)), messenger_(host.messenger()) {
  // The views reach the window and file plug-ins through the host's messenger.
  native::setDefaultMessenger(messenger_.get());
  kestrune::setKestruneMessenger(messenger_.get());
  pramol::setPramolMessenger(messenger_.get());
  auto frames = std::make_unique<HostFrames>(host_);
  // The source is moved into the clock on the next line; this plain pointer stays behind so that
  // the exit handler can detach it.
  frames_ = frames.get();
  clock_ = std::make_unique<ui::FrameClock>(std::move(frames));
  ui::FrameClock::setDefault(clock_.get());
  ui::registerKitFonts();
  (void)ui::registerIconFonts();
  // Both paths call ready: at once when the runtime is gone, otherwise through answerExit when the
  // closing work has ended.
  host_.setExitHandler([this, alive = std::weak_ptr<bool>(alive_)](std::function<void()> ready) {
    if (alive.expired()) {
      ready();
      return;
    }
    frames_->detach();
    answerExit(this, std::move(ready)).detach();
  });
}

AppRuntime::~AppRuntime() {
  *alive_ = false;
  host_.setExitHandler({});
  // The widgets go while the clock and messengers are still installed, as their destructors may
  // use them. The scope is null if start stopped early, and deleting null does nothing.
  delete scope_.data();
  ui::FrameClock::setDefault(nullptr);
  native::setDefaultMessenger(nullptr);
  kestrune::setKestruneMessenger(nullptr);
  pramol::setPramolMessenger(nullptr);
}

shared::ProviderScope* AppRuntime::scope() const noexcept { return scope_.data(); }

async::Task<void> AppRuntime::start() {
  // Held in the coroutine's own frame, so it can still be asked after the runtime itself has been
  // destroyed.
  const std::weak_ptr<bool> alive = alive_;
  // 2 to 5: diagnostics, the hooks, the application information (at most 2 s), frame timings.
  std::shared_ptr<diagnostics::AppDiagnostics> diagnostics = co_await diagnostics::startDiagnostics(executor_, host_);
  if (alive.expired()) co_return;
  diagnostics_ = std::move(diagnostics);

  // 6: the first view's display; no view means a zero size and a ratio of 1.
  DisplaySize size;
  double ratio = 1;
  if (QWidget* view = host_.viewWidget(); view != nullptr && view->screen() != nullptr) {
    // The size is in logical pixels: a 2560 by 1440 screen at ratio 2 gives 1280 by 720 here and a
    // ratio of 2.
    const QSize logical = view->screen()->size();
    size = {static_cast<double>(logical.width()), static_cast<double>(logical.height())};
    ratio = view->screen()->devicePixelRatio();
  }
  const auto experience = co_await DeviceExperienceDetector::detect(size, ratio);
  if (alive.expired()) co_return;

  // 7: the root inside the scope that fixes the device class.
  std::vector<providers::Override> overrides{
      integrations::platform::deviceExperienceProvider().overrideWithValue(experience),
      integrations::runtime::runtimeMessengerProvider.overrideWithValue(messenger_.get())};
  for (auto& projects : workspace::projectsOverrides()) overrides.push_back(std::move(projects));
  for (auto& sidebar : features::projects::conversationSidebarOverrides()) overrides.push_back(std::move(sidebar));
  overrides.push_back(applicationWorkspaceOverride());
  overrides.push_back(composerProjectsOverride());
  overrides.push_back(updateConversationsOverride());
  overrides.push_back(editorAgentWorkspaceOverride());
  overrides.push_back(agentSettingsPageOverride());
  overrides.push_back(agentPanelMediaViewsOverride());
  overrides.push_back(agentConversationNavigationOverride());
  overrides.push_back(timelineAskNameOverride());
  // Copied, not moved, so options_ keeps its list; these entries come after the built-in ones.
  for (auto& extra : options_.overrides) overrides.push_back(extra);
  QWidget* view = host_.viewWidget();
  // With a view the scope becomes its child; without one it has no parent, and the destructor's
  // delete is what frees it.
  auto* scope = new shared::ProviderScope(executor_, std::move(overrides), view);
  scope->setObjectName(QStringLiteral("app-scope"));
  if (view != nullptr) {
    auto* layout = qobject_cast<QVBoxLayout*>(view->layout());
    if (layout == nullptr) {
      layout = new QVBoxLayout(view);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
    }
    layout->addWidget(scope);
  }
  scope_ = scope;
  // Takes the scope's container, so the scope has to exist first; the null parent is replaced when
  // setChild takes the widget over.
  root_ = new VelmorApp(scope->container(), options_.environment, nullptr);
  scope->setChild(root_);
  scope->show();
  host_.scheduleFrame();
  started_ = true;

  // 8: the benches run on their own.
  if (options_.startBenches) options_.startBenches();
}

void AppRuntime::addCloseStep(std::function<async::Task<void>()> step) { closeSteps_.push_back(std::move(step)); }

// The open timelines' last edits are written before anything else goes.
async::Task<void> AppRuntime::closeWorkspace() {
  shared::ProviderScope* scope = scope_.data();
  if (scope == nullptr || !scope->container().exists(workspace::projectsProvider)) co_return;
  // The wait is bounded by kWorkspaceCloseDeadline, so a close that hangs does not hold up the
  // exit for good.
  auto closing = async::SharedFuture<>::from(scope->container().notifier(workspace::projectsProvider).closeWorkspace());
  co_await async::withTimeout(executor_, closing, kWorkspaceCloseDeadline);
}

// A failing workspace close or close step is logged and the next stage still runs, so one failure
// does not cost the others their chance to save. A failure while the settings settle leaves this
// function, skips the flush and ends in answerExit.
async::Task<void> AppRuntime::prepareExit() {
  const std::weak_ptr<bool> alive = alive_;
  // What the views' debounces hold back goes to the settings store now, beside the workspace's
  // close; the writes are waited for below.
  if (shared::ProviderScope* scope = scope_.data())
    scope->container().read(workspace::viewSettingsWritesProvider)->closeWriters();
  try {
    auto closing = closeWorkspace();
    co_await closing;
  } catch (...) {
    diagnostics::AppDiagnostics::failure("project", "close", std::current_exception());
  }
  if (alive.expired()) co_return;
  // The loop waits between steps, so it runs over a copy: a step added meanwhile cannot invalidate
  // the iteration, and the captures of a suspended step stay alive. Such a late step is not run in
  // this exit.
  const auto steps = closeSteps_;
  for (const auto& step : steps) {
    try {
      auto running = step();
      co_await running;
    } catch (...) {
      diagnostics::AppDiagnostics::failure("app", "exit", std::current_exception());
    }
    if (alive.expired()) co_return;
  }
  if (shared::ProviderScope* scope = scope_.data()) {
    std::shared_ptr<workspace::ViewSettingsWrites> writes =
        scope->container().read(workspace::viewSettingsWritesProvider);
    co_await writes->settle();
    if (alive.expired()) co_return;
  }
  if (auto diagnostics = diagnostics::AppDiagnostics::instance()) {
    // Comes last so that what the stages above logged can be written out too.
    auto flushed = diagnostics->store().flush();
    co_await flushed;
  }
}

// Touches self just to start prepareExit. The ready callback lives in this coroutine's frame, so
// it can be called even if the runtime is destroyed during the wait.
async::Task<void> AppRuntime::answerExit(AppRuntime* self, std::function<void()> ready) {
  try {
    auto exit = self->prepareExit();
    co_await exit;
  } catch (...) {
    // Nothing may keep the window from closing.
  }
  ready();
}

}  // namespace velmor::app
