// Close racing requests, queries and frame waiters (run under ThreadSanitizer in CI).

#include <gtest/gtest.h>

#include <thread>
#include <vector>
#include <velmor_runtime/canvas_session.hpp>

#include "support/layer_fixture.hpp"
#include "support/test_canvas_source.hpp"

namespace velmor::runtime {
namespace {

using playback_contract::ErrorCode;
using playback_contract::MediaReference;
using playback_contract::PlaybackPlan;

PlaybackPlan small_plan() { return testing::session_plan(2, {"v"}, 1, {32, 18}); }

TEST(CanvasSessionConcurrency, CloseRacesRequestsQueriesAndWaiters) {
  for (int round = 0; round < 4; ++round) {
    auto controls = std::make_shared<testing::TestSourceControls>();
    controls->width = 16;
    controls->height = 9;
    CanvasSession session(
        CanvasSessionServices{nullptr, testing::make_test_canvas_source(controls), nullptr, std::nullopt});
    ASSERT_TRUE(session.install_plan(small_plan()));
    auto signal = session.frame_signal();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        for (int n = 0; n < 20; ++n) {
          auto result = (i == 0) ? session.play() : (i == 1) ? session.seek(Time{n % 2, 1}) : session.pause();
          if (!result) {
            const auto code = result.error().code;
            EXPECT_TRUE(code == ErrorCode::closed || code == ErrorCode::unavailable ||
                        code == ErrorCode::invalidArgument)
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
      std::uint64_t last = 0;
      while (auto generation = signal->wait_for_generation(last, std::chrono::milliseconds(50))) last = *generation;
    });
    go = true;
    for (int spin = 0; spin < round * 2000; ++spin) std::this_thread::yield();  // vary where close lands
    session.close();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(session.playback_state().kind, PlaybackState::Kind::closed);
    EXPECT_EQ(controls->live_decoders.load(), 0U);
  }
}

}  // namespace
}  // namespace velmor::runtime
