// The media browser's covers, durations and waveforms: shared loads, still previews decoded from
// their files, the caches' keys and bounds, and the providers that follow the active project.
#include <velmor/integrations/runtime/media_browser.hpp>

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include "scripted_runtime_plugin.hpp"
#include <velmor/errors/app_failure.hpp>

namespace velmor::integrations::runtime {
namespace {

using native_bridge::MediaReference;
using native_bridge::WireMap;
using native_bridge::testing::ScriptedAnswer;
using namespace testing;

// Exercises the loading and caching of covers and durations against a scripted runtime, which
// records each request and can hold its answer until a test releases it. Loads go through the
// fixture's resolver, whose counter shows when a cache or a shared load spared the work. Still
// images are written to a temporary folder and decoded from there, while videos and images without
// a local file go to the runtime. The last test reaches the same service through its providers,
// with a resolver that records which project was asked.
project::AssetDocument browserAsset(const std::string& location, std::optional<std::int64_t> bytes = 1000,
                                    const std::string& kind = "video") {
  return project::AssetDocument("asset-" + location, location, project::AssetStorage::external, location, bytes,
                                project::Json{{"kind", kind}});
}

fs::path writeStill(const fs::path& folder, const std::string& name, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(20, 120, 200));
  const fs::path file = folder / name;
  image.save(QString::fromStdString(file.string()), "JPEG");
  return file;
}

// Without bytes the result is an invalid size, and bytes that do not decode give an empty one, so
// neither can equal a size a test expects.
QSize pngSizeOf(const std::optional<QByteArray>& bytes) {
  if (!bytes) return {};
  QImage image;
  image.loadFromData(*bytes, "PNG");
  return image.size();
}

// The numerator travels as a string and the denominator as a number, the same form a thumbnail
// request uses for its time. For example, 3 and 2 stand for 1.5 seconds.
WireMap durationReply(std::int64_t numerator, std::int64_t denominator) {
  return {{"duration", {{"numerator", std::to_string(numerator)}, {"denominator", denominator}}},
          {"videoTrackCount", 0},
          {"audioTrackCount", 0},
          {"videoTrackIds", WireMap::array()},
          {"audioTrackIds", WireMap::array()},
          {"isProtected", false},
          {"audioTracks", WireMap::array()}};
}

class MediaBrowserTest : public ::testing::Test {
 protected:
  MediaBrowserTest() { testApplication(); }

  // The project's resolution: an asset's location is its media URI.
  WithAssetMedia withAssetMedia = [this](const project::AssetDocument& a, AssetMediaAction action) {
    // Counts resolutions, not calls to load(): an answer from the cache, or from a load already
    // under way, leaves it unchanged.
    ++resolved;
    return action(MediaReference(a.id(), a.location()));
  };

  [[nodiscard]] std::size_t requests(const std::string& operation) const {
    // Counts requests as they arrive, so those still held without an answer are included.
    std::size_t n = 0;
    for (const auto& call : runtime.plugin->calls()) n += call.operation == operation ? 1 : 0;
    return n;
  }

  // Answers the oldest held thumbnail request with a 64×36 JPEG of its time.
  void answerThumbnail() {
    const auto& calls = runtime.plugin->calls();
    const WireMap* request = nullptr;
    std::size_t seen = 0;
    // Skips the thumbnail requests already answered. With one answered, the request at index 1 is
    // taken; other operations do not advance the index, because the left side of the condition
    // fails first.
    for (const auto& call : calls) {
      if (call.operation == "thumbnail" && seen++ == answered) request = &call.request;
    }
    // An assertion in a helper returns from the helper only; the test that called it goes on and
    // is marked as failed.
    ASSERT_NE(request, nullptr);
    ++answered;
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(Qt::green);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    // Both times echo the request, so the reply fits whichever cover was asked for.
    runtime.plugin->release("thumbnail", ScriptedAnswer::value({{"requestedTime", (*request)["time"]},
                                                                {"actualTime", (*request)["time"]},
                                                                {"width", 64},
                                                                {"height", 36},
                                                                {"format", "jpeg"},
                                                                {"data", jpeg.toBase64().toStdString()}}));
    runtime.executor.runUntilIdle();
  }

  // Comes before the thumbnails, which are built from its executor and messenger and are destroyed
  // before it. The resolver and its counter are likewise declared ahead of the service that uses
  // them.
  native_bridge::testing::RuntimeFixture runtime;
  TemporaryFolder folder;
  int resolved = 0;
  std::size_t answered = 0;
  std::shared_ptr<MediaThumbnails> thumbnails =
      std::make_shared<MediaThumbnails>(runtime.executor, withAssetMedia, native_bridge::VelmorRuntime(runtime.app));
};

TEST_F(MediaBrowserTest, TwoTilesAskingForOneCoverShareOneRequestAndCoversLoadOneAfterAnother) {
  // Holding the answers keeps the first load unfinished while the others are asked for, which is
  // what makes sharing and queueing visible.
  runtime.plugin->script("thumbnail", {ScriptedAnswer::hold()});
  const auto a = browserAsset("file:///media/a.mp4");
  auto first = thumbnails->load(a, 1500);
  auto second = thumbnails->load(a, 1500);
  auto other = thumbnails->load(a, 3000);
  runtime.executor.runUntilIdle();
  EXPECT_EQ(requests("thumbnail"), 1u) << "the second key waits for the first";
  const WireMap& asked = runtime.plugin->calls().back().request;
  // 1500 milliseconds are sent as the fraction 1500/1000, without reduction.
  EXPECT_EQ(asked["time"]["numerator"], "1500");
  EXPECT_EQ(asked["time"]["denominator"], 1000);
  EXPECT_EQ(asked["maximumWidth"], 640);
  EXPECT_EQ(asked["maximumHeight"], 360);
  answerThumbnail();
  // Answering the first request runs the executor until idle, and that lets the waiting 3000 ms
  // cover send its own.
  EXPECT_EQ(requests("thumbnail"), 2u);
  answerThumbnail();
  const std::optional<QByteArray> one = finish(runtime.executor, awaitFuture(first));
  ASSERT_TRUE(one);
  EXPECT_EQ(one, finish(runtime.executor, awaitFuture(second)));
  EXPECT_TRUE(finish(runtime.executor, awaitFuture(other)));
  // Three loads but two keys: the second load at 1500 ms joined the first and was not resolved
  // again.
  EXPECT_EQ(resolved, 2);
}

TEST_F(MediaBrowserTest, StillImagesAreDecodedFromTheirFileAtAtMost320PixelsAsPng) {
  // 4000 by 3000 shrinks by 12.5 to 320 by 240, keeping its proportions; the 300 by 200 image
  // already fits and must not be enlarged.
  const auto big = browserAsset(fileUri(writeStill(folder.path(), "big.jpg", 4000, 3000)), 1, "image");
  const auto small = browserAsset(fileUri(writeStill(folder.path(), "small.jpg", 300, 200)), 1, "image");
  EXPECT_EQ(pngSizeOf(finish(runtime.executor, awaitFuture(thumbnails->load(big, 0)))), QSize(320, 240));
  EXPECT_EQ(pngSizeOf(finish(runtime.executor, awaitFuture(thumbnails->load(small, 0)))), QSize(300, 200));
  EXPECT_EQ(requests("thumbnail"), 0u);

  runtime.plugin->script("thumbnail", {ScriptedAnswer::hold()});
  auto remote = thumbnails->load(browserAsset("content://photos/7", 1, "image"), 2000);
  // The preview is tried first on the file worker; then the runtime is asked.
  ASSERT_TRUE(runtime.executor.runUntil([&] { return requests("thumbnail") == 1; }, 10s))
      << "an image that is no local file falls back to the runtime";
  answerThumbnail();
  EXPECT_TRUE(finish(runtime.executor, awaitFuture(remote)));
}

TEST_F(MediaBrowserTest, CoversAreCachedByLocationLengthAndTimeAndTheLeastUsedGoesFirst) {
  const fs::path file = writeStill(folder.path(), "tile.jpg", 64, 64);
  const auto load = [&](std::int64_t ms, std::int64_t bytes = 1) {
    // Finishes each load before the next starts, so the order of calls is also the order of use
    // that the eviction depends on.
    return finish(runtime.executor, awaitFuture(thumbnails->load(browserAsset(fileUri(file), bytes, "image"), ms)));
  };
  // The same file at 64 different times makes 64 separate entries, which fills the cache exactly.
  for (int ms = 0; ms < 64; ++ms) ASSERT_TRUE(load(ms));
  EXPECT_EQ(resolved, 64);
  (void)load(0);  // used again: now the most recent
  EXPECT_EQ(resolved, 64);
  (void)load(64);  // the 65th evicts the least recently used, 1
  (void)load(0);
  // Only time 64 was new. Time 0 survived because it had just been used, though it was the first
  // one loaded.
  EXPECT_EQ(resolved, 65);
  (void)load(1);
  // Time 1 had become the least recently used entry and was evicted, so it is resolved once more.
  EXPECT_EQ(resolved, 66);
  (void)load(0, 2);  // the file replaced by one of another length
  EXPECT_EQ(resolved, 67);
}

TEST_F(MediaBrowserTest, DurationsAreProbedAtOnceKeptInInsertionOrderAndNoneWhenNotPositive) {
  runtime.plugin->script("probe", {ScriptedAnswer::value(durationReply(3, 2))});
  const auto durationOf = [&](const std::string& location) {
    return finish(runtime.executor, awaitFuture(thumbnails->duration(browserAsset(location))));
  };
  EXPECT_EQ(durationOf("file:///d/0.mp4"), 1.5);
  // Together with the first probe this makes 64 durations, as many as are kept.
  for (int i = 1; i < 64; ++i) (void)durationOf("file:///d/" + std::to_string(i) + ".mp4");
  EXPECT_EQ(requests("probe"), 64u);
  (void)durationOf("file:///d/0.mp4");  // asked again: cached, but it does not move
  EXPECT_EQ(requests("probe"), 64u);
  (void)durationOf("file:///d/64.mp4");
  (void)durationOf("file:///d/0.mp4");
  // Location 64 pushed out location 0 although that had just been asked for again, so both needed
  // a probe: 64 + 2 = 66. A cover in the same position would have stayed.
  EXPECT_EQ(requests("probe"), 66u) << "the oldest went first";

  runtime.plugin->script("probe", {ScriptedAnswer::value(durationReply(0, 1))});
  EXPECT_EQ(durationOf("file:///d/zero.mp4"), std::nullopt);
  runtime.plugin->script("probe", {ScriptedAnswer::error({{"code", "resourceMissing"}, {"message", "gone"}})});
  // A probe that fails gives no duration; the error does not reach the caller.
  EXPECT_EQ(durationOf("file:///d/missing.mp4"), std::nullopt);
}

class TestProjects final : public AssetMediaResolver {
 public:
  async::Task<void> withAssetMedia(std::optional<std::string> projectId, const project::AssetDocument& a,
                                   AssetMediaAction action) override {
    // Throws before anything is recorded, so the list holds only requests made with an open
    // project.
    if (!projectId) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::openProjectFirst));
    projects.push_back(*projectId);
    co_await action(MediaReference(a.id(), a.location()));
  }
  std::vector<std::string> projects;
};

TEST_F(MediaBrowserTest, TheBrowsersProvidersFollowTheActiveProjectAndGiveNoneWithoutOne) {
  auto projects = std::make_shared<TestProjects>();
  std::optional<std::string> active = "project-1";
  // The override captures the active project by reference but reads it only when the provider is
  // built. Changing the variable therefore does nothing until the provider is invalidated.
  providers::ProviderContainer container(
      runtime.executor,
      {runtimeMessengerProvider.overrideWithValue(&runtime.app),
       projectMediaAccessProvider.overrideWith([&](providers::Ref&) { return ProjectMediaAccess{active, projects}; })});
  const fs::path file = writeStill(folder.path(), "cover.jpg", 500, 250);
  const MediaCover key{MediaAsset{browserAsset(fileUri(file), 1, "image")}, 0};
  std::optional<QByteArray> cover;
  auto watching = container.listen(
      mediaCoverProvider(key),
      [&](const auto*, const providers::AsyncValue<std::optional<QByteArray>>& v) {
        // Passes over loading states and keeps the inner optional, so the wait below ends only
        // once there are actual bytes.
        if (!v.isLoading && v.value) cover = *v.value;
      },
      true);
  ASSERT_TRUE(runtime.executor.runUntil([&] { return cover.has_value(); }, 10s));
  // 500 by 250 is limited by its width: 320 wide gives 160 high.
  EXPECT_EQ(pngSizeOf(cover), QSize(320, 160));
  EXPECT_EQ(projects->projects, std::vector<std::string>{"project-1"});

  const auto service = container.read(mediaThumbnailsProvider);
  active = "project-2";
  container.invalidate(projectMediaAccessProvider);
  runtime.executor.runUntilIdle();
  EXPECT_NE(container.read(mediaThumbnailsProvider), service) << "another project, another cache";

  // With no project the resolver would throw, yet the load has to end with none. The cover loaded
  // earlier for the same key must not reappear either.
  active.reset();
  container.invalidate(projectMediaAccessProvider);
  runtime.executor.runUntilIdle();
  const auto none =
      finish(runtime.executor, awaitFuture(container.read(mediaThumbnailsProvider)->load(key.asset.asset, 0)));
  EXPECT_FALSE(none) << "without a project the tile shows its placeholder";
}

}  // namespace
}  // namespace velmor::integrations::runtime
