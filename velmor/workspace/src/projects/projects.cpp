// The projects notifier: its loading, the operation gate and the project-level operations.
#include <algorithm>
#include <stdexcept>

#include "projects_internal.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/l10n/app_localizations.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/settings/app_language.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor/workspace/background_tasks.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/project_locations.hpp>
#include <velmor/workspace/recent_projects_repository.hpp>
#include <velmor/workspace/timeline_view_state.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::workspace {

namespace fs = std::filesystem;
using diagnostics::AppDiagnostics;
using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;

namespace {

bool sameAssets(const std::vector<AssetDocument>& a, const std::vector<AssetDocument>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AssetDocument& x, const AssetDocument& y) {
    return x.id() == y.id() && x.name() == y.name() && x.storage() == y.storage() && x.location() == y.location() &&
           x.byteLength() == y.byteLength() && x.contentHash() == y.contentHash() && *x.metadata() == *y.metadata() &&
           *x.accessData() == *y.accessData();
  });
}

bool sameTimelines(const std::vector<TimelineSummary>& a, const std::vector<TimelineSummary>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TimelineSummary& x, const TimelineSummary& y) {
    return x.id == y.id && x.name == y.name && x.revision == y.revision && x.pinned == y.pinned;
  });
}

// Owns the workspace until its close has ended, since the run that held it may be gone by then.
// `closed` completes after a failure too; otherwise the next build would wait for ever in
// loadBody.
async::Task<void> closeQuietly(std::shared_ptr<ProjectWorkspace> workspace, async::Completer<> closed) {
  try {
    auto closing = workspace->close();
    co_await closing;
  } catch (...) {
    AppDiagnostics::failure("project", "close", std::current_exception());
  }
  closed.complete();
}

// The recent list after opening `entry`: a listed project keeps its place, a new one goes first;
// no other entry keeps its id or path; at most the limit.
std::vector<RecentProject> listedFirst(const std::vector<RecentProject>& recent, const RecentProject& entry) {
  const auto matches = [&](const RecentProject& p) { return p.id == entry.id || p.path == entry.path; };
  std::vector<RecentProject> next;
  const auto found = std::find_if(recent.begin(), recent.end(), matches);
  if (found == recent.end()) next.push_back(entry);
  // With [A, B, C], opening B renews B in its place, and opening D gives [D, A, B, C]. If the
  // entry matches A by path and C by id, it takes A's place and C is dropped.
  for (auto it = recent.begin(); it != recent.end(); ++it) {
    if (it == found) {
      next.push_back(entry);
    } else if (!matches(*it)) {
      next.push_back(*it);
    }
  }
  if (next.size() > Projects::kRecentLimit) next.resize(Projects::kRecentLimit);
  return next;
}

// The name becomes one part of a path, so separators are refused, as are an empty name, the two
// dot names and control bytes.
bool invalidProjectName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return true;
  return std::any_of(name.begin(), name.end(), [](char c) {
    // As a signed char the first UTF-8 byte of é, 0xC3, would be -61 and pass for a control byte;
    // unsigned it is 195.
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte <= 0x1F;
  });
}

}  // namespace

namespace projects_detail {

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank text ends here, before a length is reckoned from a position that does not exist. The
  // text "  Demo " gives first 2, last 5 and a length of 4.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace projects_detail

// The open timeline is compared as a pointer, not by content: a freshly built document counts as a
// change even if it equals the old one.
bool operator==(const ProjectState& a, const ProjectState& b) {
  return a.recent == b.recent && a.activeProject == b.activeProject && sameTimelines(a.timelines, b.timelines) &&
         sameAssets(a.assets, b.assets) && a.timeline == b.timeline && a.projectBusy == b.projectBusy &&
         a.openingTimelineId == b.openingTimelineId && a.creatingTimeline == b.creatingTimeline && a.error == b.error;
}

const providers::NotifierProvider<Projects> projectsProvider("projectsProvider");

// ---- Loading ------------------------------------------------------------------------------------

bool Projects::alive(const std::shared_ptr<Run>& run) noexcept { return run && run->token.alive(); }

// While build runs, a value goes into settledInBuild_ for build to return, and not into setState.
// Loading can get that far inside build if nothing it needs makes it wait.
void Projects::publish(Value value) {
  if (building_) {
    settledInBuild_ = std::move(value);
    return;
  }
  setState(std::move(value));
}

// Changes a copy and publishes it whole, so listeners see all parts of one change together. The
// state must already hold a value, which is why callers wait for the load or test current() first.
// ProjectState's own `error` stays unless `change` touches it.
void Projects::update(const std::function<void(ProjectState&)>& change) {
  ProjectState next = *state().value;
  change(next);
  publish(Value{std::move(next), nullptr, false});
}

// Null until the first load has published, and after a failed one. The pointer leads into the
// state, so it has to be fetched again after an update or a wait.
const ProjectState* Projects::current() const {
  const Value& value = state();
  return value.value ? &*value.value : nullptr;
}

// Each build gets a Run of its own, which carries the token, the workspace and the load's future.
// Coroutines keep the Run they began with and test it after waits, so work of an earlier build
// does not write into a later one.
Projects::Value Projects::build(providers::Ref& ref) {
  container_ = &ref.container();
  auto run = std::make_shared<Run>();
  run->token = ref.token();
  run_ = run;
  workspace_.reset();
  async::Completer<> loaded;
  run->loaded = loaded.future();
  ref.onDispose([this, run] {
    // The listener goes first, so no asset change is handled while the workspace closes.
    run->assetChanges.cancel();
    if (!run->workspace) return;
    async::Completer<> closed;
    // The next build's load waits on this future before it makes its own workspace.
    previousClose_ = closed.future();
    closeQuietly(run->workspace, std::move(closed)).detach();
  });
  settledInBuild_.reset();
  building_ = true;
  loadBody(run, container_, std::move(loaded)).detach();
  building_ = false;
  return settledInBuild_ ? *settledInBuild_ : Value{};
}

// Loads in a fixed order: language, resource location, the end of the earlier workspace's close,
// the new workspace, the recent list. A run found dead after a wait stops without publishing.
// Language, resource location and recent list may fail without failing the load; another failure
// ends in the outer handler, which publishes it and fails `loaded`.
async::Task<void> Projects::loadBody(std::shared_ptr<Run> run, providers::ProviderContainer* container,
                                     async::Completer<> loaded) {
  try {
    // The language only names the texts; a failure to load it is recorded and passed over.
    try {
      auto language = container->notifier(settings::languageSettingsProvider).loaded();
      (void)co_await language;
    } catch (...) {
      AppDiagnostics::failure("project", "loadLanguage", std::current_exception());
    }
    if (!alive(run)) co_return;
    std::optional<std::string> resources;
    try {
      auto loading = container->read(persistence::resourceLocationSettingsRepositoryProvider)->load();
      resources = co_await std::move(loading);
    } catch (...) {
      AppDiagnostics::failure("project", "loadResourceLocation", std::current_exception());
    }
    if (!alive(run)) co_return;
    auto previousClose = previousClose_;
    co_await previousClose;
    if (!alive(run)) co_return;
    ui_engine::BinaryMessenger* messenger = container->read(integrations::runtime::runtimeMessengerProvider);
    if (messenger == nullptr) throw std::logic_error("No messenger serves the runtime channel");
    run->workspace = std::make_shared<ProjectWorkspace>(ProjectWorkspaceOptions{
        .executor = container->executor(),
        .messenger = *messenger,
        .names = creationNames(std::nullopt),
        .registry = container->read(backgroundTaskRegistryProvider),
        .configuration = integrations::runtime::ProcessingConfiguration::configured(
            container->executor(), [](const native_bridge::DiagnosticEvent& e) { AppDiagnostics::report(e); },
            resources)});
    workspace_ = run->workspace;
    run->assetChanges = run->workspace->assetChanges().listen([this, run](const ProjectAssetsChanged& change) {
      if (!alive(run)) return;
      const ProjectState* state = current();
      if (state == nullptr || !state->activeProject || state->activeProject->id != change.projectId) return;
      update([&](ProjectState& s) { s.assets = change.assets; });
    });
    ProjectState initial;
    try {
      auto listing = loadRecent(run);
      initial.recent = co_await std::move(listing);
    } catch (...) {
      AppDiagnostics::failure("project", "loadRecentProjects", std::current_exception());
      initial = ProjectState{};
      initial.error = AppFailure(AppErrorCode::loadRecentProjectsFailed);
    }
    if (!alive(run)) co_return;
    publish(Value{std::move(initial), nullptr, false});
    // Completed after the publish, because those who wait on `loaded` then read current() without
    // a null test.
    loaded.complete();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (alive(run)) publish(Value{std::nullopt, failure, false});
    loaded.fail(failure);
  }
}

async::Task<std::vector<RecentProject>> Projects::loadRecent(std::shared_ptr<Run> run) {
  auto loading = container_->read(recentProjectsProvider)->load();
  std::vector<RecentProject> stored = co_await std::move(loading);
  if (!alive(run)) co_return stored;
  const std::shared_ptr<const ProjectLocator> locator = container_->read(projectLocatorProvider);
  // Every entry is located at once.
  std::vector<async::SharedFuture<ProjectLocation>> located;
  located.reserve(stored.size());
  for (const RecentProject& project : stored)
    located.push_back(async::SharedFuture<ProjectLocation>::from(locator->locate(project)));
  std::vector<RecentProject> recent;
  recent.reserve(stored.size());
  // Awaited in the stored order, so the list keeps it however the lookups finish. One failed
  // lookup fails the whole list, which loadBody turns into an empty one with an error.
  for (const auto& location : located) recent.push_back((co_await location).project());
  co_return recent;
}

TimelineCreationNames Projects::creationNames(const std::optional<std::string>& initialName) const {
  const providers::AsyncValue<settings::AppLanguage>& language = container_->read(settings::languageSettingsProvider);
  std::optional<settings::AppLanguage> chosen;
  if (!language.hasError() && language.value) chosen = *language.value;
  const l10n::AppLocalizations& texts = l10n::lookupAppLocalizations(settings::effectiveAppLocale(chosen));
  return {.initialTimelineName = initialName ? *initialName : texts.defaultTimelineName(1).toStdString(),
          .primarySequenceName = texts.primarySequence().toStdString(),
          .primaryStorylineName = texts.primaryStoryline().toStdString()};
}

async::Task<ProjectState> Projects::loadedState() {
  // The run is held across the wait, so a rebuild in the meantime ends in the exception below and
  // not in the state of another build. A failed load is rethrown to the caller.
  const std::shared_ptr<Run> run = run_;
  if (!run) throw std::logic_error("The projects are not built");
  auto loaded = run->loaded;
  co_await loaded;
  if (!alive(run)) throw providers::ProviderException("The projects were disposed");
  co_return *current();
}

async::Task<void> Projects::closeWorkspace() {
  const std::shared_ptr<Run> run = run_;
  if (!run || !run->workspace) co_return;
  auto closing = run->workspace->close();
  co_await closing;
}

// ---- The operation gate --------------------------------------------------------------------------

async::Task<bool> Projects::perform(std::function<async::Task<void>(std::shared_ptr<Run>)> action) {
  // Lets one project operation run at a time and brackets it with the busy flag. True means that
  // the action ended without failing or being overtaken. A refusal, because the load failed, the
  // run died or another operation is busy, gives false and sets no error.
  const std::shared_ptr<Run> run = run_;
  if (!run) co_return false;
  try {
    auto loaded = run->loaded;
    co_await loaded;
  } catch (...) {
    co_return false;  // a failed build never loads
  }
  // No wait lies between this test and the update that sets the flag, so a second call that
  // resumes later finds it set.
  if (!alive(run) || current()->projectBusy) co_return false;
  // A rememberTimeline that carries an earlier count no longer matches and stores nothing.
  ++run->navigation;
  update([](ProjectState& s) {
    s.projectBusy = true;
    s.openingTimelineId.reset();
    s.error.reset();
  });
  std::exception_ptr failure;
  bool superseded = false;
  try {
    // The closure must outlive the task, because lambda coroutines such as the one in
    // closeActiveProject read their captures from it. As a parameter, `action` lives in this frame
    // until the wait is over.
    auto acting = action(run);
    co_await std::move(acting);
  } catch (const ProjectOpenSuperseded&) {
    // An overtaken open is no failure: nothing is recorded or shown, and the caller just gets
    // false.
    superseded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) AppDiagnostics::failure("project", "operation", failure);
  if (!alive(run)) co_return false;
  // The flag falls on success and failure alike. An error set by an action that ended normally,
  // such as a recent list that could not be saved, stays, and the result is still true.
  update([&](ProjectState& s) {
    if (failure) s.error = errors::projectFailureFromError(failure);
    s.projectBusy = false;
  });
  co_return !failure && !superseded;
}

// ---- Opening ---------------------------------------------------------------------------------------

async::Task<bool> Projects::open(std::string path, ProjectOpenRequest request) {
  auto performing = perform([this, path = std::move(path), request = std::move(request)](std::shared_ptr<Run> run) {
    return openAction(std::move(run), path, request);
  });
  co_return co_await std::move(performing);
}

async::Task<void> Projects::openAction(std::shared_ptr<Run> run, std::string path, ProjectOpenRequest request) {
  // A copy, because the state can be replaced during the waits and a restoration needs the project
  // and timeline shown before.
  const ProjectState before = *current();
  bool committed = false;
  std::exception_ptr failure;
  try {
    auto steps = openSteps(run, path, request, committed);
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!alive(run) || (request.isCurrent && !request.isCurrent())) {
    // Whatever went wrong in an open that is no longer wanted counts as overtaken, so perform
    // shows no error for it.
    failure = std::make_exception_ptr(ProjectOpenSuperseded());
  }
  // Restores only if the state still shows the old project while the workspace has left it. After
  // the commit the new project is on show and stays, even if a later step fails.
  if (!committed && alive(run) && before.activeProject) {
    const std::optional<project::ProjectInfo> active = run->workspace->activeProject();
    if (!active || active->id != before.activeProject->id) {
      try {
        auto restoring = restorePrevious(run, *before.activeProject, before.timeline);
        co_await std::move(restoring);
      } catch (...) {
        // Takes the place of the first failure, so that perform reports the failed restoration
        // even after an overtaken open.
        failure = std::current_exception();
      }
    }
  }
  std::rethrow_exception(failure);
}

// Gathers the new project piece by piece and publishes it in a single update, so a failure before
// that leaves the state on the old project. `check` throws once the run is dead or the request
// overtaken, which ends the open before its next step.
async::Task<void> Projects::openSteps(std::shared_ptr<Run> run, const std::string& path,
                                      const ProjectOpenRequest& request, bool& committed) {
  const auto check = [&] {
    if (!alive(run) || (request.isCurrent && !request.isCurrent())) throw ProjectOpenSuperseded();
  };
  check();
  const std::shared_ptr<ProjectWorkspace> workspace = run->workspace;
  auto opening = workspace->open(
      path, request.expectedId,
      {.name = request.name,
       .creationNames = creationNames(request.initialTimelineName),
       .isCurrent = [run, isCurrent = request.isCurrent] { return alive(run) && (!isCurrent || isCurrent()); }});
  std::vector<TimelineSummary> timelines = co_await std::move(opening);
  check();
  const project::ProjectInfo info = *workspace->activeProject();
  auto listing = workspace->listAssets(info.id);
  std::vector<AssetDocument> assets = co_await std::move(listing);
  check();
  const RecentProject entry{info.id, info.name, workspace->activeProjectDirectory()->string(),
                            ProjectAvailability::available};
  std::vector<RecentProject> recent = listedFirst(current()->recent, entry);

  std::optional<TimelineDocument> document;
  if (!timelines.empty()) {
    std::optional<std::string> target = request.timelineId;
    if (!target) {
      try {
        auto last = container_->read(recentProjectsProvider)->lastTimeline(info.id);
        target = co_await std::move(last);
      } catch (...) {
        target.reset();  // the first timeline is shown instead
      }
      check();
    }
    auto chosen = std::find_if(timelines.begin(), timelines.end(),
                               [&](const TimelineSummary& t) { return target && t.id == *target; });
    if (chosen == timelines.end()) {
      // A timeline named in the request must exist, a remembered one need not. With t1 and t2
      // present, a remembered t9 shows t1, while a requested t9 ends the open.
      if (request.timelineId) fail(AppErrorCode::timelineMissing);
      chosen = timelines.begin();
    }
    auto loading = workspace->loadTimeline(info.id, chosen->id);
    document = co_await std::move(loading);
  }
  check();
  if (document) {
    auto preparing = prepareTimeline(run, info.id, *document);
    (void)co_await std::move(preparing);
  }
  auto viewSettings = container_->notifier(projectViewSettingsProvider(info.id)).loaded();
  (void)co_await viewSettings;
  check();
  auto retaining = retainPreviews(run, info.id);
  co_await std::move(retaining);
  check();

  update([&](ProjectState& s) {
    s.activeProject = entry;
    s.recent = recent;
    s.timelines = std::move(timelines);
    s.assets = std::move(assets);
    s.timeline = document ? std::make_shared<const TimelineDocument>(*document) : nullptr;
  });
  committed = true;
  if (document) {
    auto remembering = rememberTimeline(run, info.id, document->id(), std::nullopt);
    co_await std::move(remembering);
  }
  try {
    auto storing = container_->read(recentProjectsProvider)->save(recent);
    co_await std::move(storing);
  } catch (...) {
    // The project stays open; the error only tells that the stored list is behind.
    if (alive(run)) update([](ProjectState& s) { s.error = AppFailure(AppErrorCode::recentProjectSaveFailed); });
  }
}

// Brings the workspace back to the earlier project. The state is not updated: nothing of the new
// project was published, so it still shows the old one.
async::Task<void> Projects::restorePrevious(std::shared_ptr<Run> run, RecentProject previous,
                                            std::shared_ptr<const TimelineDocument> previousTimeline) {
  auto opening = run->workspace->open(previous.path, previous.id);
  (void)co_await std::move(opening);
  if (previousTimeline) {
    auto preparing = prepareTimeline(run, previous.id, *previousTimeline);
    (void)co_await std::move(preparing);
  }
  auto retaining = retainPreviews(run, previous.id);
  co_await std::move(retaining);
}

async::Task<std::shared_ptr<EditorTimelineSession>> Projects::prepareTimeline(std::shared_ptr<Run> run,
                                                                              std::string projectId,
                                                                              TimelineDocument document) {
  const std::string timelineId = document.id();
  auto opening = run->workspace->openTimelineSession(projectId, std::move(document));
  std::shared_ptr<EditorTimelineSession> session = co_await std::move(opening);
  // A session that is already prepared is not prepared again. The run is tested first, since the
  // repository is read from the container.
  if (!TimelineViewStateBinding::isPrepared(*session) && alive(run)) {
    auto preparing = TimelineViewStateBinding::prepare(
        std::move(projectId), container_->read(persistence::timelineViewSettingsRepositoryProvider), session,
        timelineId);
    co_await preparing;
  }
  co_return session;
}

// Stores run one after another: each call puts its own future at the tail and waits for the one it
// replaced. If t2 is already on show when the turn of t1 comes, t1 is not stored. Without a
// generation the navigation count is not compared, as in openSteps, which remembers within its own
// operation.
async::Task<void> Projects::rememberTimeline(std::shared_ptr<Run> run, std::string projectId, std::string timelineId,
                                             std::optional<std::uint64_t> generation) {
  async::Completer<> done;
  async::SharedFuture<> previous = std::exchange(run->rememberTail, done.future());
  const auto stillCurrent = [&] {
    if (!alive(run)) return false;
    const ProjectState& s = *current();
    return s.activeProject && s.activeProject->id == projectId && s.timeline && s.timeline->id() == timelineId &&
           !s.openingTimelineId && (!generation || run->navigation == *generation);
  };
  try {
    co_await previous;
  } catch (...) {
    // A failed store before does not hold this one back.
  }
  if (stillCurrent()) {
    try {
      auto storing = container_->read(recentProjectsProvider)->rememberTimeline(projectId, timelineId);
      co_await std::move(storing);
    } catch (...) {
      if (stillCurrent()) update([](ProjectState& s) { s.error = AppFailure(AppErrorCode::lastProjectSaveFailed); });
    }
  }
  // Completed whether the store succeeded, failed or was skipped; the next call in the line would
  // otherwise wait for ever.
  done.complete();
}

// Saves before it publishes, so a failed save leaves the list on show as it was and reaches
// perform as the operation's failure.
async::Task<void> Projects::storeRecent(std::shared_ptr<Run> run, std::vector<RecentProject> recent) {
  auto storing = container_->read(recentProjectsProvider)->save(recent);
  co_await std::move(storing);
  if (alive(run)) update([&](ProjectState& s) { s.recent = std::move(recent); });
}

// ---- Creating ------------------------------------------------------------------------------------

async::Task<bool> Projects::createProject(std::string name, std::optional<std::string> initialTimelineName) {
  const std::shared_ptr<Run> run = run_;
  const std::string clean = projects_detail::trimmed(name);
  std::optional<AppFailure> refusal;
  std::string location;
  // Name and location are checked outside the gate and lead to at most one refusal; only the open
  // at the end goes through perform.
  if (invalidProjectName(clean)) {
    refusal = AppFailure(AppErrorCode::projectNameInvalid);
  } else {
    try {
      auto loading = container_->read(persistence::projectLocationSettingsRepositoryProvider)->load();
      location = projects_detail::trimmed((co_await std::move(loading)).value_or(""));
      if (location.empty()) refusal = AppFailure(AppErrorCode::chooseProjectLocation);
    } catch (const persistence::ProjectLocationUnavailableException&) {
      refusal = AppFailure(AppErrorCode::projectLocationDefaultUnavailable);
    }
  }
  if (!refusal) {
    std::exception_ptr badState;
    try {
      auto preparing = container_->read(projectLocationDirectoryProvider)->prepare(location);
      co_await std::move(preparing);
    } catch (const AppException&) {
      badState = std::current_exception();
    } catch (const timeline::StateFailure&) {
      badState = std::current_exception();
    }
    if (badState) refusal = errors::projectFailureFromError(badState);
  }
  if (refusal) {
    try {
      // The refusal can be shown only once the load has published a state to put it in.
      auto loaded = run->loaded;
      co_await loaded;
    } catch (...) {
      co_return false;
    }
    if (alive(run)) update([&](ProjectState& s) { s.error = refusal; });
    co_return false;
  }
  // With the location /data/films and the name " Demo " this opens /data/films/Demo.velmor under
  // the name Demo.
  auto opening = open((fs::path(location) / (clean + ".velmor")).string(),
                      {.name = clean, .initialTimelineName = std::move(initialTimelineName)});
  co_return co_await std::move(opening);
}

// An empty answer means only that no clash was found; it is also given without a usable location
// or when the disk cannot be asked. Location and name are trimmed as in createProject, so both
// arrive at the same path.
async::Task<std::optional<AppFailure>> Projects::validateNewProjectName(std::string name) {
  std::optional<std::string> location;
  try {
    auto loading = container_->read(persistence::projectLocationSettingsRepositoryProvider)->load();
    location = co_await std::move(loading);
  } catch (const persistence::ProjectLocationUnavailableException&) {
    co_return std::nullopt;
  }
  if (!location || projects_detail::trimmed(*location).empty()) co_return std::nullopt;
  std::error_code error;
  const fs::path target = fs::path(projects_detail::trimmed(*location)) / (projects_detail::trimmed(name) + ".velmor");
  // Does not follow links, so a link with that name counts as taken even if its target is gone.
  const fs::file_status status = fs::symlink_status(target, error);
  if (!error && fs::exists(status)) co_return AppFailure(AppErrorCode::projectAlreadyExists);
  co_return std::nullopt;
}

// ---- Closing, renaming, the recent list ------------------------------------------------------------

async::Task<bool> Projects::closeActiveProject() {
  auto performing = perform([this](std::shared_ptr<Run> run) -> async::Task<void> {
    // The state is cleared after the workspace has let the project go; if that fails, the project
    // stays on show.
    auto deactivating = run->workspace->deactivateProject();
    co_await std::move(deactivating);
    if (!alive(run)) co_return;
    update([](ProjectState& s) {
      s.activeProject.reset();
      s.timeline.reset();
      s.timelines.clear();
      s.assets.clear();
    });
  });
  co_return co_await std::move(performing);
}

async::Task<bool> Projects::renameProject(RecentProject project, std::string name) {
  auto performing = perform([this, project = std::move(project),
                             name = projects_detail::trimmed(name)](std::shared_ptr<Run> run) -> async::Task<void> {
    auto renaming = run->workspace->renameProject(project, name);
    co_await std::move(renaming);
    if (!alive(run)) co_return;
    std::vector<RecentProject> recent = current()->recent;
    for (RecentProject& entry : recent) {
      if (entry.id == project.id) entry.name = name;
    }
    // Published before the save: if that fails, the new name stays on show, as the workspace has
    // already renamed the project, and perform sets the error.
    update([&](ProjectState& s) {
      s.recent = recent;
      if (s.activeProject && s.activeProject->id == project.id) s.activeProject->name = name;
    });
    auto storing = container_->read(recentProjectsProvider)->save(recent);
    co_await std::move(storing);
  });
  co_return co_await std::move(performing);
}

// Takes the entry off the list and leaves an open project open. An unknown id changes nothing, but
// the list is still saved.
async::Task<bool> Projects::removeRecentProject(std::string projectId) {
  auto performing = perform([this, projectId = std::move(projectId)](std::shared_ptr<Run> run) {
    std::vector<RecentProject> recent = current()->recent;
    std::erase_if(recent, [&](const RecentProject& p) { return p.id == projectId; });
    return storeRecent(std::move(run), std::move(recent));
  });
  co_return co_await std::move(performing);
}

async::Task<bool> Projects::restoreRecentProject(RecentProject project, std::size_t index) {
  auto performing = perform([this, project = std::move(project), index](std::shared_ptr<Run> run) -> async::Task<void> {
    std::vector<RecentProject> recent = current()->recent;
    if (std::any_of(recent.begin(), recent.end(), [&](const RecentProject& p) { return p.id == project.id; })) {
      co_return;
    }
    // The index may lie past the end of the list: with 3 entries, index 7 becomes 3 and the
    // project goes last.
    recent.insert(recent.begin() + static_cast<std::ptrdiff_t>(std::min(index, recent.size())), project);
    auto storing = storeRecent(std::move(run), std::move(recent));
    co_await std::move(storing);
  });
  co_return co_await std::move(performing);
}

}  // namespace velmor::workspace
