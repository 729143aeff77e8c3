/*
 * Proves that frames rendered offscreen are the frames a live canvas session would show, byte for
 * byte. The first tests use a synthetic source, the next ones decode a real clip with a title
 * above it, and the last send JSON requests through a session registry and compare the encoded
 * replies. Services come from TestServices, whose copies share one set of controls, so audio calls
 * made by any session or renderer in a test end up in one log. The live session serves as the
 * reference, so most tests render there or through a one-off renderer and then compare pixels.
 */
#include <velmor_windows/offscreen_renderer.hpp>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <support/layer_fixture.hpp>
#include <support/media_fixtures.hpp>
#include <support/plan_pieces.hpp>
#include <support/test_canvas_source.hpp>

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/session_registry.hpp>
#include <velmor_ffi/lib/session_request.hpp>
#include <velmor_ffi/lib/worker_canvas_session.hpp>
#include <velmor_media/media_services.hpp>
#include <velmor_media/native_assessment.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_runtime/media_canvas_source.hpp>

namespace velmor::render_windows::offscreen_renderer_test {
namespace {

using nlohmann::json;
using playback_contract::ErrorCode;
using playback_contract::ErrorDomain;
using playback_contract::PlaybackPlan;
using playback_contract::Time;
using testing::media_context;
using testing::time_json;

// Sessions over the runtime's test source: synthetic frames, a colour per source tick.
struct TestServices {
  // Shared by every set of services made below: each call builds a new source and a new audio
  // object, but over these same controls.
  std::shared_ptr<runtime::testing::TestSourceControls> controls =
      std::make_shared<runtime::testing::TestSourceControls>();
  std::shared_ptr<runtime::testing::TestAudioControls> audio = std::make_shared<runtime::testing::TestAudioControls>();
  runtime::CanvasSessionServices operator()() const {
    return runtime::CanvasSessionServices{.clock = nullptr,
                                          .source = runtime::testing::make_test_canvas_source(controls),
                                          .audio = runtime::testing::make_test_preview_audio(audio),
                                          .startup_failure = std::nullopt,
                                          .without_command_thread = false};
  }
};

// Two layers over 2 s at 64x36. The request tests use it as the reference for the one-layer plan
// of plan_json, so the second layer must not change the picture.
PlaybackPlan small_plan() { return runtime::testing::session_plan(2, {"v", "w"}, 1, {64, 36}); }

// The live session's frames of `plan` at `times`, seeked one after another.
std::vector<std::vector<std::uint8_t>> live_frames(const runtime::CanvasSessionServices& services,
                                                   const PlaybackPlan& plan, const std::vector<Time>& times) {
  runtime::CanvasSession live(services);
  // EXPECT and not ASSERT here and below, since GoogleTest's ASSERT macros return without a value
  // and need a void function.
  EXPECT_TRUE(live.install_plan(plan));
  std::vector<std::vector<std::uint8_t>> frames;
  for (const Time time : times) {
    EXPECT_TRUE(live.seek(time));
    auto frame = live.latest_frame();
    EXPECT_TRUE(frame);
    if (!frame) {
      // An empty frame keeps the list in step with times, so live[i] still belongs to times[i]
      // after a failure.
      frames.emplace_back();
      continue;
    }
    auto pixels = graphics::read_frame_rgba(*frame);
    EXPECT_TRUE(pixels);
    frames.push_back(pixels.value_or(std::vector<std::uint8_t>{}));
  }
  live.close();
  return frames;
}

const std::vector<Time> kShownTimes = {Time{0, 1}, Time{1, 2}, Time{1, 7}};  // 1/7 s is off the 1/30 grid

// The renderer's frames at kShownTimes, each checked against the live session's frame of `plan`:
// the requested time back, RGBA rows of the composed width, the same bytes.
std::vector<std::vector<std::uint8_t>> expect_live_frames(WindowsOffscreenRenderer& renderer,
                                                          const runtime::CanvasSessionServices& services,
                                                          const PlaybackPlan& plan) {
  // All reference frames are taken first and the live session is closed before the renderer draws
  // its first frame.
  const auto live = live_frames(services, plan, kShownTimes);
  // Four bytes a pixel with no padding: 64 wide gives 256 bytes, 1920 wide gives 7,680.
  const auto row = static_cast<std::uint64_t>(plan.render_size.width) * 4;
  std::vector<std::vector<std::uint8_t>> shown;
  for (std::size_t i = 0; i < kShownTimes.size(); ++i) {
    const Time time = kShownTimes[i];
    // The trace shows whole milliseconds, so 1/7 s appears as 142.
    SCOPED_TRACE(time.numerator * 1000 / time.denominator);
    auto frame = renderer.render_frame(time);
    EXPECT_TRUE(frame) << frame.error().message;
    // Leaves the list short, which is why a caller checks its size before indexing into it.
    if (!frame) return shown;
    // 1/7 s must come back as 1/7 and not as the nearby grid time 4/30.
    EXPECT_EQ(frame->actual_time, time);
    EXPECT_EQ(frame->pixel_format, "rgba8");
    EXPECT_EQ(frame->bytes_per_row, row);
    EXPECT_EQ(frame->pixels.size(), row * static_cast<std::uint64_t>(plan.render_size.height));
    EXPECT_EQ(frame->pixels, live[i]);
    // Moves the pixels out, so this has to stay after the comparisons above.
    shown.push_back(std::move(frame->pixels));
  }
  return shown;
}

// The null passed to create is the cancel flag: a renderer may be made without one. Renderer and
// live session each get their own source from services().
TEST(OffscreenRenderer, FramesEqualTheLiveSessionsAndKeepTheRequestedTime) {
  TestServices services;
  const auto plan = small_plan();
  auto renderer = WindowsOffscreenRenderer::create(plan, nullptr, media_context(), services());
  ASSERT_TRUE(renderer) << renderer.error().message;
  (void)expect_live_frames(**renderer, services(), plan);
  // Different source times give different pictures, so the comparison above means something.
  EXPECT_NE((*renderer)->render_frame(Time{0, 1})->pixels, (*renderer)->render_frame(Time{1, 1})->pixels);
}

TEST(OffscreenRenderer, FullHdFrameSize) {
  TestServices services;
  auto frame = render_frame_once(media_context(), runtime::testing::session_plan(1, {"v"}, 1, {1920, 1080}), Time{1, 3},
                                 services());
  ASSERT_TRUE(frame) << frame.error().message;
  // 1920 x 1080 x 4 bytes.
  EXPECT_EQ(frame->pixels.size(), 8'294'400U);
  EXPECT_EQ(frame->bytes_per_row, 7'680U);
  EXPECT_EQ(frame->width, 1920.0);
  EXPECT_EQ(frame->height, 1080.0);
}

TEST(OffscreenRenderer, AudioLayersChangeNothingAndStartNoAudioWork) {
  TestServices services;
  auto plan = small_plan();
  auto silent = render_frame_once(media_context(), plan, Time{1, 2}, services());
  // Added after the silent frame is taken, so the audio layer is the one difference between the
  // two renders.
  plan.audio_layers.push_back(testing::audio_layer());
  auto with_audio = render_frame_once(media_context(), plan, Time{1, 2}, services());
  ASSERT_TRUE(silent && with_audio);
  EXPECT_EQ(with_audio->pixels, silent->pixels);
  // The log belongs to the shared audio controls, so it is read under their mutex. It covers both
  // renders, and neither may have assessed, mixed or loaded anything.
  std::lock_guard lock(services.audio->mutex);
  for (const auto& call : services.audio->calls) {
    EXPECT_NE(call, "assess");
    EXPECT_NE(call, "mix");
    EXPECT_FALSE(call.starts_with("load")) << call;
  }
}

// The refusal comes from create, before any frame is asked for, and its details name the
// capability, so a caller can tell an undrawable plan from a failed render.
TEST(OffscreenRenderer, RefusesWhatTheCanvasCannotDraw) {
  TestServices services;
  auto plan = small_plan();
  plan.visual_layers.modify(0).blend_mode = playback_contract::SharedJson(json("multiply"));
  auto refused = WindowsOffscreenRenderer::create(plan, nullptr, media_context(), services());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::unsupported);
  EXPECT_EQ(refused.error().domain, ErrorDomain::playback);
  EXPECT_EQ(refused.error().platform_details,
            (std::map<std::string, std::string>{{"capability", "preview.blendMode"}, {"reason", "notImplemented"}}));
}

TEST(OffscreenRenderer, RaisedFlagRefusesTheFrameAndTheRendererStaysUsable) {
  TestServices services;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto renderer = WindowsOffscreenRenderer::create(small_plan(), cancel, media_context(), services());
  ASSERT_TRUE(renderer) << renderer.error().message;
  // Raised after the renderer exists, so the flag must be read when a frame is rendered and not
  // just once at creation. The refusal carries the same message as a superseded preroll.
  cancel->store(true);
  auto refused = (*renderer)->render_frame(Time{1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, runtime::preroll_superseded_error().message);
  EXPECT_EQ(refused.error().domain, ErrorDomain::playback);
  cancel->store(false);
  // Lowering the flag is enough; the same renderer draws the same time without being created
  // again.
  EXPECT_TRUE((*renderer)->render_frame(Time{1, 2}));
}

// ---- on real media ------------------------------------------------------------------------------

// The 1080p testsrc2 clip made by ffmpeg, full frame, with a title above it, over 2 s.
PlaybackPlan clip_with_title() {
  // Starts from a plan without layers and then sets the duration, media and layers itself.
  PlaybackPlan plan = runtime::testing::session_plan(0, {}, 1, {1920, 1080});
  plan.duration = Time{2, 1};
  plan.media = {playback_contract::MediaReference{
      "m",
      *playback_contract::file_url_from_local_path(ffmpeg::testing::media(ffmpeg::testing::Media::h264_10s).string()),
      false, std::nullopt, false}};
  auto video = runtime::testing::media_layer("v");
  // Source and timeline ranges are equal, so a time on the timeline reads the same time in the
  // clip.
  video.timeline_range = video.source_range = {Time{0, 1}, Time{2, 1}};
  auto title = runtime::testing::media_layer("t", 1);
  // The title draws text, so it must not refer to a media file.
  title.media_id.clear();
  title.timeline_range = title.source_range = {Time{0, 1}, Time{2, 1}};
  playback_contract::RenderText text;
  text.text = "Velmor";
  text.canvas = {1920, 1080};
  text.font_size = 96;
  text.color = "#FFFFFF";
  text.stroke_color = "#000000";
  text.stroke_width = 2;
  text.position_y = 0.3;
  title.text = std::move(text);
  // The title goes last, and the test that removes it with pop_back depends on that order.
  plan.visual_layers = {std::move(video), std::move(title)};
  return plan;
}

// The shipped media source decoding the file; the audio side logged.
runtime::CanvasSessionServices media_services(const TestServices& logged) {
  auto services = logged();
  // Only the source is replaced; the audio object still writes to the shared log of the given
  // TestServices.
  services.source = runtime::media_canvas_source();
  return services;
}

TEST(OffscreenRendererOnMedia, FramesOfAClipAndATitleEqualTheLiveSessionsAtTheRequestedTimes) {
  TestServices logged;
  auto plan = clip_with_title();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto renderer = WindowsOffscreenRenderer::create(plan, cancel, media_context(), media_services(logged));
  ASSERT_TRUE(renderer) << renderer.error().message;
  const auto shown = expect_live_frames(**renderer, media_services(logged), plan);
  // Must hold before shown[0] and shown[1] are read, since expect_live_frames stops at the first
  // failed frame.
  ASSERT_EQ(shown.size(), kShownTimes.size());
  EXPECT_EQ(shown[0].size(), 8'294'400U);  // 7,680 bytes a row
  EXPECT_NE(shown[0], shown[1]);           // the clip moves

  // A frame refused by the raised flag leaves the renderer as it was.
  cancel->store(true);
  auto refused = (*renderer)->render_frame(Time{1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, runtime::preroll_superseded_error().message);
  cancel->store(false);
  auto again = (*renderer)->render_frame(Time{1, 2});
  ASSERT_TRUE(again) << again.error().message;
  // 1/2 s is the second entry of kShownTimes, so this must be the picture drawn before the
  // refusal.
  EXPECT_EQ(again->pixels, shown[1]);

  // The title is drawn, and audio layers change nothing and start no audio work.
  auto untitled = plan;
  untitled.visual_layers.pop_back();
  // If the title were silently dropped from both the renderer and the live session, their frames
  // would still agree; this comparison would catch it.
  EXPECT_NE(render_frame_once(media_context(), untitled, Time{1, 2}, media_services(logged))->pixels, shown[1]);
  plan.audio_layers.push_back(testing::audio_layer());
  // The live session and the earlier renders wrote to the same log; after this it holds only what
  // the render with the audio layer causes.
  logged.audio->calls.clear();
  auto with_audio = render_frame_once(media_context(), plan, Time{1, 2}, media_services(logged));
  ASSERT_TRUE(with_audio) << with_audio.error().message;
  EXPECT_EQ(with_audio->pixels, shown[1]);
  std::lock_guard lock(logged.audio->mutex);
  for (const auto& call : logged.audio->calls) {
    EXPECT_NE(call, "assess");
    EXPECT_FALSE(call.starts_with("load")) << call;
  }
}

// The renderer's decoders read ahead after each frame; consecutive frames (as an export asks for
// them), a step back and a jump past the read-ahead still give the live session's exact pictures.
TEST(OffscreenRendererOnMedia, FramesReadAheadEqualTheLiveSessionsExactSeeks) {
  TestServices logged;
  auto plan = clip_with_title();
  std::vector<Time> times;
  // Frames 0 to 11 in order, then back to 3, then forward over 36 frames to 40, and 41 to read on
  // after the jump.
  for (std::int64_t k = 0; k < 12; ++k) times.push_back(Time{k, 30});
  times.push_back(Time{3, 30});
  times.push_back(Time{40, 30});
  times.push_back(Time{41, 30});
  // The live session seeks to each time, which makes its pictures the exact ones to compare with.
  const auto live = live_frames(media_services(logged), plan, times);
  ASSERT_EQ(live.size(), times.size());
  auto renderer = WindowsOffscreenRenderer::create(plan, std::make_shared<std::atomic<bool>>(false), media_context(),
                                                   media_services(logged));
  ASSERT_TRUE(renderer) << renderer.error().message;
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(times[i].numerator);
    auto frame = (*renderer)->render_frame(times[i]);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_TRUE(frame->pixels == live[i]);
  }
  // Neighbouring frames of the clip differ, so a renderer that returned the previous frame would
  // fail the loop above.
  EXPECT_NE(live[0], live[1]);
}

// Renderers without a source of their own read the media through the engine session's
// assessments: one assessment of the clip serves every frame.
TEST(OffscreenRendererOnMedia, FramesReadTheMediaThroughTheSessionsAssessments) {
  auto assessed = std::make_shared<std::atomic<int>>(0);
  auto registry = media::new_backend_assessment_registry(
      [assessed](const std::filesystem::path& path, const media::InterruptionCheck& check) {
        // Counts the call and then runs the real assessment, so the renders below get true track
        // data.
        ++*assessed;
        return media::assess_native_tracks(path, check);
      },
      4);
  const auto context = std::make_shared<ffi::SharedMediaContext>(
      ffi::SharedMediaContext{media::create_media_services(std::move(registry))});
  TestServices logged;
  auto services = logged();
  // Without a source in the services, the renderer has to read the clip through the media services
  // of the context.
  services.source = nullptr;
  const auto plan = clip_with_title();
  // Both one-off renders share only the context and the services, so an assessment can be reused
  // between them just by way of the context's registry.
  const auto first = render_frame_once(context, plan, Time{1, 2}, services);
  const auto second = render_frame_once(context, plan, Time{1, 1}, services);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->pixels, second->pixels);
  // Two would mean that each render assessed the clip again; zero would mean that the counted
  // backend was bypassed.
  EXPECT_EQ(assessed->load(), 1);
}

// ---- through the session requests --------------------------------------------------------------

json plan_json(long long seconds, int width = 64, int height = 36) {
  // One layer with equal source and timeline ranges. The frames come from the synthetic test
  // source, so the clip URI needs no file behind it.
  json layer = {{"id", "v"},
                {"mediaId", "m"},
                {"sourceRange", {{"start", time_json(0)}, {"duration", time_json(seconds)}}},
                {"timelineRange", {{"start", time_json(0)}, {"duration", time_json(seconds)}}},
                {"lane", 0},
                {"opacity", 1},
                {"trackSelection", {{"kind", "default"}}}};
  return {{"revision", "1"},
          {"duration", time_json(seconds)},
          {"renderSize", {{"width", width}, {"height", height}}},
          {"frameDuration", time_json(1, 30)},
          {"media", json::array({{{"id", "m"}, {"uri", "file:///clip.mp4"}}})},
          {"visualLayers", json::array({layer})},
          {"audioLayers", json::array()}};
}

// A registry with one session, driven by JSON as a client would drive it. The order of the members
// matters: the registry's factories call canvas through this, and id is made by the registry, so
// canvas comes first and id last.
class RenderRequestsTest : public ::testing::Test {
 protected:
  TestServices canvas;
  ffi::SessionRegistry registry{[this](const media::AssessmentRegistryRef& assessments) {
                                  return std::make_unique<ffi::WorkerCanvasSession>(canvas(), assessments);
                                },
                                [this] {
                                  auto services = ffi::default_session_services();
                                  // Exports draw from the same canvas services as the live
                                  // session, so a frame asked for by request can be compared with
                                  // one rendered directly.
                                  services.exports = windows_export_pipeline([this] { return canvas(); });
                                  return services;
                                }};
  std::uint64_t id = registry.create();

  json ask(json request) const {
    request["contractVersion"] = 1;
    char* reply = ffi::session_request(registry, id, request.dump().c_str());
    // Parsing copies what it needs, so the reply can be freed right after; it has to go back
    // through free_reply.
    json parsed = json::parse(reply);
    ffi::free_reply(reply);
    return parsed;
  }
  // Ends the session while the registry and the canvas its factories use still exist.
  ~RenderRequestsTest() override { registry.destroy(id); }
};

TEST_F(RenderRequestsTest, EvaluateAcceptsOrNamesOneIssue) {
  const json limitations = {"sdrBGRA8", "mixedAudioGroups", "executionTimeResources"};
  json request = {{"plan", plan_json(2)}, {"destination", "file:///tmp/velmor-render-request-new.mp4"}};
  EXPECT_EQ(ask({{"method", "renderEvaluate"}, {"request", request}})["value"],
            (json{{"accepted", true}, {"issues", json::array()}, {"limitations", limitations}}));
  request["video"] = nullptr;
  request["container"] = "mov";
  const json refused = ask({{"method", "renderEvaluate"}, {"request", request}})["value"];
  EXPECT_EQ(refused["accepted"], false);
  // ASSERT, because the next lines index the first issue, and reading past the end of a const JSON
  // array is undefined.
  ASSERT_EQ(refused["issues"].size(), 1U);
  EXPECT_EQ(refused["issues"][0]["message"], "render.container.mov is not implemented on Windows");
  EXPECT_EQ(refused["issues"][0]["domain"], "render");
  EXPECT_EQ(refused["limitations"], limitations);
}

TEST_F(RenderRequestsTest, PrepareKeepsOneRendererPerPlanAndFrameSwapsToBgra) {
  const json first = ask({{"method", "renderPrepare"}, {"plan", plan_json(2)}});
  const json again = ask({{"method", "renderPrepare"}, {"plan", plan_json(2)}});
  ASSERT_TRUE(first.contains("value")) << first.dump();
  const std::string prefix = "windows-render-" + std::to_string(id) + "-";
  EXPECT_TRUE(first["value"]["id"].get<std::string>().starts_with(prefix)) << first.dump();
  // The whole reply is equal, id included: preparing an equal plan again returns the renderer
  // already held.
  EXPECT_EQ(again, first);
  // A duration of 3 s instead of 2 makes this a different plan, so it gets a renderer with a new
  // id.
  const json other = ask({{"method", "renderPrepare"}, {"plan", plan_json(3)}});
  EXPECT_NE(other["value"]["id"], first["value"]["id"]);

  // A frame of another plan renders once and leaves the prepared one in place.
  const json once = ask({{"method", "renderFrame"}, {"plan", plan_json(2)}, {"time", time_json(1, 2)}});
  ASSERT_TRUE(once.contains("value")) << once.dump();
  // Still the id of the 3 s plan, so the one-off frame did not take the prepared renderer's place.
  EXPECT_EQ(ask({{"method", "renderPrepare"}, {"plan", plan_json(3)}}), other);

  auto expected = render_frame_once(media_context(), small_plan(), Time{1, 2}, canvas());
  ASSERT_TRUE(expected);
  EXPECT_EQ(once["value"]["pixelFormat"], "bgra8888");
  EXPECT_EQ(once["value"]["bytesPerRow"], 256);
  EXPECT_EQ(once["value"]["actualTime"], time_json(1, 2));
  const json prepared = ask({{"method", "renderFrame"}, {"plan", plan_json(3)}, {"time", time_json(1, 2)}});
  // At 1/2 s both plans show the same source time, so the prepared renderer and the one-off must
  // return the same data although their durations differ.
  EXPECT_EQ(prepared["value"]["data"], once["value"]["data"]);
  // The renderer gives RGBA and the reply BGRA, so the expected pixels go through the same swap
  // and base64 step.
  EXPECT_EQ(once["value"]["data"], ffi::rgba_to_bgra_base64(expected->pixels));
}

// Frame replies are megabytes: each one's text is whole, whichever reply's memory it reuses.
TEST_F(RenderRequestsTest, FullHdFrameRepliesOneAfterAnother) {
  const json plan = plan_json(2, 1920, 1080);
  // Two times with different pictures, so text left over from the first reply would show in the
  // second.
  for (const Time time : {Time{1, 2}, Time{1, 1}}) {
    const json reply =
        ask({{"method", "renderFrame"}, {"plan", plan}, {"time", time_json(time.numerator, time.denominator)}});
    ASSERT_TRUE(reply.contains("value")) << reply.dump().substr(0, 200);
    auto expected =
        render_frame_once(media_context(), runtime::testing::session_plan(2, {"v"}, 1, {1920, 1080}), time, canvas());
    ASSERT_TRUE(expected);
    EXPECT_EQ(reply["value"]["bytesPerRow"], 7'680);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print about 11 million base64
    // characters for each side.
    EXPECT_TRUE(reply["value"]["data"] == ffi::rgba_to_bgra_base64(expected->pixels));
  }
}

}  // namespace
}  // namespace velmor::render_windows::offscreen_renderer_test
