/*
 * Exercises the decoding of a whole playback plan from JSON, both what is accepted and how a bad
 * plan is refused. Most inputs are the shared fixture with top-level keys replaced or dropped,
 * which are then passed to deserialize_playback_plan. Accepted plans are checked field by field,
 * refused ones by their error code and the start of their message.
 */
#include <velmor_playback_contract/playback_plan.hpp>

#include <string>

#include <gtest/gtest.h>

#include "support/plan_fixture.hpp"

namespace velmor::playback_contract {
namespace {

using testing::fixture_plan_json;

// Assigning through operator[] replaces a key or adds it, so this serves both for a bad value in a
// known key and for an undeclared key.
Json plan_with(std::string_view key, Json value) {
  Json plan = fixture_plan_json();
  plan[std::string(key)] = std::move(value);
  return plan;
}

Json without(std::initializer_list<std::string_view> keys) {
  Json plan = fixture_plan_json();
  // Erasing an absent key does nothing, so a misspelt name here would leave the plan complete.
  for (const auto key : keys) plan.erase(std::string(key));
  return plan;
}

// The message of a refused plan, after checking the reply's code and domain.
std::string refusal(Json plan) {
  const auto decoded = deserialize_playback_plan(std::move(plan));
  // A plan that decodes has no error to read, so this word is returned instead; it matches none of
  // the expected message starts and makes the caller's check fail.
  if (decoded) return "decoded";
  // These are EXPECT checks because ASSERT can only be used in functions returning void.
  EXPECT_EQ(decoded.error().code, ErrorCode::malformedData);
  EXPECT_EQ(decoded.error().domain, ErrorDomain::platform);
  EXPECT_FALSE(decoded.error().retryable);
  EXPECT_TRUE(decoded.error().platform_details.empty());
  return decoded.error().message;
}

TEST(DeserializePlaybackPlan, FixtureDecodesEveryList) {
  const auto plan = deserialize_playback_plan(fixture_plan_json());
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->revision, 5U);
  // The fixture sends 20 over 2 and gets that pair back. The reduction to 10 over 1 is checked in
  // the session tests, on the plan the canvas receives.
  EXPECT_EQ(plan->duration, (Time{20, 2})) << "decoded times stay as sent";
  EXPECT_EQ(plan->render_size, (Size{1920, 1080}));
  EXPECT_EQ(plan->tone_mapping.mode, (ToneMapping{ToneMapping::Headroom{4, 1}}.mode));
  EXPECT_EQ(plan->input_color_overrides, (ColorOverrides{{"v1", ColorSpace::sRGB}}));
  // The sizes are asserted so that a short list stops the test before it is indexed.
  ASSERT_EQ(plan->media.size(), 2U);
  EXPECT_EQ(plan->media[1].image_sequence->uris.size(), 2U);
  ASSERT_EQ(plan->visual_layers.size(), 3U);
  EXPECT_EQ(plan->visual_layers[1].id, "t1");
  EXPECT_EQ(plan->visual_layers[2].shape->kind, "roundedRectangle");
  ASSERT_EQ(plan->audio_layers.size(), 1U);
}

TEST(DeserializePlaybackPlan, ColourPolicyDefaultsAndEmptyLists) {
  // These keys may be left out and then take defaults, but an explicit null in any of them is
  // refused, as ShapeRefusals shows.
  Json plan = without({"toneMapping", "inputColorOverrides", "outputColorSpace"});
  plan["media"] = Json::array();
  plan["visualLayers"] = Json::array();
  plan["audioLayers"] = Json::array();
  const auto decoded = deserialize_playback_plan(std::move(plan));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_TRUE(std::holds_alternative<ToneMapping::None>(decoded->tone_mapping.mode));
  EXPECT_TRUE(decoded->input_color_overrides.empty());
  EXPECT_EQ(decoded->output_color_space, ColorSpace::rec709);
  EXPECT_TRUE(decoded->media.empty() && decoded->visual_layers.empty() && decoded->audio_layers.empty());
}

TEST(DeserializePlaybackPlan, RevisionTextForms) {
  struct Case {
    Json text;
    std::optional<std::uint64_t> revision;
  };
  // The first row is the largest 64-bit unsigned value and the fourth is one more, which no longer
  // fits. A minus sign is refused even on zero, and the last row is a JSON number, refused because
  // a revision must be text.
  const Case cases[] = {
      {"18446744073709551615", 18446744073709551615ULL},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551616", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {5, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto plan = deserialize_playback_plan(plan_with("revision", c.text));
    if (c.revision) {
      ASSERT_TRUE(plan.has_value()) << c.text.dump();
      EXPECT_EQ(plan->revision, *c.revision);
    } else {
      ASSERT_FALSE(plan.has_value()) << c.text.dump();
      EXPECT_EQ(plan.error().code, ErrorCode::malformedData);
      EXPECT_TRUE(plan.error().message.starts_with("revision: ")) << plan.error().message;
    }
  }
}

TEST(DeserializePlaybackPlan, ShapeRefusals) {
  struct Case {
    const char* name;
    Json plan;
    std::string message_start;
  };
  // Two keys are wrong at once. The expected message names duration, which sorts before media, so
  // this row fixes which of several failures is reported.
  Json bad_media_and_duration = plan_with("media", 3);
  bad_media_and_duration["duration"] = "1";
  // Expected texts are only the start of the message. With audioLayers, renderSize and revision
  // all gone, the report names revision, so missing keys follow a fixed order and not the order in
  // which they were erased.
  const Case cases[] = {
      {"not an object", Json::array(), "invalid type: sequence"},
      {"null tone mapping", plan_with("toneMapping", nullptr), "toneMapping: invalid type: null"},
      {"null output colour space", plan_with("outputColorSpace", nullptr), "outputColorSpace: invalid type: null"},
      {"null overrides", plan_with("inputColorOverrides", nullptr), "inputColorOverrides: invalid type: null"},
      {"null media", plan_with("media", nullptr), "media: invalid type: null"},
      {"undeclared key", plan_with("layerColorAdjustments", Json::object()), "unknown field \"layerColorAdjustments\""},
      {"first bad key in byte order", bad_media_and_duration, "duration: "},
      {"bad layer inside the list", plan_with("visualLayers", Json::array({Json::object()})),
       "visualLayers[0]: missing field `id`"},
      {"missing audio layers", without({"audioLayers"}), "missing field `audioLayers`"},
      {"missing required keys in declaration order", without({"audioLayers", "renderSize", "revision"}),
       "missing field `revision`"},
  };
  for (const Case& c : cases) {
    const std::string message = refusal(c.plan);
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.name << ": " << message;
  }
}

}  // namespace
}  // namespace velmor::playback_contract
