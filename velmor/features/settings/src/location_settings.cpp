/*
 * Holds the state of the project and the resource location: the folder, whether it is loading or
 * saving, and the last error. Building a holder queues a load, and reloads and saves go through
 * the same queue_. Every change is made by update, which drops it once the token of the build that
 * started the work is dead. The two differ after a save: the project holder loads again to inspect
 * the folder, while the resource holder takes the path as it is and invalidates the processing
 * resources.
 */
#include <velmor/features/settings/location_settings.hpp>

#include <exception>

#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>

namespace velmor::features::settings {

using persistence::projectLocationSettingsRepositoryProvider;
using persistence::resourceLocationSettingsRepositoryProvider;
using workspace::projectLocationDirectoryProvider;

const providers::NotifierProvider<ProjectLocationSettings> projectLocationSettingsProvider{
    "projectLocationSettingsProvider", [] { return std::make_unique<ProjectLocationSettings>(); },
    /*autoDispose=*/true};
const providers::NotifierProvider<ResourceLocationSettings> resourceLocationSettingsProvider{
    "resourceLocationSettingsProvider", [] { return std::make_unique<ResourceLocationSettings>(); },
    /*autoDispose=*/true};

namespace {

// A watcher of our own keeps an auto-disposed holder while a save runs. It is let go on the next
// turn: the save runs on the holder's own queue, which must not go while it finishes the save.
class HeldAlive {
 public:
  // The listener does nothing; its subscription alone counts as a watcher.
  template <class P>
  HeldAlive(providers::ProviderContainer& container, const P& provider)
      : executor_(container.executor()),
        watch_(std::make_shared<providers::Subscription>(
            container.listen(provider, [](const LocationSettingsState*, const LocationSettingsState&) {}))) {}
  HeldAlive(const HeldAlive&) = delete;
  HeldAlive& operator=(const HeldAlive&) = delete;
  ~HeldAlive() {
    // The subscription is moved into the posted task, so it stays open until that task runs, after
    // this object is gone. The executor is held by reference and must still exist then.
    executor_.post([watch = std::move(watch_)] { watch->close(); });
  }

 private:
  async::Executor& executor_;
  std::shared_ptr<providers::Subscription> watch_;
};

}  // namespace

// ---- project location ----

LocationSettingsState ProjectLocationSettings::build(providers::Ref& ref) {
  (void)ref.watch(projectLocationSettingsRepositoryProvider);
  (void)ref.watch(projectLocationDirectoryProvider);
  // The container and token are renewed on each build, but the queue is created once, so work from
  // an earlier build stays on the same queue as the new load.
  container_ = &ref.container();
  token_ = ref.token();
  if (!queue_) queue_.emplace(container_->executor());
  // The token is copied now, so this load belongs to this build even if another one replaces
  // token_ before its turn comes.
  queue_->run([this, token = token_]() { return load(this, token); }).detach();
  return {};
}

// Changes a copy of the state and sets it as a whole, so watchers get one new value for each call.
// With a dead token nothing is read or written.
void ProjectLocationSettings::update(const providers::AliveToken& token,
                                     const std::function<void(LocationSettingsState&)>& change) {
  if (!token.alive()) return;
  LocationSettingsState next = state();
  change(next);
  setState(std::move(next));
}

// Reads the stored path, then inspects the folder. Failures end up in the state and do not reach
// the caller. The token is tested before self is first used, as the holder may be gone when the
// queue gets here.
async::Task<void> ProjectLocationSettings::load(ProjectLocationSettings* self, providers::AliveToken token) {
  if (!token.alive()) co_return;
  self->update(token, [](LocationSettingsState& s) {
    s.loading = true;
    s.status.reset();
    s.error.reset();
  });
  // Read now: a later rebuild may hand out other ones, and then this load no longer counts.
  auto repository = self->container_->read(projectLocationSettingsRepositoryProvider);
  auto directory = self->container_->read(projectLocationDirectoryProvider);
  bool failed = false;
  try {
    const std::optional<std::string> path = co_await repository->load();
    if (!token.alive()) co_return;
    // The path is published before the inspection, so it shows at once while the status is still
    // open. If the inspection throws, the path stays and the error becomes load.
    self->update(token, [&](LocationSettingsState& s) { s.directory = path; });
    std::optional<workspace::ProjectLocationStatus> status;
    // Without a stored path there is nothing to inspect, and the status stays empty.
    if (path) status = co_await directory->inspect(*path);
    self->update(token, [&](LocationSettingsState& s) { s.status = status; });
  } catch (...) {
    failed = true;
  }
  if (failed) self->update(token, [](LocationSettingsState& s) { s.error = LocationSettingsError::load; });
  self->update(token, [](LocationSettingsState& s) { s.loading = false; });
}

// Takes the token at the time of the call, so a reload still waiting when that token dies does
// nothing.
async::Task<void> ProjectLocationSettings::reload() {
  return queue_->run([this, token = token_]() { return load(this, token); });
}

async::Task<void> ProjectLocationSettings::save(std::string path) {
  return queue_->run([this, path = std::move(path), token = token_]() { return store(path, token); });
}

// Writes the path and then loads it back, with saving true until both are done. The path is a
// by-value parameter, so the coroutine has its own copy across the write.
async::Task<void> ProjectLocationSettings::store(std::string path, providers::AliveToken token) {
  if (!token.alive()) co_return;
  // Choosing a folder may outlast the last widget that watches this holder; without this,
  // auto-dispose could remove it in the middle of the write.
  const HeldAlive keep(*container_, projectLocationSettingsProvider);
  update(token, [](LocationSettingsState& s) {
    s.saving = true;
    s.error.reset();
  });
  bool saved = true;
  try {
    co_await container_->read(projectLocationSettingsRepositoryProvider)->save(path);
  } catch (...) {
    saved = false;
  }
  if (saved) {
    // Runs as part of this queued task instead of being queued again. If the write works but this
    // load fails, the error shown is load, not save.
    co_await load(this, token);
  } else {
    update(token, [](LocationSettingsState& s) { s.error = LocationSettingsError::save; });
  }
  update(token, [](LocationSettingsState& s) { s.saving = false; });
}

// ---- resource location ----

LocationSettingsState ResourceLocationSettings::build(providers::Ref& ref) {
  (void)ref.watch(resourceLocationSettingsRepositoryProvider);
  container_ = &ref.container();
  token_ = ref.token();
  if (!queue_) queue_.emplace(container_->executor());
  queue_->run([this, token = token_]() { return load(this, token); }).detach();
  return {};
}

void ResourceLocationSettings::update(const providers::AliveToken& token,
                                      const std::function<void(LocationSettingsState&)>& change) {
  if (!token.alive()) return;
  LocationSettingsState next = state();
  change(next);
  setState(std::move(next));
}

// Only reads the path, with no inspection. It clears loading at the end but never sets it, unlike
// the project's load.
async::Task<void> ResourceLocationSettings::load(ResourceLocationSettings* self, providers::AliveToken token) {
  if (!token.alive()) co_return;
  auto repository = self->container_->read(resourceLocationSettingsRepositoryProvider);
  bool failed = false;
  try {
    const std::optional<std::string> path = co_await repository->load();
    self->update(token, [&](LocationSettingsState& s) { s.directory = path; });
  } catch (...) {
    failed = true;
  }
  if (failed) self->update(token, [](LocationSettingsState& s) { s.error = LocationSettingsError::load; });
  self->update(token, [](LocationSettingsState& s) { s.loading = false; });
}

async::Task<void> ResourceLocationSettings::save(std::string path) {
  return queue_->run([this, path = std::move(path), token = token_]() { return store(path, token); });
}

// On success the state takes the path just written, without reading it back. If the write works
// but the token has died meanwhile, neither branch runs.
async::Task<void> ResourceLocationSettings::store(std::string path, providers::AliveToken token) {
  if (!token.alive()) co_return;
  const HeldAlive keep(*container_, resourceLocationSettingsProvider);
  update(token, [](LocationSettingsState& s) {
    s.saving = true;
    s.error.reset();
  });
  bool saved = true;
  try {
    co_await container_->read(resourceLocationSettingsRepositoryProvider)->save(path);
  } catch (...) {
    saved = false;
  }
  if (saved && token.alive()) {
    // The processing resources depend on this folder, so their repository is dropped and built
    // anew for the next reader. This comes before the new path is published, so whoever reacts to
    // the path does not meet the old repository.
    container_->invalidate(integrations::runtime::processingResourceRepositoryProvider);
    update(token, [&](LocationSettingsState& s) { s.directory = path; });
  } else if (!saved) {
    update(token, [](LocationSettingsState& s) { s.error = LocationSettingsError::save; });
  }
  update(token, [](LocationSettingsState& s) { s.saving = false; });
}

}  // namespace velmor::features::settings
