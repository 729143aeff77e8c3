/*
 * Renders small plans through evaluate_scene on a real canvas and checks the pixels read back,
 * mostly against a simple compositor written on the CPU. Each test builds layers with clip, wraps
 * them with plan_of and supplies pictures whose key equals the layer id. The scene writes its
 * effect cache into those sources, so tests that reuse a source list across calls can watch the
 * cache being kept, rebuilt or left empty. The last test covers errors that must fail the whole
 * evaluation.
 */
#include <velmor_runtime/scene.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/video_import.hpp>

namespace velmor::runtime::scene_test {
namespace {

using playback_contract::SharedJson;
using Rgba = std::array<double, 4>;  // premultiplied, 0..1

// The plan, the reference compositor and the pixel index sums all use this size, so row 27, column
// 48 is the middle of the frame.
constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 54;

// Uses EXPECT because ASSERT cannot return from a non-void function. On failure the caller gets
// null, and the tests dereference it without a further check.
std::unique_ptr<Canvas> make_canvas() {
  auto canvas = graphics::create_default_canvas();
  EXPECT_TRUE(canvas.has_value());
  return canvas ? std::move(*canvas) : nullptr;
}

using testing::constant;

// The id must match the key of the PreparedLayerSource meant for this layer. With no spatial
// conform the picture keeps its own pixel size, which the reference compositor relies on.
VideoLayer clip(std::string id, std::int32_t lane, double x = 0, double y = 0, Json groups = Json::array()) {
  VideoLayer layer = testing::media_layer(std::move(id), lane, std::move(groups));
  layer.geometry = SharedJson(Json{{"spatialConform", "none"}, {"transform", {{"position", {{"x", x}, {"y", y}}}}}});
  return layer;
}

// The vector's order becomes the plan order, which decides between layers on the same lane. The
// plan lasts 10 s.
PlaybackPlan plan_of(std::vector<VideoLayer> layers) {
  PlaybackPlan plan;
  plan.duration = Time{10, 1};
  plan.frame_duration = Time{1, 30};
  plan.render_size = {kWidth, kHeight};
  plan.visual_layers = std::move(layers);
  return plan;
}

// A solid w × h picture of one premultiplied colour, with its source record.
PreparedLayerSource solid(Canvas& canvas, std::string key, std::uint32_t w, std::uint32_t h, Rgba color) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
  // The index modulo 4 picks the channel, so the colour repeats for every pixel. A component of
  // 0.5 is 127.5 and is stored as 128.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(std::lround(color[i % 4] * 255));
  PreparedLayerSource source;
  source.key = std::move(key);
  source.picture = *graphics::upload_rgba_image(canvas, w, h, bytes);
  source.picture_width = source.texture_width = w;
  source.picture_height = source.texture_height = h;
  return source;
}

// Callers index the result as tightly packed rows, four bytes a pixel, and the failure of a read
// is not handled here.
std::vector<std::uint8_t> pixels_of(const CanvasFrame& frame) { return *graphics::read_frame_rgba(*frame.block); }

// The reference: solid pictures placed by their transforms (no rotation, scale 1), drawn back to
// front over opaque black, source-over or added; pixels within a pixel of an edge are not judged.
struct ReferenceItem {
  LayerTransform transform;
  std::uint32_t width, height;
  Rgba color;
  bool additive = false;
};

// Items must be listed in drawing order, back to front, because each one is blended onto the
// result of those before it. The actual pixels must cover the full kWidth × kHeight frame.
void expect_matches_reference(const std::vector<std::uint8_t>& actual, const std::vector<ReferenceItem>& items,
                              const char* name) {
  int mismatches = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      Rgba out{0, 0, 0, 1};
      bool near_edge = false;
      for (const ReferenceItem& item : items) {
        // Measures from the pixel's centre, hence the 0.5, to the picture's top left corner, so u
        // and v are in picture pixels.
        const double u = x + 0.5 - item.transform.dx;
        const double v = y + 0.5 - item.transform.dy;
        const double margin_u = std::min(std::abs(u), std::abs(u - item.width));
        const double margin_v = std::min(std::abs(v), std::abs(v - item.height));
        // This runs before the containment test below, so pixels just outside an edge are excused
        // as well as those just inside. Filtering may blend either side. The extra limits on the
        // other axis keep the excuse to the edge itself and not its endless extension.
        if ((margin_u < 1.0 && v > -1 && v < item.height + 1) || (margin_v < 1.0 && u > -1 && u < item.width + 1))
          near_edge = true;
        if (u < 0 || v < 0 || u >= item.width || v >= item.height) continue;
        const double o = item.transform.opacity;
        for (int c = 0; c < 4; ++c) {
          const double src = item.color[c] * o;
          // Colours are premultiplied, so the source is added as it is and only the backdrop is
          // scaled. Blue with alpha 0.5 over green 0.5 leaves green at 0.5 × 0.5 = 0.25. Adding
          // clamps at 1 and ignores the source alpha for the colour channels.
          out[c] = item.additive ? std::min(1.0, out[c] + src) : src + out[c] * (1.0 - item.color[3] * o);
        }
      }
      if (near_edge) continue;
      for (int c = 0; c < 4; ++c) {
        const int expected = static_cast<int>(std::lround(out[c] * 255));
        const int got = actual[(std::size_t{y} * kWidth + x) * 4 + c];
        // A difference of up to 2 of 255 is accepted for rounding on the GPU. The counter limits
        // the report to five messages, so a wholly wrong frame does not flood the log.
        if (std::abs(expected - got) > 2 && mismatches++ < 5) {
          ADD_FAILURE() << name << ": pixel " << x << "," << y << " channel " << c << " is " << got << ", expected "
                        << expected;
        }
      }
    }
  }
}

// Expected positions come from evaluate_layer_geometry and not from numbers in the tests, so the
// comparisons judge order, timing and blending and not the placement formula. The picture size has
// to be the one given to solid.
LayerTransform placement(const VideoLayer& layer, std::uint32_t w, std::uint32_t h) {
  return *evaluate_layer_geometry(layer, 0, kWidth, kHeight, w, h, nullptr);
}

TEST(SceneEvaluation, EmptyPlanIsOpaqueBlack) {
  auto canvas = make_canvas();
  auto frame = evaluate_scene(plan_of({}), Time{0, 1}, {}, {}, *canvas);
  ASSERT_TRUE(frame) << frame.error().message;
  const auto pixels = pixels_of(*frame);
  ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight * 4);
  // ASSERT stops at the first wrong pixel, and the streamed i / 4 is that pixel's index.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ((std::array<int, 4>{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]}),
              (std::array<int, 4>{0, 0, 0, 255}))
        << i / 4;
  }
}

TEST(SceneEvaluation, LaneOrderAndPlanOrderAgainstTheReference) {
  auto canvas = make_canvas();
  // Plan order: top (lane 2) first, then two lane-1 layers, the later one over the earlier.
  const std::vector<VideoLayer> layers = {clip("top", 2, 0.1, 0.1), clip("first", 1, -0.1, 0),
                                          clip("second", 1, 0, -0.1)};
  const Rgba red{0.8, 0, 0, 0.8}, green{0, 0.5, 0, 1}, blue{0, 0, 0.4, 0.5};
  // The sources are in neither plan order nor drawing order, so the frame is right only if
  // pictures are found by key.
  std::vector<PreparedLayerSource> sources;
  sources.push_back(solid(*canvas, "second", 40, 20, green));
  sources.push_back(solid(*canvas, "top", 30, 20, blue));
  sources.push_back(solid(*canvas, "first", 40, 30, red));
  const PlaybackPlan plan = plan_of(layers);
  auto frame = evaluate_scene(plan, Time{1, 1}, sources, {}, *canvas);
  ASSERT_TRUE(frame) << frame.error().message;
  // Lane 1 is drawn first, in plan order, and lane 2 goes on top even though it is first in the
  // plan.
  expect_matches_reference(pixels_of(*frame),
                           {{placement(layers[1], 40, 30), 40, 30, red},
                            {placement(layers[2], 40, 20), 40, 20, green},
                            {placement(layers[0], 30, 20), 30, 20, blue}},
                           "lanes");

  // Ends are exclusive, starts inclusive.
  PlaybackPlan timed = plan;
  timed.visual_layers.modify(0).timeline_range = {Time{0, 1}, Time{1, 1}};  // "top" ends at 1 s
  timed.visual_layers.modify(1).timeline_range = {Time{1, 1}, Time{1, 1}};  // "first" starts at 1 s
  frame = evaluate_scene(timed, Time{1, 1}, sources, {}, *canvas);
  ASSERT_TRUE(frame);
  expect_matches_reference(pixels_of(*frame),
                           {{placement(layers[1], 40, 30), 40, 30, red}, {placement(layers[2], 40, 20), 40, 20, green}},
                           "timing");
}

TEST(SceneEvaluation, GroupsDrawUnderLaterLanesAndAddWhenAdditive) {
  auto canvas = make_canvas();
  // Both layers name the same group but sit on lanes 1 and 2, while "over" on lane 3 stays outside
  // it.
  const Json a = Json::array({Json{{"id", "A"}}});
  const std::vector<VideoLayer> layers = {clip("g1", 1, -0.1, 0, a), clip("g2", 2, 0.1, 0, a), clip("over", 3, 0, 0)};
  const Rgba red{1, 0, 0, 1}, green{0, 0.6, 0, 0.6}, blue{0, 0, 0.5, 0.5};
  std::vector<PreparedLayerSource> sources;
  sources.push_back(solid(*canvas, "g1", 40, 30, red));
  sources.push_back(solid(*canvas, "g2", 40, 30, green));
  sources.push_back(solid(*canvas, "over", 20, 20, blue));
  auto frame = evaluate_scene(plan_of(layers), Time{0, 1}, sources, {}, *canvas);
  ASSERT_TRUE(frame) << frame.error().message;
  // The group is expected to look the same as its layers drawn one by one, since source-over gives
  // the same picture whether or not the lower layers are combined first.
  expect_matches_reference(pixels_of(*frame),
                           {{placement(layers[0], 40, 30), 40, 30, red},
                            {placement(layers[1], 40, 30), 40, 30, green},
                            {placement(layers[2], 20, 20), 20, 20, blue}},
                           "group under lane 3");

  // An additive group adds its picture onto what lies below it.
  const Json additive = Json::array({Json{{"id", "B"}, {"additive", true}}});
  const std::vector<VideoLayer> added = {clip("base", 1), clip("add", 2, 0, 0, additive)};
  // Where they overlap the sum is 0.75, 0.25, 0.5, with alpha held at 1. Plain source-over would
  // show only the opaque lift colour, so the two modes cannot be confused.
  const Rgba dim{0.25, 0.25, 0, 1}, lift{0.5, 0, 0.5, 1};
  std::vector<PreparedLayerSource> added_sources;
  added_sources.push_back(solid(*canvas, "base", 60, 40, dim));
  added_sources.push_back(solid(*canvas, "add", 30, 20, lift));
  frame = evaluate_scene(plan_of(added), Time{0, 1}, added_sources, {}, *canvas);
  ASSERT_TRUE(frame) << frame.error().message;
  expect_matches_reference(
      pixels_of(*frame),
      {{placement(added[0], 60, 40), 60, 40, dim}, {placement(added[1], 30, 20), 30, 20, lift, true}}, "additive");

  // A group whose layers have no pictures still draws its background.
  PlaybackPlan backed =
      plan_of({clip("ghost", 1, 0, 0, Json::array({Json{{"id", "C"}, {"backgroundOpacity", constant("x", 1)}}}))});
  backed.visual_layers.modify(0).geometry = SharedJson(Json::object());
  std::vector<PreparedLayerSource> lit;
  // The source list is not empty, but its only key matches no layer, so "ghost" has no picture.
  lit.push_back(solid(*canvas, "elsewhere", 4, 4, red));
  frame = evaluate_scene(backed, Time{0, 1}, lit, {}, *canvas);
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixels_of(*frame)[3], 255);
}

// A 96 × 54 decoded video picture of grey 128, imported like a decoder frame.
PreparedLayerSource grey_video(Canvas& canvas, std::uint32_t color_space) {
  // The decoder bind flag makes the texture resemble one handed over by a video decoder, and the
  // shader flag lets it be sampled.
  const gpu::TextureDesc desc{.width = kWidth,
                              .height = kHeight,
                              .format = gpu::Format::B8G8R8A8_UNORM,
                              .bind_flags = gpu::BIND_DECODER | gpu::BIND_SHADER_RESOURCE};
  // All bytes start at 128 and every fourth is then made opaque. Equal colour channels make the
  // BGRA byte order irrelevant to the expected values.
  std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 4, 128);
  for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  const gpu::SubresourceData initial{bytes.data(), kWidth * 4};
  auto texture = canvas.device->CreateTexture2D(desc, &initial);
  EXPECT_TRUE(texture);
  PreparedLayerSource source;
  source.key = "video";
  source.color_known = 1;
  source.color_space = color_space;
  source.picture = *graphics::import_video_texture(canvas, graphics::VideoImport{*texture, 0, kWidth, kHeight});
  source.picture_width = source.texture_width = kWidth;
  source.picture_height = source.texture_height = kHeight;
  return source;
}

// Replaces the geometry set by clip with a default one, so only the automation and the colour
// space can take the layer off the identity path.
VideoLayer full_frame_layer(Json automation = Json::array()) {
  VideoLayer layer = clip("video", 0);
  layer.geometry = SharedJson();
  layer.automation = SharedJson(std::move(automation));
  return layer;
}

TEST(SceneEvaluation, IdentityPathForAPlainFullFrameVideo) {
  auto canvas = make_canvas();
  struct Case {
    const char* name;
    std::uint32_t color_space;
    Json automation;
    bool identity;
  };
  // One property differs at a time from the plain case. The tiny brightness shows that the choice
  // depends on an effect being present, not on its being visible.
  const Case cases[] = {
      {"rec709", 0, Json::array(), true},
      {"sRGB", 1, Json::array(), true},
      {"displayP3", 2, Json::array(), false},
      {"brightness 0.0001", 0, Json::array({constant("brightness", 0.0001)}), false},
  };
  for (const Case& c : cases) {
    std::vector<PreparedLayerSource> sources;
    sources.push_back(grey_video(*canvas, c.color_space));
    auto frame = evaluate_scene(plan_of({full_frame_layer(c.automation)}), Time{0, 1}, sources, {}, *canvas);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message;
    // The identity path leaves the effect cache untouched; any other path fills it.
    EXPECT_EQ(!sources[0].effect_cache->borrow()->has_value(), c.identity) << c.name;
    const auto pixels = pixels_of(*frame);
    if (c.identity) {
      // Samples the centre pixel. Rec. 709 code 128 is about 0.26 in linear light, which sRGB
      // encodes as 140; an sRGB source keeps its 128.
      EXPECT_EQ(pixels[(27 * kWidth + 48) * 4], c.color_space == 0 ? 140 : 128) << c.name;
    }
  }
}

TEST(SceneEvaluation, EffectCacheReuseAndRebuild) {
  auto canvas = make_canvas();
  std::vector<PreparedLayerSource> sources;
  sources.push_back(solid(*canvas, "v", 32, 18, {0.5, 0.5, 0.5, 1}));
  // Reads the address of the cached picture, which serves as its identity: the same address means
  // reuse. The cache must already be filled, so call this only after a successful evaluation.
  const auto processed = [&] { return (*sources[0].effect_cache->borrow())->processed.picture.get(); };
  PlaybackPlan plan = plan_of({clip("v", 0)});
  plan.visual_layers.modify(0).automation = SharedJson(Json::array({constant("brightness", 0.1)}));
  ASSERT_TRUE(evaluate_scene(plan, Time{0, 1}, sources, {}, *canvas));
  const auto* first = processed();
  ASSERT_TRUE(evaluate_scene(plan, Time{0, 1}, sources, {}, *canvas));
  EXPECT_EQ(processed(), first) << "unchanged parameters";
  // Moving the layer changes where the processed picture is drawn but not its content, so the
  // cached picture must survive.
  plan.visual_layers.modify(0).geometry =
      SharedJson(Json{{"spatialConform", "none"}, {"transform", {{"position", {{"x", 0.2}}}}}});
  ASSERT_TRUE(evaluate_scene(plan, Time{0, 1}, sources, {}, *canvas));
  EXPECT_EQ(processed(), first) << "geometry alone";
  plan.visual_layers.modify(0).automation = SharedJson(Json::array({constant("brightness", 0.2)}));
  ASSERT_TRUE(evaluate_scene(plan, Time{0, 1}, sources, {}, *canvas));
  const auto* rebuilt = processed();
  EXPECT_NE(rebuilt, first) << "brightness";
  // New content in the same picture is a new picture for the cache.
  sources[0].picture_generation += 1;
  ASSERT_TRUE(evaluate_scene(plan, Time{0, 1}, sources, {}, *canvas));
  EXPECT_NE(processed(), rebuilt) << "new picture content";
}

TEST(SceneEvaluation, EffectCacheBudgetKeepsTheLayersThatFit) {
  auto canvas = make_canvas();
  std::vector<VideoLayer> layers = {clip("a", 1), clip("b", 2), clip("c", 3)};
  std::vector<PreparedLayerSource> sources;
  // This order puts "c" at index 0, "a" at 1 and "b" at 2, which the checks below depend on. It
  // also shows that the budget follows the layers and not the source list.
  for (const char* key : {"c", "a", "b"}) sources.push_back(solid(*canvas, key, 32, 18, {0.2, 0.2, 0.2, 1}));
  // 32 × 18 pixels of four bytes is 2304 bytes, room for exactly one processed layer.
  const std::uint64_t one_layer = 32 * 18 * 4;
  // The second round shows that the layer which fitted keeps its place, and that the others do not
  // push it out in turn. Evaluation succeeds even for layers left uncached.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(evaluate_scene(plan_of(layers), Time{0, 1}, sources, {}, *canvas, one_layer));
    EXPECT_TRUE(sources[1].effect_cache->borrow()->has_value()) << "a fits exactly, round " << round;
    EXPECT_FALSE(sources[2].effect_cache->borrow()->has_value()) << "b, round " << round;
    EXPECT_FALSE(sources[0].effect_cache->borrow()->has_value()) << "c, round " << round;
  }
}

TEST(SceneEvaluation, ShadowsAndFailures) {
  auto canvas = make_canvas();
  std::vector<PreparedLayerSource> sources;
  sources.push_back(solid(*canvas, "v", 20, 10, {1, 1, 1, 1}));
  PlaybackPlan plan = plan_of({clip("v", 0)});
  plan.visual_layers.modify(0).automation = SharedJson(
      Json::array({constant("shadow.s.opacity", 1), constant("shadow.s.blur", 0), constant("shadow.s.y", 12)}));
  auto frame = evaluate_scene(plan, Time{0, 1}, sources, {}, *canvas);
  ASSERT_TRUE(frame) << frame.error().message;
  const auto pixels = pixels_of(*frame);
  // The layer is 20 × 10 and centred, so row 27 lies inside it and row 34 is below its bottom
  // edge.
  EXPECT_EQ(pixels[(27 * kWidth + 48) * 4], 255);      // the layer
  EXPECT_EQ(pixels[(27 * kWidth + 48) * 4 + 3], 255);  // over black
  EXPECT_EQ(pixels[(34 * kWidth + 48) * 4], 0);        // its black shadow below it

  // A failing evaluator on the third of five layers fails the whole evaluation.
  std::vector<VideoLayer> five;
  for (int i = 0; i < 5; ++i) five.push_back(clip("l" + std::to_string(i), i));
  // A left inset of 2 is out of range. The other four layers are valid and all five have pictures,
  // so the crop is the only cause of failure.
  five[2].geometry = SharedJson(Json{{"crop", {{"left", 2}}}});
  std::vector<PreparedLayerSource> five_sources;
  for (int i = 0; i < 5; ++i) five_sources.push_back(solid(*canvas, "l" + std::to_string(i), 8, 8, {1, 0, 0, 1}));
  const auto failed = evaluate_scene(plan_of(five), Time{0, 1}, five_sources, {}, *canvas);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Invalid crop insets");

  // An output size the canvas cannot make is its E_INVALIDARG.
  PlaybackPlan huge = plan_of({});
  huge.render_size = {9000, 10};
  const auto refused = evaluate_scene(huge, Time{0, 1}, {}, {}, *canvas);
  ASSERT_FALSE(refused);
  // The general code is reported, and the HRESULT is kept as text in the detail.
  EXPECT_EQ(refused.error().code, playback_contract::ErrorCode::failed);
  EXPECT_EQ(refused.error().detail, "HRESULT=0x80070057");
}

}  // namespace
}  // namespace velmor::runtime::scene_test
