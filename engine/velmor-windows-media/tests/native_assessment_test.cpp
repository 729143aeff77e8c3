/*
 * Checks how each track of a file is assigned to Media Foundation or FFmpeg, and with which
 * reason. Real files go through assess_native_tracks, scripted reads bend the timestamps that
 * native decoding reports, and a hand-built track table with fake verifiers goes through
 * assess_track_table for cases that files cannot supply. Results are stored by track ID as either
 * a TrackAssessment or a MediaError, so one unusable track does not fail the whole call. An
 * interruption does end it.
 */
#include <velmor_media/native_assessment.hpp>

#include <cmath>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_media_foundation/reader_script.hpp>
#include <velmor_windows_media_foundation/native_pcm.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media {
namespace {

using ffmpeg::testing::cached_media_file;
using ffmpeg::testing::Media;
using ffmpeg::testing::media;
using ffmpeg::testing::run_checked;
using Kind = AssessmentReason::Kind;

// An interruption check that never asks to stop, for tests that must run to a conclusion.
const InterruptionCheck kNever = [] { return false; };

// Makes a 64x64 test clip of 0.4 seconds at 25 fps, which is 10 frames. The encode arguments go
// after the input and before the output path, because ffmpeg applies options to the file that
// follows them.
const std::filesystem::path& video_file(const std::string& name, const std::vector<std::string>& encode) {
  return cached_media_file(name, [&](const std::filesystem::path& out) {
    std::vector<std::string> args{"ffmpeg", "-v",    "error", "-y",
                                  "-f",     "lavfi", "-i",    "testsrc2=size=64x64:rate=25:duration=0.4"};
    args.insert(args.end(), encode.begin(), encode.end());
    args.push_back(out.string());
    run_checked(args);
  });
}
// The known rate matters to the shifted-frame test: at 25 fps a frame lasts 400,000 ticks, and the
// tolerance is half of that.
const std::filesystem::path& h264_25fps() {
  return video_file("assessment_h264_25fps.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}
const std::filesystem::path& mpeg2() { return video_file("assessment_mpeg2.mp4", {"-c:v", "mpeg2video"}); }

// Returns the assessment of one track, or records a failure and returns an empty one when the
// entry is missing or holds an error. ADD_FAILURE is used because the fatal ASSERT macros need a
// function that returns void.
TrackAssessment assessment_of(const AssessedMedia& assessed, std::int32_t id) {
  auto found = assessed.track_assessments.find(id);
  if (found == assessed.track_assessments.end()) {
    ADD_FAILURE() << "no entry for track " << id;
    return {};
  }
  if (const auto* error = std::get_if<MediaError>(&found->second)) {
    ADD_FAILURE() << "track " << id << " unusable: " << error->message();
    return {};
  }
  return std::get<TrackAssessment>(found->second);
}

TEST(NativeAssessment, DecidesTheBackEndOfRealFiles) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    TrackAssessment expected;
  };
  // The leading flag is false when the track stays with the native path and true when it is sent
  // to FFmpeg.
  const TrackAssessment verified{false, {Kind::NativeVerified, {}}};
  const TrackAssessment ffmpeg{true, {Kind::FfmpegRequired, {}}};
  const Case cases[] = {
      {"H.264", media(Media::h264_small), verified},
      {"AAC", media(Media::aac44_stereo), verified},
      {"AC-3", media(Media::ac3_51_mp4), ffmpeg},
      {"MPEG-2", mpeg2(), ffmpeg},
      {"VP9 4K", media(Media::vp9_4k), ffmpeg},
      {"HEVC PQ, through the GPU preview path", media(Media::hevc_pq), verified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto assessed = assess_native_tracks(c.file, kNever);
    ASSERT_TRUE(assessed.has_value()) << assessed.error().message();
    ASSERT_EQ(assessed->track_assessments.size(), 1U);
    // The files hold a single track, checked just above, so its ID is taken from the map instead
    // of being assumed.
    EXPECT_EQ(assessment_of(*assessed, assessed->track_assessments.begin()->first), c.expected);
    EXPECT_EQ(assessed->summary.tracks.size(), 1U);
    EXPECT_FALSE(assessed->native_probe_error.has_value());
  }
}

TEST(NativeAssessment, ASubtitleTrackHasNoEntry) {
  // The sources are made before the lock of the file made from them is taken.
  const std::string video = media(Media::h264_small).string();
  const std::string subtitles = media(Media::subtitles_only).string();
  // The two -map options fix the order: the video becomes track 0 and the subtitles track 1. The
  // checks below depend on those positions.
  const auto& file = cached_media_file("assessment_video_subtitles.mkv", [&](const std::filesystem::path& out) {
    run_checked({"ffmpeg", "-v", "error", "-y", "-i", video, "-i", subtitles, "-map", "0", "-map", "1", "-c", "copy",
                 out.string()});
  });
  auto assessed = assess_native_tracks(file, kNever);
  ASSERT_TRUE(assessed.has_value()) << assessed.error().message();
  ASSERT_EQ(assessed->summary.tracks.size(), 2U);
  EXPECT_EQ(assessed->summary.tracks[1].kind, TrackKind::Subtitle);
  // The subtitle track still appears in the summary; it is left out of the assessments only.
  EXPECT_EQ(assessed->track_assessments.size(), 1U);
  EXPECT_TRUE(assessed->track_assessments.contains(0));
}

TEST(NativeAssessment, ShiftedFirstVideoFrame) {
  struct Case {
    std::int64_t first_frame_time;
    TrackAssessment expected;
  };
  // 25 fps: half a frame is 200,000 ticks.
  const Case cases[] = {
      {150'000, {false, {Kind::NativeVerified, {}}}},
      {1'000'000, {true, {Kind::NativeFailed, "native video samples have a shifted timestamp"}}},
  };
  // With a tolerance of 200,000 ticks, a first frame at 150,000 is accepted and one at 1,000,000
  // counts as shifted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_frame_time);
    auto script = std::make_shared<mf::ReaderScript>();
    script->add_read({.timestamp = c.first_frame_time});
    // Declared before the assessment and alive until the end of the loop body, so each case runs
    // with its own script.
    mf::ScriptedSynchronousReaders scripted(script);
    auto assessed = assess_native_tracks(h264_25fps(), kNever);
    ASSERT_TRUE(assessed.has_value()) << assessed.error().message();
    EXPECT_EQ(assessment_of(*assessed, 0), c.expected);
  }
}

// Decodes the first chunk of the file to learn where it ends, then scripts the second read to
// start a chosen distance after that point. The gap is therefore exact whatever the size of the
// first chunk.
TEST(NativeAssessment, AudioTimestampGap) {
  const auto& file = media(Media::aac44_stereo);
  std::uint64_t first_frames = 0;
  windows_media_foundation::NativePcmRequest request;
  request.path = file;
  request.output = windows_media_foundation::PcmLayout{48'000, 2};
  auto first = windows_media_foundation::decode_native_pcm(request, {}, [&](const auto& chunk) {
    // Samples are interleaved and the requested layout has 2 channels, so half their number is the
    // frame count. Stopping at once keeps the count to the first chunk.
    first_frames = chunk.samples.size() / 2;
    return windows_media_foundation::PcmSinkAnswer::Stop;
  });
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The multiplication has to come first: 1,024 frames give 213,333 ticks at 48,000 Hz, while
  // 1,024 / 48,000 in integers would be 0.
  const std::int64_t first_end = static_cast<std::int64_t>(first_frames * 10'000'000 / 48'000);

  struct Case {
    std::int64_t jump;
    TrackAssessment expected;
  };
  // A jump of 50,000 ticks, or 5 ms, is still accepted; 60,000 ticks, or 6 ms, is a gap.
  const Case cases[] = {
      {50'000, {false, {Kind::NativeVerified, {}}}},
      {60'000, {true, {Kind::NativeFailed, "native audio samples have a timestamp gap"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jump);
    auto script = std::make_shared<mf::ReaderScript>();
    // The first read is scripted without a timestamp; only the second one gets the shifted time.
    script->add_read({});
    script->add_read({.timestamp = first_end + c.jump});
    mf::ScriptedSynchronousReaders scripted(script);
    auto assessed = assess_native_tracks(file, kNever);
    ASSERT_TRUE(assessed.has_value()) << assessed.error().message();
    EXPECT_EQ(assessment_of(*assessed, 0), c.expected);
  }
}

// Covers a check that is true from the start and one that turns true midway. In both cases the
// call returns Interrupted in place of any assessments.
TEST(NativeAssessment, InterruptionEndsTheWholeAssessment) {
  EXPECT_EQ(assess_native_tracks(media(Media::h264_small), [] { return true; }).error().kind(),
            MediaError::Kind::Interrupted);
  // Turning true during the audio check: the conclusion sees it.
  bool stop = false;
  NativeVerification verify = media_foundation_verification();
  // The real verifier is copied out before it is replaced; calling verify.audio from inside the
  // new function would call itself without end.
  auto real_audio = verify.audio;
  verify.audio = [&](const NativeTrackTable& table, const NativeTrack& track, const InterruptionCheck& check) {
    stop = true;
    return real_audio(table, track, check);
  };
  auto table = windows_media_foundation::build_native_track_table(media(Media::aac44_stereo));
  ASSERT_TRUE(table.has_value());
  // Both lambdas capture stop by reference, so the value set during the audio check is what the
  // interruption check reads next.
  auto assessed = assess_track_table(*table, [&] { return stop; }, verify);
  ASSERT_FALSE(assessed.has_value());
  EXPECT_EQ(assessed.error().kind(), MediaError::Kind::Interrupted);
}

// Builds a minimal track for the table test. Only video gets sizes; other kinds, the subtitle
// track included, take the audio values.
NativeTrack track(std::uint32_t id, TrackKind kind) {
  NativeTrack t;
  t.stream_index = id;
  t.kind = kind;
  t.codec = kind == TrackKind::Video ? "h264" : "aac";
  if (kind == TrackKind::Video) {
    t.width = t.display_width = 64;
    t.height = t.display_height = 64;
  } else {
    t.sample_rate = 48'000;
    t.channels = 2;
  }
  return t;
}

// Protected media cannot be made here; the decisions over a table show what happens to it.
TEST(NativeAssessment, ConclusionsOverATable) {
  // Track IDs equal their positions in the table, so entries.at(n) below refers to the nth track
  // added.
  NativeTrackTable table;
  auto protected_video = track(0, TrackKind::Video);
  protected_video.is_protected = true;
  auto protected_audio = track(1, TrackKind::Audio);
  protected_audio.is_protected = true;
  auto hdr = track(2, TrackKind::Video);
  hdr.hdr = true;
  auto sdr = track(3, TrackKind::Video);
  auto failing_audio = track(4, TrackKind::Audio);
  auto broken_audio = track(5, TrackKind::Audio);
  table.probe.tracks = {
      protected_video, protected_audio, hdr, sdr, failing_audio, broken_audio, track(6, TrackKind::Subtitle)};
  int decodes = 0;
  // Both errors are made by the same function and differ only in text, yet the first sends the
  // track to FFmpeg and the second remains an error. The wording is therefore part of the decision
  // and must match what the assessment expects.
  const auto fallback = MediaError::invalid_decoded_media("no native audio samples");
  const auto fatal = MediaError::invalid_decoded_media("Media Foundation negotiated an invalid float PCM layout");
  NativeVerification verify{
      .video = [&](const NativeTrackTable&, const NativeTrack&,
                   const InterruptionCheck&) -> std::expected<void, MediaError> {
        ++decodes;
        return std::unexpected(MediaError::invalid_decoded_media("native video samples have a shifted timestamp"));
      },
      .audio = [&](const NativeTrackTable&, const NativeTrack& t,
                   const InterruptionCheck&) -> std::expected<void, MediaError> {
        ++decodes;
        return std::unexpected(t.stream_index == 4 ? fallback : fatal);
      },
  };
  auto assessed = assess_track_table(table, kNever, verify);
  ASSERT_TRUE(assessed.has_value());
  // Tracks 2, 3, 4 and 5 reach a verifier; 0 and 1 are protected and 6 is a subtitle track.
  EXPECT_EQ(decodes, 4) << "protected tracks are never decoded";
  const auto& entries = assessed->track_assessments;
  EXPECT_EQ(entries.size(), 6U) << "the subtitle track has no entry";
  EXPECT_EQ(std::get<TrackAssessment>(entries.at(0)), (TrackAssessment{false, {Kind::Protected, {}}}));
  EXPECT_EQ(std::get<TrackAssessment>(entries.at(1)), (TrackAssessment{false, {Kind::Protected, {}}}));
  // HDR without Dolby Vision has no FFmpeg road to fall back to.
  EXPECT_EQ(std::get<MediaError>(entries.at(2)).message(), "native video samples have a shifted timestamp");
  // The same video error that leaves the HDR track unusable only moves this SDR track to FFmpeg,
  // with the error text kept as the reason.
  EXPECT_EQ(std::get<TrackAssessment>(entries.at(3)),
            (TrackAssessment{true, {Kind::NativeFailed, "native video samples have a shifted timestamp"}}));
  EXPECT_EQ(std::get<TrackAssessment>(entries.at(4)),
            (TrackAssessment{true, {Kind::NativeFailed, "no native audio samples"}}));
  EXPECT_EQ(std::get<MediaError>(entries.at(5)).message(), fatal.message());
}

TEST(NativeAssessment, TimestampTolerance) {
  struct Case {
    std::optional<double> rate;
    std::uint64_t ticks;
  };
  // The tolerance is half a frame, rounded to the nearest tick: at 30 fps, 10,000,000 / 60 is
  // 166,666.67 and becomes 166,667. A missing, zero, negative, NaN or infinite rate gives 500,000
  // ticks, or 50 ms.
  const Case cases[] = {{25.0, 200'000}, {30.0, 166'667},  {60'000.0 / 1'001.0, 83'417}, {std::nullopt, 500'000},
                        {0.0, 500'000},  {-25.0, 500'000}, {std::nan(""), 500'000},      {INFINITY, 500'000}};
  for (const Case& c : cases) EXPECT_EQ(timestamp_tolerance(c.rate), c.ticks) << (c.rate ? *c.rate : -1.0);
}

}  // namespace
}  // namespace velmor::media
