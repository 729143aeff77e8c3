#pragma once
// How the user left the workspace (`WorkspaceViewSettings`: mode, active project, the sidebar's
// collapsed flag and width) and each project's editor (`ProjectViewSettings`: inspector open, the
// timeline's height, the media browser's width).
//
// A change replaces the value at once and writes nothing; the views call `save` when they want it
// written. A save puts one write on the notifier's own write queue; when it runs, it is skipped if
// the value equals the one last read or written through the same repository. A failed write leaves
// that pair as it was, so the next save writes again. A rebuild (a new repository) reloads and
// forgets the pair; a load failure is recorded ("settings" with "loadWorkspaceView" or
// "loadProjectView") and gives the default.
//
// The setters and `save` need a loaded value: before the first load ends they throw
// std::logic_error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/persistence/settings/settings_write_queue.hpp>
#include <velmor/persistence/settings/view_settings_repositories.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

using persistence::ProjectViewSettingsData;
using persistence::WorkspaceViewSettingsData;
using settings::WorkspaceMode;

// The view-settings writes not yet ended, so that the exit can wait for them, and the writers that
// hold a write back until they close (a debounce), so that the exit can start it first.
class ViewSettingsWrites {
 public:
  // Starts what the writer holds back; the outcome is its last write's.
  using Close = std::function<async::SharedFuture<>()>;
  using WriterId = std::uint64_t;

  void add(async::SharedFuture<> write);
  // Registered until `removeWriter`, or until `closeWriters` has closed it.
  [[nodiscard]] WriterId addWriter(Close close);
  void removeWriter(WriterId writer) noexcept;
  // Closes every registered writer and adds what each gives.
  void closeWriters();
  // Ends once every write added before the call has ended, whatever its outcome.
  [[nodiscard]] async::Task<void> settle();
  [[nodiscard]] bool pending() const noexcept;

 private:
  std::vector<async::SharedFuture<>> writes_;
  std::map<WriterId, Close> writers_;
  WriterId nextWriter_ = 1;
};

extern const providers::Provider<std::shared_ptr<ViewSettingsWrites>> viewSettingsWritesProvider;

namespace detail {

// What both notifiers share: the load, the remembered pair, the queue and the write.
template <class Data, class Repository>
class ViewSettingsNotifier : public providers::Notifier<providers::AsyncValue<Data>> {
 public:
  using Value = providers::AsyncValue<Data>;
  using RepositoryProvider = providers::Provider<std::shared_ptr<Repository>>;

  // The completion of the current build's load (never failing: a failed load gives the default).
  [[nodiscard]] async::SharedFuture<Data> loaded() const { return loaded_; }
  // The loaded value; throws std::logic_error before the first load has ended.
  [[nodiscard]] const Data& current() const;

 protected:
  ViewSettingsNotifier(const RepositoryProvider& repository, std::string loadOperation)
      : repositoryProvider_(repository), loadOperation_(std::move(loadOperation)) {}

  using Load = std::function<async::Task<Data>(Repository&)>;
  using Write = std::function<async::Task<void>(Repository&, const Data&)>;

  // `rememberDefault`: whether a loaded default counts as written.
  Value startLoad(providers::Ref& ref, Load load, std::function<bool(const Data&)> remember);
  Data replace(Data next);
  async::SharedFuture<> enqueueWrite(Data value, Write write);

 private:
  // The pair last read or written through a repository, for one build.
  struct Memory {
    std::shared_ptr<Repository> repository;
    std::optional<Data> value;
  };
  static async::Task<void> runLoad(ViewSettingsNotifier* self, std::shared_ptr<Repository> repository, Load load,
                                   std::function<bool(const Data&)> remember, std::shared_ptr<Memory> memory,
                                   providers::AliveToken token, async::Completer<Data> done);
  static async::Task<void> runWrite(std::shared_ptr<Repository> repository, std::shared_ptr<Memory> memory, Data value,
                                    Write write);

  const RepositoryProvider& repositoryProvider_;
  std::string loadOperation_;
  providers::ProviderContainer* container_ = nullptr;
  std::optional<persistence::SettingsWriteQueue> queue_;
  std::shared_ptr<Memory> memory_;
  async::SharedFuture<Data> loaded_;
  std::optional<Value> settledInBuild_;
  bool building_ = false;
};

}  // namespace detail

class WorkspaceViewSettings final
    : public detail::ViewSettingsNotifier<WorkspaceViewSettingsData, persistence::WorkspaceViewSettingsRepository> {
 public:
  WorkspaceViewSettings();
  Value build(providers::Ref& ref) override;

  WorkspaceViewSettingsData setMode(WorkspaceMode mode);
  WorkspaceViewSettingsData setSidebarCollapsed(bool collapsed);
  WorkspaceViewSettingsData setSidebarWidth(double width);
  // Keeps the active project. The outcome is the write's.
  async::SharedFuture<> save();
  // Replaces the active project (none clears it).
  async::SharedFuture<> save(std::optional<std::string> activeProjectId);
};

class ProjectViewSettings final
    : public detail::ViewSettingsNotifier<ProjectViewSettingsData, persistence::ProjectViewSettingsRepository> {
 public:
  explicit ProjectViewSettings(std::string projectId);
  Value build(providers::Ref& ref) override;

  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  ProjectViewSettingsData setPropertiesOpen(bool open);
  ProjectViewSettingsData setTimelineHeight(double height);
  ProjectViewSettingsData setMediaWidth(double width);
  async::SharedFuture<> save();

 private:
  std::string projectId_;
};

// Kept alive for the run.
extern const providers::NotifierProvider<WorkspaceViewSettings> workspaceViewSettingsProvider;
// "projectViewSettingsProvider", by project id; each entry kept alive once made.
extern const providers::Family<std::string, providers::NotifierProvider<ProjectViewSettings>>
    projectViewSettingsProvider;

}  // namespace velmor::workspace
