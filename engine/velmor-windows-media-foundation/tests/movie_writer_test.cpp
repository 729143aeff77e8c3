/*
 * Creates movie writers, feeds them frames and audio blocks, finalizes them, and checks the
 * outcome either on the writer's own objects or by reading the finished file with ffprobe and
 * ffmpeg. The fixture starts Media Foundation before a test and clears the test hooks afterwards,
 * because the hooks are set without naming a writer and would carry over into the next test. The
 * usual path is create, write video and audio by time, then finalize, which is given the writer by
 * move. Refusals are compared by error code, and the audio-span and pixel-conversion tests are
 * plain arithmetic that needs no runtime.
 */
#include <velmor_windows_media_foundation/movie_writer.hpp>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support/media_files.hpp"
#include <velmor_com/apartment.hpp>
#include <velmor_playback_contract/media_error.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::windows_media_foundation {
namespace {

using mf::testing::compare_with_raw;
using mf::testing::ffprobe_lines;
using mf::testing::run_checked;
using mf::testing::scratch_dir;

// The baseline that other cases start from: 64 by 36, 30/1 frames per second, 1 Mbit/s. It has to
// stay a valid format, since the refusal test changes one field at a time and blames that field
// for the error.
constexpr MovieVideoFormat kSmall{64, 36, 30, 1, 1'000'000, MovieCodec::h264};

// Gives the first line ffprobe prints for the selected stream, or an empty string when it prints
// none, so that a missing stream shows up as a failed comparison instead of a call to front() on
// an empty list.
std::string probe(const std::filesystem::path& file, const std::string& select, const std::string& entries) {
  auto lines = ffprobe_lines(file, entries, select);
  return lines.empty() ? "" : lines.front();
}

std::int64_t frame_time(int i) { return i * 10'010'000LL / 30'000; }  // floor(i × 1001/30000 s) in ticks

// Holds the Media Foundation runtime for the length of one test and puts the hooks back to neutral
// at its end.
class MovieWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_media_foundation();
    ASSERT_TRUE(started.has_value());
    runtime_.emplace(std::move(*started));
    // A test that needs another preset may override this later, as the H.264 case of the format
    // test does.
    mf::force_encoder_preset_for_testing("ultrafast");
  }
  // GoogleTest runs this even when an ASSERT ended the test body early, so a test can leave a hook
  // set at any point. The runtime goes last, after the hooks are cleared.
  void TearDown() override {
    mf::force_encoder_preset_for_testing("");
    mf::omit_video_processor_for_testing(false);
    mf::fail_writes_for_testing(0, 0);
    runtime_.reset();
  }
  // Optional because starting can fail; it is filled in SetUp only after the start has been
  // checked.
  std::optional<MediaFoundationRuntime> runtime_;
};

TEST_F(MovieWriterTest, ABadFormatIsRefusedBeforeAnyFileExists) {
  // Copies kSmall, applies one change and returns the copy, so each case differs from a valid
  // format in a single field.
  auto with = [](auto change) {
    MovieVideoFormat f = kSmall;
    change(f);
    return f;
  };
  // 65 and 35 break the even-size rule, while 8194 is even and therefore tests the upper size
  // limit alone.
  const struct {
    const char* name;
    MovieVideoFormat format;
  } cases[] = {
      {"zero width", with([](auto& f) { f.width = 0; })},
      {"zero height", with([](auto& f) { f.height = 0; })},
      {"odd width", with([](auto& f) { f.width = 65; })},
      {"odd height", with([](auto& f) { f.height = 35; })},
      {"width 8194", with([](auto& f) { f.width = 8194; })},
      {"height 8194", with([](auto& f) { f.height = 8194; })},
      {"zero rate numerator", with([](auto& f) { f.frame_rate_numerator = 0; })},
      {"zero rate denominator", with([](auto& f) { f.frame_rate_denominator = 0; })},
      {"zero bit rate", with([](auto& f) { f.bit_rate = 0; })},
  };
  // One path can serve all the cases because none of them may create the file; a case that did
  // would fail its own exists() check.
  const auto path = scratch_dir() / "refused.mp4";
  for (const auto& c : cases) {
    auto writer = create_movie_writer(path, c.format, true);
    ASSERT_FALSE(writer.has_value()) << c.name;
    EXPECT_EQ(writer.error().code, com::E_INVALIDARG) << c.name;
    EXPECT_EQ(writer.error().info, nullptr) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
  // A missing codec is checked through configure_movie_writer instead, again expecting the
  // argument error and no file.
  MovieVideoFormat none = kSmall;
  none.codec = MovieCodec::none;
  EXPECT_EQ(configure_movie_writer(path, none, false).error().code, com::E_INVALIDARG);
  EXPECT_FALSE(std::filesystem::exists(path));
  // With no error info attached, the text must still close with the code in hexadecimal.
  EXPECT_TRUE(
      playback_contract::windows_error_text(WindowsError{com::E_INVALIDARG, nullptr}).ends_with("(0x80070057)"));
}

TEST_F(MovieWriterTest, CreationAttributesAndTheVideoProcessorReadBack) {
  // The last column is the expected hardware-transforms attribute: off for HEVC, on for H.264.
  const struct {
    const char* name;
    MovieCodec codec;
    std::uint32_t hardware;
  } cases[] = {{"hevc", MovieCodec::hevc, 0}, {"h264", MovieCodec::h264, 1}};
  for (const auto& c : cases) {
    MovieVideoFormat format{1920, 1080, 30, 1, 8'000'000, c.codec};
    auto writer = create_movie_writer(scratch_dir() / (std::string(c.name) + "-attrs.mp4"), format, true);
    ASSERT_TRUE(writer.has_value()) << c.name;
    const auto& created = writer->sink_writer->creation_attributes();
    EXPECT_EQ(created.GetUINT32(mf::MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS), c.hardware) << c.name;
    EXPECT_EQ(created.GetUINT32(mf::MF_SINK_WRITER_DISABLE_THROTTLING), 1U) << c.name;
    // The count pins the set down: an extra creation attribute would fail here even if the two
    // above were right.
    EXPECT_EQ(created.GetCount(), 2U) << c.name;
    EXPECT_EQ(writer->video_stream_index, 0U);
    EXPECT_EQ(writer->audio_stream_index, 1U);
    // Transform 0 of the video stream is the video processor and transform 1 the encoder. The
    // category is asserted first because the attribute check below means something only on a
    // processor.
    auto processor = writer->sink_writer->GetTransformForStream(writer->video_stream_index, 0);
    ASSERT_EQ(processor->category, mf::MFT_CATEGORY_VIDEO_PROCESSOR);
    EXPECT_EQ(processor->attributes->GetUINT32(mf::MF_XVP_DISABLE_FRC), 1U) << c.name;
    auto encoder = writer->sink_writer->GetTransformForStream(writer->video_stream_index, 1);
    // The frame-rate-conversion switch belongs to the processor, so it must not have been put on
    // the encoder as well.
    EXPECT_FALSE(encoder->attributes->HasItem(mf::MF_XVP_DISABLE_FRC)) << c.name;
  }
  auto audio = create_audio_movie_writer(scratch_dir() / "audio-attrs.mp4");
  ASSERT_TRUE(audio.has_value());
  EXPECT_FALSE(audio->has_video);
  // With no video stream ahead of it, the audio stream takes index 0 instead of 1.
  EXPECT_EQ(audio->audio_stream_index, 0U);
  EXPECT_EQ(audio->sink_writer->creation_attributes().GetUINT32(mf::MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS), 1U);
}

TEST_F(MovieWriterTest, AStreamWithoutAVideoProcessorStillStarts) {
  // With the processor left out, the encoder moves up to transform 0. Creating the writer must
  // cope with that instead of failing because there is no processor to configure.
  mf::omit_video_processor_for_testing(true);
  auto writer = create_movie_writer(scratch_dir() / "no-processor.mp4", kSmall, false);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->sink_writer->GetTransformForStream(0, 0)->category, mf::MFT_CATEGORY_VIDEO_ENCODER);
}

TEST_F(MovieWriterTest, RefusedSamplesWriteNothing) {
  const auto path = scratch_dir() / "refusals.mp4";
  auto writer = create_movie_writer(path, kSmall, true);
  ASSERT_TRUE(writer.has_value());
  // A full frame is 64 × 36 × 4 = 9,216 bytes; the audio block below is 960 values, which is 480
  // stereo frames.
  const std::vector<std::uint8_t> frame(64 * 36 * 4, 128);
  const std::vector<std::int16_t> stereo(2 * 480, 1000);
  auto code = [](const WindowsResult<void>& r) { return r ? com::S_OK : r.error().code; };
  // The calls run in order while this table is being built, all on the same writer. Each breaks
  // one rule: 8,960 bytes is one 256-byte row too few, three values are one and a half stereo
  // frames, and 480 frames starting at kLastAudioFrame would end past the last representable time.
  const struct {
    const char* name;
    com::HRESULT result;
  } cases[] = {
      {"one row short", code(write_movie_video_frame(*writer, std::span(frame).first(frame.size() - 64 * 4), 0, 1))},
      {"negative time", code(write_movie_video_frame(*writer, frame, -1, 333'333))},
      {"zero duration", code(write_movie_video_frame(*writer, frame, 0, 0))},
      {"odd value count", code(write_movie_audio(*writer, std::span(stereo).first(3), 0))},
      {"empty audio", code(write_movie_audio(*writer, {}, 0))},
      {"start past the last frame", code(write_movie_audio(*writer, stereo, kLastAudioFrame))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, com::E_INVALIDARG) << c.name;
  // The same writer must still accept good samples after the refusals, at time 0, and finalize
  // normally.
  ASSERT_TRUE(write_movie_video_frame(*writer, frame, 0, 333'333).has_value());
  ASSERT_TRUE(write_movie_audio(*writer, stereo, 0).has_value());
  ASSERT_TRUE(finalize_movie(std::move(*writer)).has_value());
  // A count of one shows that none of the refused frames reached the file.
  EXPECT_EQ(probe(path, "v:0", "stream=nb_frames"), "1");

  // A writer refuses samples for a stream it was created without, in both directions.
  auto audio_only = create_audio_movie_writer(scratch_dir() / "audio-only.mp4");
  EXPECT_EQ(code(write_movie_video_frame(*audio_only, {}, 0, 1)), com::E_INVALIDARG);
  auto video_only = create_movie_writer(scratch_dir() / "video-only.mp4", kSmall, false);
  EXPECT_EQ(code(write_movie_audio(*video_only, stereo, 0)), com::E_INVALIDARG);
}

// A composed B8G8R8A8 texture handed over in place encodes exactly as its pixels read back as
// RGBA do, whatever their alpha (the encoder never sees the fourth byte): both movies are the same
// bytes. Textures of another size or format are refused.
TEST_F(MovieWriterTest, ATextureInPlaceEncodesAsItsPixelsReadBack) {
  constexpr MovieVideoFormat kHd{1920, 1080, 30, 1, 8'000'000, MovieCodec::h264};
  auto device = gpu::D3D11CreateDevice(nullptr);
  ASSERT_TRUE(device.has_value());
  const auto texture_of = [&](std::uint32_t width, std::uint32_t height, gpu::Format format) {
    return *(*device)->CreateTexture2D(gpu::TextureDesc{.width = width, .height = height, .format = format});
  };
  // The fixed seed gives the same noise on every run. Alpha bytes are random too, so an encoder
  // input that depended on alpha would make the two movies differ.
  std::mt19937 random(53);
  std::vector<std::shared_ptr<gpu::Texture2D>> textures;
  for (int i = 0; i < 4; ++i) {
    auto texture = texture_of(1920, 1080, gpu::Format::B8G8R8A8_UNORM);
    for (auto& byte : texture->pixels()) byte = static_cast<std::uint8_t>(random());
    textures.push_back(std::move(texture));
  }
  const auto write = [&](const std::filesystem::path& path, bool in_place) {
    auto writer = create_movie_writer(path, kHd, false);
    EXPECT_TRUE(writer.has_value());
    if (!writer) return;
    for (int i = 0; i < 8; ++i) {
      // Eight frames cycle through four textures, so every texture is handed over twice, at frames
      // i and i + 4.
      const auto& texture = textures[i % textures.size()];
      const std::int64_t time = i * 333'333LL;
      if (in_place) {
        ASSERT_TRUE(write_movie_video_surface(*writer, texture, time, 333'333).has_value());
        continue;
      }
      std::vector<std::uint8_t> rgba(std::size_t{1920} * 1080 * 4);
      for (std::uint32_t y = 0; y < 1080; ++y) {
        // Rows in the texture start row_pitch bytes apart, which may be more than 1920 × 4, while
        // the RGBA copy is packed tightly. Indexing the source by width alone would shear the
        // picture if the pitch were larger.
        const auto* row = texture->pixels().data() + std::size_t{y} * texture->row_pitch();
        for (std::uint32_t x = 0; x < 1920; ++x) {
          auto* out = &rgba[(std::size_t{y} * 1920 + x) * 4];
          // The texture stores blue, green, red, alpha, so bytes 0 and 2 trade places to give
          // RGBA; alpha is copied as it stands.
          out[0] = row[4 * x + 2];
          out[1] = row[4 * x + 1];
          out[2] = row[4 * x];
          out[3] = row[4 * x + 3];
        }
      }
      ASSERT_TRUE(write_movie_video_frame(*writer, rgba, time, 333'333).has_value());
    }
    ASSERT_TRUE(finalize_movie(std::move(*writer)).has_value());
  };
  const auto in_place = scratch_dir() / "in-place.mp4";
  const auto read_back = scratch_dir() / "read-back.mp4";
  write(in_place, true);
  write(read_back, false);
  // Each movie read once and whole: byte by byte, this unoptimised code took most of a second.
  const auto bytes = [](const std::filesystem::path& path) {
    // Opening at the end makes tellg give the file size. A file that cannot be opened yields an
    // empty vector, and the final resize trims the buffer to what was really read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> all(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(all.data(), static_cast<std::streamsize>(all.size()));
    all.resize(static_cast<std::size_t>(in.gcount()));
    return all;
  };
  const auto in_place_bytes = bytes(in_place);
  // The size floor keeps two missing or nearly empty files from passing as equal.
  EXPECT_GT(in_place_bytes.size(), 100'000U);
  EXPECT_TRUE(in_place_bytes == bytes(read_back));

  auto writer = create_movie_writer(scratch_dir() / "refused-textures.mp4", kSmall, true);
  ASSERT_TRUE(writer.has_value());
  auto code = [](const WindowsResult<void>& r) { return r ? com::S_OK : r.error().code; };
  // Each call breaks one condition: no texture, wrong size, right size in RGBA order, and a
  // negative time on an otherwise acceptable texture.
  EXPECT_EQ(code(write_movie_video_surface(*writer, nullptr, 0, 1)), com::E_INVALIDARG);
  EXPECT_EQ(code(write_movie_video_surface(*writer, texture_of(1920, 1080, gpu::Format::B8G8R8A8_UNORM), 0, 1)),
            com::E_INVALIDARG);
  EXPECT_EQ(code(write_movie_video_surface(*writer, texture_of(64, 36, gpu::Format::R8G8B8A8_UNORM), 0, 1)),
            com::E_INVALIDARG);
  EXPECT_EQ(code(write_movie_video_surface(*writer, texture_of(64, 36, gpu::Format::B8G8R8A8_UNORM), -1, 1)),
            com::E_INVALIDARG);
  auto audio_only = create_audio_movie_writer(scratch_dir() / "audio-only-texture.mp4");
  EXPECT_EQ(code(write_movie_video_surface(*audio_only, texture_of(64, 36, gpu::Format::B8G8R8A8_UNORM), 0, 1)),
            com::E_INVALIDARG);
}

TEST(AudioSampleSpan, BlocksAreGaplessAndExact) {
  // Times are whole 100 ns ticks rounded down, and a frame at 48 kHz lasts 208.33 of them. Frame 1
  // therefore starts at 208 and ends at 416, giving 208, while three frames make exactly 625. The
  // time of kLastAudioFrame is 182 ticks below the largest signed 64-bit value, so one more frame
  // would not fit.
  const struct {
    std::uint64_t start, frames;
    std::int64_t time, duration;
  } cases[] = {
      {0, 48'000, 0, 10'000'000},
      {48'000, 48'000, 10'000'000, 10'000'000},
      {1, 1, 208, 208},
      {0, 3, 0, 625},
      {kLastAudioFrame, 0, 9'223'372'036'854'775'625, 0},
  };
  for (const auto& c : cases) {
    auto span = audio_sample_span(c.start, c.frames);
    ASSERT_TRUE(span.has_value()) << c.start << "+" << c.frames;
    EXPECT_EQ(span->time, c.time) << c.start << "+" << c.frames;
    EXPECT_EQ(span->duration, c.duration) << c.start << "+" << c.frames;
  }
  // The limit applies to the start as well as to the end: a start past it is refused even for zero
  // frames, and one frame starting on it is refused because its end lies beyond.
  EXPECT_EQ(audio_sample_span(kLastAudioFrame + 1, 0).error().code, com::E_INVALIDARG);
  EXPECT_EQ(audio_sample_span(kLastAudioFrame, 1).error().code, com::E_INVALIDARG);
  // Consecutive odd-sized blocks meet exactly.
  std::int64_t end = 0;
  // Seven frames last 1,458.33 ticks, so the ends fall at 1,458, 2,916 and 4,375 and the third
  // block lasts 1,459. A duration rounded on its own would give 1,458 there and leave a one-tick
  // gap; it has to be the difference of two rounded times.
  for (std::uint64_t start = 0; start < 5'000; start += 7) {
    auto span = *audio_sample_span(start, 7);
    EXPECT_EQ(span.time, end);
    end = span.time + span.duration;
  }
}

TEST(RgbaToRgb32, SwapsRedAndBlueAndMakesEveryPixelOpaque) {
  // Alpha 0 and 128 both become 255, and the colours are moved but not scaled, so alpha is
  // overwritten instead of being blended in.
  const std::vector<std::uint8_t> rgba{10, 20, 30, 0, 40, 50, 60, 128};
  std::vector<std::uint8_t> out(rgba.size());
  rgba_to_opaque_rgb32(rgba, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));
}

TEST_F(MovieWriterTest, AnnotatedErrorsKeepTheCodeAndReadTheLabelFirst) {
  // The message has to be originated before the capture, which picks it up along with the code.
  com::RoOriginateErrorW(com::HRESULT_DISK_FULL, "no room");
  auto inner = com::capture_windows_error(com::HRESULT_DISK_FULL);
  auto outer = annotate_windows_error("Start encoding", inner);
  EXPECT_EQ(outer.code, com::HRESULT_DISK_FULL);
  EXPECT_EQ(playback_contract::windows_error_text(outer), "Start encoding: no room (0x80070070)");
  // Without captured info the label is followed by the general text for the code.
  EXPECT_EQ(playback_contract::windows_error_text(annotate_windows_error("Finalize movie", {com::E_FAIL, nullptr})),
            "Finalize movie: Unspecified error (0x80004005)");
}

// A full volume, or the process's file-size limit, at the header or later: the message names the
// file and the cause, once with the code.
TEST_F(MovieWriterTest, AWriteWithoutRoomSaysSoAndNamesTheFile) {
  struct Case {
    const char* name;
    int error;
    std::uint64_t budget;  // bytes written before writes fail
    const char* code;
  };
  // The four cases cross two causes with two moments: budget 0 fails the first write, and 4,096
  // bytes let the header through so that the failure comes later.
  for (const Case& c : {Case{"full at the header", ENOSPC, 0, "0x80070070"},
                        Case{"file-size limit at the header", EFBIG, 0, "0x800700DF"},
                        Case{"full while writing", ENOSPC, 4096, "0x80070070"},
                        Case{"file-size limit while writing", EFBIG, 4096, "0x800700DF"}}) {
    mf::fail_writes_for_testing(c.budget, c.error);
    const auto file = scratch_dir() / "no-room.mp4";
    // Runs a whole movie and returns the first error, because the failure may surface at creation,
    // at a frame or at finalizing. The writer is local to the lambda, so it is destroyed while
    // writes still fail.
    auto failed = [&]() -> WindowsResult<void> {
      auto writer = create_movie_writer(file, kSmall, false);
      if (!writer) return std::unexpected(writer.error());
      // Noise compresses badly, so 60 frames outgrow the 4,096-byte budget even at this small
      // size.
      std::vector<std::uint8_t> noise(std::size_t{64} * 36 * 4);
      for (int i = 0; i < 60; ++i) {
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(std::rand());
        if (auto wrote = write_movie_video_frame(*writer, noise, frame_time(i), frame_time(i + 1) - frame_time(i));
            !wrote)
          return wrote;
      }
      return finalize_movie(std::move(*writer));
    }();
    mf::fail_writes_for_testing(0, 0);
    ASSERT_FALSE(failed.has_value()) << c.name;
    const std::string text = playback_contract::windows_error_text(failed.error());
    EXPECT_NE(text.find(": not enough disk space to write " + file.string() + " (" + c.code + ")"), std::string::npos)
        << c.name << ": " << text;
    // First and last occurrence coincide when the code appears once, which catches a message that
    // adds it a second time.
    EXPECT_EQ(text.find(c.code), text.rfind(c.code)) << c.name << ": " << text;
  }
}

// RGBA test pictures with alpha 0 everywhere, kept on disk for ffmpeg's comparison.
std::vector<std::uint8_t> transparent_pictures(const std::filesystem::path& raw, int frames) {
  // The mixer sets alpha to zero and leaves the colours alone, so the pictures survive encoding
  // only if alpha is ignored.
  run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v",
               std::to_string(frames), "-vf", "format=rgba,colorchannelmixer=aa=0", "-f", "rawvideo", raw.string()});
  std::vector<std::uint8_t> pixels(std::size_t{1920} * 1080 * 4 * frames);
  std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
  return pixels;
}

TEST_F(MovieWriterTest, WrittenMoviesCarryTheFormatTimesAndPictures) {
  constexpr int kFrames = 6;
  const auto raw = scratch_dir() / "pictures.rgba";
  const auto pictures = transparent_pictures(raw, kFrames);
  // Byte 3 is the first pixel's alpha. If it were not zero, the comparison at the end would no
  // longer prove that transparent pixels keep their colour.
  ASSERT_EQ(pictures[3], 0);
  const std::size_t frame_bytes = std::size_t{1920} * 1080 * 4;
  const struct {
    const char* name;
    MovieCodec codec;
    const char* preset;  // quick, yet High profile for H.264
    const char* expected;
  } cases[] = {
      {"h264", MovieCodec::h264, "veryfast", "h264,High,1920,1080,yuv420p,30000/1001,6"},
      {"hevc", MovieCodec::hevc, "ultrafast", "hevc,Main,1920,1080,yuv420p,30000/1001,6"},
  };
  for (const auto& c : cases) {
    // Replaces the preset set by the fixture for this case.
    mf::force_encoder_preset_for_testing(c.preset);
    const auto path = scratch_dir() / (std::string(c.name) + "-movie.mp4");
    // The rate fields start at zero and are filled from the frame duration of 1001/30000 s, which
    // ffprobe must then report as the rate 30000/1001.
    const auto format = with_cadence({1920, 1080, 0, 0, 8'000'000, c.codec}, 1001, 30000);
    auto writer = create_movie_writer(path, format, true);
    ASSERT_TRUE(writer.has_value()) << c.name;
    std::vector<std::int16_t> block(2 * 1024);
    std::uint64_t written = 0;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(write_movie_video_frame(*writer, std::span(pictures).subspan(frame_bytes * i, frame_bytes),
                                          frame_time(i), frame_time(i + 1) - frame_time(i)))
          << c.name;
      // Audio up to the end of this frame, in blocks of at most 1024 frames.
      const std::uint64_t target = (std::uint64_t(i) + 1) * 48'000 * 1001 / 30'000;
      // The running total is rounded down, not each frame's share, so no drift builds up. The
      // first frame needs 1,601 audio frames, sent as 1,024 and 577; after the second the target
      // is 3,203, so 1,602 more follow.
      while (written < target) {
        const auto n = std::min<std::uint64_t>(1024, target - written);
        // The phase comes from the absolute position written + k, which keeps the sine continuous
        // from one block to the next. Both channels get the same value.
        for (std::uint64_t k = 0; k < n; ++k)
          block[2 * k] = block[2 * k + 1] =
              static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * double(written + k) / 48000.0));
        ASSERT_TRUE(write_movie_audio(*writer, std::span(block).first(2 * n), written)) << c.name;
        written += n;
      }
    }
    ASSERT_TRUE(finalize_movie(std::move(*writer)).has_value()) << c.name;

    EXPECT_EQ(probe(path, "v:0", "stream=codec_name,profile,width,height,pix_fmt,r_frame_rate,nb_frames"), c.expected);
    std::vector<std::int64_t> pts;
    for (const auto& p : ffprobe_lines(path, "packet=pts", "v:0")) pts.push_back(std::stoll(p));
    // Packets are listed in file order, which for a stream with reordered frames is not
    // presentation order, so they are sorted before the comparison.
    std::sort(pts.begin(), pts.end());
    std::vector<std::int64_t> times;
    for (int i = 0; i < kFrames; ++i) times.push_back(frame_time(i));
    EXPECT_EQ(pts, times) << c.name;
    EXPECT_EQ(probe(path, "a:0", "stream=codec_name,profile,sample_rate,channels"), "aac,LC,48000,2") << c.name;
    // The tolerance allows 163,200 to 220,800 bits per second, since an encoder only approximates
    // its target on so short a clip.
    EXPECT_NEAR(std::stod(probe(path, "a:0", "stream=bit_rate")), 192'000, 192'000 * 0.15) << c.name;
    const auto psnr = compare_with_raw(path, raw, "rgba", "1920x1080");
    EXPECT_EQ(psnr.frames, kFrames) << c.name;
    // The worst frame is tested, not the average, so one bad or misplaced picture cannot hide
    // behind good ones.
    EXPECT_GE(psnr.worst, 40.0) << c.name;
  }
}

}  // namespace
}  // namespace velmor::windows_media_foundation
