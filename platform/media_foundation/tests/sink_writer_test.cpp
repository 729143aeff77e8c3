/*
 * Checks the sink writer end to end: ffmpeg makes raw test pictures, write_movie sends them and an
 * optional sine tone through the writer, and ffprobe and a decoded comparison judge the resulting
 * file. The fixture starts the platform for each test and afterwards undoes the hidden encoder and
 * the simulated write failures. One further test checks the error codes for missing encoders,
 * refused types and failing writes.
 */
#include <velmor_media_foundation/sink_writer.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/media_files.hpp"
#include "support/writer_inputs.hpp"

namespace velmor::mf {
namespace {

using testing::audio_type;
using testing::sample_of;
using testing::video_type;

using testing::ffprobe_lines;
using testing::run_checked;
using testing::scratch_dir;

constexpr std::uint32_t kWidth = testing::kWriterWidth, kHeight = testing::kWriterHeight;
// Longer movies cycle through these: frame i shows picture i % 6, so 60 frames are ten rounds.
constexpr int kDistinctFrames = 6;

std::size_t frame_bytes(const GUID& input) {
  // NV12 has a full luma plane and a half-size chroma plane, 1.5 bytes per pixel: 3,110,400 bytes
  // at 1920 × 1080, against 8,294,400 for four bytes per pixel.
  return input == MFVideoFormat_NV12 ? std::size_t{kWidth} * kHeight * 3 / 2 : std::size_t{kWidth} * kHeight * 4;
}

// Six distinct 1080p test pictures as BGRX, or as BT.709 limited-range NV12, kept on disk for
// ffmpeg's comparison too.
const std::filesystem::path& source_frames(const GUID& input = MFVideoFormat_RGB32) {
  // Static locals make ffmpeg run once per process rather than once per test, and keep the
  // returned reference valid.
  static const auto make = [](const char* name, std::vector<std::string> format) {
    auto p = scratch_dir() / name;
    std::vector<std::string> command{"ffmpeg",    "-v",
                                     "error",     "-y",
                                     "-f",        "lavfi",
                                     "-i",        "testsrc2=size=1920x1080:rate=30",
                                     "-frames:v", std::to_string(kDistinctFrames)};
    command.insert(command.end(), format.begin(), format.end());
    command.insert(command.end(), {"-f", "rawvideo", p.string()});
    run_checked(command);
    return p;
  };
  // The first call makes both files, whichever format it asks for.
  static const auto rgb32 = make("frames.bgr0", {"-pix_fmt", "bgr0"});
  static const auto nv12 =
      make("frames.nv12", {"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "nv12"});
  return input == MFVideoFormat_NV12 ? nv12 : rgb32;
}

// Several keys may be asked for at once; their values come back on one comma-separated line. When
// ffprobe lists nothing the result is empty, so the comparison fails instead of crashing.
std::string probe_key(const std::filesystem::path& file, const std::string& select, const std::string& key) {
  auto lines = ffprobe_lines(file, "stream=" + key, select);
  return lines.empty() ? "" : lines.front();
}

class SinkWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION), com::S_OK); }
  // Runs even when an ASSERT ended the test early, so a hidden encoder or simulated failure does
  // not carry over into the next test.
  void TearDown() override {
    hide_encoder_for_testing("");
    fail_writes_for_testing(0, 0);
    ASSERT_EQ(MFShutdown(), com::S_OK);
  }
};

// `times` holds the presentation times in the order they were handed over. When a write fails, it
// includes the time of the failing video frame.
struct Written {
  HRESULT result = com::S_OK;
  std::vector<std::int64_t> times;
};

// Writes `frames` video frames of the `input` subtype (and 2 s of a stereo sine when `audio`) with
// the given preset, the last one lasting `last_duration` ticks.
Written write_movie(const std::filesystem::path& out, const GUID& codec, int frames, bool audio,
                    const std::string& preset = {}, std::int64_t last_duration = 333'333,
                    const GUID& input_subtype = MFVideoFormat_RGB32) {
  const std::size_t bytes_per_frame = frame_bytes(input_subtype);
  std::vector<std::uint8_t> pictures(bytes_per_frame * kDistinctFrames);
  std::ifstream(source_frames(input_subtype), std::ios::binary)
      .read(reinterpret_cast<char*>(pictures.data()), static_cast<std::streamsize>(pictures.size()));
  auto attributes = MFCreateAttributes();
  // An empty preset leaves the attribute unset, so the writer's own default applies.
  if (!preset.empty()) (void)attributes->SetString(VELMOR_SINK_WRITER_ENCODER_PRESET, preset);
  auto writer = MFCreateSinkWriterFromURL(out, nullptr, attributes.get());
  Written w;
  if (!writer) return {writer.error(), {}};
  auto video = (*writer)->AddStream(*video_type(codec));
  auto input = video_type(input_subtype);
  if (auto hr = (*writer)->SetInputMediaType(*video, *input, nullptr); com::failed(hr)) return {hr, {}};
  // Doubles as the flag for whether the loop below has any audio to write.
  std::optional<std::uint32_t> sound;
  if (audio) {
    sound = *(*writer)->AddStream(*audio_type(MFAudioFormat_AAC));
    if (auto hr = (*writer)->SetInputMediaType(*sound, *audio_type(MFAudioFormat_Float), nullptr); com::failed(hr))
      return {hr, {}};
  }
  if (auto hr = (*writer)->BeginWriting(); com::failed(hr)) return {hr, {}};
  // 1600 stereo frames, which at 48 kHz last 1/30 s, about one video frame.
  std::vector<float> block(2 * 1600);
  int audio_blocks = 0;
  for (int i = 0; i < frames; ++i) {
    // On a 90 kHz clock one step would be 2999.997 units, so a coarser time base in the file would
    // show up as changed times.
    const std::int64_t time = i * 333'333LL;  // 100 ns ticks, not a multiple of any coarser base
    w.times.push_back(time);
    // Only the final frame takes `last_duration`, as no later sample marks where it ends.
    auto hr =
        (*writer)->WriteSample(*video, *sample_of(&pictures[bytes_per_frame * (i % kDistinctFrames)], bytes_per_frame,
                                                  time, i + 1 == frames ? last_duration : 333'333));
    if (com::failed(hr)) return {hr, w.times};
    // 1600 frames of audio per video frame: 2 s over 60 frames.
    while (sound && audio_blocks * 1600 <= (i + 1) * 1600 && audio_blocks < 60) {
      // Sound stays one block ahead: the first video frame writes blocks 0 and 1, each later one
      // writes one more, up to 60.
      for (int k = 0; k < 1600; ++k) {
        // The phase comes from the position in the whole tone, not in the block, so blocks join
        // without a jump.
        const float v = 0.3F * std::sin(2 * 3.14159265F * 440.F * float(audio_blocks * 1600 + k) / 48000.F);
        block[2 * k] = block[2 * k + 1] = v;
      }
      hr =
          (*writer)->WriteSample(*sound, *sample_of(block.data(), block.size() * 4, audio_blocks * 333'333LL, 333'333));
      if (com::failed(hr)) return {hr, w.times};
      ++audio_blocks;
    }
  }
  // Errors that show only when the file is completed are returned here like those of the earlier
  // calls.
  w.result = (*writer)->Finalize();
  return w;
}

TEST_F(SinkWriterTest, H264AndAacReachTheFileTaggedAndWithTheSampleTimes) {
  const auto out = scratch_dir() / "h264.mp4";
  // A quicker preset than the default keeps the test short; it is still High profile.
  auto written = write_movie(out, MFVideoFormat_H264, 60, true, "veryfast");
  ASSERT_EQ(written.result, com::S_OK);
  EXPECT_EQ(probe_key(out, "v:0", "codec_name,profile,width,height,pix_fmt,color_range,color_primaries"),
            "h264,High,1920,1080,yuv420p,tv,bt709");
  EXPECT_EQ(probe_key(out, "a:0", "codec_name,profile,sample_rate,channels"), "aac,LC,48000,2");
  auto pts = ffprobe_lines(out, "packet=pts", "v:0");
  std::vector<std::int64_t> read;
  for (const auto& p : pts) read.push_back(std::stoll(p));
  // Packets are listed in decoding order, which B-frames make differ from display order, so they
  // are sorted before the comparison.
  std::sort(read.begin(), read.end());
  // A time base of one 100 ns tick is what lets the times match exactly, with no rounding.
  EXPECT_EQ(probe_key(out, "v:0", "time_base"), "1/10000000");
  EXPECT_EQ(read, written.times);

  // Decoded back against the pictures that went in, both in the encoder's 4:2:0 BT.709 form so
  // that only the coding loss counts.
  const auto psnr = testing::compare_with_raw(out, source_frames(), "bgr0", "1920x1080", 9);
  EXPECT_EQ(psnr.frames, 60);
  // Judged by the worst frame, so one damaged picture cannot hide behind a good average.
  EXPECT_GE(psnr.worst, 40.0);
}

// Both encoders reorder frames (B-frames); the movie still ends where its last sample ends.
TEST_F(SinkWriterTest, TheLastSampleDurationEndsTheMovie) {
  // H.264 gets a final duration unlike the others, so a writer that simply repeated the usual
  // frame length would fail.
  for (const auto& [codec, last] :
       {std::pair{MFVideoFormat_H264, 100'000LL}, std::pair{MFVideoFormat_HEVC, 333'333LL}}) {
    const auto out = scratch_dir() / (codec == MFVideoFormat_H264 ? "end.mp4" : "end-hevc.mp4");
    ASSERT_EQ(write_movie(out, codec, 8, false, "veryfast", last).result, com::S_OK);
    EXPECT_EQ(ffprobe_lines(out, "packet=pts", "v:0").size(), 8U);
    // For H.264 the length is 7 × 333,333 + 100,000 = 2,433,331 ticks. The start at 0 shows that
    // reordering does not shift the movie.
    EXPECT_EQ(probe_key(out, "v:0", "start_pts,duration_ts"), "0," + std::to_string(7 * 333'333 + last));
  }
}

// NV12 samples (a reader's 4:2:0 at the movie's size) reach both encoders: libx264 reads them in
// place, libx265 gets them as planes; both decode back as the pictures that went in.
TEST_F(SinkWriterTest, Nv12SamplesAreEncodedAsTheyCame) {
  for (const GUID& codec : {MFVideoFormat_H264, MFVideoFormat_HEVC}) {
    // Also added to the checks below, so a failure tells which codec it was.
    const bool h264 = codec == MFVideoFormat_H264;
    const auto out = scratch_dir() / (h264 ? "nv12-h264.mp4" : "nv12-hevc.mp4");
    ASSERT_EQ(write_movie(out, codec, 12, false, "veryfast", 333'333, MFVideoFormat_NV12).result, com::S_OK);
    const auto psnr = testing::compare_with_raw(out, source_frames(MFVideoFormat_NV12), "nv12", "1920x1080", 1);
    EXPECT_EQ(psnr.frames, 12) << h264;
    EXPECT_GE(psnr.worst, 40.0) << h264;
  }
}

TEST_F(SinkWriterTest, HevcIsMainTaggedHvc1) {
  const auto out = scratch_dir() / "hevc.mp4";
  ASSERT_EQ(write_movie(out, MFVideoFormat_HEVC, 4, false, "ultrafast").result, com::S_OK);
  // ffprobe prints fields in its own order, not the order asked for, so the profile stands before
  // the tag.
  EXPECT_EQ(probe_key(out, "v:0", "codec_name,codec_tag_string,profile,width,height,pix_fmt"),
            "hevc,Main,hvc1,1920,1080,yuv420p");
}

TEST_F(SinkWriterTest, MissingEncodersRefusedTypesAndWriteFailuresGiveTheirCodes) {
  hide_encoder_for_testing("libx265");
  EXPECT_EQ(write_movie(scratch_dir() / "hidden.mp4", MFVideoFormat_HEVC, 1, false).result,
            com::MF_E_TOPO_CODEC_NOT_FOUND);
  hide_encoder_for_testing("");

  // The system's ENOSPC has to come out as the disk-full code, from whichever writer call meets it
  // first.
  fail_writes_for_testing(100'000, ENOSPC);
  EXPECT_EQ(write_movie(scratch_dir() / "full.mp4", MFVideoFormat_H264, 12, false, "ultrafast").result,
            com::HRESULT_DISK_FULL);
  // Reset here and not only in TearDown, because the same test goes on to create more writers.
  fail_writes_for_testing(0, 0);

  // The extension is judged when the writer is created, before any stream exists.
  EXPECT_EQ(MFCreateSinkWriterFromURL(scratch_dir() / "x.avi", nullptr, nullptr).error(),
            com::MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  auto writer = *MFCreateSinkWriterFromURL(scratch_dir() / "types.mp4", nullptr, nullptr);
  auto video = *writer->AddStream(*video_type(MFVideoFormat_H264));
  // HEVC is a compressed subtype, and is refused as input to a stream that is to be encoded.
  EXPECT_EQ(writer->SetInputMediaType(video, *video_type(MFVideoFormat_HEVC), nullptr), com::MF_E_INVALIDMEDIATYPE);
  auto audio = *writer->AddStream(*audio_type(MFAudioFormat_AAC));
  auto mono = audio_type(MFAudioFormat_PCM);
  (void)mono->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 24);
  EXPECT_EQ(writer->SetInputMediaType(audio, *mono, nullptr), com::MF_E_INVALIDMEDIATYPE);
  // Neither stream has an accepted input type at this point, so writing cannot begin.
  EXPECT_EQ(writer->BeginWriting(), com::MF_E_INVALIDMEDIATYPE);  // no encoder opened yet

  // The video stream's transforms can be looked up although no input type was accepted: index 0 is
  // the processor, 1 the encoder, and 2 is past the end. For the audio stream index 1 is already
  // out of range.
  auto processor = writer->GetTransformForStream(video, 0);
  ASSERT_TRUE(processor.has_value());
  EXPECT_EQ(processor->category, MFT_CATEGORY_VIDEO_PROCESSOR);
  EXPECT_EQ(processor->attributes->SetUINT32(MF_XVP_DISABLE_FRC, 1), com::S_OK);
  EXPECT_EQ(writer->GetTransformForStream(video, 1)->category, MFT_CATEGORY_VIDEO_ENCODER);
  EXPECT_EQ(writer->GetTransformForStream(video, 2).error(), com::MF_E_INVALIDINDEX);
  EXPECT_EQ(writer->GetTransformForStream(audio, 1).error(), com::MF_E_INVALIDINDEX);
}

}  // namespace
}  // namespace velmor::mf
