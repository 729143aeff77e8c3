// Scene evaluation at 1080p of three layers (a scaled, turned 1280 × 720 video picture, a text and a
// shape) with warm effect caches, against `compose_output_frame` of the same draw items in the same
// run: what evaluation adds on top of composition. And the canvas plan check of a 2,000-layer plan
// against the contract validation of the same plan.

#include <benchmark/benchmark.h>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_graphics/generated_layers.hpp>
#include <velmor_graphics/output_composition.hpp>
#include <velmor_graphics/video_import.hpp>
#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_runtime/scene.hpp>

namespace velmor::runtime {
namespace {

namespace pc = playback_contract;

Json constant(std::string_view target, double value) {
  return Json{{"target", target}, {"defaultValue", value}, {"keys", Json::array()}, {"transforms", Json::array()}};
}

VideoLayer layer(std::string id, std::int32_t lane, Json geometry) {
  VideoLayer out;
  out.id = std::move(id);
  out.media_id = "m";
  out.lane = lane;
  out.opacity = 0.8;
  out.timeline_range = {Time{0, 1}, Time{10, 1}};
  out.source_range = {Time{0, 1}, Time{10, 1}};
  out.geometry = pc::SharedJson(std::move(geometry));
  return out;
}

struct Scene {
  std::unique_ptr<Canvas> canvas;
  PlaybackPlan plan;
  std::vector<PreparedLayerSource> sources;
};

PreparedLayerSource prepared(std::string key, CanvasTexture picture, std::uint32_t w, std::uint32_t h,
                             std::uint32_t color_known) {
  PreparedLayerSource source;
  source.key = std::move(key);
  source.color_known = color_known;
  source.color_space = 1;
  source.picture = std::move(picture);
  source.picture_width = source.texture_width = w;
  source.picture_height = source.texture_height = h;
  return source;
}

Scene make_scene() {
  Scene scene{*graphics::create_default_canvas(), {}, {}};
  Canvas& canvas = *scene.canvas;
  canvas.deferred_completion = true;
  std::vector<std::uint8_t> bytes(std::size_t{1280} * 720 * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 7);
  const gpu::TextureDesc desc{.width = 1280,
                              .height = 720,
                              .format = gpu::Format::B8G8R8A8_UNORM,
                              .bind_flags = gpu::BIND_DECODER | gpu::BIND_SHADER_RESOURCE};
  const gpu::SubresourceData initial{bytes.data(), 1280 * 4};
  auto texture = *canvas.device->CreateTexture2D(desc, &initial);
  auto video = *graphics::import_video_texture(canvas, graphics::VideoImport{texture, 0, 1280, 720});
  const graphics::TextStyle style{.font_size = 64,
                                  .font_family = std::nullopt,
                                  .alignment = "center",
                                  .color = {1, 1, 1, 1},
                                  .background = {0, 0, 0, 0.4f},
                                  .stroke_color = {0, 0, 0, 1},
                                  .stroke_width = 2,
                                  .padding = 8,
                                  .bottom_aligned = false};
  auto text = *graphics::render_text_texture(canvas, 1600, 200, "Velmor scene benchmark", style);
  auto shape = *graphics::render_shape_texture(canvas, 400, 400, "roundedRectangle", 40, {0.2f, 0.5f, 0.9f, 0.7f},
                                               {1, 1, 1, 1}, 6);
  scene.sources.push_back(prepared("video", std::move(video), 1280, 720, 1));
  scene.sources.push_back(prepared("text", std::move(text), 1600, 200, 0));
  scene.sources.push_back(prepared("shape", std::move(shape), 400, 400, 0));

  scene.plan.duration = Time{10, 1};
  scene.plan.frame_duration = Time{1, 30};
  scene.plan.render_size = {1920, 1080};
  scene.plan.visual_layers = {
      layer("video", 0, Json{{"transform", {{"scale", {{"x", 0.9}, {"y", 0.9}}}, {"rotationDegrees", 4.6}}}}),
      layer("text", 1, Json{{"transform", {{"position", {{"y", -0.35}}}}}}),
      layer("shape", 2, Json{{"transform", {{"position", {{"x", 0.3}, {"y", 0.25}}}}}}),
  };
  scene.plan.visual_layers[0].automation = pc::SharedJson(Json::array({constant("brightness", 0.05)}));
  scene.plan.visual_layers[1].text.emplace();
  scene.plan.visual_layers[2].shape.emplace();
  return scene;
}

// The items evaluation draws, built from the warm caches.
std::vector<BitmapDrawItem> same_items(const Scene& scene) {
  std::vector<BitmapDrawItem> items;
  for (std::size_t i = 0; i < scene.sources.size(); ++i) {
    const PreparedLayerSource& source = scene.sources[i];
    const VideoLayer& layer = scene.plan.visual_layers[i];
    const auto t = *evaluate_layer_geometry(layer, 0, 1920, 1080, source.picture_width, source.picture_height, nullptr);
    const auto crop = *evaluate_layer_crop(layer, 0, source.picture_width, source.picture_height);
    items.push_back(BitmapDrawItem{
        .transform = {t.m11, t.m12, t.m21, t.m22, t.dx, t.dy},
        .picture = (*source.effect_cache->borrow())->processed,
        .opacity = t.opacity,
        .source = gpu::RectF{crop.source.left, crop.source.top, crop.source.right, crop.source.bottom},
        .destination = gpu::RectF{crop.target.left, crop.target.top, crop.target.right, crop.target.bottom},
    });
  }
  return items;
}

void BM_EvaluateScene(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  Scene scene = make_scene();
  if (!evaluate_scene(scene.plan, Time{1, 1}, scene.sources, {}, *scene.canvas)) state.SkipWithError("evaluation");
  for (auto _ : state) {
    auto frame = evaluate_scene(scene.plan, Time{1, 1}, scene.sources, {}, *scene.canvas);
    if (!frame) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EvaluateScene)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposeSameItems(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  Scene scene = make_scene();
  if (!evaluate_scene(scene.plan, Time{1, 1}, scene.sources, {}, *scene.canvas)) state.SkipWithError("evaluation");
  const auto items = same_items(scene);
  for (auto _ : state) {
    auto frame = graphics::compose_output_frame(*scene.canvas, 1920, 1080, items);
    if (!frame) state.SkipWithError("compose failed");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ComposeSameItems)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 layers one after another on 16 media, each with three automation items.
PlaybackPlan large_plan() {
  PlaybackPlan plan;
  plan.revision = 1;
  plan.duration = Time{2000 * 90, 30};
  plan.frame_duration = Time{1, 30};
  plan.render_size = {1920, 1080};
  for (int i = 0; i < 16; ++i) {
    pc::MediaReference media;
    media.id = "media-" + std::to_string(i);
    media.uri = "file:///media/clip-" + std::to_string(i) + ".mp4";
    plan.media.push_back(std::move(media));
  }
  for (int i = 0; i < 2000; ++i) {
    VideoLayer l = layer("visual-layer-" + std::to_string(i), i % 8,
                         Json{{"transform", {{"position", {{"x", 0.01 * (i % 50)}, {"y", 0.2}}}}}});
    l.media_id = "media-" + std::to_string(i % 16);
    l.timeline_range = {Time{i * 90, 30}, Time{90, 30}};
    l.source_range = {Time{i, 30}, Time{90, 30}};
    l.opacity = 0.75;
    Json fade = constant("opacity", 1.0);
    fade["keys"] = Json::array({Json{{"time", {{"numerator", "0"}, {"denominator", 1}}}, {"value", 0.0}},
                                Json{{"time", {{"numerator", "1"}, {"denominator", 1}}}, {"value", 1.0}}});
    l.automation = pc::SharedJson(Json::array({fade, constant("position.x", 0.1), constant("mask.a.width", 0.4)}));
    plan.visual_layers.push_back(std::move(l));
  }
  return plan;
}

void BM_ValidateCanvasPlan(benchmark::State& state) {
  const PlaybackPlan plan = large_plan();
  if (!validate_canvas_plan(plan)) state.SkipWithError("plan refused");
  for (auto _ : state) benchmark::DoNotOptimize(validate_canvas_plan(plan));
}
BENCHMARK(BM_ValidateCanvasPlan)->Unit(benchmark::kMicrosecond);

void BM_ValidatePlaybackPlan(benchmark::State& state) {
  PlaybackPlan plan = large_plan();  // reduced by the first run; later runs see the same plan
  if (!pc::validate_playback_plan(plan)) state.SkipWithError("plan refused");
  for (auto _ : state) benchmark::DoNotOptimize(pc::validate_playback_plan(plan));
}
BENCHMARK(BM_ValidatePlaybackPlan)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmor::runtime
