/*
 * Checks how a layer's automation JSON becomes left and right gains. Small builders assemble that
 * JSON, and `curves` parses it into curves. A time is then located on a curve as a position, the
 * position yields a value, and `layer_gains_at` combines the values with the layer volume.
 * Validation and the silence check are tested separately and take the layer itself, not parsed
 * curves. Most tests are tables whose rows name the case or time that failed.
 */
#include <velmor_runtime/audio_layer_rules.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <velmor_runtime/audio_errors.hpp>

namespace velmor::runtime::audio_layer_rules_test {
namespace {

using playback_contract::AudioLayer;
using playback_contract::SharedJson;
using Json = nlohmann::json;
using Kind = AutomationPosition::Kind;

// The time is a fraction in thousandths with its numerator held as a string, so 0.5 becomes "500"
// over 1000. The cast cuts toward zero, so anything finer than a millisecond is lost.
Json seconds(double s) {
  return Json{{"numerator", std::to_string(static_cast<long long>(s * 1000))}, {"denominator", 1000}};
}

Json key(double time, double value, std::string interpolation = "linear") {
  return Json{{"time", seconds(time)}, {"value", value}, {"interpolation", interpolation}};
}

// With the default arguments the entry has no keys and no transforms, so its value is
// `default_value` at any time. Tests use this to get constant curves.
Json entry(std::string target, Json keys = Json::array(), Json transforms = Json::array(), double default_value = 0) {
  return Json{{"target", target}, {"defaultValue", default_value}, {"keys", keys}, {"transforms", transforms}};
}

AudioLayer layer_with(Json automation, double volume = 1.0) {
  AudioLayer layer;
  layer.volume = volume;
  layer.automation = SharedJson(std::move(automation));
  return layer;
}

// A failed parse is recorded without ending the test, and the caller gets an empty list. The error
// is streamed only when the expectation fails, so a good result is not asked for its error.
std::vector<AudioAutomationCurve> curves(const Json& automation) {
  auto parsed = parse_audio_automation(layer_with(automation));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? std::move(*parsed) : std::vector<AudioAutomationCurve>{};
}

// Folds success and failure into one string, so a table needs a single expected column for both.
std::string outcome(const Sampled<void>& result) { return result ? "ok" : result.error().message; }

TEST(AudioErrorValues, FixedValuesAndConversions) {
  struct Case {
    RuntimeError error;
    std::string message;
    ErrorCode code;
  };
  // The two `audio_preparation_error` rows show that the result depends on the media error passed
  // in: an interruption becomes a cancellation with fixed text, while a missing track keeps its
  // own message and is reported as failed.
  const Case cases[] = {
      {invalid_audio_uri_error(), "Invalid audio URI", ErrorCode::invalidArgument},
      {pcm_interval_overflow_error(), "PCM interval overflow", ErrorCode::invalidArgument},
      {missing_audio_media_error(), "Missing audio media", ErrorCode::invalidArgument},
      {pcm_frame_overflow_error(), "PCM frame overflow", ErrorCode::invalidArgument},
      {audio_preparation_cancelled_error(), "Audio preparation cancelled", ErrorCode::cancelled},
      {audio_preparation_error(MediaError::interrupted()), "Audio preparation cancelled", ErrorCode::cancelled},
      {audio_preparation_error(MediaError::missing_audio_track(std::nullopt)), "media source has no audio track",
       ErrorCode::failed},
      {poisoned_lock_error(), "poisoned lock: another task failed inside", ErrorCode::failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.code, c.code) << c.message;
    EXPECT_FALSE(c.error.detail) << c.message;
    EXPECT_FALSE(c.error.retryable) << c.message;
  }
  // The joined error takes the kind of the second argument, and its text keeps both messages in
  // argument order. The expected text carries the FFmpeg label twice, so dropping either one fails
  // here.
  const MediaError joined =
      native_error_text(MediaError::invalid_decoded_media("no native audio samples"), MediaError::software("bad"));
  EXPECT_EQ(joined.kind(), MediaError::Kind::Software);
  EXPECT_EQ(joined.text(), "MF: no native audio samples; FFmpeg: FFmpeg: bad");
}

TEST(AudioLayerChecks, ValidationOrderAndTargets) {
  // Key times run 2 then 1, which is refused as an unordered curve. Rows with a bad target put
  // this entry after it, so their expected message shows that the target is reported first.
  const Json broken_key = entry("audioGainDb", Json::array({key(2, 0), key(1, 0)}));
  struct Case {
    const char* name;
    std::string pitch;
    Json keyframes;
    Json automation;
    std::string expected;
  };
  const std::string target = "audio.automationTarget is not implemented on Windows";
  // The first row breaks two rules at once, a legacy keyframe and a wrongly cased pitch policy, so
  // its message pins which check comes first. The second row drops the keyframe and gets the pitch
  // error.
  const Case cases[] = {
      {"keyframes before pitch", "Preserve", Json::array({1}), Json::array(),
       "audio.legacyVolumeKeyframes is not implemented on Windows"},
      {"pitch case-sensitive", "Preserve", Json::array(), Json::array(), "Invalid pitch policy"},
      {"pitch empty", "", Json::array(), Json::array(), "Invalid pitch policy"},
      {"shift", "shift", Json::array(), Json::array({entry("audioPan")}), "ok"},
      {"preserve", "preserve", Json::array(), Json::array({entry("audioVolume")}), "ok"},
      {"opacity target", "shift", Json::array(), Json::array({entry("opacity"), broken_key}), target},
      {"numeric target", "shift", Json::array(), Json::array({Json{{"target", 3}}, broken_key}), target},
      {"no target", "shift", Json::array(), Json::array({Json::object(), broken_key}), target},
      {"not an object", "shift", Json::array(), Json::array({1}), target},
      {"broken key", "shift", Json::array(), Json::array({entry("audioPan"), broken_key}), "Unordered curve"},
  };
  for (const Case& c : cases) {
    AudioLayer layer = layer_with(c.automation);
    layer.pitch_policy = c.pitch;
    layer.volume_keyframes = SharedJson(Json(c.keyframes));
    EXPECT_EQ(outcome(validate_audio_automation(layer)), c.expected) << c.name;
  }
}

// A layer is silent when its volume is zero or when a volume curve without keys defaults to zero.
// A missing `keys` member and one that is not a list both count as having no keys.
TEST(AudioLayerChecks, SilentLayers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json no_keys = entry("audioVolume");
  no_keys.erase("keys");
  Json keys_not_list = entry("audioVolume");
  keys_not_list["keys"] = 5;
  struct Case {
    const char* name;
    double volume;
    Json automation;
    bool silent;
  };
  // Zero volume wins even over a +6 dB gain curve, and -0 compares equal to 0 while NaN does not.
  // A curve with a key stays non-silent even if that key is 0. A gain default of 0 is 0 dB, a
  // factor of 1, so it does not silence the layer.
  const Case cases[] = {
      {"volume 0", 0.0, Json::array({entry("audioGainDb", Json::array(), Json::array(), 6)}), true},
      {"volume -0", -0.0, Json::array(), true},
      {"volume NaN", nan, Json::array(), false},
      {"volume default 0 without keys", 1.0, Json::array({no_keys}), true},
      {"volume default 0 keys not a list", 1.0, Json::array({keys_not_list}), true},
      {"volume default 0 empty keys", 1.0, Json::array({entry("audioVolume")}), true},
      {"volume real 0.0 default", 1.0, Json::array({Json{{"target", "audioVolume"}, {"defaultValue", 0.0}}}), true},
      {"one key of value 0", 1.0, Json::array({entry("audioVolume", Json::array({key(0, 0)}))}), false},
      {"gain never", 1.0, Json::array({entry("audioGainDb")}), false},
      {"volume default 1", 1.0, Json::array({entry("audioVolume", Json::array(), Json::array(), 1)}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_audio_layer_silent(layer_with(c.automation, c.volume)), c.silent) << c.name;
}

TEST(AutomationPositions, KeysOneTwoThree) {
  const auto linear = curves(Json::array({entry("audioPan", Json::array({key(1, 10), key(2, 20), key(3, 30)}))}));
  const auto hold = curves(Json::array({entry("audioPan", Json::array({key(1, 10), key(2, 20, "hold"), key(3, 30)}))}));
  const auto single = curves(Json::array({entry("audioPan", Json::array({key(1, 10)}))}));
  const auto none = curves(Json::array({entry("audioPan", Json::array(), Json::array(), 4)}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // Points into the curve lists above, which must outlive the table.
    const AudioAutomationCurve* curve;
    double t;
    AutomationPosition expected;
    double value;
  };
  // Up to the first key and from the last key on, the position is `AtKey`. An inner key belongs to
  // the segment it starts, so time 2 is `BetweenKeys` 1 with fraction 0. At 1.5 the fraction is
  // 0.5, giving 10 + 0.5 * 10 = 15. A hold segment keeps fraction 0 until the next key, and NaN
  // lands on the last key.
  const Case cases[] = {
      {&linear[0], 0.5, {Kind::AtKey, 0, 0.0}, 10},
      {&linear[0], 1.0, {Kind::AtKey, 0, 0.0}, 10},
      {&linear[0], 1.5, {Kind::BetweenKeys, 0, 0.5}, 15},
      {&linear[0], 2.0, {Kind::BetweenKeys, 1, 0.0}, 20},
      {&hold[0], 2.0, {Kind::BetweenKeys, 1, 0.0}, 20},
      {&hold[0], 2.99, {Kind::BetweenKeys, 1, 0.0}, 20},  // held up to the next key
      {&hold[0], 3.0, {Kind::AtKey, 2, 0.0}, 30},
      {&linear[0], 3.0, {Kind::AtKey, 2, 0.0}, 30},
      {&linear[0], 10.0, {Kind::AtKey, 2, 0.0}, 30},
      {&linear[0], nan, {Kind::AtKey, 2, 0.0}, 30},
      {&single[0], -5.0, {Kind::AtKey, 0, 0.0}, 10},
      {&single[0], 50.0, {Kind::AtKey, 0, 0.0}, 10},
      {&none[0], 1.0, {Kind::NoKeys, 0, 0.0}, 4},
  };
  for (const Case& c : cases) {
    const auto position = locate_automation_position(*c.curve, c.t);
    EXPECT_EQ(position, c.expected) << c.t;
    EXPECT_DOUBLE_EQ(automation_value(*c.curve, position), c.value) << c.t;
  }
}

TEST(AutomationPositions, EasingsAndTransforms) {
  const auto eased = curves(Json::array({
      entry("audioPan", Json::array({key(0, 0, "easeInOut"), key(1, 1)})),
      entry("audioPan", Json::array({key(0, 0, "easeIn"), key(1, 1)})),
      entry("audioPan", Json::array({key(0, 0, "easeOut"), key(1, 1)})),
  }));
  ASSERT_EQ(eased.size(), 3U);
  // Ease-in-out is symmetric, so half the time is half the way. Ease-in and ease-out mirror each
  // other, so their two fractions add up to 1.
  EXPECT_NEAR(locate_automation_position(eased[0], 0.5).fraction, 0.5, 1e-12);
  EXPECT_NEAR(locate_automation_position(eased[1], 0.5).fraction, 0.3154, 1e-4);
  EXPECT_NEAR(locate_automation_position(eased[2], 0.5).fraction, 0.6846, 1e-4);

  // The identity key axis shows the mapped time as the linear value between keys 0 and 100.
  const Json axis = Json::array({key(0, 0), key(100, 100)});
  // The offset shifts time by -10 before the segment is applied, and the segment stretches 2
  // seconds over 4 seconds of source, a slope of 2.
  const Json one_segment = Json::array({Json{
      {"offset", seconds(-10)},
      {"rate", seconds(1)},
      {"segments",
       Json::array({Json{{"duration", seconds(2)}, {"sourceStart", seconds(0)}, {"sourceDelta", seconds(4)}}})}}});
  // The source jumps from 1 to 5 where the segments meet, so the value at that instant tells which
  // segment owns the boundary.
  const Json two_segments = Json::array({Json{
      {"offset", seconds(0)},
      {"rate", seconds(1)},
      {"segments",
       Json::array({Json{{"duration", seconds(1)}, {"sourceStart", seconds(0)}, {"sourceDelta", seconds(1)}},
                    Json{{"duration", seconds(1)}, {"sourceStart", seconds(5)}, {"sourceDelta", seconds(2)}}})}}});
  const auto mapped =
      curves(Json::array({entry("audioPan", axis, one_segment), entry("audioPan", axis, two_segments)}));
  ASSERT_EQ(mapped.size(), 2U);
  const auto at = [](const AudioAutomationCurve& c, double t) {
    return automation_value(c, locate_automation_position(c, t));
  };
  // Time 11 becomes 1, half of the segment, so 2. Time 13 becomes 3, one second past the segment's
  // end, and carries on at its slope: 4 + 1 * 2 = 6. In the second curve the boundary at 1 belongs
  // to the later segment, giving 5 rather than 1.
  EXPECT_DOUBLE_EQ(at(mapped[0], 11), 2);
  EXPECT_DOUBLE_EQ(at(mapped[0], 13), 6);
  EXPECT_DOUBLE_EQ(at(mapped[1], 1), 5);
}

TEST(LayerGains, GainAndPanRules) {
  const auto constant = [](const char* target, double v) { return entry(target, Json::array(), Json::array(), v); };
  struct Case {
    const char* name;
    double volume;
    Json automation;
    double left;
    double right;
  };
  const double six_db = 0.5 * std::pow(10.0, 6.0 / 20.0);
  // Pan lowers the side it moves away from and leaves the other at full level: -0.5 at volume 0.8
  // gives 0.8 left and 0.8 * 0.5 = 0.4 right. Pans are added before the clamp, so 1.0 + 0.7 counts
  // as 1 and empties the left side. Volume curves multiply, 0.5 * 0.5 = 0.25.
  const Case cases[] = {
      {"no curves", 0.7, Json::array(), 0.7, 0.7},
      {"+6 dB at 0.5", 0.5, Json::array({constant("audioGainDb", 6)}), six_db, six_db},
      {"negative volume counts 0", 1.0, Json::array({constant("audioVolume", -2)}), 0, 0},
      {"pan sums and clamps to 1", 1.0, Json::array({constant("audioPan", 1.0), constant("audioPan", 0.7)}), 0, 1},
      {"pan -0.5", 0.8, Json::array({constant("audioPan", -0.5)}), 0.8, 0.4},
      {"volumes multiply", 1.0, Json::array({constant("audioVolume", 0.5), constant("audioVolume", 0.5)}), 0.25, 0.25},
  };
  for (const Case& c : cases) {
    const auto list = curves(c.automation);
    // `layer_gains_at` works with a caller-supplied position for each curve, so this list must be
    // as long as the curve list.
    std::vector<AutomationPosition> positions(list.size());
    const auto gains = layer_gains_at(c.volume, list, 0.25, positions);
    ASSERT_TRUE(gains) << c.name;
    EXPECT_NEAR(gains->left, c.left, 1e-12) << c.name;
    EXPECT_NEAR(gains->right, c.right, 1e-12) << c.name;
  }
  EXPECT_NEAR(six_db, 0.998, 1e-3);
  // 800 dB is a factor of 10^40, beyond the largest float (about 3.4e38) though well within a
  // double. It must come back as an error, not as an infinite gain.
  const auto loud = curves(Json::array({constant("audioGainDb", 800)}));
  std::vector<AutomationPosition> positions(1);
  const auto overflow = layer_gains_at(1.0, loud, 0, positions);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), playback_contract::runtime_error("Audio gain overflow"));
}

TEST(LayerGains, SharedPositionGroupReadsTheFirstCurvesLookup) {
  // Gain and pan with the same key times: one lookup, each curve its own values.
  const auto list = curves(Json::array({entry("audioGainDb", Json::array({key(0, 0), key(1, -20)})),
                                        entry("audioPan", Json::array({key(0, 0), key(1, -1)}))}));
  // Group 0 means that the second curve uses the position found for the curve at index 0.
  ASSERT_EQ(list[1].position_group, 0U);
  // Both slots start at key 99, which neither curve has, so a slot read without a fresh lookup
  // cannot give the expected values. At 0.5 the shared position gives -10 dB from one curve and
  // pan -0.5 from the other.
  std::vector<AutomationPosition> positions(2, AutomationPosition{Kind::AtKey, 99, 0.0});
  const auto gains = layer_gains_at(1.0, list, 0.5, positions);
  ASSERT_TRUE(gains);
  EXPECT_NEAR(gains->gain, std::pow(10.0, -10.0 / 20.0), 1e-12);
  EXPECT_NEAR(gains->pan, -0.5, 1e-12);
}

}  // namespace
}  // namespace velmor::runtime::audio_layer_rules_test
