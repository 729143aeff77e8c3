/*
 * Checks proxy creation from request to verified file, and how transcoder failures are reported.
 * One test encodes a real 1080p movie; the table test uses scripted sources and a transcoder that
 * copies a prepared file, so the output can be made to disagree with the plan. create_proxy then
 * has to notice the mismatch, report it and remove the file. The remaining tests cover a plan that
 * is too large and the conversion of transcoder errors into service errors.
 */
#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include "support/scripted_sources.hpp"
#include <velmor_media/media_service_store.hpp>
#include <velmor_media/proxies.hpp>

namespace velmor::media {
namespace {

using ffmpeg::testing::cached_media_file;
using ffmpeg::testing::ffprobe_lines;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::TempDir;
using testing::scripted_track;
using testing::scripted_video;
using testing::ScriptedSources;
using windows_media_foundation::TrackKind;
using windows_media_foundation::TranscodeError;

// One second of test picture and tone, H.264 + AAC in MP4, at the given size.
const std::filesystem::path& movie(std::uint32_t width, std::uint32_t height, bool audio = true) {
  // Size and sound are both part of the cache name, for example proxy-movie-960x540-mute.mp4, so
  // variants do not share a file.
  const auto name =
      "proxy-movie-" + std::to_string(width) + "x" + std::to_string(height) + (audio ? "" : "-mute") + ".mp4";
  return cached_media_file(name, [&](const std::filesystem::path& out) {
    std::vector<std::string> argv{
        "ffmpeg", "-v",
        "error",  "-y",
        "-f",     "lavfi",
        "-i",     "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30:duration=1"};
    // The tone is a second input and has to be added before the output options, since ffmpeg ties
    // options to the next file named. Without it the movie has no audio stream.
    if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac"});
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.native()});
    run_checked(argv);
  });
}

// An audio-only file, used as the output of a proxy that should have had video.
const std::filesystem::path& tone() {
  return cached_media_file("proxy-tone.m4a", [](const std::filesystem::path& out) {
    run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", out.native()});
  });
}

// A transcoder that writes `output` at the destination instead of encoding.
ProxyTranscoder writes(std::filesystem::path output) {
  // The lambda owns its copy of the path because it is called after this function has returned.
  // The requested size and the other encoding arguments are ignored, which lets a case deliver the
  // wrong picture. copy_file throws if the destination already exists.
  return
      [output = std::move(output)](std::string_view, std::string_view destination, bool, std::uint32_t, std::uint32_t,
                                   bool, const TranscodeJob&) -> std::expected<std::filesystem::path, TranscodeError> {
        std::filesystem::copy_file(output, std::filesystem::path(destination));
        return std::filesystem::path(destination);
      };
}

// Half scale is the default, so a 1920x1080 source is planned as 960x540.
TranscodeRequest request_for(const std::string& source, const std::filesystem::path& destination, double scale = 0.5) {
  TranscodeRequest request;
  request.source = source;
  request.destination = destination.native();
  request.profile.scale = scale;
  return request;
}

TEST(ProxyJob, A1080pSourceBecomesAHalfSizeH264ProxyWithItsAudio) {
  TempDir folder;
  const auto registry = new_media_service_store();
  // The transcoder is left empty, and the test still expects a finished file at the destination.
  const ProxyContext context{.assessment_registry = registry,
                             .task_registry = std::make_shared<MediaTaskRegistry>(),
                             .proxy_queue = std::make_shared<ProxyQueue>(),
                             .task_counter = std::make_shared<std::atomic<std::uint64_t>>(0),
                             .transcode = {}};
  const auto destination = folder.path() / "proxy.mp4";
  auto proxy = create_proxy(context, request_for(movie(1920, 1080).native(), destination));
  ASSERT_TRUE(proxy) << proxy.error().message;
  EXPECT_EQ(proxy->path, destination.native());
  EXPECT_EQ(proxy->codec, ProxyCodec::h264);
  EXPECT_EQ(proxy->width, 960U);
  EXPECT_EQ(proxy->height, 540U);
  EXPECT_EQ(proxy->byte_count, std::filesystem::file_size(destination));
  EXPECT_NE(proxy->duration, MediaRational());

  // ffprobe prints fields in its own order, not the requested one, so the codec name comes before
  // the type in the lines below.
  const auto streams = ffprobe_lines(destination.native(), "stream=index,codec_type,codec_name,width,height");
  ASSERT_EQ(streams.size(), 2U);
  EXPECT_EQ(streams[0], "0,h264,video,960,540");
  EXPECT_EQ(streams[1], "1,aac,audio");
  // Source stream 0 (video) and 1 (audio) to the proxy's.
  EXPECT_EQ(proxy->track_mapping, (std::map<std::int32_t, std::int32_t>{{0, 0}, {1, 1}}));
}

TEST(ProxyJob, WrittenProxiesAreVerifiedAndDeletedWhenTheyFail) {
  const auto audio_none = ProxyAudioSelection{.kind = ProxyAudioSelection::Kind::none, .track_ids = {}};
  struct Case {
    const char* name;
    std::vector<NativeTrack> tracks;
    std::filesystem::path output;
    ProxyAudioSelection audio;
    // Holds the complete expected message, which is compared for equality.
    const char* error;  // none: success
  };
  const auto hd = scripted_video(1, 1920, 1080);
  const auto aac = scripted_track(TrackKind::Audio, 2);
  // The source is planned as 960x540 H.264 with audio unless audio_none is given. Each failing row
  // breaks one expectation: 544 rows instead of 540, an audio track too many or too few, or no
  // video. In the last row the output is right, but video and audio share source ID 1, and a
  // mapping keyed by source ID cannot hold both.
  const Case cases[] = {
      {"as planned", {hd, aac}, movie(960, 540), {}, nullptr},
      {"four rows too many",
       {hd, aac},
       movie(960, 544),
       {},
       "generated proxy mismatch: expected h264 960x540 SDR, got h264 Some(960)xSome(544) HDR=false playable=true"},
      {"an audio track nobody asked for",
       {hd, aac},
       movie(960, 540),
       audio_none,
       "generated proxy has an unexpected audio track count"},
      {"no audio where it was asked for",
       {hd, aac},
       movie(960, 540, false),
       {},
       "generated proxy has an unexpected audio track count"},
      {"no video", {hd, aac}, tone(), {}, "generated proxy has no video track"},
      {"one ID for video and audio",
       {hd, scripted_track(TrackKind::Audio, 1)},
       movie(960, 540),
       {},
       "source proxy track IDs are not unique"},
  };
  for (const auto& c : cases) {
    // New sources for each case bring a new folder, so a proxy left by the successful case cannot
    // block the next copy.
    ScriptedSources sources;
    const auto context = sources.context(writes(c.output));
    auto request = request_for(sources.add(c.tracks), sources.folder() / "proxy.mp4");
    request.profile.audio_selection = c.audio;
    request.allowed_losses = {CapabilityLoss::additionalTracks};
    const auto proxy = create_proxy(context, request);
    if (c.error == nullptr) {
      ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().message;
      // Source video 1 and audio 2, in ascending source order.
      EXPECT_EQ(proxy->track_mapping, (std::map<std::int32_t, std::int32_t>{{1, 0}, {2, 1}})) << c.name;
      EXPECT_TRUE(std::filesystem::exists(request.destination)) << c.name;
      continue;
    }
    ASSERT_FALSE(proxy) << c.name;
    EXPECT_EQ(proxy.error().message, c.error) << c.name;
    EXPECT_EQ(proxy.error().kind, MediaServiceErrorKind::failed) << c.name;
    EXPECT_FALSE(proxy.error().retryable) << c.name;
    // The transcoder did write a file here, so its absence shows that create_proxy deleted it
    // after verification failed.
    EXPECT_FALSE(std::filesystem::exists(request.destination)) << c.name;
  }
}

TEST(ProxyJob, APlanAbove8192IsRefusedByTheTranscoder) {
  ScriptedSources sources;
  const auto context = sources.context();
  // Scale 1.0 keeps the width at 16,384, twice the limit of 8,192.
  const auto request = request_for(sources.add({scripted_video(1, 16384, 1024)}), sources.folder() / "big.mp4", 1.0);
  // The rule check accepts this request, so the refusal below must come from a later step of
  // create_proxy.
  ASSERT_TRUE(check_proxy_rules(request, context));
  const auto proxy = create_proxy(context, request);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message, "proxy dimensions must be positive even values no greater than 8192");
  EXPECT_EQ(proxy.error().detail, proxy.error().message);
  EXPECT_EQ(proxy.error().kind, MediaServiceErrorKind::invalidArgument);
  EXPECT_FALSE(std::filesystem::exists(request.destination));
}

TEST(ProxyJob, TranscoderErrorsKeepTheirTextAndTakeTheirKind) {
  using TK = TranscodeError::Kind;
  using Kind = MediaServiceErrorKind;
  struct Case {
    TranscodeError error;
    Kind kind;
    bool retryable;
  };
  // The kind follows the cause: a bad or occupied destination is an invalid argument, a source
  // that cannot be found is unavailable, and a platform or profile that cannot do the work is
  // unsupported. None of these is worth retrying unchanged, so the flag is false throughout.
  const Case cases[] = {
      {TranscodeError::make(TK::PlatformUnsupported), Kind::unsupported, false},
      {TranscodeError::make(TK::Message, "proxy destination must include a file name"), Kind::invalidArgument, false},
      {TranscodeError::make(TK::DestinationExists, "/x.mp4"), Kind::invalidArgument, false},
      {TranscodeError::io_failed(windows_media_foundation::TranscodeStage::OpenSource,
                                 std::make_error_code(std::errc::no_such_file_or_directory)),
       Kind::unavailable, false},
      {TranscodeError::profile_rejected(3), Kind::unsupported, false},
      {TranscodeError::make(TK::Cancelled), Kind::cancelled, false},
  };
  for (const auto& c : cases) {
    const auto converted = transcode_service_error(c.error);
    // Message and detail both carry the transcoder's own text, so nothing is lost when only the
    // kind is translated.
    EXPECT_EQ(converted.message, c.error.message());
    EXPECT_EQ(converted.detail, c.error.message());
    EXPECT_EQ(converted.kind, c.kind) << c.error.message();
    EXPECT_EQ(converted.retryable, c.retryable) << c.error.message();
  }
}

}  // namespace
}  // namespace velmor::media
