#pragma once
// The media browser's covers, durations and waveforms of the open project's assets, with memory
// caches, and the provider families its tiles watch.
//
// Assets are cached by location and byte length, so a file replaced by one of another size loads
// anew. Every result is optional: any failure (no open project, a missing file, a runtime failure,
// a picture that does not decode) gives none for that request alone and is not retried while
// cached. Requests for a key already loading share its pending result.
//
//   MediaThumbnails   covers (64, use order), loaded one after another; still images are decoded
//                     from their file at a longest side of at most 320 pixels into PNG, other
//                     media (and images that cannot be read so) through the runtime's thumbnail
//                     (JPEG); durations (64, insertion order) probed at once, in parallel
//   MediaWaveforms    waveforms (16, use order), loaded one after another
//
// Both are made per active project: `mediaThumbnailsProvider` and `mediaWaveformsProvider` watch
// `projectMediaAccessProvider`, so another project replaces them and their caches. UI thread
// only; image files are read and decoded on a worker.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QtCore/QByteArray>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline_ui/timeline_content.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>

namespace velmor::integrations::runtime {

using AssetMediaAction = std::function<async::Task<void>(native_bridge::MediaReference media)>;
// Resolves the asset to its media in the active project and runs the action with it.
using WithAssetMedia = std::function<async::Task<void>(const project::AssetDocument& asset, AssetMediaAction action)>;
using MediaWaveformRef = std::shared_ptr<const timeline_ui::TimelineWaveform>;

class MediaThumbnails : public std::enable_shared_from_this<MediaThumbnails> {
 public:
  static constexpr std::size_t maximumCovers = 64;
  static constexpr std::size_t maximumDurations = 64;
  static constexpr int previewEdge = 320;

  MediaThumbnails(async::Executor& executor, WithAssetMedia withAssetMedia, native_bridge::VelmorRuntime runtime);

  // Encoded image bytes (PNG for a decoded still, else the runtime's JPEG), or none.
  [[nodiscard]] async::SharedFuture<std::optional<QByteArray>> load(const project::AssetDocument& asset,
                                                                    std::int64_t timeMilliseconds);
  // Seconds, when finite and positive.
  [[nodiscard]] async::SharedFuture<std::optional<double>> duration(const project::AssetDocument& asset);

  // PNG bytes of the still image at the path, at most `previewEdge` on its longer side, or none.
  [[nodiscard]] static std::optional<QByteArray> stillPreview(const std::string& path);

 private:
  using CoverKey = std::tuple<std::string, std::optional<std::int64_t>, std::int64_t>;
  using DurationKey = std::pair<std::string, std::optional<std::int64_t>>;
  struct CoverEntry {
    CoverKey key;
    async::SharedFuture<std::optional<QByteArray>> result;
  };

  static async::Task<std::optional<QByteArray>> cover(std::shared_ptr<MediaThumbnails> self,
                                                      async::SharedFuture<> previous, project::AssetDocument asset,
                                                      std::int64_t timeMilliseconds);
  static async::Task<std::optional<double>> probeDuration(std::shared_ptr<MediaThumbnails> self,
                                                          project::AssetDocument asset);

  async::Executor& executor_;
  WithAssetMedia withAssetMedia_;
  native_bridge::VelmorRuntime runtime_;
  std::list<CoverEntry> covers_;  // least recently used first
  std::map<CoverKey, std::list<CoverEntry>::iterator> coverIndex_;
  std::list<std::pair<DurationKey, async::SharedFuture<std::optional<double>>>> durations_;  // oldest first
  async::SharedFuture<> queue_ = async::SharedFuture<>::ready();
  std::unique_ptr<async::Worker> files_;
};

class MediaWaveforms : public std::enable_shared_from_this<MediaWaveforms> {
 public:
  static constexpr std::size_t maximumWaveforms = 16;

  MediaWaveforms(async::Executor& executor, WithAssetMedia withAssetMedia, native_bridge::VelmorRuntime runtime);

  // The asset's waveform at gain 1 (default track, 8192 base buckets, 8 levels), or null.
  [[nodiscard]] async::SharedFuture<MediaWaveformRef> load(const project::AssetDocument& asset);

 private:
  using Key = std::pair<std::string, std::optional<std::int64_t>>;
  struct Entry {
    Key key;
    async::SharedFuture<MediaWaveformRef> result;
  };
  static async::Task<MediaWaveformRef> fetch(std::shared_ptr<MediaWaveforms> self, async::SharedFuture<> previous,
                                             project::AssetDocument asset);

  WithAssetMedia withAssetMedia_;
  native_bridge::VelmorRuntime runtime_;
  std::list<Entry> waveforms_;  // least recently used first
  std::map<Key, std::list<Entry>::iterator> index_;
  async::SharedFuture<> queue_ = async::SharedFuture<>::ready();
};

// What the media browser reads of the projects state: the active project's id and the projects
// notifier's resolution of an asset to its media (`Projects.withAssetMedia`: AppException
// openProjectFirst without a project id). Declared here without work: no project is active and
// every asset access fails so. The projects notifier overrides it with a build over
// `projectsProvider`.
class AssetMediaResolver {
 public:
  virtual ~AssetMediaResolver() = default;
  [[nodiscard]] virtual async::Task<void> withAssetMedia(std::optional<std::string> projectId,
                                                         const project::AssetDocument& asset,
                                                         AssetMediaAction action) = 0;
};

struct ProjectMediaAccess {
  std::optional<std::string> activeProjectId;
  std::shared_ptr<AssetMediaResolver> resolver;
  friend bool operator==(const ProjectMediaAccess&, const ProjectMediaAccess&) = default;
};

// An asset as the tiles name it: equal by id, location and byte length.
struct MediaAsset {
  project::AssetDocument asset;
  friend bool operator==(const MediaAsset& a, const MediaAsset& b) noexcept {
    return a.asset.id() == b.asset.id() && a.asset.location() == b.asset.location() &&
           a.asset.byteLength() == b.asset.byteLength();
  }
};
struct MediaCover {
  MediaAsset asset;
  std::int64_t timeMilliseconds = 0;
  friend bool operator==(const MediaCover&, const MediaCover&) = default;
};

}  // namespace velmor::integrations::runtime

template <>
struct std::hash<velmor::integrations::runtime::MediaAsset> {
  std::size_t operator()(const velmor::integrations::runtime::MediaAsset& a) const noexcept;
};
template <>
struct std::hash<velmor::integrations::runtime::MediaCover> {
  std::size_t operator()(const velmor::integrations::runtime::MediaCover& c) const noexcept;
};

namespace velmor::integrations::runtime {

// The app end of the messenger that the runtime channel is served on; the entry overrides it.
extern const providers::Provider<ui_engine::BinaryMessenger*> runtimeMessengerProvider;
extern const providers::Provider<ProjectMediaAccess> projectMediaAccessProvider;

extern const providers::Provider<std::shared_ptr<MediaThumbnails>> mediaThumbnailsProvider;
extern const providers::Provider<std::shared_ptr<MediaWaveforms>> mediaWaveformsProvider;
extern const providers::Family<MediaCover, providers::FutureProvider<std::optional<QByteArray>>> mediaCoverProvider;
extern const providers::Family<MediaAsset, providers::FutureProvider<std::optional<double>>> mediaDurationProvider;
extern const providers::Family<MediaAsset, providers::FutureProvider<MediaWaveformRef>> mediaWaveformProvider;

}  // namespace velmor::integrations::runtime
