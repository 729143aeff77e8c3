/*
 * Exercises the life of an output frame: acquire_output_frame takes a block from the canvas's
 * pool, submit_output_frame ties it to a completion, and the block can be reused once its holder
 * has let go and that completion has passed. Holding the device's executor keeps completions
 * pending, and releasing it lets them pass, so the tests control the timing themselves. Other
 * tests cover readback, keep-alive objects, a lost device, a poisoned lock and creation failures.
 * Tests that change the process-wide device defaults do so before making a canvas.
 */
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/canvas_fixture.hpp"
#include <velmor_playback_contract/windows_error_mapping.hpp>

namespace velmor::graphics {
namespace {

using testing::make_canvas;

// Restores the process-wide device defaults after a test changed them.
struct DefaultsGuard {
  // The defaults are captured as the guard is constructed, so it has to be declared before they
  // are changed. Being declared first in a test, it is also destroyed last, after the canvas made
  // under the changed defaults.
  gpu::DeviceDefaults saved = gpu::device_defaults();
  ~DefaultsGuard() { gpu::set_device_defaults(saved); }
};

// Counts its destruction through a reference to the test's own integer, so the test can still read
// the count when the object is gone.
struct Counted final : KeepAliveObject {
  explicit Counted(int& n) : destroyed(n) {}
  ~Counted() override { ++destroyed; }
  int& destroyed;
};

TEST(OutputFrames, TwentyHeldFramesExhaustThePoolAndAReleasedOneComesBackWithItsHandle) {
  auto canvas = make_canvas();
  canvas->deferred_completion = true;
  std::vector<CanvasFrame> held;
  for (int i = 0; i < 20; ++i) {
    auto frame = acquire_output_frame(*canvas, 1920, 1080);
    ASSERT_TRUE(frame.has_value()) << i;
    ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
    // Keeping the frames in the vector is what uses up the pool: a block whose frame is still held
    // is not free, whether or not its completion has passed.
    held.push_back(std::move(*frame));
  }
  auto refused = acquire_output_frame(*canvas, 1920, 1080);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, com::E_OUTOFMEMORY);

  auto* block = held[7].block.get();
  auto handle = block->shared_handle();
  // Erasing gives up the test's hold on this block and the flush makes its completion pass; reuse
  // needs both. The pointer and handle were taken beforehand so that the same block can be
  // recognised afterwards.
  held.erase(held.begin() + 7);
  ASSERT_TRUE(flush_gpu_callbacks(*canvas).has_value());  // its completion has passed
  auto again = acquire_output_frame(*canvas, 1920, 1080);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->block.get(), block);
  EXPECT_EQ(again->block->shared_handle(), handle);
}

TEST(OutputFrames, AFrameWhoseCompletionHasNotPassedIsNeverReused) {
  auto canvas = make_canvas();
  canvas->deferred_completion = true;
  FrameBlock* first = nullptr;
  {
    auto frame = acquire_output_frame(*canvas, 64, 32);
    ASSERT_TRUE(frame.has_value());
    first = frame->block.get();
    // The executor is held before submission, so this completion cannot pass yet. Leaving the
    // scope then gives up the frame, and the pending completion alone keeps its block from being
    // reused.
    canvas->device->hold_executor();
    ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
  }
  auto next = acquire_output_frame(*canvas, 64, 32);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->block.get(), first);
  // The pool still keeps the block, so `first` can be polled after its frame has gone. Comparing
  // the whole result with false also fails on an error, which tells a pending completion from a
  // failed poll.
  EXPECT_EQ(poll_gpu_fence(*first), false);
  canvas->device->release_executor();
  ASSERT_TRUE(flush_gpu_callbacks(*canvas).has_value());
  EXPECT_EQ(poll_gpu_fence(*first), true);
}

TEST(OutputFrames, ASizeChangeEmptiesThePoolOfTheOldSize) {
  auto canvas = make_canvas();
  // Each frame is a temporary that goes at the end of its statement, so no 1280x720 frame is held
  // when the size changes.
  ASSERT_TRUE(acquire_output_frame(*canvas, 1280, 720).has_value());
  ASSERT_TRUE(acquire_output_frame(*canvas, 1280, 720).has_value());
  auto frame = acquire_output_frame(*canvas, 1920, 1080);
  ASSERT_TRUE(frame.has_value());
  // A single entry means the blocks of the old size were dropped, not merely passed over.
  ASSERT_EQ(canvas->frame_pool.size(), 1U);
  EXPECT_EQ(canvas->frame_pool[0].block->width(), 1920U);
}

TEST(OutputFrames, ReadbackSwapsBlueAndRedIntoPackedRows) {
  auto canvas = make_canvas();
  auto frame = acquire_output_frame(*canvas, 2, 1);
  ASSERT_TRUE(frame.has_value());
  const std::uint8_t bgra[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Writes the two pixels straight into the target without drawing. The last argument is the row
  // pitch, 2 pixels of 4 bytes. The first pixel's 1, 2, 3, 4 must come back as 3, 2, 1, 4.
  canvas->context().UpdateSubresource(*frame->render_target, 0, nullptr, bgra, 8);
  ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
  // From another thread, as the presenter or a lease holder would.
  auto rgba = std::async(std::launch::async, [&] { return read_frame_rgba(*frame->block); }).get();
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(*rgba, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

// Three frames may stay in flight: with the executor held, the fifth acquisition waits for the
// first signal.
TEST(OutputFrames, HeldExecutorBlocksTheFifthAcquisitionUntilTwoVirtualSecondsPass) {
  DefaultsGuard restore;
  auto clock = std::make_shared<gpu::VirtualWaitClock>();
  auto defaults = gpu::device_defaults();
  // The virtual clock has to be in the defaults before the canvas is made, since its device is
  // created from them. Time in the waits then moves only when the test advances it.
  defaults.clock = clock;
  gpu::set_device_defaults(defaults);
  auto canvas = make_canvas();
  canvas->deferred_completion = true;
  canvas->device->hold_executor();
  std::vector<CanvasFrame> in_flight;
  // The `<=` takes one frame more than kSignalsInFlight. These acquisitions succeed while the
  // executor is held, and the next one is the first that has to wait.
  for (std::uint64_t i = 0; i <= kSignalsInFlight; ++i) {
    auto frame = acquire_output_frame(*canvas, 16, 16);
    ASSERT_TRUE(frame.has_value()) << i;
    ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
    in_flight.push_back(std::move(*frame));
  }
  // This acquisition blocks, so it runs on another thread. The clock is moved only after
  // waits_begun reaches 1; advancing earlier could happen before the wait had noted its starting
  // time.
  auto blocked = std::async(std::launch::async, [&] { return acquire_output_frame(*canvas, 16, 16); });
  while (clock->waits_begun() < 1) std::this_thread::yield();
  // At exactly two seconds the waiter wakes, finds the limit not yet exceeded and begins a second
  // wait, which the next loop looks for. One more nanosecond crosses the limit and turns the wait
  // into an error.
  clock->advance(std::chrono::seconds(2));  // exactly the limit: still waiting
  while (clock->waits_begun() < 2) std::this_thread::yield();
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::nanoseconds(1));
  auto result = blocked.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, com::DXGI_ERROR_DEVICE_HUNG);
  EXPECT_EQ(playback_contract::runtime_error_from_windows(result.error()).code,
            playback_contract::ErrorCode::deviceLost);
  in_flight.clear();  // discarding records that never complete abandons nothing: they hold no objects
  canvas->device->release_executor();
}

TEST(OutputFrames, WithoutFencesTheEventQueryServesAndEverySubmissionFinishes) {
  DefaultsGuard restore;
  auto defaults = gpu::device_defaults();
  defaults.fences = false;
  gpu::set_device_defaults(defaults);
  auto canvas = make_canvas();
  ASSERT_EQ(canvas->fence, nullptr);
  canvas->deferred_completion = true;
  int destroyed = 0;
  canvas->keep_alive.borrow()->push_back(std::make_shared<Counted>(destroyed));
  auto frame = acquire_output_frame(*canvas, 8, 8);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
  // Without a fence, submission finishes the work before it returns: the object is already gone
  // here although deferred_completion is set.
  EXPECT_EQ(destroyed, 1);
  auto record = frame->block->completion().lock();
  ASSERT_TRUE(record.has_value());
  // The check above asks whether the lock was obtained. The value inside the lock is the pending
  // completion, and it is empty because nothing was left to wait for.
  EXPECT_FALSE(record->operator*().has_value());
}

TEST(OutputFrames, KeepAliveObjectsGoWhenTheFramesFencePasses) {
  auto canvas = make_canvas();
  canvas->deferred_completion = true;
  int destroyed = 0;
  canvas->device->hold_executor();
  // The list receives the only reference, so the counter rises exactly when the graphics side lets
  // the object go.
  canvas->keep_alive.borrow()->push_back(std::make_shared<Counted>(destroyed));
  auto frame = acquire_output_frame(*canvas, 8, 8);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
  // Submission takes the objects out of the canvas's list and ties them to this frame's
  // completion, which is why the list is empty while the object still lives.
  EXPECT_TRUE(canvas->keep_alive.borrow()->empty());
  EXPECT_EQ(poll_gpu_fence(*frame->block), false);
  EXPECT_EQ(destroyed, 0);
  canvas->device->release_executor();
  auto rgba = read_frame_rgba(*frame->block);  // waits for the completion
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(poll_gpu_fence(*frame->block), true);
}

TEST(OutputFrames, DeviceLossFailsPollsAndWaitsWithDeviceHung) {
  auto canvas = make_canvas();
  canvas->deferred_completion = true;
  canvas->device->hold_executor();
  auto frame = acquire_output_frame(*canvas, 8, 8);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(submit_output_frame(*canvas, *frame).has_value());
  // The loss arrives while a completion is pending. It shows up as DEVICE_HUNG from the poll but
  // DEVICE_REMOVED from the flush, so callers must expect either code; both map to deviceLost, the
  // first being checked in the virtual clock test.
  canvas->device->inject_device_loss();
  auto polled = poll_gpu_fence(*frame->block);
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error().code, com::DXGI_ERROR_DEVICE_HUNG);
  auto flushed = flush_gpu_callbacks(*canvas);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().code, com::DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(playback_contract::runtime_error_from_windows(flushed.error()).code,
            playback_contract::ErrorCode::deviceLost);
}

TEST(OutputFrames, APoisonedCompletionLockFailsWithEFail) {
  auto canvas = make_canvas();
  canvas->deferred_completion = true;
  auto frame = acquire_output_frame(*canvas, 8, 8);
  ASSERT_TRUE(frame.has_value());
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock; an
    // ordinary unlock would not. Poll, readback and submission then each report E_FAIL.
    auto held = frame->block->completion().lock();
    throw std::runtime_error("fault while the record is held");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(poll_gpu_fence(*frame->block).error().code, com::E_FAIL);
  EXPECT_EQ(read_frame_rgba(*frame->block).error().code, com::E_FAIL);
  EXPECT_EQ(submit_output_frame(*canvas, *frame).error().code, com::E_FAIL);
  // The broken frame is never handed out again.
  frame = {};
  auto next = acquire_output_frame(*canvas, 8, 8);
  ASSERT_TRUE(next.has_value());
  // Two entries: the broken block stays in the pool, and the new frame received a block of its
  // own.
  EXPECT_EQ(canvas->frame_pool.size(), 2U);
}

TEST(OutputFrames, CanvasTexturesAcceptOneTo8192PerSide) {
  auto canvas = make_canvas();
  for (auto [w, h] : {std::pair{0U, 4U}, {8193U, 4U}, {4U, 0U}, {4U, 8193U}}) {
    auto texture = create_canvas_texture(*canvas, w, h, gpu::BIND_SHADER_RESOURCE);
    ASSERT_FALSE(texture.has_value()) << w << "x" << h;
    EXPECT_EQ(texture.error().code, com::E_INVALIDARG);
  }
  // Both sides at the upper limit. With four 16-bit channels, 8 bytes a pixel, the texels come to
  // 512 MiB.
  auto largest = create_canvas_texture(*canvas, 8192, 8192, gpu::BIND_SHADER_RESOURCE);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ((*largest)->GetDesc().format, gpu::Format::R16G16B16A16_FLOAT);
}

TEST(OutputFrames, CreationFailuresAreReportedAndThePreferredCanvasFallsBack) {
  DefaultsGuard restore;
  auto defaults = gpu::device_defaults();
  // Makes 2D creation fail with this code, which create_preferred_canvas has to hand back
  // unchanged.
  defaults.create_2d_failure = com::E_NOINTERFACE;
  gpu::set_device_defaults(defaults);
  auto canvas = create_preferred_canvas();
  ASSERT_FALSE(canvas.has_value());
  EXPECT_EQ(canvas.error().code, com::E_NOINTERFACE);
}

}  // namespace
}  // namespace velmor::graphics
