#pragma once
// WorkspaceNavigation: which project the workspace shows.
//
// At the start it reopens the project the saved workspace view names (when it is listed, available
// and nothing is open yet), waits for the conversation sidebar's first value and reports `ready`.
// A pick of a project is debounced by 100 ms, so of quick picks only the last opens, 100 ms after
// it; a pick while an open runs makes that open give up at its next check. The selection changes
// at once on every accepted pick and keeps the last asked-for id even when its open fails; picking
// it again retries while no switch runs and it is not active. Once ready, the active project is
// saved as the workspace view's `activeProjectId` whenever it changes. UI thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <velmor/workspace/recent_project.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

struct WorkspaceNavigationState {
  bool ready = false;
  bool switchingProject = false;
  std::optional<std::string> selectedProjectId;
  friend bool operator==(const WorkspaceNavigationState&, const WorkspaceNavigationState&) = default;
};

class WorkspaceNavigation final : public providers::Notifier<WorkspaceNavigationState> {
 public:
  static constexpr std::chrono::milliseconds kSwitchDebounce{100};

  WorkspaceNavigationState build(providers::Ref& ref) override;
  // Ends at once when ignored or handed to the running switch; the call that starts a switch ends
  // with it and passes its failures on.
  async::Task<void> openProject(RecentProject project);

  struct Shared;

 private:
  async::Task<void> restore(std::shared_ptr<Shared> shared);
  async::Task<void> switchLoop(std::shared_ptr<Shared> shared);
  void accept(const std::shared_ptr<Shared>& shared, RecentProject project);

  providers::ProviderContainer* container_ = nullptr;
  std::shared_ptr<Shared> shared_;
};

// Kept alive for the run.
extern const providers::NotifierProvider<WorkspaceNavigation> workspaceNavigationProvider;

// The conversation sidebar's list of the active project, which the navigation waits for before it
// is ready. Its own value comes at once; the application overrides it with the sidebar's first
// settled list (the projects feature's `conversationSidebarOverrides`).
extern const providers::FutureProvider<std::monostate> conversationSidebarProvider;

}  // namespace velmor::workspace
