// Decoded frames to output: the kept RGBA scaler, sizes, and Dolby Vision profile 5.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_windows_ffmpeg/dovi.hpp>
#include <velmor_windows_ffmpeg/probe.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {
namespace {

using testing::Media;
using testing::media;

// Uses EXPECT because ASSERT cannot return a value. A failed decode is recorded and gives a null
// frame, so the calling test goes on with it.
SharedReaderFrame first_frame(VideoReader& reader) {
  auto frame = decode_next_frame(reader);
  EXPECT_TRUE(frame && *frame);
  return frame ? *frame : nullptr;
}

TEST(ConvertDecodedVideoFrame, ReusesTheScalerForTheSameSize) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  const SharedReaderFrame frame = first_frame(*reader);
  ASSERT_TRUE(convert_decoded_video_frame(*reader, frame, 64, 48));
  // Kept only to compare addresses: an equal pointer after the second conversion shows that the
  // scaler was not rebuilt. It is not used after the size changes.
  const SwsContext* scaler = reader->scaler->context.get();
  ASSERT_TRUE(convert_decoded_video_frame(*reader, frame, 64, 48));
  EXPECT_EQ(reader->scaler->context.get(), scaler);
  auto other = convert_decoded_video_frame(*reader, frame, 32, 24);
  ASSERT_TRUE(other);
  EXPECT_EQ(reader->scaler->width, 32u);
  // Four bytes a pixel with no row padding: 32 x 24 x 4 = 3072.
  EXPECT_EQ(std::get<RgbaFrame>(*other).pixels.size(), 32u * 24u * 4u);
}

// One frame coded nearly losslessly with a given matrix, range and tag (empty: untagged).
struct TaggedClip {
  // Becomes part of the cached file's name, so it has to differ between clips.
  const char* name;
  int width;
  int height;
  const char* matrix;  // the matrix the pixels were made with, and ffmpeg's reference decode uses
  const char* tag;
  bool full_range;
};

// Makes the clip with ffmpeg, or takes it from the media cache. The scale filter converts the
// pixels to the given matrix and range, while the tag is set apart from them, so a clip can carry
// a matrix it does not declare.
std::filesystem::path tagged_clip(const TaggedClip& c) {
  const std::string range = c.full_range ? "pc" : "tv";
  std::vector<std::string> args{
      "ffmpeg",
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=1:duration=1",
      "-frames:v",
      "1",
      "-vf",
      std::string("scale=out_color_matrix=") + c.matrix + ":out_range=" + range,
      "-c:v",
      "libx264",
      "-qp",
      "4",
      "-pix_fmt",
      "yuv420p",
      "-color_range",
      range};
  // Leaving the option out gives a stream without a declared matrix, so the reader has to choose
  // one itself.
  if (*c.tag != '\0') args.insert(args.end(), {"-colorspace", c.tag});
  std::string recipe;
  // The joined arguments describe how the file is made. The output path is not among them, as it
  // is known only inside the callback.
  for (const std::string& arg : args) recipe += arg + ' ';
  return testing::cached_media_file(std::string("colour-") + c.name + ".mp4", recipe,
                                    [&](const std::filesystem::path& out) {
                                      // A copy, so that the path is not added to the arguments the
                                      // recipe was made from.
                                      std::vector<std::string> with_output = args;
                                      with_output.push_back(out.string());
                                      testing::run_checked(with_output);
                                    });
}

// Peak signal-to-noise ratio in decibels over the red, green and blue bytes. A mean squared error
// of 1 gives about 48 dB, and the tests' limit of 40 dB allows about 6.5.
double rgb_psnr(const std::vector<std::uint8_t>& rgba, const std::string& reference) {
  EXPECT_EQ(rgba.size(), reference.size());
  // Over raw bytes, in whole numbers (the same sum): the checking builds run this code unoptimised,
  // over pictures of up to 1080p.
  const std::size_t size = std::min(rgba.size(), reference.size());
  const std::uint8_t* a = rgba.data();
  const auto* b = reinterpret_cast<const std::uint8_t*>(reference.data());
  std::uint64_t error = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Alpha is left out: equal alpha bytes would raise the score and hide colour errors.
    if (i % 4 == 3) continue;
    const int d = a[i] - b[i];
    // The difference is at most 255 either way, so its square fits an int; the sum needs 64 bits.
    error += static_cast<std::uint64_t>(d * d);
    ++count;
  }
  // Identical pictures would divide by zero, so they get a fixed high score.
  return error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(count) / double(error));
}

TEST(ConvertDecodedVideoFrame, RgbaFollowsTheStreamsMatrixAndRange) {
  // The untagged clips fix the default: BT.709 for 1080 lines and BT.601 for 576. A wrong matrix
  // shifts saturated colours far enough to miss the 40 dB limit.
  for (const TaggedClip& c : {TaggedClip{"709-1080", 1920, 1080, "bt709", "bt709", false},
                              TaggedClip{"untagged-1080", 1920, 1080, "bt709", "", false},
                              TaggedClip{"601-576", 720, 576, "bt601", "bt470bg", false},
                              TaggedClip{"untagged-576", 720, 576, "bt601", "", false},
                              TaggedClip{"709-full", 1280, 720, "bt709", "bt709", true}}) {
    const auto file = tagged_clip(c);
    auto reader = open_software_video_reader(file, 0);
    ASSERT_TRUE(reader) << reader.error();
    // Converted at the clip's own size, so that differences come from colour conversion and not
    // from resizing.
    auto out = convert_decoded_video_frame(*reader, first_frame(*reader), c.width, c.height);
    ASSERT_TRUE(out) << out.error();
    // The matrix and range are given to ffmpeg outright, so the reference does not depend on the
    // tag or on ffmpeg's own guess for untagged files.
    const std::string reference =
        testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                              std::string("scale=in_color_matrix=") + c.matrix +
                                  ":in_range=" + (c.full_range ? "pc" : "tv") + ":flags=bilinear,format=rgba",
                              "-f", "rawvideo", "-"});
    EXPECT_GE(rgb_psnr(std::get<RgbaFrame>(*out).pixels, reference), 40.0) << c.name;
  }
}

TEST(ConvertDecodedVideoFrame, AKeptScalerServesOnlyItsOwnMatrix) {
  auto reader = open_software_video_reader(tagged_clip({"709-1080", 1920, 1080, "bt709", "bt709", false}), 0);
  ASSERT_TRUE(reader);
  const SharedReaderFrame frame = first_frame(*reader);
  ASSERT_TRUE(convert_decoded_video_frame(*reader, frame, 64, 36));
  EXPECT_EQ(reader->scaler->matrix, SWS_CS_ITU709);
  FramePtr retagged = allocate_frame();
  // The new frame shares the decoded pixels but has its own colour fields, so retagging it leaves
  // the first frame as it was.
  ASSERT_EQ(av_frame_ref(retagged.get(), frame->frame.get()), 0);
  retagged->colorspace = AVCOL_SPC_BT2020_NCL;
  retagged->color_range = AVCOL_RANGE_JPEG;
  // Size and pixel data are the same as before, so a scaler kept by size alone would be reused
  // here with the wrong matrix and range.
  ASSERT_TRUE(convert_decoded_video_frame(
      *reader, std::make_shared<const ReaderFrame>(ReaderFrame{0, std::move(retagged)}), 64, 36));
  EXPECT_EQ(reader->scaler->matrix, SWS_CS_BT2020);
  EXPECT_TRUE(reader->scaler->full_range);
}

TEST(ConvertDecodedVideoFrame, LargestOutputIsFullSize) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  auto out = convert_decoded_video_frame(*reader, first_frame(*reader), 8192, 8192);
  ASSERT_TRUE(out) << out.error();
  // 8192 x 8192 x 4 bytes, or 256 MiB.
  EXPECT_EQ(std::get<RgbaFrame>(*out).pixels.size(), 268'435'456u);
}

TEST(ConvertDecodedVideoFrame, HdrTaggedFrameIsRefused) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  const SharedReaderFrame frame = first_frame(*reader);
  FramePtr tagged = allocate_frame();
  ASSERT_EQ(av_frame_ref(tagged.get(), frame->frame.get()), 0);
  // The pixels stay those of an ordinary 8-bit clip; the PQ transfer tag alone has to cause the
  // refusal.
  tagged->color_trc = AVCOL_TRC_SMPTE2084;
  auto out = convert_decoded_video_frame(
      *reader, std::make_shared<const ReaderFrame>(ReaderFrame{0, std::move(tagged)}), 32, 24);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Decoded HDR frame requires a precision-preserving pixel path");
}

// A well-formed profile 5 RPU: 10-bit full-range base layer, no residual; Y polynomial of order 2
// over two pieces, Cb MMR of order 3, Cr linear.
struct SyntheticRpu {
  std::uint8_t bl_bit_depth = 10;
  std::uint8_t disable_residual = 1;
  // Index of the entry in rgb_to_lms_matrix whose denominator is set to zero; -1 leaves the matrix
  // valid.
  int denominator_zero_at = -1;
};

// Builds the metadata in one allocation and hands it to the frame as side data. Returns void,
// which the ASSERT at the end requires.
void attach_rpu(AVFrame& frame, const SyntheticRpu& rpu) {
  std::size_t size = 0;
  AVDOVIMetadata* metadata = av_dovi_metadata_alloc(&size);
  AVDOVIRpuDataHeader* header = av_dovi_get_header(metadata);
  // Coefficients are fixed-point with 23 fraction bits, so 1 << 23 stands for 1.0.
  header->coef_log2_denom = 23;
  header->bl_video_full_range_flag = 1;
  header->bl_bit_depth = rpu.bl_bit_depth;
  header->disable_residual_flag = rpu.disable_residual;
  AVDOVIColorMetadata* color = av_dovi_get_color(metadata);
  for (int i = 0; i < 9; ++i) {
    // The entries differ from one another, so a transposed or shifted copy shows up in the record.
    color->ycc_to_rgb_matrix[i] = AVRational{i + 1, 8};
    color->rgb_to_lms_matrix[i] = AVRational{i, 16384};
  }
  for (int i = 0; i < 3; ++i) color->ycc_to_rgb_offset[i] = AVRational{1 << 27, 1 << 28};
  if (rpu.denominator_zero_at >= 0) color->rgb_to_lms_matrix[rpu.denominator_zero_at].den = 0;
  AVDOVIDataMapping* mapping = av_dovi_get_mapping(metadata);
  AVDOVIReshapingCurve& y = mapping->curves[0];
  // Three pivots bound two pieces, 0 to 512 and 512 to 1023, in 10-bit code values.
  y.num_pivots = 3;
  y.pivots[0] = 0;
  y.pivots[1] = 512;
  y.pivots[2] = 1023;
  for (int p = 0; p < 2; ++p) {
    y.mapping_idc[p] = AV_DOVI_MAPPING_POLYNOMIAL;
    y.poly_order[p] = 2;
    y.poly_coef[p][0] = 1 << 22;  // 0.5
    y.poly_coef[p][1] = 1 << 23;  // 1
    // -(2^21) / 2^23 = -0.25.
    y.poly_coef[p][2] = -(1 << 21);
  }
  AVDOVIReshapingCurve& cb = mapping->curves[1];
  cb.num_pivots = 2;
  cb.pivots[0] = 64;
  cb.pivots[1] = 960;
  cb.mapping_idc[0] = AV_DOVI_MAPPING_MMR;
  cb.mmr_order[0] = 3;
  cb.mmr_constant[0] = 1 << 23;
  for (int j = 0; j < 3; ++j) {
    // The 21 coefficients count up in steps of 2^20 / 2^23 = 1/8, so the last, at j = 2 and c = 6,
    // is 20/8 = 2.5.
    for (int c = 0; c < 7; ++c) cb.mmr_coef[0][j][c] = (j * 7 + c) << 20;
  }
  AVDOVIReshapingCurve& cr = mapping->curves[2];
  cr.num_pivots = 2;
  cr.pivots[0] = 0;
  cr.pivots[1] = 1023;
  cr.mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
  // The constant term is not set and stays at the allocator's zero, which makes this piece the
  // identity: 0 + 1 * x.
  cr.poly_order[0] = 1;
  cr.poly_coef[0][1] = 1 << 23;
  // From here the buffer owns the metadata and frees it with its last reference; the frame takes
  // over the buffer when the side data is added.
  AVBufferRef* buffer =
      av_buffer_create(reinterpret_cast<std::uint8_t*>(metadata), size, av_buffer_default_free, nullptr, 0);
  ASSERT_NE(av_frame_new_side_data_from_buf(&frame, AV_FRAME_DATA_DOVI_METADATA, buffer), nullptr);
}

// Makes a planar 10-bit 4:2:0 frame with known samples and the given RPU, so that expected outputs
// can be worked out by hand.
FramePtr ten_bit_frame(int width, int height, const SyntheticRpu& rpu) {
  FramePtr frame = allocate_frame();
  frame->format = AV_PIX_FMT_YUV420P10LE;
  frame->width = width;
  frame->height = height;
  frame->chroma_location = AVCHROMA_LOC_LEFT;
  // Format and size have to be set before this call, which derives the plane sizes from them.
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  for (int y = 0; y < height; ++y) {
    // linesize counts bytes, so the row offset is added before the cast to 16-bit samples.
    auto* row = reinterpret_cast<std::uint16_t*>(frame->data[0] + y * frame->linesize[0]);
    for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint16_t>((x + y) & 1023);
  }
  for (int plane = 1; plane < 3; ++plane) {
    // Chroma sizes round up, so an odd width such as 1921 still gets 961 samples.
    for (int y = 0; y < (height + 1) / 2; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(frame->data[plane] + y * frame->linesize[plane]);
      // Cb starts at 100 and Cr at 200, so a swap of the planes is visible in the output.
      for (int x = 0; x < (width + 1) / 2; ++x) row[x] = static_cast<std::uint16_t>(plane * 100 + x);
    }
  }
  attach_rpu(*frame, rpu);
  return frame;
}

TEST(ExtractDoviReconstruction, FillsTheRecordByItsTable) {
  FramePtr frame = ten_bit_frame(4, 4, {});
  DoviReconstruction record;
  // The argument says centre but the frame itself says left. The positions checked below are those
  // for left, so the frame's own value wins and the argument is a fallback.
  ASSERT_EQ(extract_dovi_reconstruction(*frame, AVCHROMA_LOC_CENTER, record), 0);
  // The record starts with two 3x3 matrices at 0 and 12 with the offsets between them at 9. The
  // curves follow at 24, 242 and 460, 218 floats apart: 10 for the pivot count and pivots, then
  // eight pieces of 26.
  const auto& v = record.values;
  EXPECT_FLOAT_EQ(v[0], 1.0f / 8);
  EXPECT_FLOAT_EQ(v[8], 9.0f / 8);
  EXPECT_FLOAT_EQ(v[9], 0.5f);
  EXPECT_FLOAT_EQ(v[12], 0.0f);
  EXPECT_FLOAT_EQ(v[20], 8.0f / 16384);
  EXPECT_FLOAT_EQ(v[21], 1.0f);  // left: horizontal position 0
  EXPECT_FLOAT_EQ(v[22], 0.5f);  // vertical position 128
  const float* y = v.data() + 24;
  EXPECT_FLOAT_EQ(y[0], 3.0f);
  // Pivots are scaled by the 10-bit maximum of 1023.
  EXPECT_FLOAT_EQ(y[2], 512.0f / 1023);
  EXPECT_FLOAT_EQ(y[3], 1.0f);
  EXPECT_FLOAT_EQ(y[4], 0.0f);  // beyond the pivots
  for (int p = 0; p < 2; ++p) {
    // A piece holds its kind (0 polynomial, 1 MMR), its order, and then the coefficients as plain
    // floats.
    const float* piece = y + 10 + 26 * p;
    EXPECT_FLOAT_EQ(piece[0], 0.0f);
    EXPECT_FLOAT_EQ(piece[1], 2.0f);
    EXPECT_FLOAT_EQ(piece[2], 0.5f);
    EXPECT_FLOAT_EQ(piece[3], 1.0f);
    EXPECT_FLOAT_EQ(piece[4], -0.25f);
  }
  EXPECT_FLOAT_EQ(y[10 + 26 * 2 + 1], 0.0f);  // third piece unused
  const float* cb = v.data() + 242;
  EXPECT_FLOAT_EQ(cb[10], 1.0f);
  EXPECT_FLOAT_EQ(cb[11], 3.0f);
  EXPECT_FLOAT_EQ(cb[12], 1.0f);                      // constant
  // After the constant come seven coefficients for each order, so order 3 starts 14 places in.
  EXPECT_FLOAT_EQ(cb[13 + 7 * 2 + 6], 20.0f / 8.0f);  // order 3, coefficient 7
  const float* cr = v.data() + 460;
  EXPECT_FLOAT_EQ(cr[0], 2.0f);
  EXPECT_FLOAT_EQ(cr[10 + 3], 1.0f);
  // Index 678 is the first place after the third curve, 460 + 218.
  EXPECT_FLOAT_EQ(v[678], 0.0f);
}

TEST(ExtractDoviReconstruction, RefusesWhatReconstructionCannotUse) {
  struct Case {
    const char* name;
    SyntheticRpu rpu;
  };
  // Each case changes one field of the valid RPU, so the refusal can be put down to that field.
  // Index 4 is the middle entry of the matrix.
  for (const Case& c : {Case{"12-bit base layer", {12, 1, -1}}, Case{"residual layer", {10, 0, -1}},
                        Case{"zero denominator", {10, 1, 4}}}) {
    FramePtr frame = ten_bit_frame(4, 4, c.rpu);
    DoviReconstruction record;
    EXPECT_LT(extract_dovi_reconstruction(*frame, AVCHROMA_LOC_LEFT, record), 0) << c.name;
  }
  // A frame without side data has to be refused with an error code too.
  FramePtr bare = allocate_frame();
  DoviReconstruction record;
  EXPECT_LT(extract_dovi_reconstruction(*bare, AVCHROMA_LOC_LEFT, record), 0) << "no metadata";
}

TEST(ConvertDecodedVideoFrame, DolbyVisionProfile5GivesPlanesAndParameters) {
  auto reader = open_software_video_reader(media(Media::dovi_5), 0);
  ASSERT_TRUE(reader) << reader.error();
  // Wraps a built frame as if the reader had decoded it, with start 5. The 16 x 16 asked for here
  // differs from the 64 expected below, which shows that the requested size does not set the
  // output width.
  const auto convert = [&](FramePtr frame) {
    return convert_decoded_video_frame(*reader, std::make_shared<const ReaderFrame>(ReaderFrame{5, std::move(frame)}),
                                       16, 16);
  };
  auto out = convert(ten_bit_frame(4, 2, {}));
  ASSERT_TRUE(out) << out.error();
  const auto& dv = std::get<DolbyVisionInput>(*out);
  // The 10-bit samples are moved to the top of 16 bits, so 1 becomes 1 << 6 = 64. The rows 0 to 3
  // and 1 to 4 follow each other without padding.
  EXPECT_EQ(dv.luma, (std::vector<std::uint16_t>{0, 64, 128, 192, 64, 128, 192, 256}));
  // Cb and Cr are interleaved from their two planes: 100, 200, 101, 201 before the shift.
  EXPECT_EQ(dv.chroma, (std::vector<std::uint16_t>{100 << 6, 200 << 6, 101 << 6, 201 << 6}));
  EXPECT_EQ(dv.width, 64u);  // the reader's output size
  EXPECT_EQ(dv.start, 5u);

  const std::string refusal = "Dolby Vision Profile 5 requires valid full-range 10-bit RPU reconstruction metadata";
  struct Refused {
    const char* name;
    int width;
    int height;
    SyntheticRpu rpu;
  };
  // The first case has a valid RPU and fails on its size; the second has a size that works above
  // and fails on its RPU. Both give the same text.
  for (const Refused& c : {Refused{"1921 x 1080", 1921, 1080, {}}, Refused{"12-bit base layer", 4, 2, {12, 1, -1}}}) {
    const char* name = c.name;
    auto refused = convert(ten_bit_frame(c.width, c.height, c.rpu));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), refusal) << name;
  }
}

}  // namespace
}  // namespace velmor::ffmpeg

namespace velmor::ffmpeg {
namespace {

// A display matrix turns the picture: the probe gives the upright size and the turn, the software
// reader the upright pixels of ffmpeg's autorotation, the device reader upright surfaces.
TEST(ConvertDecodedVideoFrame, TurnedFilesAreUprightOnEveryReader) {
  // The picture is encoded once. The turned files below copy this stream and change only its
  // metadata, so differences between them come from the turn alone.
  const auto coded = testing::cached_media_file("turn-coded-320x180.mp4", "testsrc2 320x180 qp 4", [](const auto& out) {
    testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=320x180:rate=5:duration=1", "-c:v", "libx264", "-qp", "4", "-pix_fmt",
                          "yuv420p", "-colorspace", "bt709", out.string()});
  });
  auto device = gpu::D3D11CreateDevice(nullptr);
  ASSERT_TRUE(device);
  // ffmpeg's "rotate" tag counts counter-clockwise.
  for (const auto& [tag, turn] : {std::pair{90, 270}, std::pair{180, 180}, std::pair{270, 90}}) {
    const auto file = testing::cached_media_file(
        "turn-" + std::to_string(tag) + ".mp4", "copy of 320x180 rotate=" + std::to_string(tag), [&](const auto& out) {
          testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", coded.string(), "-c", "copy",
                                "-metadata:s:v:0", "rotate=" + std::to_string(tag), out.string()});
        });
    // Quarter turns swap width and height; a half turn keeps 320 x 180.
    const std::uint32_t w = turn == 180 ? 320 : 180;
    const std::uint32_t h = turn == 180 ? 180 : 320;
    auto probe = probe_media_file(file);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->streams[0].width, w) << tag;
    EXPECT_EQ(probe->streams[0].height, h) << tag;
    EXPECT_EQ(probe->streams[0].rotation, static_cast<std::uint32_t>(turn)) << tag;

    auto reader = open_software_video_reader(file, 0);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->output_width, w);
    // 4'000'000 ticks is 0.4 s, which at 5 frames a second is frame 2, the one the reference
    // selects with n = 2.
    auto out = seek_video_reader(*reader, 4'000'000, true, 20'000'000, w, h);
    ASSERT_TRUE(out) << out.error();
    const std::string reference =
        testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf",
                              "select=eq(n\\,2),scale=in_color_matrix=bt709:flags=bilinear,format=rgba", "-frames:v",
                              "1", "-f", "rawvideo", "-"});
    EXPECT_GE(rgb_psnr(std::get<RgbaFrame>(*out).pixels, reference), 40.0) << tag;

    auto on_device = open_video_reader_at_native_size(file, 0, *device);
    ASSERT_TRUE(on_device) << on_device.error();
    // Seeks to tick 0, so the surface matches the first frame that ffmpeg writes for the luma
    // reference.
    auto surface = seek_video_reader(*on_device, 0, true, 20'000'000, w, h);
    ASSERT_TRUE(surface) << surface.error();
    const auto& texture = std::get<TextureFrame>(*surface);
    EXPECT_EQ(texture.width, static_cast<std::int32_t>(w)) << tag;
    EXPECT_EQ(texture.height, static_cast<std::int32_t>(h)) << tag;
    // The surface's first luma row is the upright picture's: ffmpeg's own first row.
    const std::string luma = testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf",
                                                   "extractplanes=y", "-frames:v", "1", "-f", "rawvideo", "-"});
    const auto row = texture.texture->pixels(texture.slice).subspan(0, w);
    int worst = 0;
    // Compares the row sample by sample. The cast matters because char may be signed: a luma of
    // 200 would otherwise read as -56.
    for (std::uint32_t x = 0; x < w; ++x)
      worst = std::max(worst, std::abs(int(row[x]) - int(static_cast<std::uint8_t>(luma[x]))));
    EXPECT_EQ(worst, 0) << tag;  // one decoder, turned exactly
  }
}

}  // namespace
}  // namespace velmor::ffmpeg
