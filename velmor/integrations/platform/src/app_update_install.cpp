/*
 * Brings the workspace to a stop before an update and restores it when the install fails.
 * `installWindowsUpdate` validates, cancels the turns and runs `closeAndInstall` inside the
 * conversations' pause, while `prepareForAppUpdateQuit` only cancels and prepares to quit. Every
 * step is awaited before the next begins, so a throw ends the sequence there.
 */
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/integrations/platform/app_updates.hpp>

namespace velmor::integrations::platform {
namespace {

// This build has no assistant: there is no turn to cancel, and nothing to pause.
class NoAssistantConversations final : public UpdateConversations {
 public:
  async::Task<void> cancelAll() override { co_return; }
  // The action is held by value for the whole wait, which keeps its captures alive; its failure
  // passes straight to the caller.
  async::Task<void> whilePaused(std::function<async::Task<void>()> action) override {
    auto running = action();
    co_await running;
  }
};

// This build's workspace opens no projects: quitting only flushes the diagnostics.
class EmptyWorkspaceProjects final : public UpdateProjects {
 public:
  async::Task<UpdateProjectSnapshot> state() override { co_return UpdateProjectSnapshot{}; }
  async::Task<void> prepareToQuit() override {
    // Without a diagnostics instance there is nothing to flush, and quitting succeeds at once.
    if (auto diagnostics = diagnostics::AppDiagnostics::instance()) {
      auto flushed = diagnostics->store().flush();
      co_await flushed;
    }
  }
  void invalidate() override {}
  async::Task<bool> open(std::string, std::string, std::optional<std::string>) override { co_return false; }
};

async::Task<void> closeAndInstall(std::shared_ptr<AppUpdateBridge> bridge, std::shared_ptr<UpdateProjects> projects) {
  auto reading = projects->state();
  // Read before `prepareToQuit`, since closing the workspace loses what was open.
  const UpdateProjectSnapshot before = co_await reading;
  // Outside the try block: a refusal to quit reaches the caller without an install or a rebuild of
  // the projects state.
  auto quitting = projects->prepareToQuit();
  co_await quitting;
  std::exception_ptr failure;
  try {
    auto installing = bridge->install();
    co_await installing;
  } catch (...) {
    // C++ allows no `co_await` in a handler, so the exception is carried out of it and the
    // reopening is awaited below.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The program goes on: the workspace comes back as it was before the failure is reported.
  projects->invalidate();
  if (before.activeProject) {
    auto reopening = projects->open(before.activeProject->path, before.activeProject->id, before.timelineId);
    // A failed reopening is answered with false, not thrown, so it cannot replace the install
    // failure that the caller has to see.
    co_await reopening;
  }
  std::rethrow_exception(failure);
}

}  // namespace

const providers::Provider<std::shared_ptr<UpdateConversations>> updateConversationsProvider{
    "updateConversationsProvider", [](providers::Ref&) -> std::shared_ptr<UpdateConversations> {
      return std::make_shared<NoAssistantConversations>();
    }};

const providers::Provider<std::shared_ptr<UpdateProjects>> updateProjectsProvider{
    "updateProjectsProvider",
    [](providers::Ref&) -> std::shared_ptr<UpdateProjects> { return std::make_shared<EmptyWorkspaceProjects>(); }};

async::Task<void> prepareForAppUpdateQuit(providers::ProviderContainer& container) {
  // Both are read before the first wait; the later steps use these shared pointers and not the
  // container.
  const std::shared_ptr<UpdateConversations> conversations = container.read(updateConversationsProvider);
  const std::shared_ptr<UpdateProjects> projects = container.read(updateProjectsProvider);
  auto cancelling = conversations->cancelAll();
  co_await cancelling;
  auto quitting = projects->prepareToQuit();
  co_await quitting;
}

async::Task<void> installWindowsUpdate(providers::ProviderContainer& container) {
  const std::shared_ptr<AppUpdateBridge> bridge = container.read(appUpdateBridgeProvider);
  const std::shared_ptr<UpdateConversations> conversations = container.read(updateConversationsProvider);
  const std::shared_ptr<UpdateProjects> projects = container.read(updateProjectsProvider);
  auto validating = bridge->validateInstall();
  co_await validating;
  // Must come before `whilePaused`, which refuses to run its action while a turn is running.
  auto cancelling = conversations->cancelAll();
  co_await cancelling;
  // The lambda shares ownership of the bridge and the projects, so both last as long as the action
  // does.
  auto paused = conversations->whilePaused([bridge, projects] { return closeAndInstall(bridge, projects); });
  co_await paused;
}

}  // namespace velmor::integrations::platform
