/*
 * Loads view settings from a repository into provider state, changes them in memory and writes
 * them back on request. Setters and saves need a finished load and throw before it. A setter
 * touches only the state; save() queues a copy of it, and the write is skipped if the repository
 * is known to hold that value already. Each write is also entered in a shared list, so that
 * closing code can first have writers hand in their last writes through closeWriters() and then
 * await settle().
 */
#include <velmor/workspace/view_settings.hpp>

#include <stdexcept>
#include <utility>

#include <velmor/diagnostics/app_diagnostics.hpp>

namespace velmor::workspace {

using persistence::ProjectViewSettingsRepository;
using persistence::WorkspaceViewSettingsRepository;

void ViewSettingsWrites::add(async::SharedFuture<> write) {
  // Pruning on every add keeps the list from growing over a long run.
  std::erase_if(writes_, [](const async::SharedFuture<>& w) { return w.isCompleted(); });
  if (!write.isCompleted()) writes_.push_back(std::move(write));
}

ViewSettingsWrites::WriterId ViewSettingsWrites::addWriter(Close close) {
  // Ids count upwards and are not handed out again, so a late removeWriter cannot hit another
  // writer.
  const WriterId writer = nextWriter_++;
  writers_.emplace(writer, std::move(close));
  return writer;
}

// An unknown id is ignored, which matters once closeWriters() has emptied the map.
void ViewSettingsWrites::removeWriter(WriterId writer) noexcept { writers_.erase(writer); }

void ViewSettingsWrites::closeWriters() {
  // Taken first: a close may add or remove writers.
  const std::map<WriterId, Close> writers = std::exchange(writers_, {});
  for (const auto& entry : writers) add(entry.second());
}

async::Task<void> ViewSettingsWrites::settle() {
  // Iterates over a copy, because add() may change writes_ while this coroutine is suspended.
  const std::vector<async::SharedFuture<>> writes = writes_;
  for (const auto& write : writes) {
    try {
      co_await write;
    } catch (...) {
      // Its own caller hears of the failure; here only its end counts.
    }
  }
  // Writes added during the wait were not awaited and stay listed if unfinished. With A and B in
  // the copy and C added meanwhile, this can return while C still runs; pending() then says so.
  std::erase_if(writes_, [](const async::SharedFuture<>& w) { return w.isCompleted(); });
}

// Looks at each future, since completed ones linger in the list until the next add() or settle().
bool ViewSettingsWrites::pending() const noexcept {
  for (const auto& write : writes_) {
    if (!write.isCompleted()) return true;
  }
  return false;
}

const providers::Provider<std::shared_ptr<ViewSettingsWrites>> viewSettingsWritesProvider{
    "viewSettingsWritesProvider", [](providers::Ref&) { return std::make_shared<ViewSettingsWrites>(); }};

namespace detail {

template <class Data, class Repository>
const Data& ViewSettingsNotifier<Data, Repository>::current() const {
  const Value& state = this->state();
  // Keeps a setter from building on values that were never read, which a save would then write
  // over the stored ones.
  if (state.isLoading || !state.value) throw std::logic_error("The view settings are not loaded yet");
  return *state.value;
}

template <class Data, class Repository>
auto ViewSettingsNotifier<Data, Repository>::startLoad(providers::Ref& ref, Load load,
                                                       std::function<bool(const Data&)> remember) -> Value {
  std::shared_ptr<Repository> repository = ref.watch(repositoryProvider_);
  container_ = &ref.container();
  // Created once and kept across rebuilds, so writes of an earlier build and those of a later one
  // share a queue.
  if (!queue_) queue_.emplace(container_->executor());
  // A fresh object, not a cleared one: a write still under way from the previous build holds the
  // old memory and cannot mark the new one.
  memory_ = std::make_shared<Memory>();  // a new build forgets what was written
  async::Completer<Data> done;
  loaded_ = done.future();
  settledInBuild_.reset();
  // runLoad may finish before it returns here. The flag makes it leave its result in
  // settledInBuild_, which this build then returns, instead of calling setState in the middle of a
  // build.
  building_ = true;
  runLoad(this, std::move(repository), std::move(load), std::move(remember), memory_, ref.token(), std::move(done))
      .detach();
  building_ = false;
  return settledInBuild_ ? *settledInBuild_ : Value{};
}

template <class Data, class Repository>
async::Task<void> ViewSettingsNotifier<Data, Repository>::runLoad(ViewSettingsNotifier* self,
                                                                  std::shared_ptr<Repository> repository, Load load,
                                                                  std::function<bool(const Data&)> remember,
                                                                  std::shared_ptr<Memory> memory,
                                                                  providers::AliveToken token,
                                                                  async::Completer<Data> done) {
  // Copied before the first suspension, because self may no longer exist when the load resumes.
  // After that, self is used only behind the token check.
  const std::string operation = self->loadOperation_;
  Data data{};
  std::exception_ptr failure;
  try {
    data = co_await load(*repository);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    diagnostics::AppDiagnostics::failure("settings", operation, failure);
    // A failed load ends in default settings, not in an error, so the state becomes usable. The
    // memory stays empty, so the next save does write.
    data = Data{};
  } else if (remember(data)) {
    memory->repository = repository;
    memory->value = data;
  }
  if (token.alive()) {  // else rebuilt or disposed: the state is not this load's
    Value next;
    next.isLoading = false;
    next.value = data;
    if (self->building_) {
      self->settledInBuild_ = std::move(next);
    } else {
      self->setState(std::move(next));
    }
  }
  // Completed even when the token is dead, so nobody waits on loaded_ for good. It comes after the
  // state update, so whoever was waiting finds the state set.
  done.complete(std::move(data));
}

// Swaps in the whole record at once; current() is called only for its exception when nothing is
// loaded yet.
template <class Data, class Repository>
Data ViewSettingsNotifier<Data, Repository>::replace(Data next) {
  (void)current();
  Value value;
  value.isLoading = false;
  value.value = std::move(next);
  this->setState(std::move(value));
  return *this->state().value;
}

template <class Data, class Repository>
async::SharedFuture<> ViewSettingsNotifier<Data, Repository>::enqueueWrite(Data value, Write write) {
  (void)current();
  std::shared_ptr<Repository> repository = container_->read(repositoryProvider_);
  // Value and memory are fixed at the time of the call, so later setters do not alter a queued
  // write. runWrite takes its arguments by value, so they outlive this lambda while the write is
  // suspended.
  auto task = queue_->run([repository, memory = memory_, value = std::move(value), write = std::move(write)]() {
    return runWrite(repository, memory, value, write);
  });
  auto future = async::SharedFuture<>::from(std::move(task));
  // Listed here so that settle() waits for the write even if the caller drops the returned future.
  container_->read(viewSettingsWritesProvider)->add(future);
  return future;
}

template <class Data, class Repository>
async::Task<void> ViewSettingsNotifier<Data, Repository>::runWrite(std::shared_ptr<Repository> repository,
                                                                   std::shared_ptr<Memory> memory, Data value,
                                                                   Write write) {
  // If a width of 300 was the last value written, saving 300 again ends here, while 320 goes on to
  // the repository. A different repository object always gets the write.
  if (memory->repository == repository && memory->value && *memory->value == value) co_return;
  co_await write(*repository, value);
  // Reached only if the write did not throw. After a failure the memory keeps its former value, so
  // trying the same settings again is not skipped.
  memory->repository = std::move(repository);
  memory->value = std::move(value);
}

// The template's members are defined in this source file, so each pair of data and repository used
// elsewhere must be instantiated here, or linking fails.
template class ViewSettingsNotifier<WorkspaceViewSettingsData, WorkspaceViewSettingsRepository>;
template class ViewSettingsNotifier<ProjectViewSettingsData, ProjectViewSettingsRepository>;

}  // namespace detail

// ---- workspace ----

WorkspaceViewSettings::WorkspaceViewSettings()
    : ViewSettingsNotifier(persistence::workspaceViewSettingsRepositoryProvider, "loadWorkspaceView") {}

auto WorkspaceViewSettings::build(providers::Ref& ref) -> Value {
  // A default (nothing stored) is not remembered: the first save of a fresh start writes.
  return startLoad(
      ref, [](WorkspaceViewSettingsRepository& repository) { return repository.load(); },
      [](const WorkspaceViewSettingsData& data) { return data.hasSavedState; });
}

// Like the other setters, copies the state, changes one field and returns the new record; nothing
// reaches the repository until save().
WorkspaceViewSettingsData WorkspaceViewSettings::setMode(WorkspaceMode mode) {
  WorkspaceViewSettingsData next = current();
  next.mode = mode;
  return replace(std::move(next));
}

WorkspaceViewSettingsData WorkspaceViewSettings::setSidebarCollapsed(bool collapsed) {
  WorkspaceViewSettingsData next = current();
  next.sidebarCollapsed = collapsed;
  return replace(std::move(next));
}

WorkspaceViewSettingsData WorkspaceViewSettings::setSidebarWidth(double width) {
  WorkspaceViewSettingsData next = current();
  next.sidebarWidth = width;
  return replace(std::move(next));
}

async::SharedFuture<> WorkspaceViewSettings::save(std::optional<std::string> activeProjectId) {
  WorkspaceViewSettingsData next = current();
  next.activeProjectId = std::move(activeProjectId);
  // The id enters the state before the write, so what is shown and what is stored agree. An empty
  // optional clears it.
  replace(std::move(next));
  return save();
}

async::SharedFuture<> WorkspaceViewSettings::save() {
  WorkspaceViewSettingsData next = current();
  return enqueueWrite(std::move(next), [](WorkspaceViewSettingsRepository& repository,
                                          const WorkspaceViewSettingsData& value) { return repository.save(value); });
}

// ---- project ----

ProjectViewSettings::ProjectViewSettings(std::string projectId)
    : ViewSettingsNotifier(persistence::projectViewSettingsRepositoryProvider, "loadProjectView"),
      projectId_(std::move(projectId)) {}

// The load takes its own copy of the id, as it may still be running when this notifier is gone.
auto ProjectViewSettings::build(providers::Ref& ref) -> Value {
  // Always remembered, a default too: saving an untouched default writes nothing.
  return startLoad(
      ref, [id = projectId_](ProjectViewSettingsRepository& repository) { return repository.load(id); },
      [](const ProjectViewSettingsData&) { return true; });
}

ProjectViewSettingsData ProjectViewSettings::setPropertiesOpen(bool open) {
  ProjectViewSettingsData next = current();
  next.propertiesOpen = open;
  return replace(std::move(next));
}

ProjectViewSettingsData ProjectViewSettings::setTimelineHeight(double height) {
  ProjectViewSettingsData next = current();
  next.timelineHeight = height;
  return replace(std::move(next));
}

ProjectViewSettingsData ProjectViewSettings::setMediaWidth(double width) {
  ProjectViewSettingsData next = current();
  next.mediaWidth = width;
  return replace(std::move(next));
}

// Writes the state as it is at this call; changes made afterwards need another save().
async::SharedFuture<> ProjectViewSettings::save() {
  return enqueueWrite(
      current(), [id = projectId_](ProjectViewSettingsRepository& repository, const ProjectViewSettingsData& value) {
        return repository.save(id, value);
      });
}

const providers::NotifierProvider<WorkspaceViewSettings> workspaceViewSettingsProvider{"workspaceViewSettingsProvider"};

// Each project id gets a notifier of its own, and with it a separate state, write queue and memory
// of the last value written.
const providers::Family<std::string, providers::NotifierProvider<ProjectViewSettings>> projectViewSettingsProvider{
    "projectViewSettingsProvider", [](const std::string& projectId) {
      return std::make_unique<providers::NotifierProvider<ProjectViewSettings>>(
          "projectViewSettingsProvider", [projectId] { return std::make_unique<ProjectViewSettings>(projectId); });
    }};

}  // namespace velmor::workspace
