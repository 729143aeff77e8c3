// Long playback on the virtual clock: frames counted, not timed.

#include <deque>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include "support/test_canvas_source.hpp"
#include <velmor_gpu/band_pool.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::canvas_session_soak_test {
namespace {

using playback_contract::MediaReference;
using playback_contract::PlaybackPlan;
using std::chrono::milliseconds;

// Layers are named v0, v1 and so on, and the size is that of the canvas.
PlaybackPlan plan_of(std::int64_t seconds, double width, double height, std::size_t layers) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < layers; ++i) ids.push_back("v" + std::to_string(i));
  return testing::session_plan(seconds, ids, 1, {width, height});
}

// Packs the first three bytes and leaves out the fourth: 1, 2, 3 become 0x030201. This is enough
// to notice that a held frame has been drawn over.
std::uint32_t first_pixel(const FrameHandle& frame) {
  const auto pixels = frame->texture()->pixels();
  return static_cast<std::uint32_t>(pixels[0]) | (static_cast<std::uint32_t>(pixels[1]) << 8U) |
         (static_cast<std::uint32_t>(pixels[2]) << 16U);
}

TEST(CanvasSessionSoak, TenMinutesAtThirtyFramesWithALeaseConsumer) {
  gpu::set_band_threads(1);  // 320 × 180 frames gain nothing from bands
  testing::DirectWorker d;
  d.controls->width = 320;
  d.controls->height = 180;
  ASSERT_TRUE(apply_session_document(*d.worker, plan_of(600, 320, 180, 1)));
  ASSERT_TRUE(start_playback(*d.worker));

  // The consumer takes a lease on the newest frame every pass and holds the last two, checking
  // that no held frame is drawn over.
  std::deque<std::pair<FrameHandle, std::uint32_t>> leases;
  std::set<gpu::SharedHandle> handles;
  std::size_t rewritten = 0;
  std::size_t largest_pool = 0;
  // Playback sets the rate to zero at the end of the plan, which is what ends the loop.
  while (d.worker->rate != 0.0F) {
    // Two passes of about 16.67 ms make one frame at thirty a second, so many passes bring nothing
    // new.
    d.pass(std::chrono::nanoseconds(16'666'667));
    // Comparing addresses is sound because the last lease is still held, so a new frame cannot
    // reuse its address.
    if (auto frame = latest_frame(*d.shared); frame && (leases.empty() || leases.back().first.get() != frame.get())) {
      handles.insert(frame->shared_handle());
      // The pixel has to be read before the handle is moved into the queue.
      const auto pixel = first_pixel(frame);
      leases.emplace_back(std::move(frame), pixel);
    }
    for (const auto& [frame, pixel] : leases) rewritten += first_pixel(frame) != pixel ? 1 : 0;
    // Dropped after the check, so the oldest of three leases is compared once more before it goes.
    if (leases.size() > 2) leases.pop_front();
    largest_pool = std::max(largest_pool, d.worker->canvas->frame_pool.size());
    ASSERT_NE(d.shared->record.lock().value()->state.kind, PlaybackState::Kind::failed);
  }
  // Ten minutes at thirty a second are 18,000 frames; ten may be missing.
  EXPECT_GE(d.generation(), 17'990U);
  EXPECT_LE(largest_pool, graphics::kFramePoolLimit);
  EXPECT_EQ(rewritten, 0U);

  // Leases, worker and shared state can each keep textures alive, so all three go before the
  // handles are tried. Then no handle may open any more, even on a new device.
  leases.clear();
  d.worker.reset();
  d.shared.reset();
  auto device = gpu::D3D11CreateDevice(nullptr);
  ASSERT_TRUE(device);
  for (const auto handle : handles) EXPECT_FALSE((*device)->OpenSharedResource(handle)) << handle;
}

TEST(CanvasSessionSoak, TenCrossDissolvesAt1080pInstallAndPlayWithTwoLeasesHeld) {
  testing::DirectWorker d;
  // Twenty layers in overlapping pairs: ten boundaries of weight two.
  PlaybackPlan plan = plan_of(21, 1920, 1080, 20);
  for (std::size_t i = 0; i < 20; ++i) {
    const auto start = static_cast<std::int64_t>(i);
    // Layer i covers i to i + 2 seconds, so layer 0 (0 to 2) overlaps layer 1 (1 to 3), and layer
    // 19 ends with the plan at 21.
    plan.visual_layers.modify(i).timeline_range = {Time{start, 1}, Time{2, 1}};
  }
  auto installed = apply_session_document(*d.worker, plan);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_LE(d.worker->cached_frames.size(), kPendingPresentationLimit);
  // This lease is held to the end of the test, as is the second, so playback has to go on with two
  // frames it cannot reuse.
  const FrameHandle first = latest_frame(*d.shared);
  ASSERT_TRUE(start_playback(*d.worker));
  FrameHandle second;
  // Sixty passes of 10 ms are 0.6 s, about 18 frames at thirty a second, well above the ten
  // required below.
  for (int pass = 0; pass < 60; ++pass) {
    d.pass(milliseconds(10));
    if (!second && latest_frame(*d.shared).get() != first.get()) second = latest_frame(*d.shared);
    ASSERT_NE(d.shared->record.lock().value()->state.kind, PlaybackState::Kind::failed);
  }
  EXPECT_TRUE(second);
  EXPECT_GT(d.generation(), 10U);
}

}  // namespace
}  // namespace velmor::runtime::canvas_session_soak_test
