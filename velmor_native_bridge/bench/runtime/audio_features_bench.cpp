// AudioFeatures::analyze over a whole waveform of 32,768 buckets (120 bpm click tracks made by
// ffmpeg) against aubiotrack, a beat tracker, run on the same audio. The counters note the
// tempo each finds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "process.hpp"
#include <velmor_native_bridge/analysis/audio_features.hpp>

namespace audio_features_bench {
namespace {

using namespace velmor::native_bridge;
using velmor::ffmpeg::testing::run_checked;

// Times two ways of finding the tempo of the same synthetic clicks: the in-process analysis of a
// bucketed waveform and an external beat tracker reading the WAV. Both benchmarks take the track
// length in seconds as their argument and fetch a shared, lazily built track before their timed
// loop, so ffmpeg's work is not measured. Their counters come from the last iteration's result and
// are filled in after the loop.
constexpr int kRate = 48000;
constexpr std::int64_t kBuckets = 32768;

struct ClickTrack {
  std::filesystem::path wav;
  MediaWaveform waveform;
};

// Mono clicks of 10 ms every half second; the waveform's buckets as the engine summarises them:
// minimum, maximum and RMS.
ClickTrack makeClickTrack(int seconds) {
  {
    ClickTrack t;
    const auto folder = std::filesystem::temp_directory_path() / "velmor-audio-features-bench";
    std::filesystem::create_directories(folder);
    t.wav = folder / ("click-" + std::to_string(seconds) + ".wav");
    // Decoded back from the WAV, so the buckets summarise the same audio that aubiotrack reads.
    const auto raw = folder / ("click-" + std::to_string(seconds) + ".f32");
    // The backslashes keep ffmpeg's filter parser from taking the commas inside the expression as
    // separators between filters.
    const std::string source =
        "aevalsrc=if(lt(mod(t\\,0.5)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0):s=" + std::to_string(kRate) +
        ":d=" + std::to_string(seconds);
    run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, t.wav.string()});
    run_checked({"ffmpeg", "-v", "error", "-y", "-i", t.wav.string(), "-f", "f32le", "-ac", "1", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples((std::filesystem::file_size(raw)) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    // Rounds up so the count never exceeds kBuckets: 120 s is 5,760,000 samples, giving 176 per
    // bucket and 32,728 buckets; 10 s gives 15 and 32,000.
    const auto perBucket = static_cast<std::int64_t>((samples.size() + kBuckets - 1) / kBuckets);
    t.waveform.sampleRate = kRate;
    t.waveform.frameCount = static_cast<std::int64_t>(samples.size());
    MediaWaveformLevel level;
    level.samplesPerBucket = perBucket;
    level.channels.emplace_back();
    for (std::size_t from = 0; from < samples.size(); from += static_cast<std::size_t>(perBucket)) {
      // The last bucket may be short, so its RMS below divides by the samples it really holds.
      const std::size_t to = std::min(samples.size(), from + static_cast<std::size_t>(perBucket));
      // Starting both extremes at 0 means a bucket's range always includes silence, even if its
      // samples share one sign.
      float lo = 0;
      float hi = 0;
      double squares = 0;
      for (std::size_t i = from; i < to; ++i) {
        lo = std::min(lo, samples[i]);
        hi = std::max(hi, samples[i]);
        squares += double{samples[i]} * samples[i];
      }
      level.channels[0].insert(level.channels[0].end(),
                               {lo, hi, static_cast<float>(std::sqrt(squares / static_cast<double>(to - from)))});
    }
    t.waveform.levels.push_back(std::move(level));
    return t;
  }
}

// Two minutes (136.4 buckets a beat) and ten seconds (1600 buckets a beat).
const ClickTrack& clickTrack(std::int64_t seconds) {
  // The first call builds both tracks, whichever length it asks for; later calls only pick one.
  static const ClickTrack longTrack = makeClickTrack(120);
  static const ClickTrack shortTrack = makeClickTrack(10);
  return seconds == 10 ? shortTrack : longTrack;
}

void BM_AnalyzeWholeWaveform(benchmark::State& state) {
  const ClickTrack& track = clickTrack(state.range(0));
  AudioFeatures features;
  for (auto _ : state) {
    features = AudioFeatures::analyze(track.waveform, 0, static_cast<double>(state.range(0)));
    benchmark::DoNotOptimize(features);
  }
  state.counters["buckets"] = static_cast<double>(features.frames.size());
  // A reading of 0 means that no tempo was found.
  state.counters["bpm"] = features.bpm.value_or(0);
  state.counters["confidence"] = features.confidence;
}
BENCHMARK(BM_AnalyzeWholeWaveform)->Arg(120)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_AubiotrackOnTheSource(benchmark::State& state) {
  const ClickTrack& track = clickTrack(state.range(0));
  std::string beats;
  for (auto _ : state) {
    // Each iteration pays for a process start and for reading the WAV, while the other benchmark
    // starts from finished buckets.
    beats = run_checked({"aubiotrack", "-i", track.wav.string()});
    benchmark::DoNotOptimize(beats);
  }
  // The tempo of the median interval between the beats it printed (seconds, one a line).
  std::vector<double> times;
  std::istringstream lines(beats);
  for (double t = 0; lines >> t;) times.push_back(t);
  std::vector<double> intervals;
  for (std::size_t i = 1; i < times.size(); ++i) intervals.push_back(times[i] - times[i - 1]);
  // Only the middle element needs its sorted place; an even count yields the upper of the two
  // middle values. Intervals of 0.49, 0.50 and 0.51 s give 0.50, hence 120 bpm.
  std::nth_element(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2),
                   intervals.end());
  // Fewer than two beats leave no interval, so 0 is reported instead of indexing an empty vector.
  state.counters["bpm"] = intervals.empty() ? 0 : 60 / intervals[intervals.size() / 2];
}
BENCHMARK(BM_AubiotrackOnTheSource)->Arg(120)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace audio_features_bench
