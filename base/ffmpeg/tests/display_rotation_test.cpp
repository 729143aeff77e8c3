#include <velmor_base/display_rotation.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <vector>

namespace velmor::ffmpeg {
namespace {

// A 3 × 2 picture of `format` whose every plane element holds its own index (row-major, from 1).
FramePtr numbered(AVPixelFormat format, int width, int height) {
  FramePtr f = allocate_frame();
  f->format = format;
  f->width = width;
  f->height = height;
  EXPECT_GE(av_frame_get_buffer(f.get(), 32), 0);
  for (int p = 0; p < 4 && f->data[p] != nullptr; ++p) {
    const int rows = p == 0 ? height : (format == AV_PIX_FMT_YUV444P ? height : (height + 1) / 2);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < f->linesize[p]; ++x)
        f->data[p][y * f->linesize[p] + x] = static_cast<std::uint8_t>(y * 16 + x);
  }
  return f;
}

std::vector<std::vector<int>> luma(const AVFrame& f) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < f.height; ++y) {
    rows.emplace_back();
    for (int x = 0; x < f.width; ++x) rows.back().push_back(f.data[0][y * f.linesize[0] + x]);
  }
  return rows;
}

TEST(DisplayRotation, QuarterTurnsMoveEveryElementClockwise) {
  // Luma of the 3 × 2 source: row 0 = 0 1 2, row 1 = 16 17 18.
  const FramePtr source = numbered(AV_PIX_FMT_YUV444P, 3, 2);
  struct Case {
    int degrees;
    std::vector<std::vector<int>> expected;
  };
  for (const Case& c : {Case{90, {{16, 0}, {17, 1}, {18, 2}}}, Case{180, {{18, 17, 16}, {2, 1, 0}}},
                        Case{270, {{2, 18}, {1, 17}, {0, 16}}}}) {
    const FramePtr turned = rotate_frame(*source, c.degrees);
    ASSERT_NE(turned, nullptr) << c.degrees;
    EXPECT_EQ(luma(*turned), c.expected) << c.degrees;
    EXPECT_EQ(turned->data[1][0], c.expected[0][0]) << c.degrees;  // chroma turns with luma
  }
}

TEST(DisplayRotation, InterleavedChromaPairsTurnAsOneAndOddSizesKeepTheirChroma) {
  // NV12 5 × 3: the chroma plane is 3 × 2 pairs; turned, 2 × 3 pairs of a 3 × 5 picture.
  const FramePtr source = numbered(AV_PIX_FMT_NV12, 5, 3);
  const FramePtr turned = rotate_frame(*source, 90);
  ASSERT_NE(turned, nullptr);
  EXPECT_EQ(turned->width, 3);
  EXPECT_EQ(turned->height, 5);
  // Top-right pair of the output is the source's top-left pair, Cb before Cr.
  EXPECT_EQ(turned->data[1][2], source->data[1][0]);
  EXPECT_EQ(turned->data[1][3], source->data[1][1]);
  // Bottom-left pair is the source's bottom-right pair of chroma row 1.
  EXPECT_EQ(turned->data[1][2 * turned->linesize[1]], source->data[1][source->linesize[1] + 4]);
}

TEST(DisplayRotation, RefusesWhatAQuarterTurnCannotKeep) {
  const FramePtr frame = numbered(AV_PIX_FMT_YUV422P, 4, 2);
  EXPECT_EQ(rotate_frame(*frame, 90), nullptr);
  EXPECT_NE(rotate_frame(*frame, 180), nullptr);
  EXPECT_EQ(rotate_frame(*frame, 45), nullptr);
  EXPECT_FALSE(can_rotate(AV_PIX_FMT_PAL8, 180));
  EXPECT_FALSE(can_rotate(AV_PIX_FMT_YUYV422, 180));
  EXPECT_TRUE(can_rotate(AV_PIX_FMT_P010LE, 90));
  EXPECT_TRUE(can_rotate(AV_PIX_FMT_RGB24, 270));
}

// The turn the ffmpeg command's autorotation applies for the same matrix.
TEST(DisplayRotation, ReadsTheStreamsMatrixAsAClockwiseTurn) {
  AVFormatContext* context = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(context, nullptr);
  EXPECT_EQ(display_rotation_of(*stream), 0);
  struct Case {
    double angle;  // as av_display_rotation_set takes it
    bool flip;
    int expected;
  };
  for (const Case& c : {Case{-90, false, 270}, Case{90, false, 90}, Case{180, false, 180}, Case{-180, false, 180},
                        Case{0, false, 0}, Case{30, false, 0}, Case{90, true, 0}}) {
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
    av_display_rotation_set(matrix, c.angle);
    if (c.flip) av_display_matrix_flip(matrix, 1, 0);
    EXPECT_EQ(display_rotation_of(*stream), c.expected) << c.angle << " flip " << c.flip;
  }
  avformat_free_context(context);
}

}  // namespace
}  // namespace velmor::ffmpeg
