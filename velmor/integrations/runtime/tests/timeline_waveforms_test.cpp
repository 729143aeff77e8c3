// The timeline's waveforms on the runtime client's scripted plug-in and a virtual clock: one load per
// medium, gains applied when handed out, retries while on screen, the cache's bound, detached audio
// and a runtime without waveforms.
#include <velmor/integrations/runtime/timeline_waveforms.hpp>

#include <map>

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include "scripted_runtime_plugin.hpp"
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>

namespace velmor::integrations::runtime {
namespace {

using native_bridge::MediaReference;
using native_bridge::WireMap;
using native_bridge::testing::ScriptedAnswer;
using namespace testing;

// Four frames at two samples a bucket make two buckets, so the six numbers are three for each
// bucket. The values the tests compare, such as 0.5, are exact in a float.
WireMap waveformReply() {
  return {{"sampleRate", 48000},
          {"sourceStartSeconds", 0},
          {"frameCount", 4},
          {"trackId", 1},
          {"channelCount", 1},
          {"levels", WireMap::array({{{"samplesPerBucket", 2}, {"channels", {{-0.5, 0.5, 0.3, -0.25, 0.25, 0.1}}}}})}};
}

// The state of the waveform feature decides whether media are asked for: the tests expect requests
// for "available" and "conditional", and none for "notImplemented".
WireMap capabilitiesReply(const char* waveform) {
  return {{"contractVersion", 1}, {"features", {{"media.waveform", waveform}}}};
}

// Stands for a passing fault. The tests expect such a load to be attempted three times in all.
ScriptedAnswer retryableFailure() {
  return ScriptedAnswer::error(
      {{"code", "busy"}, {"message", "Decoder is busy"}, {"domain", "media"}, {"retryable", true}});
}

// Loads succeed by default, and tests script other answers before the paint that needs them. Time
// moves only through the executor's advance, so retry delays can be checked to the millisecond.
class WaveformsTest : public ::testing::Test {
 protected:
  WaveformsTest() {
    runtime.plugin->script("capabilities", {ScriptedAnswer::value(capabilitiesReply("available"))});
    runtime.plugin->script("waveform", {ScriptedAnswer::value(waveformReply())});
    // More media than the sixteen the cache keeps, so that trimming can be provoked.
    for (int i = 0; i < 24; ++i) {
      const std::string id = "m" + std::to_string(i);
      media[id] = std::make_shared<const MediaReference>(id, "file:///media/" + id + ".wav");
    }
    listener = waveforms.addListener([this] { ++notified; });
  }

  // One paint of the clips (payload ids), as the painter asks.
  std::vector<std::shared_ptr<const timeline_ui::TimelineWaveform>> paint(const std::vector<std::string>& clips) {
    std::vector<std::shared_ptr<const timeline_ui::TimelineWaveform>> got;
    // Results are collected before the executor runs, so what a load brings shows up in the next
    // paint at the earliest. A clip without audio adds no element, so positions match the ids only
    // when every clip has audio.
    waveforms.beginFrame();
    for (const std::string& clip : clips) {
      if (waveforms.hasAudioFor(record(clip))) got.push_back(waveforms.waveformFor(record(clip)));
    }
    waveforms.endFrame();
    runtime.executor.runUntilIdle();
    return got;
  }

  // "m3" and "m3#2" are two clips of the medium m3; "m3!" has its audio detached.
  static timeline::ElementRecord record(const std::string& clip) {
    // The whole string is the payload, so "m3" and "m3#2" count as separate clips with gains of
    // their own.
    return clipRecord(clip, 1'411'200'000, std::nullopt, std::nullopt, clip.ends_with('!'));
  }
  std::shared_ptr<const MediaReference> mediumOf(const std::string& clip) {
    // Cuts at the first mark: "m3#2" and "m3!" both give "m3", and an id without a mark stays
    // whole. An unknown medium, such as "silent", gives null, which means no audio.
    const std::string id = clip.substr(0, clip.find_first_of("#!"));
    return media.contains(id) ? media[id] : nullptr;
  }

  // Counts every call since the test began, so tests compare running totals.
  [[nodiscard]] std::size_t requests(const std::string& operation = "waveform") const {
    std::size_t n = 0;
    for (const auto& call : runtime.plugin->calls()) n += call.operation == operation ? 1 : 0;
    return n;
  }

  native_bridge::testing::RuntimeFixture runtime;
  std::map<std::string, std::shared_ptr<const MediaReference>> media;
  providers::ChangeNotifier gainChanges;
  std::map<std::string, double> gains;
  // Built from the runtime, the gain notifier and lambdas that read both maps, so it is declared
  // after them and destroyed before them.
  RuntimeTimelineWaveforms waveforms{runtime.executor,
                                     native_bridge::VelmorRuntime(runtime.app),
                                     gainChanges,
                                     [this](const timeline::ElementRecord& r) {
                                       // Looks the key up first because indexing a missing one
                                       // would insert a gain of 0 instead of falling back to 1.
                                       return gains.contains(r.payloadRef()->value()) ? gains[r.payloadRef()->value()]
                                                                                      : 1.0;
                                     },
                                     [this](const timeline::PayloadRef& p) { return mediumOf(p.value()); },
                                     [](const timeline::PayloadRef&) { return std::nullopt; }};
  providers::ChangeNotifier::ListenerId listener = 0;
  int notified = 0;
};

TEST_F(WaveformsTest, TwoClipsOfOneMediumShareOneLoadEachWithItsGainAndAGainDragAsksNothing) {
  gains = {{"m3", 0.5}, {"m3#2", 2.0}};
  // Two clips, but one load and one notification: both belong to the medium.
  paint({"m3", "m3#2"});
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(notified, 1);
  const auto shown = paint({"m3", "m3#2"});
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_TRUE(shown[0] && shown[1]);
  EXPECT_EQ(shown[0]->gain, 0.5);
  EXPECT_EQ(shown[1]->gain, 2.0);
  EXPECT_EQ(shown[0]->levels, shown[1]->levels) << "the levels are shared, not copied";
  EXPECT_EQ(shown[0]->frameCount, 4);
  EXPECT_EQ(shown[0]->levels->at(0).channels.at(0).at(1), 0.5F);

  const int before = notified;
  // Each gain change notifies once, hence three more in all. The paints in between add none,
  // because the waveform is already cached.
  for (const double gain : {0.8, 0.9, 1.1}) {
    gains["m3"] = gain;
    gainChanges.notifyListeners();
    EXPECT_EQ(paint({"m3"}).at(0)->gain, gain);
  }
  EXPECT_EQ(notified, before + 3);
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(requests("capabilities"), 1u);
}

TEST_F(WaveformsTest, RetryableFailuresAreTriedAgainAfterOneThenTwoSecondsThenCachedAsNone) {
  runtime.plugin->script("waveform", {retryableFailure()});
  paint({"m1"});
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(waveforms.pendingRetries(), 1u);
  // Attempts fall at 0 s, 1 s and 3 s. The paints between them keep m1 on screen, since a frame
  // without it would drop its timer. The retry itself is started by the clock and needs no paint.
  runtime.executor.advance(std::chrono::milliseconds(999));
  paint({"m1"});
  EXPECT_EQ(requests(), 1u);
  runtime.executor.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(requests(), 2u) << "1 s after the first failure";
  paint({"m1"});
  runtime.executor.advance(std::chrono::milliseconds(1999));
  paint({"m1"});
  EXPECT_EQ(requests(), 2u);
  runtime.executor.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(requests(), 3u) << "2 s after the second failure";
  EXPECT_EQ(waveforms.pendingRetries(), 0u) << "three attempts in all";
  runtime.executor.advance(std::chrono::seconds(10));
  EXPECT_EQ(paint({"m1"}).at(0), nullptr);
  EXPECT_EQ(requests(), 3u) << "the none stays cached";
  EXPECT_EQ(notified, 0);
}

TEST_F(WaveformsTest, AClipThatScrollsAwayLosesItsRetryAndStartsAfreshWhenItComesBack) {
  // The answers are used in call order: m1 fails, m2 fails, and m2's retry succeeds.
  runtime.plugin->script("waveform", {retryableFailure(), retryableFailure(), ScriptedAnswer::value(waveformReply())});
  paint({"m1"});
  paint({"m2"});  // m1 left the screen: its timer goes at this frame's end
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(waveforms.pendingRetries(), 1u) << "m2's own";
  runtime.executor.advance(std::chrono::seconds(5));
  EXPECT_EQ(requests(), 3u) << "m2 was tried again, m1 was not";
  EXPECT_NE(paint({"m2"}).at(0), nullptr);

  // A retryable failure that arrives after the clip left caches nothing and starts no timer.
  runtime.plugin->script("waveform", {ScriptedAnswer::hold()});
  paint({"m5"});
  // An empty frame, so m5 is off screen when its held answer arrives. The only entry left is m2's.
  paint({});
  runtime.plugin->release("waveform", retryableFailure());
  runtime.executor.runUntilIdle();
  EXPECT_EQ(waveforms.pendingRetries(), 0u);
  EXPECT_EQ(waveforms.cachedEntries(), 1u);

  // m1 comes back: three attempts from the first again, so the third (a success) is made.
  runtime.plugin->script("waveform", {retryableFailure(), retryableFailure(), ScriptedAnswer::value(waveformReply())});
  // The earlier failure of m1 must not count. If it did, only two attempts would remain, both
  // scripted to fail, and the success would never be reached.
  paint({"m1"});
  runtime.executor.advance(std::chrono::seconds(1));
  paint({"m1"});
  runtime.executor.advance(std::chrono::seconds(2));
  EXPECT_NE(paint({"m1"}).at(0), nullptr);
}

TEST_F(WaveformsTest, ADetachedClipShowsNoWaveformButStillHasAudio) {
  // The two questions are separate: a detached clip still reports audio, yet its waveform is null
  // and no load is started for it.
  EXPECT_TRUE(waveforms.hasAudioFor(record("m4!")));
  paint({"m4!"});
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(waveforms.waveformFor(record("m4!")), nullptr);
  EXPECT_FALSE(waveforms.hasAudioFor(record("silent")));
}

TEST_F(WaveformsTest, TrimmingKeepsSixteenButNeverWhatTheFrameShows) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("m" + std::to_string(i));
  paint(many);
  EXPECT_EQ(waveforms.cachedEntries(), 20u) << "more while the frame shows more";
  // Three shown entries stay and 20 − 16 = 4 others go. m3 was painted earliest among those no
  // longer shown, so it is one of the four, and showing it again costs a new request.
  paint({"m0", "m1", "m2"});
  EXPECT_EQ(waveforms.cachedEntries(), 16u);
  for (const auto& shown : paint({"m0", "m1", "m2"})) EXPECT_NE(shown, nullptr);
  EXPECT_EQ(requests(), 20u);
  paint({"m3"});
  EXPECT_EQ(requests(), 21u) << "among the least recently used, so trimmed";
}

TEST_F(WaveformsTest, WithoutTheRuntimesWaveformsEveryMediumCachesNoneAndNothingIsAsked) {
  // Has to be scripted before the first paint, because the capabilities are asked for once and the
  // answer then holds for every medium.
  runtime.plugin->script("capabilities", {ScriptedAnswer::value(capabilitiesReply("notImplemented"))});
  paint({"m1", "m2"});
  EXPECT_EQ(paint({"m1", "m2"}), (std::vector<std::shared_ptr<const timeline_ui::TimelineWaveform>>{nullptr, nullptr}));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(requests("capabilities"), 1u) << "one check for every load";
  EXPECT_EQ(waveforms.cachedEntries(), 2u);
}

TEST_F(WaveformsTest, AConditionalReportAsksForEachMedium) {
  runtime.plugin->script("capabilities", {ScriptedAnswer::value(capabilitiesReply("conditional"))});
  paint({"m1"});
  EXPECT_EQ(requests(), 1u) << "the engine that reports it conditional answers per medium";
  EXPECT_NE(paint({"m1"}).at(0), nullptr);
}

TEST_F(WaveformsTest, DisposalStopsNotificationsAndCancelsRetries) {
  runtime.plugin->script("waveform", {retryableFailure()});
  paint({"m1"});
  ASSERT_EQ(waveforms.pendingRetries(), 1u);
  waveforms.dispose();
  // Neither a gain change nor the passing of the one-second retry delay may have an effect after
  // disposal, so the request count stays at one.
  gainChanges.notifyListeners();
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(waveforms.pendingRetries(), 0u);
  EXPECT_FALSE(waveforms.hasAudioFor(record("m1")));
  runtime.executor.advance(std::chrono::seconds(5));
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
}  // namespace velmor::integrations::runtime
