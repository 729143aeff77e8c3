#include <velmor_base/display_rotation.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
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

// One plane of w × h elements turned clockwise into `out`. Quarter turns walk 32 × 32 tiles so
// that both the rows read and the rows written stay in cache.
template <class Element>
void turn_plane(const std::uint8_t* in, std::ptrdiff_t in_pitch, std::uint8_t* out, std::ptrdiff_t out_pitch, int w,
                int h, int degrees) noexcept {
  auto source = [&](int x, int y) {
    Element e;
    std::memcpy(&e, in + y * in_pitch + static_cast<std::ptrdiff_t>(x) * sizeof(Element), sizeof(Element));
    return e;
  };
  auto put = [&](int x, int y, Element e) {
    std::memcpy(out + y * out_pitch + static_cast<std::ptrdiff_t>(x) * sizeof(Element), &e, sizeof(Element));
  };
  if (degrees == 180) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) put(w - 1 - x, h - 1 - y, source(x, y));
    return;
  }
  constexpr int kTile = 32;
  // The output is h wide and w high; each output row is a source column.
  for (int ty = 0; ty < w; ty += kTile) {
    for (int tx = 0; tx < h; tx += kTile) {
      const int y_end = std::min(ty + kTile, w), x_end = std::min(tx + kTile, h);
      for (int oy = ty; oy < y_end; ++oy) {
        for (int ox = tx; ox < x_end; ++ox) {
          // 90: output (ox, oy) is source (oy, h - 1 - ox); 270: source (w - 1 - oy, ox).
          put(ox, oy, degrees == 90 ? source(oy, h - 1 - ox) : source(w - 1 - oy, ox));
        }
      }
    }
  }
}

struct Bytes3 {
  std::uint8_t b[3];
};
struct Bytes6 {
  std::uint8_t b[6];
};
struct Bytes8 {
  std::uint8_t b[8];
};

bool turn_any(int bytes, const std::uint8_t* in, std::ptrdiff_t in_pitch, std::uint8_t* out, std::ptrdiff_t out_pitch,
              int w, int h, int degrees) noexcept {
  switch (bytes) {
    case 1:
      turn_plane<std::uint8_t>(in, in_pitch, out, out_pitch, w, h, degrees);
      return true;
    case 2:
      turn_plane<std::uint16_t>(in, in_pitch, out, out_pitch, w, h, degrees);
      return true;
    case 3:
      turn_plane<Bytes3>(in, in_pitch, out, out_pitch, w, h, degrees);
      return true;
    case 4:
      turn_plane<std::uint32_t>(in, in_pitch, out, out_pitch, w, h, degrees);
      return true;
    case 6:
      turn_plane<Bytes6>(in, in_pitch, out, out_pitch, w, h, degrees);
      return true;
    case 8:
      turn_plane<Bytes8>(in, in_pitch, out, out_pitch, w, h, degrees);
      return true;
    default:
      return false;
  }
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
  const bool subsampled = desc->log2_chroma_w != 0 || desc->log2_chroma_h != 0;
  // Packed subsampled pixels (YUYV and the like) share chroma inside one element run.
  if (subsampled && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0) return false;
  for (int c = 0; c < desc->nb_components; ++c) {
    const int step = desc->comp[c].step;
    if (step != 1 && step != 2 && step != 3 && step != 4 && step != 6 && step != 8) return false;
  }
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
    if (!turn_any(bytes, frame.data[p], frame.linesize[p], out->data[p], out->linesize[p], w, h, degrees))
      return nullptr;
  }
  return out;
}

}  // namespace velmor::ffmpeg
