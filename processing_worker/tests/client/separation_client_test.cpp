// Vocal separation through the application's processing client and the built worker.

#include <cmath>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/worker_harness.hpp"
#include <velmor_async/worker.hpp>
#include <velmor_native_bridge/artifacts/processing_artifacts.hpp>
#include <velmor_native_bridge/model/processing/processing_requests.hpp>

namespace velmor::processing_worker::testing {
namespace {

namespace fs = std::filesystem;
namespace nb = native_bridge;

// The power of one frequency in one channel of interleaved stereo (Goertzel).
double channelPower(const std::vector<float>& interleaved, int channel, double hertz) {
  // The sample rate is fixed here, so samples at another rate would be measured at the wrong
  // frequency.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hertz / 44'100);
  double previous = 0;
  double older = 0;
  // Starting at the channel number and stepping by two stays on one side: channel 1 reads samples
  // 1, 3, 5 and so on.
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += 2) {
    const double next = interleaved[i] + coefficient * previous - older;
    older = previous;
    previous = next;
  }
  // The last two states are enough for the squared magnitude. It is not divided by the sample
  // count, so results compare only between inputs of equal length.
  return previous * previous + older * older - coefficient * previous * older;
}

// A result of 20 means a hundred times the power of the reference.
double decibels(double power, double reference) { return 10 * std::log10(power / reference); }

// The destination is fixed to "stems" in the harness's scratch folder, the path the tests look at
// afterwards.
nb::VocalSeparationRequest separationRequest(const WorkerHarness& harness, const fs::path& source,
                                             std::int64_t durationMs, const fs::path& model) {
  return nb::VocalSeparationRequest({.source = harness.uri(source),
                                     .destination = harness.uri(harness.scratch / "stems"),
                                     .model = harness.uri(model),
                                     .audioStream = 0,
                                     .sourceDurationMs = durationMs,
                                     .execution = {1}});
}

// The 440 Hz tone is equal on both sides and so sits in the centre, while 1 kHz is on the left
// alone. The test expects the first in the vocals and the second in the instrumental.
TEST(WorkerSeparationTest, CentreTonesGoToTheVocalsAndTheStemsSumToTheInput) {
  WorkerHarness harness;
  const fs::path two = harness.scratch / "two.wav";
  const fs::path mix = harness.scratch / "mix.wav";
  // Left: 440 Hz and 1 kHz at half level; right: 440 Hz only.
  runCommand("sox -n -r 44100 -c 2 -e floating-point -b 32 '" + two.string() + "' synth 3 sine 440 sine 1000");
  runCommand("sox '" + two.string() + "' '" + mix.string() + "' remix -m 1v0.5,2v0.5 1v0.5");

  std::vector<std::int64_t> progress;
  auto task = harness.client->separateVocals(separationRequest(harness, mix, 3'000, harness.separationModel()),
                                             [&](const nb::VocalSeparationProgress& p) {
                                               EXPECT_EQ(p.stage, "separating");
                                               progress.push_back(p.completed);
                                             });
  const nb::VocalSeparationResult result = harness.run(task);
  EXPECT_EQ(result.durationMs, 3'000);
  ASSERT_FALSE(progress.empty());
  // Progress counts up to a fixed 1,000 and not to the 3,000 ms of the source.
  EXPECT_EQ(progress.back(), 1'000);
  EXPECT_TRUE(harness.leftovers().empty());

  async::Worker reader(harness.executor, "test-reader");
  // The finished folder must also be accepted by the client's recovery when it is given the same
  // duration.
  auto recovered = nb::recoverVocalArtifact(reader, harness.uri(harness.scratch / "stems"), 3'000);
  ASSERT_TRUE(harness.run(recovered).has_value());

  const fs::path vocals = harness.scratch / "stems/vocals.wav";
  const fs::path instrumental = harness.scratch / "stems/instrumental.wav";
  for (const fs::path& stem : {vocals, instrumental}) {
    // Three seconds at 44,100 Hz are 132,300 frames of 8 bytes, two 32-bit floats each; with the
    // 92 bytes ahead of the samples that makes 1,058,492.
    EXPECT_EQ(fs::file_size(stem), 132'300U * 8 + 92);
    EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                            stem.string() + "'"),
              "pcm_f32le,44100,2\n");
  }
  const fs::path raw = harness.scratch / "mix.f32";
  runCommand("ffmpeg -v error -i '" + mix.string() + "' -f f32le '" + raw.string() + "'");
  // The decoded mix has no header and is read from 0, while the stems are read from byte 92.
  const std::vector<float> input = floatsOf(raw, 0);
  const std::vector<float> vocalSamples = floatsOf(vocals, 92);
  const std::vector<float> instrumentalSamples = floatsOf(instrumental, 92);
  // The loop below indexes the three lists together, so their lengths must agree first.
  ASSERT_EQ(input.size(), vocalSamples.size());
  ASSERT_EQ(input.size(), instrumentalSamples.size());
  float worst = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Takes the largest single deviation and not an average, so that a short glitch cannot hide in
    // a long signal.
    worst = std::max(worst, std::abs(vocalSamples[i] + instrumentalSamples[i] - input[i]));
  }
  EXPECT_LE(worst, 1e-4F);
  for (int channel : {0, 1}) {
    SCOPED_TRACE(channel);
    // In the vocals, 440 Hz must have at least a hundred times the power of 1 kHz, on both sides.
    EXPECT_GE(decibels(channelPower(vocalSamples, channel, 440), channelPower(vocalSamples, channel, 1'000)), 20);
  }
  // Only the left side is measured, because the right side of the mix has no 1 kHz tone to find.
  EXPECT_GE(decibels(channelPower(instrumentalSamples, 0, 1'000), channelPower(instrumentalSamples, 0, 440)), 20);
}

TEST(WorkerSeparationTest, StoppedRunsLeaveNoDestination) {
  // Half an hour of a tone: long enough to be stopped while it runs.
  nb::ProcessingClientTiming timing;
  // The grace is longer than the 30 seconds allowed below, so a run that ends only through the
  // kill cannot pass.
  timing.killGrace = std::chrono::seconds(60);
  // Coded once for the build's test media (coding the half hour costs more than either run) and
  // copied in for both runs.
  const test_folder::TemporaryFolder media("velmor-worker-tone");
  const fs::path tone = media.path() / "long.flac";
  fs::copy_file(velmor::ffmpeg::testing::cached_ffmpeg_output(
                    "worker_separation_tone_1800s.flac",
                    {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=1800", "-ac", "2", "-c:a", "flac"}),
                tone);
  for (const nb::ProcessingTaskSignal stop : {nb::ProcessingTaskSignal::cancel, nb::ProcessingTaskSignal::interrupt}) {
    SCOPED_TRACE(static_cast<int>(stop));
    // A new harness for each signal gives the second run its own scratch folder, so nothing from
    // the first can affect its checks.
    WorkerHarness harness(builtProcessingRoot, timing);
    // Set by the progress callback and read by the signal callback, so the stop is sent once some
    // work is done and not during start-up.
    bool running = false;
    auto task = harness.client->separateVocals(
        separationRequest(harness, tone, 1'800'000, harness.separationModel()),
        [&](const nb::VocalSeparationProgress& p) { running = running || p.completed > 0; },
        [&] { return running ? stop : nb::ProcessingTaskSignal::none; });
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = harness.failure(task);
    // It stopped by itself, long before the kill.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(outcome, stop == nb::ProcessingTaskSignal::cancel
                           ? (Outcome{{"cancelled", "Processing cancelled"}})
                           : (Outcome{{"interrupted", "Processing host interrupted the task"}}));
    EXPECT_FALSE(fs::exists(harness.scratch / "stems"));
    EXPECT_TRUE(harness.leftovers().empty());
  }
}

TEST(WorkerSeparationTest, RefusedSeparationsNameTheirReason) {
  WorkerHarness harness;
  const fs::path source = harness.scratch / "short.wav";
  // A valid source, so that in the two model cases the manifest is the reason for the refusal.
  runCommand("sox -n -r 44100 -c 2 '" + source.string() + "' synth 1 sine 440");
  const fs::path binary = harness.scratch / "melband.onnx";
  {
    // The inner scope closes the stream, which puts the bytes on disk before the worker reads the
    // file.
    std::ofstream out(binary, std::ios::binary);
    // The explicit length of 6 is needed because the data holds a zero byte, where a plain C
    // string would end.
    out << std::string("\x08\x07\x12\x00\xff\xfe", 6);
  }
  const fs::path otherEngine = harness.scratch / "other.json";
  {
    std::ofstream out(otherEngine, std::ios::binary);
    // The format is the accepted one, which leaves the engine name as the reason for refusal.
    out << R"({"format":"velmor-model","version":1,"engine":"pocketsphinx"})";
  }
  const fs::path silent = harness.scratch / "video.mp4";
  // A real video without sound: the file exists and opens, and the failure comes when its audio
  // stream is asked for.
  runCommand("ffmpeg -v error -f lavfi -i testsrc2=d=1:s=64x64 '" + silent.string() + "'");
  struct RefusalCase {
    const char* name;
    fs::path source;
    fs::path model;
    Outcome outcome;
  };
  for (const RefusalCase& c : std::vector<RefusalCase>{
           {"binary model", source, binary, Outcome{{"invalidRequest", "Unsupported model file"}}},
           {"model of another engine", source, otherEngine, Outcome{{"invalidRequest", "Unsupported model file"}}},
           {"no audio stream", silent, harness.separationModel(),
            Outcome{{"invalidRequest", "Cannot decode the source audio stream"}}}}) {
    SCOPED_TRACE(c.name);
    auto task = harness.client->separateVocals(separationRequest(harness, c.source, 1'000, c.model));
    EXPECT_EQ(harness.failure(task), c.outcome);
    EXPECT_FALSE(fs::exists(harness.scratch / "stems"));
    EXPECT_TRUE(harness.leftovers().empty());
  }
}

TEST(WorkerSeparationTest, ADyingSubWorkerIsABackendFailure) {
  // Lends its scratch folder to the substitute root. It is declared first and so destroyed last,
  // which keeps the folder in place while the other harness uses it.
  WorkerHarness probe;
  // A root of the built programs whose separation sub-worker crashes.
  const fs::path root = probe.scratch / "root";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "workers/audio");
  // Linking the real worker and ffmpeg leaves the separation sub-worker as the one replaced
  // program.
  fs::create_symlink(builtProcessingRoot / "bin/velmor-processing-worker", root / "bin/velmor-processing-worker");
  fs::create_symlink(builtProcessingRoot / "bin/ffmpeg", root / "bin/ffmpeg");
  {
    std::ofstream out(root / "workers/audio/velmor-audio-worker");
    // $$ is the shell's own process id, so the script dies from a signal instead of returning an
    // exit code.
    out << "#!/bin/sh\nkill -SEGV $$\n";
  }
  // A file made by ofstream is not executable, and without this the sub-worker could not start,
  // which is a different failure from dying.
  fs::permissions(root / "workers/audio/velmor-audio-worker", fs::perms::owner_all);
  WorkerHarness harness(root);
  const fs::path source = harness.scratch / "short.wav";
  runCommand("sox -n -r 44100 -c 2 '" + source.string() + "' synth 1 sine 440");
  auto task = harness.client->separateVocals(separationRequest(harness, source, 1'000, harness.separationModel()));
  // Caught by hand because the backend name is checked along with the code; a run that returns
  // normally is marked as a failure.
  try {
    harness.run(task);
    ADD_FAILURE() << "the run succeeded";
  } catch (const nb::ProcessingException& e) {
    EXPECT_EQ(e.code(), "backendFailure");
    EXPECT_EQ(e.backend(), std::optional<std::string>("melband"));
  }
  EXPECT_FALSE(fs::exists(harness.scratch / "stems"));
}

}  // namespace
}  // namespace velmor::processing_worker::testing
