/*
 * Checks how a layer's geometry and automation JSON becomes the numbers used to draw it:
 * transform, crop, colour, masks, obscuration and shadows, and how text colours are parsed. The
 * tests build small layers with layer() and constant(), and pass an InteractiveTransform from
 * live() where an override is wanted. Results are compared as exact values where the arithmetic
 * allows, and refusals by their message through message_of(). Many cases sit right on a limit, so
 * a changed comparison or rounding rule shows up here.
 */
#include <velmor_runtime/layer_evaluation.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"

namespace velmor::runtime::layer_evaluation_test {
namespace {

using playback_contract::SharedJson;

using testing::constant;

// With no arguments the geometry is JSON null and the automation an empty array, which makes the
// evaluators use their defaults.
VideoLayer layer(Json geometry = nullptr, Json automation = Json::array()) {
  VideoLayer out;
  out.id = "v";
  out.opacity = 1.0;
  out.geometry = SharedJson(std::move(geometry));
  out.automation = SharedJson(std::move(automation));
  return out;
}

// The scale can be set so that a test can double a layer with 2 or provoke a refusal with 0.
InteractiveTransform live(double scale = 1.0) {
  InteractiveTransform t;
  t.layer_id = "v";
  t.scale = scale;
  return t;
}

// Takes any of the result types, so a table can hold "success" and error messages in one column.
std::string message_of(const auto& result) { return result ? std::string("success") : result.error().message; }

// The limits themselves are allowed: 1'000'000 passes for x and 1'000'001 does not. Scales must be
// above 0, while a corner radius may be 0, and so also -0.0, which compares equal to it. A failing
// field gives the same message whichever one it is.
TEST(InteractiveTransformCheck, RangesAndOrder) {
  struct Case {
    const char* name;
    void (*edit)(InteractiveTransform&);
    bool valid;
  };
  const Case cases[] = {
      {"defaults", [](InteractiveTransform&) {}, true},
      {"x at the limit", [](InteractiveTransform& t) { t.x = 1'000'000; }, true},
      {"x past the limit", [](InteractiveTransform& t) { t.x = 1'000'001; }, false},
      {"y at the negative limit", [](InteractiveTransform& t) { t.y = -1'000'000; }, true},
      {"scale 0", [](InteractiveTransform& t) { t.scale = 0; }, false},
      {"scale -1", [](InteractiveTransform& t) { t.scale = -1; }, false},
      {"scale at the limit", [](InteractiveTransform& t) { t.scale = 1'000'000; }, true},
      {"scaleY 0", [](InteractiveTransform& t) { t.scale_y = 0.0; }, false},
      {"rotation at the limit", [](InteractiveTransform& t) { t.rotation = 1e9; }, true},
      {"rotation NaN", [](InteractiveTransform& t) { t.rotation = std::nan(""); }, false},
      {"corner radius -0", [](InteractiveTransform& t) { t.corner_radius = -0.0; }, true},
      {"corner radius -0.5", [](InteractiveTransform& t) { t.corner_radius = -0.5; }, false},
      {"corner radii infinite",
       [](InteractiveTransform& t) {
         t.corner_radii = std::array<double, 4>{0, std::numeric_limits<double>::infinity(), 0, 0};
       },
       false},
      {"empty layer id", [](InteractiveTransform& t) { t.layer_id.clear(); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid transform, so the one edited field alone decides the
    // outcome.
    InteractiveTransform t = live();
    c.edit(t);
    EXPECT_EQ(message_of(validate_interactive_transform(t)), c.valid ? "success" : "Invalid interactive transform")
        << c.name;
  }
}

// The first pair of sizes is the canvas and the second the source. The expected transform lists
// m11, m12, m21, m22, dx, dy and opacity.
TEST(LayerGeometry, ConformPositionAndAutomation) {
  // Without a conform word the layer is fitted: 1920/1280 and 1080/720 are both 1.5, so it fills
  // the canvas with no offset.
  const auto fit = *evaluate_layer_geometry(layer(), 0, 1920, 1080, 1280, 720, nullptr);
  EXPECT_EQ(fit, (LayerTransform{1.5f, 0, 0, 1.5f, 0, 0, 1}));
  // "none" keeps the scale at 1 and centres the source: (1920 - 1280) / 2 = 320 and (1080 - 720) /
  // 2 = 180.
  const auto none =
      *evaluate_layer_geometry(layer(Json{{"spatialConform", "none"}}), 0, 1920, 1080, 1280, 720, nullptr);
  EXPECT_EQ(none, (LayerTransform{1, 0, 0, 1, 320, 180, 1}));
  // "fill" takes the larger ratio, 1920/1000 = 1.92 rather than 1080/1000 = 1.08, so the canvas is
  // covered.
  const auto fill =
      *evaluate_layer_geometry(layer(Json{{"spatialConform", "fill"}}), 0, 1920, 1080, 1000, 1000, nullptr);
  EXPECT_FLOAT_EQ(fill.m11, 1.92f);

  // Positions are fractions of the canvas with y pointing up: 0.25 × 1920 = 480 to the right, and
  // 0.25 × 1080 = 270 upwards, hence the minus sign. Source and canvas are the same size, so
  // centring adds nothing.
  const auto moved = *evaluate_layer_geometry(
      layer(Json{{"transform", {{"position", {{"x", 0.25}, {"y", 0.25}}}}}, {"spatialConform", "none"}}), 0, 1920, 1080,
      1920, 1080, nullptr);
  EXPECT_FLOAT_EQ(moved.dx, 480);
  EXPECT_FLOAT_EQ(moved.dy, -270);

  const auto turned =
      *evaluate_layer_geometry(layer(nullptr, Json::array({constant("rotation", 90)})), 0, 100, 100, 100, 100, nullptr);
  // The cosine of 90 degrees in radians is not exactly 0 in floating point, hence a tolerance.
  EXPECT_NEAR(turned.m11, 0, 1e-7);
  EXPECT_FLOAT_EQ(turned.m12, 1);
  EXPECT_FLOAT_EQ(turned.m21, -1);

  // Opacity is clamped to 0 … 1 rather than refused when automation goes outside it.
  const auto opacity = [](double value) {
    return evaluate_layer_geometry(layer(nullptr, Json::array({constant("opacity", value)})), 0, 10, 10, 10, 10,
                                   nullptr)
        ->opacity;
  };
  EXPECT_EQ(opacity(2), 1.0f);
  EXPECT_EQ(opacity(-1), 0.0f);

  // A live transform doubles the scale and is checked on the way.
  const InteractiveTransform doubled = live(2);
  const InteractiveTransform flat = live(0);
  EXPECT_FLOAT_EQ(evaluate_layer_geometry(layer(), 0, 100, 100, 100, 100, &doubled)->m11, 2);
  EXPECT_EQ(message_of(evaluate_layer_geometry(layer(), 0, 100, 100, 100, 100, &flat)),
            "Invalid interactive transform");
}

// A null transform counts as absent, but a null number inside one is refused as nonfinite.
// Automation targets outside the known set are refused as not implemented instead of being
// skipped: an extra dot makes "mask.a.b.width" unknown, while - and _ are allowed in an id. A
// scale of 1e300 is finite as a double but far beyond a float, so it gets the overflow message.
TEST(LayerGeometry, Refusals) {
  struct Case {
    const char* name;
    VideoLayer layer;
    const char* message;
  };
  const Case cases[] = {
      {"null scale", layer(Json{{"transform", {{"scale", {{"x", nullptr}}}}}}), "Nonfinite geometry"},
      {"null transform is the default", layer(Json{{"transform", nullptr}}), "success"},
      {"audio target", layer(nullptr, Json::array({constant("volume", 1)})),
       "preview.visualAutomation is not implemented on Windows"},
      {"unknown mask property", layer(nullptr, Json::array({constant("mask.a.b.width", 1)})),
       "preview.visualAutomation is not implemented on Windows"},
      {"mask id with - and _", layer(nullptr, Json::array({constant("mask.a-b_c.center.x", 1)})), "success"},
      {"shadow and obscure targets",
       layer(nullptr, Json::array({constant("shadow.s.blur", 2), constant("obscure.width", 1)})), "success"},
      {"conform word", layer(Json{{"spatialConform", "stretch"}}),
       "preview.spatialConform is not implemented on Windows"},
      {"huge scale", layer(Json{{"transform", {{"scale", {{"x", 1e300}}}}}}), "Geometry overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(evaluate_layer_geometry(c.layer, 0, 1920, 1080, 1920, 1080, nullptr)), c.message) << c.name;
  }
}

// Opposite insets must leave something visible: 0.5 + 0.5 is refused and 0.5 + 0.49 passes. An
// unknown mode word is refused, but a mode that is not a string is ignored, and an inset given as
// a string is refused like any other non-number.
TEST(LayerCrop, InsetsAndModes) {
  struct Case {
    Json crop;
    const char* message;
  };
  const Case cases[] = {
      {Json{{"left", 0.5}, {"right", 0.5}}, "Invalid crop insets"},
      {Json{{"left", 0.5}, {"right", 0.49}}, "success"},
      {Json{{"left", -0.0}}, "success"},
      {Json{{"left", -0.1}}, "Invalid crop insets"},
      {Json{{"top", 0.6}, {"bottom", 0.4}}, "Invalid crop insets"},
      {Json{{"mode", "fit"}}, "preview.cropMode is not implemented on Windows"},
      {Json{{"mode", 3}}, "success"},
      {Json{{"left", "0.1"}}, "Nonfinite geometry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(evaluate_layer_crop(layer(Json{{"crop", c.crop}}), 0, 100, 50)), c.message) << c.crop.dump();
  }
  // Automation adds to the stored inset: left is 0.1 + 0.1 = 0.2 of 100, so 20, and bottom takes
  // 0.5 of 50, which leaves 25. A Rect holds edges, not a size, and without a mode the trimmed
  // part stays where it was.
  const auto trimmed = *evaluate_layer_crop(
      layer(Json{{"crop", {{"left", 0.1}}}}, Json::array({constant("crop.left", 0.1), constant("crop.bottom", 0.5)})),
      0, 100, 50);
  EXPECT_EQ(trimmed.source, (Rect{20, 0, 100, 25}));
  EXPECT_EQ(trimmed.target, trimmed.source);
  // Mode "crop" enlarges the remaining right half to cover the whole 100 × 50 layer.
  const auto stretched = *evaluate_layer_crop(layer(Json{{"crop", {{"left", 0.5}, {"mode", "crop"}}}}), 0, 100, 50);
  EXPECT_EQ(stretched.target, (Rect{0, 0, 100, 50}));
}

// Brightness adds up, 0.1 + 0.2 = 0.3. Saturation multiplies to 2 × -3 = -6 and is then raised to
// 0. The opacity entry has no effect here.
TEST(ColorAutomation, SumsBrightnessAndMultipliesSaturation) {
  const Json automation = Json::array({constant("brightness", 0.1), constant("brightness", 0.2),
                                       constant("saturation", 2), constant("saturation", -3), constant("opacity", 5)});
  const auto color = *evaluate_color_automation(automation, 0);
  EXPECT_FLOAT_EQ(color.brightness, 0.3f);
  EXPECT_EQ(color.saturation, 0.0f);
  // The sum 2e300 still fits a double, so the refusal comes from the narrower range of the result.
  EXPECT_EQ(message_of(evaluate_color_automation(
                Json::array({constant("brightness", 1e300), constant("brightness", 1e300)}), 0)),
            "Color automation overflow");
}

TEST(LayerMasks, OrderLimitsAndCorners) {
  // Lists the masks' centre x in evaluation order. The result is kept in a named variable because
  // looping over value() of a temporary could leave the loop with a dangling reference.
  const auto centres = [](const Json& automation) {
    std::vector<float> out;
    const auto masks = evaluate_layer_masks(automation, 0, nullptr, 1080);
    for (const auto& entry : masks.value()) out.push_back(entry.bounds[0]);
    return out;
  };
  // Masks of equal order are sorted by id, so "a" comes first although "b" is listed first. An
  // order of -1 then moves "b" ahead.
  const Json two = Json::array({constant("mask.b.center.x", 0.2), constant("mask.a.center.x", 0.1)});
  EXPECT_EQ(centres(two), (std::vector<float>{0.1f, 0.2f}));
  Json ordered = two;
  ordered.push_back(constant("mask.b.order", -1));
  EXPECT_EQ(centres(ordered), (std::vector<float>{0.2f, 0.1f}));

  // The limit counts disabled masks too: m0 is off, so only 64 of the 65 are enabled, and the list
  // is still refused. Without the last one, 64 remain and 63 are returned.
  Json many = Json::array();
  for (int i = 0; i < 65; ++i) many.push_back(constant("mask.m" + std::to_string(i) + ".enabled", i == 0 ? 0 : 1));
  EXPECT_EQ(message_of(evaluate_layer_masks(many, 0, nullptr, 1080)), "At most 64 masks per layer");
  many.erase(many.size() - 1);
  EXPECT_EQ(evaluate_layer_masks(many, 0, nullptr, 1080)->size(), 63U);  // the disabled one is dropped

  // A width of 0 is raised to 0.001, shape 2.5 becomes 3 where rounding half to even would give 2,
  // and 0.5 already counts as inverted.
  const auto masks = evaluate_layer_masks(
      Json::array({constant("mask.a.width", 0), constant("mask.a.shape", 2.5), constant("mask.a.inverted", 0.5)}), 0,
      nullptr, 1080);
  const ClipMaskEntry mask = masks.value().front();
  EXPECT_EQ(mask.bounds[2], 0.001f);
  EXPECT_EQ(mask.options[0], 3.0f);
  EXPECT_EQ(mask.options[3], 1.0f);

  // A live corner radius makes a mask of its own even with no mask automation. It is stored as a
  // fraction of the last argument, 20/1080.
  InteractiveTransform radius = live();
  radius.corner_radius = 20;
  const auto uniform = *evaluate_layer_masks(Json::array(), 0, &radius, 1080);
  ASSERT_EQ(uniform.size(), 1U);
  EXPECT_EQ(uniform[0].options, (std::array<float, 4>{3, 0, static_cast<float>(20.0 / 1080.0), 0}));
  // Radii for the single corners take precedence over the uniform 20, and four zeros need no mask.
  radius.corner_radii = std::array<double, 4>{0, 0, 0, 0};
  EXPECT_TRUE(evaluate_layer_masks(Json::array(), 0, &radius, 1080)->empty());

  // For shape 4 the bounds hold the four corner radii instead of a centre and size: 10/100 = 0.1
  // for the top left.
  const auto corner = *evaluate_layer_masks(Json::array({constant("cornerRadius.topLeft", 10)}), 0, nullptr, 100);
  EXPECT_EQ(corner.at(0).bounds, (std::array<float, 4>{0.1f, 0, 0, 0}));
  EXPECT_EQ(corner.at(0).options[0], 4.0f);
  // The uniform 5 fills the corners without a value of their own. The top left gets 10 in its
  // place, not added to it, so 0.1 and not 0.15.
  const auto mixed = *evaluate_layer_masks(
      Json::array({constant("cornerRadius", 5), constant("cornerRadius.topLeft", 10)}), 0, nullptr, 100);
  EXPECT_EQ(mixed.at(0).bounds, (std::array<float, 4>{0.1f, 0.05f, 0.05f, 0.05f}));

  InteractiveTransform bad = live();
  bad.mask = playback_contract::TransformParameters{{"mask.a.colour", 1.0}};
  EXPECT_EQ(message_of(evaluate_layer_masks(Json::array(), 0, &bad, 100)), "Invalid mask override target");
}

// A width of 5 is clamped to 3, but one of 2e6 is refused outright. An unknown target such as
// "obscure.size" is an error too.
TEST(LayerObscuration, DefaultsOverridesAndTargets) {
  const auto defaults = *evaluate_layer_obscuration(Json::array(), 0, nullptr);
  EXPECT_EQ(defaults.obscureBounds, (std::array<float, 4>{0.5f, 0.5f, 0, 0}));
  EXPECT_EQ(defaults.obscureOptions, (std::array<float, 4>{0, 1, 0.5f, 0}));
  InteractiveTransform t = live();
  t.obscure = playback_contract::TransformParameters{{"obscure.width", 5.0}};
  EXPECT_EQ(evaluate_layer_obscuration(Json::array(), 0, &t)->obscureBounds[2], 3.0f);
  t.obscure = playback_contract::TransformParameters{{"obscure.width", 2e6}};
  EXPECT_EQ(message_of(evaluate_layer_obscuration(Json::array(), 0, &t)), "Invalid obscuration override value");
  EXPECT_EQ(message_of(evaluate_layer_obscuration(Json::array({constant("obscure.size", 1)}), 0, nullptr)),
            "Invalid obscuration target");
  // An override map, even empty, hides the layer's own automation.
  t.obscure = playback_contract::TransformParameters{};
  EXPECT_EQ(evaluate_layer_obscuration(Json::array({constant("obscure.enabled", 1)}), 0, &t)->obscureOptions[0], 0.0f);
}

// Shadow "c" has no order and comes first; "a" and "b" share order 1 and are sorted by id, which
// gives x = 3, 1, 2. Blur is capped at 256 and spread is held at -128 from below.
TEST(LayerShadows, OrderDefaultsAndClamps) {
  const Json automation =
      Json::array({constant("shadow.b.order", 1), constant("shadow.b.x", 2), constant("shadow.a.order", 1),
                   constant("shadow.a.x", 1), constant("shadow.c.x", 3), constant("shadow.c.blur", 1000),
                   constant("shadow.c.spread", -500), constant("shadow.a.color", 1)});
  const auto shadows = *collect_layer_shadows(automation, 0);
  ASSERT_EQ(shadows.size(), 3U);
  EXPECT_EQ(shadows[0].x, 3);
  EXPECT_EQ(shadows[0].blur, 256);
  EXPECT_EQ(shadows[0].spread, -128);
  EXPECT_EQ(shadows[1].x, 1);
  EXPECT_EQ(shadows[2].x, 2);

  // One target is enough to create a shadow, and the properties not mentioned take their defaults,
  // such as y 4 and blur 8.
  const auto one = *collect_layer_shadows(Json::array({constant("shadow.a.opacity", 0.5)}), 0);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].y, 4);
  EXPECT_EQ(one[0].blur, 8);
  EXPECT_EQ(one[0].opacity, 0.5f);

  // "enabled" reads the default only: keys that would turn it on are ignored.
  Json disabled = constant("shadow.a.enabled", 0);
  // A key at time 0 with value 1 would enable the shadow if keys were read.
  disabled["keys"] = Json::array({Json{{"time", {{"numerator", "0"}, {"denominator", 1}}}, {"value", 1}}});
  EXPECT_TRUE(collect_layer_shadows(Json::array({constant("shadow.a.x", 1), disabled}), 0)->empty());
  EXPECT_EQ(message_of(collect_layer_shadows(Json::array({constant("shadow.a.order", "1")}), 0)), "Nonfinite geometry");
}

// The first character is not checked, so "x" works like "#", and text after the six digits is
// ignored for a text colour. A plus sign is accepted within a pair, "+F" being 15, while a minus
// sign or a space is refused.
TEST(GeneratedTextColor, Channels) {
  EXPECT_EQ(parse_text_color("#FF8000"), (ChannelColor{1, 128 / 255.0f, 0, 1}));
  EXPECT_EQ(parse_text_color("#ff8000"), (ChannelColor{1, 128 / 255.0f, 0, 1}));
  EXPECT_EQ(parse_text_color("xAACCEE"), parse_text_color("#AACCEE"));
  EXPECT_EQ(parse_text_color("#AACCEEZZ"), parse_text_color("#AACCEE"));
  EXPECT_EQ(parse_text_color("#+F0000")->r, 15 / 255.0f);
  // A background colour needs eight digits, the last two being alpha: 80 is 128, so 128/255.
  EXPECT_EQ(parse_text_background_color("#AACCEE80"),
            (ChannelColor{170 / 255.0f, 204 / 255.0f, 238 / 255.0f, 128 / 255.0f}));
  EXPECT_EQ(parse_text_background_color("#00000000"), (ChannelColor{0, 0, 0, 0}));
  // The last entry is a two-byte UTF-8 character and four zeros: long enough in bytes, but not hex
  // digits. Its literal is split because the zeros would otherwise be read as part of the \xA9
  // escape.
  for (const char* text : {"#-F0000", "#GG0000", "# F0000", "#00000",
                           "#\xC3\xA9"
                           "0000"}) {
    EXPECT_EQ(message_of(parse_text_color(text)), "Invalid generated text color") << text;
  }
  EXPECT_EQ(message_of(parse_text_background_color("#000000")), "Invalid generated text background color");
  EXPECT_EQ(message_of(parse_text_background_color("#GG000000")), "Invalid generated text background color");
}

}  // namespace
}  // namespace velmor::runtime::layer_evaluation_test
