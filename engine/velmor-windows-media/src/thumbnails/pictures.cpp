/*
 * Turns decoded RGBA pixels into PNG or JPEG bytes and does the arithmetic around that: fitted
 * size, time in ticks and JPEG quality. Resizing works out filter weights per axis, runs a
 * horizontal pass into floats and then a vertical pass back to bytes. Encoding first checks the
 * buffer against its dimensions, then hands it to FFmpeg for PNG or to libjpeg for JPEG. Pixels
 * are packed four bytes each with no padding between rows, and the resizer and both encoders
 * compute their offsets from that.
 */
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "../detail/service_failure.hpp"
#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_base/wide_integer.hpp>
#include <velmor_media/thumbnail_pictures.hpp>
#include <velmor_playback_contract/engine_rates.hpp>

// jpeglib needs size_t and FILE declared first.
#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace velmor::media {
namespace {

using detail::fail;
using Kind = MediaServiceErrorKind;

using playback_contract::kTicksPerSecond;

struct JpegFailure {
  // Must stay the first member: libjpeg hands back only a pointer to the manager, and jpeg_failed
  // casts that address to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. It must not return, because libjpeg
// does not expect to go on after error_exit, so it saves the text and jumps to the setjmp in
// encode_jpeg.
void jpeg_failed(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}

// Only plain locals live here: a failure jumps back over this frame.
bool encode_jpeg(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, int quality, unsigned char** out,
                 unsigned long* size, char* message) {
  jpeg_compress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_failed;
  // The first call returns 0; a failure comes back here with 1. It stands before
  // jpeg_create_compress because that call can fail as well, and the zeroed info lets
  // jpeg_destroy_compress run even then.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", failure.message);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBX;  // the alpha byte is skipped
  // The defaults depend on in_color_space, so that is set first. Quality and sampling factors come
  // after, or the defaults would overwrite them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // Equal factors keep colour at full resolution, where the defaults would halve it in both
  // directions.
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    // The cast comes before the multiplications, so the row offset is computed in size_t and not
    // in 32 bits.
    JSAMPROW row = const_cast<JSAMPROW>(rgba + static_cast<std::size_t>(info.next_scanline) * width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

MediaResult<std::vector<std::uint8_t>> encoder_failure(std::string text) {
  return fail(Kind::failed, "cannot encode thumbnail", std::move(text));
}

MediaResult<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                  std::uint32_t height) {
  ffmpeg::initialise_ffmpeg();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) return encoder_failure("no PNG encoder");
  ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return encoder_failure("cannot allocate the PNG encoder");
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->pix_fmt = AV_PIX_FMT_RGBA;
  context->time_base = AVRational{1, 1};
  // Level 1 trades file size for speed, while mixed prediction picks a filter for each row to win
  // some of the size back.
  context->compression_level = 1;
  av_opt_set(context->priv_data, "pred", "mixed", 0);
  if (const int opened = avcodec_open2(context.get(), codec, nullptr); opened < 0) {
    return encoder_failure(ffmpeg::ffmpeg_error_message(opened));
  }
  ffmpeg::FramePtr frame = ffmpeg::allocate_frame();
  ffmpeg::PacketPtr packet = ffmpeg::allocate_packet();
  if (!frame || !packet) return encoder_failure("cannot allocate a frame");
  frame->format = AV_PIX_FMT_RGBA;
  frame->width = static_cast<int>(width);
  frame->height = static_cast<int>(height);
  // The frame only borrows the caller's pixels, so rgba has to outlive the encoding. The encoder
  // reads them and does not write, which makes the const_cast acceptable.
  frame->data[0] = const_cast<std::uint8_t*>(rgba.data());
  frame->linesize[0] = static_cast<int>(width * 4);
  int status = avcodec_send_frame(context.get(), frame.get());
  // The null frame tells the encoder that no more input follows, so the one packet can be fetched
  // straight away even if the encoder held it back.
  if (status >= 0) status = avcodec_send_frame(context.get(), nullptr);
  if (status >= 0) status = avcodec_receive_packet(context.get(), packet.get());
  if (status < 0) return encoder_failure(ffmpeg::ffmpeg_error_message(status));
  return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

// One axis of the triangle filter: for every output position, its first source index and weights.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

// Shrinking widens the triangle to the scale, so the source pixels between two outputs contribute;
// enlarging keeps a support of 1, which is linear interpolation. From 4 to 2 pixels, scale and
// support are 2 and output 0 is centred on 0.5: source pixels 0, 1 and 2 weigh 0.75, 0.75 and
// 0.25, then are divided by 1.75. The source must be at least 1, since source - 1 is unsigned.
AxisTaps triangle_taps(std::uint32_t source, std::uint32_t target) {
  AxisTaps taps;
  const double scale = static_cast<double>(source) / target;
  const double support = std::max(1.0, scale);
  taps.first.resize(target);
  taps.weights.resize(target);
  for (std::uint32_t x = 0; x < target; ++x) {
    // The halves line up pixel centres rather than left edges; without them the picture would
    // shift when scaled.
    const double centre = (x + 0.5) * scale - 0.5;
    const auto low = static_cast<std::int64_t>(std::floor(centre - support + 1));
    const auto high = static_cast<std::int64_t>(std::ceil(centre + support - 1));
    const std::int64_t first = std::clamp<std::int64_t>(low, 0, source - 1);
    const std::int64_t last = std::clamp<std::int64_t>(high, 0, source - 1);
    std::vector<float> weights;
    double sum = 0;
    for (std::int64_t i = first; i <= last; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(i) - centre) / support);
      weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // If the weights vanish, the pixel nearest the centre takes the full weight, which also avoids
    // a division by zero.
    if (sum <= 0) {
      weights.assign(weights.size(), 0.0F);
      weights[static_cast<std::size_t>(std::clamp<std::int64_t>(std::llround(centre) - first, 0,
                                                                static_cast<std::int64_t>(weights.size()) - 1))] = 1;
    } else {
      // Weights summing to 1 keep flat areas at their brightness, also at the borders, where
      // clamping cuts part of the triangle off.
      for (float& w : weights) w = static_cast<float>(w / sum);
    }
    taps.first[x] = static_cast<std::uint32_t>(first);
    taps.weights[x] = std::move(weights);
  }
  return taps;
}

}  // namespace

// Does not enlarge. The smaller of the two ratios makes both sides fit: 1600x900 within 400x400
// gives 0.25 and so 400x225. Sides round down but stay at least 1: 4000x4 within 500x500 gives
// 500x0.5, which becomes 500x1.
std::pair<std::uint32_t, std::uint32_t> fit_thumbnail_size(std::uint32_t sw, std::uint32_t sh, std::uint32_t mw,
                                                           std::uint32_t mh) noexcept {
  if (sw <= mw && sh <= mh) return {sw, sh};
  const double s = std::min(static_cast<double>(mw) / sw, static_cast<double>(mh) / sh);
  const auto side = [](double v) {
    return static_cast<std::uint32_t>(std::clamp(std::floor(v), 1.0, 4'294'967'295.0));
  };
  return {side(sw * s), side(s * sh)};
}

MediaResult<std::uint64_t> thumbnail_time_ticks(MediaRational time) {
  // Adding half the timescale before dividing rounds to the nearest tick. The product is formed in
  // 128 bits because it can exceed 64 even when the quotient fits.
  const checked::u128 ticks = (checked::u128{time.value()} * kTicksPerSecond + time.timescale() / 2) / time.timescale();
  if (ticks > checked::u128{UINT64_MAX}) {
    return fail(Kind::invalidArgument, "thumbnail time exceeds the supported range");
  }
  return static_cast<std::uint64_t>(ticks);
}

// Maps 0.8 to 80. Values that round below 1 are raised to 1, so 0.004 gives 1 and not 0.
int jpeg_quality_from(double quality) noexcept {
  return static_cast<int>(std::clamp(std::round(quality * 100.0), 1.0, 100.0));
}

std::vector<std::uint8_t> resize_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t new_width, std::uint32_t new_height) {
  const AxisTaps across = triangle_taps(width, new_width);
  const AxisTaps down = triangle_taps(height, new_height);
  // Still has the source height, as only the width has changed after the first pass. Floats carry
  // the fractions over, so rounding happens once, at the very end.
  std::vector<float> rows(static_cast<std::size_t>(height) * new_width * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* source = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    float* out = rows.data() + static_cast<std::size_t>(y) * new_width * 4;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      const auto& weights = across.weights[x];
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const std::uint8_t* pixel = source + (across.first[x] + k) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += weights[k] * pixel[c];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = sum[c];
    }
  }
  std::vector<std::uint8_t> result(static_cast<std::size_t>(new_height) * new_width * 4);
  const std::size_t stride = static_cast<std::size_t>(new_width) * 4;
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const auto& weights = down.weights[y];
    std::uint8_t* out = result.data() + y * stride;
    // The vertical weights are the same along a row, so the pass runs over its channel values as
    // one flat list.
    for (std::size_t i = 0; i < stride; ++i) {
      float sum = 0;
      for (std::size_t k = 0; k < weights.size(); ++k) sum += weights[k] * rows[(down.first[y] + k) * stride + i];
      // The clamp catches float error that could carry a sum just past the byte range before the
      // narrowing cast.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
  return result;
}

MediaResult<std::vector<std::uint8_t>> encode_thumbnail(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                        std::uint32_t height, ThumbnailFormat format, double quality) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Below this bound pixels * 4 fits in 64 bits; 2^62 * 4 would wrap to 0 and could match an empty
  // buffer.
  if (pixels >= (std::uint64_t{1} << 62)) return fail(Kind::failed, "thumbnail pixel count overflowed");
  if (rgba.size() != pixels * 4) return fail(Kind::failed, "decoded thumbnail bytes do not match their dimensions");
  // A zero side with an empty buffer passes the size check as 0 == 0, so it is turned away here.
  if (width == 0 || height == 0) return encoder_failure("empty picture");
  if (format == ThumbnailFormat::png) {
    // The row size handed to FFmpeg is width * 4 in a signed int, hence the quarter limit on width
    // only.
    if (width > INT32_MAX / 4 || height > INT32_MAX) return encoder_failure("picture too large for PNG");
    return encode_png(rgba, width, height);
  }
  if (width > 65'535 || height > 65'535) return encoder_failure("JPEG sides are limited to 65535 pixels");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  const bool encoded = encode_jpeg(rgba.data(), width, height, jpeg_quality_from(quality), &out, &size, message);
  std::vector<std::uint8_t> bytes;
  if (encoded) bytes.assign(out, out + size);
  // jpeg_mem_dest allocates with malloc when out starts null, so the buffer goes back through
  // free, after bytes has taken its own copy.
  std::free(out);
  if (!encoded) return encoder_failure(message);
  return bytes;
}

}  // namespace velmor::media
