// The sample slot under a callback that delivers and acknowledges from its own thread while the
// requester takes deliveries, gets interrupted and waits out cancellations: no delivery is taken
// twice or lost while held, and every sample is released by the end.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_windows_media_foundation/preview_samples.hpp>

namespace velmor::windows_media_foundation {
namespace {

TEST(PreviewSlotConcurrency, DeliveriesRaceCancellationsCleanly) {
  std::vector<std::weak_ptr<mf::Sample>> made;
  std::atomic<bool> stop{false};
  std::atomic<bool> interrupt{false};
  std::uint64_t taken = 0;
  {
    auto slot = std::make_shared<PreviewSampleSlot>(0);
    PreviewSampleCallback callback(slot);
    std::thread media([&] {
      for (std::int64_t t = 0; !stop.load(); ++t) {
        auto sample = std::make_shared<mf::Sample>();
        made.push_back(sample);
        (void)callback.OnReadSample(com::S_OK, 0, 0, t, std::move(sample));
        (void)callback.OnFlush(mf::MF_SOURCE_READER_ALL_STREAMS);
      }
    });
    std::thread canceller([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) interrupt.store(i % 3 == 0);
    });
    const PreviewInterrupt flag{&interrupt, nullptr};
    for (int i = 0; i < 2000; ++i) {
      while (slot->state() == PreviewSampleSlot::State::Cancelled) std::this_thread::yield();
      if (!slot->begin_request()) continue;
      SampleDelivery delivery;
      const auto deadline = mf::wait_clock()->now() + std::chrono::seconds(5);
      if (slot->wait_for_delivery(deadline, flag, delivery) == PreviewSampleSlot::Wait::Delivered) {
        EXPECT_NE(delivery.sample, nullptr);
        ++taken;
      }
    }
    stop.store(true);
    canceller.join();
    media.join();
    slot->close();
  }
  EXPECT_GT(taken, 0u);
  for (const auto& sample : made) EXPECT_TRUE(sample.expired());
}

}  // namespace
}  // namespace velmor::windows_media_foundation
