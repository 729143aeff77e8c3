/*
 * Runs the transcoder on small generated files and checks the finished, the cancelled and the
 * refused outcome. Each test prepares a job through the fixture, which picks the QVGA MP4 profile
 * and an output in the scratch folder, then starts it and looks at the status, the error or the
 * written file.
 */
#include <velmor_media_foundation/transcoder.hpp>

#include <gtest/gtest.h>

#include "support/media_files.hpp"

namespace velmor::mf {
namespace {

using testing::media_file;
using testing::MediaFile;
using testing::scratch_dir;

class TranscoderTest : public ::testing::Test {
 protected:
  // Startup and shutdown are paired around each test, so none depends on the platform state
  // another one left.
  void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION), com::S_OK); }
  void TearDown() override { ASSERT_EQ(MFShutdown(), com::S_OK); }

  // Dereferences each result directly, so it suits sources whose preparation succeeds, even if the
  // answer is that they cannot be transcoded.
  static std::shared_ptr<PrepareTranscodeResult> prepare(MediaFile source, const std::string& name) {
    auto from = *StorageFile::GetFileFromPathAsync(media_file(source));
    auto to = *StorageFile::CreateFileForPath(scratch_dir() / name);
    return *MediaTranscoder().PrepareFileTranscodeAsync(*from, *to,
                                                        MediaEncodingProfile::CreateMp4(VideoEncodingQuality::Qvga));
  }
};

TEST_F(TranscoderTest, QvgaKeepsTheSourceRateAndReportsRisingProgress) {
  auto prepared = prepare(MediaFile::h264_2s, "qvga.mp4");
  ASSERT_TRUE(prepared->CanTranscode());
  // The progress handler holds a reference to this list, so it is declared before the operation
  // and outlives the wait.
  std::vector<double> seen;
  auto operation = *prepared->TranscodeAsync();
  (void)operation->put_Progress([&](TranscodeOperation&, double p) {
    seen.push_back(p);
    return com::S_OK;
  });
  ASSERT_EQ(operation->Wait(), AsyncStatus::Completed);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100.0);
  const auto out = scratch_dir() / "qvga.mp4";
  // The source is 640×360 at 30 fps: the size comes from the profile, the rate from the source.
  EXPECT_EQ(testing::ffprobe_lines(out, "stream=codec_name,width,height,r_frame_rate", "v:0").at(0),
            "h264,320,240,30/1");
  EXPECT_EQ(testing::ffprobe_lines(out, "stream=codec_name,sample_rate,channels", "a:0").at(0), "aac,48000,2");
}

TEST_F(TranscoderTest, CancelEndsCancelledWithNoFile) {
  // Cancelling from inside the progress handler, past 10 percent, makes sure the job is already
  // under way.
  auto prepared = prepare(MediaFile::h264_2s, "cancelled.mp4");
  auto operation = *prepared->TranscodeAsync();
  (void)operation->put_Progress(
      [](TranscodeOperation& action, double p) { return p > 10 ? action.Cancel() : com::S_OK; });
  EXPECT_EQ(operation->Wait(), AsyncStatus::Canceled);
  EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "cancelled.mp4"));
}

TEST_F(TranscoderTest, ASubtitleOnlySourceCannotBeTranscoded) {
  auto prepared = prepare(MediaFile::subtitle_only, "subs.mp4");
  EXPECT_FALSE(prepared->CanTranscode());
  EXPECT_EQ(prepared->FailureReason(), TranscodeFailureReason::CodecNotFound);
  // Pins the numeric value as well as the name, for code that sees the reason as a number.
  EXPECT_EQ(static_cast<std::uint32_t>(prepared->FailureReason()), 3U);
  EXPECT_EQ(prepared->TranscodeAsync().error(), com::MF_E_INVALIDREQUEST);
}

}  // namespace
}  // namespace velmor::mf
