#include <thread>

#include <gtest/gtest.h>

#include "support/pcm_fixtures.hpp"
#include <velmor_runtime/pcm_source.hpp>

namespace velmor::runtime {
namespace {

// Two jobs, each with its own cache, read the same windows of one source at once: the decoder
// lock keeps their decodes apart, and the one fallback switch is seen by both.
TEST(PcmWindowConcurrency, TwoCachesShareOneSource) {
  const auto& path = testing::tone(testing::Tone::wav);
  for (bool fall_back : {false, true}) {
    // The AC-3 track starts on Media Foundation, which cannot decode it.
    auto source = testing::source_of(fall_back ? testing::tone(testing::Tone::ac3) : path);
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::shared_ptr<const std::vector<float>>>> seen(2);
    std::vector<std::thread> jobs;
    for (int j = 0; j < 2; ++j) {
      jobs.emplace_back([&, j] {
        PcmWindowCache cache;
        for (int round = 0; round < 3; ++round) {
          for (std::int64_t w = 0; w < 3; ++w) {
            auto window = read_pcm_window(*source, w * kPcmWindowFrames, cache, CancelFlag{&stop});
            ASSERT_TRUE(window) << window.error().message;
            if (round == 0) seen[j].push_back(window->samples);
          }
        }
      });
    }
    for (auto& job : jobs) job.join();
    ASSERT_EQ(seen[0].size(), 3U);
    ASSERT_EQ(seen[1].size(), 3U);
    for (std::size_t w = 0; w < 3; ++w) {
      EXPECT_NE(seen[0][w], seen[1][w]);  // each cache decoded its own
      EXPECT_EQ(*seen[0][w], *seen[1][w]);
    }
    EXPECT_EQ((*source->decoder.lock())->backend, fall_back ? DecodeBackend::FFmpeg : DecodeBackend::MediaFoundation);
  }
}

}  // namespace
}  // namespace velmor::runtime
