// One paint's 200 tile requests to the timeline thumbnails over a full cache of 256 tiles, against
// 200 lookups of the same tiles in an unordered_map keyed by URI, size and tick (aim <= 3x).

#include <map>
#include <string>
#include <unordered_map>

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>

#include "bench_ratios.hpp"
#include "runtime_test_support.hpp"
#include "scripted_runtime_plugin.hpp"
#include <velmor/integrations/runtime/timeline_thumbnails.hpp>

namespace velmor::integrations::runtime {
namespace {

using native_bridge::WireMap;
using native_bridge::testing::ScriptedAnswer;

constexpr std::int64_t kSecond = 1'411'200'000;
// About 0.76 of kSecond, so the last cached tick, 63 * kGrid, is near second 48 and well inside
// the 600-second clips.
constexpr std::int64_t kGrid = std::int64_t{1} << 30;
// Four sources times 50 ticks, within the 64 ticks cached for each source, so the measured
// requests ask only for tiles already requested during the fill.
constexpr int kTiles = 200;

std::string tileJpeg() {
  QImage image(128, 72, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return bytes.toBase64().toStdString();
}

// The service with 256 tiles of four sources cached, as a long timeline's paint leaves it.
struct FullCache {
  // Fills the cache through the service's own request path: one frame asks for 4 * 64 tiles, the
  // plugin holds the resulting calls, and the loop answers them one at a time until none is held.
  FullCache() {
    fixture.plugin->script("thumbnails", {ScriptedAnswer::hold()});
    for (int s = 0; s < 4; ++s) {
      media["clip-" + std::to_string(s)] =
          testing::mediaOf("/media/projects/harbour/clip-" + std::to_string(s) + ".mp4");
    }
    thumbnails.beginFrame();
    for (const auto& [payload, reference] : media) {
      for (int i = 0; i < 64; ++i) (void)thumbnails.imageFor(record(payload), i * kGrid, 100, 56, kSecond, 1);
    }
    thumbnails.endFrame();
    // Lets the frame's requests reach the plugin first; with nothing held yet, the loop below
    // would end at once.
    fixture.executor.runUntilIdle();
    const std::string data = tileJpeg();
    std::size_t answered = 0;
    while (fixture.plugin->held("thumbnails") > 0) {
      std::vector<WireMap> requests;
      // The call list keeps answered calls, so the requests are collected again on each pass to
      // include new ones, and `answered` picks the next. This relies on release answering held
      // calls in the order they were made.
      for (const auto& call : fixture.plugin->calls()) {
        if (call.operation == "thumbnails") requests.push_back(call.request);
      }
      WireMap results = WireMap::array();
      // One result per requested time, with the actual time equal to it, so a batch of any size is
      // answered in full.
      for (const WireMap& time : requests.at(answered)["times"]) {
        results.push_back({{"requestedTime", time},
                           {"actualTime", time},
                           {"width", 128},
                           {"height", 72},
                           {"format", "jpeg"},
                           {"data", data}});
      }
      ++answered;
      fixture.plugin->release("thumbnails", ScriptedAnswer::value(results));
      // Right after a release the service may still count the answered batch, or have started one
      // the plugin has not received. Waiting for the two counts to agree keeps the loop from
      // stopping early.
      fixture.executor.runUntil(
          [&] { return thumbnails.activeBatches() == static_cast<int>(fixture.plugin->held("thumbnails")); });
    }
    for (const auto& [payload, reference] : media) records.push_back(record(payload));
  }
  static timeline::ElementRecord record(const std::string& payload) {
    return testing::clipRecord(payload, 600 * kSecond);
  }

  native_bridge::testing::RuntimeFixture fixture;
  // The owner's bindings by payload, as a session keeps them.
  std::unordered_map<std::string, std::shared_ptr<const native_bridge::MediaReference>> media;
  // Declared after the fixture and the media map, which it uses, so it is built after them and
  // destroyed before them. The lambda captures `this`, so a FullCache must stay where it was
  // constructed.
  RuntimeTimelineThumbnails thumbnails{fixture.executor, native_bridge::VelmorRuntime(fixture.app),
                                       [this](const timeline::PayloadRef& p) { return media.at(p.value()); },
                                       [](const timeline::PayloadRef&) { return std::nullopt; }};
  std::vector<timeline::ElementRecord> records;
};

void imageForAFrame(benchmark::State& state) {
  FullCache cache;
  // With tiles missing, the loop would time misses instead of lookups; after this error the loop
  // body does not run.
  if (cache.thumbnails.cachedEntries() != 256) state.SkipWithError("the cache did not fill");
  for (auto _ : state) {
    cache.thumbnails.beginFrame();
    for (int t = 0; t < kTiles; ++t) {
      const auto& record = cache.records[static_cast<std::size_t>(t % 4)];
      // Request 0 asks for tick 0 of the first record, request 199 for tick 49 * kGrid of the
      // fourth. The other arguments match those used to fill the cache.
      benchmark::DoNotOptimize(cache.thumbnails.imageFor(record, (t / 4) * kGrid, 100, 56, kSecond, 1));
    }
  }
  state.counters["cached"] = static_cast<double>(cache.thumbnails.cachedEntries());
}

struct PlainKey {
  std::string uri;
  int edge;
  std::int64_t tick;
  friend bool operator==(const PlainKey&, const PlainKey&) = default;
};
struct PlainKeyHash {
  std::size_t operator()(const PlainKey& k) const noexcept {
    return std::hash<std::string>{}(k.uri) ^ (std::hash<std::int64_t>{}(k.tick) * 31 + k.edge);
  }
};

void unorderedMapAnchor(benchmark::State& state) {
  std::unordered_map<PlainKey, QImage, PlainKeyHash> cache;
  QImage tile(128, 72, QImage::Format_RGB32);
  std::vector<PlainKey> keys;
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 64; ++i) {
      PlainKey key{"file:///media/projects/harbour/clip-" + std::to_string(s) + ".mp4", 128, i * kGrid};
      cache.emplace(key, tile);
    }
  }
  for (int t = 0; t < kTiles; ++t) {
    // Built before timing, in the same source and tick pattern as imageForAFrame, so string
    // formatting is not measured.
    keys.push_back({"file:///media/projects/harbour/clip-" + std::to_string(t % 4) + ".mp4", 128, (t / 4) * kGrid});
  }
  for (auto _ : state) {
    for (const PlainKey& key : keys) {
      // Each key was inserted above, so find cannot return end. Copying the QImage only shares its
      // pixel data, without duplicating it.
      QImage found = cache.find(key)->second;
      benchmark::DoNotOptimize(found);
    }
  }
}

BENCHMARK(unorderedMapAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(imageForAFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmor::integrations::runtime

int main(int argc, char** argv) {
  (void)velmor::integrations::runtime::testing::testApplication();
  return velmor::integrations::runtime::bench::runWithRatios(argc, argv,
                                                             {{"imageForAFrame", "unorderedMapAnchor", "<= 3x"}});
}
