/*
 * Runs prepare_audio on small plans and checks what becomes of each layer: left out when silent or
 * outside the window, kept as a plain PcmSource, rendered into memory, or streamed from disk
 * through a PitchDiskCache. The source variant of a prepared layer tells which way was taken,
 * while budget_used and the window cache show what was decoded and shared. Budgets are counted in
 * float samples, so 256 MiB are 67,108,864 of them. Most tests go through prepare, which adds the
 * test stretch engine and a cancel flag that is not set; the last one brings its own registry to
 * hold an assessment open.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/pcm_fixtures.hpp"
#include "support/test_stretch_engine.hpp"
#include <velmor_media/native_assessment.hpp>
#include <velmor_runtime/prepared_audio.hpp>

namespace velmor::runtime::prepare_audio_test {
namespace {

using playback_contract::AudioLayer;
using playback_contract::ErrorCode;
using playback_contract::MediaError;
using playback_contract::PlaybackPlan;
using playback_contract::SharedJson;
using playback_contract::Time;
using playback_contract::WireSelection;
using testing::audio_layer;
using testing::audio_plan;
using testing::t;
using testing::Wave;
using testing::wave;
using Json = nlohmann::json;

const PreparationOptions kTestEngine{testing::test_stretch_factory()};

std::shared_ptr<std::atomic<bool>> flag(bool set) { return std::make_shared<std::atomic<bool>>(set); }

// Reads the size while the lock is held; the temporary guard lives until the end of the full
// expression.
std::size_t cached_windows(const PreparedAudio& prepared) { return (*prepared.windows->entries().lock())->size(); }

// The default flag is made anew for each call, so no test can cancel another. Passing nullptr
// instead selects preparation without a flag.
AudioResult<PreparedAudio> prepare(const PlaybackPlan& plan, std::optional<PreparationWindow> window = std::nullopt,
                                   std::shared_ptr<const std::atomic<bool>> cancel = flag(false)) {
  return prepare_audio(plan, testing::native_registry(), window, std::move(cancel), kTestEngine);
}

std::string message_of(const AudioResult<PreparedAudio>& result) {
  return result ? "prepared" : result.error().message;
}

// Well-formed automation with a target that audio does not support, so validation has to refuse it
// for the target.
Json unknown_target() {
  return Json::array({Json{{"target", "audioReverb"}, {"defaultValue", 0}, {"keys", Json::array()}}});
}

const auto kRamp = std::pair{std::string("m"), wave(Wave::ramp_f32_12s)};

TEST(PrepareAudio, TheFlagStopsAnyPlanWithAudioLayersAndOnlyThose) {
  auto silent = audio_layer("missing", t(0), t(1), t(0), t(1));
  silent.volume = 0;
  const PlaybackPlan empty = audio_plan({}, {});
  const PlaybackPlan silent_only = audio_plan({}, {silent});

  // The flag is already set, yet a plan with no audio layers succeeds, since there is nothing to
  // stop.
  const auto nothing = prepare(empty, std::nullopt, flag(true));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->layers.empty());
  EXPECT_EQ(cached_windows(*nothing), 0U);
  // The same flag stops a plan whose one layer would have been dropped as silent, so the flag is
  // looked at before silent layers are removed.
  const auto stopped = prepare(silent_only, std::nullopt, flag(true));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Audio preparation cancelled");
  EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
  // The form without a flag never stops: the silent layer is simply left out.
  const auto uncancellable = prepare(silent_only, std::nullopt, nullptr);
  ASSERT_TRUE(uncancellable);
  EXPECT_TRUE(uncancellable->layers.empty());
}

TEST(PrepareAudio, SilentLayersAreAbsentEvenWithoutTheirMedia) {
  auto zero_volume = audio_layer("missing", t(0), t(1), t(0), t(1));
  zero_volume.volume = 0;
  auto muted = audio_layer("missing", t(0), t(1), t(0), t(1));
  // A default of 0 without keys stays 0 for the whole layer, which counts as silent although the
  // layer's own volume is not 0.
  muted.automation = SharedJson(Json::array({Json{{"target", "audioVolume"}, {"defaultValue", 0}}}));
  const auto prepared = prepare(audio_plan({}, {zero_volume, muted}));
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_TRUE(prepared->layers.empty());
  // The same missing media is an error as soon as the layer can be heard: silent layers are
  // dropped before media is looked up.
  EXPECT_EQ(message_of(prepare(audio_plan({}, {audio_layer("missing", t(0), t(1), t(0), t(1))}))),
            "Missing audio media");
}

TEST(PrepareAudio, RetimingChoosesTheSource) {
  enum class Kind { source, rendered };
  struct Case {
    const char* name;
    const char* policy;
    Time timeline_duration;
    Time source_duration;
    std::optional<Time> sample_start;
    std::optional<Time> source_end;
    Kind kind;
    bool pitch_preserving;
  };
  // Stretching needs the policy "preserve" together with a speed other than 1. From 2 s down to 1
  // s over 1 s is speed −1 and is rendered; from 1 s to 1 s covers no source, so nothing is
  // stretched and the plain source stays.
  const Case cases[] = {
      {"preserve, equal span", "preserve", t(2), t(2), {}, {}, Kind::source, false},
      {"shift at twice the speed", "shift", t(1), t(2), {}, {}, Kind::source, false},
      {"preserve at twice the speed", "preserve", t(1), t(2), {}, {}, Kind::rendered, true},
      {"preserve backwards", "preserve", t(1), t(2), t(2), t(1), Kind::rendered, true},
      {"shift backwards", "shift", t(1), t(2), t(2), t(1), Kind::source, false},
      {"preserve over no source", "preserve", t(1), t(2), t(1), t(1), Kind::source, false},
  };
  for (const Case& c : cases) {
    auto layer = audio_layer("m", t(0), c.timeline_duration, t(0), c.source_duration, c.policy);
    // When set, these two replace the span given by the source range, and an end below the start
    // makes the layer run backwards.
    layer.sample_start = c.sample_start;
    layer.source_end = c.source_end;
    const auto prepared = prepare(audio_plan({kRamp}, {layer}));
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message;
    ASSERT_EQ(prepared->layers.size(), 1U) << c.name;
    const auto& got = prepared->layers[0];
    EXPECT_EQ(got.pitch_preserving, c.pitch_preserving) << c.name;
    EXPECT_EQ(std::holds_alternative<RenderedAudio>(got.source), c.kind == Kind::rendered) << c.name;
    // The layer is carried over unchanged, whichever source it gets.
    EXPECT_EQ(got.layer, layer) << c.name;
  }
}

TEST(PrepareAudio, ABackwardsPreservedLayerGathersItsSourceBackwards) {
  // From 2 s down to 1 s over 1 s: speed 1 through the identity engine, so the result is the
  // source reversed, starting with the frame just before 2 s.
  auto layer = audio_layer("m", t(0), t(1), t(0), t(3), "preserve");
  layer.sample_start = t(2);
  layer.source_end = t(1);
  const auto prepared = prepare(audio_plan({kRamp}, {layer}));
  ASSERT_TRUE(prepared) << prepared.error().message;
  const auto& rendered = std::get<RenderedAudio>(prepared->layers.at(0).source);
  const auto& reference = testing::reference_pcm(wave(Wave::ramp_f32_12s));
  ASSERT_EQ(rendered.samples->size(), 2U * 48'000);
  // Frame 0 is reference frame 95,999 and frame 47,999 is reference frame 48,000, so the span is
  // [48,000, 96,000) read from its end.
  for (std::size_t k = 0; k < 48'000; ++k) {
    ASSERT_EQ((*rendered.samples)[2 * k], reference[2 * (96'000 - 1 - k)]) << k;
    ASSERT_EQ((*rendered.samples)[2 * k + 1], reference[2 * (96'000 - 1 - k) + 1]) << k;
  }
}

TEST(PrepareAudio, OneSourcePerMediaAndTrackAndOneDecodePerInterval) {
  auto by_default = audio_layer("m", t(0), t(1), t(0), t(2), "preserve");
  auto by_index = by_default;
  // Index 0 names the track that a layer without a selection gets, so both layers should end up
  // with the same source.
  by_index.track_selection = WireSelection{WireSelection::Index{0}};
  auto other_track = by_default;
  other_track.track_selection = WireSelection{WireSelection::Index{1}};

  const auto shared = prepare(audio_plan({kRamp}, {by_default, by_index}));
  ASSERT_TRUE(shared) << shared.error().message;
  // Interval [0, 96,000 + 2) decoded once (2 × 96,002) and two stretches of 48,000 frames.
  EXPECT_EQ(shared->budget_used, 2U * 96'002 + 2 * 2 * 48'000);
  // The sum above is 384,004 samples; a second decode of the interval would add another 192,004.
  // One cached window confirms that both stretches used the same decode.
  EXPECT_EQ(cached_windows(*shared), 1U);
  auto plain = by_default;
  // "shift" leaves the source in place instead of rendering it, which lets the test compare the
  // two pointers.
  plain.pitch_policy = "shift";
  auto plain_index = by_index;
  plain_index.pitch_policy = "shift";
  const auto sources = prepare(audio_plan({kRamp}, {plain, plain_index}));
  ASSERT_TRUE(sources);
  EXPECT_EQ(std::get<std::shared_ptr<PcmSource>>(sources->layers[0].source).get(),
            std::get<std::shared_ptr<PcmSource>>(sources->layers[1].source).get());
  EXPECT_EQ(message_of(prepare(audio_plan({kRamp}, {other_track}))), "Selected audio track does not exist");
}

TEST(PrepareAudio, TheWindowKeepsOnlyLayersThatOverlapIt) {
  const PreparationWindow window{10.0, 14.0};
  auto outside = audio_layer("m", t(20), t(1), t(0), t(1));
  // An error that has nothing to do with time, on a layer that starts 6 s after the window ends.
  outside.automation = SharedJson(unknown_target());
  struct Case {
    Time start;
    Time duration;
    bool kept;
  };
  // [6, 10) ends where the window starts and [14, 15) starts where it ends; touching is not
  // overlapping. [9, 10.5) reaches half a second into the window and is kept whole.
  for (const Case c : {Case{t(6), t(4), false}, Case{t(14), t(1), false}, Case{t(9), t(3, 2), true}}) {
    const auto prepared =
        prepare(audio_plan({kRamp}, {audio_layer("m", c.start, c.duration, t(0), c.duration)}), window);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->layers.size(), c.kept ? 1U : 0U) << c.start.numerator;
  }
  // Every layer is validated, also one far outside the window.
  const auto refused = prepare(audio_plan({kRamp}, {outside}), window);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::unsupported);
}

TEST(PrepareAudio, MediaUrisMustNameLocalAbsolutePaths) {
  struct Case {
    const char* uri;
    const char* message;
    ErrorCode code;
  };
  // A relative path or a foreign host is an invalid argument, while a host that cannot be parsed
  // at all keeps the parser's message and the code failed.
  const Case cases[] = {
      {"media/tone.wav", "Invalid audio URI", ErrorCode::invalidArgument},
      {"file://server/share/tone.wav", "Invalid audio URI", ErrorCode::invalidArgument},
      {"file://exa mple/tone.wav", "invalid domain character", ErrorCode::failed},
  };
  for (const Case& c : cases) {
    auto plan = audio_plan({kRamp}, {audio_layer("m", t(0), t(1), t(0), t(1))});
    plan.media[0].uri = c.uri;
    const auto prepared = prepare(plan);
    ASSERT_FALSE(prepared) << c.uri;
    EXPECT_EQ(prepared.error().message, c.message) << c.uri;
    EXPECT_EQ(prepared.error().code, c.code) << c.uri;
    EXPECT_FALSE(prepared.error().retryable) << c.uri;
  }
}

// A "preserve" layer at 1.5 over `seconds` of timeline.
AudioLayer stretched(std::int64_t seconds, std::int64_t source_numerator = 3, std::uint32_t source_denominator = 2) {
  // The source lasts seconds × numerator / denominator, so the fraction is the speed: 70 s at 3/2
  // read 105 s of source.
  return audio_layer("m", t(0), t(seconds), t(0), t(seconds * source_numerator, source_denominator), "preserve");
}

TEST(PrepareAudio, PastTheBudgetAStretchGoesToDiskWhenItsSpeedSuitsAStream) {
  // 70 s out and 105 s in are 3,360,000 and 5,040,000 frames. At 8 samples per frame that is
  // 67,200,000, already above the budget of 67,108,864, and speed 1.5 is one that a disk stream
  // accepts.
  const auto streamed = prepare(audio_plan({kRamp}, {stretched(70)}));
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<PitchDiskCache>>(streamed->layers.at(0).source));
  EXPECT_EQ(streamed->budget_used, 6'291'456U);

  // Speed 1.1 lies in the band from 0.8 to 1.2 that a disk stream refuses, so there is no way
  // round the memory budget and its error is returned.
  const auto refused = prepare(audio_plan({kRamp}, {stretched(700, 11, 10)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Pitch-preserving audio preparation exceeds 256 MiB budget");
  EXPECT_EQ(refused.error().code, ErrorCode::resourceExhausted);

  // Streams are charged per layer, even for identical ones: ten take 62,914,560 samples, and an
  // eleventh would bring the sum to 69,206,016, above 67,108,864.
  const auto ten = prepare(audio_plan({kRamp}, std::vector<AudioLayer>(10, stretched(70))));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->budget_used, 62'914'560U);
  const auto eleven = prepare(audio_plan({kRamp}, std::vector<AudioLayer>(11, stretched(70))));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message, "Pitch-preserving stream working set exceeds 256 MiB budget");
  EXPECT_EQ(eleven.error().code, ErrorCode::resourceExhausted);
}

TEST(PrepareAudio, SixtySecondsAtOneAndAHalfChargeTheirWholeIntervalAndBothSpans) {
  // 90 s of source, 2,880,000 frames out: (4,320,000 + 2,880,000) × 8 + 2 × 4,320,002 = 66,240,004,
  // which leaves 868,860 samples of the budget for the layers before it.
  const auto quiet = std::pair{std::string("q"), wave(Wave::quiet_90s)};
  auto sixty = audio_layer("q", t(0), t(60), t(0), t(90), "preserve");
  // A layer before it that charges 2 × (frames + 2) + 2 × out: 868,860 with out = 173,771.
  const auto before = [](std::int64_t out) {
    // Grows by one source frame for each output frame. With 173,771 out there are 260,657 in, and
    // 2 × 260,659 + 2 × 173,771 = 868,860; one more frame makes it 868,864, four samples too many.
    const std::int64_t source = 434'428 - 173'771 + (out - 173'771);
    return audio_layer("q", t(0), t(out, 48'000), t(0), t(source, 48'000), "preserve");
  };
  const auto at_limit = prepare(audio_plan({quiet}, {before(173'771), sixty}));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  const auto& rendered = std::get<RenderedAudio>(at_limit->layers.at(1).source);
  EXPECT_EQ(rendered.samples->size(), 2U * 2'880'000);
  // After preparation the decodes and the outputs stay charged, 15,268,864 samples in all. The 8
  // samples per frame counted while stretching are no longer in the sum.
  EXPECT_EQ(at_limit->budget_used, 868'860U + 2 * 4'320'002 + 2 * 2'880'000);

  const auto over = prepare(audio_plan({quiet}, {before(173'772), sixty}));
  ASSERT_TRUE(over) << over.error().message;
  // Crossing the limit is not an error at speed 1.5: the layer moves to disk and the preparation
  // still succeeds.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<PitchDiskCache>>(over->layers.at(1).source));
}

TEST(PrepareAudio, TheFlagEndsTheWaitForAnAssessmentThatNobodyElseAwaits) {
  std::promise<void> entered;
  // Shared with the assessment by value, since the assessment may still be running when
  // prepare_audio has returned.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  const auto registry = media::new_backend_assessment_registry(
      [&entered, interrupted](const std::filesystem::path&, const media::InterruptionCheck& check)
          -> std::expected<media::AssessedMedia, MediaError> {
        // A promise can be set once, so this also relies on the assessment being started a single
        // time.
        entered.set_value();
        while (!check()) std::this_thread::yield();  // until no requester waits any more
        interrupted->store(true);
        return std::unexpected(MediaError::interrupted());
      },
      64);
  const auto plan = audio_plan({kRamp}, {audio_layer("m", t(0), t(1), t(0), t(1))});
  const auto cancel = flag(false);
  // launch::async forces a separate thread. A deferred task would start only at get(), and the
  // wait for entered would never end.
  auto running = std::async(std::launch::async, [&] { return prepare_audio(plan, registry, std::nullopt, cancel); });
  // Waits until the assessment has begun, so that the flag interrupts the wait for it and not an
  // earlier check.
  entered.get_future().wait();
  cancel->store(true);
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Audio preparation cancelled");
  EXPECT_EQ(result.error().code, ErrorCode::cancelled);
  // The assessment is told to stop once its only waiter has gone.
  for (int i = 0; i < 2'000 && !interrupted->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // prepare_audio can return before the assessment notices that it should stop, so the loop above
  // gives it 2,000 sleeps of at least 1 ms before this counts as a failure.
  EXPECT_TRUE(interrupted->load());
}

}  // namespace
}  // namespace velmor::runtime::prepare_audio_test
