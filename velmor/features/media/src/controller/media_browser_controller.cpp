/*
 * Decides which of a project's media assets the browser shows, and holds that browser's state:
 * selection, filter, query, sort, grid and resource section. A setter that changes its field
 * notifies the listeners, while imports, inserts, renames, reveals and removals must first pass
 * canEdit, which reads the current project from the container. Both ways of importing end in
 * runImport, which loads the files, hands them to the project's import provider and makes the
 * first selected asset visible. Coroutines that use the controller after a wait hold a shared
 * pointer to it and check the disposed flag, since the provider may be gone by then.
 */
#include <velmor/features/media/media_browser_controller.hpp>

#include <algorithm>
#include <numeric>

#include <QtCore/QString>

#include <velmor/integrations/platform/app_file_picker.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/shared/prepared_media.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::features::media {

// The image, video and audio names double as the "kind" values in asset metadata, because
// filterKind passes them on for comparison. Changing one here would stop that filter from
// matching.
std::string_view name(MediaFilter filter) noexcept {
  switch (filter) {
    case MediaFilter::all:
      return "all";
    case MediaFilter::image:
      return "image";
    case MediaFilter::video:
      return "video";
    case MediaFilter::audio:
      return "audio";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // still warn about an enumerator that has no case.
  return "all";
}

std::string_view name(MediaSort sort) noexcept {
  switch (sort) {
    case MediaSort::importOrder:
      return "importOrder";
    case MediaSort::nameAscending:
      return "nameAscending";
    case MediaSort::nameDescending:
      return "nameDescending";
  }
  return "importOrder";
}

std::string_view name(MediaGridSize size) noexcept {
  switch (size) {
    case MediaGridSize::small:
      return "small";
    case MediaGridSize::medium:
      return "medium";
    case MediaGridSize::large:
      return "large";
  }
  return "medium";
}

std::string_view name(ResourceSection section) noexcept {
  switch (section) {
    case ResourceSection::imported:
      return "imported";
    case ResourceSection::audio:
      return "audio";
    case ResourceSection::text:
      return "text";
    case ResourceSection::stickers:
      return "stickers";
    case ResourceSection::effects:
      return "effects";
    case ResourceSection::transitions:
      return "transitions";
  }
  return "imported";
}

// No value means no restriction, which keptByFilter reads as keeping the asset even if it has no
// kind at all.
std::optional<std::string_view> filterKind(MediaFilter filter) noexcept {
  if (filter == MediaFilter::all) return std::nullopt;
  return name(filter);
}

// A missing kind and a kind that is not a string both give no value, so callers have a single case
// to handle.
std::optional<std::string> assetKind(const AssetDocument& asset) {
  const project::Json& metadata = asset.metadata().value();
  const auto found = metadata.find("kind");
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

namespace {

// Compares the stored string by reference instead of calling assetKind, which would copy it for
// each asset. Once a kind is asked for, an asset without a string kind is dropped.
bool keptByFilter(const AssetDocument& asset, const std::optional<std::string_view>& kind) {
  if (!kind) return true;
  const project::Json& metadata = asset.metadata().value();
  const auto found = metadata.find("kind");
  return found != metadata.end() && found->is_string() && found->get_ref<const std::string&>() == *kind;
}

// Most names are ASCII: those are lowered in one pass, without the Unicode case tables (whose
// lower case of an ASCII letter is the same).
QString lowerName(const AssetDocument& asset) {
  const std::string& name = asset.name();
  // One QChar per byte fits only while the bytes are ASCII. The buffer starts uninitialized, so it
  // may be returned only after the loop has written every position.
  QString lower(static_cast<qsizetype>(name.size()), Qt::Uninitialized);
  QChar* out = lower.data();
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    // A character outside ASCII takes several bytes and cannot be lowered byte by byte, so the
    // partial result is dropped and the whole name is decoded as UTF-8.
    if (c >= 0x80) return QString::fromStdString(name).toLower();
    *out++ = QChar(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return lower;
}

}  // namespace

// Without searchAndSort the query and sort are ignored and the filter alone applies, in the order
// of the input. For example, with the video filter and the query " B ", the needle becomes "b":
// "Beta.mp4" stays, "Clip.mp4" fails the search, and an image named "b.png" has already failed the
// filter.
std::vector<AssetDocument> visibleMediaAssets(const std::vector<AssetDocument>& assets, MediaFilter filter,
                                              std::string_view query, MediaSort sort, bool searchAndSort) {
  const std::optional<std::string_view> kind = filterKind(filter);
  // Trimming makes a query of nothing but spaces empty, and an empty needle excludes nothing.
  const QString needle = searchAndSort
                             ? QString::fromUtf8(query.data(), static_cast<qsizetype>(query.size())).trimmed().toLower()
                             : QString();
  const bool sorted = searchAndSort && sort != MediaSort::importOrder;
  // The lower-cased names are made once, only when the search or the sort reads them; each sits
  // beside its asset's index, so the sort compares what lies next to it.
  struct Passing {
    std::size_t index;
    QString name;
  };
  std::vector<Passing> passing;
  passing.reserve(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (!keptByFilter(assets[i], kind)) continue;
    if (needle.isEmpty() && !sorted) {
      passing.push_back({i, QString()});
      continue;
    }
    QString lower = lowerName(assets[i]);
    if (!needle.isEmpty() && !lower.contains(needle)) continue;
    // A search without a sort is finished with the name once contains has run, so only a sort
    // keeps it.
    passing.push_back({i, sorted ? std::move(lower) : QString()});
  }
  if (sorted) {
    // Names that differ only in case are equal here, so the id decides. Without that tie-break
    // std::sort, which is not stable, could order them differently from one call to the next.
    const auto ascending = [&](const Passing& a, const Passing& b) {
      const int byName = QString::compare(a.name, b.name, Qt::CaseSensitive);
      if (byName != 0) return byName < 0;
      return assets[a.index].id() < assets[b.index].id();
    };
    if (sort == MediaSort::nameAscending) {
      std::sort(passing.begin(), passing.end(), ascending);
    } else {
      // Swapping the arguments keeps the strict ordering that std::sort requires. Negating the
      // result would not, because an element would then come before itself. Ties on the name are
      // reversed by id as well.
      std::sort(passing.begin(), passing.end(), [&](const Passing& a, const Passing& b) { return ascending(b, a); });
    }
  }
  std::vector<AssetDocument> out;
  out.reserve(passing.size());
  // Documents are copied only now, when the order is settled; the sort moved just indexes and
  // names.
  for (const Passing& p : passing) out.push_back(assets[p.index]);
  return out;
}

// ---- The controller ------------------------------------------------------------------------------

MediaBrowserController::MediaBrowserController(providers::ProviderContainer& container, std::string projectId,
                                               providers::AliveToken token)
    : container_(container),
      projectId_(std::move(projectId)),
      token_(std::move(token)),
      importFeedback_(std::make_shared<workspace::MediaImportFeedbackController>()) {}

MediaBrowserController::~MediaBrowserController() = default;

// After disposal a change is still stored but not announced, so a coroutine that resumes late can
// call this without a check of its own.
void MediaBrowserController::notify() {
  if (!disposed_) notifyListeners();
}

// An equal value returns before the notification, so listeners hear only of real changes. The
// setters below follow the same pattern.
void MediaBrowserController::setSelectedAssetId(std::optional<std::string> id) {
  if (selectedAssetId_ == id) return;
  selectedAssetId_ = std::move(id);
  notify();
}

void MediaBrowserController::setFilter(MediaFilter filter) {
  if (filter_ == filter) return;
  filter_ = filter;
  notify();
}

void MediaBrowserController::setGrid(bool grid) {
  if (grid_ == grid) return;
  grid_ = grid;
  notify();
}

void MediaBrowserController::setQuery(std::string query) {
  if (query_ == query) return;
  query_ = std::move(query);
  notify();
}

void MediaBrowserController::setSort(MediaSort sort) {
  if (sort_ == sort) return;
  sort_ = sort;
  notify();
}

void MediaBrowserController::setGridSize(MediaGridSize size) {
  if (gridSize_ == size) return;
  gridSize_ = size;
  notify();
}

void MediaBrowserController::setResourceSection(ResourceSection section) {
  if (resourceSection_ == section) return;
  resourceSection_ = section;
  notify();
}

// Null once disposed. Callers fetch the pointer again after a suspension instead of holding it
// across one, because the project may have changed meanwhile.
const workspace::ProjectState* MediaBrowserController::projectState() const {
  if (disposed_) return nullptr;
  return container_.notifier(workspace::projectsProvider).current();
}

// A provider that does not exist yet counts as not importing, and is not read just to find that
// out.
bool MediaBrowserController::importing() const {
  if (disposed_) return false;
  const auto& provider = workspace::externalMediaImportProvider(projectId_);
  return container_.exists(provider) && container_.read(provider).isLoading;
}

// Turns false as soon as another project becomes the active one, even though this controller still
// exists.
bool MediaBrowserController::active() const {
  if (disposed_ || !token_.alive()) return false;
  const workspace::ProjectState* state = projectState();
  return state != nullptr && state->activeProject && state->activeProject->id == projectId_;
}

// The answer holds for this moment only, as no lock is taken. A coroutine that has waited must
// look again, as runImport does once its files are loaded.
bool MediaBrowserController::canEdit() const {
  if (!active()) return false;
  const workspace::ProjectState* state = projectState();
  return state != nullptr && !state->projectBusy && !busy();
}

bool MediaBrowserController::canImport() const {
  return canEdit() && container_.read(integrations::platform::platformCapabilitiesProvider()).canImportFiles;
}

// ---- Import --------------------------------------------------------------------------------------

async::Task<std::optional<ExternalMediaSelection>> MediaBrowserController::importFiles(
    std::vector<ExternalMediaFile> files) {
  // Wraps the finished list in a loader so that it takes the same path as picked files.
  auto running =
      runImport([files = std::move(files)]() -> async::Task<std::vector<ExternalMediaFile>> { co_return files; });
  co_return co_await std::move(running);
}

async::Task<std::optional<ExternalMediaSelection>> MediaBrowserController::pickFiles() {
  // The picker opens inside the loader, so canImport has been checked and importRunning_ is set
  // before it appears.
  auto running = runImport([this]() -> async::Task<std::vector<ExternalMediaFile>> {
    std::vector<std::string> extensions;
    for (const std::string_view extension : shared::selectableMediaFileExtensions()) {
      extensions.emplace_back(extension);
    }
    const integrations::platform::AppFilePicker picker = container_.read(integrations::platform::filePickerProvider());
    auto picking = picker.pickFiles(std::move(extensions));
    co_return co_await std::move(picking);
  });
  co_return co_await std::move(running);
}

// An empty result means that importing was not allowed, that no files came, that the project
// changed during loading, or that the import itself gave none. An exception is recorded as
// feedback and still reaches the caller.
async::Task<std::optional<ExternalMediaSelection>> MediaBrowserController::runImport(FileLoader loader) {
  if (!canImport()) co_return std::nullopt;
  // The controller outlives the import even when its provider goes meanwhile.
  const std::shared_ptr<MediaBrowserController> self = shared_from_this();
  importRunning_ = true;
  notify();
  std::optional<ExternalMediaSelection> selection;
  std::exception_ptr failure;
  try {
    // The captures of a lambda coroutine live in its closure, not in its frame. The loader is a
    // parameter of this coroutine, so the closure stays alive until the files have arrived.
    auto loading = loader();
    std::vector<ExternalMediaFile> files = co_await std::move(loading);
    const workspace::ProjectState* state = projectState();
    // The project may have been closed, switched or made busy while the loader waited. In that
    // case the files are dropped and no feedback is recorded.
    if (active() && !files.empty() && state != nullptr && !state->projectBusy) {
      auto& import = container_.notifier(workspace::externalMediaImportProvider(projectId_));
      auto importing = import.importFiles(std::move(files));
      selection = co_await std::move(importing);
      if (!disposed_ && selection && !selection->selected.empty()) adoptImported(selection->selected.front());
      if (!disposed_) importFeedback_->recordResult(selection);
    }
  } catch (...) {
    // Kept for later so that the running flag is cleared and listeners are told before the caller
    // sees the exception.
    failure = std::current_exception();
  }
  if (failure && !disposed_) importFeedback_->recordFailure();
  importRunning_ = false;
  notify();
  if (failure) std::rethrow_exception(failure);
  co_return selection;
}

// Changes the view just enough to show the asset, and leaves the notification to runImport. With
// the audio filter and the query "beach", a video named "Beach.mp4" keeps the query, since its
// lower-cased name contains it, but resets the filter to all.
void MediaBrowserController::adoptImported(const AssetDocument& asset) {
  resourceSection_ = ResourceSection::imported;
  selectedAssetId_ = asset.id();
  const QString needle = QString::fromStdString(query_).trimmed().toLower();
  if (!lowerName(asset).contains(needle)) query_.clear();
  if (filter_ != MediaFilter::all && assetKind(asset) != std::optional<std::string>(name(filter_))) {
    filter_ = MediaFilter::all;
  }
}

// ---- Selection and the project operations --------------------------------------------------------

void MediaBrowserController::selectAsset(const AssetDocument& asset) {
  setSelectedAssetId(asset.id());
  // The selection is stored in any case, but the container must not be used after disposal.
  if (disposed_) return;
  (void)container_.invalidate(workspace::mediaAvailabilityProvider({projectId_, asset}));
  const workspace::ProjectState* state = projectState();
  if (state == nullptr || !state->timeline) return;
  container_.notifier(workspace::previewNavigationProvider({projectId_, state->timeline->id()})).showAsset(asset);
}

// Availability must already be known: a lookup without a value yet counts as a refusal and is not
// awaited. The asset is taken by value so that the coroutine owns it across its suspension.
async::Task<bool> MediaBrowserController::insertAsset(AssetDocument asset) {
  if (!canEdit()) co_return false;
  const auto& availability = container_.read(workspace::mediaAvailabilityProvider({projectId_, asset}));
  if (!availability.value || *availability.value != workspace::MediaAvailability::available) co_return false;
  const workspace::ProjectState* state = projectState();
  if (state == nullptr || !state->timeline) co_return false;
  const workspace::TimelineKey key{projectId_, state->timeline->id()};
  const auto& opened = container_.read(workspace::editorTimelineProvider(key));
  // A timeline without a value yet and one that holds a null session both become nullptr here.
  const std::shared_ptr<workspace::EditorTimelineSession> session = opened.value.value_or(nullptr);
  if (session == nullptr || !session->activeSequenceId()) co_return false;
  const workspace::SequenceId sequence = *session->activeSequenceId();
  // Read before the wait, so the clip goes where the playhead stood at the call, even if it moves
  // while the insertion runs.
  const std::int64_t playhead = session->view(sequence).playheadTick();
  const std::shared_ptr<MediaBrowserController> self = shared_from_this();
  auto inserting = container_.notifier(workspace::projectsProvider)
                       .insertTimelineAsset(asset.id(), playhead, projectId_, sequence, session);
  const bool inserted = co_await std::move(inserting);
  if (inserted && active()) container_.notifier(workspace::previewNavigationProvider(key)).showTimeline();
  co_return inserted;
}

async::Task<bool> MediaBrowserController::rename(AssetDocument asset, std::string name) {
  if (!canEdit()) co_return false;
  const std::shared_ptr<MediaBrowserController> self = shared_from_this();
  auto renaming =
      container_.notifier(workspace::projectsProvider).editMediaAsset(projectId_, asset.id(), std::move(name));
  co_return co_await std::move(renaming);
}

async::Task<bool> MediaBrowserController::reveal(AssetDocument asset) {
  if (!canEdit()) co_return false;
  const std::shared_ptr<MediaBrowserController> self = shared_from_this();
  auto revealing = container_.notifier(workspace::projectsProvider).revealMediaAsset(projectId_, std::move(asset));
  co_return co_await std::move(revealing);
}

// Uses the same editMediaAsset call as rename, with no name in place of a new one.
async::Task<bool> MediaBrowserController::remove(AssetDocument asset) {
  if (!canEdit()) co_return false;
  const std::shared_ptr<MediaBrowserController> self = shared_from_this();
  auto hiding = container_.notifier(workspace::projectsProvider).editMediaAsset(projectId_, asset.id(), std::nullopt);
  const bool removed = co_await std::move(hiding);
  // Another asset may have been selected during the wait, and that selection must stay.
  if (removed && !disposed_ && selectedAssetId_ == asset.id()) setSelectedAssetId(std::nullopt);
  co_return removed;
}

// Frees nothing, because suspended coroutines may still hold the controller and read its fields;
// they find out from the flag.
void MediaBrowserController::dispose() {
  if (disposed_) return;
  // The feedback stays for the views still listening to it; nothing records into it any more.
  disposed_ = true;
}

// ---- Provider ------------------------------------------------------------------------------------

const providers::Family<std::string, providers::Provider<std::shared_ptr<MediaBrowserController>>> mediaBrowserProvider(
    "mediaBrowserProvider", [](const std::string& projectId) {
      return std::make_unique<providers::Provider<std::shared_ptr<MediaBrowserController>>>(
          "mediaBrowserProvider", [projectId](providers::Ref& ref) {
            // It must be owned by a shared_ptr from the start, since the coroutines call
            // shared_from_this.
            auto controller = std::make_shared<MediaBrowserController>(ref.container(), projectId, ref.token());
            ref.onDispose([controller] { controller->dispose(); });
            return controller;
          });
    });

}  // namespace velmor::features::media
