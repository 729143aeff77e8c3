// Scene evaluation at 1080p of three layers (a scaled, turned 1280 × 720 video picture, a text and a
// shape) with warm effect caches, against `compose_output_frame` of the same draw items in the same
// run: what evaluation adds on top of composition. And the canvas plan check of a 2,000-layer plan
// against the contract validation of the same plan (`ratio`), at its first installation and after
// it, and the check of a one-layer patch of it against the whole check. The warm-up boundary times
// of the same plan (its layers overlapping in pairs) against the form with an ordered set of times
// and two further sorts that they replace. Rows with a ratio print the load average (`load`): the
// machine is shared.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include <benchmark/benchmark.h>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_graphics/generated_layers.hpp>
#include <velmor_graphics/output_composition.hpp>
#include <velmor_graphics/video_import.hpp>
#include <velmor_playback_contract/plan_installation.hpp>
#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_playback_contract/playback_patch.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_runtime/scene.hpp>

namespace velmor::runtime {
namespace scene_bench {
namespace {

namespace pc = playback_contract;

// The key list is empty, so the item's value rests on defaultValue alone; large_plan fills in the
// keys of one such item to make a fade.
Json constant(std::string_view target, double value) {
  return Json{{"target", target}, {"defaultValue", value}, {"keys", Json::array()}, {"transforms", Json::array()}};
}

// Shared starting values for both plans; large_plan overwrites the media, the ranges and the
// opacity afterwards.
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

// Members are destroyed in reverse order, so the sources and their textures go before the canvas
// they were made on. Keep the canvas first.
struct Scene {
  std::unique_ptr<Canvas> canvas;
  PlaybackPlan plan;
  std::vector<PreparedLayerSource> sources;
};

// Picture and texture get the same size, so the whole texture counts as picture. The callers pass
// color_known as 1 for the video and 0 for the generated text and shape.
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
  // Both frame benchmarks take their canvas from here, so they are measured under the same
  // setting.
  canvas.deferred_completion = true;
  std::vector<std::uint8_t> bytes(std::size_t{1280} * 720 * 4);
  // Every fourth byte is an opaque alpha of 255; the others hold i * 7 cut to eight bits, so byte
  // 40 is 280 - 256 = 24 and the picture is not one flat colour.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 7);
  const gpu::TextureDesc desc{.width = 1280,
                              .height = 720,
                              .format = gpu::Format::B8G8R8A8_UNORM,
                              .bind_flags = gpu::BIND_DECODER | gpu::BIND_SHADER_RESOURCE};
  // The row pitch is 1280 * 4 = 5,120 bytes. This is a pointer into bytes, which must stay alive
  // until the texture has been created.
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
  // The sources stand in the order of the layers below, and their keys are the layers' ids.
  // same_items pairs the two lists by index, so a change to one list must be made in the other.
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
  scene.plan.visual_layers.modify(0).automation = pc::SharedJson(Json::array({constant("brightness", 0.05)}));
  // These mark the layers as a text and a shape with default contents; the pictures for them were
  // already rendered above and travel in scene.sources.
  scene.plan.visual_layers.modify(1).text.emplace();
  scene.plan.visual_layers.modify(2).shape.emplace();
  return scene;
}

// The items evaluation draws, built from the warm caches.
std::vector<BitmapDrawItem> same_items(const Scene& scene) {
  // An evaluate_scene of this scene must have succeeded first, because each processed picture is
  // borrowed from the source's effect cache.
  std::vector<BitmapDrawItem> items;
  for (std::size_t i = 0; i < scene.sources.size(); ++i) {
    const PreparedLayerSource& source = scene.sources[i];
    const VideoLayer& layer = scene.plan.visual_layers[i];
    // The 1920 × 1080 here must equal the plan's render_size and the size given to
    // compose_output_frame, or the items would be placed for another frame than the one evaluation
    // draws.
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

// The argument is the number of band threads, 8 as registered. Wall time is reported because the
// calling thread's CPU time would leave out work done on other threads.
void BM_EvaluateScene(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  Scene scene = make_scene();
  // Fills the effect caches before timing starts; without it the first iteration would also pay
  // for the effects.
  if (!evaluate_scene(scene.plan, Time{1, 1}, scene.sources, {}, *scene.canvas)) state.SkipWithError("evaluation");
  for (auto _ : state) {
    auto frame = evaluate_scene(scene.plan, Time{1, 1}, scene.sources, {}, *scene.canvas);
    if (!frame) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EvaluateScene)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same scene, thread count and warm-up as BM_EvaluateScene, but the items are built once
// before the loop, so composition alone is timed. Subtract this time from the other to get the
// cost of evaluation.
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
  // 2,000 layers of 90 frames at 30 fps make 6,000 s.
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
    // Layer i runs from 3i s to 3i + 3 s, so layer 1 covers 3 s to 6 s and ends exactly where
    // layer 2 starts: no two layers are active together, though they are spread over eight lanes.
    l.timeline_range = {Time{i * 90, 30}, Time{90, 30}};
    l.source_range = {Time{i, 30}, Time{90, 30}};
    l.opacity = 0.75;
    // One item in three has keys, a fade from 0 at 0 s to 1 at 1 s. The numerators are written as
    // strings and the denominators as numbers.
    Json fade = constant("opacity", 1.0);
    fade["keys"] = Json::array({Json{{"time", {{"numerator", "0"}, {"denominator", 1}}}, {"value", 0.0}},
                                Json{{"time", {{"numerator", "1"}, {"denominator", 1}}}, {"value", 1.0}}});
    l.automation = pc::SharedJson(Json::array({fade, constant("position.x", 0.1), constant("mask.a.width", 0.4)}));
    plan.visual_layers.push_back(std::move(l));
  }
  return plan;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The contract validation of the same plan, best of three rounds of ten: the anchor of the checks
// below.
double contract_validation_seconds(const PlaybackPlan& plan) {
  // Validation may reduce the plan it is given, so it works on a copy and the caller's plan keeps
  // its contents for the canvas check.
  PlaybackPlan reduced = plan;
  (void)pc::validate_playback_plan(reduced);  // later runs see the reduced plan, as installs do
  // Starts above any real time, so the first round always replaces it. Taking the least of three
  // averages leaves out rounds slowed by other work on the machine.
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(pc::validate_playback_plan(reduced));
    best = std::min(best, seconds_since(start) / 10);
  }
  return best;
}

// Call this after the loop: spent is the sum over all iterations, while anchor is the time of a
// single run. With 0.5 s spent in 100 iterations and an anchor of 2.5 ms, the ratio is 5 / 2.5 =
// 2. The load counter is left out if the system gives no average.
void record(benchmark::State& state, double spent, double anchor) {
  state.counters["ratio"] = spent / static_cast<double>(state.iterations()) / anchor;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

// The canvas check of a plan whose automation lists were parsed at its first check, as a plan's
// layers are after their installation (aim: at most twice the contract validation).
void BM_ValidateCanvasPlan(benchmark::State& state) {
  const PlaybackPlan plan = large_plan();
  // Besides proving the plan valid, this first check parses the automation lists, so the loop
  // measures checks that find them parsed.
  if (!validate_canvas_plan(plan)) state.SkipWithError("plan refused");
  const double anchor = contract_validation_seconds(plan);
  double spent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(validate_canvas_plan(plan));
    // Timed by hand because the ratio needs the total in seconds, and so that it covers nothing
    // but the check.
    spent += seconds_since(start);
  }
  record(state, spent, anchor);
}
BENCHMARK(BM_ValidateCanvasPlan)->Unit(benchmark::kMicrosecond);

// The first check of a freshly decoded plan, which parses every automation list once.
void BM_ValidateCanvasPlanFirstInstall(benchmark::State& state) {
  const PlaybackPlan plan = large_plan();
  const double anchor = contract_validation_seconds(plan);
  double spent = 0;
  for (auto _ : state) {
    PlaybackPlan fresh = plan;
    // Wraps each automation list anew, so that no list parsed in an earlier iteration is reused.
    // The copy and the wrapping come before the clock is read and stay out of the ratio, but the
    // library's own time per iteration includes them.
    for (auto& layer : fresh.visual_layers.modify_all()) layer.automation = pc::SharedAutomation(*layer.automation);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(validate_canvas_plan(fresh));
    spent += seconds_since(start);
  }
  record(state, spent, anchor);
}
BENCHMARK(BM_ValidateCanvasPlanFirstInstall)->Unit(benchmark::kMicrosecond)->Iterations(20);

// A one-layer patch of the installed plan, checked as a patch, against the whole check of the same
// patched plan.
void BM_ValidatePatchedCanvasPlan(benchmark::State& state) {
  pc::InstalledPlan installed;
  if (!pc::install_playback_plan(installed, large_plan())) state.SkipWithError("plan refused");
  pc::PlaybackPatch patch;
  // The patch must build on the installed revision: large_plan has revision 1, so this one goes
  // from 1 to 2.
  patch.base_revision = installed->revision;
  patch.revision = installed->revision + 1;
  // The copy keeps its id, so the upsert replaces layer 1000 instead of adding one. Its lane was
  // 1000 % 8 = 0, so 3 is a real change.
  VideoLayer moved = installed->visual_layers[1000];
  moved.lane = 3;
  patch.upserted_visual_layers.push_back(std::move(moved));
  auto patched = pc::patched_playback_plan(installed, std::move(patch));
  // The whole check also runs once before the anchor is timed, so parsing any list for the first
  // time does not make the anchor look slower.
  if (!patched || !validate_canvas_plan(patched->plan)) state.SkipWithError("patch refused");
  // Here the anchor is the whole canvas check, not the contract validation, so a ratio below 1
  // shows what checking as a patch saves.
  double anchor = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(validate_canvas_plan(patched->plan));
    anchor = std::min(anchor, seconds_since(start) / 10);
  }
  double spent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The change record that came with the patched plan makes this the patch check; the anchor's
    // call above passes none.
    benchmark::DoNotOptimize(validate_canvas_plan(patched->plan, nullptr, &patched->change));
    spent += seconds_since(start);
  }
  record(state, spent, anchor);
}
BENCHMARK(BM_ValidatePatchedCanvasPlan)->Unit(benchmark::kMicrosecond);

// The former form: every boundary into an ordered set, the active starts and ends sorted apart, two
// binary searches in each for every boundary.
std::vector<Time> set_boundary_times(const PlaybackPlan& plan, Time position) {
  auto order = [](Time a, Time b) { return compare_times(a, b) < 0; };
  // Times that compare as equal are kept once, so an end that meets the next layer's start gives
  // one boundary.
  std::set<Time, decltype(order)> times(order);
  std::vector<Time> starts;
  std::vector<Time> ends;
  for (const auto& layer : plan.visual_layers) {
    if (layer.is_canvas) continue;
    const Time end = *pc::time_range_end(layer.timeline_range);
    times.insert(layer.timeline_range.start);
    times.insert(end);
    // A layer ending before it starts still gives its two boundaries but never counts as active.
    // With every counted end at or after its start, no more ends than starts can lie before a
    // time, so the unsigned subtractions below cannot wrap.
    if (compare_times(end, layer.timeline_range.start) < 0) continue;
    starts.push_back(layer.timeline_range.start);
    ends.push_back(end);
  }
  // The position itself is no candidate, even where a layer starts or ends there.
  times.erase(position);
  std::sort(starts.begin(), starts.end(), order);
  std::sort(ends.begin(), ends.end(), order);
  // Counts the times up to and including t; below leaves out those equal to t.
  const auto at_most = [&](const std::vector<Time>& sorted, Time t) {
    return static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), t, order) - sorted.begin());
  };
  const auto below = [&](const std::vector<Time>& sorted, Time t) {
    return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), t, order) - sorted.begin());
  };
  std::vector<std::pair<Time, std::size_t>> weighted;
  std::size_t heaviest = 0;
  for (const Time t : times) {
    if (t.denominator == 0 || t.numerator < 0 || !order(t, plan.duration)) continue;
    // The first difference counts layers active at t (start <= t < end), the second those active
    // just before it (start < t <= end). With layers of 6 s starting every 3 s, at 6 s three have
    // started and one has ended, which gives 2; just before, two had started and none had ended,
    // also 2.
    const auto weight = std::max(at_most(starts, t) - at_most(ends, t), below(starts, t) - below(ends, t));
    heaviest = std::max(heaviest, weight);
    weighted.emplace_back(t, weight);
  }
  std::vector<Time> result;
  // Fewer than two layers at once means that nothing overlaps, and the result is empty. The plain
  // large_plan ends here, since its layers only touch.
  if (heaviest < 2) return result;
  // Keeps every boundary that reaches the greatest weight, in rising order because the set was
  // walked in order.
  for (const auto& [t, weight] : weighted) {
    if (weight == heaviest) result.push_back(t);
  }
  return result;
}

// Layers still start 3 s apart but now last 6 s, so each overlaps the next by 3 s. The last one
// runs from 5,997 s to 6,003 s, past the plan's 6,000 s, and boundaries at or after the plan's end
// are dropped by set_boundary_times.
PlaybackPlan overlapping_plan() {
  PlaybackPlan plan = large_plan();
  for (auto& l : plan.visual_layers.modify_all()) l.timeline_range.duration = Time{180, 30};
  return plan;
}

void BM_WarmupBoundaryTimes(benchmark::State& state) {
  const PlaybackPlan plan = overlapping_plan();
  const Time position{0, 1};
  // Both forms must give the same times in the same order before either is timed; otherwise the
  // ratio would compare different work. For this plan set_boundary_times gives 1,999 times, 3 s to
  // 5,997 s in steps of 3 s.
  if (warmup_boundary_times(plan, position) != set_boundary_times(plan, position)) {
    state.SkipWithError("the forms disagree");
    return;
  }
  // The anchor is set_boundary_times on the same plan and position, so a ratio below 1 means that
  // warmup_boundary_times is the faster.
  double anchor = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(set_boundary_times(plan, position));
    anchor = std::min(anchor, seconds_since(start) / 10);
  }
  double spent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(warmup_boundary_times(plan, position));
    spent += seconds_since(start);
  }
  record(state, spent, anchor);
}
BENCHMARK(BM_WarmupBoundaryTimes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace scene_bench
}  // namespace velmor::runtime
