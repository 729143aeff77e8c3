// Close racing requests, queries and frame waiters, and skim bursts racing queries, interactive
// updates and close (run under ThreadSanitizer in CI).

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include "support/test_canvas_source.hpp"
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::ErrorCode;
using playback_contract::MediaReference;
using playback_contract::PlaybackPlan;

// Revision 1 is the number that the interactive calls in the skim test pass, so the two must
// change together.
PlaybackPlan small_plan() { return testing::session_plan(2, {"v"}, 1, {32, 18}); }

// A session on the steady clock with 16 × 9 test pictures.
struct SmallSession {
  // Declared before the session because the session's initialiser reads it; members are destroyed
  // in reverse order, so the session also goes first.
  std::shared_ptr<testing::TestSourceControls> controls = [] {
    auto made = std::make_shared<testing::TestSourceControls>();
    made->width = 16;
    made->height = 9;
    return made;
  }();
  CanvasSession session{
      CanvasSessionServices{nullptr, testing::make_test_canvas_source(controls), nullptr, std::nullopt}};
};

// Lets the threads go, closes the session after `spins` yields and checks what close leaves.
void close_during(SmallSession& small, std::atomic<bool>& go, std::vector<std::thread>& threads, int spins) {
  // The threads spin on this flag, so they start together once all of them exist.
  go = true;
  for (int spin = 0; spin < spins; ++spin) std::this_thread::yield();  // vary where close lands
  // Close comes before the joins on purpose: the threads are still calling in, and joining only
  // finishes if close lets every pending request and waiter return. The joins must also end before
  // the caller's locals go, as the threads hold references to them.
  small.session.close();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(small.session.playback_state().kind, PlaybackState::Kind::closed);
  EXPECT_EQ(small.controls->live_decoders.load(), 0U);
}

TEST(CanvasSessionConcurrency, CloseRacesRequestsQueriesAndWaiters) {
  for (int round = 0; round < 4; ++round) {
    SmallSession small;
    ASSERT_TRUE(small.session.install_plan(small_plan()));
    auto& session = small.session;
    auto signal = session.frame_signal();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Thread 0 plays, thread 1 seeks between 0 s and 1 s, and thread 2 pauses. The index is
    // captured by value because the loop changes it.
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        for (int n = 0; n < 20; ++n) {
          auto result = (i == 0) ? session.play() : (i == 1) ? session.seek(Time{n % 2, 1}) : session.pause();
          if (!result) {
            // Losing the race may only show as one of these codes; any other one fails the test.
            const auto code = result.error().code;
            // A play whose frames are still decoding gives up for a queued seek or pause.
            EXPECT_TRUE(code == ErrorCode::closed || code == ErrorCode::unavailable ||
                        code == ErrorCode::invalidArgument || code == ErrorCode::cancelled)
                << result.error().message;
          }
          (void)session.query_snapshot();
          (void)session.playback_state();
          (void)session.latest_frame();
        }
      });
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // Each wait passes on the last generation seen, and the first empty answer ends the loop, so
      // this thread cannot outlive close for long.
      std::uint64_t last = 0;
      while (auto generation = signal->wait_for_generation(last, std::chrono::milliseconds(50))) last = *generation;
    });
    // Rounds wait for 0, 2000, 4000 and 6000 yields, so the first close comes right after the
    // start.
    close_during(small, go, threads, round * 2000);
  }
}

TEST(CanvasSessionConcurrency, SkimBurstsRaceQueriesInteractiveUpdatesAndClose) {
  // Unlike the test above, cancelled is not accepted here: a skim overtaken by a newer one must
  // not report it.
  const auto accepted = [](const Sampled<void>& result) {
    if (result) return true;
    const auto code = result.error().code;
    return code == ErrorCode::closed || code == ErrorCode::unavailable || code == ErrorCode::invalidArgument;
  };
  for (int round = 0; round < 4; ++round) {
    SmallSession small;
    ASSERT_TRUE(small.session.install_plan(small_plan()));
    auto& session = small.session;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        for (std::int64_t n = 0; n < 200; ++n) {
          // Times jump by seven thirtieths and wrap at 60, so they stay below the two-second end:
          // for thread 0, n = 9 gives 63 % 60 = 3, or 3/30 s. The other thread is one frame ahead.
          const auto result = session.skim(Time{(n * 7 + i) % 60, 30});
          EXPECT_TRUE(accepted(result)) << result.error().message;
          // True for n = 49, 99, 149 and 199, so each thread ends its skimming four times, the
          // last time on its final step.
          if (n % 50 == 49) {
            EXPECT_TRUE(accepted(session.end_skimming(Time{n % 60, 30})));
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // Skims from the other threads may refuse the steps around the update, so their results are
      // dropped; only the update's error code is checked.
      for (int n = 0; n < 20; ++n) {
        (void)session.prepare_interactive_transform(1, Time{0, 1});
        (void)session.begin_interactive_transform("tok", 1, std::nullopt);
        InteractiveTransform transform;
        transform.layer_id = "v";
        // The scale grows from 1.00 to 1.19, so successive updates differ.
        transform.scale = 1.0 + n * 0.01;
        EXPECT_TRUE(accepted(session.update_interactive_transform("tok", {transform})));
        (void)session.end_interactive_transform("tok");
      }
    });
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // These results do not matter; the calls are there to read shared state while the other
      // threads change it.
      for (int n = 0; n < 400; ++n) {
        (void)session.query_snapshot();
        (void)session.playback_state();
        (void)session.latest_frame();
      }
    });
    close_during(small, go, threads, round * 3000);
  }
}

}  // namespace
}  // namespace velmor::runtime
