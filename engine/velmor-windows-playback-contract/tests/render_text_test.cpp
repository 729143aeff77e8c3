/*
 * Exercises the reading of a text layer's JSON by deserialize_render_text. Its result has two
 * levels: the outer one says whether reading succeeded, the inner one is empty when the JSON was
 * null. The tests start from an object with just the required keys, then add, spoil or erase keys.
 */
#include <velmor_playback_contract/render_text.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

// The nine required keys.
Json required_text() {
  return Json::parse(R"({"text": "Hello", "canvas": {"width": 1920, "height": 1080}, "fontSize": 48,
                         "color": "#FFFFFF", "positionY": 0.8, "strokeColor": "#000000", "strokeWidth": 2,
                         "padding": 4.5, "bottomAligned": true})");
}

TEST(DeserializeRenderText, RequiredKeysDecodeWithDefaults) {
  const auto decoded = deserialize_render_text(required_text());
  // Both levels must hold a value before the double dereference below.
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  const RenderText& text = **decoded;
  EXPECT_EQ(text.text, "Hello");
  EXPECT_EQ(text.canvas, (Size{1920.0, 1080.0}));
  EXPECT_EQ(text.font_size, 48.0);
  // Of the optional keys, fontName has no default and stays empty, while alignment and background
  // colour fall back to fixed texts.
  EXPECT_EQ(text.font_name, std::nullopt);
  EXPECT_EQ(text.text_alignment, "center");
  EXPECT_EQ(text.background_color, "#00000000");
  EXPECT_EQ(text.position_y, 0.8);
  EXPECT_EQ(text.stroke_width, 2.0);
  EXPECT_EQ(text.padding, 4.5);
  EXPECT_TRUE(text.bottom_aligned);
  // A null is a successful read of no text, not an error.
  EXPECT_EQ(deserialize_render_text(Json(nullptr)).value(), std::nullopt);
}

TEST(DeserializeRenderText, OptionalKeysAndTheirNulls) {
  struct Case {
    const char* key;
    Json value;
    bool accepted;
  };
  // Null is accepted only for fontName; for the keys with defaults it is refused and does not
  // select the default. Values are not converted either: 1 is no boolean and "48" is no number.
  const Case cases[] = {
      {"fontName", nullptr, true},          {"fontName", "Noto Sans", true},     {"textAlignment", nullptr, false},
      {"textAlignment", "justified", true}, {"backgroundColor", nullptr, false}, {"backgroundColor", "#11223344", true},
      {"fontWeight", 700, false},           {"bottomAligned", 1, false},         {"fontSize", "48", false},
  };
  for (const Case& c : cases) {
    Json text = required_text();
    text[c.key] = c.value;
    const auto decoded = deserialize_render_text(std::move(text));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.key << " = " << c.value.dump();
  }
  // The table above checks only acceptance, so this part confirms that the values sent replace the
  // defaults.
  Json named = required_text();
  named["fontName"] = "Noto Sans";
  named["textAlignment"] = "justified";
  const auto decoded = deserialize_render_text(std::move(named));
  EXPECT_EQ((*decoded)->font_name, "Noto Sans");
  EXPECT_EQ((*decoded)->text_alignment, "justified");
}

TEST(DeserializeRenderText, ReportsTheFirstMissingKeyInCheckingOrder) {
  Json text = required_text();
  text.erase("color");
  text.erase("canvas");
  EXPECT_EQ(deserialize_render_text(std::move(text)).error().text(), "missing field `canvas`");
  // Here padding is reported although bottomAligned sorts first and was erased first, so the order
  // is the reader's own and not alphabetical.
  Json late = required_text();
  late.erase("bottomAligned");
  late.erase("padding");
  EXPECT_EQ(deserialize_render_text(std::move(late)).error().text(), "missing field `padding`");
}

}  // namespace
}  // namespace velmor::playback_contract
