/*
 * Fetches covers, durations and waveforms for project assets and hands them to the interface as
 * futures. A provider asks its service, which looks in a bounded cache keyed by the asset's
 * location and byte length, plus the time for covers; a miss starts a task that opens the asset
 * through the bound project resolver. The resolver's action returns no value, so it leaves its
 * result in a shared slot that the task reads afterwards. Covers run one after another, waveforms
 * likewise in a queue of their own, while duration probes wait for nobody. A failed fetch ends as
 * an empty result, not an exception.
 */
#include <velmor/integrations/runtime/media_browser.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <velmor/errors/app_failure.hpp>
#include <velmor/integrations/runtime/timeline_waveforms.hpp>
#include <velmor_native_bridge/capabilities/media_queries.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::integrations::runtime {
namespace {

using native_bridge::MediaReference;

// Anything but an object whose "kind" is the string "image" counts as no image. The is_string test
// has to come before get, which throws on a number or null.
bool isImageAsset(const project::AssetDocument& asset) {
  const auto& metadata = asset.metadata().value();
  if (!metadata.is_object()) return false;
  const auto kind = metadata.find("kind");
  return kind != metadata.end() && kind->is_string() && kind->get<std::string>() == "image";
}

// The local file a "file" URI names, when it names one that exists.
std::optional<std::string> existingLocalFile(const std::string& uri) {
  if (native_bridge::uriScheme(uri) != std::optional<std::string_view>("file")) return std::nullopt;
  try {
    native_bridge::validateProcessingPath(uri);
    std::string path = native_bridge::processingPathOf(uri);
    // The error_code overload turns a path that cannot be examined into a plain false. Folders and
    // missing files also give nullopt, and coverInto then falls back to the runtime.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Turns a shared future into the Task a provider returns. The future is taken by value, so the
// coroutine frame owns a copy for as long as it is suspended.
template <class T>
async::Task<T> awaited(async::SharedFuture<T> future) {
  co_return co_await future;
}

// Gives the branch without a service the same Task type as awaited, since both returns of a
// provider's lambda must deduce to one type.
template <class T>
async::Task<T> ready(T value) {
  co_return value;
}

// Fills the slot with a cover. An image is first scaled from its local file on the worker; if that
// yields nothing, as for a URI that is no local file or a picture Qt cannot decode, the runtime is
// asked as it is for other media. The worker comes by reference, so it must outlive this task:
// cover holds the service that owns it until the task has ended.
async::Task<void> coverInto(std::shared_ptr<std::optional<QByteArray>> out, async::Worker& files,
                            native_bridge::VelmorRuntime runtime, bool image, std::int64_t timeMilliseconds,
                            MediaReference media) {
  if (image) {
    auto previewing = files.call([uri = media.uri()]() -> std::optional<QByteArray> {
      const std::optional<std::string> path = existingLocalFile(uri);
      return path ? MediaThumbnails::stillPreview(*path) : std::nullopt;
    });
    std::optional<QByteArray> preview = co_await std::move(previewing);
    if (preview) {
      *out = std::move(preview);
      co_return;
    }
  }
  // The time is given in thousandths of a second: 2500 stands for 2.5 s.
  auto asking =
      runtime.thumbnail(native_bridge::ThumbnailRequest(media, native_bridge::MediaTime(timeMilliseconds, 1000)));
  const native_bridge::MediaThumbnail thumbnail = co_await std::move(asking);
  *out =
      QByteArray(reinterpret_cast<const char*>(thumbnail.data->data()), static_cast<qsizetype>(thumbnail.data->size()));
}

async::Task<void> durationInto(std::shared_ptr<std::optional<double>> out, native_bridge::VelmorRuntime runtime,
                               MediaReference media) {
  auto probing = runtime.probe(std::move(media));
  const native_bridge::MediaInfo info = co_await std::move(probing);
  // An infinite, NaN, zero or negative length leaves the slot empty, so it reaches the caller as
  // unknown.
  const double seconds = info.duration.seconds();
  if (std::isfinite(seconds) && seconds > 0) *out = seconds;
}

async::Task<void> waveformInto(std::shared_ptr<MediaWaveformRef> out, native_bridge::VelmorRuntime runtime,
                               MediaReference media) {
  auto asking = runtime.waveform(native_bridge::WaveformRequest(std::move(media)));
  *out = timelineWaveformOf(co_await std::move(asking));
}

// Ends when `future` ends, whatever its outcome.
template <class T>
async::Task<void> settled(async::SharedFuture<T> future) {
  // A queue only needs to know that the load before it has ended. Letting the exception through
  // would make one failed load fail the next.
  try {
    co_await future;
  } catch (...) {}
}

// Reduces a future of any result type to a bare end signal, which is what queue_ holds between
// loads.
template <class T>
async::SharedFuture<> settledOf(const async::SharedFuture<T>& future) {
  return async::SharedFuture<>::from(settled(future));
}

}  // namespace

MediaThumbnails::MediaThumbnails(async::Executor& executor, WithAssetMedia withAssetMedia,
                                 native_bridge::VelmorRuntime runtime)
    : executor_(executor),
      withAssetMedia_(std::move(withAssetMedia)),
      runtime_(std::move(runtime)),
      files_(std::make_unique<async::Worker>(executor, "velmor-media-covers")) {}

// Returns the cached future for this asset and time, or starts a cover at the end of the queue.
// The list runs from least to most recently used and coverIndex_ maps each key to its node, so the
// two must change together.
async::SharedFuture<std::optional<QByteArray>> MediaThumbnails::load(const project::AssetDocument& asset,
                                                                     std::int64_t timeMilliseconds) {
  CoverKey key{asset.location(), asset.byteLength(), timeMilliseconds};
  if (const auto found = coverIndex_.find(key); found != coverIndex_.end()) {
    // A hit moves to the back. splice relinks the node without copying it, so the iterator kept in
    // the index stays valid.
    covers_.splice(covers_.end(), covers_, found->second);
    return found->second->result;
  }
  if (covers_.size() >= maximumCovers) {
    // The index entry goes first because its key is read from the node that pop_front destroys.
    coverIndex_.erase(covers_.front().key);
    covers_.pop_front();
  }
  // The task receives the old queue_ before the next statement replaces it. Loads A, B and C thus
  // form a chain: B waits for A's end and C for B's. shared_from_this needs the service to be
  // owned by a shared_ptr, and it keeps the service alive while the task runs.
  auto result =
      async::SharedFuture<std::optional<QByteArray>>::from(cover(shared_from_this(), queue_, asset, timeMilliseconds));
  queue_ = settledOf(result);
  // The future is cached while still pending, so a second request for the same cover joins the
  // first. The empty result of a failure is cached as well and is served until it is evicted.
  covers_.push_back(CoverEntry{key, result});
  coverIndex_.emplace(std::move(key), std::prev(covers_.end()));
  return result;
}

// Searches the entries one by one and, unlike load, leaves a hit where it is, so the entry dropped
// from a full cache is the one added first, however often it was asked for.
async::SharedFuture<std::optional<double>> MediaThumbnails::duration(const project::AssetDocument& asset) {
  DurationKey key{asset.location(), asset.byteLength()};
  const auto found = std::find_if(durations_.begin(), durations_.end(), [&](const auto& e) { return e.first == key; });
  if (found != durations_.end()) return found->second;
  if (durations_.size() >= maximumDurations) durations_.pop_front();
  auto result = async::SharedFuture<std::optional<double>>::from(probeDuration(shared_from_this(), asset));
  durations_.emplace_back(std::move(key), result);
  return result;
}

// Waits its turn, then runs coverInto on the opened asset. The parameters are taken by value
// because they must live in the coroutine frame after load has returned.
async::Task<std::optional<QByteArray>> MediaThumbnails::cover(std::shared_ptr<MediaThumbnails> self,
                                                              async::SharedFuture<> previous,
                                                              project::AssetDocument asset,
                                                              std::int64_t timeMilliseconds) {
  co_await settled(std::move(previous));
  auto out = std::make_shared<std::optional<QByteArray>>();
  try {
    const bool image = isImageAsset(asset);
    // The action captures the slot by shared_ptr, so the slot lives as long as either the action
    // or this task holds it.
    auto running = self->withAssetMedia_(asset, [self, out, image, timeMilliseconds](MediaReference media) {
      return coverInto(out, *self->files_, self->runtime_, image, timeMilliseconds, std::move(media));
    });
    co_await std::move(running);
  } catch (...) {
    co_return std::nullopt;
  }
  co_return std::move(*out);
}

async::Task<std::optional<double>> MediaThumbnails::probeDuration(std::shared_ptr<MediaThumbnails> self,
                                                                  project::AssetDocument asset) {
  auto out = std::make_shared<std::optional<double>>();
  try {
    auto running = self->withAssetMedia_(
        asset, [self, out](MediaReference media) { return durationInto(out, self->runtime_, std::move(media)); });
    co_await std::move(running);
  } catch (...) {
    co_return std::nullopt;
  }
  co_return *out;
}

// Decodes an image file and returns it as PNG bytes, scaled down so that its longer side is at
// most previewEdge; smaller pictures keep their size. A file that cannot be read, measured,
// decoded or encoded gives nullopt.
std::optional<QByteArray> MediaThumbnails::stillPreview(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  file.close();
  // The buffer reads from bytes without owning it, so bytes has to stay alive until the reader is
  // done.
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  // The size comes from the image header before decoding; a format that cannot report it ends here
  // with nullopt.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  const int longer = std::max(size.width(), size.height());
  // Were previewEdge 400, a 4000x1000 picture would get scale 0.1 and become 400x100.
  const double scale = longer <= previewEdge ? 1.0 : static_cast<double>(previewEdge) / longer;
  // At least one pixel is kept each way: with the same edge, a 10000x3 strip has scale 0.04, and
  // its height of 0.12 would otherwise round to an empty image.
  const QSize target(std::max(1, static_cast<int>(std::lround(size.width() * scale))),
                     std::max(1, static_cast<int>(std::lround(size.height() * scale))));
  // Must be set before read, which then delivers the picture already scaled.
  if (target != size) reader.setScaledSize(target);
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer out(&png);
  if (!out.open(QIODevice::WriteOnly) || !image.save(&out, "PNG")) return std::nullopt;
  return png;
}

MediaWaveforms::MediaWaveforms(async::Executor&, WithAssetMedia withAssetMedia, native_bridge::VelmorRuntime runtime)
    : withAssetMedia_(std::move(withAssetMedia)), runtime_(std::move(runtime)) {}

// Keeps the same least-recently-used list, index and chain of tasks as the covers, but in this
// object, so a slow waveform never holds up a cover.
async::SharedFuture<MediaWaveformRef> MediaWaveforms::load(const project::AssetDocument& asset) {
  Key key{asset.location(), asset.byteLength()};
  if (const auto found = index_.find(key); found != index_.end()) {
    waveforms_.splice(waveforms_.end(), waveforms_, found->second);
    return found->second->result;
  }
  if (waveforms_.size() >= maximumWaveforms) {
    // As with covers, the index entry is erased while the node that holds its key still exists.
    index_.erase(waveforms_.front().key);
    waveforms_.pop_front();
  }
  auto result = async::SharedFuture<MediaWaveformRef>::from(fetch(shared_from_this(), queue_, asset));
  queue_ = settledOf(result);
  waveforms_.push_back(Entry{key, result});
  index_.emplace(std::move(key), std::prev(waveforms_.end()));
  return result;
}

// A failure at any step gives a null waveform, and load keeps that null in its cache like any
// other result.
async::Task<MediaWaveformRef> MediaWaveforms::fetch(std::shared_ptr<MediaWaveforms> self,
                                                    async::SharedFuture<> previous, project::AssetDocument asset) {
  co_await settled(std::move(previous));
  auto out = std::make_shared<MediaWaveformRef>();
  try {
    auto running = self->withAssetMedia_(
        asset, [self, out](MediaReference media) { return waveformInto(out, self->runtime_, std::move(media)); });
    co_await std::move(running);
  } catch (...) {
    co_return nullptr;
  }
  co_return *out;
}

namespace {

// Stands in while no project is open: every request fails with openProjectFirst, which the
// services turn into an empty result.
class NoProjectResolver final : public AssetMediaResolver {
 public:
  async::Task<void> withAssetMedia(std::optional<std::string>, const project::AssetDocument&,
                                   AssetMediaAction) override {
    throw errors::AppException(errors::AppFailure(errors::AppErrorCode::openProjectFirst));
    // Never reached, but its presence makes the function a coroutine, so the exception travels in
    // the task to whoever awaits it.
    co_return;
  }
};

// The resolution holds its resolver and arguments in its own frame: the bound function that
// started it may be gone before it first runs.
async::Task<void> resolveWith(std::shared_ptr<AssetMediaResolver> resolver, std::optional<std::string> projectId,
                              project::AssetDocument asset, AssetMediaAction action) {
  co_await resolver->withAssetMedia(std::move(projectId), asset, std::move(action));
}

// Fixes the resolver and project id by copy, so a service goes on using the project it was built
// for even after the access value it came from is gone.
WithAssetMedia boundTo(const ProjectMediaAccess& access) {
  return [resolver = access.resolver, id = access.activeProjectId](const project::AssetDocument& asset,
                                                                   AssetMediaAction action) {
    return resolveWith(resolver, id, asset, std::move(action));
  };
}

}  // namespace

// Null by default, and a null messenger makes both service providers below yield null.
const providers::Provider<ui_engine::BinaryMessenger*> runtimeMessengerProvider{
    "runtimeMessengerProvider", [](providers::Ref&) -> ui_engine::BinaryMessenger* { return nullptr; }};

const providers::Provider<ProjectMediaAccess> projectMediaAccessProvider{
    "projectMediaAccessProvider", [](providers::Ref&) {
      // One static resolver serves every evaluation, so the default access holds the same pointer
      // each time.
      static const auto none = std::make_shared<NoProjectResolver>();
      return ProjectMediaAccess{std::nullopt, none};
    }};

// Each evaluation builds a new service with empty caches, bound to the access it has just read;
// entries never carry over from one project's service to another's.
const providers::Provider<std::shared_ptr<MediaThumbnails>> mediaThumbnailsProvider{
    "mediaThumbnailsProvider", [](providers::Ref& ref) -> std::shared_ptr<MediaThumbnails> {
      const ProjectMediaAccess access = ref.watch(projectMediaAccessProvider);
      ui_engine::BinaryMessenger* messenger = ref.watch(runtimeMessengerProvider);
      if (messenger == nullptr) return nullptr;
      return std::make_shared<MediaThumbnails>(ref.container().executor(), boundTo(access),
                                               native_bridge::VelmorRuntime(*messenger));
    }};

const providers::Provider<std::shared_ptr<MediaWaveforms>> mediaWaveformsProvider{
    "mediaWaveformsProvider", [](providers::Ref& ref) -> std::shared_ptr<MediaWaveforms> {
      const ProjectMediaAccess access = ref.watch(projectMediaAccessProvider);
      ui_engine::BinaryMessenger* messenger = ref.watch(runtimeMessengerProvider);
      if (messenger == nullptr) return nullptr;
      return std::make_shared<MediaWaveforms>(ref.container().executor(), boundTo(access),
                                              native_bridge::VelmorRuntime(*messenger));
    }};

// Without a service the cover is empty at once. Otherwise the request goes through load, so keys
// that differ only in the asset's id share one cached cover.
const providers::Family<MediaCover, providers::FutureProvider<std::optional<QByteArray>>> mediaCoverProvider{
    "mediaCoverProvider", [](const MediaCover& key) {
      return std::make_unique<providers::FutureProvider<std::optional<QByteArray>>>(
          "mediaCoverProvider",
          [key](providers::Ref& ref) {
            const std::shared_ptr<MediaThumbnails> service = ref.watch(mediaThumbnailsProvider);
            if (!service) return ready<std::optional<QByteArray>>(std::nullopt);
            return awaited(service->load(key.asset.asset, key.timeMilliseconds));
          },
          true);
    }};

const providers::Family<MediaAsset, providers::FutureProvider<std::optional<double>>> mediaDurationProvider{
    "mediaDurationProvider", [](const MediaAsset& key) {
      return std::make_unique<providers::FutureProvider<std::optional<double>>>(
          "mediaDurationProvider",
          [key](providers::Ref& ref) {
            const std::shared_ptr<MediaThumbnails> service = ref.watch(mediaThumbnailsProvider);
            if (!service) return ready<std::optional<double>>(std::nullopt);
            return awaited(service->duration(key.asset));
          },
          true);
    }};

// A null waveform means either that there is no service or that the fetch failed; the two look the
// same to the reader.
const providers::Family<MediaAsset, providers::FutureProvider<MediaWaveformRef>> mediaWaveformProvider{
    "mediaWaveformProvider", [](const MediaAsset& key) {
      return std::make_unique<providers::FutureProvider<MediaWaveformRef>>(
          "mediaWaveformProvider",
          [key](providers::Ref& ref) {
            const std::shared_ptr<MediaWaveforms> service = ref.watch(mediaWaveformsProvider);
            if (!service) return ready<MediaWaveformRef>(nullptr);
            return awaited(service->load(key.asset));
          },
          true);
    }};

}  // namespace velmor::integrations::runtime

std::size_t std::hash<velmor::integrations::runtime::MediaAsset>::operator()(
    const velmor::integrations::runtime::MediaAsset& a) const noexcept {
  std::size_t h = std::hash<std::string>{}(a.asset.id());
  h = h * 31 + std::hash<std::string>{}(a.asset.location());
  // An unknown length hashes as -1, which keeps it apart from an empty file's 0. The
  // multiplication may wrap, which is well defined for std::size_t.
  return h * 31 + std::hash<std::int64_t>{}(a.asset.byteLength().value_or(-1));
}

// Builds on the asset's hash, so covers of one asset at different times differ only in the last
// term.
std::size_t std::hash<velmor::integrations::runtime::MediaCover>::operator()(
    const velmor::integrations::runtime::MediaCover& c) const noexcept {
  return std::hash<velmor::integrations::runtime::MediaAsset>{}(c.asset) * 31 +
         std::hash<std::int64_t>{}(c.timeMilliseconds);
}
