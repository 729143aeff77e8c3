// The timeline's thumbnail tiles: the sampling rules, the batches the engine is asked for (on the
// runtime client's scripted plug-in and a virtual clock), the cache's bounds, failures, disposal,
// and the real engine's JPEGs of a testsrc2 clip.
#include <velmor/integrations/runtime/timeline_thumbnails.hpp>

#include <map>
#include <random>
#include <set>

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <gtest/gtest.h>

#include "loopback_runtime_plugin.hpp"
#include "microtask.hpp"
#include "runtime_test_support.hpp"
#include "scripted_runtime_plugin.hpp"
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::integrations::runtime {
namespace {

using native_bridge::MediaReference;
using native_bridge::WireMap;
using native_bridge::testing::ScriptedAnswer;
using Thumbnails = RuntimeTimelineThumbnails;
using namespace testing;

// Ticks in a second. It divides evenly by common rates: 47,040,000 ticks for a frame at 30 fps,
// 29,400 for a sample at 48 kHz.
constexpr std::int64_t kSecond = 1'411'200'000;
// One second of source a tile: ticks a whole second apart sample to distinct grid points.
constexpr std::int64_t kSpan = kSecond;
// The sampling interval for kSpan: 2^30 = 1,073,741,824 is the largest power of two not above
// 1,411,200,000. Multiples of it sample to themselves, so tests can compare the ticks they paint
// with the ticks requested.
constexpr std::int64_t kGrid = std::int64_t{1} << 30;

TEST(TimelineThumbnailRules, SamplingGridSizeClassesAndRefusals) {
  EXPECT_EQ(Thumbnails::samplingIntervalFor(1000), 512);
  EXPECT_EQ(Thumbnails::samplingIntervalFor(1), 1);
  EXPECT_EQ(Thumbnails::samplingIntervalFor(1024), 1024);
  // The end is exclusive. For the range 600 to 700 at interval 1024, 600 rounds to 1024, which is
  // past the end, while grid point 0 lies before the start, so the last tick, 699, is taken. For 0
  // to 1600, tick 1599 rounds to 2048 and falls back to 1024, which is inside.
  struct Case {
    const char* name;
    std::optional<std::int64_t> end;
    std::int64_t start;
    std::int64_t span;
    std::int64_t tick;
    std::int64_t expected;
  } cases[] = {
      {"nearer the lower grid point", std::nullopt, 0, 1000, 700, 512},
      {"a tie rounds up", std::nullopt, 0, 1000, 768, 1024},
      {"the nearest grid point below the start", std::nullopt, 100, 1000, 0, 100},
      {"grid point before a short range's start", 150, 100, 1024, 0, 100},
      {"the same from the range's end", 150, 100, 1024, 149, 100},
      {"rounding past the end, no grid point inside", 700, 600, 1024, 0, 699},
      {"a tick beyond the end", 700, 600, 1024, 5000, 699},
      {"rounding past the end: the last grid point inside", 1600, 0, 1024, 1599, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Thumbnails::sampledTickFor(c.end, c.start, c.span, c.tick), c.expected) << c.name;
  }
  // The longer side times the scale, rounded up to a size class: 100 × 1.5 = 150 gives 192, and
  // 100 × 30 = 3000 is capped at 2048. An edge of exactly 64 keeps its class, while 65 moves up to
  // 128.
  EXPECT_EQ(Thumbnails::maximumEdgeFor(100, 56, 1.5), 192);
  EXPECT_EQ(Thumbnails::maximumEdgeFor(100, 56, 30), 2048);
  EXPECT_EQ(Thumbnails::maximumEdgeFor(56, 64, 1), 64);
  EXPECT_EQ(Thumbnails::maximumEdgeFor(65, 10, 1), 128);

  // Refused are a span of zero, a negative tick, an empty range (end equal to start) and a
  // negative start.
  EXPECT_THROW((void)Thumbnails::samplingIntervalFor(0), std::invalid_argument);
  EXPECT_THROW((void)Thumbnails::sampledTickFor(std::nullopt, 0, 1000, -1), std::invalid_argument);
  EXPECT_THROW((void)Thumbnails::sampledTickFor(100, 100, 1000, 0), std::invalid_argument);
  EXPECT_THROW((void)Thumbnails::sampledTickFor(std::nullopt, -1, 1000, 0), std::invalid_argument);
  // Each bad number is tried once as the width and once as the scale.
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW((void)Thumbnails::maximumEdgeFor(bad, 10, 1), std::invalid_argument);
    EXPECT_THROW((void)Thumbnails::maximumEdgeFor(10, 10, bad), std::invalid_argument);
  }
}

std::string jpegBase64(int width, int height, bool noise = false) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(200, 60, 30));
  // Noise compresses badly, which makes a large picture slow to decode. The fixed seed gives the
  // same pixels on every run.
  if (noise) {
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      // The mask forces the alpha byte to opaque and leaves the three colour bytes random.
      for (int x = 0; x < width; ++x) line[x] = random() | 0xFF000000U;
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 90);
  return bytes.toBase64().toStdString();
}

// Every thumbnails call is held by the plug-in until a test releases it, so a test decides what
// happens while batches are in flight. paint() states what a frame wants and lets the executor
// send the requests; answer() releases one batch and waits until its pictures are decoded.
class ThumbnailBatchesTest : public ::testing::Test {
 protected:
  ThumbnailBatchesTest() {
    testApplication();
    runtime.plugin->script("thumbnails", {ScriptedAnswer::hold()});
    listener = thumbnails.addListener([this] { ++notified; });
  }

  // One paint asking for each tick of the clip's source, as tiles of `width` logical pixels.
  void paint(const std::vector<std::int64_t>& ticks, double width = 100, const std::string& payload = "a") {
    // What a frame wants is gathered between beginFrame and endFrame, and the requests go out when
    // the executor runs. Height and scale are fixed, so the width picks the size class: 100 gives
    // 128, 200 gives 256. Images pile up over several paints, so tests clear them before looking
    // at a new one.
    thumbnails.beginFrame();
    for (const std::int64_t tick : ticks)
      images.push_back(thumbnails.imageFor(clip(payload), tick, width, 56, kSpan, 1));
    thumbnails.endFrame();
    runtime.executor.runUntilIdle();
  }

  // Long enough for the largest paint: tile 256 lies at 256 × 2^30 ticks, about 195 s into these
  // 600 s.
  static timeline::ElementRecord clip(const std::string& payload) { return clipRecord(payload, 600 * kSecond); }

  // Lists answered requests too, in call order, so indexes stay valid as more are made.
  [[nodiscard]] std::vector<WireMap> thumbnailRequests() const {
    std::vector<WireMap> found;
    for (const auto& call : runtime.plugin->calls()) {
      if (call.operation == "thumbnails") found.push_back(call.request);
    }
    return found;
  }

  // Answers the oldest held batch: a picture per asked time, or an engine failure.
  void answer(bool succeed = true, int width = 128, int height = 72, bool noise = false) {
    // The counter walks the requests in the order they were made and must keep step with the
    // releases. A test that releases a batch by itself can't rely on this method afterwards.
    const WireMap request = thumbnailRequests().at(answered++);
    if (!succeed) {
      runtime.plugin->release(
          "thumbnails", ScriptedAnswer::error(
                            {{"code", "decodeFailed"}, {"message", "Frame cannot be decoded"}, {"domain", "media"}}));
    } else {
      const std::string data = jpegBase64(width, height, noise);
      WireMap results = WireMap::array();
      for (const WireMap& time : request["times"]) {
        results.push_back({{"requestedTime", time},
                           {"actualTime", time},
                           {"width", width},
                           {"height", height},
                           {"format", "jpeg"},
                           {"data", data}});
      }
      runtime.plugin->release("thumbnails", ScriptedAnswer::value(results));
    }
    // Settled once every batch still in flight is one the plug-in holds (the answered one decoded).
    ASSERT_TRUE(runtime.executor.runUntil(
        [this] { return thumbnails.activeBatches() == static_cast<int>(runtime.plugin->held("thumbnails")); }, 10s));
  }

  // Answers every batch until none is held, checking the limits on the way.
  void answerAll() {
    // Each release frees a slot that the next batch may fill at once, so the loop ends only when
    // the frame has nothing left to ask for.
    while (runtime.plugin->held("thumbnails") > 0) {
      EXPECT_LE(runtime.plugin->held("thumbnails"), 2u);
      answer();
      EXPECT_LE(thumbnails.cachedEntries(), Thumbnails::maximumEntries);
    }
  }

  // The numerator travels as a string and is the tick itself, because the denominator is kSecond.
  // A set makes comparisons independent of the order within a batch.
  static std::set<std::int64_t> timesOf(const WireMap& request) {
    std::set<std::int64_t> ticks;
    for (const WireMap& time : request["times"]) ticks.insert(std::stoll(time["numerator"].get<std::string>()));
    return ticks;
  }

  static std::vector<std::int64_t> grid(int from, int count) {
    std::vector<std::int64_t> ticks;
    // kGrid is 64 bits wide, so the product is too; 256 × 2^30 would not fit in 32.
    for (int i = from; i < from + count; ++i) ticks.push_back(i * kGrid);
    return ticks;
  }

  // Declared ahead of the thumbnails, which take its executor and app when constructed and are
  // destroyed before it.
  native_bridge::testing::RuntimeFixture runtime;
  std::map<std::string, std::shared_ptr<const MediaReference>> media{{"a", mediaOf("/media/a.mp4")},
                                                                     {"b", mediaOf("/media/b.mp4")}};
  // The lambda reads the media map on each call, and a payload that is not in the map yields a
  // null medium.
  Thumbnails thumbnails{runtime.executor, native_bridge::VelmorRuntime(runtime.app),
                        [this](const timeline::PayloadRef& p) { return media[p.value()]; },
                        [](const timeline::PayloadRef&) { return std::nullopt; }};
  providers::ChangeNotifier::ListenerId listener = 0;
  std::vector<QImage> images;
  // Index of the next request to answer; only answer() moves it.
  std::size_t answered = 0;
  int notified = 0;
};

TEST_F(ThumbnailBatchesTest, ANewSourceIsAskedForOneTileAloneThenFourAtATimeTwoBatchesInFlight) {
  // Ten tiles go out as batches of 1, 4, 4 and 1. The first two start at once, and the other five
  // tiles wait for a free slot.
  paint(grid(0, 10));
  auto requests = thumbnailRequests();
  ASSERT_EQ(requests.size(), 2u) << "two batches in flight";
  EXPECT_EQ(requests[0]["times"].size(), 1u) << "the first tile of a new source alone";
  EXPECT_EQ(requests[1]["times"].size(), 4u);
  EXPECT_EQ(requests[0]["maximumWidth"], 128);
  EXPECT_EQ(requests[0]["maximumHeight"], 128);
  // The medium is identified to the engine by its URI, not by the reference's own id, which is
  // "a".
  EXPECT_EQ(requests[0]["media"]["id"], "file:///media/a.mp4");
  EXPECT_EQ(requests[0]["tolerance"]["numerator"], "1");
  EXPECT_EQ(requests[0]["tolerance"]["denominator"], 4);
  EXPECT_EQ(requests[0]["format"], "jpeg");
  EXPECT_DOUBLE_EQ(requests[0]["quality"].get<double>(), 0.72);
  EXPECT_EQ(requests[0]["times"][0]["denominator"], kSecond);

  answerAll();
  std::set<std::int64_t> asked;
  for (const WireMap& request : thumbnailRequests()) {
    EXPECT_LE(request["times"].size(), 4u);
    for (const std::int64_t tick : timesOf(request)) EXPECT_TRUE(asked.insert(tick).second) << "asked twice";
  }
  EXPECT_EQ(asked.size(), 10u);
  EXPECT_EQ(thumbnails.cachedEntries(), 10u);
  EXPECT_GT(notified, 0);
  // The aspect ratio comes from the size of the answered pictures, here 128 by 72.
  EXPECT_EQ(*thumbnails.aspectRatioFor(clip("a")), 128.0 / 72.0);
  images.clear();
  paint(grid(0, 10));
  for (const QImage& image : images) EXPECT_EQ(image.size(), QSize(128, 72));
  EXPECT_EQ(thumbnailRequests().size(), 4u) << "nothing asked again";
}

TEST_F(ThumbnailBatchesTest, ALargerSizeOrANearbyFrameIsShownWhileTheExactTileLoads) {
  paint(grid(0, 1));
  answer();
  images.clear();
  paint({0}, 200);  // size class 256: the 128 tile of the same frame meanwhile
  ASSERT_FALSE(images.at(0).isNull());
  EXPECT_EQ(images[0].width(), 128);
  EXPECT_EQ(thumbnailRequests().size(), 2u) << "the larger tile is asked for";
  answer(true, 256, 144);
  images.clear();
  paint({0});  // class 128 again: the 128 tile is exact
  EXPECT_EQ(images.at(0).width(), 128);
  images.clear();
  // The cached tile at 0 is 1,073,741,824 ticks away, less than the span of 1,411,200,000, so it
  // stands in. At 4 × kGrid the distance is about three spans, and the image stays null.
  paint({kGrid});  // no tile of that frame: the nearest one within a span
  EXPECT_FALSE(images.at(0).isNull());
  images.clear();
  paint({4 * kGrid});  // nothing within a span
  EXPECT_TRUE(images.at(0).isNull());
}

TEST_F(ThumbnailBatchesTest, The257thKeyOfAFrameIsNeitherWantedNorLoaded) {
  // Tiles 0 to 256 are asked for in order, so the one over the limit is the last, at 256 × kGrid.
  paint(grid(0, 257));
  EXPECT_EQ(thumbnails.wantedKeys(), Thumbnails::maximumWantedPerFrame);
  // The wants outlive the frame: batches go on without another paint until all 256 tiles are
  // loaded.
  answerAll();
  std::set<std::int64_t> asked;
  for (const WireMap& request : thumbnailRequests()) {
    for (const std::int64_t tick : timesOf(request)) asked.insert(tick);
  }
  EXPECT_EQ(asked.size(), 256u);
  EXPECT_FALSE(asked.contains(256 * kGrid));
}

TEST_F(ThumbnailBatchesTest, TrimmingEvictsEvenWhenTheFrameWantsOrUsesEveryCachedTile) {
  paint(grid(0, 256));
  answerAll();
  ASSERT_EQ(thumbnails.cachedEntries(), 256u);
  // The same frames at the next size class: the 128 tiles are used, the 192 ones wanted.
  paint(grid(0, 256), 150);
  answerAll();
  EXPECT_EQ(thumbnails.cachedEntries(), 256u);
  EXPECT_LE(thumbnails.cachedBytes(), Thumbnails::maximumBytes);
}

TEST_F(ThumbnailBatchesTest, AFailedBatchMarksOnlyTheTilesTheFrameStillWants) {
  paint(grid(0, 5));
  answer();  // the first tile alone; the other four are in flight
  ASSERT_EQ(thumbnailRequests().at(1)["times"].size(), 4u);
  // Tiles 1 to 4 are in flight when the frame shrinks to 1 and 2. The failure is cached for those
  // two only, which with tile 0 makes three entries. Tiles 3 and 4 leave no mark, so the next full
  // paint asks for them again.
  paint(grid(1, 2));  // scrolled: only two of the four are still wanted
  answer(false);
  EXPECT_EQ(thumbnails.cachedEntries(), 3u) << "the first tile and two failures";
  paint(grid(0, 5));
  const auto requests = thumbnailRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(timesOf(requests[2]), (std::set<std::int64_t>{3 * kGrid, 4 * kGrid}))
      << "the failed, still wanted tiles are not asked again; the others are";
}

TEST_F(ThumbnailBatchesTest, DisposalWhileABatchDecodesLeavesTheCacheEmpty) {
  // A noisy picture of 2048 by 2048 takes long enough to decode for the disposal to fall in the
  // middle.
  paint({0}, 2000);  // size class 2048
  ASSERT_EQ(thumbnailRequests().size(), 1u);
  const WireMap request = thumbnailRequests()[0];
  // The reply is built by hand because answer() returns only after decoding, too late for this
  // test.
  WireMap results = WireMap::array();
  results.push_back({{"requestedTime", request["times"][0]},
                     {"actualTime", request["times"][0]},
                     {"width", 2048},
                     {"height", 2048},
                     {"format", "jpeg"},
                     {"data", jpegBase64(2048, 2048, true)}});
  runtime.plugin->release("thumbnails", ScriptedAnswer::value(results));
  // The aspect is learnt just before the picture is handed to the decoder.
  ASSERT_TRUE(runtime.executor.runUntil([&] { return thumbnails.aspectRatioFor(clip("a")).has_value(); }, 10s));
  thumbnails.dispose();
  // Waits for the decoder's result to come back after disposal, since only then can the checks
  // below show that it was dropped.
  ASSERT_TRUE(runtime.executor.runUntil([&] { return thumbnails.activeBatches() == 0; }, 10s));
  runtime.executor.runUntilIdle();
  EXPECT_EQ(thumbnails.cachedEntries(), 0u);
  EXPECT_EQ(thumbnails.cachedBytes(), 0);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(thumbnails.imageFor(clip("a"), 0, 100, 56, kSpan, 1).isNull());
  EXPECT_FALSE(thumbnails.aspectRatioFor(clip("a")));
}

TEST(TimelineThumbnailsEngine, TheEnginesTestPatternTilesArriveAndRepaint) {
  testApplication();
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* engine =
      ui_engine::EngineMessenger::create([&](std::function<void()> job) { executor.post(std::move(job)); });
  // Optional so that it can be destroyed by hand before the engine shuts down.
  std::optional<native_bridge::testing::LoopbackRuntimePlugin> plugin{
      std::in_place, engine->platformEnd(), executor,
      native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)};
  const auto clipMedia = mediaOf(testClip());
  {
    Thumbnails thumbnails(
        executor, native_bridge::VelmorRuntime(engine->appEnd()),
        [&](const timeline::PayloadRef&) { return clipMedia; },
        [](const timeline::PayloadRef&) { return std::nullopt; });
    int notified = 0;
    [[maybe_unused]] auto id = thumbnails.addListener([&] { ++notified; });
    // With a span of half a second the interval is 2^29 = 536,870,912 ticks. The ticks 0, 0.5 s
    // and 1 s go to grid points 0, 1 and 3, about 0 s, 0.38 s and 1.14 s, so three different tiles
    // end up in the cache.
    const timeline::ElementRecord record = clipRecord("clip", 2 * kSecond, 0, 2 * kSecond);
    const auto paint = [&] {
      std::vector<QImage> got;
      thumbnails.beginFrame();
      for (const std::int64_t tick : {std::int64_t{0}, kSecond / 2, kSecond}) {
        got.push_back(thumbnails.imageFor(record, tick, 100, 56, kSecond / 2, 1));
      }
      thumbnails.endFrame();
      return got;
    };
    (void)paint();
    ASSERT_TRUE(executor.runUntil([&] { return notified > 0 && thumbnails.activeBatches() == 0; }, 60s));
    // Repaints on every check, renewing the frame's wants, until all three tiles are cached and no
    // batch is running.
    ASSERT_TRUE(executor.runUntil(
        [&] {
          (void)paint();
          executor.runUntilIdle();
          return thumbnails.activeBatches() == 0 && thumbnails.cachedEntries() == 3;
        },
        60s));
    const std::vector<QImage> tiles = paint();
    for (const QImage& tile : tiles) {
      ASSERT_FALSE(tile.isNull());
      // 320 by 180 scaled to fit an edge of 128: 180 × 128 / 320 = 72.
      EXPECT_EQ(tile.width(), 128);
      EXPECT_EQ(tile.height(), 72);
    }
    EXPECT_NEAR(*thumbnails.aspectRatioFor(record), 16.0 / 9.0, 0.01);
    EXPECT_NE(tiles[0], tiles[2]) << "frames of the moving test pattern differ";
  }
  // The order matters. The thumbnails are gone by now; jobs they left behind run while the plug-in
  // still exists, then the plug-in goes, then the engine. The last run clears what the shutdown
  // posted, while the executor is still alive.
  executor.runUntilIdle();
  plugin.reset();
  engine->shutdown();
  executor.runUntilIdle();
}

}  // namespace
}  // namespace velmor::integrations::runtime

namespace velmor::integrations::runtime {
namespace {

TEST(TimelineMicrotasks, OnTheQtLoopAMicrotaskRunsBeforeTheJobsAlreadyWaiting) {
  testing::testApplication();
  async_qt::QtExecutor executor;
  std::vector<std::string> ran;
  // Both are queued from inside a running job, the ordinary one first. A microtask that merely
  // joined the queue would come out second.
  executor.post([&] {
    executor.post([&] { ran.push_back("posted"); });
    detail::postMicrotask(executor, [&] { ran.push_back("microtask"); });
  });
  ASSERT_TRUE(testing::spinUntil([&] { return ran.size() == 2; }, 10s));
  EXPECT_EQ(ran, (std::vector<std::string>{"microtask", "posted"}));
}

}  // namespace
}  // namespace velmor::integrations::runtime
