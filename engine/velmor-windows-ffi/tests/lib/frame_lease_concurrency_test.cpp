// Frames published, leased, opened by handle and released from several threads at once; run
// under ThreadSanitizer, where a reference-count or handle-table race fails.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include "support/test_frames.hpp"
#include <velmor_ffi/lib/frame_lease.hpp>

namespace velmor::ffi {
namespace {

TEST(FrameLeaseConcurrency, LeasesAndOpeningsRaceWithPublication) {
  testing::SessionFixture fixture;
  const auto id = fixture.registry.create();
  auto publisher = fixture.canvases.at(0)->publisher();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::uint64_t generation = 0;
      while (!stop) {
        (void)wait_for_frame(fixture.registry, id, generation, 1, &generation);
        auto* lease = acquire_frame(fixture.registry, id);
        if (lease == nullptr) continue;
        // The leased frame stays open by its handle until the lease goes.
        auto opened = testing::open_test_frame(lease->shared_handle);
        if (!opened ||
            (opened->GetDesc().width | (std::uint64_t{opened->GetDesc().height} << 32U)) != lease->packed_size)
          wrong += 1;
        release_frame(lease);
      }
    });
  }
  for (std::uint32_t n = 1; n <= 2000; ++n) publish_frame(*publisher, testing::make_test_frame(n % 7 + 1, 2));
  fixture.registry.destroy(id);
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmor::ffi
