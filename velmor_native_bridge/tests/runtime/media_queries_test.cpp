// Probe, thumbnails and waveforms through the runtime client: requests, strict reply checks and
// the track selection check.
#include "support/session_fixture.hpp"

namespace velmor::native_bridge {
namespace {

using testing::ScriptedAnswer;
using testing::watch;
using Strings = std::vector<std::string>;

// These are the texts watch() records for a failed task: exception type, then domain and code in
// brackets, then the message. The tests compare the whole text, so a changed code or wording
// counts as a failure.
const std::string kMetadata = "RuntimeException(media/malformedData): Invalid native media metadata";
const std::string kThumbnail = "RuntimeException(media/malformedData): Invalid native thumbnail response";
const std::string kBatch = "RuntimeException(media/malformedData): Invalid native thumbnail batch response";
const std::string kWaveform = "RuntimeException(media/malformedData): Invalid native waveform response";
const std::string kTrack = "RuntimeException(media/unsupported): This backend cannot select a non-default media track";

MediaReference media() { return MediaReference("m", "file:///media/a.mp4"); }
WireMap t(int n, int d) { return MediaTime(n, d).toMap(); }

// A reply whose parts agree: one track of each kind, with one id for each. The cases below change
// one key of it, so a refusal can be put down to that key.
WireMap probeReply() {
  return {{"duration", t(5, 1)},
          {"videoTrackCount", 1},
          {"audioTrackCount", 1},
          {"videoTrackIds", {1}},
          {"audioTrackIds", {2}},
          {"isProtected", false},
          {"audioTracks", {{{"start", t(0, 1)}, {"duration", t(5, 1)}}}}};
}

// The defaults answer a request for 1/2 s. A case overrides the one argument it wants to spoil,
// and the data decodes to the three bytes the accepted cases compare.
WireMap thumbnailReply(WireMap requested = t(1, 2), int width = 640, const char* format = "jpeg") {
  return {{"requestedTime", std::move(requested)},
          {"actualTime", t(1, 2)},
          {"width", width},
          {"height", 360},
          {"format", format},
          {"data", "/9j/"}};
}

// Puts the same channel values into a level for each size. Nothing here derives the bucket count
// from the frames, so a case can make the two disagree on purpose.
WireMap waveformReply(std::int64_t frames, std::vector<std::int64_t> sizes, WireMap channel) {
  WireMap levels = WireMap::array();
  for (const auto size : sizes) levels.push_back({{"samplesPerBucket", size}, {"channels", {channel}}});
  return {{"sampleRate", 48000.0}, {"sourceStartSeconds", 0.0}, {"frameCount", frames},
          {"trackId", 2},          {"channelCount", 1},         {"levels", levels}};
}

WireMap capabilities(const char* trackSelection) {
  return {{"contractVersion", 1}, {"features", {{"media.trackSelection", trackSelection}}}};
}

struct MediaQueries : testing::SessionFixture {};

TEST_F(MediaQueries, ProbeRepliesAreCheckedStrictly) {
  // Starts from a new probeReply() on each call, so changes made for one case cannot leak into the
  // next.
  const auto change = [](std::initializer_list<std::pair<const char*, WireMap>> changes) {
    WireMap reply = probeReply();
    for (const auto& [key, value] : changes) {
      if (value.is_discarded()) {
        reply.erase(key);
      } else {
        reply[key] = value;
      }
    }
    return reply;
  };
  // A discarded value marks a key for removal. Null could not do that job, because null is itself
  // a value that a reply may carry.
  const WireMap erase(WireMap::value_t::discarded);
  // An empty failure text means the reply must be accepted. The lists must fit the track count:
  // with one video track, an empty id list or two colour spaces are refused, while a single null
  // entry passes. The id 4294967296 is 2^32, one more than the largest unsigned 32-bit number.
  struct Case {
    const char* name;
    WireMap reply;
    std::string failure;
  } cases[] = {
      {"plain", probeReply(), ""},
      {"one video track without ids", change({{"videoTrackIds", WireMap::array()}}), kMetadata},
      {"zero duration", change({{"duration", t(0, 1)}}), kMetadata},
      {"a null id for a still image", change({{"videoTrackIds", {nullptr}}}), ""},
      {"an id beyond 32 bits", change({{"audioTrackIds", {4294967296}}}), kMetadata},
      {"a null colour space", change({{"videoColorSpaces", {nullptr}}}), ""},
      {"an unknown colour space", change({{"videoColorSpaces", {"rec601"}}}), kMetadata},
      {"colour spaces for no track", change({{"videoColorSpaces", {nullptr, nullptr}}}), kMetadata},
      {"a display size", change({{"videoDisplaySizes", {{{"width", 1920}, {"height", 1080}}}}}), ""},
      {"a zero display size", change({{"videoDisplaySizes", {{{"width", 0}, {"height", 1080}}}}}), kMetadata},
      {"a negative track duration", change({{"audioTracks", {{{"start", t(0, 1)}, {"duration", t(-1, 1)}}}}}),
       kMetadata},
      {"no protection flag", change({{"isProtected", erase}}), kMetadata},
      {"no reply", nullptr, kMetadata},
  };
  for (const auto& c : cases) {
    plugin->script("probe", {ScriptedAnswer::value(c.reply)});
    auto out = watch(runtime.probe(media()));
    // The probe task finishes while the executor runs, so the result has to be read after this.
    executor.runUntilIdle();
    EXPECT_EQ(out->failure, c.failure) << c.name;
  }
  // The request does not depend on the case, so the last call stands for all of them.
  const auto& request = plugin->calls().back();
  EXPECT_EQ(request.request, (WireMap{{"contractVersion", 1}, {"media", media().toMap()}, {"method", "probe"}}));
  // A probe belongs to the runtime and not to a session, so the channel arguments carry no session
  // id.
  EXPECT_EQ(request.arguments.as<ui_engine::ChannelMap>()->find("sessionId"), nullptr);

  plugin->script("probe", {ScriptedAnswer::value(change({{"videoDisplaySizes", {{{"width", 4}, {"height", 3}}}}}))});
  auto info = watch(runtime.probe(media()));
  executor.runUntilIdle();
  // An assertion that stops the test, because the lines after it dereference the value.
  ASSERT_TRUE(info->value) << info->failure;
  EXPECT_EQ(info->value->videoTrackIds, (std::vector<std::optional<std::int64_t>>{1}));
  EXPECT_EQ(info->value->videoDisplaySizes, (std::vector<RenderSize>{RenderSize(4, 3)}));
  // The colour spaces are optional: a reply without that key gives an empty list and no failure.
  EXPECT_TRUE(info->value->videoColorSpaces.empty());
}

TEST_F(MediaQueries, ThumbnailsMustMatchTheirRequest) {
  // Every case answers the same request for 1/2 s. Times are compared by value, so 2/4 passes and
  // 1/3 does not. A width of 640 passes and 641 is refused.
  struct Case {
    const char* name;
    WireMap reply;
    std::string failure;
  } cases[] = {
      {"plain", thumbnailReply(), ""},
      {"equal fraction 2/4 for 1/2", thumbnailReply(t(2, 4)), ""},
      {"wider than asked", thumbnailReply(t(1, 2), 641), kThumbnail},
      {"png", thumbnailReply(t(1, 2), 640, "png"), kThumbnail},
      {"another time", thumbnailReply(t(1, 3)), kThumbnail},
      {"bad Base64",
       [] {
         // Built by a lambda that is called on the spot, so that an altered map can stand inside
         // the initializer list. The character "*" is outside the Base64 alphabet.
         WireMap r = thumbnailReply();
         r["data"] = "*";
         return r;
       }(),
       kThumbnail},
      {"empty data",
       [] {
         WireMap r = thumbnailReply();
         r["data"] = "";
         return r;
       }(),
       kThumbnail},
  };
  for (const auto& c : cases) {
    plugin->script("thumbnail", {ScriptedAnswer::value(c.reply)});
    auto out = watch(runtime.thumbnail(ThumbnailRequest(media(), MediaTime(1, 2))));
    executor.runUntilIdle();
    EXPECT_EQ(out->failure, c.failure) << c.name;
    // A refused reply leaves no value to dereference, so the bytes are compared for accepted cases
    // alone.
    if (c.failure.empty()) {
      EXPECT_EQ(*out->value->data, (std::vector<std::uint8_t>{0xff, 0xd8, 0xff})) << c.name;
    }
  }
  const auto& request = plugin->calls().back().request;
  Strings keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  // Comparing a list also pins the order of the keys, with the method last. This works because
  // WireMap keeps the order of insertion.
  EXPECT_EQ(keys, (Strings{"contractVersion", "media", "trackSelection", "time", "tolerance", "maximumWidth",
                           "maximumHeight", "format", "quality", "method"}));
  // The quality used when the caller gives none. Batches have a lower one, 0.72, checked in the
  // next test.
  EXPECT_EQ(request["quality"], 0.82);
  // The constructor checks its limits, so a bad request fails before anything reaches the plug-in.
  EXPECT_THROW(ThumbnailRequest(media(), MediaTime(0, 1), 2049), WireArgumentError);
}

TEST_F(MediaQueries, ThumbnailBatchesAreCompleteAndInOrder) {
  std::vector<MediaTime> times{MediaTime(1, 2), MediaTime(1, 1)};
  const ThumbnailBatchRequest request(media(), TrackSelection::defaultTrack(), times, MediaTime::zero(), 640, 360);
  WireMap second = thumbnailReply(t(1, 1));
  // The two answers serve the two calls below in turn: first both thumbnails, then one for the
  // same two times.
  plugin->script("thumbnails",
                 {ScriptedAnswer::value({thumbnailReply(), second}), ScriptedAnswer::value({thumbnailReply()})});
  auto whole = watch(runtime.thumbnails(request));
  executor.runUntilIdle();
  ASSERT_TRUE(whole->value) << whole->failure;
  EXPECT_EQ(whole->value->size(), 2u);
  auto short_ = watch(runtime.thumbnails(request));
  executor.runUntilIdle();
  // One missing thumbnail fails the whole batch; the caller does not get the part that did arrive.
  EXPECT_EQ(short_->failure, kBatch);
  EXPECT_THROW(ThumbnailBatchRequest(media(), TrackSelection::defaultTrack(),
                                     std::vector<MediaTime>(129, MediaTime(1, 1)), MediaTime::zero(), 640, 360),
               WireArgumentError);
  EXPECT_EQ(plugin->calls().back().request["quality"], 0.72);
}

TEST_F(MediaQueries, NonDefaultTracksNeedTheCapability) {
  // With zero frames there are no buckets, so an empty channel is a consistent reply.
  plugin->script("waveform", {ScriptedAnswer::value(waveformReply(0, {1}, WireMap::array()))});
  auto ordinalZero = watch(runtime.waveform(WaveformRequest(media(), TrackSelection::index(0))));
  executor.runUntilIdle();
  EXPECT_TRUE(ordinalZero->value) << ordinalZero->failure;
  // Index 0 counts as the default track: the waveform goes out without a question about
  // capabilities.
  EXPECT_EQ(plugin->operations(), (Strings{"waveform"}));

  // Only "available" opens the way to other tracks; "conditional" is treated as a refusal.
  plugin->script("capabilities", {ScriptedAnswer::value(capabilities("conditional"))});
  auto ordinalOne = watch(runtime.waveform(WaveformRequest(media(), TrackSelection::index(1))));
  const ThumbnailBatchRequest batch(media(), TrackSelection::id(2), {MediaTime(1, 2)}, MediaTime::zero(), 640, 360);
  auto byId = watch(runtime.thumbnails(batch));
  executor.runUntilIdle();
  EXPECT_EQ(ordinalOne->failure, kTrack);
  EXPECT_EQ(byId->failure, kTrack);
  // Both queries asked for the capabilities and stopped there, so no second waveform and no
  // thumbnails call was made.
  EXPECT_EQ(plugin->operations(), (Strings{"waveform", "capabilities", "capabilities"}));

  plugin->script("capabilities", {ScriptedAnswer::value(capabilities("available"))});
  auto allowed = watch(runtime.waveform(WaveformRequest(media(), TrackSelection::id(2))));
  executor.runUntilIdle();
  EXPECT_TRUE(allowed->value) << allowed->failure;
}

TEST_F(MediaQueries, WaveformRepliesAreCheckedStrictly) {
  // One bucket takes three numbers in a row, the first being the minimum and the second the
  // maximum.
  const WireMap bucket{-0.5, 0.5, 0.25};
  // The frame count fixes how many buckets a level needs, rounded up: 10 frames at 64 per bucket
  // make one bucket, or three numbers, but 100 frames make two, so three numbers are too few. A
  // repeated level size is refused too. The value 1e39 fits a double but not a float, whose
  // largest value is about 3.4e38.
  struct Case {
    const char* name;
    WireMap reply;
    std::string failure;
  } cases[] = {
      {"no frames, no buckets", waveformReply(0, {1}, WireMap::array()), ""},
      {"one bucket", waveformReply(10, {64}, bucket), ""},
      {"level sizes 64 then 64", waveformReply(10, {64, 64}, bucket), kWaveform},
      {"a bucket too few", waveformReply(100, {64}, bucket), kWaveform},
      {"beyond the float range", waveformReply(10, {64}, {-0.5, 1e39, 0.25}), kWaveform},
      {"minimum above maximum", waveformReply(10, {64}, {0.5, -0.5, 0.25}), kWaveform},
      {"more levels than asked", waveformReply(10, {64, 128, 256}, bucket), kWaveform},
      {"over the bucket limit", waveformReply(32769, {1}, bucket), kWaveform},
      {"another track than the one asked",
       [] {
         // Consistent in itself; it is refused because the request below asks for track id 2.
         WireMap r = waveformReply(0, {1}, WireMap::array());
         r["trackId"] = 3;
         return r;
       }(),
       kWaveform},
  };
  // The requests select their track by id, so the capability has to be there before a waveform is
  // asked for.
  plugin->script("capabilities", {ScriptedAnswer::value(capabilities("available"))});
  for (const auto& c : cases) {
    plugin->script("waveform", {ScriptedAnswer::value(c.reply)});
    // The last argument is the number of levels asked for, which is why the case with three levels
    // fails.
    auto out = watch(runtime.waveform(WaveformRequest(media(), TrackSelection::id(2), 8192, 2)));
    executor.runUntilIdle();
    EXPECT_EQ(out->failure, c.failure) << c.name;
  }
  EXPECT_THROW(WaveformRequest(media(), TrackSelection::defaultTrack(), 32769), WireArgumentError);
  EXPECT_THROW(WaveformRequest(media(), TrackSelection::defaultTrack(), 8192, 17), WireArgumentError);
}

TEST(Base64, StrictStandardAlphabet) {
  // Four characters give three bytes; one padding sign leaves two bytes and two signs leave one.
  EXPECT_EQ(decodeBase64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(decodeBase64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(decodeBase64("TQ=="), (std::vector<std::uint8_t>{'M'}));
  // In order: missing padding, too much padding, a letter after the padding, a character from the
  // URL-safe alphabet, and a second text joined on after the first has ended.
  for (const char* bad : {"TQ", "T===", "TQ=a", "TW-u", "TQ==TWFu"}) {
    EXPECT_THROW((void)decodeBase64(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace velmor::native_bridge
