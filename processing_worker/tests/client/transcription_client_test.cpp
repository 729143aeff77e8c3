// Speech recognition through the application's processing client and the built worker.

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

// Must equal the adelay value in the ffmpeg filter below, because the expected cue times are
// worked out from it.
constexpr std::int64_t speechDelayMs = 2'000;
constexpr std::int64_t seekMs = 1'000;

// The source start and the seek are both one second, so durationMs counts from there and not from
// the start of the file. The destination is the same name in each harness's own scratch folder.
nb::AudioTranscriptionRequest transcriptionRequest(const WorkerHarness& harness, const fs::path& source,
                                                   const std::string& language, std::int64_t durationMs,
                                                   std::int64_t stream) {
  return nb::AudioTranscriptionRequest({.source = harness.uri(source),
                                        .destination = harness.uri(harness.scratch / "transcript"),
                                        .model = harness.uri(builtProcessingRoot / "models/asr"),
                                        .language = language,
                                        .audioStream = stream,
                                        .sourceStartMs = seekMs,
                                        .sourceSeekMs = seekMs,
                                        .sourceDurationMs = durationMs,
                                        .execution = {1}});
}

TEST(WorkerTranscriptionTest, SpokenWordsOfTheSecondStreamBecomeCuesWithinTheSpeech) {
  WorkerHarness harness;
  const fs::path speech = harness.scratch / "speech.wav";
  const fs::path movie = harness.scratch / "movie.mkv";
  runCommand("espeak-ng -s 140 -w '" + speech.string() + "' 'hello world. this is a test of speech recognition'");
  // soxi -D prints the length in seconds as a decimal, which later bounds the end of the last cue.
  const double speechSeconds = std::stod(commandOutput("soxi -D '" + speech.string() + "'"));
  // Stream 0 is silence, stream 1 the speech two seconds in, beside a video.
  runCommand("ffmpeg -v error -f lavfi -i anullsrc=r=16000:cl=mono -i '" + speech.string() +
             "' -f lavfi -i testsrc2=s=64x64:d=8 -filter_complex '[1:a]adelay=2000,apad[sp]' -map 2:v -map 0:a "
             "-map '[sp]' -t 8 -c:v libx264 -c:a aac '" +
             movie.string() + "'");
  // Declared before the task because the cue callback holds a reference to it while the task runs.
  std::vector<nb::TranscriptionCue> live;
  // The window covers 1 s to 7 s of the 8 s movie. The video is mapped first, so the 1 here counts
  // audio streams alone: 0 is the silence and 1 the speech.
  auto task = harness.client->transcribe(transcriptionRequest(harness, movie, "auto", 6'000, 1),
                                         [&](const nb::TranscriptionCue& cue) { live.push_back(cue); });
  const nb::AudioTranscriptionResult result = harness.run(task);
  ASSERT_FALSE(result.cues.empty());
  // Each cue in the result must also have been reported live, so the two counts agree.
  EXPECT_EQ(result.cues.size(), live.size());
  EXPECT_EQ(result.detectedLanguages, std::vector<std::string>{"en"});
  // The window starts at the seek: the speech lies from 1 s into it.
  const std::int64_t from = speechDelayMs - seekMs - 300;
  // Cue times count from the seek, with 300 ms of slack at both ends. The lower bound is 2000 -
  // 1000 - 300 = 700 ms; speech of 3.5 s would give an upper bound of 1000 + 3500 + 300 = 4800 ms.
  const auto to = static_cast<std::int64_t>(speechDelayMs - seekMs + speechSeconds * 1'000 + 300);
  for (const nb::TranscriptionCue& cue : result.cues) {
    SCOPED_TRACE(cue.text);
    EXPECT_GE(cue.startMs, from);
    EXPECT_LE(cue.endMs, to);
    EXPECT_FALSE(cue.text.empty());
  }
  // Reads the finished transcript back from disk, given the same source, duration and seek as the
  // request, to show that the stored artifact can be recovered without another run.
  async::Worker reader(harness.executor, "test-reader");
  auto recovered = nb::recoverTranscriptionArtifact(reader, 1, harness.uri(harness.scratch / "transcript"),
                                                    harness.uri(movie), 6'000, seekMs);
  ASSERT_TRUE(harness.run(recovered).has_value());
  std::string words;
  for (const nb::TranscriptionCue& cue : result.cues) words += cue.text + " | ";
  // The recognised words are printed for the reader and not compared, so a different wording does
  // not fail the test.
  std::fprintf(stderr, "recognised: %s\n", words.c_str());
}

TEST(WorkerTranscriptionTest, LanguagesWithoutAnEngineAreUnavailable) {
  WorkerHarness harness;
  const fs::path tone = harness.scratch / "tone.wav";
  runCommand("sox -n -r 16000 -c 1 '" + tone.string() + "' synth 2 sine 440");
  // The tone lasts 2 s, so one second from the seek reaches exactly its end and the request stays
  // inside the source.
  auto task = harness.client->transcribe(transcriptionRequest(harness, tone, "ja", 1'000, 0));
  try {
    harness.run(task);
    // Records a failure without throwing, so the leftover check below still runs. A timeout throws
    // another exception type, which the catch does not take.
    ADD_FAILURE() << "the run succeeded";
  } catch (const nb::ProcessingException& e) {
    EXPECT_EQ(e.code(), "backendUnavailable");
    EXPECT_EQ(e.message(), "Processing backend asr is unavailable");
  }
  EXPECT_TRUE(harness.leftovers().empty());
}

TEST(WorkerTranscriptionTest, ACancelMidRunEndsCancelledBeforeTheKill) {
  nb::ProcessingClientTiming timing;
  // The grace is twice the 30 s allowed below, so a run that ended only through the kill would be
  // too late to pass.
  timing.killGrace = std::chrono::seconds(60);
  WorkerHarness harness(builtProcessingRoot, timing);
  const fs::path tone = harness.scratch / "long.flac";
  // Coded once for the build's test media: each test runs in a process of its own.
  fs::copy_file(
      velmor::ffmpeg::testing::cached_ffmpeg_output("worker_transcription_tone_1200s.flac",
                                                    {"-f", "lavfi", "-i", "sine=f=300:r=16000:d=1200", "-c:a", "flac"}),
      tone);
  // Turns true at the first progress above zero and stays so. The signal callback asks for a
  // cancel only from then on, which puts the cancel in the middle of the work and not before its
  // start.
  bool running = false;
  auto task = harness.client->transcribe(
      transcriptionRequest(harness, tone, "en", 1'200'000 - seekMs, 0), {},
      [&](const nb::TranscriptionProgress& p) { running = running || p.completed > 0; },
      [&] { return running ? nb::ProcessingTaskSignal::cancel : nb::ProcessingTaskSignal::none; });
  const auto started = std::chrono::steady_clock::now();
  // A run that succeeds gives an empty Outcome, which also differs from the expected pair and
  // fails here.
  EXPECT_EQ(harness.failure(task), (Outcome{{"cancelled", "Processing cancelled"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A cancelled run must leave neither the destination nor a hidden partial entry beside it.
  EXPECT_FALSE(fs::exists(harness.scratch / "transcript"));
  EXPECT_TRUE(harness.leftovers().empty());
}

}  // namespace
}  // namespace velmor::processing_worker::testing
