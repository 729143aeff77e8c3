// The runtime client against the real media engine, served by the loopback plug-in on a real
// messenger, on media made by the ffmpeg command.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "support/loopback_runtime_plugin.hpp"
#include "support/media_fixtures.hpp"
#include "support/session_fixture.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::native_bridge {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::ffprobe_lines;
using ffmpeg::testing::run_checked;
using testing::watch;

// Runs the runtime client against the engine library and compares the answers with ffprobe or with
// values known from how the media were made. The suite owns one scratch folder with a clip and a
// sine tone, while each test gets its own executor, messenger, plug-in and runtime. Calls leave
// from the app end of the messenger and are answered by the plug-in on the platform end. Nothing
// moves unless the executor is run, which await() and the runUntil() calls do.
class RuntimeLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // New for each process: a caption file an earlier process of the same id left would pass for this one's.
    scratch().emplace("velmor-runtime-loopback");
    // Three seconds at 30 frames per second with one video and one audio stream. The probe test
    // counts on the single audio track, and the thumbnail test on frames at 0, 1 and 2 seconds.
    copyMade(clip(), {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                      "-c:a", "aac", "-shortest"});
    // The factor 0.5 is the amplitude that the waveform test expects to find again.
    copyMade(sine(), {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=2", "-c:a", "pcm_s16le"});
  }
  // The media themselves are made once for the build and copied in: the suite runs a program for each test.
  static void copyMade(const fs::path& file, const std::vector<std::string>& arguments) {
    const fs::path& kept =
        ffmpeg::testing::cached_ffmpeg_output("runtime_loopback_" + file.filename().string(), arguments);
    fs::copy_file(kept, file, fs::copy_options::overwrite_existing);
  }
  // Ends the folder with the suite instead of leaving it to the destruction of statics at exit.
  static void TearDownTestSuite() { scratch().reset(); }
  // A static inside a function is made on first use, and the optional lets the suite decide when
  // the folder begins and ends. folder() dereferences it, so the paths are valid only between
  // suite set-up and tear-down.
  static std::optional<test_folder::TemporaryFolder>& scratch() {
    static std::optional<test_folder::TemporaryFolder> made;
    return made;
  }
  static const fs::path& folder() { return scratch()->path(); }
  static fs::path clip() { return folder() / "clip.mp4"; }
  static fs::path sine() { return folder() / "sine.wav"; }
  static MediaReference reference(const fs::path& file) {
    return MediaReference(file.stem(), "file://" + file.string());
  }

  // The order matters: the plug-in was built on the engine's platform end and goes first, then the
  // engine shuts down, and last the executor runs the jobs still queued. This has to happen in the
  // destructor body, while all the members are alive.
  ~RuntimeLoopback() override {
    plugin.reset();
    engine->shutdown();
    executor.runUntilIdle();
  }

  // Runs the executor until the task is done, for at most 60 seconds, and then hands over its
  // value or rethrows its error, so a failed call ends the test with its own exception. A void
  // task has no value to return.
  template <class T>
  T await(async::Task<T> task) {
    auto out = watch(std::move(task));
    EXPECT_TRUE(executor.runUntil([&] { return out->done; }, std::chrono::seconds(60)));
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
  }

  // Declared first so that it is destroyed last: the messenger's callback posts to it through
  // this, and the plug-in holds on to it as well.
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* engine =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  // Optional so that the destructor can end the plug-in before the engine shuts down.
  std::optional<testing::LoopbackRuntimePlugin> plugin{std::in_place, engine->platformEnd(), executor,
                                                       testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)};
  VelmorRuntime runtime{engine->appEnd()};
};

TEST_F(RuntimeLoopback, CapabilitiesNameThePreview) {
  const RuntimeCapabilities capabilities = await(runtime.capabilities());
  EXPECT_GE(capabilities.contractVersion(), 1);
  // unknownCapability is the answer for a name the engine did not report, so this asks only that
  // the feature is listed, not that it is available.
  EXPECT_NE(capabilities.query("playback.preview"), CapabilityAvailability::unknownCapability);
}

TEST_F(RuntimeLoopback, ProbeAgreesWithFfprobe) {
  const MediaInfo info = await(runtime.probe(reference(clip())));
  // The expected length comes from ffprobe and not from the 3 seconds asked for, since encoding
  // can shift the end slightly. The tolerance of 0.05 s is one and a half frames.
  const double duration = std::stod(ffprobe_lines(clip().string(), "format=duration").at(0));
  EXPECT_NEAR(info.duration.seconds(), duration, 0.05);
  // ffprobe prints one line for each stream, so the number of lines is the number of tracks.
  EXPECT_EQ(info.videoTrackCount,
            static_cast<std::int64_t>(ffprobe_lines(clip().string(), "stream=index", "v").size()));
  EXPECT_EQ(info.audioTrackCount,
            static_cast<std::int64_t>(ffprobe_lines(clip().string(), "stream=index", "a").size()));
  EXPECT_EQ(info.audioTracks.size(), 1u);
  EXPECT_FALSE(info.isProtected);
}

TEST_F(RuntimeLoopback, ThreeThumbnailsAreSmallJpegs) {
  const ThumbnailBatchRequest request(reference(clip()), TrackSelection::defaultTrack(),
                                      {MediaTime(0, 1), MediaTime(1, 1), MediaTime(2, 1)}, MediaTime::zero(), 640, 360);
  const auto thumbnails = await(runtime.thumbnails(request));
  ASSERT_EQ(thumbnails.size(), 3u);
  for (const auto& thumbnail : thumbnails) {
    // The limits are upper bounds; the clip itself is only 320 by 240.
    EXPECT_LE(thumbnail.width, 640);
    EXPECT_LE(thumbnail.height, 360);
    // The size is asserted first because the next two lines index the data. A JPEG starts with the
    // bytes ff d8.
    ASSERT_GE(thumbnail.data->size(), 2u);
    EXPECT_EQ((*thumbnail.data)[0], 0xff);
    EXPECT_EQ((*thumbnail.data)[1], 0xd8);
  }
  const MediaThumbnail single = await(runtime.thumbnail(ThumbnailRequest(reference(clip()), MediaTime(1, 2))));
  EXPECT_TRUE(single.requestedTime.sameValue(MediaTime(1, 2)));
}

TEST_F(RuntimeLoopback, SineWaveformPeaksAtItsAmplitude) {
  const MediaWaveform waveform =
      await(runtime.waveform(WaveformRequest(reference(sine()), TrackSelection::defaultTrack(), 100, 1)));
  ASSERT_EQ(waveform.levels.size(), 1u);
  EXPECT_EQ(waveform.sampleRate, 48000);
  const auto& channel = waveform.levels[0].channels.at(0);
  // Asks for at least 90 buckets of three values, so that the loop below cannot pass on an empty
  // channel.
  ASSERT_GE(channel.size(), 3u * 90);
  // Steps from bucket to bucket and checks the middle value of each three. One cycle at 440 Hz
  // takes about 2.3 ms, so a bucket of several milliseconds already contains a full peak of 0.5.
  for (std::size_t b = 0; b < channel.size(); b += 3) EXPECT_NEAR(channel[b + 1], 0.5, 0.01) << "bucket " << b / 3;
}

TEST_F(RuntimeLoopback, SubRipWrittenThenReadGivesItsCues) {
  const fs::path file = folder() / "cues.srt";
  // SubRip keeps times in milliseconds, and these values fit exactly: 3/2 seconds are 1500 ms. The
  // cues do not overlap, as the first ends at 1.5 s and the second starts at 2 s, and both lie
  // within the media duration of 5 s.
  const std::vector<CaptionFileCue> cues{CaptionFileCue(MediaTime(0, 1), MediaTime(3, 2), "Hello"),
                                         CaptionFileCue(MediaTime(2, 1), MediaTime(1, 1), "World")};
  const auto written = await(runtime.writeCaptionFile(CaptionFileWriteRequest{.allowChanges = true,
                                                                              .cues = cues,
                                                                              .destination = "file://" + file.string(),
                                                                              .dropFrame = false,
                                                                              .format = CaptionFileFormat::srt,
                                                                              .frameDuration = std::nullopt,
                                                                              .languageTag = std::nullopt,
                                                                              .mediaDuration = MediaTime(5, 1)}));
  // Looks at the disk itself, since a good reply alone would not prove that a file was written.
  EXPECT_TRUE(fs::exists(file));
  const CaptionFileDocument document =
      await(runtime.readCaptionFile("file://" + file.string(), CaptionFileFormat::srt));
  // Asserted, because the loop indexes the document by the count of the cues that were sent.
  ASSERT_EQ(document.cues.size(), 2u);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(document.cues[i].text(), cues[i].text());
    EXPECT_TRUE(document.cues[i].start().sameValue(cues[i].start()));
    EXPECT_TRUE(document.cues[i].duration().sameValue(cues[i].duration()));
  }
  EXPECT_EQ(written.cues.size(), 2u);
}

TEST_F(RuntimeLoopback, ASessionAttachesSeeksAndCloses) {
  const auto session = await(runtime.createSession(executor));
  std::vector<RuntimeSnapshot> seen;
  // Listening starts before the load so that snapshots sent during it are collected too.
  auto listening = session->events().listen([&](const RuntimeSnapshot& s) { seen.push_back(s); });
  // The plan has no media and no layers, only a length of 2 seconds and a size, so the test is
  // about the session protocol and not about decoding. Its revision 1 has to come back from load()
  // and again in the snapshot.
  const ExecutionPlan plan(ExecutionPlanFields{.audioLayers = {},
                                               .duration = MediaTime(2, 1),
                                               .frameDuration = MediaTime(1, 30),
                                               .media = {},
                                               .renderSize = RenderSize(64, 36),
                                               .toneMapping = RenderToneMapping::none(),
                                               .visualLayers = {},
                                               .revision = 1});
  // Uses watch() and not await() so that a failure stays available as text for the message of the
  // check.
  auto load = watch(session->load(plan));
  EXPECT_TRUE(executor.runUntil([&] { return load->done; }, std::chrono::seconds(30)));
  EXPECT_EQ(load->value, 1) << load->failure;
  auto seek = watch(session->seek(MediaTime(1, 2)));
  EXPECT_TRUE(executor.runUntil([&] { return seek->done; }, std::chrono::seconds(30)));
  EXPECT_TRUE(seek->failure.empty()) << seek->failure;
  // Asked for after the seek has finished, so the state reflects both steps.
  const RuntimeSnapshot snapshot = await(session->refreshSnapshot());
  EXPECT_NE(snapshot.state, PlaybackState::failed);
  EXPECT_EQ(snapshot.revision, 1);
  EXPECT_FALSE(seen.empty());
  // Closing comes last, while the plug-in and the engine are still there to answer.
  auto closed = watch(session->close());
  EXPECT_TRUE(executor.runUntil([&] { return closed->done; }, std::chrono::seconds(30)));
  EXPECT_TRUE(closed->failure.empty()) << closed->failure;
}

}  // namespace
}  // namespace velmor::native_bridge
