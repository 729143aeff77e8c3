// "renderFrame" requests on a prepared 1080p renderer against `render_frame` on a renderer of the
// same plan (what the request adds: the BGRA swap, Base64 and JSON of 8 MB a frame); and the
// export request check of a 2,000-layer plan against the two plan checks it starts with.

#include <cstdlib>

#include <benchmark/benchmark.h>
#include <support/layer_fixture.hpp>
#include <support/test_canvas_source.hpp>

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/session_registry.hpp>
#include <velmor_ffi/lib/session_request.hpp>
#include <velmor_ffi/lib/worker_canvas_session.hpp>
#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_runtime/scene.hpp>
#include <velmor_windows/export_validation.hpp>
#include <velmor_windows/offscreen_renderer.hpp>

namespace velmor::render_windows {
namespace render_bench {
namespace {

using nlohmann::json;
using playback_contract::Time;

// Builds new source and audio controls on every call, so two sessions share no test state. It is
// called directly for one renderer and also passed as a factory to the export pipeline. The source
// size equals the plan's render size.
runtime::CanvasSessionServices test_services() {
  auto controls = std::make_shared<runtime::testing::TestSourceControls>();
  controls->width = 1920;
  controls->height = 1080;
  return runtime::CanvasSessionServices{
      .clock = nullptr,
      .source = runtime::testing::make_test_canvas_source(controls),
      .audio = runtime::testing::make_test_preview_audio(std::make_shared<runtime::testing::TestAudioControls>()),
      .startup_failure = std::nullopt,
      .without_command_thread = false};
}

// The numerator travels as a decimal string and the denominator as a number: time_json(1, 30)
// gives "1" and 30.
json time_json(long long numerator, unsigned denominator = 1) {
  return {{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}

// 10 s at 1080p: one video layer and a text layer above it.
json plan_json() {
  json video = {{"id", "v"},
                {"mediaId", "m"},
                {"sourceRange", {{"start", time_json(0)}, {"duration", time_json(10)}}},
                {"timelineRange", {{"start", time_json(0)}, {"duration", time_json(10)}}},
                {"lane", 0},
                {"opacity", 1},
                {"trackSelection", {{"kind", "default"}}}};
  // Starts as a copy of the video layer, so it keeps the same ranges, opacity and track selection;
  // what differs is set below.
  json text = video;
  text["id"] = "t";
  text["lane"] = 1;
  text["mediaId"] = "";
  text["text"] = {{"text", "Velmor"},      {"canvas", {{"width", 1920}, {"height", 1080}}},
                  {"fontSize", 96},        {"color", "#FFFFFF"},
                  {"positionY", 0.3},      {"strokeColor", "#000000"},
                  {"strokeWidth", 2},      {"padding", 8},
                  {"bottomAligned", false}};
  // The lists are spelled with json::array because a bare empty brace pair would become null
  // instead of an empty array.
  return {{"revision", "1"},
          {"duration", time_json(10)},
          {"renderSize", {{"width", 1920}, {"height", 1080}}},
          {"frameDuration", time_json(1, 30)},
          {"media", json::array({{{"id", "m"}, {"uri", "file:///clip.mp4"}}})},
          {"visualLayers", json::array({video, text})},
          {"audioLayers", json::array()}};
}

// Wraps at 300 frames, the plan's 10 s at 30 frames a second: index 299 gives 299/30 s and index
// 300 starts again at 0, so the time stays inside the plan.
Time frame_time(std::int64_t index) { return Time{index % 300, 30}; }

void BM_RenderFrameRequests(benchmark::State& state) {
  // The first factory makes the canvas session; the second keeps the default services but swaps in
  // an export pipeline that runs on the test services.
  ffi::SessionRegistry registry(
      [](const media::AssessmentRegistryRef& assessments) {
        return std::make_unique<ffi::WorkerCanvasSession>(test_services(), assessments);
      },
      [] {
        auto services = ffi::default_session_services();
        services.exports = windows_export_pipeline(test_services);
        return services;
      });
  const auto id = registry.create();
  const json plan = plan_json();
  auto ask = [&](json request) {
    request["contractVersion"] = 1;
    char* reply = ffi::session_request(registry, id, request.dump().c_str());
    // Looking at the prefix avoids parsing the reply, whose 8,294,400 pixel bytes take 11,059,200
    // characters in Base64. The view points into the reply, so the answer must be worked out
    // before the reply is freed.
    const bool ok = reply != nullptr && std::string_view(reply).starts_with("{\"value\"");
    ffi::free_reply(reply);
    return ok;
  };
  // No return is needed here: after SkipWithError the loop below runs no iteration, and control
  // still reaches the destroy call.
  if (!ask({{"method", "renderPrepare"}, {"plan", plan}})) state.SkipWithError("renderPrepare failed");
  std::int64_t index = 0;
  for (auto _ : state) {
    const Time t = frame_time(index++);
    // The whole plan goes along with each request, so copying, dumping and reading it is part of
    // the measured time.
    if (!ask({{"method", "renderFrame"}, {"plan", plan}, {"time", time_json(t.numerator, t.denominator)}})) {
      state.SkipWithError("renderFrame failed");
      // SkipWithError does not end a loop that is already running, so the break is required; a
      // return would skip the destroy call.
      break;
    }
  }
  registry.destroy(id);
}
BENCHMARK(BM_RenderFrameRequests)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderFrameCalls(benchmark::State& state) {
  auto plan = playback_contract::deserialize_playback_plan(plan_json());
  if (!plan) return state.SkipWithError(plan.error().message.c_str());
  // The renderer is created once before the loop, so the timing covers rendering alone, as the
  // prepare request does for the other benchmark.
  auto renderer = WindowsOffscreenRenderer::create(*plan, nullptr, nullptr, test_services());
  if (!renderer) return state.SkipWithError(renderer.error().message.c_str());
  std::int64_t index = 0;
  for (auto _ : state) {
    auto frame = (*renderer)->render_frame(frame_time(index++));
    if (!frame) {
      state.SkipWithError(frame.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->pixels.data());
  }
}
// The fixed 300 iterations make one full pass over the plan, with the same frame times as the
// request benchmark.
BENCHMARK(BM_RenderFrameCalls)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 one-second media layers one after another, on one lane, exported whole.
ffi::ExportRequest large_request() {
  ffi::ExportRequest request;
  auto& plan = request.plan;
  plan = runtime::testing::session_plan(2000, {}, 1, {1920, 1080});
  for (int i = 0; i < 2000; ++i) {
    auto layer = runtime::testing::media_layer("layer-" + std::to_string(i));
    // Layer i covers the second from i to i + 1, so the last one, 1999, ends at 2,000 s. Each
    // shows the first second of its source.
    layer.timeline_range = {Time{i, 1}, Time{1, 1}};
    layer.source_range = {Time{0, 1}, Time{1, 1}};
    plan.visual_layers.push_back(std::move(layer));
  }
  request.destination = "/tmp/velmor-render-bench-never-written.mp4";
  request.video = ffi::VideoOutput{};
  return request;
}

void BM_ValidateExportRequest(benchmark::State& state) {
  const auto request = large_request();
  // A refused request would stop at the first broken rule and time only a short path, so the
  // request must pass once before the loop.
  if (auto refused = validate_export_request(request)) return state.SkipWithError(refused->message.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(validate_export_request(request));
}
BENCHMARK(BM_ValidateExportRequest)->Unit(benchmark::kMicrosecond);

void BM_PlanChecks(benchmark::State& state) {
  const auto request = large_request();
  // Uses an equal request, so subtracting this time from BM_ValidateExportRequest leaves roughly
  // what the export's own rules cost.
  for (auto _ : state) {
    benchmark::DoNotOptimize(playback_contract::validated_plan_copy(request.plan));
    benchmark::DoNotOptimize(runtime::validate_canvas_plan(request.plan));
  }
}
// With no fixed iteration count the library picks one long enough for a steady result.
BENCHMARK(BM_PlanChecks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace render_bench
}  // namespace velmor::render_windows
