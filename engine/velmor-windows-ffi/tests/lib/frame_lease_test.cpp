/*
 * Tests how a client takes a session's newest frame out of the registry as a lease, and how it
 * waits for a newer one. A frame published on the session's canvas becomes available to
 * acquire_frame and raises the generation that wait_for_frame compares with the caller's last
 * known value. The waiting tests use a second thread, and the last test drives FrameSignal
 * directly without a session.
 */
#include <velmor_ffi/lib/frame_lease.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include "support/test_frames.hpp"

namespace velmor::ffi {
namespace {

using testing::make_test_frame;
using testing::open_test_frame;
using testing::SessionFixture;

class FrameLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { id = fixture.registry.create(); }

  // Publishes a frame of the given size on the session's presenter, pixels filled with `fill`.
  FrameRef publish(std::uint32_t width, std::uint32_t height, std::uint8_t fill = 0) {
    auto frame = make_test_frame(width, height, fill);
    // The returned reference is a holder of its own, so a test that drops it leaves the frame to
    // the presenter and its leases.
    publish_frame(*fixture.canvases.at(0)->publisher(), frame);
    return frame;
  }

  SessionFixture fixture;
  std::uint64_t id = 0;
};

TEST_F(FrameLeaseTest, NothingToAcquireBeforeTheFirstFrameOrForAnUnknownSession) {
  EXPECT_EQ(acquire_frame(fixture.registry, id), nullptr);
  EXPECT_EQ(acquire_frame(fixture.registry, id + 1), nullptr);
  release_frame(nullptr);
}

TEST_F(FrameLeaseTest, ALeaseCarriesTheHandlePackedSizeAndKeepsTheFrameAlive) {
  const auto handle = publish(1920, 1080, 7)->shared_handle();
  auto* lease = acquire_frame(fixture.registry, id);
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->shared_handle, handle);
  // Width sits in the low 32 bits and height in the high 32, so this frame packs as (1080 << 32) |
  // 1920.
  EXPECT_EQ(lease->packed_size & 0xFFFF'FFFFU, 1920U);
  EXPECT_EQ(lease->packed_size >> 32U, 1080U);

  publish(16, 16);  // the presenter moves on; the leased frame stays readable by its handle
  auto opened = open_test_frame(handle);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->GetDesc().width, 1920U);
  EXPECT_EQ(opened->pixels()[0], 7);
  EXPECT_EQ(static_cast<const graphics::FrameBlock*>(lease->frame)->use_count(), 1U);  // the lease alone
  // The opening goes first, so the failed open at the end depends on the lease's release alone.
  opened.reset();

  release_frame(lease);
  EXPECT_FALSE(open_test_frame(handle));
}

TEST_F(FrameLeaseTest, ALeaseOutlivesItsSession) {
  publish(4, 2);
  auto* lease = acquire_frame(fixture.registry, id);
  ASSERT_NE(lease, nullptr);
  fixture.registry.destroy(id);
  EXPECT_EQ(acquire_frame(fixture.registry, id), nullptr);
  EXPECT_TRUE(open_test_frame(lease->shared_handle));
  release_frame(lease);
}

TEST_F(FrameLeaseTest, WaitAnswersAtOnceWhenTheGenerationAlreadyDiffers) {
  // Two publications bring the generation to 2, and a caller that last saw 0 gets the newest value
  // in one answer.
  publish(2, 2);
  publish(2, 2);
  std::uint64_t generation = 99;
  EXPECT_EQ(wait_for_frame(fixture.registry, id, 0, 1000, &generation), 1);
  EXPECT_EQ(generation, 2U);
}

TEST_F(FrameLeaseTest, TimeoutZeroPollsAndStoresTheUnchangedGeneration) {
  std::uint64_t generation = 99;
  EXPECT_EQ(wait_for_frame(fixture.registry, id, 0, 0, &generation), 0);
  EXPECT_EQ(generation, 0U);
}

TEST_F(FrameLeaseTest, WaitFailsWithoutTouchingTheOutValue) {
  std::uint64_t generation = 99;
  EXPECT_EQ(wait_for_frame(fixture.registry, id, 0, 0, nullptr), -1);
  EXPECT_EQ(wait_for_frame(fixture.registry, id + 1, 0, 0, &generation), -1);
  fixture.registry.destroy(id);
  EXPECT_EQ(wait_for_frame(fixture.registry, id, 0, 0, &generation), -1);
  EXPECT_EQ(generation, 99U);
}

TEST_F(FrameLeaseTest, APublicationWakesAWaiter) {
  // The waiter thread writes both variables and the test reads them only after join, so they need
  // no atomics.
  std::uint64_t generation = 0;
  std::int32_t result = 0;
  std::thread waiter([&] {
    // Retried because the one-second cap may pass before the publication on a slow machine.
    while ((result = wait_for_frame(fixture.registry, id, 0, 1000, &generation)) == 0) {}
  });
  publish(2, 2);
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(generation, 1U);
}

TEST_F(FrameLeaseTest, ADestroyDuringTheWaitAnswersMinusOne) {
  std::uint64_t generation = 99;
  std::int32_t result = 0;
  std::thread waiter([&] {
    do {
      // A timed-out pass stores the current generation, so 99 is put back each time to show that
      // the failing call left it alone.
      generation = 99;
      result = wait_for_frame(fixture.registry, id, 0, 5000, &generation);
    } while (result == 0);
  });
  // The destroy may come before the first wait, which then finds no session and also answers -1.
  fixture.registry.destroy(id);
  waiter.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(generation, 99U);
}

// Without the wake-ups these waits would outlast the test run.
TEST(FrameSignal, PublishAndCloseWakeEveryWaiter) {
  FrameSignal signal;
  std::optional<std::uint64_t> published;
  // Starts with a value so that nullopt can only have come from the wait.
  std::optional<std::uint64_t> closed = 0;
  std::thread first([&] { published = signal.wait_for_generation(0, std::chrono::hours(1)); });
  signal.publish(3);
  first.join();
  EXPECT_EQ(published, 3U);

  // Waiting on 3, the current generation, leaves close as the only thing that can end this wait.
  std::thread second([&] { closed = signal.wait_for_generation(3, std::chrono::hours(1)); });
  signal.close();
  second.join();
  EXPECT_EQ(closed, std::nullopt);
  signal.publish(4);  // a closed signal keeps its last generation and stays closed
  EXPECT_EQ(signal.wait_for_generation(3, std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace velmor::ffi
