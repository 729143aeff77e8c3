#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_windows_media_foundation/proxy_transcode.hpp>

namespace velmor::windows_media_foundation {
namespace {

// Writers raising interleaved values from several threads leave the largest, and a reader on
// another thread never sees the value fall.
TEST(TranscodeProgressConcurrency, RaisesFromManyThreadsKeepTheMaximum) {
  TranscodeJob job;
  constexpr int kWriters = 4, kSteps = 20'000;
  std::atomic<bool> done{false};
  bool fell = false;
  std::thread reader([&] {
    double last = 0;
    while (!done) {
      const double now = transcode_progress(job);
      fell = fell || now < last;
      last = now;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSteps; ++i) raise_transcode_progress(job, double(i * kWriters + w) / (kSteps * kWriters));
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_FALSE(fell);
  EXPECT_EQ(transcode_progress(job), double((kSteps - 1) * kWriters + kWriters - 1) / (kSteps * kWriters));
}

}  // namespace
}  // namespace velmor::windows_media_foundation
