#pragma once
// Updates in the application: the bridge over the update plug-in's facade with its providers, the
// built-in update policy, and the sequence that brings the workspace to an orderly stop before an
// update is installed.
//
// The install sequence needs two neighbours, reached through the narrow interfaces below: the
// assistant's conversation registry (`UpdateConversations`) and the projects notifier
// (`UpdateProjects`). Their providers hold what this build has: no assistant conversations, and a
// workspace without projects whose quit preparation flushes the diagnostics store.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <pramol/pramol.hpp>

#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::platform {

// The releases' Gitea repository (a deployment setting of the build), prereleases off, expected
// package "Velmor", no channel, a daily check, no downgrade, at most 10 deltas, namespace "Velmor".
[[nodiscard]] pramol::WindowsUpdateConfiguration windowsUpdateConfiguration();

class AppUpdateBridge {
 public:
  using QuitPreparation = std::function<async::Task<void>()>;

  explicit AppUpdateBridge(std::shared_ptr<pramol::Pramol> pramol);
  ~AppUpdateBridge();
  AppUpdateBridge(const AppUpdateBridge&) = delete;
  AppUpdateBridge& operator=(const AppUpdateBridge&) = delete;

  // Keeps `prepare`; the first call starts the facade's initialisation without waiting for it. A
  // failure of it is recorded ("updates"/"initialize") unless the bridge was disposed meanwhile or
  // the plug-in is missing from this build. Nothing after `dispose`.
  void start(QuitPreparation prepare);
  [[nodiscard]] bool started() const noexcept;
  [[nodiscard]] bool disposed() const noexcept;

  [[nodiscard]] async::Task<pramol::UpdateStatus> status();
  [[nodiscard]] async::Task<void> check();
  [[nodiscard]] async::Task<void> download();
  [[nodiscard]] async::Task<void> validateInstall();
  [[nodiscard]] async::Task<void> install();
  [[nodiscard]] async::Task<void> setAutomaticChecks(bool enabled);
  [[nodiscard]] async::Stream<pramol::UpdateStatus> events() const;

  // Once: drops the quit preparation and disposes the facade.
  void dispose();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Keep-alive: the bridge over a facade with `windowsUpdateConfiguration()` on the installed
// messenger, disposed with the provider; a policy that breaks a rule fails the provider.
extern const providers::Provider<std::shared_ptr<AppUpdateBridge>> appUpdateBridgeProvider;
// Keep-alive, without value: starts the bridge with a quit preparation that runs
// `prepareForAppUpdateQuit` on this container. The root view watches it; a failed bridge is
// recorded ("updates"/"initialize") and leaves updates out.
extern const providers::Provider<std::monostate> appUpdateLifecycleProvider;

// What the install sequence needs of the assistant's conversation registry.
class UpdateConversations {
 public:
  virtual ~UpdateConversations() = default;
  // Cancels every running turn and waits until each has stopped; fails for none of its own.
  [[nodiscard]] virtual async::Task<void> cancelAll() = 0;
  // Runs `action` while no turn may start and gives its outcome; throws AppException
  // (agentLocationBusy) without running it when already paused or a turn runs.
  [[nodiscard]] virtual async::Task<void> whilePaused(std::function<async::Task<void>()> action) = 0;
};

// The open project and timeline before the workspace closes.
struct UpdateProjectSnapshot {
  struct Project {
    std::string id;
    std::string path;
  };
  std::optional<Project> activeProject;
  std::optional<std::string> timelineId;
};

// What the install sequence needs of the projects notifier.
class UpdateProjects {
 public:
  virtual ~UpdateProjects() = default;
  // Waits for the projects state.
  [[nodiscard]] virtual async::Task<UpdateProjectSnapshot> state() = 0;
  // Closes the workspace and flushes the diagnostics; throws the platform exception "workspaceBusy"
  // (busy, or background tasks run) changing nothing, or "saveFailed".
  [[nodiscard]] virtual async::Task<void> prepareToQuit() = 0;
  // Rebuilds the projects state from scratch.
  virtual void invalidate() = 0;
  // Opens the project at `path`, which must be `expectedId`, with `timelineId`; answers false for
  // a failure (recorded, not thrown). Reaches the state `invalidate` rebuilt.
  [[nodiscard]] virtual async::Task<bool> open(std::string path, std::string expectedId,
                                               std::optional<std::string> timelineId) = 0;
};

extern const providers::Provider<std::shared_ptr<UpdateConversations>> updateConversationsProvider;
extern const providers::Provider<std::shared_ptr<UpdateProjects>> updateProjectsProvider;

// Cancels the conversations' turns and waits for them, then runs the projects' quit preparation.
[[nodiscard]] async::Task<void> prepareForAppUpdateQuit(providers::ProviderContainer& container);

// Validates the download (a refusal stops here, before anything is stopped), cancels the turns,
// and while the conversations are paused: remembers the open project and timeline, closes the
// workspace and installs. A failed install rebuilds the projects state and opens the project and
// timeline again before the failure reaches the caller. Completes only when the plug-in accepted
// the install (it then closes the main window).
[[nodiscard]] async::Task<void> installWindowsUpdate(providers::ProviderContainer& container);

}  // namespace velmor::integrations::platform
