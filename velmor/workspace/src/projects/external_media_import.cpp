/*
 * Brings outside files into a project's media and tells whether media can still be opened. An
 * import turns each file into its possible source URIs, reuses assets of the project that have one
 * of them and imports the rest; the selection joins both. Links are resolved and files test-opened
 * on one shared worker, while the import's state goes from loading to a selection, a failure or
 * empty. Results with failures wait in the feedback queue until they are taken.
 */
#include <velmor/workspace/external_media_import.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <system_error>
#include <unistd.h>

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <velmor/workspace/projects.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::workspace {

namespace fs = std::filesystem;

namespace {

// What the worker found of a local file: whether it exists, and its path with links resolved.
struct LocalSource {
  bool exists = false;
  std::optional<std::string> resolved;
};

// Runs on the worker, as it waits for the disk. A missing file gives `exists` false and no path;
// an error that leaves the question open, such as a denied folder, throws.
LocalSource inspectLocal(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    throw fs::filesystem_error("Cannot check existence of file", path, error);
  }
  LocalSource source;
  source.exists = !error && fs::exists(status);
  if (!source.exists) return source;
  const fs::path canonical = fs::canonical(path, error);
  if (!error) source.resolved = project::fileUri(canonical);  // a failure to resolve is passed over
  return source;
}

// Compares ids in order; the documents' other fields do not count.
bool sameSelection(const std::vector<AssetDocument>& a, const std::vector<AssetDocument>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const AssetDocument& x, const AssetDocument& y) { return x.id() == y.id(); });
}

}  // namespace

const providers::Provider<std::shared_ptr<async::Worker>> mediaFileWorkerProvider{
    "mediaFileWorkerProvider", [](providers::Ref& ref) {
      return std::make_shared<async::Worker>(ref.container().executor(), "velmor-media-files");
    }};

// Returns one key set per file, in the order of `files`, so that importSteps can pair them by
// index. A set holds the URIs under which an asset may already be listed: a link /a/clip.mov to
// /b/clip.mov gives both file URIs, content media just its own.
async::Task<std::vector<std::set<std::string>>> MediaFileResolver::resolve(std::vector<ExternalMediaFile> files,
                                                                           std::vector<AssetDocument> assets) const {
  std::set<std::string> catalogued;
  for (const AssetDocument& asset : assets) {
    if (auto source = mediaSourceLocation(asset)) catalogued.insert(*source);
  }
  std::vector<std::set<std::string>> keys;
  keys.reserve(files.size());
  for (const ExternalMediaFile& file : files) {
    std::set<std::string> own;
    if (const auto* content = std::get_if<integrations::platform::ContentMediaFile>(&file)) {
      own.insert(content->uri);
      keys.push_back(std::move(own));
      continue;
    }
    const fs::path path = fs::absolute(std::get<integrations::platform::LocalMediaFile>(file).path);
    const std::string uri = project::fileUri(path);
    own.insert(uri);
    // A file whose own URI is already an asset's source needs no disk access; resolving only
    // serves to find it under another name.
    if (!catalogued.contains(uri)) {
      auto inspecting = worker_->call([path] { return inspectLocal(path); });
      const LocalSource source = co_await std::move(inspecting);
      if (source.resolved) own.insert(*source.resolved);
    }
    keys.push_back(std::move(own));
  }
  co_return keys;
}

const providers::Provider<std::shared_ptr<const MediaFileResolver>> mediaFileResolverProvider{
    "mediaFileResolverProvider",
    [](providers::Ref& ref) { return std::make_shared<const MediaFileResolver>(ref.watch(mediaFileWorkerProvider)); },
    true};

bool operator==(const ExternalMediaSelection& a, const ExternalMediaSelection& b) {
  const auto sameResult = [](const std::optional<MediaImportResult>& x, const std::optional<MediaImportResult>& y) {
    if (!x || !y) return x.has_value() == y.has_value();
    return x->added == y->added && x->duplicates == y->duplicates && x->failures == y->failures &&
           sameSelection(x->assets, y->assets);
  };
  return a.failed == b.failed && sameSelection(a.selected, b.selected) && sameResult(a.result, b.result);
}

// ---- The import of one project -------------------------------------------------------------------

ExternalMediaImport::Value ExternalMediaImport::build(providers::Ref& ref) {
  ref_.emplace(ref);
  token_ = ref.token();
  Value initial;
  // The outer value is present and the inner one empty: settled, with no selection yet. A bare
  // Value would count as loading, and importFiles would refuse to start.
  initial.value.emplace(std::nullopt);
  initial.isLoading = false;
  return initial;
}

// Runs one import at a time. Returns nothing and leaves the state alone when an import is running,
// no files came, this project is not the active one or the projects are busy. A failure is both
// shown in the state and rethrown to the caller.
async::Task<std::optional<ExternalMediaSelection>> ExternalMediaImport::importFiles(
    std::vector<ExternalMediaFile> files) {
  if (state().isLoading || files.empty()) co_return std::nullopt;
  const Projects::Value& projects = ref_->container().read(projectsProvider);
  if (!projects.value || !projects.value->activeProject || projects.value->activeProject->id != projectId_ ||
      projects.value->projectBusy) {
    co_return std::nullopt;
  }
  // Copied before the wait, since a rebuild replaces token_ and a late import must be judged by
  // the build it began in.
  const providers::AliveToken token = token_;
  // The entry stays while the import runs, watched or not.
  providers::KeepAliveLink keep = ref_->keepAlive();
  Value loading;
  loading.value = state().value;
  setState(loading);
  std::optional<ExternalMediaSelection> selection;
  std::exception_ptr failure;
  try {
    auto steps = importSteps(std::move(files), token);
    selection = co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (token.alive()) {
    if (failure) {
      setState(Value{std::nullopt, failure, false});
    } else if (state().isLoading) {
      // Still loading here means that importSteps gave up without publishing, because the project
      // was no longer active.
      Value none;
      none.value.emplace(std::nullopt);
      none.isLoading = false;
      setState(std::move(none));
    }
  }
  keep.close();
  if (failure) std::rethrow_exception(failure);
  co_return selection;
}

// Splits the files into those the project already has and those to import, then joins the assets
// of both. The container is read before the first wait, and after it the project must still be
// active.
async::Task<std::optional<ExternalMediaSelection>> ExternalMediaImport::importSteps(
    std::vector<ExternalMediaFile> files, providers::AliveToken token) {
  providers::ProviderContainer& container = ref_->container();
  Projects& projects = container.notifier(projectsProvider);
  const std::shared_ptr<const MediaFileResolver> resolver = container.read(mediaFileResolverProvider);
  const std::vector<AssetDocument> assets = projects.current()->assets;
  auto resolving = resolver->resolve(files, assets);
  const std::vector<std::set<std::string>> keys = co_await std::move(resolving);
  const auto stillActive = [&] {
    const ProjectState* state = token.alive() ? projects.current() : nullptr;
    return state != nullptr && state->activeProject && state->activeProject->id == projectId_;
  };
  if (!stillActive()) co_return std::nullopt;

  std::vector<AssetDocument> selected;
  std::vector<ExternalMediaFile> toImport;
  std::set<std::string> importedKeys;
  const auto select = [&](const AssetDocument& asset) {
    // Two files can lead to one asset, for instance a link and its target; it is selected once.
    if (std::none_of(selected.begin(), selected.end(), [&](const AssetDocument& a) { return a.id() == asset.id(); })) {
      selected.push_back(asset);
    }
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The first asset wins whose source is among the file's keys. With an asset at /b/clip.mov, a
    // picked link /a/clip.mov to it is reused and not imported again.
    const auto reused = std::find_if(assets.begin(), assets.end(), [&](const AssetDocument& asset) {
      const std::optional<std::string> source = mediaSourceLocation(asset);
      return source && keys[i].contains(*source);
    });
    if (reused != assets.end()) {
      select(*reused);
    } else {
      toImport.push_back(files[i]);
      importedKeys.insert(keys[i].begin(), keys[i].end());
    }
  }
  std::optional<MediaImportResult> result;
  if (!toImport.empty()) {
    auto importing = projects.importExternalMedia(projectId_, toImport);
    result = co_await std::move(importing);
    // Only assets whose source is a key of a requested file join the selection; without a result
    // the loop is empty.
    for (const AssetDocument& asset : result ? result->assets : std::vector<AssetDocument>{}) {
      const std::optional<std::string> source = mediaSourceLocation(asset);
      if (source && importedKeys.contains(*source)) select(asset);
    }
  }
  // Failed means that files had to be imported and no result came back. Reused files alone give
  // false, and so does a result with single failures, which carries them itself.
  ExternalMediaSelection selection{std::move(selected), std::move(result), !toImport.empty() && !result};
  if (token.alive()) {
    Value done;
    done.value.emplace(selection);
    done.isLoading = false;
    setState(std::move(done));
  }
  co_return selection;
}

const providers::Family<std::string, providers::NotifierProvider<ExternalMediaImport>> externalMediaImportProvider(
    "externalMediaImportProvider", [](const std::string& projectId) {
      return std::make_unique<providers::NotifierProvider<ExternalMediaImport>>(
          "externalMediaImportProvider", [projectId] { return std::make_unique<ExternalMediaImport>(projectId); },
          true);
    });

// ---- Feedback ------------------------------------------------------------------------------------

void MediaImportFeedbackController::recordResult(const std::optional<ExternalMediaSelection>& selection) {
  if (!selection) return;
  // A selection of reused assets alone has no result and adds nothing to the queue.
  if (!selection->failed && (!selection->result || selection->result->failures.empty())) return;
  pending_.push_back(selection);
  notifyListeners();
}

void MediaImportFeedbackController::recordFailure() {
  // An entry without a selection marks a failure with no details; recordResult never queues one.
  pending_.push_back(std::nullopt);
  notifyListeners();
}

std::vector<std::optional<ExternalMediaSelection>> MediaImportFeedbackController::takePending() {
  return std::exchange(pending_, {});
}

// ---- Availability --------------------------------------------------------------------------------

std::string_view toString(MediaAvailability availability) noexcept {
  switch (availability) {
    case MediaAvailability::available:
      return "MediaAvailability.available";
    case MediaAvailability::missing:
      return "MediaAvailability.missing";
    case MediaAvailability::inaccessible:
      return "MediaAvailability.inaccessible";
  }
  return "MediaAvailability.inaccessible";
}

std::ostream& operator<<(std::ostream& out, MediaAvailability availability) { return out << toString(availability); }

// Opening for reading is the test, as a file can exist and still be unreadable: ENOENT and ENOTDIR
// give missing, EACCES gives inaccessible.
async::Task<MediaAvailability> checkMediaAvailability(std::shared_ptr<async::Worker> worker, std::string uri) {
  const QUrl url(QString::fromStdString(uri));
  if (!url.isLocalFile()) co_return MediaAvailability::inaccessible;
  const std::string path = url.toLocalFile().toStdString();
  auto opening = worker->call([path] {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // errno belongs to the thread, so it is read here on the worker and carried back as the return
    // value; 0 stands for success.
    if (descriptor < 0) return errno;
    ::close(descriptor);
    return 0;
  });
  const int error = co_await std::move(opening);
  if (error == 0) co_return MediaAvailability::available;
  if (error == ENOENT || error == ENOTDIR) co_return MediaAvailability::missing;
  co_return MediaAvailability::inaccessible;
}

// Location and length count besides the id, so an asset whose file moved or changed size gets an
// availability entry of its own.
bool operator==(const MediaAvailabilityKey& a, const MediaAvailabilityKey& b) noexcept {
  return a.projectId == b.projectId && a.asset.id() == b.asset.id() && a.asset.location() == b.asset.location() &&
         a.asset.byteLength() == b.asset.byteLength();
}

namespace {

async::Task<MediaAvailability> assetAvailability(providers::Ref& ref, MediaAvailabilityKey key) {
  Projects& projects = ref.container().notifier(projectsProvider);
  const std::shared_ptr<async::Worker> worker = ref.read(mediaFileWorkerProvider);
  try {
    auto checking = projects.withAssetMedia<MediaAvailability>(
        key.projectId, key.asset,
        [worker](native_bridge::MediaReference media) { return checkMediaAvailability(worker, media.uri()); });
    co_return co_await std::move(checking);
  } catch (...) {
    co_return MediaAvailability::inaccessible;  // a project that is not open, or any other failure
  }
}

}  // namespace

const providers::Family<MediaAvailabilityKey, providers::FutureProvider<MediaAvailability>> mediaAvailabilityProvider(
    "mediaAvailabilityProvider", [](const MediaAvailabilityKey& key) {
      return std::make_unique<providers::FutureProvider<MediaAvailability>>(
          "mediaAvailabilityProvider", [key](providers::Ref& ref) { return assetAvailability(ref, key); }, true);
    });

}  // namespace velmor::workspace

std::size_t std::hash<velmor::workspace::MediaAvailabilityKey>::operator()(
    const velmor::workspace::MediaAvailabilityKey& key) const noexcept {
  const std::hash<std::string> text;
  // The factors keep equal texts from cancelling out: an id equal to the location would otherwise
  // leave only the project's hash. Length is left out, so keys that differ only there collide and
  // equality tells them apart.
  return text(key.projectId) ^ (text(key.asset.id()) * 31) ^ (text(key.asset.location()) * 131);
}
