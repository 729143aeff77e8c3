/*
 * Checks how JSON for generated content and media is decoded into typed records: a render shape,
 * an image sequence and the list of media references that can carry such a sequence. Each decoder
 * is tried on accepted input first and then on a table of refusals whose exact text is compared.
 * That text starts with the position of the fault, such as [0].imageSequence.uris[0], so the
 * tables also pin how nested readers pass a position outwards.
 */
#include <gtest/gtest.h>

#include <velmor_playback_contract/image_sequence_source.hpp>
#include <velmor_playback_contract/media_reference.hpp>
#include <velmor_playback_contract/render_shape.hpp>

namespace velmor::playback_contract {
namespace {

constexpr const char* kCanvas = R"({"width": 100, "height": 50})";

// The extra members land after strokeWidth, so a non-empty argument must begin with a comma. A key
// that is already present may be given again: the parser keeps the last value, which lets a test
// override a default. Doubled braces are literal braces for fmt, while the canvas text is an
// argument and needs no doubling.
Json shape(std::string_view extra_members) {
  return Json::parse(fmt::format(R"({{"kind": "ellipse", "canvas": {}, "fill": "#112233FF", "stroke": "#00000000",
                                     "strokeWidth": 2{}}})",
                                 kCanvas, extra_members));
}

TEST(DeserializeRenderShape, DecodesWithRadiusDefaultAndNullAsNone) {
  // A null shape is a success holding no shape, so there are two layers to unwrap: the read result
  // and then the optional.
  EXPECT_EQ(deserialize_render_shape(Json(nullptr)).value(), std::nullopt);
  const auto decoded = deserialize_render_shape(shape(""));
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  // The base JSON has no radius, hence the final 0.0.
  EXPECT_EQ(**decoded, (RenderShape{"ellipse", {100.0, 50.0}, "#112233FF", "#00000000", 2.0, 0.0}));
  EXPECT_EQ((*deserialize_render_shape(shape(R"(, "radius": 12)")))->radius, 12.0);
  // The second kind replaces ellipse, and an unfamiliar name still decodes: the kind is read as
  // plain text here.
  EXPECT_EQ((*deserialize_render_shape(shape(R"(, "kind": "star")")))->kind, "star");
}

TEST(DeserializeRenderShape, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The rows also fix which fault wins. The first lacks both fill and stroke and reports fill. The
  // row with kind 1 lacks the other members too, yet the wrong type is reported before anything
  // missing. A fault inside the canvas carries the outer name, as in canvas.width.
  const Case cases[] = {
      {R"({"kind": "ellipse", "canvas": {"width": 1, "height": 1}, "strokeWidth": 0})", "missing field `fill`"},
      {R"({"canvas": {"width": 1, "height": 1}})", "missing field `kind`"},
      {R"({"kind": "ellipse", "canvas": {"width": 1, "height": 1}, "fill": "#000000FF", "stroke": "#000000FF",
           "strokeWidth": 0, "rotation": 4})",
       "unknown field \"rotation\", expected one of `kind`, `canvas`, `fill`, `stroke`, `strokeWidth`, `radius`"},
      {R"({"kind": 1})", "kind: invalid type: integer `1`, expected a string"},
      {R"({"canvas": {"width": "1", "height": 1}})", "canvas.width: invalid type: string \"1\", expected a number"},
      {R"([])", "invalid type: sequence, expected struct RenderShape"},
  };
  for (const Case& c : cases) {
    const auto decoded = deserialize_render_shape(Json::parse(c.json));
    ASSERT_FALSE(decoded.has_value()) << c.json;
    EXPECT_EQ(decoded.error().text(), c.message) << c.json;
  }
}

TEST(DeserializeImageSequenceSource, FormOnly) {
  EXPECT_EQ(deserialize_image_sequence_source(Json(nullptr)).value(), std::nullopt);
  // The numerator is sent as a string and the denominator as a number, and they decode to 1 and
  // 24.
  const auto decoded = deserialize_image_sequence_source(Json::parse(
      R"({"uris": ["file:///a.png", "file:///b.png"], "frameDuration": {"numerator": "1", "denominator": 24}})"));
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_EQ(**decoded, (ImageSequenceSource{{"file:///a.png", "file:///b.png"}, {1, 24}}));
  const auto empty = deserialize_image_sequence_source(
      Json::parse(R"({"uris": [], "frameDuration": {"numerator": "1", "denominator": 24}})"));
  ASSERT_TRUE(empty.has_value());
  // An empty list passes at this stage, because the decoder judges the form of the JSON and not
  // whether the sequence can be played.
  EXPECT_TRUE((*empty)->uris.empty());

  struct Case {
    const char* json;
    const char* message;
  };
  // A bad element is named by its index, counted from zero, so the 1 after "a" is uris[1].
  const Case cases[] = {
      {R"({"uris": ["a", 1], "frameDuration": {"numerator": "1", "denominator": 24}})",
       "uris[1]: invalid type: integer `1`, expected a string"},
      {R"({})", "missing field `uris`"},
      {R"({"uris": []})", "missing field `frameDuration`"},
      {R"({"uris": "a"})", "uris: invalid type: string \"a\", expected a sequence"},
      {R"({"fps": 24})", "unknown field \"fps\", expected one of `uris`, `frameDuration`"},
  };
  for (const Case& c : cases) {
    const auto refused = deserialize_image_sequence_source(Json::parse(c.json));
    ASSERT_FALSE(refused.has_value()) << c.json;
    EXPECT_EQ(refused.error().text(), c.message) << c.json;
  }
}

TEST(DeserializeMediaReferences, DecodesInOrderWithDefaults) {
  // The three elements cover an absent imageSequence, a null one and a real one. The first two
  // both decode to nullopt, and a missing isImage becomes false. The second also swaps id and uri,
  // as member order carries no meaning.
  const auto media = deserialize_media_references(Json::parse(R"([
      {"id": "a", "uri": "file:///a.mp4"},
      {"uri": "file:///b.png", "id": "b", "isImage": true, "imageSequence": null},
      {"id": "c", "uri": "file:///c0.png", "isImage": true,
       "imageSequence": {"uris": ["file:///c0.png"], "frameDuration": {"numerator": "1", "denominator": 2}}}])"));
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
  // successful result.
  ASSERT_TRUE(media.has_value()) << media.error().text();
  ASSERT_EQ(media->size(), 3U);
  EXPECT_EQ((*media)[0], (MediaReference{"a", "file:///a.mp4", false, std::nullopt}));
  EXPECT_EQ((*media)[1], (MediaReference{"b", "file:///b.png", true, std::nullopt}));
  EXPECT_EQ((*media)[2].image_sequence, (ImageSequenceSource{{"file:///c0.png"}, {1, 2}}));
  EXPECT_EQ(deserialize_media_references(Json::array()), std::vector<MediaReference>{});
}

TEST(DeserializeMediaReferences, AnyBadElementFailsTheWholeList) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The first row has its fault between two good elements, and still no partial list comes back. A
  // null isImage is refused although a null imageSequence is accepted. A missing field is reported
  // against the element, as [0], because there is no member to point at. Unlike a null shape, a
  // null list is an error.
  const Case cases[] = {
      {R"([{"id": "a", "uri": "u"}, {"id": 2, "uri": "u"}, {"id": "c", "uri": "u"}])",
       "[1].id: invalid type: integer `2`, expected a string"},
      {R"([{"id": "a", "uri": "u", "isImage": null}])", "[0].isImage: invalid type: null, expected a boolean"},
      {R"([{"id": "a", "uri": "u", "size": 1}])",
       "[0]: unknown field \"size\", expected one of `id`, `uri`, `isImage`, `imageSequence`"},
      {R"([{"isImage": false}])", "[0]: missing field `id`"},
      {R"([{"id": "a"}])", "[0]: missing field `uri`"},
      {R"([{"id": "a", "uri": "u", "imageSequence": {"uris": [1]}}])",
       "[0].imageSequence.uris[0]: invalid type: integer `1`, expected a string"},
      {R"({"id": "a", "uri": "u"})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"([null])", "[0]: invalid type: null, expected struct MediaReference"},
  };
  for (const Case& c : cases) {
    const auto media = deserialize_media_references(Json::parse(c.json));
    ASSERT_FALSE(media.has_value()) << c.json;
    EXPECT_EQ(media.error().text(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace velmor::playback_contract
