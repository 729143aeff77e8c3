/*
 * Installs catalogue packages on disk and tracks their state, including pause, resume and cancel,
 * and a combined run for the two subtitle packages. load() checks once which packages are present;
 * ensureAvailable() then downloads a missing one into a staging folder, writes a marker and
 * renames the folder into place. File work goes through one worker, and each state change is
 * stored before listeners are notified. Pausing leaves a completer that the download coroutines
 * wait on, and cancelling records the package id before waking them, so they stop instead of
 * continuing. The providers at the end build the repository from the stored location and dispose
 * it.
 */
#include <velmor/integrations/runtime/processing_resources.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

#include "resource_transfer.hpp"
#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_base/json.hpp>

namespace velmor::integrations::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = ".installed.json";

// Rethrows in order to test the type, since an exception_ptr cannot be inspected directly. The
// pointer must not be null.
bool isCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProcessingResourceCancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The marker names this package and every file is there; contents are not checked again.
bool isValidInstall(const fs::path& folder, const ProcessingResourcePackage& package) {
  const fs::path marker = folder / kMarker;
  if (!fs::exists(marker)) return false;
  std::ifstream in(marker, std::ios::binary);
  // With exceptions switched off, broken or empty JSON gives a discarded value, which is not an
  // object, so a damaged marker reads as "not installed" instead of failing the whole load.
  const auto parsed =
      nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
  if (!parsed.is_object()) return false;
  const auto id = parsed.find("id");
  const auto version = parsed.find("version");
  if (id == parsed.end() || version == parsed.end() || *id != package.id || *version != package.version) return false;
  return std::all_of(package.artifacts.begin(), package.artifacts.end(),
                     [&](const ProcessingResourceArtifact& a) { return fs::exists(folder / a.path); });
}

// The marker is what makes a folder count as installed, so its data is flushed to disk before
// success is reported. A short write counts as a failure too.
void writeMarker(const fs::path& folder, const ProcessingResourcePackage& package) {
  nlohmann::ordered_json marker = nlohmann::ordered_json::object();
  marker["id"] = package.id;
  marker["version"] = package.version;
  const std::string text = marker.dump();
  const fs::path path = folder / kMarker;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto fail = [&] {
    throw fs::filesystem_error("Cannot write the install marker", path,
                               std::error_code(errno, std::generic_category()));
  };
  if (fd < 0) fail();
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close() may overwrite errno, so the value is kept and put back for fail() to read.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!written) fail();
}

// The verified staging folder becomes the package folder, replacing an earlier (invalid) one.
void placeInstall(const fs::path& staging, const fs::path& target, const ProcessingResourcePackage& package) {
  // The marker goes in while the files are still in staging, so the target folder never appears
  // without one.
  writeMarker(staging, package);
  fs::create_directories(target.parent_path());
  // A rename onto a folder that has content fails, so leftovers must go first. From here until the
  // rename succeeds the package has no target folder.
  fs::remove_all(target);
  // A rename cannot cross file systems, so the downloads root and the processing root must lie on
  // the same one.
  fs::rename(staging, target);
}

}  // namespace

// The way to obtain a repository: the coroutines call shared_from_this() to stay alive, which
// needs an object owned by a shared_ptr.
std::shared_ptr<ProcessingResourceRepository> ProcessingResourceRepository::create(
    async::Executor& executor, std::filesystem::path downloadsRoot, std::filesystem::path processingRoot,
    std::vector<ProcessingResourcePackage> catalogue, ProcessingDownloadLimits limits) {
  return std::make_shared<ProcessingResourceRepository>(Private{}, executor, std::move(downloadsRoot),
                                                        std::move(processingRoot), std::move(catalogue), limits);
}

ProcessingResourceRepository::ProcessingResourceRepository(Private, async::Executor& executor,
                                                           std::filesystem::path downloadsRoot,
                                                           std::filesystem::path processingRoot,
                                                           std::vector<ProcessingResourcePackage> catalogue,
                                                           ProcessingDownloadLimits limits)
    : executor_(executor),
      downloadsRoot_(std::move(downloadsRoot)),
      processingRoot_(std::move(processingRoot)),
      catalogue_(std::move(catalogue)),
      limits_(limits),
      files_(std::make_unique<async::Worker>(executor, "velmor-processing-resources")) {}

ProcessingResourceRepository::~ProcessingResourceRepository() = default;

// Returns a reference into the catalogue, and the first match wins if a capability occurs twice. A
// capability without a package throws, and most public methods pass that on.
const ProcessingResourcePackage& ProcessingResourceRepository::packageFor(ProcessingCapability capability) const {
  const auto found = std::find_if(catalogue_.begin(), catalogue_.end(),
                                  [&](const ProcessingResourcePackage& p) { return p.capability == capability; });
  if (found == catalogue_.end()) {
    throw std::logic_error("No processing resource package for " + std::string(name(capability)));
  }
  return *found;
}

// Before load() has filled the map, a package has no entry and is reported with the default state.
// The result is a copy, so it does not follow later changes.
ProcessingResourceInstall ProcessingResourceRepository::installFor(ProcessingCapability capability) const {
  const ProcessingResourcePackage& package = packageFor(capability);
  if (const auto found = installs_.find(package.id); found != installs_.end()) return found->second;
  return ProcessingResourceInstall{.package = package};
}

std::vector<ProcessingResourceInstall> ProcessingResourceRepository::installs() const {
  std::vector<ProcessingResourceInstall> all;
  all.reserve(catalogue_.size());
  for (const ProcessingResourcePackage& package : catalogue_) all.push_back(installFor(package.capability));
  return all;
}

// The version is part of the path, so a new version in the catalogue points to a new folder and is
// reported as not installed until it has been downloaded.
std::filesystem::path ProcessingResourceRepository::directoryFor(const ProcessingResourcePackage& package) const {
  return processingRoot_ / folderName(package.capability) / package.id / package.version;
}

bool ProcessingResourceRepository::downloadPausedFor(ProcessingCapability capability) const {
  // The presence of a resume signal is itself the paused flag; no separate one is kept that could
  // disagree with it.
  return resumeSignals_.contains(packageFor(capability).id);
}

std::int64_t ProcessingResourceRepository::downloadBytesPerSecondFor(ProcessingCapability capability) const {
  if (installFor(capability).state != ProcessingResourceState::downloading) return 0;
  const auto rate = rates_.find(packageFor(capability).id);
  return rate == rates_.end() ? 0 : rate->second.bytesPerSecond();
}

// Counts provided or installed packages in full and the others by their progress. With
// transcription provided at 100 bytes and translation at 150 of 300, the result is 250. The clamp
// keeps a server that sends too much from pushing a package past its size.
std::int64_t ProcessingResourceRepository::subtitleDownloadedBytes() const {
  std::int64_t done = 0;
  for (const ProcessingCapability capability :
       {ProcessingCapability::transcription, ProcessingCapability::translation}) {
    const ProcessingResourceInstall install = installFor(capability);
    const std::int64_t bytes = install.package.bytes();
    const bool present = subtitleProvided_.contains(capability) || install.state == ProcessingResourceState::installed;
    done += present ? bytes : std::clamp<std::int64_t>(install.downloadedBytes, 0, bytes);
  }
  return done;
}

std::int64_t ProcessingResourceRepository::subtitleTotalBytes() const {
  return packageFor(ProcessingCapability::transcription).bytes() +
         packageFor(ProcessingCapability::translation).bytes();
}

std::int64_t ProcessingResourceRepository::subtitleDownloadBytesPerSecond() const {
  if (subtitlePaused_) return 0;
  return downloadBytesPerSecondFor(ProcessingCapability::transcription) +
         downloadBytesPerSecondFor(ProcessingCapability::translation);
}

// Work still unwinding after dispose() may keep changing state, but listeners no longer hear of
// it.
void ProcessingResourceRepository::changed() {
  if (!disposed_) notifyListeners();
}

// Replaces the whole entry, so an earlier error disappears unless it is passed again. The entry is
// stored first, because listeners read the state back from the repository.
void ProcessingResourceRepository::set(const ProcessingResourcePackage& package, ProcessingResourceState state,
                                       std::int64_t downloadedBytes, std::optional<errors::AppFailure> error) {
  installs_.insert_or_assign(package.id, ProcessingResourceInstall{package, state, downloadedBytes, std::move(error)});
  changed();
}

void ProcessingResourceRepository::resetRate(const std::string& id) {
  if (const auto rate = rates_.find(id); rate != rates_.end()) rate->second.reset(executor_.now());
}

// Wakes a paused download. The signal leaves the map before it completes, so a waiter that looks
// again finds nothing and leaves its loop. Without a signal this does nothing.
void ProcessingResourceRepository::completeResume(const std::string& id) {
  const auto found = resumeSignals_.find(id);
  if (found == resumeSignals_.end()) return;
  async::Completer<> signal = std::move(found->second);
  resumeSignals_.erase(found);
  signal.complete();
}

bool ProcessingResourceRepository::isSubtitlePackage(const std::string& id) const {
  return id == packageFor(ProcessingCapability::transcription).id ||
         id == packageFor(ProcessingCapability::translation).id;
}

// The first call starts the check and later calls share its result, so the disk is not scanned
// again. After that, the states change through ensureAvailable().
async::SharedFuture<> ProcessingResourceRepository::load() {
  if (!load_) load_ = async::SharedFuture<>::from(loadInstalls(shared_from_this()));
  return *load_;
}

async::Task<void> ProcessingResourceRepository::loadInstalls(std::shared_ptr<ProcessingResourceRepository> self) {
  std::vector<std::pair<ProcessingResourcePackage, fs::path>> packages;
  for (const ProcessingResourcePackage& package : self->catalogue_)
    packages.emplace_back(package, self->directoryFor(package));
  // The worker gets its own copy of the packages and folders, so it does not touch the
  // repository's members.
  auto checking = self->files_->call([packages] {
    std::vector<bool> valid;
    for (const auto& [package, folder] : packages) valid.push_back(isValidInstall(folder, package));
    return valid;
  });
  const std::vector<bool> valid = co_await std::move(checking);
  // Results match the packages by index. The entries are written directly instead of through
  // set(), so listeners get one notification for the whole load and not one for each package.
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const ProcessingResourcePackage& package = packages[i].first;
    self->installs_.insert_or_assign(
        package.id,
        valid[i] ? ProcessingResourceInstall{package, ProcessingResourceState::installed, package.bytes(), std::nullopt}
                 : ProcessingResourceInstall{package, ProcessingResourceState::notInstalled, 0, std::nullopt});
  }
  self->changed();
}

// Returns at once when the package is not paused, otherwise after the resume. If `waited` is
// given, it is set to true once a wait was needed, and it must outlive the coroutine.
async::Task<void> ProcessingResourceRepository::waitForDownloadResume(std::string id, bool* waited) {
  // The lookup is repeated after each wait, because the download may have been paused again by
  // then and the old iterator is no longer valid.
  for (auto signal = resumeSignals_.find(id); signal != resumeSignals_.end(); signal = resumeSignals_.find(id)) {
    if (waited != nullptr) *waited = true;
    const async::SharedFuture<> resumed = signal->second.future();
    co_await resumed;
  }
  // cancel() inserts the id before it resumes, so a waiter woken by a cancel is stopped here.
  if (cancelledIds_.contains(id)) throw ProcessingResourceCancelledException();
}

// The same wait for the pause shared by both subtitle packages. Outside a combined run it returns
// before the package lookup, so catalogues without subtitle packages can still download.
async::Task<void> ProcessingResourceRepository::waitForSubtitleResume(std::string id, bool* waited) {
  if (!subtitleDownloading_ || !isSubtitlePackage(id)) co_return;
  while (subtitlePaused_ && !subtitleCancelled_ && subtitleResume_) {
    if (waited != nullptr) *waited = true;
    const async::SharedFuture<> resumed = subtitleResume_->future();
    co_await resumed;
  }
  if (subtitleCancelled_) throw ProcessingResourceCancelledException();
}

// Returns the folder of an installed package, downloading it first if needed. A second call during
// a download throws instead of joining it. After a failure or a cancel the state is no longer
// downloading, so another call may try again.
async::Task<std::filesystem::path> ProcessingResourceRepository::ensureAvailable(ProcessingCapability capability) {
  // Keeps the repository alive while the coroutine is suspended.
  const std::shared_ptr<ProcessingResourceRepository> self = shared_from_this();
  co_await load();
  const ProcessingResourcePackage package = packageFor(capability);
  const ProcessingResourceState state = installFor(capability).state;
  if (state == ProcessingResourceState::installed) co_return directoryFor(package);
  if (state == ProcessingResourceState::downloading) throw std::logic_error("Resource download is already in progress");
  // cancel() records the id even when nothing is running, and such a leftover would stop this new
  // download at its first check.
  cancelledIds_.erase(package.id);
  set(package, ProcessingResourceState::downloading, 0);
  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and the cleanup has to wait for the worker.
  std::exception_ptr failure;
  fs::path target;
  try {
    auto installing = install(package);
    target = co_await std::move(installing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The path must match the staging path in install(). Errors are swallowed so that they do not
    // replace the failure that led here.
    auto removing = files_->call([staging = downloadsRoot_ / (package.id + "-" + package.version)] {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
    });
    co_await std::move(removing);
    // Closing a transfer may surface as some other error, so a recorded id also counts as a
    // cancel. This has to be read before the id is erased below.
    const bool cancelled = isCancellation(failure) || cancelledIds_.contains(package.id);
    if (cancelled) {
      set(package, ProcessingResourceState::notInstalled);
    } else {
      set(package, ProcessingResourceState::failed, 0, errors::appFailureFromError(failure));
    }
    // Drops a pause that is still set, so the finished download is not shown as paused.
    completeResume(package.id);
    cancelledIds_.erase(package.id);
    if (cancelled) throw ProcessingResourceCancelledException();
    std::rethrow_exception(failure);
  }
  completeResume(package.id);
  cancelledIds_.erase(package.id);
  co_return target;
}

// Fetches the artifacts one after another into staging, then places them together. The package is
// taken by value because references into it are used across suspensions.
async::Task<std::filesystem::path> ProcessingResourceRepository::install(ProcessingResourcePackage package) {
  const fs::path target = directoryFor(package);
  const fs::path staging = downloadsRoot_ / (package.id + "-" + package.version);
  // Each attempt starts from an empty folder, so nothing from an interrupted one can end up in the
  // install.
  auto preparing = files_->call([staging] {
    fs::remove_all(staging);
    fs::create_directories(staging);
  });
  co_await std::move(preparing);
  std::int64_t done = 0;
  for (const ProcessingResourceArtifact& artifact : package.artifacts) {
    co_await waitForSubtitleResume(package.id);
    if (cancelledIds_.contains(package.id)) throw ProcessingResourceCancelledException();
    // `done` is captured by value as the base for this artifact. With artifacts of 100 and 50
    // bytes, 20 bytes into the second one reports 120.
    auto progress = [self = shared_from_this(), package, done](std::int64_t bytes) {
      self->set(package, ProcessingResourceState::downloading, done + bytes);
    };
    auto downloading = download(package.id, artifact, staging / artifact.path, std::move(progress));
    co_await std::move(downloading);
    done += artifact.bytes;
  }
  // The last point where a cancel takes effect; once placing has begun, the install runs to its
  // end and is reported as installed.
  if (cancelledIds_.contains(package.id)) throw ProcessingResourceCancelledException();
  auto placing = files_->call([staging, target, package] { placeInstall(staging, target, package); });
  co_await std::move(placing);
  set(package, ProcessingResourceState::installed, package.bytes());
  co_return target;
}

void ProcessingResourceRepository::pauseDownload(ProcessingCapability capability) {
  const std::string& id = packageFor(capability).id;
  // A second pause is ignored, because the existing completer may already have a download waiting
  // on it.
  if (installFor(capability).state != ProcessingResourceState::downloading || resumeSignals_.contains(id)) return;
  resumeSignals_.emplace(id, async::Completer<>());
  resetRate(id);
  changed();
}

void ProcessingResourceRepository::resumeDownload(ProcessingCapability capability) {
  const std::string id = packageFor(capability).id;
  if (!resumeSignals_.contains(id)) return;
  completeResume(id);
  resetRate(id);
  changed();
}

// Cancelling either subtitle package during a combined run stops the whole run, not just that
// package.
void ProcessingResourceRepository::cancel(ProcessingCapability capability) {
  const std::string id = packageFor(capability).id;
  const bool subtitle =
      capability == ProcessingCapability::transcription || capability == ProcessingCapability::translation;
  if (subtitleDownloading_ && subtitle) {
    subtitleCancelled_ = true;
    resumeSubtitleResources();
  }
  // Must come before the resume, or the woken download would see no cancel and carry on.
  cancelledIds_.insert(id);
  resumeDownload(capability);
  if (const auto client = clients_.find(id); client != clients_.end()) {
    // The copy keeps the transfer alive during close(), even if its map entry is removed
    // meanwhile.
    const std::shared_ptr<Transfer> closing = client->second;
    closing->close();
  }
}

void ProcessingResourceRepository::report(const SubtitleProgress& onProgress, ProcessingCapability current) const {
  bool complete = true;
  for (const ProcessingCapability capability :
       {ProcessingCapability::transcription, ProcessingCapability::translation}) {
    complete = complete && (subtitleProvided_.contains(capability) ||
                            installFor(capability).state == ProcessingResourceState::installed);
  }
  const std::int64_t total = subtitleTotalBytes();
  // 1.0 is kept for the moment both packages are provided or installed. With 400 of 400 bytes
  // fetched but the last package not yet placed, the value stays at 0.99. A total of 0 avoids the
  // division.
  const double fraction =
      complete
          ? 1.0
          : std::clamp(total == 0 ? 0.0 : static_cast<double>(subtitleDownloadedBytes()) / static_cast<double>(total),
                       0.0, 0.99);
  if (onProgress) onProgress(current, fraction);
}

// Makes both subtitle packages available in turn, skipping those the caller provides. The flags
// are set before the first suspension, so an overlapping call is refused.
async::Task<void> ProcessingResourceRepository::ensureSubtitleResources(std::set<ProcessingCapability> provided,
                                                                        SubtitleProgress onProgress) {
  const std::shared_ptr<ProcessingResourceRepository> self = shared_from_this();
  if (subtitleDownloading_) throw std::logic_error("Subtitle download is already in progress");
  auto current = std::make_shared<ProcessingCapability>(ProcessingCapability::transcription);
  subtitleDownloading_ = true;
  subtitleCancelled_ = false;
  subtitlePaused_ = false;
  subtitleProvided_ = provided;
  changed();
  ListenerId listener = 0;
  std::exception_ptr failure;
  try {
    co_await load();
    // `current` is shared, so the listener reports the capability being worked on at that moment.
    // It may hold a plain `this` because `self` lives until after its removal.
    listener = addListener([this, current, onProgress] { report(onProgress, *current); });
    for (const ProcessingCapability capability :
         {ProcessingCapability::transcription, ProcessingCapability::translation}) {
      co_await waitForSubtitleResume(packageFor(capability).id);
      if (subtitleCancelled_) throw ProcessingResourceCancelledException();
      if (provided.contains(capability) || installFor(capability).state == ProcessingResourceState::installed) continue;
      *current = capability;
      report(onProgress, *current);
      // Checked again because the progress callback may itself have cancelled the run.
      if (subtitleCancelled_) throw ProcessingResourceCancelledException();
      auto ensuring = ensureAvailable(capability);
      co_await std::move(ensuring);
    }
    if (subtitleCancelled_) throw ProcessingResourceCancelledException();
    report(onProgress, *current);
  } catch (...) {
    failure = std::current_exception();
  }
  // The id is still 0 if load() failed before the listener was added.
  if (listener != 0) removeListener(listener);
  subtitleDownloading_ = false;
  subtitleProvided_.clear();
  // Clears a pause left over at the end of the run and wakes its waiters.
  resumeSubtitleResources();
  changed();
  if (failure) std::rethrow_exception(failure);
}

void ProcessingResourceRepository::pauseSubtitleResources() {
  if (!subtitleDownloading_ || subtitlePaused_) return;
  subtitlePaused_ = true;
  resetRate(packageFor(ProcessingCapability::transcription).id);
  resetRate(packageFor(ProcessingCapability::translation).id);
  subtitleResume_.emplace();
  changed();
}

// The completer is moved out and the flag cleared before completing, so woken waiters do not see
// the old pause.
void ProcessingResourceRepository::resumeSubtitleResources() {
  if (!subtitlePaused_) return;
  subtitlePaused_ = false;
  resetRate(packageFor(ProcessingCapability::transcription).id);
  resetRate(packageFor(ProcessingCapability::translation).id);
  if (subtitleResume_) {
    async::Completer<> resume = std::move(*subtitleResume_);
    subtitleResume_.reset();
    resume.complete();
  }
  changed();
}

// The flag is set before the resume so that waiters stop instead of going on. It stays set until
// the next combined run clears it.
void ProcessingResourceRepository::cancelSubtitleResources() {
  subtitleCancelled_ = true;
  resumeSubtitleResources();
  cancel(ProcessingCapability::transcription);
  cancel(ProcessingCapability::translation);
}

// Stops running work and silences notifications; repeated calls do nothing. Downloads in progress
// are marked even if they have no transfer open at the moment, so they stop at their next check.
void ProcessingResourceRepository::dispose() {
  if (disposed_) return;
  disposed_ = true;
  subtitleCancelled_ = true;
  resumeSubtitleResources();
  for (const auto& [id, install] : installs_) {
    if (install.state == ProcessingResourceState::downloading) cancelledIds_.insert(id);
  }
  // Iterates over a copy, since closing a transfer may change the map.
  const auto running = clients_;
  for (const auto& [id, client] : running) {
    cancelledIds_.insert(id);
    completeResume(id);
    client->close();
  }
}

const providers::Provider<std::shared_ptr<const ProcessingResourceDeployment>> processingResourceDeploymentProvider{
    "processingResourceDeploymentProvider", [](providers::Ref&) {
      // The deployment is not owned here, so the deleter does nothing.
      return std::shared_ptr<const ProcessingResourceDeployment>(&defaultProcessingResourceDeployment(),
                                                                 [](const ProcessingResourceDeployment*) {});
    }};

const providers::Provider<ProcessingDownloadLimits> processingDownloadLimitsProvider{
    "processingDownloadLimitsProvider", [](providers::Ref&) { return ProcessingDownloadLimits{}; }};

namespace {

async::Task<std::shared_ptr<ProcessingResourceRepository>> buildRepository(
    async::Executor& executor, std::shared_ptr<persistence::ResourceLocationSettingsRepository> locations,
    std::vector<ProcessingResourcePackage> catalogue, ProcessingDownloadLimits limits,
    std::shared_ptr<std::shared_ptr<ProcessingResourceRepository>> made, providers::AliveToken token) {
  auto loading = locations->load();
  const std::optional<std::string> location = co_await std::move(loading);
  const fs::path root(location.value_or(std::string()));
  // Both folders sit under one root, which suits the rename in placeInstall().
  auto repository = ProcessingResourceRepository::create(executor, root / "Downloads", root / "Processing",
                                                         std::move(catalogue), limits);
  *made = repository;
  // If the provider was disposed while the location was loading, its dispose callback found no
  // repository yet, so the disposal is made up for here.
  if (!token.alive()) repository->dispose();
  co_await repository->load();
  co_return repository;
}

}  // namespace

const providers::FutureProvider<std::shared_ptr<ProcessingResourceRepository>> processingResourceRepositoryProvider{
    "processingResourceRepositoryProvider", [](providers::Ref& ref) {
      // An empty holder created up front lets the dispose callback reach a repository that is made
      // only later.
      auto made = std::make_shared<std::shared_ptr<ProcessingResourceRepository>>();
      ref.onDispose([made] {
        if (*made) (*made)->dispose();
      });
      return buildRepository(ref.container().executor(),
                             ref.watch(persistence::resourceLocationSettingsRepositoryProvider),
                             defaultProcessingResourceCatalog(*ref.watch(processingResourceDeploymentProvider)),
                             ref.watch(processingDownloadLimitsProvider), made, ref.token());
    }};

}  // namespace velmor::integrations::runtime
