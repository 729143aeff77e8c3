// Skimming: the skim state's tickets, the readiness test of a skimmed frame, and the skim,
// beginSkimming and endSkimming commands on a session's threads, on a virtual clock.

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_canvas_source.hpp"
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::canvas_skimming_test {
namespace {

using playback_contract::ErrorCode;
using std::chrono::milliseconds;
using testing::DirectWorker;
using testing::ThreadedSession;

// ---- tickets ----------------------------------------------------------------------------------

TEST(SkimTickets, GoStaleOnEveryGenerationChangeAndOnlyTheEndTimeSurvivesEnding) {
  // A ticket pairs a requested time with the generation it was taken in. Beginning and resetting
  // both raise that generation, so work started for an earlier skim can tell that its result is no
  // longer wanted, even when a new skim asks for the same time.
  SkimControl control;
  ASSERT_TRUE(begin_skim_state(control));
  ASSERT_EQ(store_skim_request(control, Time{1, 2}), true);
  const auto before_reset = take_skim_ticket(control);
  // The outer result tells whether the state could be read, the inner one whether a request was
  // pending. Both are checked before the ticket is used.
  ASSERT_TRUE(before_reset && *before_reset);
  EXPECT_TRUE(skim_ticket_is_current(control, **before_reset));
  reset_skim_state(control);
  ASSERT_TRUE(begin_skim_state(control));
  EXPECT_FALSE(skim_ticket_is_current(control, **before_reset)) << "the generation moved twice";

  ASSERT_EQ(store_skim_request(control, Time{1, 2}), true);
  const SkimTicket half = **take_skim_ticket(control);
  // 2/4 has the same value and generation as the end time 1/2 but different fields, so it does not
  // count as the end ticket. The ticket for 1/2 stays current, which lets a seek already under way
  // to the end time finish.
  const SkimTicket two_quarters{Time{2, 4}, half.generation};
  ASSERT_TRUE(mark_skim_ending(control, Time{1, 2}));
  EXPECT_TRUE(skim_ticket_is_current(control, half));
  EXPECT_FALSE(skim_ticket_is_current(control, two_quarters)) << "times compare field by field";
  const auto after_end = take_skim_ticket(control);
  EXPECT_TRUE(after_end && !*after_end) << "ending empties the pending request";
  EXPECT_EQ(store_skim_request(control, Time{1, 1}), false) << "no request while not skimming";
  reset_skim_state(control);
  EXPECT_FALSE(skim_ticket_is_current(control, half));

  // A reset of an idle record leaves it idle and still raises the generation.
  const auto generation = control.generation.load();
  reset_skim_state(control);
  EXPECT_EQ(control.generation.load(), generation + 1);
  EXPECT_FALSE(control.active.load());
}

// ---- readiness --------------------------------------------------------------------------------

TEST(SkimReadiness, GivesUpOnlyForANewerTargetAfterTheDecodersLimit) {
  struct Case {
    const char* name;
    std::optional<Time> newer;  // a later skim request while this one waits
    bool behind;
    milliseconds waited;
    bool expired;
  };
  // Neighbouring rows pin the limits. With a decoder behind a newer target inside the layer, such
  // as 3/2, waiting stops at 12 ms. For 5/2, where no layer holds the target, it stops at 20 ms.
  // Without a newer target, or with the decoders already there, even 500 ms does not end the wait.
  const Case cases[] = {
      {"own target, long after", std::nullopt, true, milliseconds(500), false},
      {"newer target, behind, 11 ms", Time{3, 2}, true, milliseconds(11), false},
      {"newer target, behind, 12 ms", Time{3, 2}, true, milliseconds(12), true},
      {"newer target, reached, long after", Time{3, 2}, false, milliseconds(500), false},
      {"no layer holds the target, 19 ms", Time{5, 2}, false, milliseconds(19), false},
      {"no layer holds the target, 20 ms", Time{5, 2}, false, milliseconds(20), true},
  };
  for (const auto& c : cases) {
    DirectWorker w;
    auto plan = testing::session_plan(3);
    // The layer holds [0, 2): 5/2 lies outside it.
    plan.visual_layers.modify(0).timeline_range = plan.visual_layers.modify(0).source_range = {Time{0, 1}, Time{2, 1}};
    ASSERT_TRUE(apply_session_document(*w.worker, plan));
    w.controls->decoders_behind = c.behind;
    // The shared pointer is copied out so that the skim state can be used without keeping the
    // record locked.
    auto skim = (*w.shared->record.lock())->skim;
    ASSERT_TRUE(begin_skim_state(*skim));
    ASSERT_EQ(store_skim_request(*skim, Time{1, 1}), true);
    // The ticket for 1 s is taken before the newer request is stored. The wait thus belongs to the
    // older target while the state already names the next one, as happens when the pointer moves
    // on during a seek.
    const SkimReadiness wait{skim, **take_skim_ticket(*skim), w.clock->now(), false};
    if (c.newer) {
      ASSERT_EQ(store_skim_request(*skim, *c.newer), true);
    }
    w.clock->advance(c.waited);
    EXPECT_EQ(video_readiness_expired(*w.worker, wait), c.expired) << c.name;
    // The check also passes the target on to the decoders or clears it, depending on the case. At
    // least one of the two counters must have moved.
    EXPECT_GT(w.controls->skim_targets_set.load() + w.controls->skim_targets_cleared.load(), 0U) << c.name;
  }

  // A ticket gone stale gives up at once; a result already shown keeps the request.
  DirectWorker w;
  ASSERT_TRUE(apply_session_document(*w.worker, testing::session_plan(3)));
  auto skim = (*w.shared->record.lock())->skim;
  ASSERT_TRUE(begin_skim_state(*skim));
  ASSERT_EQ(store_skim_request(*skim, Time{1, 1}), true);
  const SkimTicket ticket = **take_skim_ticket(*skim);
  ASSERT_EQ(store_skim_request(*skim, Time{2, 1}), true);
  w.controls->decoders_behind = true;
  w.clock->advance(milliseconds(50));
  // The wait began at the clock's zero point and a newer target is pending with the decoders
  // behind, which would normally end it. The last field says that a result is already shown, and
  // that alone keeps it going.
  EXPECT_FALSE(video_readiness_expired(*w.worker, SkimReadiness{skim, ticket, Instant(), true}));
  reset_skim_state(*skim);
  // No time has passed since this wait began. It ends because the reset raised the generation, not
  // because of a limit.
  EXPECT_TRUE(video_readiness_expired(*w.worker, SkimReadiness{skim, ticket, w.clock->now(), false}));
}

// ---- the commands on the session's threads ----------------------------------------------------

struct SkimmingSession : ThreadedSession {
  // Returns shared ownership, so a test can still inspect the state after the session has closed.
  std::shared_ptr<SkimControl> skim() const { return (*session.shared()->record.lock())->skim; }
  // Runs after every command queued before it, so a drain queued earlier has finished.
  void settle() {
    ASSERT_TRUE(session.send_command([](auto&) -> Sampled<void> { return {}; }));
  }
  Time position() const { return session.query_snapshot()->position; }
  std::uint64_t frames_published() const { return (*session.shared()->record.lock())->generation; }
  bool audio_heard(const std::string& call) const {
    // The session's threads add to the call list while the test reads it, so both sides need the
    // mutex.
    std::lock_guard lock(audio->mutex);
    return std::ranges::find(audio->calls, call) != audio->calls.end();
  }

  // Holds the command thread until the returned promise is set.
  std::thread hold_command_thread(std::promise<void>& release) {
    // The flag is shared with the queued command and tells the caller that the command thread has
    // really stopped at the gate. Only after that are later requests sure to pile up behind it.
    // The caller has to set the promise before joining the returned thread, since the command
    // would otherwise not finish.
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto gate = release.get_future().share();
    std::thread holder([this, gate, held] {
      (void)session.send_command([gate, held](auto&) -> Sampled<void> {
        held->store(true);
        gate.wait();
        return {};
      });
    });
    while (!held->load()) std::this_thread::yield();
    return holder;
  }
};

TEST(Skimming, SkimsBeforeTheCommandThreadRunsCoalesceIntoOneRoundForTheNewest) {
  SkimmingSession s;
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(3)));
  ASSERT_TRUE(s.session.begin_skimming(false));
  std::promise<void> release;
  // With the command thread held, both skims return at once and merely store their target. The
  // second replaces the first, so the single round after the release seeks to 2 s and scrub audio
  // for 1 s is not heard.
  auto holder = s.hold_command_thread(release);
  ASSERT_TRUE(s.session.skim(Time{1, 1}));
  ASSERT_TRUE(s.session.skim(Time{2, 1}));
  EXPECT_TRUE(s.skim()->worker_scheduled.load());
  release.set_value();
  holder.join();
  // Joining the holder proves only that the blocking command ended. Settling afterwards waits for
  // the drain queued behind it.
  s.settle();
  EXPECT_EQ(s.skim()->drain_rounds.load(), 1U);
  EXPECT_EQ(compare_times(s.position(), Time{2, 1}), 0);
  EXPECT_TRUE(s.audio_heard("scrub 2/1"));
  EXPECT_FALSE(s.audio_heard("scrub 1/1"));
  EXPECT_FALSE(s.skim()->worker_scheduled.load());
}

TEST(Skimming, ManySkimsDuringOneSeekRunExactlyOneFurtherRound) {
  SkimmingSession s;
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(3)));
  ASSERT_TRUE(s.session.skim(Time{1, 1}));  // begins silently first
  s.settle();
  ASSERT_EQ(s.skim()->drain_rounds.load(), 1U);
  EXPECT_TRUE(s.audio_heard("audible 0"));

  s.controls->stall = true;
  ASSERT_TRUE(s.session.skim(Time{3, 2}));
  while (s.skim()->drain_rounds.load() < 2) std::this_thread::yield();  // the seek waits on its decoder
  // Ten targets from 1.6 to 2.5 s arrive while the seek to 1.5 s is stalled. Each overwrites the
  // pending one, so a single third round remains, for 25/10.
  for (std::int64_t tenth = 16; tenth <= 25; ++tenth) ASSERT_TRUE(s.session.skim(Time{tenth, 10}));
  // The stall must be lifted before settling, because the settling command waits behind the
  // stalled seek.
  s.controls->stall = false;
  s.settle();
  EXPECT_EQ(s.skim()->drain_rounds.load(), 3U);
  EXPECT_EQ(compare_times(s.position(), Time{25, 10}), 0);
  EXPECT_FALSE(s.audio_heard("scrub 16/10"));
}

TEST(Skimming, PastTheEndShowsTheLastFrameAndBeforeTheStartTheFirst) {
  SkimmingSession s;
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(3)));
  ASSERT_TRUE(s.session.skim(Time{3, 1}));
  s.settle();
  // A 3 s plan has frames 0 to 89, so the last starts at 89/30 s. Unlike a seek, which refuses a
  // time outside the timeline, a skim is moved to the nearest frame.
  EXPECT_EQ(s.position(), (Time{89, 30}));
  EXPECT_EQ(s.session.playback_state(), (PlaybackState{PlaybackState::Kind::paused, 1, std::nullopt}));
  ASSERT_TRUE(s.session.skim(Time{7, 1}));
  // No settling comes between the skim to 7 s and this call. The end time has to win over the
  // request still pending, and -1 is moved to 0.
  ASSERT_TRUE(s.session.end_skimming(Time{-1, 1}));
  EXPECT_EQ(s.position(), (Time{0, 1}));
  EXPECT_EQ(s.session.playback_state().kind, PlaybackState::Kind::paused);
}

TEST(Skimming, EndingResumesTheRateSkimmingBeganWith) {
  SkimmingSession s;
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(6)));
  ASSERT_TRUE(s.session.set_rate(2.0F));
  ASSERT_TRUE(s.session.begin_skimming(true));
  EXPECT_EQ(s.session.query_snapshot()->rate, 0.0F);
  EXPECT_TRUE(s.audio_heard("audible 1"));
  // Taken after skimming has begun, so a higher value later can come only from the frame shown for
  // the end time.
  const auto generation = s.frames_published();
  ASSERT_TRUE(s.session.end_skimming(Time{3, 1}));
  EXPECT_GT(s.frames_published(), generation) << "the end frame is on screen";
  // Nothing is left in flight, which means the end frame was finished on the GPU before playback
  // went on.
  EXPECT_TRUE((*s.session.shared()->record.lock())->in_flight.empty());
  EXPECT_EQ(s.session.playback_state().kind, PlaybackState::Kind::playing);
  const auto snapshot = s.session.query_snapshot();
  EXPECT_EQ(snapshot->rate, 2.0F);
  EXPECT_EQ(compare_times(snapshot->position, Time{3, 1}), 0) << "the virtual clock has not moved";
  EXPECT_TRUE(s.audio_heard("stop scrub"));
  EXPECT_FALSE(s.skim()->active.load());
}

TEST(Skimming, InstallingAPlanDropsTheScrubAudio) {
  SkimmingSession s;
  // Checked before the plan is installed, so the reset seen afterwards is known to come from the
  // installation.
  EXPECT_FALSE(s.audio_heard("reset scrub"));
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(3)));
  EXPECT_TRUE(s.audio_heard("reset scrub"));
}

TEST(Skimming, EndingWithoutABeginSeeksAndStaysPausedThenSkipsTheShownTime) {
  SkimmingSession s;
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(3)));
  ASSERT_TRUE(s.session.end_skimming(Time{1, 1}));
  EXPECT_EQ(s.position(), (Time{1, 1}));
  // Skimming was not begun, so there is no earlier rate to resume and the session stays paused.
  EXPECT_EQ(s.session.playback_state().kind, PlaybackState::Kind::paused);
  EXPECT_TRUE(s.audio_heard("audible 0"));
  const auto prepares = s.controls->prepares.load();
  ASSERT_TRUE(s.session.end_skimming(Time{1, 1}));
  EXPECT_EQ(s.controls->prepares.load(), prepares) << "the shown frame is not sought again";
}

TEST(Skimming, ADecoderFailureFailsTheSessionAndEndsSkimming) {
  SkimmingSession s;
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(3)));
  s.controls->fail_decodes = 1;
  // The skim succeeds because it only stores the request. The decoder's error arises later on the
  // command thread and shows up in the playback state, with skimming ended and no drain left
  // scheduled.
  ASSERT_TRUE(s.session.skim(Time{1, 1}));
  s.settle();
  const auto state = s.session.playback_state();
  EXPECT_EQ(state.kind, PlaybackState::Kind::failed);
  EXPECT_EQ(state.failure->message, "decoder failed");
  EXPECT_FALSE(s.skim()->active.load());
  EXPECT_FALSE(s.skim()->worker_scheduled.load());
}

TEST(Skimming, AClosedSessionRefusesAndEndingStillResetsTheSkimState) {
  SkimmingSession s;
  ASSERT_TRUE(s.session.install_plan(testing::session_plan(3)));
  ASSERT_TRUE(s.session.begin_skimming(false));
  // Fetched before closing, so that the state can be read directly at the end. Ending reports the
  // closed session like the other commands, yet skimming must not be left marked as active.
  const auto skim = s.skim();
  s.session.close();
  EXPECT_EQ(s.session.skim(Time{1, 1}).error(), session_closed_error());
  EXPECT_EQ(s.session.begin_skimming(false).error(), session_closed_error());
  EXPECT_EQ(s.session.end_skimming(Time{1, 1}).error(), session_closed_error());
  EXPECT_FALSE(skim->active.load());
}

}  // namespace
}  // namespace velmor::runtime::canvas_skimming_test
