#pragma once
// The user's side of a media import and the reachability of an asset's file.
//
// `ExternalMediaImport` (one per project) matches picked or dropped files against the catalogue
// by their source keys, reuses the assets that already hold a file's source, and hands the rest
// to `Projects.importExternalMedia`; a second import of the project while one runs, a busy
// project or a project that is not active gives none. `MediaImportFeedbackController` collects
// what a user import produced for the media browser to show.
//
// `MediaAvailability` of an asset's file: `missing` when it or its folder does not exist,
// `inaccessible` for anything else that keeps it from being read (no permission, not a local file,
// a project that is not open); it never fails. The file checks (existence, links, opening) run on
// a worker, never on the UI thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <velmor/workspace/project_workspace.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

// The worker the media file checks run on. Kept alive.
extern const providers::Provider<std::shared_ptr<async::Worker>> mediaFileWorkerProvider;

class MediaFileResolver {
 public:
  explicit MediaFileResolver(std::shared_ptr<async::Worker> worker) : worker_(std::move(worker)) {}
  // For each file in order, the texts under which its source may already be catalogued: its URI,
  // and for a local file that exists and that none of `assets` holds under that URI, the file URI
  // with links resolved. A failing existence check fails with "Cannot check existence of file".
  async::Task<std::vector<std::set<std::string>>> resolve(std::vector<ExternalMediaFile> files,
                                                          std::vector<AssetDocument> assets) const;

 private:
  std::shared_ptr<async::Worker> worker_;
};

// Disposed when unwatched.
extern const providers::Provider<std::shared_ptr<const MediaFileResolver>> mediaFileResolverProvider;

struct ExternalMediaSelection {
  // The reused and the newly imported assets, by id in insertion order.
  std::vector<AssetDocument> selected;
  std::optional<MediaImportResult> result;
  // Files had to be imported and no result came back.
  bool failed = false;
  friend bool operator==(const ExternalMediaSelection& a, const ExternalMediaSelection& b);
};

class ExternalMediaImport final
    : public providers::Notifier<providers::AsyncValue<std::optional<ExternalMediaSelection>>> {
 public:
  explicit ExternalMediaImport(std::string projectId) : projectId_(std::move(projectId)) {}
  Value build(providers::Ref& ref) override;
  // None when nothing was imported: nothing given, an import runs, another project is active or
  // the project is busy. Fails only when the source keys cannot be resolved.
  async::Task<std::optional<ExternalMediaSelection>> importFiles(std::vector<ExternalMediaFile> files);
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }

 private:
  async::Task<std::optional<ExternalMediaSelection>> importSteps(std::vector<ExternalMediaFile> files,
                                                                 providers::AliveToken token);

  std::string projectId_;
  std::optional<providers::Ref> ref_;
  providers::AliveToken token_;
};

// "externalMediaImportProvider", by project id; disposed when unwatched and no import runs.
extern const providers::Family<std::string, providers::NotifierProvider<ExternalMediaImport>>
    externalMediaImportProvider;

// What user imports produced, for the media browser's feedback; none stands for an import that
// failed as a whole.
class MediaImportFeedbackController final : public providers::ChangeNotifier {
 public:
  // Kept only when it failed or its result has failures.
  void recordResult(const std::optional<ExternalMediaSelection>& selection);
  void recordFailure();
  [[nodiscard]] bool hasPending() const noexcept { return !pending_.empty(); }
  // Empties the list without notifying.
  std::vector<std::optional<ExternalMediaSelection>> takePending();

 private:
  std::vector<std::optional<ExternalMediaSelection>> pending_;
};

enum class MediaAvailability : std::uint8_t { available, missing, inaccessible };
// "MediaAvailability." and the value's name.
[[nodiscard]] std::string_view toString(MediaAvailability availability) noexcept;
std::ostream& operator<<(std::ostream& out, MediaAvailability availability);

// Opens the file at a file URI for reading and closes it again, on the worker.
async::Task<MediaAvailability> checkMediaAvailability(std::shared_ptr<async::Worker> worker, std::string uri);

struct MediaAvailabilityKey {
  std::string projectId;
  AssetDocument asset;
  // Equal by project, asset id, location and byte length.
  friend bool operator==(const MediaAvailabilityKey& a, const MediaAvailabilityKey& b) noexcept;
};

}  // namespace velmor::workspace

template <>
struct std::hash<velmor::workspace::MediaAvailabilityKey> {
  std::size_t operator()(const velmor::workspace::MediaAvailabilityKey& key) const noexcept;
};

namespace velmor::workspace {

// "mediaAvailabilityProvider": the availability of an asset's file, computed once per entry;
// disposed when unwatched.
extern const providers::Family<MediaAvailabilityKey, providers::FutureProvider<MediaAvailability>>
    mediaAvailabilityProvider;

}  // namespace velmor::workspace
