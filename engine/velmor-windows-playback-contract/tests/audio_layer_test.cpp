/*
 * Tests how audio layers are decoded from JSON: the defaults of absent keys, which values each key
 * accepts, and how errors are worded and located. Every case starts from one minimal valid layer
 * and changes a single thing or removes keys, so a refusal can be put down to that change.
 */
#include <velmor_playback_contract/audio_layer.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

// Holds the required keys only, so whatever else a decoded layer contains comes from defaults.
// Adding an optional key here would weaken the defaults test.
Json minimal_audio(std::string_view id = "a1") {
  Json layer = Json::parse(R"({"mediaId": "m1",
                         "sourceRange": {"start": {"numerator": "0", "denominator": 1},
                                         "duration": {"numerator": "5", "denominator": 1}},
                         "timelineRange": {"start": {"numerator": "0", "denominator": 1},
                                           "duration": {"numerator": "5", "denominator": 1}},
                         "volume": 0.5})");
  layer["id"] = id;
  return layer;
}

// Replaces the key if the minimal layer has it and adds it otherwise, which is how unknown keys
// such as "gain" get in.
Json with(std::string_view key, Json value) {
  Json layer = minimal_audio();
  layer[std::string(key)] = std::move(value);
  return layer;
}

TEST(DeserializeAudioLayers, RequiredKeysDecodeWithEveryDefault) {
  const auto layers = deserialize_audio_layers(Json::array({minimal_audio()}));
  ASSERT_TRUE(layers.has_value()) << layers.error().text();
  ASSERT_EQ(layers->size(), 1U);
  const AudioLayer& layer = layers->front();
  EXPECT_EQ(layer.id, "a1");
  EXPECT_EQ(layer.pitch_policy, "preserve");
  EXPECT_EQ(*layer.automation, Json::array());
  EXPECT_EQ(*layer.volume_keyframes, Json::array());
  EXPECT_FALSE(layer.sample_start || layer.source_end);
  EXPECT_TRUE(layer.track_selection.is_default());
  EXPECT_EQ(layer.lane, 0);
  EXPECT_EQ(layer.volume, 0.5);
  EXPECT_EQ(deserialize_audio_layers(Json::array()), std::vector<AudioLayer>{});
}

TEST(DeserializeAudioLayers, FieldRules) {
  struct Case {
    const char* key;
    const char* json;
    bool accepted;
  };
  // The lane rows mark the 32-bit signed limits: -2147483648 is the lowest value and passes,
  // 2147483648 is one past the highest and fails. 2.0 fails although it is whole, because it is a
  // JSON real. Automation and keyframe elements are not looked into, so an extra member there
  // passes. A null is fine for sampleStart but not for pitchPolicy or automation.
  const Case cases[] = {
      {"sampleStart", "null", true},
      {"pitchPolicy", "null", false},
      {"pitchPolicy", "\"Shift\"", true},
      {"automation", "null", false},
      {"automation", "[{\"target\": \"brightness\", \"extra\": true}]", true},
      {"volume", "1", true},
      {"volume", "\"1\"", false},
      {"lane", "2147483648", false},
      {"lane", "-2147483648", true},
      {"lane", "2.0", false},
      {"volumeKeyframes", "[{\"time\": 0}]", true},
      {"volumeKeyframes", "{}", false},
      {"opacity", "1", false},
      {"trackSelection", "{\"kind\": \"index\", \"index\": 1}", true},
  };
  for (const Case& c : cases) {
    const auto layers = deserialize_audio_layers(Json::array({with(c.key, Json::parse(c.json))}));
    EXPECT_EQ(layers.has_value(), c.accepted) << c.key << " = " << c.json;
  }
  // A JSON integer is accepted for a real-valued member and converted.
  const auto volume = deserialize_audio_layer(with("volume", 1));
  EXPECT_EQ(volume->volume, 1.0);
  const auto kept = deserialize_audio_layer(with("pitchPolicy", "Shift"));
  EXPECT_EQ(kept->pitch_policy, "Shift");
}

TEST(DeserializeAudioLayers, ReportsTheEarlierMissingKeyAndDropsTheWholeList) {
  Json layer = minimal_audio();
  layer.erase("mediaId");
  layer.erase("volume");
  // With both keys gone only mediaId is named, so the order of the checks is part of what is
  // tested.
  EXPECT_EQ(deserialize_audio_layer(std::move(layer)).error().text(), "missing field `mediaId`");

  // One bad layer between two good ones fails the whole list, and the path gives its index counted
  // from 0.
  const auto list = deserialize_audio_layers(Json::array({minimal_audio("a1"), with("gain", 2), minimal_audio("a3")}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().path, "[1]");
  EXPECT_TRUE(list.error().reason.starts_with("unknown field \"gain\"")) << list.error().reason;

  EXPECT_EQ(deserialize_audio_layers(Json::array({nullptr})).error().text(),
            "[0]: invalid type: null, expected struct AudioLayer");
  EXPECT_FALSE(deserialize_audio_layers(Json::object()).has_value());
}

}  // namespace
}  // namespace velmor::playback_contract
