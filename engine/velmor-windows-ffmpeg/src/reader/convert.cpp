// Decoded frames to output: Dolby Vision profile 5 planes, or RGBA through a kept scaler.

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "failure.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_gpu/device.hpp>
#include <velmor_windows_ffmpeg/d3d11va.hpp>
#include <velmor_windows_ffmpeg/dovi.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {

namespace {

using detail::failure;

// Shared by the checks at the top of dolby_vision_input, so a wrong frame size or pixel format is
// reported with the same text as unusable metadata.
constexpr const char* kDolbyVisionRefusal =
    "Dolby Vision Profile 5 requires valid full-range 10-bit RPU reconstruction metadata";

// Reads sample x through memcpy because the row is only a byte pointer, then moves the 10
// significant bits to the top of the 16-bit word: 512 becomes 32768 and 1023 becomes 65472.
std::uint16_t sample10(const std::uint8_t* row, int x) noexcept {
  std::uint16_t v = 0;
  std::memcpy(&v, row + 2 * x, 2);
  return static_cast<std::uint16_t>(v << 6);
}

// Repacks the three 10-bit planes into a tight luma array and an interleaved Cb/Cr array, with no
// scaling or colour conversion. The reconstruction metadata travels with them in the output.
ReaderResult<VideoFrameOutput> dolby_vision_input(const VideoReader& reader, const ReaderFrame& frame) {
  const AVFrame& f = *frame.frame;
  DolbyVisionInput out;
  // Even dimensions are required because the chroma loops halve both of them; an odd size would
  // lose its last column or row and no longer match the w * h / 2 allocation.
  if (extract_dovi_reconstruction(f, reader.chroma_location, out.reconstruction) < 0 || f.width <= 0 || f.height <= 0 ||
      f.width % 2 != 0 || f.height % 2 != 0 || f.format != AV_PIX_FMT_YUV420P10LE) {
    return failure(kDolbyVisionRefusal);
  }
  const int w = f.width;
  const int h = f.height;
  out.luma.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    // linesize counts bytes and may include padding, so rows are found through it and not through
    // w. The signed wide cast keeps the product from overflowing int.
    const std::uint8_t* row = f.data[0] + static_cast<std::ptrdiff_t>(y) * f.linesize[0];
    for (int x = 0; x < w; ++x) out.luma[static_cast<std::size_t>(y) * w + x] = sample10(row, x);
  }
  // Two planes of w/2 by h/2 samples give w * h / 2 entries, so 1920x1080 needs 1036800.
  out.chroma.resize(static_cast<std::size_t>(w) * h / 2);
  std::size_t i = 0;
  for (int y = 0; y < h / 2; ++y) {
    const std::uint8_t* cb = f.data[1] + static_cast<std::ptrdiff_t>(y) * f.linesize[1];
    const std::uint8_t* cr = f.data[2] + static_cast<std::ptrdiff_t>(y) * f.linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      out.chroma[i++] = sample10(cb, x);
      out.chroma[i++] = sample10(cr, x);
    }
  }
  out.start = frame.start;
  // The arrays keep the decoded size, while these fields carry the reader's output size, so the
  // two may differ.
  out.width = reader.output_width;
  out.height = reader.output_height;
  return VideoFrameOutput(std::move(out));
}

// Compares each setting the scaler was built with, so a change of size, format, matrix or range in
// mid-stream forces a rebuild instead of converting with stale settings.
bool scaler_fits(const RgbaScaler& s, const AVFrame& f, std::uint32_t width, std::uint32_t height) noexcept {
  return s.width == width && s.height == height && s.source_format == f.format && s.source_width == f.width &&
         s.source_height == f.height && s.matrix == sws_matrix_of(f) &&
         s.full_range == (f.color_range == AVCOL_RANGE_JPEG);
}

ReaderResult<VideoFrameOutput> rgba_output(VideoReader& reader, const ReaderFrame& frame, std::uint32_t width,
                                           std::uint32_t height) {
  const AVFrame& f = *frame.frame;
  // Four times a 32-bit width always fits in 64 bits, so value_or(0) is never needed; the product
  // with height can overflow, and then bytes is empty.
  const auto bytes = checked::mul(checked::mul(std::uint64_t{4}, width).value_or(0), height);
  // The width limit keeps a row of 4-byte pixels within int, which is the type FFmpeg uses for
  // linesize, and both limits make the later casts to int lossless.
  if (!bytes || *bytes > static_cast<std::uint64_t>(PTRDIFF_MAX) || width > static_cast<std::uint32_t>(INT32_MAX / 4) ||
      height > static_cast<std::uint32_t>(INT32_MAX)) {
    return failure("video frame size overflow");
  }
  if (!reader.scaler || !scaler_fits(*reader.scaler, f, width, height)) {
    SwsContext* made =
        sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), static_cast<int>(width),
                       static_cast<int>(height), AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (made == nullptr) return failure(ffmpeg_error_message(AVERROR(EINVAL)));
    // Ownership is taken at once so that the early returns below free the context.
    ScalerPtr context(made);
    const int matrix = sws_matrix_of(f);
    const bool full_range = f.color_range == AVCOL_RANGE_JPEG;
    // RGB formats ignore the output table; the output is full-range RGB either way.
    const int* table = sws_getCoefficients(matrix);
    // Brightness 0 with contrast and saturation at 1 << 16 (1.0 in 16.16 fixed point) leaves the
    // picture unadjusted; only the matrix and source range vary.
    if (sws_setColorspaceDetails(made, table, full_range ? 1 : 0, table, 1, 0, 1 << 16, 1 << 16) < 0) {
      return failure(ffmpeg_error_message(AVERROR(EINVAL)));
    }
    FramePtr scratch = allocate_frame();
    if (scratch == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
    // Scaler and scratch frame are replaced together, and only after both exist. A failure above
    // therefore keeps the previous pair, and the scratch size always matches the stored scaler.
    reader.scaler = RgbaScaler{std::move(context), f.format, f.width, f.height, width, height, matrix, full_range};
    reader.scratch_frame = std::move(scratch);
  }
  AVFrame& out = *reader.scratch_frame;
  // Only a new scratch frame has no buffer, so it is allocated once per scaler and then reused. If
  // the allocation fails, the next call with a fitting scaler comes back here and tries again.
  if (out.data[0] == nullptr) {
    out.format = AV_PIX_FMT_RGBA;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    if (const int err = av_frame_get_buffer(&out, 32); err < 0) return failure(ffmpeg_error_message(err));
  }
  const int scaled = sws_scale(reader.scaler->context.get(), f.data, f.linesize, 0, f.height, out.data, out.linesize);
  if (scaled < 0) return failure(ffmpeg_error_message(scaled));

  RgbaFrame rgba;
  rgba.pixels.resize(static_cast<std::size_t>(*bytes));
  const std::size_t row_bytes = std::size_t{4} * width;
  // Scratch rows may be padded for alignment while the output is tight: at width 10 exactly 40
  // bytes are taken from each row, whatever linesize is.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(rgba.pixels.data() + y * row_bytes, out.data[0] + static_cast<std::ptrdiff_t>(y) * out.linesize[0],
                row_bytes);
  }
  rgba.start = frame.start;
  rgba.width = width;
  rgba.height = height;
  return VideoFrameOutput(std::move(rgba));
}

// Passes the decoder's texture and slice on without copying pixels, so the result has to hold a
// frame reference that keeps the surface from being reused.
ReaderResult<VideoFrameOutput> texture_output(const SharedReaderFrame& frame) {
  const AVFrame& f = *frame->frame;
  gpu::Texture2D* texture = nullptr;
  std::uint32_t slice = 0;
  if (d3d11_frame_texture(&f, &texture, &slice, nullptr) < 0) {
    return failure("D3D11VA requires progressive 8-bit NV12 surfaces");
  }
  bool bt709 = false;
  switch (f.colorspace) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      break;
    case AVCOL_SPC_BT709:
      bt709 = true;
      break;
    case AVCOL_SPC_UNSPECIFIED:
      // Untagged video is judged by height: 576 lines stays with the BT.601 matrix, 577 and above
      // takes BT.709.
      bt709 = f.height >= 577;
      break;
    default:
      return failure("D3D11VA YUV matrix is unsupported");
  }
  FramePtr reference = allocate_frame();
  if (reference == nullptr) return failure("D3D11VA frame reference: " + ffmpeg_error_message(AVERROR(ENOMEM)));
  if (const int err = av_frame_ref(reference.get(), &f); err < 0) {
    return failure("D3D11VA frame reference: " + ffmpeg_error_message(err));
  }
  TextureFrame out;
  auto kept = std::make_shared<const ReaderFrame>(ReaderFrame{frame->start, std::move(reference)});
  // The texture lives as long as the frame reference holds its surface.
  out.texture = std::shared_ptr<gpu::Texture2D>(kept, texture);
  // Moved only after the texture pointer has taken its own share of kept; the other order would
  // leave the texture without an owner.
  out.frame_ref = std::move(kept);
  out.slice = slice;
  out.bt709 = bt709;
  out.full_range = f.color_range == AVCOL_RANGE_JPEG;
  out.start = frame->start;
  out.width = f.width;
  out.height = f.height;
  return VideoFrameOutput(std::move(out));
}

}  // namespace

// Dolby Vision is tested first, so its frames never reach the transfer check that refuses HDR. The
// width and height arguments matter only to the RGBA path; the other two set their own sizes.
ReaderResult<VideoFrameOutput> convert_decoded_video_frame(VideoReader& reader, const SharedReaderFrame& frame,
                                                           std::uint32_t width, std::uint32_t height) {
  if (reader.dolby_vision_profile5) return dolby_vision_input(reader, *frame);
  const int transfer = frame->frame->color_trc;
  // Both remaining paths carry 8 bits per channel, RGBA or NV12, so PQ and HLG frames are refused
  // rather than cut down.
  if (transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67) {
    return failure("Decoded HDR frame requires a precision-preserving pixel path");
  }
  if (reader.has_device()) return texture_output(frame);
  return rgba_output(reader, *frame, width, height);
}

}  // namespace velmor::ffmpeg
