/*
 * Checks the source reader against ffprobe and ffmpeg run on the same media files. Most tests open
 * a reader, describe the wanted output in a media type, set it on stream 0, read a sample and
 * flatten it to bytes, which are then compared with ffmpeg's raw output, exactly or within a
 * tolerance. Output must be negotiated before the first read, since it decides what the samples
 * hold. A callback class with a queue turns the asynchronous reader into blocking calls, so that
 * it can be stepped side by side with a synchronous one.
 */
#include <velmor_media_foundation/source_reader.hpp>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/media_files.hpp"

namespace velmor::mf {
namespace {

using testing::ffprobe_lines;
using testing::media_file;
using testing::MediaFile;

// Each test runs between one MFStartup and one MFShutdown, both of which must succeed. A test that
// shuts the platform down itself has to start it again before it ends, or TearDown fails.
class SourceReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION), com::S_OK); }
  void TearDown() override { ASSERT_EQ(MFShutdown(), com::S_OK); }

  // The function returns a value, so it cannot use ASSERT, which needs a void function. A failed
  // open is recorded here and comes back as null, and callers that want to stop there assert on
  // the pointer.
  static std::shared_ptr<SourceReader> open(MediaFile which) {
    auto reader = MFCreateSourceReaderFromURL(media_file(which), nullptr);
    EXPECT_TRUE(reader.has_value());
    return reader.value_or(nullptr);
  }
};

// Joins the sample's buffers into one and copies its filled part, current_length bytes. The copy
// is made before Unlock because the data pointer belongs to the lock. Both results are
// dereferenced unchecked, so the sample must hold data that can be joined and locked.
std::vector<std::uint8_t> bytes_of(Sample& sample) {
  auto buffer = *sample.ConvertToContiguousBuffer();
  auto locked = *buffer->Lock();
  std::vector<std::uint8_t> out(locked.data, locked.data + locked.current_length);
  (void)buffer->Unlock();
  return out;
}

// A missing attribute reads as 0xFFFFFFFF, a value no test here expects, so it shows up as a plain
// mismatch in the comparison.
std::uint32_t u32(const MediaType& t, const GUID& key) { return t.GetUINT32(key).value_or(0xFFFFFFFF); }

TEST_F(SourceReaderTest, DescribesAnH264AacMovieAsFfprobeDoes) {
  const auto& file = media_file(MediaFile::h264_aac_mp4);
  auto reader = open(MediaFile::h264_aac_mp4);
  ASSERT_NE(reader, nullptr);

  auto duration = reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION);
  ASSERT_TRUE(duration.has_value());
  // ffprobe prints seconds while the attribute counts units of 100 nanoseconds, so 2.5 would
  // become 25,000,000. The two may differ by one unit at most.
  const double probed = std::stod(ffprobe_lines(file, "format=duration").at(0));
  EXPECT_LE(std::abs(static_cast<double>(std::get<std::uint64_t>(*duration)) - probed * 1e7), 1.0);

  auto video = *reader->GetNativeMediaType(0, 0);
  EXPECT_EQ(video->GetMajorType(), MFMediaType_Video);
  EXPECT_EQ(video->GetGUID(MF_MT_SUBTYPE), MFVideoFormat_H264);
  auto size = *MFGetAttributeSize(*video, MF_MT_FRAME_SIZE);
  EXPECT_EQ(size.first, 1920U);
  EXPECT_EQ(size.second, 1088U);  // coded in whole macroblocks
  // The frame size above includes the padding lines, 68 rows of 16 making 1088. The aperture blob
  // carries the part to be shown, 1080 lines, and is copied into the struct with memcpy because a
  // byte array has no suitable alignment.
  std::uint8_t area_bytes[sizeof(MFVideoArea)];
  ASSERT_EQ(video->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, area_bytes), com::S_OK);
  MFVideoArea area;
  std::memcpy(&area, area_bytes, sizeof area);
  EXPECT_EQ(area.Area.cx, 1920);
  EXPECT_EQ(area.Area.cy, 1080);
  auto rate = *MFGetAttributeRatio(*video, MF_MT_FRAME_RATE);
  // The division is between integers, so a rate of 30000/1001 would give 29 and fail, while 30/1
  // or 30000/1000 passes.
  EXPECT_EQ(rate.first / rate.second, 30U);
  auto stsd = *video->GetAllocatedBlob(MF_MT_MPEG4_SAMPLE_DESCRIPTION);
  // An MP4 stsd box opens with four bytes of size, four of type, four of version and flags and
  // four of entry count, hence at least 16 bytes with the name at offset 4.
  ASSERT_GE(stsd.size(), 16U);
  EXPECT_EQ(std::string(stsd.begin() + 4, stsd.begin() + 8), "stsd");
  EXPECT_NE(std::string(stsd.begin(), stsd.end()).find("avc1"), std::string::npos);

  auto audio = *reader->GetNativeMediaType(1, 0);
  EXPECT_EQ(audio->GetMajorType(), MFMediaType_Audio);
  EXPECT_EQ(audio->GetGUID(MF_MT_SUBTYPE), MFAudioFormat_AAC);
  // ffprobe answers with a line such as "48000,2", so the expected text is put together in the
  // same order: rate, comma, channels.
  const auto probed_audio = ffprobe_lines(file, "stream=sample_rate,channels", "a:0").at(0);
  EXPECT_EQ(std::to_string(u32(*audio, MF_MT_AUDIO_SAMPLES_PER_SECOND)) + "," +
                std::to_string(u32(*audio, MF_MT_AUDIO_NUM_CHANNELS)),
            probed_audio);
  // Passing a stream index where the duration query passed MF_SOURCE_READER_MEDIASOURCE asks for
  // an attribute of that one stream.
  auto language = reader->GetPresentationAttribute(1, MF_SD_LANGUAGE);
  ASSERT_TRUE(language.has_value());
  EXPECT_EQ(std::get<std::string>(*language), "fra");

  // The movie has streams 0 and 1, each read above, so 2 is the first index out of range. A type
  // index past the end of a valid stream's list has an error of its own, which lets a caller
  // enumerate types until it appears.
  EXPECT_EQ(reader->GetNativeMediaType(2, 0).error(), com::MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(reader->GetNativeMediaType(0, 1).error(), com::MF_E_NO_MORE_TYPES);
  EXPECT_EQ(reader->ReadSample(2).error(), com::MF_E_INVALIDSTREAMNUMBER);
}

TEST_F(SourceReaderTest, StreamsOfOtherContainersMatchFfprobe) {
  // Each file must hold exactly one stream: index 0 has to match the major type and subtype given
  // here, and index 1 has to be refused.
  struct Case {
    MediaFile file;
    GUID major;
    GUID subtype;
  } cases[] = {
      {MediaFile::vp9_mkv, MFMediaType_Video, MFVideoFormat_VP90},
      {MediaFile::wav, MFMediaType_Audio, MFAudioFormat_PCM},
      {MediaFile::mp3, MFMediaType_Audio, MFAudioFormat_MP3},
      {MediaFile::ac3_mp4, MFMediaType_Audio, MFAudioFormat_Dolby_AC3},
  };
  for (const auto& c : cases) {
    // Adds the file name to any failure in this round of the loop, as the checks below are the
    // same for all cases.
    SCOPED_TRACE(media_file(c.file).filename().string());
    auto reader = open(c.file);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetNativeMediaType(1, 0).error(), com::MF_E_INVALIDSTREAMNUMBER);
    auto type = *reader->GetNativeMediaType(0, 0);
    EXPECT_EQ(type->GetMajorType(), c.major);
    EXPECT_EQ(type->GetGUID(MF_MT_SUBTYPE), c.subtype);
    if (c.major == MFMediaType_Video) {
      auto size = *MFGetAttributeSize(*type, MF_MT_FRAME_SIZE);
      EXPECT_EQ(std::to_string(size.first) + "," + std::to_string(size.second),
                ffprobe_lines(media_file(c.file), "stream=width,height").at(0));  // VP9 keeps its size
    } else {
      EXPECT_EQ(std::to_string(u32(*type, MF_MT_AUDIO_SAMPLES_PER_SECOND)) + "," +
                    std::to_string(u32(*type, MF_MT_AUDIO_NUM_CHANNELS)),
                ffprobe_lines(media_file(c.file), "stream=sample_rate,channels").at(0));
    }
  }
}

TEST_F(SourceReaderTest, OnlyNativeCodecsDecodeAndSubtitlesAreTheirOwnMajorType) {
  auto ac3 = open(MediaFile::ac3_mp4);
  auto fl = *MFCreateMediaType();
  (void)fl->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  (void)fl->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
  // The request fits an audio stream, but turning AC-3 into float needs a decoder, so the answer
  // names the codec as missing.
  EXPECT_EQ(ac3->SetCurrentMediaType(0, nullptr, *fl), com::MF_E_TOPO_CODEC_NOT_FOUND);
  auto rgb = *MFCreateMediaType();
  (void)rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  // Here the major type itself is wrong, video asked of an audio stream, and that has to be
  // reported as an invalid type and not as a missing codec.
  EXPECT_EQ(ac3->SetCurrentMediaType(0, nullptr, *rgb), com::MF_E_INVALIDMEDIATYPE);

  auto texts = open(MediaFile::mov_text_mp4);
  EXPECT_EQ((*texts->GetNativeMediaType(1, 0))->GetMajorType(), MFMediaType_Subtitle);
  // The subtitle stream exists but starts out unselected, so reading it is an invalid request,
  // unlike the invalid stream number that an index out of range gets.
  EXPECT_FALSE(*texts->GetStreamSelection(1));
  EXPECT_EQ(texts->ReadSample(1).error(), com::MF_E_INVALIDREQUEST);
}

TEST_F(SourceReaderTest, Rgb32AtARequestedSizeMatchesFfmpegsScaler) {
  const auto& file = media_file(MediaFile::h264_aac_mp4);
  auto reader = open(MediaFile::h264_aac_mp4);
  auto rgb = *MFCreateMediaType();
  (void)rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  (void)MFSetAttributeSize(*rgb, MF_MT_FRAME_SIZE, 160, 90);
  ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, *rgb), com::S_OK);
  // RGB32 takes four bytes a pixel, so 160 pixels make a row of 640 bytes.
  EXPECT_EQ(u32(**reader->GetCurrentMediaType(0), MF_MT_DEFAULT_STRIDE), 640U);
  auto read = reader->ReadSample(0);
  ASSERT_TRUE(read.has_value());
  ASSERT_NE(read->sample, nullptr);
  EXPECT_EQ(read->timestamp, 0);
  auto ours = bytes_of(*read->sample);
  // bgr0 has the same byte order as RGB32 in memory: blue, green, red and one unused byte. The
  // matrix is named outright so that ffmpeg does not choose one itself.
  auto theirs = testing::run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                                      "scale=160:90:in_color_matrix=bt709", "-pix_fmt", "bgr0", "-f", "rawvideo", "-"});
  ASSERT_EQ(ours.size(), theirs.size());
  int worst = 0;
  // Each fourth byte is the unused one and may differ, so it is left out. ffmpeg's output arrives
  // as char, which may be signed, and the cast keeps 255 from reading as -1.
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (i % 4 != 3) worst = std::max(worst, std::abs(int(ours[i]) - int(static_cast<std::uint8_t>(theirs[i]))));
  EXPECT_LE(worst, 2);
}

// With advanced video processing NV12 comes at an asked size, as ffmpeg's scaler makes it; without
// it, or for a turned stream, only the decoder's own size is offered.
TEST_F(SourceReaderTest, Nv12AtARequestedSizeNeedsTheVideoProcessor) {
  const auto& file = media_file(MediaFile::h264_aac_mp4);
  auto nv12 = *MFCreateMediaType();
  (void)nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  (void)MFSetAttributeSize(*nv12, MF_MT_FRAME_SIZE, 160, 90);
  // This reader is made without attributes, so the very same media type that succeeds below must
  // be refused here.
  EXPECT_EQ(open(MediaFile::h264_aac_mp4)->SetCurrentMediaType(0, nullptr, *nv12), com::MF_E_INVALIDMEDIATYPE);

  // The switch is read from the attributes handed over at creation, which is why a new reader is
  // opened instead of changing the first one.
  auto attributes = MFCreateAttributes(1);
  (void)attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
  auto reader = *MFCreateSourceReaderFromURL(file, attributes.get());
  ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, *nv12), com::S_OK);
  const auto current = *reader->GetCurrentMediaType(0);
  const auto size = *MFGetAttributeSize(*current, MF_MT_FRAME_SIZE);
  EXPECT_EQ(size.first, 160U);
  EXPECT_EQ(size.second, 90U);
  // NV12 rows hold one byte per pixel in the luma plane, and the interleaved chroma rows are just
  // as wide, so the stride equals the width.
  EXPECT_EQ(u32(*current, MF_MT_DEFAULT_STRIDE), 160U);
  auto read = reader->ReadSample(0);
  ASSERT_TRUE(read.has_value() && read->sample != nullptr);
  auto ours = bytes_of(*read->sample);
  auto theirs = testing::run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                                      "scale=160:90", "-pix_fmt", "nv12", "-f", "rawvideo", "-"});
  ASSERT_EQ(ours.size(), theirs.size());
  int worst = 0;
  // NV12 has no unused bytes, so luma and chroma are all compared: 160 × 90 × 3 / 2 = 21,600 of
  // them.
  for (std::size_t i = 0; i < ours.size(); ++i)
    worst = std::max(worst, std::abs(int(ours[i]) - int(static_cast<std::uint8_t>(theirs[i]))));
  EXPECT_LE(worst, 2);

  // A stream copy changes only the rotation tag and leaves the coded frames as they were. With the
  // same attributes and the same type, the turn alone accounts for the refusal.
  const auto turned = testing::scratch_dir() / "turned-nv12.mp4";
  testing::run_checked({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-c", "copy", "-metadata:s:v:0",
                        "rotate=90", turned.string()});
  auto turned_reader = *MFCreateSourceReaderFromURL(turned, attributes.get());
  EXPECT_EQ(turned_reader->SetCurrentMediaType(0, nullptr, *nv12), com::MF_E_INVALIDMEDIATYPE);
}

// Untagged 1080 lines decode as BT.709, a BT.601 tag at 576 lines as BT.601, full range as full.
TEST_F(SourceReaderTest, Rgb32FollowsTheStreamsMatrixAndRange) {
  struct Case {
    const char* name;
    const char* make;  // the encoder's colour arguments, or empty for the shared 1080p movie
    int width;
    int height;
    // Matrix and range are used twice, first to encode the test picture and then to tell ffmpeg
    // how to decode it for comparison. For the shared movie only the second use applies, so they
    // must state how that file is expected to be read.
    const char* matrix;
    const char* range;
  };
  for (const Case& c :
       {Case{"untagged-1080", "", 1920, 1080, "bt709", "tv"}, Case{"601-576", "bt470bg", 720, 576, "bt601", "tv"},
        Case{"709-full", "bt709", 1280, 720, "bt709", "pc"}}) {
    std::filesystem::path file = media_file(MediaFile::h264_aac_mp4);
    // The scale filter converts the pixels, while -color_range and -colorspace write the tags the
    // reader goes by. Both must describe the same colours, or the reader would follow a tag that
    // does not fit the picture.
    if (*c.make != '\0') {
      file = testing::scratch_dir() / (std::string(c.name) + ".mp4");
      const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
      testing::run_checked({"ffmpeg",
                            "-nostdin",
                            "-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc2=size=" + size + ":rate=1:duration=1",
                            "-frames:v",
                            "1",
                            "-vf",
                            std::string("scale=out_color_matrix=") + c.matrix + ":out_range=" + c.range,
                            "-c:v",
                            "libx264",
                            "-qp",
                            "4",
                            "-pix_fmt",
                            "yuv420p",
                            "-color_range",
                            c.range,
                            "-colorspace",
                            c.make,
                            file.string()});
    }
    // The requested size equals the picture's shown size, 1080 lines and not 1088 for the shared
    // movie, so scaling adds no error and the difference measures colour conversion.
    auto reader = MFCreateSourceReaderFromURL(file, nullptr);
    ASSERT_TRUE(reader.has_value()) << c.name;
    auto rgb = *MFCreateMediaType();
    (void)rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    (void)rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    (void)MFSetAttributeSize(*rgb, MF_MT_FRAME_SIZE, c.width, c.height);
    ASSERT_EQ((*reader)->SetCurrentMediaType(0, nullptr, *rgb), com::S_OK);
    auto read = (*reader)->ReadSample(0);
    ASSERT_TRUE(read.has_value() && read->sample != nullptr) << c.name;
    auto ours = bytes_of(*read->sample);
    auto theirs = testing::run_checked(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
         std::string("scale=in_color_matrix=") + c.matrix + ":in_range=" + c.range + ",format=bgr0", "-f", "rawvideo",
         "-"});
    ASSERT_EQ(ours.size(), theirs.size()) << c.name;
    double error = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (i % 4 == 3) continue;
      const double d = double(ours[i]) - double(static_cast<std::uint8_t>(theirs[i]));
      error += d * d;
    }
    // Three of four bytes carry colour, so the mean divides by 0.75 of the size. Identical
    // pictures have no error to divide by and count as 99.
    const double psnr = error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(ours.size()) * 0.75 / error);
    // 40 dB stands for a mean squared error of 255² / 10⁴, about 6.5, or some 2.5 levels per byte.
    // A wrong matrix or range shifts whole areas of colour by more than that.
    EXPECT_GE(psnr, 40.0) << c.name;
  }
}

// Peak signal-to-noise ratio in decibels over the blue, green and red bytes of two BGRX pictures.
// The loop runs over the size of ours and indexes theirs alike, so callers must first check that
// the sizes are equal.
double psnr_of(const std::vector<std::uint8_t>& ours, const std::string& theirs) {
  double error = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(ours[i]) - double(static_cast<std::uint8_t>(theirs[i]));
    error += d * d;
  }
  return error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(ours.size()) * 0.75 / error);
}

// A full-range file through the NV12 output keeps its 0–255 levels, as its media type says.
TEST_F(SourceReaderTest, Nv12OfAFullRangeFileKeepsItsLevels) {
  const auto file = testing::scratch_dir() / "full-range-nv12.mp4";
  testing::run_checked({"ffmpeg",
                        "-nostdin",
                        "-v",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=size=320x240:rate=1:duration=1",
                        "-frames:v",
                        "1",
                        "-vf",
                        "scale=out_color_matrix=bt709:out_range=pc",
                        "-c:v",
                        "libx264",
                        "-qp",
                        "0",
                        "-pix_fmt",
                        "yuvj420p",
                        "-color_range",
                        "pc",
                        "-colorspace",
                        "bt709",
                        file.string()});
  auto reader = *MFCreateSourceReaderFromURL(file, nullptr);
  // The native type has to announce the full range as well, since a consumer of the NV12 bytes can
  // tell 0–255 from 16–235 levels only by the type.
  EXPECT_EQ(u32(**reader->GetNativeMediaType(0, 0), MF_MT_VIDEO_NOMINAL_RANGE), MFNominalRange_0_255);
  auto nv12 = *MFCreateMediaType();
  (void)nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, *nv12), com::S_OK);
  auto read = reader->ReadSample(0);
  ASSERT_TRUE(read.has_value() && read->sample != nullptr);
  auto ours = bytes_of(*read->sample);
  // The luma plane as coded: lossless, so byte for byte.
  auto theirs = testing::run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                                      "extractplanes=y", "-f", "rawvideo", "-"});
  // Our buffer goes on with the chroma plane after the luma, so it is larger: 115,200 bytes
  // against the 76,800 of 320 × 240 luma. Only the leading luma part is compared.
  ASSERT_GE(ours.size(), theirs.size());
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

// A display matrix turns the picture: the media type gives the upright size and the turn, and
// every output is the upright picture ffmpeg's autorotation shows.
TEST_F(SourceReaderTest, TurnedFilesDecodeUpright) {
  // The picture is encoded once and then copied under three different rotation tags, so any
  // difference between the rounds comes from the turn.
  const auto coded = testing::scratch_dir() / "turn-coded.mp4";
  testing::run_checked({"ffmpeg",    "-nostdin",    "-v",
                        "error",     "-y",          "-f",
                        "lavfi",     "-i",          "testsrc2=size=320x180:rate=1:duration=1",
                        "-frames:v", "1",           "-c:v",
                        "libx264",   "-qp",         "0",
                        "-pix_fmt",  "yuv420p",     "-colorspace",
                        "bt709",     coded.string()});
  for (const int degrees : {90, 180, 270}) {
    const auto file = testing::scratch_dir() / ("turn-" + std::to_string(degrees) + ".mp4");
    testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", coded.string(), "-c", "copy",
                          "-metadata:s:v:0", "rotate=" + std::to_string(degrees), file.string()});
    // The upright size as shown, without padding. A quarter turn swaps the sides, 320 × 180
    // becoming 180 × 320, and a half turn keeps them.
    const std::uint32_t w = degrees == 180 ? 320 : 180;
    const std::uint32_t h = degrees == 180 ? 180 : 320;
    auto reader = *MFCreateSourceReaderFromURL(file, nullptr);
    auto native = *reader->GetNativeMediaType(0, 0);
    // The tag's angle is ffmpeg's: counter-clockwise; the turn shown is clockwise.
    EXPECT_EQ(u32(*native, MF_MT_VIDEO_ROTATION), static_cast<std::uint32_t>(360 - degrees) % 360);
    // The native size is the coded one after the turn: 320 × 192 is 192 × 320 at 90 degrees, so
    // the padding ends up in the width. The output below is asked for at 180 × 320, which leaves
    // the padding out.
    auto size = *MFGetAttributeSize(*native, MF_MT_FRAME_SIZE);
    EXPECT_EQ(size.first, degrees == 180 ? 320U : 192U) << degrees;  // coded height 180 is 192 in macroblocks
    EXPECT_EQ(size.second, degrees == 180 ? 192U : 320U) << degrees;
    auto rgb = *MFCreateMediaType();
    (void)rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    (void)rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    (void)MFSetAttributeSize(*rgb, MF_MT_FRAME_SIZE, w, h);
    ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, *rgb), com::S_OK);
    auto read = reader->ReadSample(0);
    ASSERT_TRUE(read.has_value() && read->sample != nullptr) << degrees;
    auto theirs = testing::run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                                        "scale=in_color_matrix=bt709,format=bgr0", "-f", "rawvideo", "-"});
    auto ours = bytes_of(*read->sample);
    ASSERT_EQ(ours.size(), theirs.size()) << degrees;
    EXPECT_GE(psnr_of(ours, theirs), 40.0) << degrees;
  }
}

TEST_F(SourceReaderTest, FloatOfAWavEqualsFfmpegsFloatOutput) {
  const auto& file = media_file(MediaFile::wav);
  auto reader = open(MediaFile::wav);
  auto fl = *MFCreateMediaType();
  (void)fl->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  (void)fl->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
  (void)fl->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
  (void)fl->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
  ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, *fl), com::S_OK);
  std::vector<std::uint8_t> ours;
  std::int64_t expected_time = 0;
  std::int64_t frames = 0;
  while (true) {
    auto read = reader->ReadSample(0);
    ASSERT_TRUE(read.has_value());
    // The end is tested before the sample is touched, as the answer that carries this flag adds no
    // audio and need not have a sample.
    if (read->stream_flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    EXPECT_EQ(read->timestamp, expected_time);  // no gaps between samples
    // The time of the sample's first frame, never the sum of rounded durations.
    EXPECT_EQ(read->timestamp, (frames * 10'000'000 + 24'000) / 48'000) << frames;
    // Each duration has to reach exactly to the next rounded start. With samples of 1024 frames
    // the starts would be 0, 213,333 and 426,667, so the durations would be 213,333 and then
    // 213,334; rounding each by itself would drift.
    expected_time += *read->sample->GetSampleDuration();
    auto bytes = bytes_of(*read->sample);
    // One frame is two channels of four-byte floats, 8 bytes.
    frames += static_cast<std::int64_t>(bytes.size() / 8);
    ours.insert(ours.end(), bytes.begin(), bytes.end());
  }
  auto theirs = testing::run_checked(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-ar", "48000", "-ac", "2", "-"});
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_EQ(std::memcmp(ours.data(), theirs.data(), ours.size()), 0);
  // A fixed length, half a second at 48 kHz or 192,000 bytes, so that two outputs cut short in the
  // same way do not pass.
  EXPECT_EQ(ours.size(), 24000U * 2 * 4);
}

TEST_F(SourceReaderTest, SeeksLandOnTheKeyFrameAtOrBefore) {
  auto reader = open(MediaFile::h264_aac_mp4);
  // This type has a subtype and a size but no major type, and the reader still has to accept it.
  auto rgb = *MFCreateMediaType();
  (void)rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  (void)MFSetAttributeSize(*rgb, MF_MT_FRAME_SIZE, 64, 36);
  ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, *rgb), com::S_OK);
  // Positions are in units of 100 nanoseconds. The target lies between the keys at 0.5 s and 1.0
  // s, and the next read returns the earlier key frame itself, so a caller who wants the frame at
  // 0.65 s must read on from there.
  ASSERT_EQ(reader->SetCurrentPosition(GUID_NULL, 6'500'000), com::S_OK);  // 0.65 s; keys every 0.5 s
  auto read = reader->ReadSample(0);
  ASSERT_TRUE(read.has_value() && read->sample != nullptr);
  EXPECT_EQ(read->timestamp, 5'000'000);
}

// A 10-bit stream read as NV12 gives each decoded sample rounded to its nearest 8-bit level.
TEST_F(SourceReaderTest, TenBitVideoAsNv12IsRoundedToEightBits) {
  const auto file = testing::scratch_dir() / "ten-bit.mp4";
  testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=10:duration=0.1", "-frames:v", "1", "-c:v", "libx265",
                        "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", file.string()});
  auto reader = *MFCreateSourceReaderFromURL(file, nullptr);
  auto nv12 = *MFCreateMediaType();
  (void)nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, *nv12), com::S_OK);
  auto read = reader->ReadSample(0);
  ASSERT_TRUE(read.has_value() && read->sample != nullptr);
  const auto ours = bytes_of(*read->sample);
  const auto raw = testing::run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-pix_fmt",
                                         "yuv420p10le", "-f", "rawvideo", "-"});
  constexpr std::size_t kLuma = 320 * 240, kChroma = kLuma / 4;
  // ffmpeg writes each 10-bit sample in two bytes, so its output is twice as long as the 8-bit
  // NV12 with the same number of samples.
  ASSERT_EQ(raw.size(), (kLuma + 2 * kChroma) * 2);
  ASSERT_EQ(ours.size(), kLuma + 2 * kChroma);
  // Takes a sample index, not a byte index, and joins the low byte and the high byte that follows:
  // FF 03 gives 1023.
  const auto ten = [&](std::size_t sample) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(raw[2 * sample])) |
           static_cast<unsigned>(static_cast<std::uint8_t>(raw[2 * sample + 1])) << 8;
  };
  // Adding 2 before dividing by 4 rounds to nearest with halves going up: 513 gives 128 and 514
  // gives 129. The top values would reach 256, as 1023 does, and are held at 255.
  const auto rounded = [](unsigned v) { return static_cast<std::uint8_t>(std::min((v + 2) / 4, 255U)); };
  int wrong = 0;
  for (std::size_t i = 0; i < kLuma; ++i) wrong += ours[i] != rounded(ten(i));
  // The raw output keeps two separate chroma planes, all of U and then all of V, while NV12
  // alternates U and V bytes after the luma. Sample i of each plane therefore lands at 2i and 2i +
  // 1.
  for (std::size_t i = 0; i < kChroma; ++i) {
    wrong += ours[kLuma + 2 * i] != rounded(ten(kLuma + i));
    wrong += ours[kLuma + 2 * i + 1] != rounded(ten(kLuma + kChroma + i));
  }
  EXPECT_EQ(wrong, 0);
}

// The answers of an asynchronous reader, one read at a time.
class AnswerQueue final : public SourceReaderCallback {
 public:
  // Copies the sample into plain bytes before returning, so the queue keeps no hold on the
  // reader's buffers. A null sample, as at the end of the stream, is stored as an empty list. The
  // waiter is notified after the lock is released, so it does not wake up only to block on the
  // mutex.
  HRESULT OnReadSample(HRESULT status, std::uint32_t, std::uint32_t flags, std::int64_t timestamp,
                       std::shared_ptr<Sample> sample) override {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(
          {status, flags, timestamp, sample != nullptr ? bytes_of(*sample) : std::vector<std::uint8_t>{}});
    }
    changed_.notify_all();
    return com::S_OK;
  }
  // Flushes are counted, not flagged, so that flush() can tell a new one from those that came
  // before.
  HRESULT OnFlush(std::uint32_t) override {
    {
      std::lock_guard lock(mutex_);
      ++flushes_;
    }
    changed_.notify_all();
    return com::S_OK;
  }
  HRESULT OnEvent(std::uint32_t, std::shared_ptr<MediaEvent>) override { return com::S_OK; }

  struct Answer {
    HRESULT status;
    std::uint32_t flags;
    std::int64_t timestamp;
    std::vector<std::uint8_t> bytes;
  };
  // Sends one request and blocks until its answer is there, for up to 30 seconds. The lock is
  // taken only after ReadSample, because a callback arriving within that call needs the same
  // mutex. With one request out at a time, the front of the queue is the answer to this one.
  Answer next(SourceReader& reader) {
    EXPECT_EQ(reader.ReadSample(0, 0, nullptr), com::S_OK);
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !answers_.empty(); }));
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  // The count is read before Flush is called; read afterwards, it might already include this
  // flush, and the wait would run out. The mutex is let go during the call because OnFlush locks
  // it.
  void flush(SourceReader& reader) {
    std::unique_lock lock(mutex_);
    const int before = flushes_;
    lock.unlock();
    EXPECT_EQ(reader.Flush(0), com::S_OK);
    lock.lock();
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return flushes_ > before; }));
  }

 private:
  // Guards answers_ and flushes_, which the callbacks write and the waiting test reads. Both share
  // the one condition variable, so each wait checks its own predicate.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;
  int flushes_ = 0;
};

// An asynchronous reader decodes ahead of its reads; it still answers every read with the very
// sample a synchronous reader gives, and a seek or a flush drops what it decoded ahead.
TEST_F(SourceReaderTest, AnAsynchronousReaderAnswersAsTheSynchronousOneAcrossSeeksAndFlushes) {
  const auto& file = media_file(MediaFile::h264_2s);
  auto nv12 = *MFCreateMediaType();
  (void)nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  // Leaves only stream 0 selected and gives both readers the same output type, so that their
  // samples can be compared one to one. An ASSERT failing in here leaves only the lambda, and the
  // test goes on.
  const auto prepare = [&](SourceReader& reader) {
    ASSERT_EQ(reader.SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, false), com::S_OK);
    ASSERT_EQ(reader.SetStreamSelection(0, true), com::S_OK);
    ASSERT_EQ(reader.SetCurrentMediaType(0, nullptr, *nv12), com::S_OK);
  };
  auto plain = *MFCreateSourceReaderFromURL(file, nullptr);
  prepare(*plain);
  // The test keeps its own reference to the callback, which it needs for next() and flush().
  // Handing it over in the attributes at creation is what makes the reader asynchronous.
  const auto callback = std::make_shared<AnswerQueue>();
  auto attributes = MFCreateAttributes(1);
  (void)attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, callback);
  auto ahead = *MFCreateSourceReaderFromURL(file, attributes.get());
  prepare(*ahead);
  // Moves both readers on by one sample and compares status, flags, time and bytes. The two must
  // stay in step: an extra read on one side would shift every later comparison until the next
  // seek.
  const auto same = [&](const char* step) {
    auto want = plain->ReadSample(0);
    ASSERT_TRUE(want.has_value()) << step;
    const auto got = callback->next(*ahead);
    EXPECT_EQ(got.status, com::S_OK) << step;
    EXPECT_EQ(got.flags, want->stream_flags) << step;
    EXPECT_EQ(got.timestamp, want->timestamp) << step;
    EXPECT_TRUE(got.bytes == (want->sample != nullptr ? bytes_of(*want->sample) : std::vector<std::uint8_t>{})) << step;
  };
  for (int i = 0; i < 5; ++i) same("from the start");
  // Both go to 1.0 s. A frame decoded ahead of the old position and still handed out would show
  // here as a wrong timestamp or picture.
  for (auto* reader : {plain.get(), ahead.get()})
    ASSERT_EQ(reader->SetCurrentPosition(GUID_NULL, 10'000'000), com::S_OK);
  for (int i = 0; i < 4; ++i) same("after a seek");
  // A cancelled request is flushed and the next one seeks, as the preview reader does.
  ASSERT_EQ(plain->Flush(0), com::S_OK);
  // The asynchronous flush is complete only when OnFlush has been called, so the test waits for
  // that before it seeks.
  callback->flush(*ahead);
  for (auto* reader : {plain.get(), ahead.get()})
    ASSERT_EQ(reader->SetCurrentPosition(GUID_NULL, 5'000'000), com::S_OK);
  for (int i = 0; i < 3; ++i) same("after a flush");
  // From 1.9 s many reads follow. Where the stream ends among them, both readers must raise the
  // flag at the same read, and a null sample on one side equals the empty bytes on the other.
  for (auto* reader : {plain.get(), ahead.get()})
    ASSERT_EQ(reader->SetCurrentPosition(GUID_NULL, 19'000'000), com::S_OK);
  for (int i = 0; i < 40; ++i) same("to the end");
}

TEST_F(SourceReaderTest, OpeningNeedsAStartedPlatformAndAnExistingFile) {
  // Win32 error 2 is ERROR_FILE_NOT_FOUND. The platform is still running at this point, so the
  // path is the only thing wrong.
  EXPECT_EQ(MFCreateSourceReaderFromURL(testing::scratch_dir() / "missing.mp4", nullptr).error(),
            com::hresult_from_win32(2));
  // Undoes the fixture's start. The file opened next does exist, which leaves the stopped platform
  // as the reason for the error.
  ASSERT_EQ(MFShutdown(), com::S_OK);
  EXPECT_EQ(MFCreateSourceReaderFromURL(media_file(MediaFile::wav), nullptr).error(),
            com::MF_E_PLATFORM_NOT_INITIALIZED);
  // Restores the started state, since TearDown calls MFShutdown once more and expects it to
  // succeed.
  ASSERT_EQ(MFStartup(MF_VERSION), com::S_OK);
}

}  // namespace
}  // namespace velmor::mf
