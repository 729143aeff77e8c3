/*
 * Prepares media hovering over a timeline and finishes its drop into one sequence. A probe
 * resolves the media, reads its metadata and stores the result in the state; a commit waits for
 * that probe, imports a plain file if needed, and hands the asset and its media to the caller's
 * insert callback. Probes and commits share a generation number, raised by a new probe or a reset,
 * which is compared before each state write. They also share a lifetime flag that coroutines check
 * after an await, before touching the notifier. A commit needs an earlier probe, since it inserts
 * what was prepared.
 */
#include "drop/timeline_drop_preparation.hpp"

#include <functional>

#include <velmor/errors/app_failure.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/async_error.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::features::timeline {
namespace {

using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;
using Prepared = std::shared_ptr<const PreparedTimelineMedia>;

[[noreturn]] void fail(AppErrorCode code) { throw AppException(AppFailure(code)); }

// Metadata that is no object, or whose "kind" is missing or not a string, counts as not a still
// image, so such an asset goes through the runtime's probe.
bool isStillImage(const AssetDocument& asset) {
  const auto& metadata = asset.metadata().value();
  if (!metadata.is_object()) return false;
  const auto kind = metadata.find("kind");
  return kind != metadata.end() && kind->is_string() && kind->get<std::string>() == "image";
}

// The id part of the session's version ("<id>:<revision>").
std::string sessionIdOf(const workspace::EditorTimelineSession& session) {
  // "ab12:7" gives "ab12"; without a colon `find` returns npos and the whole version is the id.
  const std::string version = session.version();
  return version.substr(0, version.find(':'));
}

// Lets a waiter learn that an operation ended without receiving its exception.
async::Task<void> ignoringFailure(async::SharedFuture<> operation) {
  try {
    co_await operation;
  } catch (...) {}
}

// The list is taken by value so that the coroutine's frame owns it across the awaits. Waiting in
// turn ends when the slowest operation does.
async::Task<void> awaitAll(std::vector<async::SharedFuture<>> operations) {
  for (auto& operation : operations) co_await operation;
}

}  // namespace

// Each call allocates a new object and sources compare by pointer, so copies of one source are
// equal while two sources made from the same asset are not.
TimelineDropSource TimelineDropSource::asset(AssetDocument asset) {
  TimelineDropSource source;
  source.asset_ = std::make_shared<const AssetDocument>(std::move(asset));
  return source;
}

TimelineDropSource TimelineDropSource::file(LocalMediaFile file) {
  TimelineDropSource source;
  source.file_ = std::make_shared<const LocalMediaFile>(std::move(file));
  return source;
}

// Inside the initializers `session` is the shared parameter, not the weak member, so its version
// can be read directly. A null session leaves the id empty.
TimelineDropKey::TimelineDropKey(std::string projectId,
                                 const std::shared_ptr<workspace::EditorTimelineSession>& session,
                                 workspace::SequenceId sequence)
    : projectId(std::move(projectId)),
      session(session),
      sessionId(session ? sessionIdOf(*session) : std::string()),
      sequence(std::move(sequence)) {}

std::ostream& operator<<(std::ostream& out, const TimelineDropKey& key) {
  return out << key.projectId << ", " << key.sessionId << ", " << key.sequence.value();
}

// The dispose hook captures the shared flag rather than `this`, so it can run whatever has become
// of the notifier.
TimelineDropState TimelineDropPreparation::build(providers::Ref& ref) {
  ref_.emplace(ref);
  token_ = ref.token();
  ref.onDispose([life = lifetime_] { *life = false; });
  return TimelineDropState::idle();
}

bool TimelineDropPreparation::active() const {
  if (!alive()) return false;
  const auto session = key_.session.lock();
  if (session == nullptr || session->disposed() || session->closing()) return false;
  const auto& projects = ref_->read(workspace::projectsProvider);
  if (!projects.value || !projects.value->activeProject || projects.value->activeProject->id != key_.projectId) {
    return false;
  }
  // An open project is not enough: its timeline must also be the one this session edits, or a drop
  // could land after the user moved to another timeline.
  return projects.value->timeline != nullptr && projects.value->timeline->id() == session->document().id();
}

// Copies the whole state and replaces one field, so the commit phase stays as it was.
void TimelineDropPreparation::setPreparation(DropPhase<Prepared> preparation) {
  TimelineDropState next = state();
  next.preparation = std::move(preparation);
  setState(std::move(next));
}

void TimelineDropPreparation::setCommit(DropPhase<Done> commit) {
  TimelineDropState next = state();
  next.commit = std::move(commit);
  setState(std::move(next));
}

void TimelineDropPreparation::track(std::int64_t generation, const async::SharedFuture<>& operation) {
  // A finished operation could let its companion run to the end before the entry below is stored,
  // leaving an entry that nothing removes.
  if (operation.isCompleted()) return;
  const std::uint64_t id = nextTracked_++;
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would vanish with this local closure.
  auto companion = [](async::SharedFuture<> op, TimelineDropPreparation* self, std::shared_ptr<bool> life,
                      std::int64_t g, std::uint64_t id) -> async::Task<void> {
    co_await ignoringFailure(std::move(op));
    // The flag must be read before `self`, which may be destroyed by now.
    if (!*life) co_return;
    auto found = self->pending_.find(g);
    if (found == self->pending_.end()) co_return;
    found->second.erase(id);
    // Dropping the emptied inner map keeps `pending_` limited to generations with work still
    // running.
    if (found->second.empty()) self->pending_.erase(found);
  };
  pending_[generation][id] = async::SharedFuture<>::from(companion(operation, this, lifetime_, generation, id));
}

// Takes the companions tracked at the moment of the call; an operation started later is not waited
// for. Companions swallow failures, so a failed probe or commit does not fail this wait.
async::SharedFuture<> TimelineDropPreparation::waitForCompletion() const {
  const auto found = pending_.find(generation_);
  if (found == pending_.end()) return async::SharedFuture<>::ready();
  std::vector<async::SharedFuture<>> operations;
  for (const auto& [id, companion] : found->second) operations.push_back(companion);
  return async::SharedFuture<>::from(awaitAll(std::move(operations)));
}

// ---- Probe ----------------------------------------------------------------------------------------

async::SharedFuture<> TimelineDropPreparation::probe(TimelineDropSource source) {
  const std::int64_t g = ++generation_;
  // Loading is set before the probe is created, so it cannot overwrite the probe's result. The
  // commit phase returns to idle along with it.
  setState({DropPhase<Prepared>::loading(), DropPhase<Done>::idle()});
  auto probing = async::SharedFuture<>::from(runProbe(std::move(source), g));
  // A finished probe is as good as none: a commit waits only for one that runs.
  probing_ = probing;
  track(g, probing);
  return probing;
}

async::Task<void> TimelineDropPreparation::runProbe(TimelineDropSource source, std::int64_t generation) {
  // The frame holds its own copy of the flag, because `this` may be gone when the await returns.
  const std::shared_ptr<bool> life = lifetime_;
  const providers::KeepAliveLink keep = ref_->keepAlive();
  try {
    Prepared prepared = co_await load(std::move(source));
    // `*life` stands first because the other checks read members. With generation 4 superseded by
    // 5, a late result of 4 is dropped here.
    if (*life && alive() && generation == generation_ && active()) setPreparation(DropPhase<Prepared>::data(prepared));
  } catch (...) {
    if (*life && alive() && generation == generation_) {
      setPreparation(DropPhase<Prepared>::failed(std::current_exception()));
    }
  }
}

async::Task<Prepared> TimelineDropPreparation::load(TimelineDropSource source) {
  const std::shared_ptr<native_bridge::VelmorRuntime> runtime = ref_->read(workspace::runtimeConnectionProvider);
  const bool still = source.asset() != nullptr && isStillImage(*source.asset());
  // The loader stays in this frame until the awaits below finish; its coroutine reads the captures
  // from the closure, so the closure must outlive it.
  std::function<async::Task<Prepared>(native_bridge::MediaReference)> loader =
      [runtime, still, source](native_bridge::MediaReference media) -> async::Task<Prepared> {
    std::shared_ptr<const shared::PreparedMediaMetadata> metadata;
    if (still) {
      metadata = std::make_shared<const shared::PreparedMediaMetadata>(shared::PreparedMediaMetadata::image());
    } else {
      // Only media that needs probing requires a runtime; a still image is prepared without one.
      if (runtime == nullptr) fail(AppErrorCode::mediaReadFailed);
      const native_bridge::MediaInfo info = co_await runtime->probe(media);
      metadata = std::make_shared<const shared::PreparedMediaMetadata>(shared::PreparedMediaMetadata::fromInfo(info));
    }
    // The reference is moved only now, after the probe has used it.
    co_return std::make_shared<const PreparedTimelineMedia>(PreparedTimelineMedia{
        source, std::make_shared<const native_bridge::MediaReference>(std::move(media)), std::move(metadata)});
  };
  if (const AssetDocument* asset = source.asset()) {
    auto& projects = ref_->container().notifier(workspace::projectsProvider);
    co_return co_await projects.withAssetMedia<Prepared>(key_.projectId, *asset, loader);
  }
  const std::string path = source.file()->path;
  co_return co_await loader(native_bridge::MediaReference(path, project::fileUri(path)));
}

// ---- Commit ---------------------------------------------------------------------------------------

async::SharedFuture<> TimelineDropPreparation::commit(InsertCallback insert, std::function<bool()> isCurrent,
                                                      std::function<void()> checkPlacement) {
  // A second commit during a running one drops its callbacks and reports completion at once, so
  // one drop cannot insert twice.
  if (state().commit.isLoading()) return async::SharedFuture<>::ready();
  // The generation is read, not raised: the commit belongs to the probe it finishes, and
  // `waitForCompletion` covers both.
  const std::int64_t g = generation_;
  auto running =
      async::SharedFuture<>::from(runCommit(g, std::move(insert), std::move(isCurrent), std::move(checkPlacement)));
  track(g, running);
  return running;
}

async::Task<void> TimelineDropPreparation::runCommit(std::int64_t generation, InsertCallback insert,
                                                     std::function<bool()> isCurrent,
                                                     std::function<void()> checkPlacement) {
  const std::shared_ptr<bool> life = lifetime_;
  const providers::KeepAliveLink keep = ref_->keepAlive();
  // The lease comes first: a closed session refuses it before anything changes.
  const auto session = key_.session.lock();
  // This failure reaches the caller through the returned future alone; the commit phase has not
  // changed yet.
  if (session == nullptr) fail(AppErrorCode::timelineSessionClosed);
  const std::function<void()> releaseViews = session->retainViews();
  setCommit(DropPhase<Done>::loading());
  std::exception_ptr failure;
  try {
    co_await commitSteps(generation, insert, isCurrent, checkPlacement);
  } catch (...) {
    // Kept rather than rethrown here, so that the state is settled and the views are released
    // first.
    failure = std::current_exception();
  }
  if (*life && alive() && generation == generation_) {
    if (failure) setCommit(DropPhase<Done>::failed(failure));
    // After a failure the phase is already error, so this applies to a commit that succeeded or
    // stopped early because it was no longer current.
    if (state().commit.isLoading()) setCommit(DropPhase<Done>::idle());
  }
  // Runs even for a superseded commit, since the lease was taken whatever the generation.
  releaseViews();
  if (failure) std::rethrow_exception(failure);
}

async::Task<void> TimelineDropPreparation::commitSteps(std::int64_t generation, const InsertCallback& insert,
                                                       const std::function<bool()>& isCurrent,
                                                       const std::function<void()>& checkPlacement) {
  const std::shared_ptr<bool> life = lifetime_;
  // Asked again after the awaits below, because project, session or generation may change during
  // each. The target's own `isCurrent` comes last, after the notifier is known to be alive.
  const auto current = [&] { return *life && alive() && generation == generation_ && active() && isCurrent(); };
  // Before the first probe the future is not valid and must not be awaited.
  if (probing_.valid() && !probing_.isCompleted()) {
    try {
      co_await async::withTimeout(ref_->container().executor(), probing_, kProbeWait);
    } catch (const async::AsyncException&) {
      fail(AppErrorCode::mediaReadFailed);
    }
  }
  if (!current()) co_return;
  // `runProbe` turns its failure into state, so awaiting the probe does not throw it; here it
  // becomes the drop's failure.
  if (state().preparation.hasError()) std::rethrow_exception(state().preparation.error);
  // Copies the shared pointer, so the prepared media survives later changes of the state.
  const Prepared prepared = state().prepared() != nullptr ? *state().preparation.value : nullptr;
  if (prepared == nullptr) fail(AppErrorCode::mediaReadFailed);
  // An exception from the target's check ends the drop before the import, so a refused placement
  // adds no file to the project.
  checkPlacement();
  // Not a conditional expression: the compiler mishandles a co_await inside one.
  std::optional<AssetDocument> imported;
  if (prepared->source.asset() != nullptr) {
    imported = *prepared->source.asset();
  } else {
    imported = co_await importedAsset(*prepared->source.file());
  }
  const AssetDocument asset = std::move(*imported);
  if (!current()) co_return;
  auto& projects = ref_->container().notifier(workspace::projectsProvider);
  co_await projects.withAssetMedia<void>(key_.projectId, asset,
                                         [&](native_bridge::MediaReference media) -> async::Task<void> {
                                           // Resolving the media may take time, so the drop is
                                           // checked once more right before the insertion.
                                           if (current()) co_await insert(asset, std::move(media));
                                         });
  if (!current()) co_return;
  // `current()` has just found the session open and nothing is awaited in between, so the lock
  // cannot yield null.
  const auto session = key_.session.lock();
  ref_->container()
      .notifier(workspace::previewNavigationProvider(workspace::TimelineKey{key_.projectId, session->document().id()}))
      .showTimeline();
}

async::Task<AssetDocument> TimelineDropPreparation::importedAsset(const LocalMediaFile& file) {
  auto& importer = ref_->container().notifier(workspace::externalMediaImportProvider(key_.projectId));
  std::vector<integrations::platform::ExternalMediaFile> files;
  files.emplace_back(file);
  const std::optional<workspace::ExternalMediaSelection> selection = co_await importer.importFiles(std::move(files));
  // One file went in, so the first selected asset is taken. Otherwise the importer's first failure
  // is thrown, and the general import error covers a result with neither.
  if (selection && !selection->selected.empty()) co_return selection->selected.front();
  if (selection && selection->result && !selection->result->failures.empty()) {
    throw AppException(selection->result->failures.front().failure);
  }
  fail(AppErrorCode::mediaImportFailed);
}

// ---- Reset ----------------------------------------------------------------------------------------

void TimelineDropPreparation::reset() {
  const std::int64_t g = ++generation_;
  // The generation rises at once but the state changes in a later job. If reset makes it 6 and a
  // probe then makes it 7, the job finds 6 outdated and leaves the probe's loading state alone.
  ref_->container().executor().post([this, g, life = lifetime_] {
    if (*life && alive() && g == generation_) setState(TimelineDropState::idle());
  });
}

const providers::Family<TimelineDropKey, providers::NotifierProvider<TimelineDropPreparation>>
    timelineDropPreparationProvider("timelineDropPreparationProvider", [](const TimelineDropKey& key) {
      // The inner factory copies the key, as it may run after the reference passed here has ended.
      return std::make_unique<providers::NotifierProvider<TimelineDropPreparation>>(
          "timelineDropPreparationProvider", [key] { return std::make_unique<TimelineDropPreparation>(key); }, true);
    });

}  // namespace velmor::features::timeline

// Hashes exactly the fields that equality compares, leaving out the weak session pointer, so equal
// keys get equal hashes. A field added to one must be added to the other.
std::size_t std::hash<velmor::features::timeline::TimelineDropKey>::operator()(
    const velmor::features::timeline::TimelineDropKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.projectId);
  seed ^= std::hash<std::string>{}(key.sessionId) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= std::hash<std::string>{}(key.sequence.value()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}
