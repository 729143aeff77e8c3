#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "workspace_internal.hpp"
#include <velmor_base/json.hpp>
#include <velmor_editor/workflows/background_removal.hpp>

namespace velmor::workspace {

using errors::AppErrorCode;
using project::ProjectFile;

namespace {

namespace fs = std::filesystem;

// The session's events go where the workspace's go, carrying the session's project.
editor::DiagnosticReporter sessionReporter(native_bridge::DiagnosticSink sink, std::string projectId) {
  return [sink = std::move(sink), projectId = std::move(projectId)](const editor::DiagnosticEvent& event) {
    if (!sink) return;
    native_bridge::DiagnosticEvent out{
        .component = event.component,
        .operation = event.operation,
        .error = event.error,
        .stackTrace = event.stackTrace.empty() ? std::nullopt : std::optional<std::string>(event.stackTrace),
        .severity = static_cast<native_bridge::DiagnosticSeverity>(event.severity),
        .context = event.context};
    if (!out.context.is_object()) out.context = native_bridge::WireMap::object();
    if (!out.context.contains("projectId")) out.context["projectId"] = projectId;
    sink(out);
  };
}

editor::ProcessingBackendPair pairOf(const integrations::runtime::ProcessingConfiguration* configuration,
                                     const std::optional<std::string>& model) {
  if (configuration == nullptr || !model) return {};
  return {configuration->processing, model};
}

// The manifest's project id, read from disk; a manifest that is not a map gives none.
std::optional<std::string> manifestProjectId(const fs::path& directory) {
  std::ifstream in(directory / "manifest.json", std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Cannot read project manifest", directory / "manifest.json",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json manifest = nlohmann::json::parse(text.str());
  if (!manifest.is_object() || !manifest.contains("projectId") || !manifest.at("projectId").is_string()) {
    return std::nullopt;
  }
  return manifest.at("projectId").get<std::string>();
}

}  // namespace

// ---- Sessions ----------------------------------------------------------------------------------------

ProjectWorkspace::SessionEntry* ProjectWorkspace::activeEntry(const std::string& timelineId) const {
  for (const auto& [id, entry] : sessions_) {
    if (id == timelineId) return entry.get();
  }
  return nullptr;
}

const integrations::runtime::ProcessingConfiguration* ProjectWorkspace::processingConfiguration() {
  if (!configurationResolved_) {
    configuration_ = integrations::runtime::ProcessingConfiguration::configured(executor_, diagnostics_);
    configurationResolved_ = true;
  }
  return configuration_ ? &*configuration_ : nullptr;
}

async::Task<std::shared_ptr<EditorTimelineSession>> ProjectWorkspace::openTimelineSession(std::string projectId,
                                                                                          TimelineDocument document) {
  return run<std::shared_ptr<EditorTimelineSession>>(
      [this, projectId = std::move(projectId), document = std::move(document)] {
        return openSessionNow(projectId, document);
      });
}

async::Task<std::shared_ptr<EditorTimelineSession>> ProjectWorkspace::openSessionNow(const std::string& projectId,
                                                                                     TimelineDocument document) {
  if (!active_ || active_->info().id != projectId) fail(AppErrorCode::openMatchingProject);
  const std::string timelineId = document.id();
  for (const auto& [id, entry] : sessions_) {
    if (id == timelineId) co_return SessionEntry::shared(entry);
  }
  const auto warm = std::ranges::find_if(warmSessions_, [&](const auto& entry) {
    return entry->file == active_ && entry->session->document().id() == timelineId;
  });
  if (warm != warmSessions_.end()) {
    const std::shared_ptr<SessionEntry> entry = *warm;
    warmSessions_.erase(warm);
    sessions_.emplace_back(timelineId, entry);
    documentVersions_.insert_or_assign(timelineId, entry->session->version());
    co_return SessionEntry::shared(entry);
  }
  TimelineDocument kept = document;
  auto building = buildSession(projectId, std::move(document));
  const std::shared_ptr<SessionEntry> entry = co_await std::move(building);
  sessions_.emplace_back(timelineId, entry);
  registry_->registerSession(projectId, active_->info().name, SessionEntry::shared(entry));
  documents_.insert_or_assign(timelineId, std::move(kept));
  documentVersions_.insert_or_assign(timelineId, entry->session->version());
  co_return SessionEntry::shared(entry);
}

async::Task<std::shared_ptr<ProjectWorkspace::SessionEntry>> ProjectWorkspace::buildSession(
    const std::string& projectId, TimelineDocument document) {
  auto entry =
      std::make_shared<SessionEntry>(SessionEntry{projectId, active_, runtime_, nullptr, nullptr, nullptr, nullptr});
  auto opening = active_->openTimelineSaveSession(document.id());
  entry->saveSession = co_await std::move(opening);
  editor::EditorSession::validateCheckpoint(document, *entry->saveSession);
  // Only the assets the timeline's payloads use are resolved.
  std::set<std::string> referenced;
  for (const project::PayloadDocument& payload : document.payloads()) {
    referenced.insert(payload.assetIds().begin(), payload.assetIds().end());
  }
  std::map<std::string, std::string> assetUris;
  if (!referenced.empty()) {
    auto listing = active_->listAssets();
    const std::vector<AssetDocument> assets = co_await std::move(listing);
    for (const AssetDocument& asset : assets) {
      if (!referenced.contains(asset.id())) continue;
      auto resolving = active_->resolveAsset(asset);
      assetUris.emplace(asset.id(), co_await std::move(resolving));
    }
  }
  const integrations::runtime::ProcessingConfiguration* configuration = processingConfiguration();
  entry->exports = std::make_unique<integrations::runtime::RuntimeEditorExport>(executor_, entry->runtime);
  entry->media = std::make_unique<EditorMediaPort>(*this, projectId);
  editor::EditorSessionServices services{
      .media = entry->media.get(),
      .exports = entry->exports.get(),
      .processing = {.recognition =
                         pairOf(configuration, configuration ? configuration->transcriptionModel : std::nullopt),
                     .translation =
                         pairOf(configuration, configuration ? configuration->translationModel : std::nullopt),
                     .vocalSeparation =
                         pairOf(configuration, configuration ? configuration->vocalSeparationModel : std::nullopt)},
      .runtime = &entry->runtime};
  entry->session =
      std::make_unique<EditorTimelineSession>(executor_, std::move(assetUris), sessionReporter(diagnostics_, projectId),
                                              std::move(document), *entry->saveSession, services);
  if (configuration != nullptr && configuration->backgroundRemovalModel) {
    entry->session->backgroundRemovals().configure(editor::backgroundRemovalBackendOf(configuration->processing),
                                                   configuration->backgroundRemovalModel);
  }
  const async::SharedFuture<> restoring = entry->session->restoreProcessingTasks();
  co_await restoring;
  co_return entry;
}

std::shared_ptr<EditorTimelineSession> ProjectWorkspace::cachedTimelineSession(const std::string& projectId,
                                                                               const std::string& timelineId) const {
  if (!active_ || active_->info().id != projectId) return nullptr;
  for (const auto& [id, entry] : sessions_) {
    if (id != timelineId) continue;
    if (entry->session->closing() || entry->session->disposed()) return nullptr;
    return SessionEntry::shared(entry);
  }
  return nullptr;
}

std::optional<TimelineDocument> ProjectWorkspace::cachedTimelineDocument(const std::string& projectId,
                                                                         const std::string& timelineId) const {
  if (!active_ || active_->info().id != projectId) return std::nullopt;
  const auto found = documents_.find(timelineId);
  if (found == documents_.end()) return std::nullopt;
  return found->second;
}

async::Task<TimelineDocument> ProjectWorkspace::loadTimeline(std::string projectId, std::string timelineId) {
  return run<TimelineDocument>(
      [this, projectId = std::move(projectId), timelineId = std::move(timelineId)]() -> async::Task<TimelineDocument> {
        if (!active_ || active_->info().id != projectId) fail(AppErrorCode::openMatchingProject);
        for (const auto& entry : warmSessions_) {
          if (entry->file != active_ || entry->session->document().id() != timelineId) continue;
          const auto found = documents_.find(timelineId);
          co_return found != documents_.end() ? found->second : entry->session->document();
        }
        if (SessionEntry* entry = activeEntry(timelineId)) {
          const auto recorded = documentVersions_.find(timelineId);
          if (recorded == documentVersions_.end() || recorded->second != entry->session->version()) {
            auto flushing = entry->session->flush();
            co_await std::move(flushing);
            auto loading = active_->loadTimeline(timelineId);
            documents_.insert_or_assign(timelineId, co_await std::move(loading));
            documentVersions_.insert_or_assign(timelineId, entry->session->version());
          }
        }
        if (const auto found = documents_.find(timelineId); found != documents_.end()) co_return found->second;
        auto loading = active_->loadTimeline(timelineId);
        TimelineDocument document = co_await std::move(loading);
        documents_.insert_or_assign(timelineId, document);
        co_return document;
      });
}

async::Task<PreparedTimeline> ProjectWorkspace::createPreparedTimeline(std::string name, TimelineCreationNames names) {
  return run<PreparedTimeline>(
      [this, name = std::move(name), names = std::move(names)]() -> async::Task<PreparedTimeline> {
        if (!active_) fail(AppErrorCode::openProjectFirst);
        TimelineDocument document = newTimelineDocument(name, names);
        const std::string id = document.id();
        auto saving = active_->saveTimeline(std::move(document));
        co_await std::move(saving);
        auto loading = active_->loadTimeline(id);
        TimelineDocument loaded = co_await std::move(loading);
        documents_.insert_or_assign(id, loaded);
        auto opening = openSessionNow(active_->info().id, loaded);
        std::shared_ptr<EditorTimelineSession> session = co_await std::move(opening);
        auto listing = active_->listTimelines();
        std::vector<TimelineSummary> timelines = co_await std::move(listing);
        co_return PreparedTimeline{std::move(loaded), std::move(session), std::move(timelines)};
      });
}

// ---- Timelines by record -----------------------------------------------------------------------------

async::Task<std::vector<TimelineSummary>> ProjectWorkspace::deleteTimeline(RecentProject record,
                                                                           std::string timelineId) {
  return withProject<std::vector<TimelineSummary>>(
      std::move(record),
      [this, timelineId = std::move(timelineId)](ProjectFile& file) { return deleteTimelineIn(file, timelineId); });
}

async::Task<std::vector<TimelineSummary>> ProjectWorkspace::deleteTimelineIn(ProjectFile& file,
                                                                             std::string timelineId) {
  const bool active = &file == active_.get();
  std::shared_ptr<SessionEntry> entry;
  if (active) {
    for (const auto& [id, held] : sessions_) {
      if (id == timelineId) entry = held;
    }
  }
  if (entry) {
    const auto lease = leases_.find(entry->session.get());
    if (lease != leases_.end() && lease->second > 0) fail(AppErrorCode::timelineInUse);
    if (entry->session->hasUnfinishedTasks()) fail(AppErrorCode::timelineHasBackgroundTasks);
    auto flushing = entry->session->flush();
    co_await std::move(flushing);
  }
  auto listing = file.listTimelines();
  const std::vector<TimelineSummary> timelines = co_await std::move(listing);
  const auto found = std::ranges::find_if(timelines, [&](const TimelineSummary& t) { return t.id == timelineId; });
  if (found == timelines.end()) fail(AppErrorCode::timelineMissing);
  auto deleting = file.deleteTimeline(timelineId, found->revision);
  co_await std::move(deleting);
  if (entry) {
    registry_->unregisterSession(*entry->session);
    bool closed = true;
    try {
      auto closing = closeSession(*entry);
      co_await std::move(closing);
    } catch (...) {
      closed = false;  // its last save aimed at the deleted timeline
    }
    if (!closed) entry->session->dispose();
  }
  if (active) {
    std::erase_if(sessions_, [&](const auto& pair) { return pair.first == timelineId; });
    documents_.erase(timelineId);
    documentVersions_.erase(timelineId);
  }
  auto relisting = file.listTimelines();
  co_return co_await std::move(relisting);
}

async::Task<void> ProjectWorkspace::renameTimeline(RecentProject record, std::string timelineId, std::string name) {
  return withProject<void>(
      std::move(record),
      [this, timelineId = std::move(timelineId), name = std::move(name)](ProjectFile& file) -> async::Task<void> {
        auto renaming = file.renameTimeline(timelineId, name);
        co_await std::move(renaming);
        if (&file != active_.get()) co_return;
        const auto found = documents_.find(timelineId);
        if (found == documents_.end()) co_return;
        const TimelineDocument& old = found->second;
        std::string trimmed = name;
        trimmed.erase(0, trimmed.find_first_not_of(" \t\n\r\f\v"));
        trimmed.erase(trimmed.find_last_not_of(" \t\n\r\f\v") + 1);
        found->second = TimelineDocument(
            old.id(), trimmed, old.sequences(), old.defaultSequenceId(),
            {.payloads = old.payloads(), .settings = old.settings().value(), .revision = old.revision()});
      });
}

async::Task<std::vector<TimelineSummary>> ProjectWorkspace::setTimelinePinned(RecentProject record,
                                                                              std::string timelineId, bool pinned) {
  return withProject<std::vector<TimelineSummary>>(
      std::move(record),
      [timelineId = std::move(timelineId), pinned](ProjectFile& file) -> async::Task<std::vector<TimelineSummary>> {
        auto pinning = file.setTimelinePinned(timelineId, pinned);
        co_await std::move(pinning);
        auto listing = file.listTimelines();
        co_return co_await std::move(listing);
      });
}

// ---- Leases --------------------------------------------------------------------------------------------

struct WorkspaceTimelineLease::State {
  ProjectWorkspace* workspace = nullptr;
  std::weak_ptr<bool> alive;
  std::shared_ptr<ProjectFile> file;
  std::string projectId;
  bool released = false;
};

async::Task<WorkspaceTimelineLease> ProjectWorkspace::leaseTimeline(std::string projectId, std::string timelineId) {
  return run<WorkspaceTimelineLease>([this, projectId = std::move(projectId),
                                      timelineId = std::move(timelineId)]() -> async::Task<WorkspaceTimelineLease> {
    SessionEntry* entry = active_ && active_->info().id == projectId ? activeEntry(timelineId) : nullptr;
    if (entry == nullptr) fail(AppErrorCode::openTimelineFailed);
    ++leases_[entry->session.get()];
    std::shared_ptr<SessionEntry> held;
    for (const auto& [id, candidate] : sessions_) {
      if (candidate.get() == entry) held = candidate;
    }
    auto state = std::make_shared<WorkspaceTimelineLease::State>(
        WorkspaceTimelineLease::State{this, alive_, active_, projectId, false});
    co_return WorkspaceTimelineLease(std::move(state), SessionEntry::shared(held));
  });
}

async::Task<void> WorkspaceTimelineLease::validate() const {
  if (session_->closing() || session_->disposed()) fail(AppErrorCode::timelineSessionClosed);
  if (state_->alive.expired()) fail(AppErrorCode::timelineSessionClosed);
  auto reading =
      state_->workspace->files_->call([directory = state_->file->directory()] { return manifestProjectId(directory); });
  const std::optional<std::string> projectId = co_await reading;
  if (projectId != state_->projectId) fail(AppErrorCode::projectMismatch);
}

async::Task<void> WorkspaceTimelineLease::release() const {
  if (state_->alive.expired()) co_return;
  ProjectWorkspace& workspace = *state_->workspace;
  const bool first = !std::exchange(state_->released, true);
  EditorTimelineSession* session = session_.get();
  auto releasing = workspace.run<void>([&workspace, first, session]() -> async::Task<void> {
    if (!first) co_return;
    auto released = workspace.releaseLease(session);
    co_await std::move(released);
  });
  co_await std::move(releasing);
}

async::Task<void> ProjectWorkspace::releaseLease(EditorTimelineSession* session) {
  const auto found = leases_.find(session);
  const int count = found == leases_.end() ? 1 : found->second;
  if (count > 1) {
    found->second = count - 1;
    co_return;
  }
  if (found != leases_.end()) leases_.erase(found);
  const auto warm =
      std::ranges::find_if(warmSessions_, [&](const auto& entry) { return entry->session.get() == session; });
  if (warm == warmSessions_.end()) co_return;
  const std::shared_ptr<SessionEntry> entry = *warm;
  const std::shared_ptr<ProjectFile> file = entry->file;
  // A session of an evicted project closes with its last lease, unless it is busy (then it stays
  // open, as a trim would leave it).
  if (std::ranges::find(warmOrder_, file) != warmOrder_.end() || entry->session->hasUnfinishedTasks()) co_return;
  warmSessions_.erase(warm);
  registry_->unregisterSession(*entry->session);
  auto closing = closeSession(*entry);
  co_await std::move(closing);
  if (file != active_ && std::ranges::none_of(warmSessions_, [&](const auto& e) { return e->file == file; })) {
    std::erase(warmFiles_, file);
    co_await file->close();
  }
}

}  // namespace velmor::workspace
