/*
 * Checks how a track id becomes an FFmpeg stream index or video ordinal, which decoder an assessed
 * track gets, and what the error says when opening fails. The helpers build tracks, probed streams
 * and an AssessedMedia by hand, so a test fixes the assessment and the probe result itself. Paths
 * that do not exist show that a step touches no file, and an audio file makes the video decoders
 * fail on demand. The last decoder test runs real files through the registry and checks the
 * alternative that was opened.
 */
#include <velmor_media/assessed_decoders.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_media/track_mapping.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::media {
namespace {

using ffmpeg::ProbedStream;
using ffmpeg::ProbedStreamKind;
using ffmpeg::testing::cached_media_file;
using ffmpeg::testing::Media;
using ffmpeg::testing::media;
using ffmpeg::testing::run_checked;
using Kind = AssessmentReason::Kind;

// The id goes into stream_index, which the lookups compare with the requested track id. An empty
// channel count leaves the track without a complete signature to match against a stream.
NativeTrack audio(std::uint32_t id, std::uint32_t rate, std::optional<std::uint32_t> channels = 2) {
  NativeTrack t;
  t.kind = TrackKind::Audio;
  t.stream_index = id;
  t.codec = "aac";
  t.sample_rate = rate;
  t.channels = channels;
  return t;
}
NativeTrack video(std::uint32_t id, std::string codec = "h264") {
  NativeTrack t;
  t.kind = TrackKind::Video;
  t.stream_index = id;
  t.codec = std::move(codec);
  return t;
}
// Uses the same codec name and default channel count as audio(), so equal rates give equal
// signatures.
ProbedStream stream(std::uint32_t index, std::uint32_t rate, std::uint32_t channels = 2) {
  ProbedStream s;
  s.index = index;
  s.kind = ProbedStreamKind::audio;
  s.codec_name = "aac";
  s.sample_rate = rate;
  s.channels = channels;
  return s;
}

// Without a probe argument the probe cell stays empty, and code that needs a probe has to run one
// on the source.
std::shared_ptr<AssessedMedia> assessed_with(std::vector<NativeTrack> tracks, std::filesystem::path source,
                                             std::optional<std::vector<ProbedStream>> probe = std::nullopt) {
  auto assessed = std::make_shared<AssessedMedia>();
  assessed->summary.source = std::move(source);
  assessed->summary.tracks = std::move(tracks);
  if (probe) {
    // The guard ends with this block, so the code under test can take the same lock later.
    auto guard = assessed->ffmpeg_probe.lock().lock();
    **guard = std::make_shared<const ffmpeg::FfmpegProbe>(ffmpeg::FfmpegProbe{"mov", *probe, 1});
  }
  return assessed;
}

TEST(TrackMapping, AudioStreamIndices) {
  struct Case {
    const char* name;
    std::vector<NativeTrack> tracks;
    std::vector<ProbedStream> streams;
    std::uint32_t id;
    std::optional<std::uint32_t> index;  // none: ambiguous
  };
  // An id is accepted if a stream with that index fits, otherwise if exactly one stream fits its
  // signature. With two equal tracks on streams 1 and 2, track 0 could be either, so the mapping
  // fails. With 48,000 Hz stereo and 44,100 Hz mono, track 0 fits stream 1 alone and track 1 fits
  // stream 2 alone. In the last case the single stream 3 is still refused, because the channel
  // count is unknown.
  const Case cases[] = {
      {"two tracks, identity", {audio(0, 48'000), audio(1, 48'000)}, {stream(0, 48'000), stream(1, 48'000)}, 1, 1},
      {"identical AAC tracks, shifted indices",
       {audio(0, 48'000), audio(1, 48'000)},
       {stream(1, 48'000), stream(2, 48'000)},
       0,
       std::nullopt},
      {"0 to 1 by signature", {audio(0, 48'000), audio(1, 44'100, 1)}, {stream(1, 48'000), stream(2, 44'100, 1)}, 0, 1},
      {"1 to 2 by signature", {audio(0, 48'000), audio(1, 44'100, 1)}, {stream(1, 48'000), stream(2, 44'100, 1)}, 1, 2},
      {"no channel count: identity only", {audio(0, 48'000, std::nullopt)}, {stream(3, 48'000)}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source does not exist, so the answer has to come from the stored probe.
    auto mapped = map_native_tracks(*assessed_with(c.tracks, "/nonexistent", c.streams), c.id);
    if (c.index) {
      ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
      EXPECT_EQ(*mapped, *c.index);
    } else {
      ASSERT_FALSE(mapped.has_value());
      EXPECT_EQ(mapped.error().message(), "Ambiguous native/FFmpeg audio track mapping");
    }
  }
}

TEST(TrackMapping, SoftwareTablesNeedNoProbeAndMissingTracksAreNamed) {
  auto a3 = audio(3, 48'000);
  a3.software = true;
  // The audio track sits between the videos, so a position in this table differs from an ordinal
  // among the videos.
  std::vector<NativeTrack> tracks{video(0), a3, video(1), video(2)};
  for (auto& t : tracks) t.software = true;
  // No probe is stored and the source does not exist: any probe would fail.
  const auto assessed = assessed_with(tracks, "/nonexistent/file.mkv");
  EXPECT_EQ(map_native_tracks(*assessed, 3), 3U);
  // Video 2 is at position 3 of the table, but counting videos alone gives ordinal 2.
  EXPECT_EQ(resolve_ffmpeg_video_ordinal(*assessed, 2), 2U);
  // Id 0 is present as a video, so this also shows that the audio lookup checks the kind of track.
  EXPECT_EQ(map_native_tracks(*assessed, 0).error().message(), "audio track 0 does not exist");
  EXPECT_EQ(resolve_ffmpeg_video_ordinal(*assessed, 3).error().message(), "video track 3 does not exist");
}

TEST(TrackMapping, OneProbeForConcurrentFirstCallersAndAFailedProbeIsRetried) {
  const auto assessed = assessed_with({audio(0, 48'000)}, media(Media::aac44_stereo));
  std::vector<std::shared_ptr<const ffmpeg::FfmpegProbe>> probes(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that was sized beforehand, so the references
  // stay valid and the writes need no lock.
  for (auto& p : probes) threads.emplace_back([&] { p = *assessment_ffmpeg_probe(*assessed); });
  for (auto& t : threads) t.join();
  // These compare pointers: equal ones mean that all eight callers got the same probe object.
  for (const auto& p : probes) EXPECT_EQ(p, probes.front());

  const auto missing = assessed_with({audio(0, 48'000)}, "/nonexistent/file.mp4");
  EXPECT_EQ(assessment_ffmpeg_probe(*missing).error().kind(), MediaError::Kind::Software);
  // The cell still holds a null pointer, which lets a later caller probe again.
  EXPECT_EQ(**missing->ffmpeg_probe.lock().lock(), nullptr) << "a failure is not kept";
}

DecodeDeviceManager device_manager() {
  auto device = gpu::D3D11CreateDevice(nullptr);
  EXPECT_TRUE(device.has_value());
  auto manager = windows_media_foundation::create_decode_device_manager(*device);
  EXPECT_TRUE(manager.has_value());
  return *manager;
}

TEST(AssessedDecoders, UnknownTrackFailsBeforeAnyOpen) {
  // The track is listed in the summary but has no entry in track_assessments, and that missing
  // entry is what the open must report. A decoder tried on this path would give a different text.
  const auto assessed = assessed_with({video(0)}, "/nonexistent/file.mp4");
  auto opened = open_assessed_decoder_for(video(0), assessed, device_manager());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "Unknown assessed track ID");
}

TEST(AssessedDecoders, FailureTextsNameEveryPathTried) {
  // A file without video: every decoder refuses it.
  const auto& no_video = media(Media::pcm48_stereo);
  const auto manager = device_manager();
  struct Case {
    const char* name;
    NativeTrack track;
    TrackAssessment assessment;
    // The text after the last "FFmpeg: " is left out of the comparison.
    std::string prefix;
  };
  auto hdr = video(0);
  hdr.hdr = true;
  // The first assessment leads to D3D11VA, where the codec and HDR flag allow it, and then to
  // software. The second starts with Media Foundation.
  const TrackAssessment ffmpeg{true, {Kind::FfmpegRequired, {}}};
  const TrackAssessment native{false, {Kind::NativeVerified, {}}};
  // Some(...) in the text means that hardware was tried and failed, None that it was skipped.
  // Codec names are compared with case, so "h264" reaches D3D11VA and "H264" does not.
  const Case cases[] = {
      {"H.264 tries hardware first", video(0), ffmpeg, "FFmpeg: D3D11VA: Some(\"video stream not found\"); FFmpeg: "},
      {"the MF subtype of avc1 is H.264", video(0, "mf-guid:31637661-0000-0010-8000-00AA00389B71"), ffmpeg,
       "FFmpeg: D3D11VA: Some("},
      {"\"H264\" is no H.264 name", video(0, "H264"), ffmpeg, "FFmpeg: D3D11VA: None; FFmpeg: "},
      {"HDR skips hardware", hdr, ffmpeg, "FFmpeg: D3D11VA: None; FFmpeg: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeTrack track = c.track;
    track.software = true;  // the ordinal without an FFmpeg probe
    const auto assessed = assessed_with({track}, no_video);
    // The key must equal the track's stream index, here 0, or the open stops at the unknown track
    // error.
    assessed->track_assessments.emplace(0, c.assessment);
    auto opened = open_assessed_decoder_for(track, assessed, manager);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), MediaError::Kind::Software);
    EXPECT_EQ(opened.error().message().substr(0, c.prefix.size()), c.prefix) << opened.error().message();
  }
  // Media Foundation, then software: the ordinal comes from the FFmpeg probe.
  {
    const auto assessed = assessed_with({video(0, "vp9")}, no_video, std::vector<ProbedStream>{});
    {
      // Replaces the empty probe with one that claims a VP9 video stream. The ordinal lookup then
      // succeeds, and the software reader gets far enough to fail on the real file. The inner
      // block frees the lock before the opener needs the cell.
      auto guard = assessed->ffmpeg_probe.lock().lock();
      ProbedStream vp9;
      vp9.kind = ProbedStreamKind::video;
      vp9.codec_name = "vp9";
      **guard = std::make_shared<const ffmpeg::FfmpegProbe>(ffmpeg::FfmpegProbe{"matroska", {vp9}, 1});
    }
    assessed->track_assessments.emplace(0, native);
    auto opened = open_assessed_decoder_for(video(0, "vp9"), assessed, manager);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), MediaError::Kind::Software);
    // The Media Foundation text in the middle is not fixed here, so the two ends are checked
    // separately.
    EXPECT_TRUE(opened.error().message().starts_with("FFmpeg: D3D11VA: None; MF: ")) << opened.error().message();
    EXPECT_TRUE(opened.error().message().ends_with("; FFmpeg: video stream not found")) << opened.error().message();
  }
  // An HDR track without Dolby Vision has no FFmpeg road after Media Foundation.
  const auto assessed = assessed_with({hdr}, no_video);
  assessed->track_assessments.emplace(0, native);
  auto opened = open_assessed_decoder_for(hdr, assessed, manager);
  ASSERT_FALSE(opened.has_value());
  // A combined failure has the kind Software, so another kind shows that no software attempt was
  // added.
  EXPECT_NE(opened.error().kind(), MediaError::Kind::Software);
}

TEST(AssessedDecoders, SoftwareFailureNamesTheNativeFailure) {
  const auto& no_video = media(Media::pcm48_stereo);
  auto track = video(0);
  track.software = true;
  struct Case {
    TrackAssessment assessment;
    std::optional<std::string> probe_error;
    std::string message;
  };
  // The native failure is taken from the assessment's own reason first: "no video sample" wins
  // over "probe failed". If the reason carries no failure, native_probe_error is used, and with
  // neither the MF part is dropped.
  const Case cases[] = {
      {{true, {Kind::NativeFailed, "no video sample"}},
       "probe failed",
       "FFmpeg: MF: no video sample; FFmpeg: video stream not found"},
      {{true, {Kind::FfmpegRequired, {}}}, "probe failed", "FFmpeg: MF: probe failed; FFmpeg: video stream not found"},
      {{true, {Kind::FfmpegRequired, {}}}, std::nullopt, "FFmpeg: video stream not found"},
  };
  for (const Case& c : cases) {
    const auto assessed = assessed_with({track}, no_video);
    assessed->track_assessments.emplace(0, c.assessment);
    assessed->native_probe_error = c.probe_error;
    auto opened = open_software_frame_reader(track, no_video, assessed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

TEST(AssessedDecoders, OpensTheAssessedPathOnRealFiles) {
  // The decoding threads hold Media Foundation for as long as their readers live.
  auto runtime = windows_media_foundation::start_media_foundation();
  ASSERT_TRUE(runtime.has_value());
  // Declared after the runtime and so destroyed before it, like the manager and the decoders
  // opened in the loop.
  const auto registry = new_media_service_store();
  const auto manager = device_manager();
  const InterruptionCheck never = [] { return false; };
  struct Case {
    const char* name;
    std::optional<Media> file;  // none: a small VP9 file
    std::size_t decoder;        // the variant's alternative
  };
  const Case cases[] = {
      {"H.264 on D3D11VA", Media::h264_small, 0},
      {"small VP9 through Media Foundation", std::nullopt, 1},
      {"VP9 4K in software", Media::vp9_4k, 2},
  };
  // Generating the file needs an ffmpeg program with the libvpx-vp9 encoder.
  const auto& small_vp9 = cached_media_file("decoders_vp9_small.webm", [](const std::filesystem::path& out) {
    run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=0.4", "-c:v",
                 "libvpx-vp9", "-deadline", "realtime", "-b:v", "200k", out.string()});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& file = c.file ? media(*c.file) : small_vp9;
    auto summary = lookup_backend_assessment(registry, file, never);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    // The registry that has just assessed the file is passed on, so the open can use that result.
    auto opened = open_assessed_video_decoder(summary->tracks.at(0), file, manager, registry, never);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->decoder.index(), c.decoder);
  }
}

TEST(AssessedDecoders, CombinedTexts) {
  // The first "FFmpeg: " in the combined text belongs to the outer software error, the last one to
  // the software attempt. The thumbnail text instead shows the Media Foundation error in its debug
  // form, with Err and the name of the kind.
  const auto mf = MediaError::invalid_decoded_media("no video sample");
  EXPECT_EQ(combine_decode_errors("hw", mf, MediaError::software("bad")).message(),
            "FFmpeg: D3D11VA: Some(\"hw\"); MF: no video sample; FFmpeg: bad");
  const auto thumbnail = thumbnail_fallback_error(std::unexpected(mf), "bad");
  EXPECT_EQ(thumbnail.message, "MF: Err(InvalidDecodedMedia(\"no video sample\")); FFmpeg: bad");
  EXPECT_EQ(thumbnail.kind, MediaServiceErrorKind::failed);
  EXPECT_FALSE(thumbnail.retryable);
  EXPECT_FALSE(thumbnail.detail.has_value());
}

TEST(AssessedDecoders, HardwareErrorDebugForm) {
  EXPECT_EQ(hardware_error_debug_text(std::nullopt), "None");
  EXPECT_EQ(hardware_error_debug_text("a \"b\"\\c\n\x01"), "Some(\"a \\\"b\\\"\\\\c\\n\\u{1}\")");
}

}  // namespace
}  // namespace velmor::media
