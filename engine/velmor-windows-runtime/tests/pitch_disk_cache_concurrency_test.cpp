#include <thread>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/test_stretch_engine.hpp"
#include <velmor_runtime/pitch_disk_cache.hpp>

namespace velmor::runtime {
namespace {

// Mixers on four threads read one stream in different orders while one of them is cancelled
// now and then: every block equals the block of a stream read alone, front to back.
TEST(PitchDiskCacheConcurrency, ReadersOfOneStreamSeeOneStream) {
  const ffmpeg::testing::TempDir dir;
  const PitchSourceReader reader = testing::frame_index_reader();
  const auto open = [&] {
    return *open_pitch_stream(reader, SamplingTime{0, 1}, SamplingTime{3, 1}, SamplingTime{2, 1},
                              PitchStreamOptions{testing::test_stretch_factory(), dir.path()});
  };
  constexpr std::int64_t kBlocks = 23;  // 96,000 frames
  const auto alone = open();
  std::vector<std::vector<float>> expected;
  for (std::int64_t b = 0; b < kBlocks; ++b)
    expected.push_back(*read_pitch_block(*alone, b * 4'096, NeverCancel{})->samples);

  const auto shared = open();
  std::atomic<bool> cancel{false};
  std::vector<std::thread> mixers;
  for (int m = 0; m < 4; ++m) {
    mixers.emplace_back([&, m] {
      for (std::int64_t k = 0; k < kBlocks; ++k) {
        const std::int64_t b = m % 2 == 0 ? k : kBlocks - 1 - k;
        if (m == 3) cancel.store(k % 3 == 0);
        const auto block = m == 3 ? read_pitch_block(*shared, b * 4'096, CancelFlag{&cancel})
                                  : read_pitch_block(*shared, b * 4'096, NeverCancel{});
        if (!block) {
          EXPECT_EQ(block.error().code, playback_contract::ErrorCode::cancelled);
          continue;
        }
        EXPECT_EQ(*block->samples, expected[static_cast<std::size_t>(b)]) << m << " " << b;
      }
    });
  }
  for (auto& mixer : mixers) mixer.join();
}

}  // namespace
}  // namespace velmor::runtime
