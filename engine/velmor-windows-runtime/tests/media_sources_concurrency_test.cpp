// Skimming through the media canvas source on the session's threads: skims that arrive while the
// command thread is busy coalesce into one preparation of the newest time.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include "support/media_source_fixtures.hpp"
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_runtime/media_canvas_source.hpp>

namespace velmor::runtime {
namespace {

using testing::frame_ticks;

TEST(MediaSourceSkimming, TenSkimsBeforeTheWorkerRunsPrepareOnlyTheTenth) {
  auto log = std::make_shared<testing::DecodeLog>();
  CanvasSessionServices services;
  services.source = media_canvas_source({.open_decoders = testing::logged_software_decoders(log), .assessments = {}});
  CanvasSession session(services);
  PlaybackPlan plan = testing::movie_plan(testing::keyframed_movie(3), 3);
  plan.visual_layers = {testing::media_layer("video", 0)};
  plan.visual_layers.modify(0).timeline_range.duration = Time{3, 1};
  plan.visual_layers.modify(0).source_range.duration = Time{3, 1};
  ASSERT_TRUE(session.install_plan(plan));
  ASSERT_TRUE(session.begin_skimming(false));

  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    (void)session.send_command([&](auto&) -> Sampled<void> {
      held.store(true);
      gate.wait();
      return {};
    });
  });
  while (!held.load()) std::this_thread::yield();
  // Skims from several threads while the command thread is held; the last one stored wins.
  std::vector<std::thread> skimmers;
  for (std::int64_t frame = 40; frame < 49; ++frame) {
    skimmers.emplace_back([&session, frame] { EXPECT_TRUE(session.skim(Time{frame, 30})); });
  }
  for (auto& skimmer : skimmers) skimmer.join();
  ASSERT_TRUE(session.skim(Time{60, 30}));
  release.set_value();
  holder.join();
  ASSERT_TRUE(session.send_command([](auto&) -> Sampled<void> { return {}; }));  // after the drain

  EXPECT_EQ(log->count_of(frame_ticks(60)), 1U);
  for (std::int64_t frame = 40; frame < 49; ++frame) EXPECT_EQ(log->count_of(frame_ticks(frame)), 0U) << frame;
  EXPECT_EQ(compare_times(session.query_snapshot()->position, Time{60, 30}), 0);
  ASSERT_TRUE(session.end_skimming(Time{60, 30}));
}

}  // namespace
}  // namespace velmor::runtime
