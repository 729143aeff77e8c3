/*
 * Tests the decoding of color spaces, tone mapping and per-key color overrides from JSON. Color
 * space names must match exactly, tone mapping is strict or lenient depending on its mode, and
 * overrides pass each value through the same color space names. Error texts and paths are checked
 * along with acceptance.
 */
#include <velmor_playback_contract/color_policy.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

TEST(DeserializeColorSpace, MatchesTheSixWireNamesExactly) {
  // The order has to follow the ColorSpace enumerators, since the loop casts the index to the enum
  // in both directions.
  const char* names[] = {"rec709", "sRGB", "displayP3", "rec2020HLG", "rec2020PQ", "linearRec2020"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(deserialize_color_space(Json(names[i])), static_cast<ColorSpace>(i)) << names[i];
    EXPECT_EQ(color_space_name(static_cast<ColorSpace>(i)), names[i]);
  }
  // Upper and lower case matter and a trailing space is not trimmed.
  for (const char* bad : {"Rec709", "srgb", "rec709 ", ""}) {
    EXPECT_FALSE(deserialize_color_space(Json(bad)).has_value()) << bad;
  }
  EXPECT_EQ(deserialize_color_space(Json("Rec709")).error().text(),
            "unknown variant \"Rec709\", expected one of `rec709`, `sRGB`, `displayP3`, `rec2020HLG`, `rec2020PQ`, "
            "`linearRec2020`");
  // The enum's numeric value is not an accepted spelling: 0 is refused although rec709 is
  // enumerator 0.
  EXPECT_FALSE(deserialize_color_space(Json(0)).has_value());
  EXPECT_FALSE(deserialize_color_space(Json(nullptr)).has_value());
}

TEST(DeserializeToneMapping, ModesAndTheirMembers) {
  struct Case {
    const char* json;
    // Empty means that the input must be refused.
    std::optional<ToneMapping> expected;
  };
  // Mode "none" ignores other members, whatever they hold. Mode "headroom" needs source and target
  // as numbers and permits nothing else. Their range isn't checked: -2e1 is taken as -20. Member
  // order doesn't matter.
  const Case cases[] = {
      {R"({"mode": "none"})", ToneMapping{ToneMapping::None{}}},
      {R"({"mode": "none", "source": 4, "anything": null})", ToneMapping{ToneMapping::None{}}},
      {R"({"mode": "headroom", "source": 4, "target": 1})", ToneMapping{ToneMapping::Headroom{4.0, 1.0}}},
      {R"({"target": 1.5, "mode": "headroom", "source": -2e1})", ToneMapping{ToneMapping::Headroom{-20.0, 1.5}}},
      {R"({"mode": "headroom", "source": 4})", std::nullopt},
      {R"({"mode": "headroom", "source": 4, "target": 1, "gain": 2})", std::nullopt},
      {R"({"mode": "headroom", "source": "4", "target": 1})", std::nullopt},
      {R"({"mode": "Headroom", "source": 4, "target": 1})", std::nullopt},
      {R"({"source": 4, "target": 1})", std::nullopt},
      {R"({"mode": 1})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("none")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto mapping = deserialize_tone_mapping(Json::parse(c.json));
    // Stops on a mismatch, so the dereference below has a value to read.
    ASSERT_EQ(mapping.has_value(), c.expected.has_value()) << c.json;
    if (c.expected) {
      EXPECT_EQ(*mapping, *c.expected) << c.json;
    }
  }
  // The two texts show the order of checks: "gain" is reported as unknown although source and
  // target are also missing. The list of expected names leaves out "mode".
  EXPECT_EQ(deserialize_tone_mapping(Json::parse(R"({"mode": "headroom", "source": 4})")).error().text(),
            "missing field `target`");
  EXPECT_EQ(deserialize_tone_mapping(Json::parse(R"({"mode": "headroom", "gain": 1})")).error().text(),
            "unknown field \"gain\", expected one of `source`, `target`");
}

TEST(DeserializeColorOverrides, KeepsEveryKeyAndDecodesEachValue) {
  const auto overrides =
      deserialize_color_overrides(Json::parse(R"({"b": "sRGB", "": "rec709", "a": "linearRec2020"})"));
  ASSERT_TRUE(overrides.has_value());
  // An empty key is kept like any other.
  const ColorOverrides expected = {{"", ColorSpace::rec709}, {"a", ColorSpace::linearRec2020}, {"b", ColorSpace::sRGB}};
  EXPECT_EQ(*overrides, expected);

  // One bad value refuses the whole map, and the path is the key it stood under.
  const auto refused = deserialize_color_overrides(Json::parse(R"({"a": "rec709", "b": "srgb"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().path, "b");
  EXPECT_FALSE(deserialize_color_overrides(Json(nullptr)).has_value());
  EXPECT_FALSE(deserialize_color_overrides(Json::array()).has_value());
}

}  // namespace
}  // namespace velmor::playback_contract
