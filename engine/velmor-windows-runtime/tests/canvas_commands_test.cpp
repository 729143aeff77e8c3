// Interactive transforms on the paused frame, and the offscreen renderer's private session driven
// as export drives it: install, one exact seek per frame, the latest frame read back as RGBA.

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include "support/test_canvas_source.hpp"
#include <velmor_graphics/canvas.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::canvas_commands_test {
namespace {

using playback_contract::ErrorCode;
using playback_contract::SharedJson;
using testing::DirectWorker;
using testing::ThreadedSession;

// The worker gives this one text whether it is playing, the revision is stale, the time is out of
// range, the plan has no visual layers or another token is active, so the tests compare the whole
// string.
constexpr const char* kInvalidTime = "Interactive editing requires a valid time in the current paused revision";

// x and scale are always written, so moved("v1") asks for x 0 at scale 1; the remaining fields
// keep their defaults.
InteractiveTransform moved(std::string layer, double x = 0.0, double scale = 1.0) {
  InteractiveTransform transform;
  transform.layer_id = std::move(layer);
  transform.x = x;
  transform.scale = scale;
  return transform;
}

// An empty vector stands both for no published frame and for a failed readback. The tests
// therefore pair an equality check with one that expects different pixels.
std::vector<std::uint8_t> latest_pixels(const CanvasSharedState& shared) {
  auto frame = latest_frame(shared);
  return frame ? graphics::read_frame_rgba(*frame).value_or(std::vector<std::uint8_t>()) : std::vector<std::uint8_t>();
}

// One layer "v1" whose brightness goes through the effect cache.
PlaybackPlan interactive_plan(std::uint64_t revision = 1) {
  // The plan lasts three seconds, which the time limits in the prepare cases rely on.
  auto plan = testing::session_plan(3, {"v1"}, revision);
  plan.visual_layers.modify(0).automation = SharedJson(testing::Json::array({testing::constant("brightness", 0.1)}));
  return plan;
}

// ---- interactive transforms -------------------------------------------------------------------

TEST(InteractiveTransforms, UpdatesRecomposeThePreparedSourcesWithoutDecoding) {
  // DirectWorker lets the test call the worker functions itself and look into the worker's state
  // between calls, which a threaded session does not offer.
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, interactive_plan()));
  ASSERT_TRUE(prepare_interactive_frame(*w.worker, 1, Time{0, 1}));
  const auto prepares = w.controls->prepares.load();
  // No time is passed here, so begin works at the position that prepare has just used, and the
  // prepare counter must stand still.
  ASSERT_TRUE(begin_interactive_transform(*w.worker, "tok", 1, std::nullopt));
  EXPECT_EQ(w.controls->prepares.load(), prepares) << "begin reuses the frame prepared at the position";

  auto& state = *w.worker->interactive;
  // The cache is borrowed anew on each call and only the picture's address comes back, so no
  // borrow is held while an update runs. An equal address later means the processed picture was
  // not replaced.
  const auto processed = [&] { return (*state.sources[0].effect_cache->borrow())->processed.picture.get(); };
  const auto* cached = processed();
  ASSERT_NE(cached, nullptr);
  // The counters, pixels and generation are read after begin, so the differences below belong to
  // the two updates alone.
  const auto decodes = w.controls->decodes.load();
  const auto paused = latest_pixels(*w.shared);
  const auto generation = w.generation();
  ASSERT_TRUE(update_interactive_transform(*w.worker, "tok", std::vector{moved("v1", 0.25)}));
  ASSERT_TRUE(update_interactive_transform(*w.worker, "tok", std::vector{moved("v1", 0.5)}));
  EXPECT_EQ(w.generation(), generation + 2) << "each update is published";
  EXPECT_NE(latest_pixels(*w.shared), paused) << "the live transform moved the layer";
  EXPECT_EQ(w.controls->decodes.load(), decodes);
  EXPECT_EQ(w.controls->prepares.load(), prepares);
  EXPECT_EQ(processed(), cached) << "the effect cache is reused";

  // Ending goes back to prepared and refreshes the paused frame from the plan.
  ASSERT_TRUE(end_interactive_transform(*w.worker, "tok"));
  // The interactive state itself must survive the end, with just its token cleared; dropping it
  // would make this dereference invalid.
  EXPECT_FALSE(w.worker->interactive->token);
  // The moves lived only in the interactive state, never in the plan, so composing from the plan
  // brings back the exact paused pixels.
  EXPECT_EQ(latest_pixels(*w.shared), paused);
}

TEST(InteractiveTransforms, RefusedUpdatesLeaveTheActiveStateAndTheFrame) {
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, interactive_plan()));
  ASSERT_TRUE(prepare_interactive_frame(*w.worker, 1, Time{0, 1}));
  ASSERT_TRUE(begin_interactive_transform(*w.worker, "tok", 1, std::nullopt));
  const auto generation = w.generation();
  struct Case {
    const char* name;
    std::vector<InteractiveTransform> transforms;
    const char* message;
  };
  // Each list breaks one rule: 1'000'001 is one past the limit for x, and in the last list the
  // first entry is valid alone, so the whole list has to be checked before any of it is applied.
  const Case cases[] = {
      {"scale 0", {moved("v1", 0.0, 0.0)}, "Invalid interactive transform"},
      {"x beyond a million", {moved("v1", 1'000'001.0)}, "Invalid interactive transform"},
      {"unknown layer", {moved("nope")}, "Unknown or duplicate interactive layer"},
      {"layer twice", {moved("v1"), moved("v1", 0.1)}, "Unknown or duplicate interactive layer"},
  };
  // The same token is used for every case. If one refusal had ended the transform, the next case
  // would answer with the stale message instead of its own.
  for (const auto& c : cases) {
    auto refused = update_interactive_transform(*w.worker, "tok", c.transforms);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().code, ErrorCode::invalidArgument) << c.name;
  }
  // An empty list has no transform to object to, so this refusal can only come from the token.
  EXPECT_EQ(update_interactive_transform(*w.worker, "other", {}).error().message, "Stale interactive frame");
  EXPECT_EQ(w.generation(), generation) << "nothing refused is composed";

  // Ending with an unknown token succeeds and does nothing, so a late end from an earlier gesture
  // cannot stop the current one.
  ASSERT_TRUE(end_interactive_transform(*w.worker, "other"));
  EXPECT_EQ(w.worker->interactive->token, "tok") << "another token ends nothing";
  // Revision and position are still valid here; the active "tok" alone makes this begin fail. The
  // empty token gets its own message even now, so it is checked before the active one.
  EXPECT_EQ(begin_interactive_transform(*w.worker, "second", 1, std::nullopt).error().message, kInvalidTime);
  EXPECT_EQ(begin_interactive_transform(*w.worker, "", 1, std::nullopt).error().message, "Missing transform token");

  // Installing another revision makes the token stale, although no one has ended the transform.
  ASSERT_TRUE(apply_session_document(*w.worker, interactive_plan(2)));
  EXPECT_EQ(update_interactive_transform(*w.worker, "tok", {}).error().message, "Stale interactive frame");
}

TEST(InteractiveTransforms, PrepareNeedsAPausedValidTimeInTheCurrentRevision) {
  // The defaults let a row name just the condition it breaks.
  struct Case {
    const char* name;
    std::uint64_t revision;
    Time time;
    bool playing = false;
    bool no_layers = false;
  };
  // Valid times run from 0 up to, but not including, 3 s: 3/1 is refused, as are 7/2 (3.5 s) and
  // -1/30. The playing and no-layers rows use a valid 1/1, so only their flag can cause the
  // refusal.
  const Case cases[] = {
      {"playing", 1, Time{1, 1}, true},   {"stale revision", 2, Time{1, 1}},
      {"at the end", 1, Time{3, 1}},      {"after the end", 1, Time{7, 2}},
      {"negative time", 1, Time{-1, 30}}, {"no visual layers", 1, Time{1, 1}, false, true},
  };
  for (const auto& c : cases) {
    // A fresh worker per case keeps playback or a cleared layer list from leaking into the next
    // one.
    DirectWorker w;
    auto plan = interactive_plan();
    if (c.no_layers) plan.visual_layers.clear();
    ASSERT_TRUE(apply_session_document(*w.worker, plan)) << c.name;
    if (c.playing) {
      ASSERT_TRUE(start_playback(*w.worker)) << c.name;
    }
    const auto refused = prepare_interactive_frame(*w.worker, c.revision, c.time);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, kInvalidTime) << c.name;
  }

  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, interactive_plan()));
  ASSERT_TRUE(prepare_interactive_frame(*w.worker, 1, Time{1, 1}));
  const auto prepares = w.controls->prepares.load();
  ASSERT_TRUE(prepare_interactive_frame(*w.worker, 1, Time{1, 1}));
  EXPECT_EQ(w.controls->prepares.load(), prepares) << "same revision and time: no work";
  // The plan has a single layer, so moving to a new time costs exactly one more source
  // preparation.
  ASSERT_TRUE(prepare_interactive_frame(*w.worker, 1, Time{2, 1}));
  EXPECT_EQ(w.controls->prepares.load(), prepares + 1);
  ASSERT_TRUE(seek_session(*w.worker, Time{1, 2}));
  EXPECT_FALSE(w.worker->interactive) << "a seek drops the prepared frame";
}

// The same sequence through the session's own calls, judged by their results alone. Ending still
// succeeds after revision 2 has made the token stale, and after close even a valid revision and
// time get the closed error.
TEST(InteractiveTransforms, TheSessionRunsThemOnItsCommandThread) {
  ThreadedSession s;
  ASSERT_TRUE(s.session.install_plan(interactive_plan()));
  ASSERT_TRUE(s.session.prepare_interactive_transform(1, Time{0, 1}));
  ASSERT_TRUE(s.session.begin_interactive_transform("tok", 1, std::nullopt));
  ASSERT_TRUE(s.session.update_interactive_transform("tok", {moved("v1", 0.25)}));
  ASSERT_TRUE(s.session.install_plan(interactive_plan(2)));
  EXPECT_EQ(s.session.update_interactive_transform("tok", {moved("v1")}).error().message, "Stale interactive frame");
  EXPECT_TRUE(s.session.end_interactive_transform("tok"));
  s.session.close();
  EXPECT_EQ(s.session.prepare_interactive_transform(2, Time{0, 1}).error(), session_closed_error());
}

// ---- the offscreen renderer's commands --------------------------------------------------------

// What export does per frame: seek exactly, take the latest frame, read it back.
Sampled<std::vector<std::uint8_t>> render_at(CanvasSession& session, Time time,
                                             const std::shared_ptr<std::atomic<bool>>& cancel) {
  // A failed seek returns its error unchanged and skips the readback, because the latest frame
  // could still be one from an earlier seek.
  if (auto sought = renderer_seek(session, time, cancel); !sought) return std::unexpected(std::move(sought.error()));
  auto frame = session.latest_frame();
  if (!frame) return std::unexpected(playback_contract::runtime_error("No composed frame"));
  auto pixels = graphics::read_frame_rgba(*frame);
  // Readback reports a Windows error, which is mapped here so that callers see a single error
  // type.
  if (!pixels) return std::unexpected(playback_contract::runtime_error_from_windows(pixels.error()));
  return std::move(*pixels);
}

TEST(OffscreenRenderer, FramesEqualTheLiveSessionsByteForByte) {
  ThreadedSession live;
  ThreadedSession renderer;
  auto plan = testing::session_plan(2, {"a", "b"});
  // At half opacity the upper layer is blended, so the comparison covers mixing two layers and not
  // just copying one.
  plan.visual_layers.modify(1).opacity = 0.5;
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(live.session.install_plan(plan));
  ASSERT_TRUE(renderer_install_plan(renderer.session, plan, cancel));
  std::vector<std::vector<std::uint8_t>> frames;
  // Thirty steps of 1/15 s run from 0 to 29/15, about 1.93 s, and so stay inside the two-second
  // plan. Frame 15 lies at exactly 1 s.
  for (std::int64_t k = 0; k < 30; ++k) {
    const Time t{k, 15};
    ASSERT_TRUE(live.session.seek(t));
    auto rendered = render_at(renderer.session, t, cancel);
    ASSERT_TRUE(rendered) << k << ": " << rendered.error().message;
    EXPECT_EQ(*rendered, latest_pixels(*live.session.shared())) << "frame " << k;
    // The pixels are moved out only after the comparison, since the moved-from vector no longer
    // holds them.
    frames.push_back(std::move(*rendered));
  }
  EXPECT_NE(frames[0], frames[15]) << "the frames change over time";
}

TEST(OffscreenRenderer, CancelClosedAndAMissingCommandThread) {
  ThreadedSession s;
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The seek itself refuses without a plan, so render_at never gets as far as its own
  // missing-frame error.
  EXPECT_EQ(render_at(s.session, Time{0, 1}, cancel).error().message, "No plan");
  EXPECT_FALSE(s.session.latest_frame()) << "export answers \"No composed frame\" here";
  ASSERT_TRUE(renderer_install_plan(s.session, testing::session_plan(2), cancel));

  // Raised before the seek, and after decoding (at source preparation): the frame stays.
  const auto generation = (*s.session.shared()->record.lock())->generation;
  cancel->store(true);
  EXPECT_EQ(renderer_seek(s.session, Time{1, 1}, cancel).error(), preroll_superseded_error());
  cancel->store(false);
  // The hook raises the flag while the seek is already preparing a source, so the seek passes a
  // check made at its start and must look again before it publishes. The captured pointer keeps
  // the flag alive for as long as the hook is set.
  s.controls->on_prepare = [cancel](Canvas&, Time) { cancel->store(true); };
  EXPECT_EQ(renderer_seek(s.session, Time{1, 1}, cancel).error(), preroll_superseded_error());
  EXPECT_EQ((*s.session.shared()->record.lock())->generation, generation);
  // With the hook gone, the refused install below can only be due to the flag raised by the test.
  s.controls->on_prepare = nullptr;
  cancel->store(true);
  EXPECT_EQ(renderer_install_plan(s.session, testing::session_plan(2), cancel).error(), preroll_superseded_error());

  // The flag stays raised from here on, so these checks also show that the closed and unavailable
  // errors win over cancellation.
  s.session.close();
  EXPECT_EQ(renderer_seek(s.session, Time{1, 1}, cancel).error(), session_closed_error());
  EXPECT_EQ(renderer_install_plan(s.session, testing::session_plan(2), cancel).error(), session_closed_error());

  CanvasSessionServices services;
  // Without a command thread nothing could carry out a request, so each call has to answer with an
  // error and not wait.
  services.without_command_thread = true;
  CanvasSession orphan(services);
  EXPECT_EQ(renderer_install_plan(orphan, testing::session_plan(2), cancel).error(), canvas_worker_unavailable_error());
  EXPECT_EQ(renderer_seek(orphan, Time{1, 1}, cancel).error(), canvas_worker_unavailable_error());
  EXPECT_EQ(orphan.query_snapshot().error(), canvas_worker_unavailable_error());
}

}  // namespace
}  // namespace velmor::runtime::canvas_commands_test
