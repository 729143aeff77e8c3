/*
 * Checks the parts of an export worker that can run without encoding anything: sample conversion,
 * frame and audio timing, error mapping, the comparison of a probed file with the request, and the
 * temporary file's path to its final name. Most tests are tables of cases looped under
 * SCOPED_TRACE, so a failure names its row. The file tests follow one order: create a temporary,
 * hand it to a guard, write to it, publish it, then let the guard's scope end and look at what is
 * left in the folder.
 */
#include <velmor_windows/export_worker.hpp>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>

namespace velmor::render_windows::export_worker_test {
namespace {

namespace fs = std::filesystem;
using checked::u128;
using playback_contract::ErrorCode;
using windows_media_foundation::NativeTrack;
using windows_media_foundation::TrackKind;

TEST(ExportSamples, FloatsBecomeSixteenBitsRoundedAwayFromZero) {
  const std::vector<float> in = {1.5F, -1.0F, 0.5F, std::nanf(""), -0.5F, 0.0F, -3.0F};
  // Prefilled with 99, which no input converts to, so a sample left unwritten would show.
  std::vector<std::int16_t> out(in.size(), 99);
  samples_to_pcm16(in, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{32'767, -32'767, 16'384, 0, -16'384, 0, -32'767}));
}

// Ticks are 100 ns units: frame 1 at 1/30 s is 333,333.3 ticks and truncates to 333,333. Frame 300
// is computed from its index, not by adding truncated steps, so it lands on 100,000,000 exactly.
// Offsets stay fractions in lowest terms, as in 1/2 + 3/30 = 3/5. Audio counts are at 48,000
// frames a second, so 1/30 s is exactly 1,600.
TEST(ExportTimes, FrameStartsTruncateAndOffsetsStayExact) {
  EXPECT_EQ(*frame_start_ticks(0, Time{1, 30}), 0);
  EXPECT_EQ(*frame_start_ticks(1, Time{1, 30}), 333'333);
  EXPECT_EQ(*frame_start_ticks(300, Time{1, 30}), 100'000'000);
  EXPECT_EQ(*frame_start_ticks(1, Time{1001, 30000}), 333'666);
  EXPECT_EQ(*frame_offset_time(3, Time{1, 30}), (Time{1, 10}));
  EXPECT_EQ(*export_frame_time(Time{1, 2}, 3, Time{1, 30}), (Time{3, 5}));
  EXPECT_EQ(*audio_frames_ceil(Time{1001, 100}), 480'480U);
  EXPECT_EQ(*audio_frames_ceil(Time{1, 30}), 1'600U);
  EXPECT_EQ(*audio_frames_ceil(Time{1, 7}), 6'858U);  // 6,857.14… rounded up
}

TEST(ExportTimes, OverflowsFailWithTheirOwnMessages) {
  // Times 4 this is 2^128, one past the largest u128, so the multiplication itself fails. 2^62
  // times 4 is only 2^64: it fits the wide arithmetic and fails later, when narrowed to a 64-bit
  // numerator.
  const u128 huge = u128{1} << 126;
  struct Case {
    const char* name;
    std::expected<Time, EngineError> result;
    const char* message;
  };
  const Case cases[] = {
      {"past 128 bits", frame_offset_time(huge, Time{4, 1}), "Frame time overflow"},
      {"past 64 bits", frame_offset_time(u128{1} << 62, Time{4, 1}), "number too large to fit in target type"},
      {"negative past 64 bits", frame_offset_time(u128{1} << 62, Time{-4, 1}),
       "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.message);
    EXPECT_EQ(c.result.error().code, ErrorCode::invalidArgument);
  }
  // 2^60 seconds fits 64 bits, but at 10,000,000 ticks a second it no longer does. The negative
  // duration below fails at the other end, because a frame count is unsigned.
  EXPECT_EQ(frame_start_ticks(u128{1} << 60, Time{1, 1}).error().message, "number too large to fit in target type");
  EXPECT_EQ(audio_frames_ceil(Time{-1, 1}).error().message, "number too small to fit in target type");
}

TEST(ExportTimes, SumsWithoutAnExactFormRoundUpToNanoseconds) {
  // Denominators whose product exceeds 32 bits: the exact sum cannot be represented.
  const Time start{1, 4'294'967'291U};
  // Frame index 1 adds one whole frame duration to the start. Each term is about 0.2328 ns, so
  // rounding down would have given zero.
  const auto time = export_frame_time(start, 1, Time{1, 4'294'967'279U});
  ASSERT_TRUE(time) << time.error().message;
  EXPECT_EQ(*time, (Time{1, 1'000'000'000U}));  // ceil(0.4656… ns) = 1 ns
}

TEST(ExportErrors, WriterFailuresNameTheEncoderCapability) {
  struct Case {
    std::uint32_t hresult;
    ErrorCode code;
    std::map<std::string, std::string> details;
  };
  // The maps are compared whole, so the last row also proves that a general failure carries its
  // HRESULT and no capability or reason.
  const Case cases[] = {
      {0xC00D5212U,
       ErrorCode::unsupported,
       {{"capability", "render.videoEncoder"}, {"hresult", "0xC00D5212"}, {"reason", "encoderUnavailable"}}},
      {0xC00D36B4U,
       ErrorCode::unsupported,
       {{"capability", "render.videoEncoder"},
        {"hresult", "0xC00D36B4"},
        {"reason", "unsupportedEncoderConfiguration"}}},
      {0x80004005U, ErrorCode::failed, {{"hresult", "0x80004005"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hresult);
    const auto error = writer_error_to_engine_error(com::WindowsError{static_cast<com::HRESULT>(c.hresult), nullptr});
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.platform_details, c.details);
    EXPECT_EQ(error.domain, playback_contract::ErrorDomain::render);
    EXPECT_FALSE(error.retryable);
  }
}

// Coded and display sizes get the same values, so a height of 1088 given here appears in both.
NativeTrack video_track(std::string codec, std::uint32_t width, std::uint32_t height) {
  NativeTrack track;
  track.kind = TrackKind::Video;
  track.codec = std::move(codec);
  track.display_width = track.width = width;
  track.display_height = track.height = height;
  return track;
}

NativeTrack audio_track(std::optional<std::uint32_t> id) {
  NativeTrack track;
  track.kind = TrackKind::Audio;
  track.codec = "aac";
  track.container_track_id = id;
  return track;
}

// On success the result maps each requested audio output id to the container track id found in the
// file, here "mix" to 2. A mismatch is reported as failed, with the expected and the found format
// in the text.
TEST(ExportVerification, TheProbedFileMustHoldWhatWasAsked) {
  const ExpectedTracks movie{.video_codec = "h264", .width = 1920, .height = 1080, .audio_output_ids = {"mix"}};
  const ExpectedTracks audio_only{.video_codec = std::nullopt, .width = 0, .height = 0, .audio_output_ids = {"mix"}};
  struct Case {
    const char* name;
    // A reference, so movie and audio_only must be declared before the table and outlive it.
    const ExpectedTracks& expected;
    std::vector<NativeTrack> tracks;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"matching", movie, {video_track("h264", 1920, 1080), audio_track(2)}, nullptr},
      {"coded height padded",
       movie,
       {video_track("h264", 1920, 1088), audio_track(2)},
       R"(Encoded video format differs from request: expected h264 1920x1080, got [("h264", Some(1920), Some(1088), false)])"},
      {"no video",
       movie,
       {audio_track(2)},
       "Encoded video format differs from request: expected h264 1920x1080, got []"},
      {"audio-only with video",
       audio_only,
       {video_track("h264", 64, 64), audio_track(1)},
       "Audio-only export unexpectedly contains a video track"},
      {"missing audio", movie, {video_track("h264", 1920, 1080)}, "Encoded audio track count differs from request"},
      {"audio without track id",
       movie,
       {video_track("h264", 1920, 1080), audio_track(std::nullopt)},
       "Encoded audio track has no container track ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mapping = verify_export_tracks(c.expected, c.tracks);
    if (c.message == nullptr) {
      ASSERT_TRUE(mapping) << mapping.error().message;
      EXPECT_EQ(*mapping, (std::map<std::string, std::uint32_t>{{"mix", 2}}));
    } else {
      ASSERT_FALSE(mapping);
      EXPECT_EQ(mapping.error().message, c.message);
      EXPECT_EQ(mapping.error().code, ErrorCode::failed);
    }
  }
  // Codec and size match the request here; the HDR flag alone causes the refusal, and it is the
  // last value in each printed track.
  NativeTrack hdr = video_track("hevc", 1280, 720);
  hdr.hdr = true;
  EXPECT_EQ(
      verify_export_tracks({.video_codec = "hevc", .width = 1280, .height = 720, .audio_output_ids = {}}, {hdr})
          .error()
          .message,
      R"(Encoded video format differs from request: expected hevc 1280x720, got [("hevc", Some(1280), Some(720), true)])");
}

// Finds leftovers by the name prefix, so published files in the same folder don't count.
std::vector<fs::path> temporaries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".velmor-export-")) found.push_back(entry.path());
  }
  return found;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExportFiles, TemporaryNamesAreExclusiveAndTheGuardRemovesThem) {
  ffmpeg::testing::TempDir dir;
  fs::path first;
  {
    auto made = create_export_temporary(dir.path());
    ASSERT_TRUE(made) << made.error().message;
    first = *made;
    const TemporaryFileGuard guard(first);
    const auto name = first.filename().string();
    // The 15 characters of prefix, 6 random ones and ".mp4". It is an ASSERT because substr below
    // throws when the name is shorter than its start position.
    ASSERT_EQ(name.size(), 15U + 6U + 4U);
    EXPECT_TRUE(name.ends_with(".mp4"));
    for (const char c : name.substr(15, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    auto second = create_export_temporary(dir.path());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
    // The second file has no guard, so it is removed by hand; otherwise the empty-folder check
    // after the block would fail.
    fs::remove(*second);
  }
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_FALSE(create_export_temporary(dir.path() / "missing"));
}

TEST(ExportFiles, PublishingNeverReplacesAndFallsBackToAnExclusiveRename) {
  ffmpeg::testing::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the publish call that follows.
  const auto write = [](const fs::path& path, const char* text) { std::ofstream(path) << text; };
  const fs::path movie = dir.path() / "movie.mp4";

  {  // a hard link: both names until the guard goes
    const TemporaryFileGuard guard(*create_export_temporary(dir.path()));
    write(guard.path(), "movie");
    ASSERT_TRUE(publish_export_file(guard.path(), movie));
    EXPECT_EQ(contents(movie), "movie");
  }
  EXPECT_TRUE(temporaries(dir.path()).empty());

  {  // something already there: the link's error, that file unchanged
    const TemporaryFileGuard guard(*create_export_temporary(dir.path()));
    write(guard.path(), "other");
    const auto refused = publish_export_file(guard.path(), movie);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::error_code(EEXIST, std::system_category()).message());
    EXPECT_EQ(contents(movie), "movie");
  }

  // Each errno gets its own target name, since both rounds share the folder and publishing refuses
  // a name already taken.
  for (const int refusal : {EPERM, EOPNOTSUPP}) {  // a folder without hard links
    SCOPED_TRACE(refusal);
    const fs::path renamed = dir.path() / ("renamed-" + std::to_string(refusal) + ".mp4");
    const TemporaryFileGuard guard(*create_export_temporary(dir.path()));
    write(guard.path(), "renamed");
    // Takes the place of the link call and fails the way link does, with errno set and -1
    // returned, which sends publishing to the rename.
    const LinkCall no_links = [refusal](const char*, const char*) {
      errno = refusal;
      return -1;
    };
    ASSERT_TRUE(publish_export_file(guard.path(), renamed, no_links));
    EXPECT_EQ(contents(renamed), "renamed");
    // Unlike a hard link, a rename moves the file, so the temporary name is gone before the guard
    // ends.
    EXPECT_FALSE(fs::exists(guard.path()));
    // The rename never replaces either.
    write(guard.path(), "again");
    const auto refused = publish_export_file(guard.path(), renamed, no_links);
    ASSERT_FALSE(refused);
    EXPECT_EQ(contents(renamed), "renamed");
  }
}

}  // namespace
}  // namespace velmor::render_windows::export_worker_test
