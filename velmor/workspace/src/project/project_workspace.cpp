/*
 * Keeps one project active and recently used ones warm, and moves projects between those states
 * through queued jobs. Opening obtains a file, loads its timelines, retires the active project
 * into the warm lists and only then installs the new one, so an earlier failure leaves the active
 * project in place. Retiring flushes sessions before moving them; trimming then closes the oldest
 * warm projects whose sessions are neither leased nor busy. Closing waits behind tail_, then
 * closes sessions before files. These steps share active_ and the session and warm lists, and rely
 * on jobs running one after another.
 */
#include <algorithm>
#include <sstream>
#include <system_error>

#include "workspace_internal.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/model/timeline_format.hpp>

namespace velmor::workspace {

using errors::AppErrorCode;
using project::ProjectFile;

namespace {

namespace fs = std::filesystem;

// Completes the job's hand-off through the executor when the job's frame leaves its body, so a long
// chain of quick jobs never nests on the stack.
class JobHandOff {
 public:
  JobHandOff(async::Executor& executor, async::Completer<> done) : executor_(executor), done_(std::move(done)) {}
  JobHandOff(const JobHandOff&) = delete;
  JobHandOff& operator=(const JobHandOff&) = delete;
  ~JobHandOff() {
    // This also runs while an exception unwinds the job, so a failed job still releases the one
    // waiting behind it.
    executor_.post([done = std::move(done_)]() mutable { done.complete(); });
  }

 private:
  async::Executor& executor_;
  async::Completer<> done_;
};

// Turns a future that may fail into a task that just ends, which is what tail_ needs:
// afterPrevious awaits its predecessor without a catch.
async::Task<void> ignoringFailure(async::SharedFuture<> future) {
  try {
    co_await future;
  } catch (...) {}
}

template <class T>
void eraseValue(std::vector<T>& list, const T& value) {
  // For shared pointers this compares identity, not content. The value must not refer to an
  // element of the same list, because erasing moves elements while it is still being compared.
  std::erase(list, value);
}

}  // namespace

std::string failureText(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to reach the stored exception's type; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

std::string ProjectAssetsChanged::toString() const {
  std::ostringstream out;
  out << "ProjectAssetsChanged.snapshot(projectId: " << projectId << ", assets: " << assets.size() << " assets)";
  return out.str();
}

std::string MediaImportResult::toString() const {
  std::ostringstream out;
  out << "MediaImportResult(assets: " << assets.size() << " assets, added: " << added << ", duplicates: " << duplicates
      << ", failures: [";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    out << (i > 0 ? ", " : "") << failures[i].name << ": " << errors::name(failures[i].failure.code());
  }
  out << "])";
  return out.str();
}

// Members are initialised in the order the class declares them, so diagnostics_ has to be declared
// before runtime_, and configuration_ before configurationResolved_, which read them here. The
// ready tail_ gives the first job nothing to wait for.
ProjectWorkspace::ProjectWorkspace(ProjectWorkspaceOptions options)
    : executor_(options.executor),
      messenger_(options.messenger),
      names_(std::move(options.names)),
      diagnostics_(options.diagnostics ? std::move(options.diagnostics)
                                       : native_bridge::DiagnosticSink(&diagnostics::AppDiagnostics::report)),
      runtime_(options.messenger, diagnostics_),
      sourceReader_(options.sourceReader
                        ? std::move(options.sourceReader)
                        : std::make_shared<integrations::platform::LocalMediaSourceReader>(options.executor)),
      configuration_(std::move(options.configuration)),
      configurationResolved_(configuration_.has_value()),
      registry_(std::move(options.registry)),
      tail_(async::SharedFuture<>::ready()),
      files_(std::make_unique<async::Worker>(options.executor, "velmor-workspace-files")) {
  // A registry passed in belongs to the caller and is left running by closeBody; one made here is
  // disposed there.
  if (!registry_) {
    registry_ = std::make_shared<BackgroundTaskRegistry>();
    registryOwned_ = true;
  }
}

ProjectWorkspace::~ProjectWorkspace() { *alive_ = false; }

async::Task<void> ProjectWorkspace::afterPrevious(async::SharedFuture<> previous, async::Completer<> done,
                                                  std::function<async::Task<void>()> job) {
  co_await previous;  // a completion, never a failure
  // Declared before the job starts, so the hand-off happens even if calling job() throws. Locals
  // go in reverse order, so the job's task is destroyed before the next job is released.
  JobHandOff handOff(*async::Executor::current(), std::move(done));
  auto running = job();
  co_await std::move(running);
}

// ---- Projects ----------------------------------------------------------------------------------------

std::shared_ptr<ProjectFile> ProjectWorkspace::fileFor(const std::string& projectId) const {
  // The active project is tried first, then the warm ones, so work such as an import can still
  // reach a project that is no longer active. Null means the project is in neither place.
  if (active_ && active_->info().id == projectId) return active_;
  for (const auto& file : warmFiles_) {
    if (file->info().id == projectId) return file;
  }
  return nullptr;
}

std::optional<project::ProjectInfo> ProjectWorkspace::activeProject() const {
  if (!active_) return std::nullopt;
  return active_->info();
}

std::optional<fs::path> ProjectWorkspace::activeProjectDirectory() const {
  if (!active_) return std::nullopt;
  return active_->directory();
}

async::Task<fs::path> ProjectWorkspace::resolvedPath(fs::path path) {
  auto resolving = files_->call([path = std::move(path)] {
    std::error_code error;
    // Resolving needs an existing path. When it fails, the absolute path is only tidied as text,
    // so a missing /p/x/../y becomes /p/y without any link being followed.
    const fs::path resolved = fs::canonical(fs::absolute(path), error);
    return error ? fs::absolute(path).lexically_normal() : resolved;
  });
  co_return co_await resolving;
}

TimelineDocument ProjectWorkspace::newTimelineDocument(const std::string& name,
                                                       const TimelineCreationNames& names) const {
  using namespace timeline;
  const SequenceId sequence(project::randomUuidV4());
  const StorylineId primary("primary");
  TimelineDto dto(sequence, TimelineFormat(RationalTime(1, 30)), primary,
                  {StorylineDto(primary, {}, TimeDomain::serial, names.primaryStorylineName)}, {}, {}, {},
                  names.primarySequenceName);
  // The document gets its own UUID and names the sequence it contains by the same ID the sequence
  // was built with.
  return TimelineDocument(project::randomUuidV4(), name, {std::move(dto)}, sequence);
}

async::Task<std::vector<TimelineSummary>> ProjectWorkspace::open(fs::path path, std::optional<std::string> expectedId,
                                                                 ProjectOpenOptions options) {
  return run<std::vector<TimelineSummary>>(
      [this, path = std::move(path), expectedId = std::move(expectedId), options = std::move(options)] {
        return openJob(path, expectedId, options);
      });
}

async::Task<std::shared_ptr<ProjectFile>> ProjectWorkspace::obtainFile(const fs::path& resolved,
                                                                       const ProjectOpenOptions& options,
                                                                       bool& reused) {
  // Without a name an existing project is opened, and with one a new project is created. The
  // reused flag tells openJob that the file was already warm and must not be closed if opening
  // fails later.
  if (!options.name) {
    for (const auto& file : warmFiles_) {
      if (file->directory() == resolved) {
        reused = true;
        co_return file;
      }
    }
    auto opening = ProjectFile::open(executor_, resolved);
    co_return std::shared_ptr<ProjectFile>(co_await std::move(opening));
  }
  const TimelineCreationNames& names = options.creationNames ? *options.creationNames : names_;
  std::exception_ptr failure;
  try {
    auto creating =
        ProjectFile::create(executor_, resolved, newTimelineDocument(names.initialTimelineName, names), *options.name);
    co_return std::shared_ptr<ProjectFile>(co_await std::move(creating));
  } catch (const project::ProjectFileException& e) {
    // Only a conflict is translated into projectAlreadyExists; other creation failures reach the
    // caller unchanged.
    if (e.error() != project::ProjectFileError::conflict) throw;
    failure = std::current_exception();
  }
  fail(AppErrorCode::projectAlreadyExists, failureText(failure));
}

async::Task<std::vector<TimelineSummary>> ProjectWorkspace::ensureTimeline(ProjectFile& file,
                                                                           const TimelineCreationNames& names) {
  auto listing = file.listTimelines();
  std::vector<TimelineSummary> timelines = co_await std::move(listing);
  // A project that already has timelines is left untouched; only an empty one is given a first,
  // pinned timeline.
  if (!timelines.empty()) co_return timelines;
  TimelineDocument first = newTimelineDocument(names.initialTimelineName, names);
  // The ID is copied now because the document is moved away by the save and pinning still needs
  // it.
  const std::string id = first.id();
  auto saving = file.saveTimeline(std::move(first));
  co_await std::move(saving);
  auto pinning = file.setTimelinePinned(id, true);
  co_await std::move(pinning);
  // Listed again so that the summaries include the saved timeline and its pin.
  auto relisting = file.listTimelines();
  co_return co_await std::move(relisting);
}

async::Task<std::vector<TimelineSummary>> ProjectWorkspace::openJob(fs::path path,
                                                                    std::optional<std::string> expectedId,
                                                                    ProjectOpenOptions options) {
  // Throws once the caller no longer wants this open. It is asked again between the slow steps, so
  // a superseded open stops before it replaces the active project.
  const auto check = [&options] {
    if (options.isCurrent && !options.isCurrent()) throw ProjectOpenSuperseded();
  };
  check();
  fs::path resolved = options.name ? fs::absolute(path).lexically_normal() : fs::path();
  if (!options.name) {
    auto resolving = resolvedPath(path);
    resolved = co_await std::move(resolving);
    // Opening the project that is already active just lists its timelines; its sessions and loaded
    // documents stay as they are.
    if (active_ && resolved == active_->directory()) {
      if (expectedId && *expectedId != active_->info().id) fail(AppErrorCode::projectMismatch);
      auto listing = active_->listTimelines();
      co_return co_await std::move(listing);
    }
  }
  bool reused = false;
  auto obtaining = obtainFile(resolved, options, reused);
  std::shared_ptr<ProjectFile> file = co_await std::move(obtaining);
  std::vector<TimelineSummary> timelines;
  std::exception_ptr failure;
  try {
    if (expectedId && *expectedId != file->info().id) fail(AppErrorCode::projectMismatch);
    auto ensuring = ensureTimeline(*file, options.creationNames ? *options.creationNames : names_);
    timelines = co_await std::move(ensuring);
    check();
    // Every timeline is loaded before the active project is retired, so one unreadable timeline
    // makes the open fail without disturbing the current project.
    std::vector<TimelineDocument> loaded;
    for (const TimelineSummary& summary : timelines) {
      check();
      auto loading = file->loadTimeline(summary.id);
      loaded.push_back(co_await std::move(loading));
    }
    check();
    auto retiring = retireProject();
    co_await std::move(retiring);
    // A file is either active or warm, so it leaves both warm lists here; otherwise trimming could
    // close the project now in use.
    eraseValue(warmFiles_, file);
    eraseValue(warmOrder_, file);
    active_ = file;
    for (TimelineDocument& document : loaded) {
      const std::string id = document.id();
      documents_.insert_or_assign(id, std::move(document));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is carried out of the handler because a coroutine cannot await inside a catch
  // block. A reused file stays open, since warm sessions may still depend on it.
  if (failure) {
    if (!reused) co_await file->close();
    std::rethrow_exception(failure);
  }
  auto trimming = trimWarmProjects();
  co_await std::move(trimming);
  co_return timelines;
}

async::Task<void> ProjectWorkspace::deactivateProject() {
  // This lambda is itself a coroutine and reads this from its closure, so the closure has to
  // outlive the task. afterPrevious holds its job in its own frame for that.
  return run<void>([this]() -> async::Task<void> {
    auto retiring = retireProject();
    co_await std::move(retiring);
    auto trimming = trimWarmProjects();
    co_await std::move(trimming);
  });
}

async::Task<void> ProjectWorkspace::retireProject() {
  if (!active_) co_return;
  // A copy keeps the iteration valid and the entries alive if sessions_ changes during a flush.
  // All flushes come before any state moves, so a failing one leaves the project active.
  const auto sessions = sessions_;
  for (const auto& [id, entry] : sessions) {
    auto flushing = entry->session->flush();
    co_await std::move(flushing);
  }
  for (const auto& [id, entry] : sessions) warmSessions_.push_back(entry);
  if (std::ranges::find(warmFiles_, active_) == warmFiles_.end()) warmFiles_.push_back(active_);
  // Removing before appending puts the latest retired project at the back, and trimming takes from
  // the front.
  eraseValue(warmOrder_, active_);
  warmOrder_.push_back(active_);
  sessions_.clear();
  documents_.clear();
  documentVersions_.clear();
  active_.reset();
}

async::Task<void> ProjectWorkspace::trimWarmProjects() {
  // Two projects stay warm. With the order A, B, C, A is taken out and B and C remain.
  while (warmOrder_.size() > 2) {
    const std::shared_ptr<ProjectFile> file = warmOrder_.front();
    warmOrder_.erase(warmOrder_.begin());
    std::vector<std::shared_ptr<SessionEntry>> mapped;
    // The entries are copied out first because the loop below erases from warmSessions_.
    for (const auto& entry : warmSessions_) {
      if (entry->file == file) mapped.push_back(entry);
    }
    for (const auto& entry : mapped) {
      const auto lease = leases_.find(entry->session.get());
      // A leased or busy session survives, and with it its file: the project leaves warmOrder_ but
      // stays in warmFiles_, where fileFor still finds it.
      if ((lease != leases_.end() && lease->second >= 1) || entry->session->hasUnfinishedTasks()) continue;
      auto flushing = entry->session->flush();
      co_await std::move(flushing);
      registry_->unregisterSession(*entry->session);
      auto closing = closeSession(*entry);
      co_await std::move(closing);
      eraseValue(warmSessions_, entry);
    }
    if (std::ranges::none_of(warmSessions_, [&](const auto& entry) { return entry->file == file; })) {
      // Taken off the list before the wait, so fileFor cannot hand out a file that is being
      // closed.
      eraseValue(warmFiles_, file);
      co_await file->close();
    }
  }
}

async::Task<void> ProjectWorkspace::closeSession(SessionEntry& entry) {
  const async::SharedFuture<> closing = entry.session->close();
  co_await closing;
}

async::SharedFuture<> ProjectWorkspace::close() {
  // Callers share one close while it is pending or after it has succeeded.
  if (pendingClose_.valid()) return pendingClose_;
  closed_ = true;
  const async::SharedFuture<> previous = tail_;
  async::SharedFuture<> closing =
      async::SharedFuture<>::from([](ProjectWorkspace* self, async::SharedFuture<> before) -> async::Task<void> {
        co_await before;
        auto body = self->closeBody();
        co_await std::move(body);
      }(this, previous));
  // A close can fail before this point, when closeBody has already reset pendingClose_. Storing
  // the failed future would make later calls return it instead of trying again.
  if (closing.hasFailed()) {
    closed_ = false;
    return closing;
  }
  pendingClose_ = closing;
  tail_ = async::SharedFuture<>::from(ignoringFailure(closing));
  return closing;
}

async::Task<void> ProjectWorkspace::closeBody() {
  std::vector<std::shared_ptr<SessionEntry>> all;
  for (const auto& [id, entry] : sessions_) all.push_back(entry);
  all.insert(all.end(), warmSessions_.begin(), warmSessions_.end());
  std::exception_ptr failure;
  try {
    // All sessions are flushed before any is closed, so a failed flush leaves them all open.
    for (const auto& entry : all) {
      auto flushing = entry->session->flush();
      co_await std::move(flushing);
    }
    for (const auto& entry : all) {
      registry_->unregisterSession(*entry->session);
      auto closing = closeSession(*entry);
      co_await std::move(closing);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The workspace stays usable, and a later close starts over.
    closed_ = false;
    pendingClose_ = {};
    std::rethrow_exception(failure);
  }
  sessions_.clear();
  documents_.clear();
  documentVersions_.clear();
  warmSessions_.clear();
  leases_.clear();
  // Files are closed after the sessions that work on them.
  if (active_) co_await active_->close();
  for (const auto& file : warmFiles_) co_await file->close();
  active_.reset();
  warmFiles_.clear();
  warmOrder_.clear();
  assetChanges_.close();
  if (registryOwned_) registry_->dispose();
}

std::vector<std::string> ProjectWorkspace::cachedProjectIds() const {
  std::vector<std::string> ids;
  if (active_) ids.push_back(active_->info().id);
  // Based on warmOrder_, so a project kept only for a leased or busy session is not listed.
  for (const auto& file : warmOrder_) {
    if (std::ranges::find(ids, file->info().id) == ids.end()) ids.push_back(file->info().id);
  }
  return ids;
}

bool ProjectWorkspace::hasBackgroundTasks() const {
  const auto busy = [](const std::shared_ptr<SessionEntry>& entry) { return entry->session->hasUnfinishedTasks(); };
  // Warm sessions count too, since their tasks go on after the project is retired.
  return std::ranges::any_of(sessions_, [&](const auto& pair) { return busy(pair.second); }) ||
         std::ranges::any_of(warmSessions_, busy);
}

async::Task<void> ProjectWorkspace::renameProject(RecentProject project, std::string name) {
  return withProject<void>(std::move(project),
                           [name = std::move(name)](ProjectFile& file) { return file.rename(name); });
}

}  // namespace velmor::workspace
