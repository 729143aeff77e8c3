#include <velmor_base/display_rotation.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstring>

namespace velmor::ffmpeg {

namespace {

// Bytes of one element of `plane` (a pixel, or a Cb/Cr pair of an interleaved chroma plane); 0
// when no component lies on it.
int element_bytes(const AVPixFmtDescriptor& desc, int plane) noexcept {
  for (int c = 0; c < desc.nb_components; ++c)
    if (desc.comp[c].plane == plane) return desc.comp[c].step;
  return 0;
}

bool subsampled_plane(const AVPixFmtDescriptor& desc, int plane) noexcept {
  if ((desc.flags & AV_PIX_FMT_FLAG_RGB) != 0) return false;
  for (int c = 1; c < 3 && c < desc.nb_components; ++c)
    if (desc.comp[c].plane == plane) return true;
  return false;
}

}  // namespace

int display_rotation_of(const AVStream& stream) noexcept {
  std::size_t size = 0;
  const auto* matrix =
      reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
  if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) return 0;
  // The matrix turns the picture counter-clockwise; the display turns it back. A mirrored matrix
  // has a negative determinant: it is no plain rotation and stays as coded.
  const double determinant = static_cast<double>(matrix[0]) * matrix[4] - static_cast<double>(matrix[1]) * matrix[3];
  if (determinant <= 0) return 0;
  const double angle = av_display_rotation_get(matrix);
  if (!std::isfinite(angle)) return 0;
  const long quarter = std::lround(-angle / 90.0);
  if (std::abs(-angle - 90.0 * static_cast<double>(quarter)) > 1.0) return 0;
  return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

bool rotates_size(int degrees) noexcept { return degrees == 90 || degrees == 270; }

bool can_rotate(int pixel_format, int degrees) noexcept {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
  if (desc == nullptr) return false;
  if ((desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) != 0) return false;
  // A quarter turn swaps the chroma grid's axes: only square subsampling survives it.
  return !rotates_size(degrees) || desc->log2_chroma_w == desc->log2_chroma_h;
}

FramePtr rotate_frame(const AVFrame& frame, int degrees) {
  if (degrees != 90 && degrees != 180 && degrees != 270) return nullptr;
  if (!can_rotate(frame.format, degrees) || frame.width <= 0 || frame.height <= 0) return nullptr;
  const AVPixFmtDescriptor& desc = *av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  FramePtr out = allocate_frame();
  if (out == nullptr) return nullptr;
  const bool swap = rotates_size(degrees);
  out->format = frame.format;
  out->width = swap ? frame.height : frame.width;
  out->height = swap ? frame.width : frame.height;
  if (av_frame_get_buffer(out.get(), 32) < 0 || av_frame_copy_props(out.get(), &frame) < 0) return nullptr;
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame.format));
  for (int p = 0; p < planes; ++p) {
    const int bytes = element_bytes(desc, p);
    if (bytes <= 0) continue;
    const bool sub = subsampled_plane(desc, p);
    // The source plane's size in elements.
    const int w = sub ? AV_CEIL_RSHIFT(frame.width, desc.log2_chroma_w) : frame.width;
    const int h = sub ? AV_CEIL_RSHIFT(frame.height, desc.log2_chroma_h) : frame.height;
    const std::uint8_t* in = frame.data[p];
    std::uint8_t* to = out->data[p];
    const std::ptrdiff_t in_pitch = frame.linesize[p];
    const std::ptrdiff_t out_pitch = out->linesize[p];
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = in + y * in_pitch;
      for (int x = 0; x < w; ++x) {
        // Where source element (x, y) lands, turned clockwise.
        int ox = x, oy = y;
        if (degrees == 90) {
          ox = h - 1 - y;
          oy = x;
        } else if (degrees == 180) {
          ox = w - 1 - x;
          oy = h - 1 - y;
        } else {
          ox = y;
          oy = w - 1 - x;
        }
        std::memcpy(to + oy * out_pitch + static_cast<std::ptrdiff_t>(ox) * bytes, row + x * bytes,
                    static_cast<std::size_t>(bytes));
      }
    }
  }
  return out;
}

}  // namespace velmor::ffmpeg
