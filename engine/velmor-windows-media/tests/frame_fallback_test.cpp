// g++ 12 takes the moved-from alternatives of the payload variant for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <velmor_media/frame_fallback.hpp>

#include <gtest/gtest.h>

#include <velmor_gpu/device.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_media_foundation/reader_script.hpp>
#include <velmor_windows_ffmpeg/d3d11va.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

extern "C" {
#include <libavutil/error.h>
}

#include "support/media_fixtures.hpp"
#include "support/process.hpp"

namespace velmor::media {
namespace {

using ffmpeg::testing::Media;
using ffmpeg::testing::media;
using Kind = AssessmentReason::Kind;

// Times here count units of 100 ns, 10,000,000 to the second.
constexpr std::uint64_t kSecond = 10'000'000;

TEST(FrameFallback, PlaybackFitsInto720p) {
  struct Case {
    std::uint32_t width, height, fitted_width, fitted_height;
  };
  // One factor scales both sides until they fit 1280x720, fractions are cut off and small pictures
  // are not enlarged. 3840x1600 shrinks by 3 to 1280x533, and 720x1280 by 0.5625 to 405x720. For
  // 1x4000 the width would come out as 0, so it is held at 1.
  const Case cases[] = {
      {3840, 1600, 1280, 533}, {720, 1280, 405, 720},   {640, 360, 640, 360},
      {1, 4000, 1, 720},       {3840, 2160, 1280, 720}, {1920, 1080, 1280, 720},
  };
  for (const Case& c : cases) {
    const auto size = fit_playback_size(c.width, c.height);
    EXPECT_EQ(size.width, c.fitted_width) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.fitted_height) << c.width << "x" << c.height;
  }
}

TEST(FrameFallback, DolbyVisionKeepsItsSizeWithThePlaybackThreshold) {
  ffmpeg::VideoReader reader;
  reader.output_width = 3840;
  reader.output_height = 1600;
  const auto exact = frame_read_settings(reader, false);
  EXPECT_EQ(std::tuple(exact.width, exact.height, exact.seek_threshold), std::tuple(3840U, 1600U, kExactSeekThreshold));
  const auto playback = frame_read_settings(reader, true);
  EXPECT_EQ(std::tuple(playback.width, playback.height, playback.seek_threshold),
            std::tuple(1280U, 533U, kPlaybackSeekThreshold));
  // Profile 5 switches off the scaling alone: playback still gets its own seek threshold, but the
  // size stays 3840x1600 instead of 1280x533.
  reader.dolby_vision_profile5 = true;
  const auto dovi = frame_read_settings(reader, true);
  EXPECT_EQ(std::tuple(dovi.width, dovi.height, dovi.seek_threshold), std::tuple(3840U, 1600U, kPlaybackSeekThreshold));
}

// Builds the software alternative directly, without an assessment, for tests that need no
// replacement decoder.
AssessedVideoDecoder software_decoder(const std::filesystem::path& file) {
  auto reader = ffmpeg::open_software_video_reader(file, 0);
  EXPECT_TRUE(reader.has_value());
  return AssessedVideoDecoder{AssessedVideoDecoder::Software{std::move(*reader)}};
}

TEST(FrameFallback, SoftwarePlaybackReadsAtPreviewSize) {
  auto decoder = software_decoder(media(Media::h264_10s));
  const std::atomic<bool> interrupt{false};
  auto frame = frame_with_fallback(decoder, kSecond, true, interrupt);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(std::pair(frame->width, frame->height), std::pair(1280U, 720U));
  // Four bytes for each pixel, so 1280 x 720 gives 3,686,400 bytes.
  EXPECT_EQ(std::get<VideoFramePayload::Rgba8>(frame->payload.pixels).pixels.size(), 1280U * 720U * 4U);
  EXPECT_EQ(frame->identity, static_cast<std::int64_t>(kSecond));
  // The same decoder then serves an exact read at full size, so the preview size belongs to the
  // single request and does not stick to the reader.
  auto exact = frame_from_software_reader(decoder, kSecond + kSecond / 30);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(std::pair(exact->width, exact->height), std::pair(1920U, 1080U));
}

TEST(FrameFallback, AnInterruptSetBeforehandLeavesTheReaderAlone) {
  auto decoder = software_decoder(media(Media::h264_small));
  const std::atomic<bool> interrupt{true};
  const auto frame = frame_with_fallback(decoder, kSecond, false, interrupt);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind(), MediaError::Kind::Interrupted);
  // An empty last_request_time shows that the reader was not asked for anything, so its position
  // has not moved.
  EXPECT_FALSE(std::get<AssessedVideoDecoder::Software>(decoder.decoder).reader.last_request_time.has_value());
}

// A real file's track under an assessment the test chooses.
class AssessedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = gpu::D3D11CreateDevice(nullptr);
    ASSERT_TRUE(device.has_value());
    auto made = windows_media_foundation::create_decode_device_manager(*device);
    ASSERT_TRUE(made.has_value());
    manager_ = *made;
  }

  // Runs the real assessment just to get the file's first track, then builds a new AssessedMedia
  // with that track and the assessment given by the test. It also sets track_, so it must be
  // called before track_ is used.
  std::shared_ptr<AssessedMedia> assessed(const std::filesystem::path& file, TrackAssessment assessment) {
    auto summary = lookup_backend_assessment(registry_, file, [] { return false; });
    EXPECT_TRUE(summary.has_value());
    track_ = summary->tracks.at(0);
    auto made = std::make_shared<AssessedMedia>();
    made->summary.source = file;
    made->summary.tracks = {track_};
    made->track_assessments.emplace(static_cast<std::int32_t>(track_.stream_index), assessment);
    return made;
  }

  // Opens the hardware reader whatever the assessment says. The assessment matters later, when a
  // failure makes the fallback choose a replacement from the media, track and manager stored
  // beside the reader.
  AssessedVideoDecoder hardware(const std::filesystem::path& file, TrackAssessment assessment) {
    // This call fills track_, which is copied into the decoder below.
    auto media = assessed(file, assessment);
    auto reader = ffmpeg::open_video_reader_at_native_size(file, 0, manager_.device);
    EXPECT_TRUE(reader.has_value());
    return AssessedVideoDecoder{AssessedVideoDecoder::Hardware{std::move(*reader), media, track_, manager_}};
  }

  // Declared first, so Media Foundation starts before the other members are made and ends after
  // they are destroyed.
  windows_media_foundation::MediaFoundationRuntime runtime_ = *windows_media_foundation::start_media_foundation();
  AssessmentRegistryRef registry_ = new_media_service_store();
  DecodeDeviceManager manager_;
  NativeTrack track_;
};

TEST_F(AssessedFile, AHardwareFailureHandsTheRequestToTheAssessedReader) {
  struct Case {
    const char* name;
    TrackAssessment assessment;
    std::size_t replacement;  // the variant's alternative
  };
  const Case cases[] = {
      {"native: Media Foundation", {false, {Kind::NativeVerified, {}}}, 1},
      {"FFmpeg required: software", {true, {Kind::FfmpegRequired, {}}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = hardware(media(Media::h264_small), c.assessment);
    // This reference points into the variant and is no longer valid once the fallback has replaced
    // the alternative. The decode target is therefore copied out beforehand.
    auto& reader = std::get<AssessedVideoDecoder::Hardware>(decoder.decoder).reader;
    const ffmpeg::SharedDecodeTarget cell = reader.decode_target;
    // The next receive from the D3D11VA decoder fails with an I/O error. The fault belongs to this
    // decoder, so the replacement does not meet it.
    ffmpeg::inject_d3d11va_faults(reader.decoder.get(), {.receive_error = AVERROR(EIO), .packet_error = 0});
    const std::atomic<bool> interrupt{false};
    auto frame = frame_with_fallback(decoder, kSecond, false, interrupt);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    // The failed request itself is answered by the replacement, at the time that was asked for.
    EXPECT_EQ(frame->identity, static_cast<std::int64_t>(kSecond));
    ASSERT_EQ(decoder.decoder.index(), c.replacement);
    if (auto* software = std::get_if<AssessedVideoDecoder::Software>(&decoder.decoder)) {
      EXPECT_EQ(software->reader.decode_target, cell) << "the replacement keeps the decoder's cell";
    }
    // A second request shows that the replacement stays in place and goes on from there.
    auto next = frame_with_fallback(decoder, 2 * kSecond);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->identity, static_cast<std::int64_t>(2 * kSecond));
    EXPECT_EQ(decoder.decoder.index(), c.replacement);
  }
}

TEST_F(AssessedFile, OtherReaderFailuresReplaceNothing) {
  auto decoder = hardware(media(Media::h264_small), {false, {Kind::NativeVerified, {}}});
  auto& reader = std::get<AssessedVideoDecoder::Hardware>(decoder.decoder).reader;
  // A reader whose input is exhausted has nothing left to decode at the start.
  for (;;) {
    auto next = ffmpeg::decode_next_frame(reader);
    ASSERT_TRUE(next.has_value());
    if (*next == nullptr) break;
  }
  // The flush empties the decoder but leaves the input at its end, so the request for time 0 finds
  // no frame.
  ffmpeg::flush_video_reader(reader);
  const auto frame = frame_with_fallback(decoder, 0);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "FFmpeg: no decoded frame at requested time");
  // The assessment would allow Media Foundation, yet the hardware reader stays: finding no frame
  // is not treated as a decoder failure.
  EXPECT_EQ(decoder.decoder.index(), 0U);
}

TEST_F(AssessedFile, AMediaFoundationFailureWithoutSoftwareRoadKeepsTheReader) {
  ffmpeg::testing::TempDir dir;
  const auto file = dir.path() / "small.webm";
  ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=64x64:rate=25:duration=0.4", "-c:v", "libvpx-vp9", "-deadline",
                                "realtime", "-b:v", "200k", file.string()});
  const auto media = assessed(file, {false, {Kind::NativeVerified, {}}});
  auto script = std::make_shared<mf::ReaderScript>();
  // Opening still works, and the scripted E_FAIL shows up when frames are read.
  script->add_read(mf::ReadStep{.status = com::E_FAIL}, 4);
  mf::script_new_readers(script);
  auto decoder = open_assessed_decoder_for(track_, media, manager_);
  // The script applies to readers made while it is set. Clearing it here, before the first
  // assertion that can end the test, keeps it away from readers made by later tests.
  mf::script_new_readers(nullptr);
  ASSERT_TRUE(decoder.has_value()) << decoder.error().message();
  ASSERT_EQ(decoder->decoder.index(), 1U);
  std::filesystem::remove(file);  // the software reader cannot open it either
  const auto frame = frame_with_fallback(*decoder, 0);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind(), MediaError::Kind::Software);
  // Both failures are reported, first the one from Media Foundation and then the one from opening
  // the software reader.
  EXPECT_TRUE(frame.error().message().starts_with("FFmpeg: MF: Media Foundation ")) << frame.error().message();
  EXPECT_NE(frame.error().message().find("; FFmpeg: "), std::string::npos) << frame.error().message();
  // A replacement that cannot be opened must leave the current alternative in place.
  EXPECT_EQ(decoder->decoder.index(), 1U);
}

TEST_F(AssessedFile, ATextureCopyOutlivesTheReleasedOriginal) {
  // Weak pointers watch the texture and the decoded frame without keeping them alive, so whatever
  // survives the block below is held by the copy.
  std::weak_ptr<gpu::Texture2D> texture;
  std::weak_ptr<const void> hold;
  std::optional<VideoFramePayload> copy;
  {
    auto decoder = hardware(media(Media::h264_small), {false, {Kind::NativeVerified, {}}});
    auto frame = frame_with_fallback(decoder, kSecond);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    const auto& original = std::get<VideoFramePayload::Texture>(frame->payload.pixels);
    ASSERT_TRUE(original.decoder_frame.has_value());
    texture = original.texture;
    // The texture alone is not enough: the decoded frame owns the slice in it, and the decoder
    // could reuse that slice once the frame is released.
    hold = original.decoder_frame->frame;
    copy = clone_frame_payload(frame->payload);
  }
  EXPECT_FALSE(texture.expired()) << "the copy holds the texture after the original and its reader went";
  EXPECT_FALSE(hold.expired()) << "and the decoded frame that owns the slice";
  const auto& kept = std::get<VideoFramePayload::Texture>(copy->pixels);
  // The clone refers to the source texture itself, so no pixels were copied on the GPU.
  EXPECT_EQ(kept.texture, kept.source_texture);
  copy.reset();
  // With the copy gone both expire, which shows that cloning left no further owner behind.
  EXPECT_TRUE(texture.expired());
  EXPECT_TRUE(hold.expired());
}

TEST(FramePayload, CopiesOfPixelsAreIndependent) {
  VideoFramePayload rgba{VideoFramePayload::Rgba8{{1, 2, 3, 4}}};
  auto rgba_copy = clone_frame_payload(rgba);
  // Writing 9 to the copy must leave the original's first byte at 1.
  std::get<VideoFramePayload::Rgba8>(rgba_copy.pixels).pixels[0] = 9;
  EXPECT_EQ(std::get<VideoFramePayload::Rgba8>(rgba.pixels).pixels[0], 1);

  // The planes sit behind a unique_ptr, so a clone has to allocate a block of its own and copy
  // both planes and the reconstruction parameters into it.
  auto block = std::make_unique<VideoFramePayload::Planes16Block>();
  block->luma = {1, 2, 3, 4};
  block->chroma = {5, 6};
  block->reconstruction_parameters.values[7] = 0.5F;
  VideoFramePayload planes{VideoFramePayload::Planes16{std::move(block)}};
  auto planes_copy = clone_frame_payload(planes);
  auto& copied = *std::get<VideoFramePayload::Planes16>(planes_copy.pixels).block;
  const auto& first = *std::get<VideoFramePayload::Planes16>(planes.pixels).block;
  // Different addresses prove a separate block, and the comparisons after it prove that the
  // contents came along.
  EXPECT_NE(&copied, &first);
  EXPECT_EQ(copied.chroma, first.chroma);
  EXPECT_EQ(copied.reconstruction_parameters.values[7], 0.5F);
  copied.luma[0] = 7;
  EXPECT_EQ(first.luma[0], 1);
}

}  // namespace
}  // namespace velmor::media
