// The projects notifier inside the active project: timeline switches and their generations,
// timeline creation, rename, pin and delete, the sessions for views and tools, the asset
// operations and the quit preparation.
#include <algorithm>
#include <set>

#include <QtCore/QString>
#include <QtCore/QUrl>

#include "projects_internal.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor/l10n/app_localizations.hpp>
#include <velmor/settings/app_language.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor/workspace/timeline_view_state.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_editor/session/media_commands.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::workspace {

using diagnostics::AppDiagnostics;
using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;

namespace {

// Runs detached from openTimeline, so it takes the run and the future by value and keeps both
// alive by itself.
async::Task<bool> clearPendingAfter(std::shared_ptr<Projects::Run> run, std::uint64_t serial,
                                    async::SharedFuture<bool> result) {
  // A failure is dropped here because openTimeline awaits the same shared future and passes it on
  // to its caller.
  try {
    (void)co_await result;
  } catch (...) {}
  // The serial guards a newer entry. If timeline A is opened with serial 1 and B then replaces it
  // with serial 2, the end of A finds 2 and leaves B's entry in place.
  if (run->pendingOpen && run->pendingOpen->serial == serial) run->pendingOpen.reset();
  co_return true;
}

bool hasTimeline(const ProjectState& state, const std::string& timelineId) {
  return std::any_of(state.timelines.begin(), state.timelines.end(),
                     [&](const TimelineSummary& t) { return t.id == timelineId; });
}

// Throws a channel error with a code instead of an AppFailure. prepareToQuit uses it for both of
// its refusals, so a caller can tell them apart by code.
[[noreturn]] void platformFailure(std::string code, std::string message) {
  throw ui_engine::ChannelException(ui_engine::ChannelError{std::move(code), std::move(message), {}, std::nullopt});
}

}  // namespace

// ---- Switching ------------------------------------------------------------------------------------

async::Task<bool> Projects::openTimeline(std::string projectId, std::string timelineId) {
  const std::shared_ptr<Run> run = run_;
  if (!run) co_return false;
  // A repeated request joins the running one instead of starting a second load. Matching ids are
  // not enough: the state must still show this timeline as opening, since the entry can outlast a
  // navigation that was superseded.
  if (run->pendingOpen && run->pendingOpen->projectId == projectId && run->pendingOpen->timelineId == timelineId &&
      alive(run) && current() != nullptr && current()->openingTimelineId == timelineId) {
    // The future is copied first because clearPendingAfter may reset pendingOpen while this caller
    // waits.
    auto joined = run->pendingOpen->result;
    co_return co_await joined;
  }
  const std::uint64_t serial = ++run->pendingSerial;
  // The ids are passed by copy, as they are still needed for the pending entry below.
  auto result = async::SharedFuture<bool>::from(navigate(run, projectId, timelineId));
  // A navigation that has already finished, such as a refused one, leaves nothing to join, so no
  // entry is made for it.
  if (!result.isCompleted()) {
    run->pendingOpen = Run::PendingOpen{std::move(projectId), std::move(timelineId), result, serial};
    clearPendingAfter(run, serial, result).detach();
  }
  co_return co_await result;
}

async::Task<bool> Projects::navigate(std::shared_ptr<Run> run, std::string projectId, std::string timelineId) {
  try {
    auto loaded = run->loaded;
    co_await loaded;
  } catch (...) {
    // A failed build answers false like a refused request; its error is not thrown from here.
    co_return false;
  }
  // The run can end while its first load is awaited, so it is tested before the state is read.
  if (!alive(run)) co_return false;
  {
    // This reference lives in its own block, so it cannot be used after the updates and
    // suspensions that follow.
    const ProjectState& s = *current();
    if (s.projectBusy || s.creatingTimeline || !s.activeProject || s.activeProject->id != projectId ||
        !hasTimeline(s, timelineId)) {
      co_return false;
    }
    // The shown timeline needs no work unless another one is opening. With A shown and B opening,
    // a request for A goes on, raises the number and so calls off the switch to B.
    if (s.timeline && s.timeline->id() == timelineId && !s.openingTimelineId) co_return true;
  }
  // Taking a new number supersedes earlier navigations. If A loads under 1 and B starts under 2, A
  // finds 2 after its load and returns false without touching the state.
  const std::uint64_t generation = ++run->navigation;
  const std::shared_ptr<ProjectWorkspace> workspace = run->workspace;
  const std::optional<TimelineDocument> cachedDocument = workspace->cachedTimelineDocument(projectId, timelineId);
  const std::shared_ptr<EditorTimelineSession> cachedSession = workspace->cachedTimelineSession(projectId, timelineId);
  // The switch is immediate only if the document, the session and the session's view state are all
  // at hand. There is no suspension between the new number and the update, so openingTimelineId is
  // not set on this path.
  if (cachedDocument && cachedSession && TimelineViewStateBinding::isPrepared(*cachedSession)) {
    update([&](ProjectState& s) {
      s.timeline = std::make_shared<const TimelineDocument>(*cachedDocument);
      // Clears the mark of a slower navigation that this one has just superseded, as that one will
      // no longer clear it itself.
      s.openingTimelineId.reset();
      s.error.reset();
    });
    auto remembering = rememberTimeline(run, projectId, timelineId, generation);
    co_await std::move(remembering);
    co_return true;
  }
  update([&](ProjectState& s) {
    s.openingTimelineId = timelineId;
    s.error.reset();
  });
  // Evaluated anew after each suspension, because the run, the number or the active project may
  // have changed meanwhile. The run is tested first, so the state is read only while it is alive.
  const auto stillCurrent = [&] {
    return alive(run) && run->navigation == generation && current()->activeProject &&
           current()->activeProject->id == projectId;
  };
  std::exception_ptr failure;
  try {
    auto loading = workspace->loadTimeline(projectId, timelineId);
    TimelineDocument document = co_await std::move(loading);
    if (!stillCurrent()) co_return false;
    // The timeline is prepared before it is published, so the previous one stays shown until the
    // new one is ready.
    auto preparing = prepareTimeline(run, projectId, document);
    (void)co_await std::move(preparing);
    if (!stillCurrent()) co_return false;
    update([&](ProjectState& s) {
      s.timeline = std::make_shared<const TimelineDocument>(std::move(document));
      s.openingTimelineId.reset();
    });
    // The id is stored only after the switch has been published, with the number that identifies
    // this navigation.
    auto remembering = rememberTimeline(run, projectId, timelineId, generation);
    co_await std::move(remembering);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A superseded navigation reports no error and leaves openingTimelineId alone, since both now
  // belong to the newer one.
  if (stillCurrent()) {
    update([&](ProjectState& s) {
      s.openingTimelineId.reset();
      s.error = errors::projectFailureFromError(failure);
    });
  }
  co_return false;
}

// ---- Creating, renaming, pinning, deleting ----------------------------------------------------------

std::string Projects::nextUntitledTimelineName(const std::vector<TimelineSummary>& timelines) const {
  // A language setting that failed or has no value yet leaves the choice empty, and
  // effectiveAppLocale then decides without it.
  const providers::AsyncValue<settings::AppLanguage>& language = container_->read(settings::languageSettingsProvider);
  std::optional<settings::AppLanguage> chosen;
  if (!language.hasError() && language.value) chosen = *language.value;
  const std::string base =
      l10n::lookupAppLocalizations(settings::effectiveAppLocale(chosen)).untitledTimeline().toStdString();
  std::set<std::string> names;
  for (const TimelineSummary& t : timelines) names.insert(t.name);
  if (!names.contains(base)) return base;
  // Takes the lowest free number from 2 up, so gaps are filled. With a base of "Untitled" and the
  // names "Untitled" and "Untitled (3)" the result is "Untitled (2)". The loop ends because the
  // set of names is finite.
  for (std::size_t number = 2;; ++number) {
    std::string candidate = base + " (" + std::to_string(number) + ")";
    if (!names.contains(candidate)) return candidate;
  }
}

// Checks and claims the creation, then leaves the work to createTimelineBody, which releases the
// claim. A refusal returns false without setting an error.
async::Task<bool> Projects::createTimeline(std::string name) {
  const std::shared_ptr<Run> run = run_;
  if (!run) co_return false;
  try {
    auto loaded = run->loaded;
    co_await loaded;
  } catch (...) {
    co_return false;
  }
  if (!alive(run)) co_return false;
  const ProjectState& s = *current();
  // A project at kTimelineLimit is full: the comparison refuses the creation that would exceed the
  // limit.
  if (s.projectBusy || s.creatingTimeline || s.openingTimelineId || !s.activeProject ||
      s.timelines.size() >= kTimelineLimit) {
    co_return false;
  }
  // No suspension lies between the check and this flag, so a second call arriving during the
  // creation sees it and is refused. navigate tests the same flag.
  update([](ProjectState& next) {
    next.creatingTimeline = true;
    next.error.reset();
  });
  auto creating = createTimelineBody(run, std::move(name));
  co_return co_await std::move(creating);
}

// Needs an active project, which createTimeline has just checked, and reads its id before the
// first suspension. While the run is alive, both the success and the failure path clear
// creatingTimeline.
async::Task<bool> Projects::createTimelineBody(std::shared_ptr<Run> run, std::string name) {
  const std::string projectId = current()->activeProject->id;
  std::exception_ptr failure;
  try {
    std::string clean = projects_detail::trimmed(name);
    // A name of white space only is trimmed to nothing and replaced by a numbered untitled name.
    if (clean.empty()) clean = nextUntitledTimelineName(current()->timelines);
    auto creating = run->workspace->createPreparedTimeline(clean, creationNames(clean));
    PreparedTimeline prepared = co_await std::move(creating);
    auto preparing = prepareTimeline(run, projectId, prepared.document);
    (void)co_await std::move(preparing);
    // The workspace has created the timeline by now, so the answer is true even though there is no
    // state left to show it in.
    if (!alive(run)) co_return true;
    // The id is copied out because the update moves the document away and the id is needed
    // afterwards.
    const std::string timelineId = prepared.document.id();
    update([&](ProjectState& s) {
      s.timeline = std::make_shared<const TimelineDocument>(std::move(prepared.document));
      // An empty list from the workspace is not taken over; the known timelines stay.
      if (!prepared.timelines.empty()) s.timelines = std::move(prepared.timelines);
      s.creatingTimeline = false;
    });
    auto remembering = rememberTimeline(run, projectId, timelineId, std::nullopt);
    co_await std::move(remembering);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Clearing the flag on failure matters as much as on success: left set, it would block further
  // creations and navigations.
  if (alive(run)) {
    update([&](ProjectState& s) {
      s.creatingTimeline = false;
      s.error = errors::projectFailureFromError(failure);
    });
  }
  co_return false;
}

// Takes the project as an argument, so the rename need not concern the active one. The state
// changes only if that project is active once the workspace has finished.
async::Task<bool> Projects::renameTimeline(RecentProject project, std::string timelineId, std::string name) {
  auto performing = perform([this, project = std::move(project), timelineId = std::move(timelineId),
                             name = projects_detail::trimmed(name)](std::shared_ptr<Run> run) -> async::Task<void> {
    auto renaming = run->workspace->renameTimeline(project, timelineId, name);
    co_await std::move(renaming);
    if (!alive(run) || !current()->activeProject || current()->activeProject->id != project.id) co_return;
    update([&](ProjectState& s) {
      for (TimelineSummary& summary : s.timelines) {
        if (summary.id == timelineId) summary.name = name;
      }
      if (s.timeline && s.timeline->id() == timelineId) {
        // The shown document is immutable and shared, so a renamed copy replaces it and holders of
        // the old pointer keep the old name. Payloads, settings and revision are carried over
        // unchanged; only the name differs.
        const TimelineDocument& open = *s.timeline;
        s.timeline = std::make_shared<const TimelineDocument>(
            open.id(), name, open.sequences(), open.defaultSequenceId(),
            project::TimelineDocumentOptions{
                .payloads = open.payloads(), .settings = open.settings().value(), .revision = open.revision()});
      }
    });
  });
  co_return co_await std::move(performing);
}

async::Task<bool> Projects::setTimelinePinned(std::string timelineId, bool pinned) {
  auto performing =
      perform([this, timelineId = std::move(timelineId), pinned](std::shared_ptr<Run> run) -> async::Task<void> {
        if (!current()->activeProject) fail(AppErrorCode::openProjectFirst);
        // Copied because the state may change during the wait. The copy's id is compared
        // afterwards, so one project's list cannot end up in another.
        const RecentProject active = *current()->activeProject;
        auto pinning = run->workspace->setTimelinePinned(active, timelineId, pinned);
        std::vector<TimelineSummary> timelines = co_await std::move(pinning);
        if (!alive(run) || !current()->activeProject || current()->activeProject->id != active.id) co_return;
        // An empty answer leaves the shown list as it is.
        if (!timelines.empty()) update([&](ProjectState& s) { s.timelines = std::move(timelines); });
      });
  co_return co_await std::move(performing);
}

async::Task<bool> Projects::deleteTimeline(std::string timelineId) {
  auto performing = perform([this, timelineId = std::move(timelineId)](std::shared_ptr<Run> run) {
    return deleteTimelineAction(std::move(run), timelineId);
  });
  co_return co_await std::move(performing);
}

// Deletes first, then picks what to show. The replacement is loaded only if the deleted timeline
// is still the shown one after the deletion.
async::Task<void> Projects::deleteTimelineAction(std::shared_ptr<Run> run, std::string timelineId) {
  const ProjectState& s = *current();
  if (!s.activeProject) fail(AppErrorCode::openProjectFirst);
  // A project keeps at least one timeline, which also guarantees that a neighbour exists for the
  // fallback below.
  if (s.timelines.size() < 2) fail(AppErrorCode::timelineRequired);
  const auto found = std::find_if(s.timelines.begin(), s.timelines.end(),
                                  [&](const TimelineSummary& t) { return t.id == timelineId; });
  if (found == s.timelines.end()) fail(AppErrorCode::timelineMissing);
  // The fallback is the timeline before the deleted one, or the second if the first goes. For A,
  // B, C, deleting C or A gives B. Id and project are copied now, since the iterator and the state
  // reference must not be used after the suspension.
  const std::string fallback = found == s.timelines.begin() ? s.timelines[1].id : std::prev(found)->id;
  const RecentProject active = *s.activeProject;
  auto deleting = run->workspace->deleteTimeline(active, timelineId);
  std::vector<TimelineSummary> remaining = co_await std::move(deleting);
  const auto sameProject = [&] {
    return alive(run) && current()->activeProject && current()->activeProject->id == active.id;
  };
  if (!sameProject()) co_return;
  // Read after the deletion and not before it, so it is the timeline shown at this moment that
  // decides.
  std::shared_ptr<const TimelineDocument> shown = current()->timeline;
  if (shown && shown->id() == timelineId) {
    auto loading = run->workspace->loadTimeline(active.id, fallback);
    TimelineDocument document = co_await std::move(loading);
    auto preparing = prepareTimeline(run, active.id, document);
    (void)co_await std::move(preparing);
    shown = std::make_shared<const TimelineDocument>(std::move(document));
  }
  // Loading and preparing the fallback suspend again, so the earlier check no longer holds.
  if (!sameProject()) co_return;
  // List and shown timeline change in one update, so observers do not see the new list paired with
  // the deleted document.
  update([&](ProjectState& next) {
    if (!remaining.empty()) next.timelines = std::move(remaining);
    next.timeline = shown;
  });
  if (shown) {
    auto remembering = rememberTimeline(run, active.id, shown->id(), std::nullopt);
    co_await std::move(remembering);
  }
}

// ---- Sessions for views and tools ----------------------------------------------------------------

async::Task<std::shared_ptr<EditorTimelineSession>> Projects::openTimelineSession(std::string projectId,
                                                                                  std::string timelineId) {
  // Works on a settled copy of the state, so the checks and the document handed to the workspace
  // come from the same moment.
  auto loading = loadedState();
  const ProjectState state = co_await std::move(loading);
  if (!state.activeProject || state.activeProject->id != projectId) fail(AppErrorCode::openMatchingProject);
  // Only the shown timeline can be opened this way; another timeline of the same project is
  // refused too.
  if (!state.timeline || state.timeline->id() != timelineId) fail(AppErrorCode::openTimelineFailed);
  auto opening = workspace_->openTimelineSession(std::move(projectId), *state.timeline);
  co_return co_await std::move(opening);
}

// Answers at once from the workspace's cache and loads nothing. A missing workspace, an ended run
// or another active project gives null instead of an error. The timeline need not be the shown
// one.
std::shared_ptr<EditorTimelineSession> Projects::cachedTimelineSession(const std::string& projectId,
                                                                       const std::string& timelineId) const {
  if (!workspace_ || !alive(run_)) return nullptr;
  const ProjectState* state = current();
  if (state == nullptr || !state->activeProject || state->activeProject->id != projectId) return nullptr;
  return workspace_->cachedTimelineSession(projectId, timelineId);
}

// Waits for the state to load but ignores its content: no match with the active project or shown
// timeline is required here, and the ids go to the workspace as given.
async::Task<WorkspaceTimelineLease> Projects::leaseTimeline(std::string projectId, std::string timelineId) {
  auto loading = loadedState();
  (void)co_await std::move(loading);
  auto leasing = workspace_->leaseTimeline(std::move(projectId), std::move(timelineId));
  co_return co_await std::move(leasing);
}

async::Task<void> Projects::retainPreviews(std::shared_ptr<Run> run, std::string projectId) {
  if (!alive(run)) co_return;
  const std::shared_ptr<PreviewControllerRegistry> registry = container_->read(previewControllerRegistryProvider);
  // The registry receives the projects the workspace still caches along with the one to retain, as
  // a set, so duplicates collapse.
  const std::vector<std::string> cached = run->workspace->cachedProjectIds();
  auto retaining = registry->retainProject(std::move(projectId), std::set<std::string>(cached.begin(), cached.end()));
  co_await std::move(retaining);
}

// ---- Assets ----------------------------------------------------------------------------------------

async::Task<bool> Projects::insertTimelineAsset(std::string assetId, std::int64_t playheadTick, std::string projectId,
                                                SequenceId sequence, std::shared_ptr<EditorTimelineSession> session) {
  auto performing = perform([this, assetId = std::move(assetId), playheadTick, projectId = std::move(projectId),
                             sequence = std::move(sequence),
                             session = std::move(session)](std::shared_ptr<Run>) -> async::Task<void> {
    // The check sits inside the action, so it judges the state at the time the insertion runs and
    // not when it was requested. The session must hold the shown timeline, or the media would go
    // into a document the user no longer sees.
    const ProjectState& s = *current();
    if (!s.activeProject || s.activeProject->id != projectId || !s.timeline || !session ||
        session->document().id() != s.timeline->id()) {
      fail(AppErrorCode::projectSwitched);
    }
    auto inserting = editor::EditorMediaCommands(*session).insertMedia(assetId, sequence, {.position = playheadTick});
    co_await std::move(inserting);
  });
  co_return co_await std::move(performing);
}

async::Task<bool> Projects::revealMediaAsset(std::string projectId, AssetDocument asset) {
  auto performing = perform([this, projectId = std::move(projectId), asset = std::move(asset)](
                                std::shared_ptr<Run> run) { return revealAction(std::move(run), projectId, asset); });
  co_return co_await std::move(performing);
}

async::Task<void> Projects::revealAction(std::shared_ptr<Run> run, std::string projectId, AssetDocument asset) {
  // The action returns just the URI, so the media reference itself does not leave withAssetMedia.
  auto resolving = run->workspace->withAssetMedia<std::string>(
      std::move(projectId), std::move(asset),
      [](native_bridge::MediaReference media) -> async::Task<std::string> { co_return media.uri(); });
  const std::string uri = co_await std::move(resolving);
  const QUrl url(QString::fromStdString(uri));
  if (!url.isLocalFile()) fail(AppErrorCode::notLocalMedia);
  const std::shared_ptr<FileManager> files = container_->read(fileManagerProvider);
  std::exception_ptr failure;
  try {
    auto revealing = async::SharedFuture<>::from(files->reveal(url.toLocalFile().toStdString()));
    // The wait is bounded by kRevealDeadline, so a file manager that does not answer cannot hold
    // up this operation without end.
    co_await async::withTimeout(container_->executor(), revealing, FileManager::kRevealDeadline);
  } catch (const AppException&) {
    // An AppException already carries its own code and passes unchanged. Other standard exceptions
    // are turned into revealMediaFailed with their text kept as detail.
    throw;
  } catch (const std::exception& e) {
    failure = std::make_exception_ptr(AppException(AppFailure(AppErrorCode::revealMediaFailed, e.what())));
  }
  if (failure) std::rethrow_exception(failure);
}

async::Task<bool> Projects::editMediaAsset(std::string projectId, std::string assetId,
                                           std::optional<std::string> name) {
  auto performing = perform([this, projectId = std::move(projectId), assetId = std::move(assetId),
                             name = std::move(name)](std::shared_ptr<Run> run) -> async::Task<void> {
    std::vector<AssetDocument> assets;
    // The presence of a name selects the operation, so an empty string still counts as a rename.
    // Without a name, nullopt goes to editCatalog.
    if (name) {
      auto renaming = run->workspace->editAsset(projectId, assetId, *name);
      assets = co_await std::move(renaming);
    } else {
      auto hiding = run->workspace->editCatalog(projectId, assetId, std::nullopt);
      (void)co_await std::move(hiding);
      // The result of editCatalog is not used as the asset list, so the list is fetched after the
      // edit and reflects it.
      auto listing = run->workspace->listAssets(projectId);
      assets = co_await std::move(listing);
    }
    // The edit stands even if the project was switched meanwhile; only the shown asset list is
    // left untouched.
    if (!alive(run) || !current()->activeProject || current()->activeProject->id != projectId) co_return;
    update([&](ProjectState& s) { s.assets = std::move(assets); });
  });
  co_return co_await std::move(performing);
}

async::Task<std::optional<MediaImportResult>> Projects::importExternalMedia(std::string projectId,
                                                                            std::vector<ExternalMediaFile> files) {
  // perform reports no more than a bool, so the import result travels through this slot, shared
  // between the action and this method.
  auto result = std::make_shared<std::optional<MediaImportResult>>();
  auto performing = perform([projectId = std::move(projectId), files = std::move(files),
                             result](std::shared_ptr<Run> run) -> async::Task<void> {
    auto importing = run->workspace->importExternalMedia(projectId, files);
    *result = co_await std::move(importing);
  });
  const bool done = co_await std::move(performing);
  // The slot is read only after a successful run; otherwise the caller gets nullopt.
  if (!done) co_return std::nullopt;
  co_return std::move(*result);
}

// ---- Quitting --------------------------------------------------------------------------------------

async::Task<void> Projects::prepareToQuit() {
  const std::shared_ptr<Run> run = run_;
  auto loading = loadedState();
  const ProjectState state = co_await std::move(loading);
  // A pending timeline switch counts as busy too, because closing the workspace would pull it away
  // from under the load.
  if (state.projectBusy || state.creatingTimeline || state.openingTimelineId || run->workspace->hasBackgroundTasks()) {
    platformFailure("workspaceBusy", "A project operation or background task is running");
  }
  // Set before closing so that navigate and createTimeline refuse new work while the workspace
  // shuts down.
  update([](ProjectState& s) { s.projectBusy = true; });
  std::exception_ptr failure;
  try {
    auto closing = run->workspace->close();
    co_await closing;
    // The flush follows the close, so diagnostics recorded while closing are covered. A failed
    // flush is treated like a failed close.
    if (auto diagnostics = AppDiagnostics::instance()) {
      auto flushing = diagnostics->store().flush();
      co_await flushing;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // On success projectBusy stays set, so no new navigation or creation starts between here and the
  // actual quit.
  if (!failure) co_return;
  AppDiagnostics::failure("project", "close", failure);
  // After a failure the application keeps running, so the flag is lifted again.
  if (alive(run)) update([](ProjectState& s) { s.projectBusy = false; });
  std::string message = "The project could not be saved";
  try {
    // Rethrown only to read its text; an exception not derived from std::exception keeps the
    // general message.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {}
  platformFailure("saveFailed", message);
}

}  // namespace velmor::workspace
