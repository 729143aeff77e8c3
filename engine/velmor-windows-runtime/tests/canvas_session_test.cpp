/*
 * Checks a canvas preview session at two levels: worker functions called directly on a
 * DirectWorker, and public commands sent to a session running on its own threads. Most tests apply
 * a plan, change a control of the test doubles (a stall, a failure, a preparation hook), run one
 * command and compare what it left behind. The worker holds the plan, position, rate and audio
 * players, while the shared record, read under its lock, holds what the presenter works with:
 * clock, scheduled and in-flight frames, latest frame and playback state. The record's generation
 * rises when a frame is published, so tests compare it before and after a step.
 */
#include <velmor_runtime/canvas_session.hpp>

#include <limits>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include "support/test_canvas_source.hpp"
#include <velmor_graphics/canvas.hpp>

namespace velmor::runtime::canvas_session_test {
namespace {

using playback_contract::ErrorCode;
using playback_contract::MediaReference;
using playback_contract::PlaybackPlan;
using playback_contract::VideoLayer;
using std::chrono::milliseconds;
using testing::DirectWorker;
using testing::TestAudioControls;
using testing::TestSourceControls;
using testing::ThreadedSession;

// The defaults give a single visual layer "v" at revision 1. Tests that apply an edit pass or set
// a higher revision, so that the worker's stored revision tells which plan is in force.
PlaybackPlan plan_of(std::int64_t seconds, std::vector<std::string> ids = {"v"}, std::uint64_t revision = 1) {
  return testing::session_plan(seconds, ids, revision);
}

// ---- frame grid and presenter clock -----------------------------------------------------------

TEST(FrameIndex, FloorAndCeilOnTheThirtiethGrid) {
  struct Case {
    Time time;
    std::int64_t floor;
    std::int64_t ceil;
  };
  // A frame lasts 1/30 s, so 7/100 s is 2.1 frames and lies between indexes 2 and 3, while 2/60 s
  // is exactly frame 1 although the fraction is not reduced. Times on the grid must give the same
  // floor and ceiling, or a frame would be shown one step early or late.
  const Time fd{1, 30};
  for (const auto& c : {Case{{0, 1}, 0, 0}, Case{{1, 30}, 1, 1}, Case{{1, 60}, 0, 1}, Case{{1, 2}, 15, 15},
                        Case{{7, 100}, 2, 3}, Case{{2, 60}, 1, 1}, Case{{-1, 30}, -1, 0}, Case{{-1, 60}, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.time.numerator) + "/" + std::to_string(c.time.denominator));
    EXPECT_EQ(frame_index_floor(fd, c.time), c.floor);
    EXPECT_EQ(frame_index_ceil(fd, c.time), c.ceil);
  }
  // Multiplying 2^62 seconds by 30 frames leaves the 64-bit range, so both functions must return
  // an error instead of a wrapped index. One line pins the message, the other the code.
  EXPECT_EQ(frame_index_floor(fd, Time{std::int64_t{1} << 62, 1}).error().message, "Frame index overflow");
  EXPECT_EQ(frame_index_ceil(fd, Time{std::int64_t{1} << 62, 1}).error().code, ErrorCode::invalidArgument);
}

// The stored index is the last one counted as already presented, which is the ceiling of the
// position in frames minus one. Position 5/60 s is 2.5 frames, its ceiling is 3, so index 2 counts
// as done and 3 is the next to show. At position 0 that gives -1, leaving frame 0 still to come.
TEST(PresenterClock, PublishesTheIndexBeforeThePosition) {
  struct Case {
    Time position;
    std::int64_t last_index;
  };
  for (const auto& c : {Case{{0, 1}, -1}, Case{{2, 30}, 1}, Case{{5, 60}, 2}}) {
    DirectWorker w;
    w.worker->plan = plan_of(3);
    w.worker->position = c.position;
    w.worker->rate = 1.0F;
    ASSERT_TRUE(start_presenter_clock(*w.worker));
    auto guard = w.shared->record.lock();
    EXPECT_EQ((*guard)->stats->last_index, c.last_index);
    EXPECT_EQ((*guard)->clock.anchor_time, c.position);
    EXPECT_TRUE((*guard)->clock.anchor_instant.has_value());
  }
}

// The clock needs both a plan and a usable record. Either one missing gives the same
// worker-unavailable error, and in the first case the anchor instant must stay unset, so that the
// presenter does not run from a half-written clock.
TEST(PresenterClock, WithoutAPlanOrWithABrokenLockWritesNothing) {
  DirectWorker w;
  EXPECT_EQ(start_presenter_clock(*w.worker).error(), canvas_worker_unavailable_error());
  EXPECT_FALSE((*w.shared->record.lock())->clock.anchor_instant);

  w.worker->plan = plan_of(3);
  // An exception that unwinds through the guard marks the record as broken. A later lock then
  // fails, even though the plan is now present, because the data may have been left half changed.
  try {
    auto guard = w.shared->record.lock();
    throw std::runtime_error("fault while holding the record");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(start_presenter_clock(*w.worker).error(), canvas_worker_unavailable_error());
}

TEST(Snapshot, ExtrapolatesTheRunningPositionInTicksAndStopsAtTheEnd) {
  PlaybackSnapshot snapshot;
  snapshot.anchored_position = Time{10, 1};
  snapshot.rate = 2.0F;
  snapshot.running = true;
  snapshot.anchor_instant = Instant(std::chrono::seconds(100));
  snapshot.end_time = Time{60, 1};
  // 1.5 s at double rate adds 3 s to the anchored 10 s, giving 13 s, or 130,000,000 ticks of one
  // ten-millionth of a second.
  const auto later = snapshot.anchor_instant + milliseconds(1500);
  EXPECT_EQ(extrapolated_position(snapshot, later), (Time{130'000'000, 10'000'000}));
  // With the end at 12 s the computed 13 s lies past it, so the end time itself comes back, in its
  // own fraction and not converted to ticks.
  snapshot.end_time = Time{12, 1};
  EXPECT_EQ(extrapolated_position(snapshot, later), (Time{12, 1}));
}

// ---- presentation rules -----------------------------------------------------------------------

TEST(Presentation, DueFramesPublishOnlyTheNewestAndCountTheGap) {
  // Applying a plan first yields a real finished frame, which then stands in for every scheduled
  // entry, since the rules tested here depend on index and time and not on picture content. The
  // record stays locked for the whole test, and present_due_frames works on the record passed to
  // it.
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(3)));
  auto frame = latest_frame(*w.shared);
  ASSERT_TRUE(frame);
  auto guard = w.shared->record.lock();
  auto& record = **guard;
  const auto start_generation = record.generation;
  record.clock = PresenterClock{w.clock->now(), Time{0, 1}, Time{3, 1}, 1.0F};
  // A last index of -1 means nothing has been shown yet. The gap is counted from here: publishing
  // frame 2 next skips 0 and 1, hence two dropped.
  record.stats = PresentationStats{Time{0, 1}, -1, 0, 0, 0.0, 0, std::nullopt};
  for (std::int64_t i = 0; i < 3; ++i) record.scheduled.push_back(ScheduledFrame{frame, i, Time{i, 30}});
  record.scheduled.push_back(ScheduledFrame{frame, 3, Time{3, 30}});

  // A frame exactly at the target is due; the two older due ones are dropped unseen.
  present_due_frames(record, w.clock->now() + milliseconds(67) - std::chrono::microseconds(333));
  // The target is 66.667 ms after the anchor. Frames 0, 1 and 2 are due, the last at 2/30 s, while
  // frame 3 at 100 ms stays queued. One publication raises the generation once, however many
  // frames were due.
  EXPECT_EQ(record.generation, start_generation + 1);
  EXPECT_EQ(record.stats->last_index, 2);
  EXPECT_EQ(record.stats->dropped, 2U);
  EXPECT_EQ(record.scheduled.size(), 1U);

  // While a command waits, nothing is presented even when due.
  record.pending_commands->fetch_add(1);
  present_due_frames(record, w.clock->now() + std::chrono::seconds(1));
  EXPECT_EQ(record.scheduled.size(), 1U);
  record.pending_commands->fetch_sub(1);
  present_due_frames(record, w.clock->now() + std::chrono::seconds(1));
  EXPECT_TRUE(record.scheduled.empty());
}

TEST(Presentation, AFourthUnfinishedFrameDropsTheOldestInFlight) {
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(3)));
  auto& device = *w.worker->canvas->device;
  // The fence starts at 0 and each frame's completion record waits for 1, so none of the four
  // counts as finished until the test signals it. That makes the overflow of the in-flight list
  // repeatable.
  auto fence = device.CreateFence(0);
  ASSERT_TRUE(fence);
  // Frames whose GPU work waits for the fence to reach 1.
  std::vector<FrameHandle> frames;
  for (int i = 0; i < 4; ++i) {
    // The texture needs the shared flag because a shared handle is requested from it below, and
    // the frame block carries both.
    gpu::TextureDesc desc{8, 8, 1, 1, gpu::Format::B8G8R8A8_UNORM};
    desc.misc_flags = gpu::RESOURCE_MISC_SHARED;
    auto texture = device.CreateTexture2D(desc);
    ASSERT_TRUE(texture);
    auto handle = (*texture)->GetSharedHandle();
    ASSERT_TRUE(handle);
    auto block = FrameHandle::adopt(new graphics::FrameBlock(*texture, *handle, 8, 8));
    **block->completion().lock() = graphics::CompletionRecord({}, *fence, 1);
    frames.push_back(block);
    ASSERT_TRUE(submit_presenter_frame(*w.shared, block));
  }
  {
    // The limit works out at three: after four submissions the front is frames[1], so frames[0]
    // was pushed out and 1, 2 and 3 remain. The enclosing block gives the record back before it is
    // locked again further down.
    auto guard = w.shared->record.lock();
    ASSERT_EQ((*guard)->in_flight.size(), kInFlightLimit);
    EXPECT_EQ((*guard)->in_flight.front().get(), frames[1].get());
  }
  // The signal goes through the GPU context, so the fence value may arrive later than this call.
  // The loop waits until it reads 1, since presenting earlier could still find unfinished frames.
  ASSERT_EQ(device.GetImmediateContext().Signal(*fence, 1), com::S_OK);
  while ((*fence)->GetCompletedValue() < 1) std::this_thread::yield();
  auto guard = w.shared->record.lock();
  present_due_frames(**guard, w.clock->now());
  // With all three complete, one call empties the list and leaves the newest as the latest frame.
  // The older two are not kept for later display.
  EXPECT_TRUE((*guard)->in_flight.empty());
  EXPECT_EQ((*guard)->latest.get(), frames[3].get());
}

TEST(Presentation, APreviewSizeLimitShrinksTheLeasedFrame) {
  DirectWorker w;
  PlaybackPlan plan = plan_of(3);
  plan.render_size = {1920, 1080};
  w.worker->configuration.maximum_resolution = graphics::PreviewSizeLimit{1000, 1000};
  ASSERT_TRUE(apply_session_document(*w.worker, plan));
  const auto frame = latest_frame(*w.shared);
  ASSERT_TRUE(frame);
  // The frame keeps its shape inside 1000 by 1000. Width 1920 shrinks to 1000, and 1080 * 1000 /
  // 1920 = 562.5 is rounded up to 563. The packed size has the width in the low 32 bits and the
  // height in the high 32.
  EXPECT_EQ(frame->packed_size(), 1000U | (std::uint64_t{563} << 32U));
}

// ---- installation -----------------------------------------------------------------------------

TEST(Installation, WarmupTimesAreTheBusiestBoundaries) {
  PlaybackPlan plan = plan_of(15, {"a", "b"});
  plan.visual_layers.modify(0).timeline_range = {Time{0, 1}, Time{10, 1}};
  plan.visual_layers.modify(1).timeline_range = {Time{5, 1}, Time{10, 1}};
  EXPECT_EQ(warmup_boundary_times(plan, Time{0, 1}), (std::vector<Time>{{5, 1}, {10, 1}}));
  EXPECT_EQ(warmup_boundary_times(plan, Time{5, 1}), (std::vector<Time>{{10, 1}}));
  // Now b starts exactly where a ends. On either side of 10 s a single layer is active, the weight
  // stays at 1 and no warmup time results.
  plan.visual_layers.modify(1).timeline_range = {Time{10, 1}, Time{5, 1}};
  EXPECT_EQ(warmup_boundary_times(plan, Time{0, 1}), std::vector<Time>{});
}

// The boundaries weighed one layer at a time, as the rule reads, against the counted form.
TEST(Installation, WarmupTimesMatchCountingEveryLayerAtEveryBoundary) {
  const auto reference = [](const PlaybackPlan& plan, Time position) {
    // Ordering by value makes the set merge equal times with different denominators, such as 1/1
    // and 2/2, and lets the erase below find the position in whatever form it was stored.
    const auto before = [](Time a, Time b) { return compare_times(a, b) < 0; };
    std::set<Time, decltype(before)> times(before);
    std::vector<std::pair<Time, Time>> bounds;
    for (const auto& layer : plan.visual_layers) {
      if (layer.is_canvas) continue;
      const Time end = *playback_contract::time_range_end(layer.timeline_range);
      bounds.emplace_back(layer.timeline_range.start, end);
      times.insert(layer.timeline_range.start);
      times.insert(end);
    }
    times.erase(position);
    std::vector<std::pair<Time, std::size_t>> weighted;
    std::size_t heaviest = 0;
    for (const Time t : times) {
      if (t.numerator < 0 || !before(t, plan.duration)) continue;
      std::size_t a = 0;
      std::size_t b = 0;
      for (const auto& [start, end] : bounds) {
        // The first count treats a layer as [start, end) and so sees the side after t, the second
        // as (start, end] and sees the side before it. A reversed or empty range satisfies neither
        // test and adds no weight, yet its two ends remain candidate times.
        a += !before(t, start) && before(t, end) ? 1 : 0;
        b += before(start, t) && !before(end, t) ? 1 : 0;
      }
      // The maximum is taken over the boundaries that are left after removing the position and
      // those outside the plan. A heavier point that was excluded therefore does not stop lighter
      // ones from being chosen.
      heaviest = std::max({heaviest, a, b});
      weighted.emplace_back(t, std::max(a, b));
    }
    std::vector<Time> result;
    for (const auto& [t, w] : weighted)
      if (heaviest >= 2 && w == heaviest) result.push_back(t);
    return result;
  };
  // Overlapping, butting, reversed, empty and canvas layers on mixed denominators.
  std::uint64_t seed = 7;
  const auto next = [&](std::int64_t below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator that wraps at 2^64 repeat after short periods, so the result is
    // drawn from the upper 31 bits.
    return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(below));
  };
  for (int round = 0; round < 200; ++round) {
    PlaybackPlan plan = plan_of(12, {"a", "b", "c", "d", "e", "f"});
    for (auto& layer : plan.visual_layers.modify_all()) {
      const std::uint32_t denominator = next(2) == 0 ? 1 : 2;
      // Starts fall between 0 and 12.5 s: with denominator 2 the numerator runs from 0 to 25, with
      // denominator 1 it is halved to 0 to 12. Lengths have numerators from -2 to 6, which yields
      // the reversed and empty layers.
      layer.timeline_range = {Time{next(26) * static_cast<std::int64_t>(denominator) / 2, denominator},
                              Time{next(9) - 2, denominator}};
      layer.is_canvas = next(8) == 0;
    }
    const Time position{next(13), 1};
    SCOPED_TRACE(round);
    EXPECT_EQ(warmup_boundary_times(plan, position), reference(plan, position));
  }
}

TEST(Installation, KeepsAtMostSixWarmupFramesAndPresentsThePosition) {
  DirectWorker w;
  PlaybackPlan plan = plan_of(15, {"a", "b"});
  plan.visual_layers.modify(0).timeline_range = {Time{0, 1}, Time{10, 1}};
  plan.visual_layers.modify(1).timeline_range = {Time{5, 1}, Time{10, 1}};
  ASSERT_TRUE(apply_session_document(*w.worker, plan));
  std::vector<std::int64_t> cached;
  for (const auto& [index, frame] : w.worker->cached_frames) cached.push_back(index);
  // Three frames belong to the position at 0 s and three to the boundary at 5 s, which is index 5
  // * 30 = 150. The equally heavy boundary at 10 s would begin at index 300, but the six places
  // are taken.
  EXPECT_EQ(cached, (std::vector<std::int64_t>{0, 1, 2, 150, 151, 152}));
  EXPECT_EQ(w.shared->record.lock().value()->state, (PlaybackState{PlaybackState::Kind::paused, 1, std::nullopt}));
  // Warmup frames are cached without being published. A single generation step shows that the
  // frame at the position alone reached the presenter.
  EXPECT_EQ(w.generation(), 1U);
}

TEST(Installation, AShorterPlanMovesThePositionToTheLastFrameStart) {
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(3)));
  w.worker->position = Time{5, 2};
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(2, {"v"}, 2)));
  // A 2 s plan has 60 frames, so the last one starts at 59/30 s. The old position of 2.5 s lies
  // past the end and moves there, not to 2 s, where no frame starts.
  EXPECT_EQ(compare_times(w.worker->position, Time{59, 30}), 0);
  w.worker->position = Time{7, 10};  // off the grid, kept exactly
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(2, {"v"}, 3)));
  EXPECT_EQ(w.worker->position, (Time{7, 10}));
}

// The edit adds a layer that needs another decoder and an audio layer whose mixing fails. Since
// the document is applied as a whole, the decoder count must fall back to its earlier value and
// revision 1 must stay in force.
TEST(Installation, AFailingAudioStepStopsTheNewDecodersAndKeepsTheOldPlan) {
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(3)));
  const auto decoders = w.controls->live_decoders.load();
  PlaybackPlan next = plan_of(3, {"v", "w"}, 2);
  next.visual_layers.modify(1).timeline_range = {Time{1, 1}, Time{2, 1}};
  playback_contract::AudioLayer audio;
  audio.id = "a";
  audio.media_id = "m";
  audio.volume = 1.5;  // needs mixing
  audio.source_range = audio.timeline_range = {Time{0, 1}, Time{3, 1}};
  next.audio_layers.push_back(audio);
  w.audio->mix_failure = RuntimeError{"mix failed", std::nullopt, true, ErrorCode::failed};
  EXPECT_EQ(apply_session_document(*w.worker, next).error().message, "mix failed");
  EXPECT_EQ(w.worker->plan->revision, 1U);
  EXPECT_EQ(w.controls->live_decoders.load(), decoders);
}

// A 3 s plan with one audio layer "a" of medium "m" at volume 0.5, which `w` resolves to a file
// the platform player decodes.
PlaybackPlan plan_with_direct_audio(DirectWorker& w) {
  PlaybackPlan plan = plan_of(3);
  playback_contract::AudioLayer layer;
  layer.id = "a";
  layer.media_id = "m";
  layer.volume = 0.5;
  layer.source_range = layer.timeline_range = {Time{0, 1}, Time{3, 1}};
  plan.audio_layers = {layer};
  // The track is filed under the layer's medium and a default selection, the pair under which the
  // audio double is asked for it.
  w.audio->tracks[{"m", WireSelection{}}] = ResolvedAudioTrack{"/media/m.wav", 1, false};
  return plan;
}

TEST(AudioPlayers, DirectMixedAndPreparedPlayback) {
  DirectWorker w;
  PlaybackPlan plan = plan_with_direct_audio(w);
  const auto layer = plan.audio_layers[0];

  auto direct = build_audio_players(*w.worker->services.audio, plan, Time{0, 1});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 1U);
  // Order matters here: the file is resolved, loaded, then given its volume. A single layer at
  // volume 0.5 takes this direct path without mixing.
  EXPECT_THAT(w.audio->calls, ::testing::ElementsAre("resolve", "load /media/m.wav", "volume 0.5"));

  // No decoder for the codec: prepared audio; when that fails too, both texts and its code.
  w.audio->calls.clear();
  // This particular code marks a missing decoder and opens the way to prepared audio. The failure
  // stays set for the later call, where its text forms the first half of the joined message and
  // the preparation's error supplies the second half and the code.
  w.audio->load_failure = PlayerError{"no decoder", kTopologyCodecNotFound};
  auto fallback = build_audio_players(*w.worker->services.audio, plan, Time{0, 1});
  ASSERT_TRUE(fallback);
  EXPECT_THAT(w.audio->calls, ::testing::Contains("load prepared.wav"));
  w.audio->assess_failure = RuntimeError{"ffmpeg failed", std::nullopt, false, ErrorCode::unsupported};
  auto both = build_audio_players(*w.worker->services.audio, plan, Time{0, 1});
  EXPECT_EQ(both.error().message, "MFPlay: no decoder; FFmpeg: ffmpeg failed");
  EXPECT_EQ(both.error().code, ErrorCode::unsupported);

  // A second layer makes mixing necessary even though neither volume exceeds 1. The call list then
  // holds no resolve step, and one mixed file serves both layers. Its 10,000,000 ticks are one
  // second.
  plan.audio_layers.push_back(layer);
  plan.audio_layers.modify(plan.audio_layers.size() - 1).id = "b";
  w.audio->calls.clear();
  auto mixed = build_audio_players(*w.worker->services.audio, plan, Time{0, 1});
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0].prepared_length_ticks, 10'000'000U);
  EXPECT_THAT(w.audio->calls, ::testing::ElementsAre("mix", "load mixed.wav"));
}

TEST(AudioPlayers, AnEditThatLeavesTheAudioAloneKeepsThePlayersAlsoWhenItFails) {
  DirectWorker w;
  PlaybackPlan plan = plan_with_direct_audio(w);
  ASSERT_TRUE(apply_session_document(*w.worker, plan));
  ASSERT_EQ(w.worker->audio_players.size(), 1U);
  // The address identifies the player, but a new one could be allocated in the same place. The
  // call list is therefore checked too: it shows no resolve or load.
  const MediaPlayer* player = w.worker->audio_players[0].player.get();

  plan.revision = 2;
  plan.visual_layers.modify(0).opacity = 0.5;
  w.audio->calls.clear();
  ASSERT_TRUE(apply_session_document(*w.worker, plan));
  ASSERT_EQ(w.worker->audio_players.size(), 1U);
  EXPECT_EQ(w.worker->audio_players[0].player.get(), player);
  EXPECT_THAT(w.audio->calls, ::testing::ElementsAre("align", "reset scrub")) << "nothing resolved or loaded again";

  plan.revision = 3;
  plan.visual_layers.modify(0).opacity = 0.25;
  // The failure hits the align step, after the decision to keep the players. The edit has to be
  // undone without touching them, and revision 2 remains the current plan.
  w.audio->align_failure = RuntimeError{"align failed", std::nullopt, true, ErrorCode::failed};
  EXPECT_EQ(apply_session_document(*w.worker, plan).error().message, "align failed");
  w.audio->align_failure.reset();
  EXPECT_EQ(w.worker->plan->revision, 2U);
  ASSERT_EQ(w.worker->audio_players.size(), 1U);
  EXPECT_EQ(w.worker->audio_players[0].player.get(), player) << "a failed edit leaves the players in place";

  // Changed audio, or the same audio of a medium whose file changed: new players.
  plan.audio_layers.modify(0).volume = 0.25;
  w.audio->calls.clear();
  ASSERT_TRUE(apply_session_document(*w.worker, plan));
  EXPECT_THAT(w.audio->calls, ::testing::Contains("resolve"));
  plan.revision = 4;
  plan.media[0].uri = "/tmp/velmor-canvas-test-other.mp4";
  w.audio->calls.clear();
  ASSERT_TRUE(apply_session_document(*w.worker, plan));
  EXPECT_THAT(w.audio->calls, ::testing::Contains("resolve"));
  // This counts the players alive in the audio double. Two replacements have happened by now, so a
  // count of 1 means that each old player was released when its successor took over.
  EXPECT_EQ(w.audio->players.load(), 1) << "the replaced players are gone";
}

// A mixed window that never comes: every step that starts the players reports the wait's timeout
// as it is, and playback that meets it pauses every player.
TEST(AudioPlayers, AWindowTimeoutFailsSeekPlanAndResumeAndPausesPlayback) {
  DirectWorker w;
  PlaybackPlan plan = plan_with_direct_audio(w);
  ASSERT_TRUE(apply_session_document(*w.worker, plan));
  ASSERT_EQ(w.worker->audio_players.size(), 1U);
  const RuntimeError timeout{"Mixed preview window timed out", std::nullopt, true, ErrorCode::unavailable};
  // Message, code and retry flag are compared because a caller decides from them whether to try
  // again. A wrapped or replaced error would fail this check even if it still reported a timeout.
  const auto timed_out = [&](const auto& result) {
    return !result && result.error().message == timeout.message && result.error().code == timeout.code &&
           result.error().retryable;
  };
  w.audio->align_failure = timeout;
  // Each of the three commands aligns the players on its own path, so each has to pass the failure
  // on.
  EXPECT_TRUE(timed_out(seek_session(*w.worker, Time{1, 1})));
  EXPECT_TRUE(timed_out(start_playback(*w.worker)));
  plan.revision = 2;
  EXPECT_TRUE(timed_out(apply_session_document(*w.worker, plan)));

  w.audio->align_failure.reset();
  // Playback must be running before the failure is set again, so that the loop's own pass meets it
  // and not the command that starts it. Clearing the calls ties the later "pause" to that pass.
  ASSERT_TRUE(start_playback(*w.worker));
  ASSERT_GT(w.worker->rate, 0.0F);
  w.audio->calls.clear();
  w.audio->align_failure = timeout;
  w.pass();
  EXPECT_EQ(w.worker->rate, 0.0F);
  EXPECT_FALSE(w.worker->audio_players[0].playing);
  EXPECT_THAT(w.audio->calls, ::testing::Contains("pause"));
  const auto state = (*w.shared->record.lock())->state;
  EXPECT_EQ(state.kind, PlaybackState::Kind::failed);
  ASSERT_TRUE(state.failure);
  EXPECT_EQ(state.failure->message, timeout.message);
}

// ---- playback loop on the virtual clock -------------------------------------------------------

TEST(PlaybackLoop, KeepsSixFramesAtMostAndNoneFarAheadThenEndsOnce) {
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(1)));
  ASSERT_TRUE(start_playback(*w.worker));
  std::size_t ended = 0;
  // The bound of 800 passes ends the loop even if playback does not finish. In the normal case the
  // rate falls to 0 at the end of the plan and stops it sooner.
  for (int pass = 0; pass < 800 && w.worker->rate != 0.0F; ++pass) {
    w.pass();
    const Time now = current_playback_time(*w.worker);
    EXPECT_LE(w.worker->pending_presentations.size(), kPendingPresentationLimit);
    for (const auto& p : w.worker->pending_presentations) {
      // No pending frame may lie more than 0.2 s ahead of the playback time, which keeps little
      // work to throw away on a seek. The tiny addition absorbs rounding in the two divisions.
      EXPECT_LE(static_cast<double>(p.time.numerator) / p.time.denominator,
                static_cast<double>(now.numerator) / now.denominator + 0.2 + 1e-9);
    }
  }
  // Further passes after the end would reveal a second ended event. The events are drained
  // afterwards so that the count covers the whole run.
  for (int pass = 0; pass < 20; ++pass) w.pass();
  for (const auto& event : w.events->drain()) ended += std::holds_alternative<EndedEvent>(event) ? 1 : 0;
  EXPECT_EQ(ended, 1U);
  EXPECT_EQ(w.worker->rate, 0.0F);
  // The plan has 30 frames. Asking for at least 25 publications leaves room for a few dropped ones
  // while still proving that playback was mostly shown.
  EXPECT_GE(w.generation(), 25U);
}

TEST(Transport, RateRulesAndReplayAtTheEnd) {
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(3)));
  // NaN compares false with both limits, so a plain test for too small or too large would let it
  // through. The other values lie on either side of the allowed range.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.2F, 4.5F}) {
    EXPECT_EQ(set_rate(*w.worker, bad).error().message, "Invalid rate");
  }
  ASSERT_TRUE(set_rate(*w.worker, 4.0F));
  EXPECT_EQ(w.worker->rate, 4.0F);
  // A rate of 0 stops playback without replacing the remembered rate, so the next start runs at 4
  // again.
  ASSERT_TRUE(set_rate(*w.worker, 0.0F));
  ASSERT_TRUE(start_playback(*w.worker));
  EXPECT_EQ(w.worker->rate, 4.0F);
  ASSERT_TRUE(pause_playback(*w.worker));
  // A position at the end has no frame left to play, so starting is refused until a seek. The end
  // itself is also no seek target: valid times run from 0 up to but not including 3 s.
  w.worker->position = Time{3, 1};
  EXPECT_EQ(start_playback(*w.worker).error().message, "Seek before replaying ended plan");
  EXPECT_EQ(seek_session(*w.worker, Time{3, 1}).error().message, "Seek outside timeline");
  EXPECT_EQ(seek_session(*w.worker, Time{-1, 30}).error().message, "Seek outside timeline");
  ASSERT_TRUE(seek_session(*w.worker, Time{1, 1}));
  EXPECT_TRUE(start_playback(*w.worker));
}

TEST(Configuration, RefusalsAndRebuilds) {
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, plan_of(3)));
  PreviewConfiguration config;
  for (double frequency : {0.5, 121.0, std::numeric_limits<double>::quiet_NaN()}) {
    config.position_update_frequency = frequency;
    EXPECT_EQ(configure_preview(*w.worker, config).error().message, "Position frequency must be between 1 and 120 Hz");
  }
  // Each refused value is replaced by a valid one before the next is tried, so every error comes
  // from one field. 120 Hz is the upper limit and passes.
  config.position_update_frequency = 120.0;
  config.quality = PreviewQuality::performance;
  EXPECT_EQ(configure_preview(*w.worker, config).error().code, ErrorCode::unsupported);
  config.quality = PreviewQuality::balanced;
  config.maximum_resolution = graphics::PreviewSizeLimit{0, 720};
  EXPECT_EQ(configure_preview(*w.worker, config).error().message, "Preview maximum resolution must be within 1..8192");
  config.maximum_resolution = graphics::PreviewSizeLimit{32, 32};
  const auto before = w.generation();
  ASSERT_TRUE(configure_preview(*w.worker, config));
  EXPECT_EQ(w.generation(), before + 1);  // a first limit rebuilds the paused frame
  ASSERT_TRUE(configure_preview(*w.worker, config));
  EXPECT_EQ(w.generation(), before + 1);  // the same limit rebuilds nothing
  EXPECT_EQ(latest_frame(*w.shared)->width(), 32U);
}

// ---- the session on its threads ---------------------------------------------------------------

TEST(CanvasSessionThreads, DeviceLossNeedsRecoveryWhichResumesPausedAtTheSamePlace) {
  ThreadedSession s;
  auto events = s.session.subscribe();
  ASSERT_TRUE(events);
  ASSERT_TRUE(s.session.install_plan(plan_of(3)));
  ASSERT_TRUE(s.session.set_rate(2.0F));
  // Setting the rate starts playback, hence the pause. The seek that follows leaves 1 s as the
  // last place reached successfully.
  ASSERT_TRUE(s.session.pause());
  ASSERT_TRUE(s.session.seek(Time{1, 1}));
  // The hook loses the device while the frame for 2 s is being prepared, so the seek fails midway.
  // The expected HRESULT text is the value of this same DXGI error.
  s.controls->on_prepare = [](Canvas& canvas, Time) { canvas.device->inject_device_loss(com::DXGI_ERROR_DEVICE_HUNG); };
  auto lost = s.session.seek(Time{2, 1});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, ErrorCode::deviceLost);
  EXPECT_THAT(lost.error().detail.value_or(""), ::testing::HasSubstr("HRESULT=0x887A0006"));
  EXPECT_EQ(s.session.play().error().message, "Recover preview first");
  EXPECT_EQ(s.session.playback_state().kind, PlaybackState::Kind::failed);

  // The hook must go before recovery, which prepares a frame again and would otherwise lose the
  // new device as well.
  s.controls->on_prepare = nullptr;
  ASSERT_TRUE(s.session.recover());
  EXPECT_EQ(s.session.playback_state(), (PlaybackState{PlaybackState::Kind::paused, 1, std::nullopt}));
  auto snapshot = s.session.query_snapshot();
  ASSERT_TRUE(snapshot);
  // Recovery returns to 1 s and not to 2 s, because the failed seek did not move the position. The
  // rate of 2 also survives and applies on the next play.
  EXPECT_EQ(compare_times(snapshot->position, Time{1, 1}), 0);
  ASSERT_TRUE(s.session.play());
  EXPECT_EQ(s.session.query_snapshot()->rate, 2.0F);
  bool lifecycle = false;
  for (const auto& event : (*events)->drain()) lifecycle |= std::holds_alternative<LifecycleEvent>(event);
  EXPECT_TRUE(lifecycle);
}

TEST(CanvasSessionThreads, AStalledDecoderFailsTheSeekAfterThirtyVirtualSeconds) {
  ThreadedSession s;
  ASSERT_TRUE(s.session.install_plan(plan_of(3)));
  s.controls->stall = true;
  std::atomic<bool> done{false};
  // The seek blocks the test's thread, so another thread has to move the virtual clock past the
  // limit. Steps of 500 ms reach thirty seconds after sixty rounds, and the yield lets the
  // session's threads run between them.
  std::thread advancer([&] {
    while (!done) {
      s.clock->advance(milliseconds(500));
      std::this_thread::yield();
    }
  });
  auto seek = s.session.seek(Time{1, 1});
  done = true;
  advancer.join();
  EXPECT_EQ(seek.error(), canvas_worker_unavailable_error());

  // A seek stalled again when the session closes: close still returns.
  std::thread waiter([&] { (void)s.session.seek(Time{2, 1}); });
  while (s.controls->prepares.load() == 0 && s.session.query_snapshot()) std::this_thread::yield();
  // Nothing advances the clock any more, so the timeout cannot free the stalled seek. Close has to
  // end it by itself, and the waiter can be joined only if it does.
  s.session.close();
  waiter.join();
  EXPECT_EQ(s.controls->live_decoders.load(), 0U);
  EXPECT_EQ(s.session.play().error(), session_closed_error());
  EXPECT_EQ(s.session.playback_state().kind, PlaybackState::Kind::closed);
  EXPECT_FALSE(s.session.latest_frame());
}

TEST(CanvasSessionThreads, ThePresenterHoldsThePlaybackThreadModeOnlyWhilePresenting) {
  ThreadedSession s;
  ASSERT_TRUE(s.session.install_plan(plan_of(3)));
  // The clock moves while the session is paused, giving the presenter chances to run. It must not
  // take the thread mode merely because it woke up.
  for (int i = 0; i < 5; ++i) s.clock->advance(milliseconds(20));
  EXPECT_EQ(playback_thread_modes_held(), 0);
  ASSERT_TRUE(s.session.play());
  while (playback_thread_modes_held() == 0) std::this_thread::yield();
  // After the pause the presenter waits on the virtual clock, so the loop below advances time
  // until it notices that there is nothing to present and gives the mode back.
  ASSERT_TRUE(s.session.pause());
  while (playback_thread_modes_held() != 0) s.clock->advance(milliseconds(20));
  s.session.close();
  EXPECT_EQ(playback_thread_modes_held(), 0);
}

TEST(CanvasSessionThreads, StartupFailureAndCloseRules) {
  auto clock = std::make_shared<gpu::VirtualWaitClock>();
  // Two services are null and a startup failure text is given instead. Commands such as play then
  // return that text as a retryable error, while a snapshot can still be read and shows an
  // untouched session at time 0.
  CanvasSession session(CanvasSessionServices{clock, nullptr, nullptr, "Media Foundation failed"});
  auto play = session.play();
  EXPECT_EQ(play.error(), (RuntimeError{"Media Foundation failed", std::nullopt, true, ErrorCode::failed}));
  auto snapshot = session.query_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->position, (Time{0, 1}));
  EXPECT_EQ(snapshot->presented_video_frame_count, 0U);
  // The signal is fetched before closing and used afterwards, so it has to outlive the session's
  // threads. Its wait returns false, as no frame was published. The second close must have no
  // further effect.
  auto signal = session.frame_signal();
  session.close();
  session.close();
  EXPECT_FALSE(signal->wait_for_generation(0, milliseconds(1000)));
  EXPECT_EQ(session.query_snapshot().error(), session_closed_error());
}

}  // namespace
}  // namespace velmor::runtime::canvas_session_test
