// The sink writer against the ffmpeg command on the same work: 300 1080p BGRX frames (ten distinct
// pictures in turn) and 10 s of stereo float audio, H.264 at 8 Mbit/s with x264's medium preset and
// AAC at 192 kbit/s. Compare BM_SinkWriter's real time with BM_SinkWriter_Anchor's, from one run.

#include <cmath>
#include <cstring>
#include <fstream>

#include <benchmark/benchmark.h>

#include "support/media_files.hpp"
#include "support/writer_inputs.hpp"
#include <velmor_media_foundation/sink_writer.hpp>

namespace velmor::mf {
namespace sink_writer_bench {
namespace {

using testing::audio_type;
using testing::sample_of;
using testing::video_type;

constexpr std::uint32_t kWidth = testing::kWriterWidth, kHeight = testing::kWriterHeight;
// Bytes in one tightly packed picture. pictures_file() and the ffmpeg anchor spell the size as
// 1920x1080, so kWidth and kHeight must match it or the offsets into the raw file drift.
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
constexpr int kDistinct = 10;
// Keep this a multiple of kDistinct: the anchor derives its loop count by integer division, and a
// remainder would leave it fewer frames to encode.
constexpr int kFrames = 300;
// Sample pairs, not floats. It must cover kFrames blocks of 1600 (300 * 1600 = 480000), or
// write_movie reads past the end of the sound.
constexpr int kAudioFrames = 48000 * 10;

// The static initialiser runs ffmpeg once per process; later calls and repetitions reuse the file.
const std::filesystem::path& pictures_file() {
  static const auto path = [] {
    auto p = testing::scratch_dir() / "pictures.bgr0";
    testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                          "-frames:v", std::to_string(kDistinct), "-pix_fmt", "bgr0", "-f", "rawvideo", p.string()});
    return p;
  }();
  return path;
}

// The first call also leaves the samples in sound.f32, which the anchor feeds to ffmpeg.
const std::vector<float>& sound() {
  static const auto samples = [] {
    std::vector<float> s(2 * kAudioFrames);
    for (int k = 0; k < kAudioFrames; ++k) s[2 * k] = s[2 * k + 1] = 0.3F * std::sin(6.2831853F * 440.F * k / 48000.F);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anyone reads it.
    std::ofstream(testing::scratch_dir() / "sound.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 4));
    return s;
  }();
  return samples;
}

HRESULT write_movie(const std::filesystem::path& out, const std::vector<std::uint8_t>& pictures) {
  auto writer = MFCreateSinkWriterFromURL(out, nullptr, nullptr);  // x264 "medium" by default
  if (!writer) return writer.error();
  auto video = *(*writer)->AddStream(*video_type(MFVideoFormat_H264, 8'000'000));
  if (auto hr = (*writer)->SetInputMediaType(video, *video_type(MFVideoFormat_RGB32, 8'000'000), nullptr);
      com::failed(hr))
    return hr;
  auto audio = *(*writer)->AddStream(*audio_type(MFAudioFormat_AAC));
  if (auto hr = (*writer)->SetInputMediaType(audio, *audio_type(MFAudioFormat_Float), nullptr); com::failed(hr))
    return hr;
  if (auto hr = (*writer)->BeginWriting(); com::failed(hr)) return hr;
  const auto& samples = sound();
  // 48000 / 30 = 1600 sample pairs.
  constexpr int kBlock = 1600;  // one video frame of audio
  for (int i = 0; i < kFrames; ++i) {
    const std::int64_t time = i * 333'333LL;
    // Frame 10 takes picture 0 again, the same order as ffmpeg's looped input.
    if (auto hr = (*writer)->WriteSample(
            video, *sample_of(&pictures[kFrameBytes * (i % kDistinct)], kFrameBytes, time, 333'333));
        com::failed(hr))
      return hr;
    // Offsets count floats, two per pair: the last block (i = 299) starts at 956800 and ends at
    // 960000, exactly the vector's size.
    if (auto hr = (*writer)->WriteSample(
            audio, *sample_of(&samples[std::size_t{2} * kBlock * i], std::size_t{2} * kBlock * 4, time, 333'333));
        com::failed(hr))
      return hr;
  }
  // Finishing the file is part of the timed work, as it is for the ffmpeg process.
  return (*writer)->Finalize();
}

void BM_SinkWriter(benchmark::State& state) {
  (void)MFStartup(MF_VERSION);
  std::vector<std::uint8_t> pictures(kFrameBytes * kDistinct);
  // Loaded ahead of the loop, so making and reading the pictures is not timed.
  std::ifstream(pictures_file(), std::ios::binary)
      .read(reinterpret_cast<char*>(pictures.data()), static_cast<std::streamsize>(pictures.size()));
  const auto out = testing::scratch_dir() / "writer.mp4";
  for (auto _ : state) {
    if (com::failed(write_movie(out, pictures))) state.SkipWithError("write failed");
  }
  (void)MFShutdown();
}
BENCHMARK(BM_SinkWriter)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(2);

void BM_SinkWriter_Anchor(benchmark::State& state) {
  const auto frames = pictures_file().string();
  // Called for its side effect: sound.f32 must exist before ffmpeg opens it.
  sound();
  const auto audio = (testing::scratch_dir() / "sound.f32").string();
  const auto out = (testing::scratch_dir() / "ffmpeg.mp4").string();
  for (auto _ : state) {
    // -stream_loop counts the extra passes: 300 / 10 - 1 = 29, so 30 passes of ten pictures.
    // Starting the process is timed too.
    testing::run_checked(
        {"ffmpeg", "-v",   "error",     "-y",      "-f",      "rawvideo",     "-pix_fmt",
         "bgr0",   "-s",   "1920x1080", "-r",      "30",      "-stream_loop", std::to_string(kFrames / kDistinct - 1),
         "-i",     frames, "-f",        "f32le",   "-ar",     "48000",        "-ac",
         "2",      "-i",   audio,       "-c:v",    "libx264", "-preset",      "medium",
         "-b:v",   "8M",   "-pix_fmt",  "yuv420p", "-c:a",    "aac",          "-b:a",
         "192k",   out});
  }
}
// Real time matters here because the encoding runs in a child process, whose CPU time the
// benchmark's own thread does not show.
BENCHMARK(BM_SinkWriter_Anchor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(2);

}  // namespace
}  // namespace sink_writer_bench
}  // namespace velmor::mf
