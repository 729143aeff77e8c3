/*
 * Pins the JSON the wire models produce and the limits their constructors enforce. Encoding tests
 * compare dumped text, so key order, number form and the presence of optional fields all count.
 * The constructor rules run as one table through `outcome`, which turns a thrown WireArgumentError
 * into text that can be compared. The last tests cover reading times back, the grammar of
 * automation target names, and which corner shapes a clip distortion allows.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_native_bridge/model/clip_distortion.hpp>
#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>

namespace velmor::native_bridge {
namespace {

// The message of the WireArgumentError `make` throws, or "ok".
std::string outcome(const std::function<void()>& make) {
  // An error with a name reads "denominator: Must be ...", one without gives the message alone.
  // Other exception types are not caught and fail the test, so a constructor cannot pass by
  // throwing the wrong kind.
  try {
    make();
    return "ok";
  } catch (const WireArgumentError& e) {
    return e.name() ? *e.name() + ": " + e.message() : e.message();
  }
}

// Start and duration share one denominator: `range(0, 1, 1000000)` starts at 0 and lasts one
// microsecond.
MediaRange range(std::int64_t start, std::int64_t duration, std::int64_t denominator = 1) {
  return MediaRange(MediaTime(start, denominator), MediaTime(duration, denominator));
}

TEST(RenderPlan, ExampleEncodesExactly) {
  const ExecutionPlan plan(ExecutionPlanFields{.audioLayers = {},
                                               .duration = MediaTime(0, 1),
                                               .frameDuration = MediaTime(1, 30),
                                               .media = {},
                                               .renderSize = RenderSize(1920, 1080),
                                               .toneMapping = RenderToneMapping::none(),
                                               .visualLayers = {},
                                               .revision = 3});
  // 64-bit numbers (the revision and the numerators) travel as text, while denominators are
  // numbers. Sizes are written as doubles, so 1920 appears as 1920.0. Empty lists and the empty
  // override map are written too, and a plan of zero duration is accepted.
  EXPECT_EQ(plan.toMap().dump(),
            R"({"revision":"3","toneMapping":{"mode":"none"},"outputColorSpace":"rec709","inputColorOverrides":{},)"
            R"("duration":{"numerator":"0","denominator":1},"renderSize":{"width":1920.0,"height":1080.0},)"
            R"("frameDuration":{"numerator":"1","denominator":30},"media":[],"visualLayers":[],"audioLayers":[]})");
}

TEST(RenderPlan, LargestRevisionTravelsAsText) {
  const ExecutionPlan plan(ExecutionPlanFields{.audioLayers = {},
                                               .duration = MediaTime(0, 1),
                                               .frameDuration = MediaTime(1, 30),
                                               .media = {},
                                               .renderSize = RenderSize(1, 1),
                                               .toneMapping = RenderToneMapping::headroom(4, 1),
                                               .visualLayers = {},
                                               .revision = std::numeric_limits<std::int64_t>::max()});
  const auto map = plan.toMap();
  // This is 2^63 - 1. A reader that holds JSON numbers as doubles is exact only up to 2^53, so a
  // numeric revision could arrive changed.
  EXPECT_EQ(map["revision"], "9223372036854775807");
  EXPECT_EQ(map["toneMapping"].dump(), R"({"mode":"headroom","source":4.0,"target":1.0})");
}

TEST(RenderPlan, ColourOverridesComeFromMediaLayersOnly) {
  const auto media =
      std::make_shared<const VisualLayer>(VisualLayerFields{.id = "v",
                                                            .mediaId = "m",
                                                            .sourceRange = range(0, 1),
                                                            .timelineRange = range(0, 1),
                                                            .inputColorSpace = RenderColorSpace::displayP3});
  // Sets a colour space of its own, so its absence from the overrides below is due to it being a
  // canvas and not to a missing value.
  const auto canvas = std::make_shared<const VisualLayer>(VisualLayerFields{.id = "c",
                                                                            .mediaId = "",
                                                                            .sourceRange = range(0, 1),
                                                                            .timelineRange = range(0, 1),
                                                                            .inputColorSpace = RenderColorSpace::sRGB,
                                                                            .isCanvas = true});
  const ExecutionPlan plan(ExecutionPlanFields{.audioLayers = {},
                                               .duration = MediaTime(1, 1),
                                               .frameDuration = MediaTime(1, 30),
                                               .media = {},
                                               .renderSize = RenderSize(1, 1),
                                               .toneMapping = RenderToneMapping::none(),
                                               .visualLayers = {media, canvas}});
  const auto map = plan.toMap();
  // Overrides are keyed by the layer's id "v", not by its media id "m".
  EXPECT_EQ(map["inputColorOverrides"].dump(), R"({"v":"displayP3"})");
  EXPECT_EQ(map["visualLayers"][0]["inputColorSpace"], "displayP3");
  EXPECT_EQ(map["visualLayers"][1]["isCanvas"], true);
  // The flag is written just for a canvas; a media layer leaves the key out instead of sending
  // false.
  EXPECT_FALSE(map["visualLayers"][0].contains("isCanvas"));
}

TEST(RenderPlan, PatchMapCarriesOptionalFieldsOnlyWhenPresent) {
  const ExecutionPatch plain(ExecutionPatchFields{.baseRevision = 1, .revision = 2});
  // Without the optional colour fields their three keys are missing altogether, whereas the lists
  // of removed and upserted items appear even when empty.
  EXPECT_EQ(plain.toMap().dump(),
            R"({"baseRevision":"1","revision":"2","removedMediaIds":[],"upsertedMedia":[],"removedVisualLayerIds":[],)"
            R"("upsertedVisualLayers":[],"removedAudioLayerIds":[],"upsertedAudioLayers":[]})");
  // The override map here is present but empty, which must be encoded as {} and not dropped like
  // an absent one.
  const ExecutionPatch colour(ExecutionPatchFields{.baseRevision = 1,
                                                   .inputColorOverrides = InputColorOverrides{},
                                                   .outputColorSpace = RenderColorSpace::rec2020PQ,
                                                   .revision = 2,
                                                   .toneMapping = RenderToneMapping::none()});
  // Compares the text up to the first list key, which is enough to pin the place of the colour
  // fields between the revision and the lists.
  EXPECT_TRUE(colour.toMap().dump().starts_with(
      R"({"baseRevision":"1","revision":"2","toneMapping":{"mode":"none"},"outputColorSpace":"rec2020PQ",)"
      R"("inputColorOverrides":{},"removedMediaIds")"))
      << colour.toMap().dump();
}

TEST(WireModels, ConstructorRules) {
  // The defaults make a valid text on a 1920 × 1080 canvas, so a case names just the argument it
  // is about, plus those before it.
  const auto text = [](std::string t, double font = 40, std::string color = "#FFFFFF", double y = 0, double stroke = 0,
                       double width = 1920) {
    // Copies its values because the returned closure runs in the loop at the end, long after these
    // parameters are gone.
    return [=] { (void)RenderText(RenderSize(width, 1080), color, t, font, y, false, 4, "#000000", stroke); };
  };
  const auto visual = [](VisualLayerFields f) { return [f] { (void)VisualLayer(f); }; };
  // A valid layer from which the variants below are copied. Several rules share the message
  // "Invalid visual layer", so a variant should break one rule only; otherwise the case could pass
  // for the wrong reason.
  const VisualLayerFields media{.id = "v", .mediaId = "m", .sourceRange = range(0, 1), .timelineRange = range(0, 1)};
  // A canvas without media that still picks a track by id, which is refused. `canvas` below
  // differs from it in the track selection alone and is accepted, so the selection is what
  // decides.
  auto canvasById = media;
  canvasById.mediaId = "";
  canvasById.isCanvas = true;
  canvasById.trackSelection = TrackSelection::id(3);
  auto canvas = canvasById;
  canvas.trackSelection = TrackSelection::defaultTrack();
  auto emptyMedia = media;
  emptyMedia.mediaId = "";
  auto wideLane = media;
  // One above the largest signed 32-bit value, 2147483647; the lowest, -2147483648, is still
  // accepted below.
  wideLane.lane = 2147483648LL;
  auto lowLane = media;
  lowLane.lane = -2147483648LL;
  auto textWithMedia = media;
  // A valid text by itself: size 10 on a 100 × 100 canvas. The layer is refused for carrying text
  // next to a media id, not for the text.
  textWithMedia.text = RenderText(RenderSize(100, 100), "#FFFFFF", "hi", 10, 0);
  auto textCanvas = canvas;
  // Dropping the media is not enough: the same text on a canvas layer is refused as well.
  textCanvas.text = textWithMedia.text;
  // Exactly the largest frame count accepted; `tooMany` adds one more. The cases capture both by
  // reference, which holds because the table is used within this function.
  const std::vector<std::string> frames(100000, "file:///f.png");
  auto tooMany = frames;
  tooMany.push_back("file:///g.png");

  // Limits are tested from both sides: denominator 4294967295 passes and 4294967296 fails, track
  // index 65535 passes and 65536 fails, 65536 bytes of text pass and 65537 fail. A time may be
  // negative, but a range needs a start of at least 0 and a duration above 0.
  struct Case {
    // Keyframe times are compared as exact fractions. 1/2 and 2/4 are equal (1 × 4 = 2 × 2), so
    // they are not strictly ordered. 333333333/1000000000 is before 1/3 because 333333333 × 3 =
    // 999999999 is less than 1000000000; cut to whole nanoseconds the two would be the same, and
    // the accepted order would fail.
    const char* name;
    // Bezier controls are x1, y1, x2, y2: 0.42 then 0.58 is accepted, x1 = 0.6 with x2 = 0.4 is
    // refused, and so is x1 = -0.1. An image sequence needs the image flag on its media reference
    // and a first frame equal to the reference's URI; two cases break one of these each.
    std::function<void()> make;
    // Either "ok" or the full error text, so rewording a message in the models means changing it
    // here. A patch that sets an output colour space without tone mapping is refused, while tone
    // mapping alone is accepted.
    const char* expected;
  } cases[] = {
      {"denominator 0", [] { (void)MediaTime(1, 0); }, "denominator: Must be 1...4294967295"},
      {"denominator 2^32", [] { (void)MediaTime(1, 4294967296LL); }, "denominator: Must be 1...4294967295"},
      {"denominator 2^32-1", [] { (void)MediaTime(1, 4294967295LL); }, "ok"},
      {"negative time", [] { (void)MediaTime(-1, 1); }, "ok"},
      {"range start -1", [] { (void)range(-1, 1); }, "Range requires nonnegative start and positive duration"},
      {"range duration 0", [] { (void)range(0, 0); }, "Range requires nonnegative start and positive duration"},
      {"range 1 us", [] { (void)range(0, 1, 1000000); }, "ok"},
      {"empty media id", [] { (void)MediaReference("", "file:///a"); }, "Media needs an ID and absolute URI"},
      {"relative uri", [] { (void)MediaReference("m", "a.mov"); }, "Media needs an ID and absolute URI"},
      {"sequence not image",
       [] { (void)MediaReference("m", "file:///a", ImageSequenceSource(MediaTime(1, 24), {"file:///a"})); },
       "Media needs an ID and absolute URI"},
      {"sequence other first",
       [] { (void)MediaReference("m", "file:///a", ImageSequenceSource(MediaTime(1, 24), {"file:///b"}), true); },
       "Media needs an ID and absolute URI"},
      {"100000 frames", [&] { (void)ImageSequenceSource(MediaTime(1, 24), frames); }, "ok"},
      {"100001 frames", [&] { (void)ImageSequenceSource(MediaTime(1, 24), tooMany); },
       "Image sequence requires local images and positive frame duration"},
      {"no frames", [] { (void)ImageSequenceSource(MediaTime(1, 24), {}); },
       "Image sequence requires local images and positive frame duration"},
      {"http frame", [] { (void)ImageSequenceSource(MediaTime(1, 24), {"http://x/a.png"}); },
       "Image sequence requires local images and positive frame duration"},
      {"index 65535", [] { (void)TrackSelection::index(65535); }, "ok"},
      {"index 65536", [] { (void)TrackSelection::index(65536); }, "index: Must be 0...65535"},
      {"index -1", [] { (void)TrackSelection::index(-1); }, "index: Must be 0...65535"},
      {"id -2^31", [] { (void)TrackSelection::id(-2147483648LL); }, "ok"},
      {"id 2^31", [] { (void)TrackSelection::id(2147483648LL); }, "id: Must be a signed 32-bit track ID"},
      {"keys 1/2 then 2/4",
       [] {
         (void)RenderAutomation(0, {RenderKeyframe(MediaTime(1, 2), 0), RenderKeyframe(MediaTime(2, 4), 1)}, "opacity",
                                {});
       },
       "Automation keys must be strictly ordered"},
      {"keys 333333333/1e9 then 1/3",
       [] {
         (void)RenderAutomation(
             0, {RenderKeyframe(MediaTime(333333333, 1000000000), 0), RenderKeyframe(MediaTime(1, 3), 1)}, "opacity",
             {});
       },
       "ok"},
      {"keys 1/3 then 333333333/1e9",
       [] {
         (void)RenderAutomation(
             0, {RenderKeyframe(MediaTime(1, 3), 0), RenderKeyframe(MediaTime(333333333, 1000000000), 1)}, "opacity",
             {});
       },
       "Automation keys must be strictly ordered"},
      {"empty target", [] { (void)RenderAutomation(0, {}, "", {}); }, "Invalid automation"},
      {"bezier ok",
       [] { (void)RenderKeyframe(MediaTime(0, 1), 0, std::vector{0.42, 0.0, 0.58, 1.0}, RenderInterpolation::bezier); },
       "ok"},
      {"bezier x1 > x2",
       [] { (void)RenderKeyframe(MediaTime(0, 1), 0, std::vector{0.6, 0.0, 0.4, 1.0}, RenderInterpolation::bezier); },
       "Bezier requires monotone cubic x controls"},
      {"bezier x1 < 0",
       [] { (void)RenderKeyframe(MediaTime(0, 1), 0, std::vector{-0.1, 0.0, 0.5, 1.0}, RenderInterpolation::bezier); },
       "Bezier requires monotone cubic x controls"},
      {"bezier without controls",
       [] { (void)RenderKeyframe(MediaTime(0, 1), 0, std::nullopt, RenderInterpolation::bezier); },
       "Bezier requires monotone cubic x controls"},
      {"three controls", [] { (void)RenderKeyframe(MediaTime(0, 1), 0, std::vector{0.1, 0.2, 0.3}); },
       "Invalid keyframe"},
      {"NaN value", [] { (void)RenderKeyframe(MediaTime(0, 1), std::nan("")); }, "Invalid keyframe"},
      {"canvas by id", visual(canvasById), "Invalid visual layer"},
      {"canvas", visual(canvas), "ok"},
      {"media without id", visual(emptyMedia), "Invalid visual layer"},
      {"lane 2^31", visual(wideLane), "Invalid visual layer"},
      {"lane -2^31", visual(lowLane), "ok"},
      {"text with media", visual(textWithMedia), "Invalid visual layer"},
      {"text canvas", visual(textCanvas), "Invalid visual layer"},
      {"pitch Shift",
       [] {
         (void)AudioLayer(AudioLayerFields{.id = "a",
                                           .mediaId = "m",
                                           .sourceRange = range(0, 1),
                                           .timelineRange = range(0, 1),
                                           .pitchPolicy = "Shift"});
       },
       "pitchPolicy: Must be preserve or shift"},
      {"audio empty id",
       [] {
         (void)AudioLayer(
             AudioLayerFields{.id = "", .mediaId = "m", .sourceRange = range(0, 1), .timelineRange = range(0, 1)});
       },
       "Invalid audio layer"},
      {"text spaces", text("   "), "Invalid generated text"},
      {"text #FFF", text("a", 40, "#FFF"), "Invalid generated text"},
      {"font 0.5", text("a", 0.5), "Invalid generated text"},
      {"font 1024.5", text("a", 1024.5), "Invalid generated text"},
      {"font 1024, stroke 1024", text("a", 1024, "#FFFFFF", 0, 1024), "ok"},
      {"stroke above font", text("a", 10, "#FFFFFF", 0, 11), "Invalid generated text"},
      {"position 0.51", text("a", 40, "#FFFFFF", 0.51), "Invalid generated text"},
      {"canvas 1920.5", text("a", 40, "#FFFFFF", 0, 0, 1920.5), "Invalid generated text"},
      {"65536 bytes", text(std::string(65536, 'a')), "ok"},
      {"65537 bytes", text(std::string(65537, 'a')), "Invalid generated text"},
      {"headroom 4:1", [] { (void)RenderToneMapping::headroom(4, 1); }, "ok"},
      {"headroom 1:4", [] { (void)RenderToneMapping::headroom(1, 4); }, "Invalid tone mapping headroom"},
      {"headroom 4:0.5", [] { (void)RenderToneMapping::headroom(4, 0.5); }, "Invalid tone mapping headroom"},
      {"headroom inf", [] { (void)RenderToneMapping::headroom(INFINITY, 1); }, "Invalid tone mapping headroom"},
      {"render size 0", [] { (void)RenderSize(0, 1); }, "Render size must be finite and positive"},
      {"plan frame 0",
       [] {
         (void)ExecutionPlan(ExecutionPlanFields{.audioLayers = {},
                                                 .duration = MediaTime(0, 1),
                                                 .frameDuration = MediaTime(0, 1),
                                                 .media = {},
                                                 .renderSize = RenderSize(1, 1),
                                                 .toneMapping = RenderToneMapping::none(),
                                                 .visualLayers = {}});
       },
       "Invalid plan revision or duration"},
      {"plan revision -1",
       [] {
         (void)ExecutionPlan(ExecutionPlanFields{.audioLayers = {},
                                                 .duration = MediaTime(0, 1),
                                                 .frameDuration = MediaTime(1, 1),
                                                 .media = {},
                                                 .renderSize = RenderSize(1, 1),
                                                 .toneMapping = RenderToneMapping::none(),
                                                 .visualLayers = {},
                                                 .revision = -1});
       },
       "Invalid plan revision or duration"},
      {"patch base = revision", [] { (void)ExecutionPatch(ExecutionPatchFields{.baseRevision = 2, .revision = 2}); },
       "Patch revision must increase"},
      {"patch base -1", [] { (void)ExecutionPatch(ExecutionPatchFields{.baseRevision = -1, .revision = 2}); },
       "Patch revision must increase"},
      {"patch colour without tone mapping",
       [] {
         (void)ExecutionPatch(
             ExecutionPatchFields{.baseRevision = 1, .outputColorSpace = RenderColorSpace::sRGB, .revision = 2});
       },
       "Color overrides require the complete tone mapping policy"},
      {"patch tone mapping alone",
       [] {
         (void)ExecutionPatch(
             ExecutionPatchFields{.baseRevision = 1, .revision = 2, .toneMapping = RenderToneMapping::none()});
       },
       "ok"},
      {"seven corner values", [] { (void)ClipDistortion::fromValues(std::vector<double>(7, 0.0)); },
       "Expected four corner positions"},
      {"unknown effect field", [] { (void)EffectParameterTarget::definition("glow"); },
       "field: Unknown effect property"},
  };
  // EXPECT and not ASSERT, so one broken rule does not hide the others; the case name tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.make), c.expected) << c.name;
}

TEST(WireModels, TimeAndSelectionMapForms) {
  EXPECT_EQ(MediaTime(1001, 30000).toMap().dump(), R"({"numerator":"1001","denominator":30000})");
  // 2^53 + 1 = 9007199254740993 is the first positive whole number a double cannot hold, so this
  // round trip fails if the numerator ever passes through one.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  const auto back = MediaTime::fromMap(WireMap::parse(MediaTime(big, 7).toMap().dump()));
  EXPECT_EQ(back, MediaTime(big, 7));
  // Reading is strict about types: a numeric numerator is refused even for a small value like 3,
  // and so is a denominator sent as text.
  EXPECT_THROW((void)MediaTime::fromMap(WireMap::parse(R"({"numerator":3,"denominator":1})")), std::invalid_argument);
  EXPECT_THROW((void)MediaTime::fromMap(WireMap::parse(R"({"numerator":"3","denominator":"1"})")),
               std::invalid_argument);
  // The whole text must be a number; a parser that stops after the leading 3 would let this
  // through.
  EXPECT_THROW((void)MediaTime::fromMap(WireMap::parse(R"({"numerator":"3x","denominator":1})")),
               std::invalid_argument);
  EXPECT_EQ(TrackSelection::index(65535).toMap().dump(), R"({"kind":"index","index":65535})");
  EXPECT_EQ(TrackSelection::id(-3).toMap().dump(), R"({"kind":"id","id":-3})");
  EXPECT_EQ(TrackSelection::defaultTrack().toMap().dump(), R"({"kind":"default"})");
}

TEST(WireModels, TargetNames) {
  // The id ends at the first dot after the prefix and the rest is the field, which may contain a
  // dot itself: "shadow-1" and "color.r".
  const auto effect = EffectParameterTarget::parse("effect.shadow-1.color.r");
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->effectId, "shadow-1");
  EXPECT_EQ(effect->field, "color.r");
  // An id cannot contain a dot: "effect.shadow.1.color.r" splits into the id "shadow" and the
  // field "1.color.r", which does not exist. Ids may have 64 characters but not 65. A field must
  // also belong to its kind, so "mask.m1.opacity" is refused, and an audio parameter is not a
  // visual target.
  struct Case {
    std::string name;
    bool visual;
  } cases[] = {{"effect.shadow.1.color.r", false},
               {"effect." + std::string(65, 'a') + ".blur", false},
               {"effect." + std::string(64, 'a') + ".blur", true},
               {"mask.m1.feather", true},
               {"stroke.s_2.dashGap", true},
               {"mask.m1.opacity", false},
               {"crop.left", true},
               {"audioGainDb", false},
               {"opacity.x", false}};
  for (const auto& c : cases) EXPECT_EQ(isRenderVisualTarget(c.name), c.visual) << c.name;
  const auto dash = StrokeParameterTarget::definition("dashLength");
  // A dash length must be a whole number above zero: 8 passes, while 8.5 and 0 do not.
  EXPECT_TRUE(dash.accepts(8));
  EXPECT_FALSE(dash.accepts(8.5));
  EXPECT_FALSE(dash.accepts(0));
  const auto angle = EffectParameterTarget::definition("lightAngle");
  // Both ends of the angle range are included; 360.5 lies outside.
  EXPECT_TRUE(angle.accepts(-360));
  EXPECT_TRUE(angle.accepts(360));
  EXPECT_FALSE(angle.accepts(360.5));
  // Adding or removing an effect field has to change this count too.
  EXPECT_EQ(EffectParameterTarget::fields().size(), 33u);
  // The comparison covers the order of the names as well as the names.
  EXPECT_EQ(StrokeParameterTarget::structural(),
            (std::vector<std::string>{"order", "enabled", "alignment", "style", "dashLength", "dashGap"}));
}

TEST(ClipDistortionShape, ValidityAndConstraint) {
  const ClipDistortion zero;
  EXPECT_TRUE(zero.isValid());
  EXPECT_TRUE(zero.withCorner(0, 0.2, 0.1).isValid());
  // Values are offsets from the undistorted corners, and -4 is still within the limit. Corners 0
  // and 3 form the left side, so moving both stretches the shape without folding it.
  EXPECT_TRUE(zero.withCorner(0, -4, 0).withCorner(3, -4, 0).isValid());
  // Moving this corner left by itself keeps the outline convex, so it is the limit of 4 that
  // refuses the shape.
  EXPECT_FALSE(zero.withCorner(0, -4.0001, 0).isValid());
  EXPECT_FALSE(zero.withCorner(1, INFINITY, 0).isValid());
  // Moves the two top corners to each other's place, which makes the outline cross itself.
  EXPECT_FALSE(zero.withCorner(0, 1, 0).withCorner(1, -1, 0).isValid());
  // Puts corner 2, normally at (1, 1), on (0.5, 0.5), the middle of the line from corner 1 at (1,
  // 0) to corner 3 at (0, 1). A corner on that line leaves no real angle, so the shape is not
  // valid.
  const auto onLine = zero.withCorner(2, -0.5, -0.5);
  EXPECT_FALSE(onLine.isValid());
  const auto pulled = onLine.constrained();
  EXPECT_TRUE(pulled.isValid());
  // Corner 2's x is value 4 and its y value 5. The constraint moves the corner back just off the
  // line: -0.5 × 0.9999 = -0.49995.
  EXPECT_NEAR(pulled.values()[4], -0.49995, 1e-6);
  EXPECT_NEAR(pulled.values()[5], -0.49995, 1e-6);
  // A corner that is not a number yields the undistorted shape here, not the valid shape passed as
  // the argument.
  EXPECT_TRUE(zero.withCorner(0, NAN, 0).constrained(zero.withCorner(0, 0.2, 0.1)).same(zero));
  // The list holds eight values, so it passes the count check that refuses seven. The 9 is corner
  // 2's x, above the limit of 4: `fromValues` accepts it without throwing, and `isValid` is what
  // reports it.
  const auto seven = std::vector<double>{0, 0, 0, 0, 9, 0, 0, 0};
  EXPECT_FALSE(ClipDistortion::fromValues(seven).isValid());
}

}  // namespace
}  // namespace velmor::native_bridge
