#pragma once
// The model packages of the processing features: the fixed catalogue, which of them are installed
// below the resource location, and their downloads, with size and SHA-256 checks, atomic installs,
// pause, resume and cancellation, and the combined subtitle download of transcription and
// translation with one progress value.
//
// On disk, below the resource location:
//   Processing/<Capability>/<id>/<version>/    an installed package: its files and ".installed.json"
//                                              {"id","version"}
//   Downloads/<id>-<version>/                  a download's staging folder, gone unless it ends in
//                                              success (then it becomes the package folder)
//
// Per package:  (load) → installed | notInstalled;  notInstalled, failed —ensureAvailable→
// downloading —verified and moved into place→ installed;  downloading —cancel, dispose→
// notInstalled;  downloading —HTTP status, size, digest, network, stall or file failure→ failed.
// Pausing is not a state: a downloading package is paused while it has a resume signal. A failed
// or cancelled download starts again from the first byte; nothing partial is kept, and an
// existing package folder is replaced only after every file of the new one is verified.
//
// Files stream to disk through a worker and are hashed chunk by chunk; nothing is held whole. A
// transfer fails once it has received more than the artifact's size, when no response arrives
// within the connect limit, or when it stays below the minimum rate for a whole window (pauses do
// not count). Every change notifies the listeners, each received chunk included.
//
// Runs on the UI thread (QtNetwork needs the Qt event loop); the file work on a worker of its own.
// Own it by shared_ptr (`create`): running downloads keep it alive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor/errors/app_failure.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::runtime {

enum class ProcessingCapability : std::uint8_t { transcription, translation, vocalSeparation, backgroundRemoval };
enum class ProcessingResourceState : std::uint8_t { notInstalled, downloading, installed, failed };

[[nodiscard]] std::string_view name(ProcessingCapability capability) noexcept;
[[nodiscard]] std::string_view name(ProcessingResourceState state) noexcept;
// "Transcription", "Translation", "VocalSeparation", "BackgroundRemoval".
[[nodiscard]] std::string_view folderName(ProcessingCapability capability) noexcept;
std::ostream& operator<<(std::ostream& out, ProcessingCapability capability);
std::ostream& operator<<(std::ostream& out, ProcessingResourceState state);

struct ProcessingResourceArtifact {
  std::string path;  // inside the package folder
  std::string url;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::int64_t bytes = 0;
  friend bool operator==(const ProcessingResourceArtifact&, const ProcessingResourceArtifact&) = default;
};

struct ProcessingResourcePackage {
  ProcessingCapability capability = ProcessingCapability::transcription;
  std::string id;
  std::string version;
  std::string name;
  std::string description;
  std::vector<ProcessingResourceArtifact> artifacts;  // in download order

  [[nodiscard]] std::int64_t bytes() const noexcept;
  friend bool operator==(const ProcessingResourcePackage&, const ProcessingResourcePackage&) = default;
};

struct ProcessingResourceInstall {
  ProcessingResourcePackage package;
  ProcessingResourceState state = ProcessingResourceState::notInstalled;
  std::int64_t downloadedBytes = 0;           // 0 unless downloading or installed
  std::optional<errors::AppFailure> error{};  // of a failed download
  friend bool operator==(const ProcessingResourceInstall&, const ProcessingResourceInstall&) = default;
};

// Text forms that list every field.
std::ostream& operator<<(std::ostream& out, const ProcessingResourceArtifact& artifact);
std::ostream& operator<<(std::ostream& out, const ProcessingResourcePackage& package);
std::ostream& operator<<(std::ostream& out, const ProcessingResourceInstall& install);

// Where the artifacts come from: by (package id, path), the location, size and digest.
struct ProcessingResourceLocation {
  std::string url;
  std::string sha256;
  std::int64_t bytes = 0;
};
using ProcessingResourceDeployment = std::map<std::pair<std::string, std::string>, ProcessingResourceLocation>;

// This build's packages: the model files its processing worker reads, as they are published on
// the release host.
[[nodiscard]] const ProcessingResourceDeployment& defaultProcessingResourceDeployment();
// The catalogue's packages (transcription, translation, background removal, every one version "1")
// with their artifacts placed by the deployment; std::logic_error for an artifact it does not place.
[[nodiscard]] std::vector<ProcessingResourcePackage> defaultProcessingResourceCatalog(
    const ProcessingResourceDeployment& deployment = defaultProcessingResourceDeployment());

// What every cancelled download ends with.
class ProcessingResourceCancelledException : public std::runtime_error {
 public:
  ProcessingResourceCancelledException() : std::runtime_error("Resource download was cancelled") {}
};

struct ProcessingDownloadLimits {
  async::Executor::Duration connectTimeout = std::chrono::seconds(30);
  async::Executor::Duration slowWindow = std::chrono::seconds(60);
  std::int64_t minimumBytesPerSecond = 1024;
  friend bool operator==(const ProcessingDownloadLimits&, const ProcessingDownloadLimits&) = default;
};

// The rate of one transfer, sampled at most every 500 ms.
class DownloadRate {
 public:
  explicit DownloadRate(async::Executor::TimePoint start) noexcept : start_(start) {}
  void record(std::int64_t bytes, async::Executor::TimePoint now) noexcept;
  void reset(async::Executor::TimePoint now) noexcept;
  [[nodiscard]] std::int64_t bytesPerSecond() const noexcept { return bytesPerSecond_; }

 private:
  [[nodiscard]] std::int64_t millisecondsAt(async::Executor::TimePoint now) const noexcept;
  async::Executor::TimePoint start_;
  std::int64_t lastBytes_ = 0;
  std::int64_t lastMilliseconds_ = 0;
  std::int64_t currentBytes_ = 0;
  std::int64_t bytesPerSecond_ = 0;
};

class ProcessingResourceRepository : public providers::ChangeNotifier,
                                     public std::enable_shared_from_this<ProcessingResourceRepository> {
  struct Private {};

 public:
  using SubtitleProgress = std::function<void(ProcessingCapability current, double fraction)>;

  [[nodiscard]] static std::shared_ptr<ProcessingResourceRepository> create(
      async::Executor& executor, std::filesystem::path downloadsRoot, std::filesystem::path processingRoot,
      std::vector<ProcessingResourcePackage> catalogue = defaultProcessingResourceCatalog(),
      ProcessingDownloadLimits limits = {});
  ProcessingResourceRepository(Private, async::Executor& executor, std::filesystem::path downloadsRoot,
                               std::filesystem::path processingRoot, std::vector<ProcessingResourcePackage> catalogue,
                               ProcessingDownloadLimits limits);
  ~ProcessingResourceRepository() override;

  [[nodiscard]] const std::filesystem::path& downloadsRoot() const noexcept { return downloadsRoot_; }
  [[nodiscard]] const std::filesystem::path& processingRoot() const noexcept { return processingRoot_; }
  [[nodiscard]] const std::vector<ProcessingResourcePackage>& catalogue() const noexcept { return catalogue_; }

  // std::logic_error for a capability without a package (vocal separation).
  [[nodiscard]] const ProcessingResourcePackage& packageFor(ProcessingCapability capability) const;
  [[nodiscard]] ProcessingResourceInstall installFor(ProcessingCapability capability) const;
  // One per catalogue package, in catalogue order.
  [[nodiscard]] std::vector<ProcessingResourceInstall> installs() const;
  [[nodiscard]] std::filesystem::path directoryFor(const ProcessingResourcePackage& package) const;
  [[nodiscard]] bool downloadPausedFor(ProcessingCapability capability) const;
  // The running transfer's rate while downloading, else 0.
  [[nodiscard]] std::int64_t downloadBytesPerSecondFor(ProcessingCapability capability) const;
  [[nodiscard]] std::int64_t subtitleDownloadedBytes() const;
  [[nodiscard]] std::int64_t subtitleTotalBytes() const;
  [[nodiscard]] std::int64_t subtitleDownloadBytesPerSecond() const;
  [[nodiscard]] bool subtitleDownloading() const noexcept { return subtitleDownloading_; }
  [[nodiscard]] bool subtitlePaused() const noexcept { return subtitlePaused_; }
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }

  // Finds the installed packages, once; later calls give the same load.
  [[nodiscard]] async::SharedFuture<> load();
  // The installed package's folder, downloading it first when needed. std::logic_error "Resource
  // download is already in progress" while it downloads; AppException resourceDownloadHttpFailed
  // (the URL, the status) or resourceChecksumFailed; ProcessingResourceCancelledException after a
  // cancel or disposal; network, stall and file failures as they are.
  [[nodiscard]] async::Task<std::filesystem::path> ensureAvailable(ProcessingCapability capability);
  void pauseDownload(ProcessingCapability capability);
  void resumeDownload(ProcessingCapability capability);
  void cancel(ProcessingCapability capability);

  // Downloads transcription and translation, but those installed or in `provided`, as one job;
  // `onProgress` gets the current capability and the fraction of both packages' bytes done (1.0
  // when nothing is left to download). std::logic_error "Subtitle download is already in progress"
  // while one runs.
  [[nodiscard]] async::Task<void> ensureSubtitleResources(std::set<ProcessingCapability> provided,
                                                          SubtitleProgress onProgress);
  void pauseSubtitleResources();
  void resumeSubtitleResources();
  void cancelSubtitleResources();

  // Running downloads end cancelled (their staging folders removed); listeners are no longer told.
  void dispose();

 private:
  struct Transfer;
  struct Sink;
  void changed();
  void set(const ProcessingResourcePackage& package, ProcessingResourceState state, std::int64_t downloadedBytes = 0,
           std::optional<errors::AppFailure> error = std::nullopt);
  void resetRate(const std::string& id);
  void completeResume(const std::string& id);
  [[nodiscard]] bool isSubtitlePackage(const std::string& id) const;
  async::Task<void> waitForDownloadResume(std::string id, bool* waited = nullptr);
  async::Task<void> waitForSubtitleResume(std::string id, bool* waited = nullptr);
  async::Task<void> download(std::string id, ProcessingResourceArtifact artifact, std::filesystem::path file,
                             std::function<void(std::int64_t)> progress);
  async::Task<void> transfer(std::shared_ptr<Transfer> transfer, std::string id, ProcessingResourceArtifact artifact,
                             std::filesystem::path file, std::function<void(std::int64_t)> progress);
  async::Task<void> awaitHead(std::shared_ptr<Transfer> transfer, std::string url);
  async::Task<std::int64_t> receive(std::shared_ptr<Transfer> transfer, std::shared_ptr<Sink> sink, std::string id,
                                    ProcessingResourceArtifact artifact, std::function<void(std::int64_t)> progress);
  static async::Task<void> loadInstalls(std::shared_ptr<ProcessingResourceRepository> self);
  async::Task<std::filesystem::path> install(ProcessingResourcePackage package);
  void report(const SubtitleProgress& onProgress, ProcessingCapability current) const;

  async::Executor& executor_;
  std::filesystem::path downloadsRoot_;
  std::filesystem::path processingRoot_;
  std::vector<ProcessingResourcePackage> catalogue_;
  ProcessingDownloadLimits limits_;
  std::unique_ptr<async::Worker> files_;
  std::map<std::string, ProcessingResourceInstall> installs_;
  std::set<std::string> cancelledIds_;
  std::map<std::string, async::Completer<>> resumeSignals_;
  std::map<std::string, std::shared_ptr<Transfer>> clients_;
  std::map<std::string, DownloadRate> rates_;
  std::optional<async::SharedFuture<>> load_;
  bool disposed_ = false;
  bool subtitleDownloading_ = false;
  bool subtitleCancelled_ = false;
  bool subtitlePaused_ = false;
  std::set<ProcessingCapability> subtitleProvided_;
  std::optional<async::Completer<>> subtitleResume_;
};

// The deployment the repositories use; tests replace it with a local server's.
extern const providers::Provider<std::shared_ptr<const ProcessingResourceDeployment>>
    processingResourceDeploymentProvider;
extern const providers::Provider<ProcessingDownloadLimits> processingDownloadLimitsProvider;
// The repository of the resource location, loaded; disposed (its downloads cancelled) with the
// provider, which the location settings invalidate after a new location is saved.
extern const providers::FutureProvider<std::shared_ptr<ProcessingResourceRepository>>
    processingResourceRepositoryProvider;

}  // namespace velmor::integrations::runtime
