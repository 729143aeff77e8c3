// Back-end assessment against the least the same answer costs elsewhere:
//   16 threads × 100 requests for one cached file  vs  16 threads × 100 stat calls on it
//   a cold assessment of the 1080p H.264 file       vs  one `ffprobe -show_streams` of it
// Compare each benchmark's time with its _Anchor's, from the same run.

#include <sys/stat.h>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_service_store.hpp>

namespace velmor::media {
namespace backend_assessment_bench {
namespace {

using ffmpeg::testing::Media;

// Each timed iteration makes 16 × 100 = 1,600 calls, in the cached benchmark and its anchor alike,
// so their times compare directly.
constexpr int kThreads = 16;
constexpr int kRequestsPerThread = 100;

// Runs one shared `work` object on all threads at once, so it must tolerate concurrent calls.
// Starting and joining the threads falls inside the caller's timed loop, a cost that the benchmark
// and its anchor both carry.
template <class Work>
void on_threads(Work work) {
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRequestsPerThread; ++i) work();
    });
  // The threads hold `work` by reference, so they must all end before this function returns.
  for (auto& thread : threads) thread.join();
}

void BM_CachedAssessmentRequests(benchmark::State& state) {
  const auto& file = ffmpeg::testing::media(Media::h264_10s);
  const auto registry = new_media_service_store();
  const InterruptionCheck never = [] { return false; };
  // The first request fills the registry before the clock starts, leaving the loop to measure
  // requests for an assessment already made. If it fails, the error set here keeps the loop from
  // running.
  if (!request_backend_assessment(registry, file, never)) state.SkipWithError("assessment failed");
  for (auto _ : state) {
    on_threads([&] {
      auto assessed = request_backend_assessment(registry, file, never);
      benchmark::DoNotOptimize(assessed);
    });
  }
}
// Real time, because the work runs on threads other than the one whose CPU time the library
// measures by default.
BENCHMARK(BM_CachedAssessmentRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedAssessmentRequests_Anchor(benchmark::State& state) {
  const auto& file = ffmpeg::testing::media(Media::h264_10s);
  for (auto _ : state) {
    on_threads([&] {
      struct stat st{};
      benchmark::DoNotOptimize(::stat(file.c_str(), &st));
    });
  }
}
BENCHMARK(BM_CachedAssessmentRequests_Anchor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColdAssessment(benchmark::State& state) {
  const auto& file = ffmpeg::testing::media(Media::h264_10s);
  const InterruptionCheck never = [] { return false; };
  for (auto _ : state) {
    // A new store for each iteration keeps the previous iteration's assessment from answering;
    // creating it is part of the measured time.
    const auto registry = new_media_service_store();
    auto assessed = request_backend_assessment(registry, file, never);
    if (!assessed) state.SkipWithError(assessed.error().message().c_str());
    benchmark::DoNotOptimize(assessed);
  }
}
BENCHMARK(BM_ColdAssessment)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColdAssessment_Anchor(benchmark::State& state) {
  const auto& file = ffmpeg::testing::media(Media::h264_10s);
  for (auto _ : state) {
    // The measured time includes starting the ffprobe process as well as its reading of the file.
    auto result = ffmpeg::testing::run_command({"ffprobe", "-v", "error", "-show_streams", file.string()});
    if (result.exit_code != 0) state.SkipWithError("ffprobe failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ColdAssessment_Anchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace backend_assessment_bench
}  // namespace velmor::media
