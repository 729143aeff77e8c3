/*
 * Decodes the first picture of a still image file into tightly packed 8-bit RGBA, converted to
 * sRGB when an ICC profile is embedded. decode_still_image reads the first bytes, picks the format
 * from the signature and passes it to decode_with_ffmpeg, which uses the reader for that format.
 * The decoded frame goes through to_rgba and then, if it carries a profile, apply_icc_profile. A
 * budget reached through the decoder's opaque pointer limits picture size and memory, and keeps
 * the reason for a refusal so that it can replace FFmpeg's general error text.
 */
#include <velmor_media/still_image.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <lcms2.h>

#include "../detail/service_failure.hpp"
#include <velmor_base/ffmpeg_handles.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace velmor::media {
namespace {

using Kind = MediaServiceErrorKind;

std::unexpected<MediaServiceError> cannot_decode(std::string_view text) {
  return detail::fail(Kind::invalidArgument, fmt::format("Cannot decode still image: {}", text));
}

// FFmpeg's short names for its readers. Passing one fixes the reader, so FFmpeg does not probe the
// content for some other format.
constexpr const char* demuxer_name(StillImageFormat format) noexcept {
  switch (format) {
    case StillImageFormat::png:
      return "png_pipe";
    case StillImageFormat::jpeg:
      return "jpeg_pipe";
    case StillImageFormat::gif:
      return "gif";
    case StillImageFormat::webp:
      return "webp_pipe";
    case StillImageFormat::tiff:
      return "tiff_pipe";
    case StillImageFormat::bmp:
      return "bmp_pipe";
  }
  return "";
}

constexpr const char* format_name(StillImageFormat format) noexcept {
  switch (format) {
    case StillImageFormat::png:
      return "PNG";
    case StillImageFormat::jpeg:
      return "JPEG";
    case StillImageFormat::gif:
      return "GIF";
    case StillImageFormat::webp:
      return "WebP";
    case StillImageFormat::tiff:
      return "TIFF";
    case StillImageFormat::bmp:
      return "BMP";
  }
  return "";
}

// What the decoder may allocate, and the first refusal's text.
struct AllocationBudget {
  // The sum over the buffers requested during one decode; it is not lowered when a frame is freed.
  std::uint64_t used = 0;
  std::string refusal;
};

// Called by the decoder for each frame buffer. A negative return refuses the buffer, but only a
// code travels back through FFmpeg, so the readable reason is left in the budget.
int budgeted_get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* budget = static_cast<AllocationBudget*>(context->opaque);
  // Sides of zero or less are refused first, so the casts to unsigned see positive values only.
  if (frame->width <= 0 || frame->height <= 0 || static_cast<unsigned>(frame->width) > kStillImageSideLimit ||
      static_cast<unsigned>(frame->height) > kStillImageSideLimit) {
    budget->refusal = fmt::format("image of {}x{} pixels exceeds the limit of {} pixels a side", frame->width,
                                  frame->height, kStillImageSideLimit);
    return AVERROR(ERANGE);
  }
  // An estimate with rows rounded up to 32 bytes: 100 RGBA pixels take 400 bytes and count as 416,
  // so ten rows cost 4160.
  const int bytes =
      av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 32);
  // A negative result is an error code; it must be tested before the cast, which would turn it
  // into a huge number.
  if (bytes < 0 || budget->used + static_cast<std::uint64_t>(bytes) > kStillImageAllocationLimit) {
    budget->refusal = fmt::format("image needs more than {} bytes of decoder memory", kStillImageAllocationLimit);
    return AVERROR(ENOMEM);
  }
  budget->used += static_cast<std::uint64_t>(bytes);
  return avcodec_default_get_buffer2(context, frame, flags);
}

// Little CMS handles are plain void pointers, so unique_ptr needs these deleters to release them
// on each return path.
struct ProfileRelease {
  void operator()(void* p) const noexcept { cmsCloseProfile(p); }
};
struct TransformRelease {
  void operator()(void* p) const noexcept { cmsDeleteTransform(p); }
};
using Profile = std::unique_ptr<void, ProfileRelease>;
using Transform = std::unique_ptr<void, TransformRelease>;

// Converts the picture from the embedded profile to sRGB in place.
MediaResult<void> apply_icc_profile(StillImage& image, const std::uint8_t* icc, std::size_t size) {
  // The colour model sits in the header, so a profile of another model is refused unparsed.
  if (size < 20) return cannot_decode("Invalid embedded ICC profile");
  // Bytes 16 to 19 hold the colour model as a big-endian tag, hence the minimum size of 20. The
  // letters "RGB" and a space give 0x52474220.
  const auto space = static_cast<cmsColorSpaceSignature>(
      (std::uint32_t{icc[16]} << 24) | (std::uint32_t{icc[17]} << 16) | (std::uint32_t{icc[18]} << 8) | icc[19]);
  if (space != cmsSigRgbData && space != cmsSigGrayData) return cannot_decode("Unsupported embedded ICC color model");
  Profile source(cmsOpenProfileFromMem(icc, static_cast<cmsUInt32Number>(size)));
  // The parsed profile must name the same model as the raw header, because the pixel layout of the
  // transform is chosen from it.
  if (!source || cmsGetColorSpace(source.get()) != space) return cannot_decode("Invalid embedded ICC profile");
  Profile srgb(cmsCreate_sRGBProfile());
  const bool grey = space == cmsSigGrayData;
  // The flag carries alpha through unchanged for RGBA input. Grey input has no alpha to copy,
  // which is why the grey path below writes back colour only.
  Transform transform(cmsCreateTransform(source.get(), grey ? TYPE_GRAY_8 : TYPE_RGBA_8, srgb.get(), TYPE_RGBA_8,
                                         INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
  if (!transform) return cannot_decode("Cannot convert the embedded ICC profile to sRGB");
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  if (!grey) {
    // Converting in place works because input and output share one layout of four bytes a pixel.
    cmsDoTransform(transform.get(), image.rgba.data(), image.rgba.data(), static_cast<cmsUInt32Number>(pixels));
    return {};
  }
  // Grey pictures were expanded to equal R, G and B: convert one row of grey at a time.
  std::vector<std::uint8_t> grey_row(image.width), rgba_row(static_cast<std::size_t>(image.width) * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* row = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
    // Red stands for the grey value, as the three colours are equal.
    for (std::uint32_t x = 0; x < image.width; ++x) grey_row[x] = row[x * 4];
    cmsDoTransform(transform.get(), grey_row.data(), rgba_row.data(), image.width);
    // Copies three bytes of each pixel, so the picture keeps its own alpha and not the one in the
    // converted row.
    for (std::uint32_t x = 0; x < image.width; ++x) std::memcpy(row + x * 4, &rgba_row[x * 4], 3);
  }
  return {};
}

// Changes the pixel format only: the scaler gets the same size for input and output.
MediaResult<StillImage> to_rgba(const AVFrame& frame) {
  const auto width = static_cast<std::uint32_t>(frame.width);
  const auto height = static_cast<std::uint32_t>(frame.height);
  ffmpeg::ScalerPtr scaler(
      sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width, frame.height,
                     AV_PIX_FMT_RGBA, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
  if (!scaler) return cannot_decode("unsupported pixel format");
  StillImage image{.width = width, .height = height, .rgba = {}};
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  // Packed RGBA uses one plane, so the other entries stay null. Rows have no padding: a picture 3
  // pixels wide has a stride of 12 bytes.
  std::uint8_t* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(width * 4), 0, 0, 0};
  // The scaler returns the number of rows written; fewer than the full height counts as failure.
  if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) != frame.height) {
    return cannot_decode("pixel conversion failed");
  }
  return image;
}

MediaResult<StillImage> decode_with_ffmpeg(const std::filesystem::path& path, StillImageFormat format) {
  ffmpeg::initialise_ffmpeg();
  const AVInputFormat* demuxer = av_find_input_format(demuxer_name(format));
  if (demuxer == nullptr) return cannot_decode(fmt::format("no {} reader", format_name(format)));
  AVFormatContext* raw = nullptr;
  if (const int opened = avformat_open_input(&raw, path.c_str(), demuxer, nullptr); opened < 0) {
    return cannot_decode(ffmpeg::ffmpeg_error_message(opened));
  }
  // Ownership is taken only after success, because avformat_open_input frees the context itself
  // when it fails.
  ffmpeg::FormatContextPtr input(raw);
  if (input->nb_streams < 1) return cannot_decode("no picture in the file");
  // Only the first stream is decoded; packets of other streams are skipped in the loop below.
  const AVCodecParameters* parameters = input->streams[0]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return cannot_decode(fmt::format("no {} decoder", format_name(format)));
  ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0) {
    return cannot_decode("cannot set up the decoder");
  }
  AllocationBudget budget;
  // The budget, the callback and the limits must be in place before avcodec_open2, so that they
  // hold from the first buffer on.
  decoder->opaque = &budget;
  decoder->get_buffer2 = budgeted_get_buffer;
  // With a single thread the buffer callback does not run concurrently, so the budget needs no
  // lock.
  decoder->thread_count = 1;
  // Widened to 64 bits before multiplying, so the product is not computed in 32 bits.
  decoder->max_pixels = std::int64_t{kStillImageSideLimit} * kStillImageSideLimit;
  if (const int opened = avcodec_open2(decoder.get(), codec, nullptr); opened < 0) {
    return cannot_decode(ffmpeg::ffmpeg_error_message(opened));
  }
  ffmpeg::PacketPtr packet = ffmpeg::allocate_packet();
  ffmpeg::FramePtr frame = ffmpeg::allocate_frame();
  if (!packet || !frame) return cannot_decode("out of memory");
  // Prefers the budget's reason, such as the side limit, to the general text for the error code.
  const auto failure = [&](int status) {
    return cannot_decode(budget.refusal.empty() ? ffmpeg::ffmpeg_error_message(status) : budget.refusal);
  };
  bool flushing = false;
  // Asks for a frame first and feeds a packet only when the decoder wants more. The first frame
  // ends the loop, so an animated GIF yields its first picture.
  for (;;) {
    const int received = avcodec_receive_frame(decoder.get(), frame.get());
    if (received == 0) break;
    if (received == AVERROR_EOF)
      return cannot_decode(budget.refusal.empty() ? "no picture in the file" : budget.refusal);
    if (received != AVERROR(EAGAIN)) return failure(received);
    // At the end of input no more packets can come, so a decoder that still asks for data would
    // keep this loop going forever.
    if (flushing) return cannot_decode("no picture in the file");
    const int read = av_read_frame(input.get(), packet.get());
    if (read == AVERROR_EOF) {
      // A null packet tells the decoder that input has ended, so it hands out frames it still
      // holds back.
      flushing = true;
      if (const int sent = avcodec_send_packet(decoder.get(), nullptr); sent < 0 && sent != AVERROR_EOF) {
        return failure(sent);
      }
      continue;
    }
    if (read < 0) return failure(read);
    if (packet->stream_index != 0) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    // The decoder keeps its own reference to the data, and the packet must be blank before the
    // next read reuses it.
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) return failure(sent);
  }
  auto image = to_rgba(*frame);
  if (!image) return image;
  // Runs after the conversion because apply_icc_profile works on RGBA bytes. A profile that cannot
  // be used fails the whole decode; the picture is not returned with unconverted colours.
  if (const AVFrameSideData* icc = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_ICC_PROFILE); icc != nullptr) {
    if (auto applied = apply_icc_profile(*image, icc->data, icc->size); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return image;
}

}  // namespace

// Looks at leading bytes only and accepts input of any length; too few bytes simply match nothing.
std::optional<StillImageFormat> sniff_still_image(std::string_view b) noexcept {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return StillImageFormat::png;
  if (b.starts_with("\xff\xd8\xff")) return StillImageFormat::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return StillImageFormat::gif;
  // RIFF also holds other content such as WAV, so the type at bytes 8 to 11 decides, which needs
  // at least 12 bytes.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return StillImageFormat::webp;
  // The length is given because these signatures contain a zero byte, where a plain literal would
  // be cut short. "II" marks little-endian and "MM" big-endian TIFF.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
    return StillImageFormat::tiff;
  }
  if (b.starts_with("BM")) return StillImageFormat::bmp;
  return std::nullopt;
}

std::optional<StillImageFormat> still_image_format_from_name(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // Taking unsigned char matters: a negative char passed to tolower is undefined. "Photo.JPG"
  // therefore matches ".jpg".
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
  if (extension == ".png") return StillImageFormat::png;
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe" || extension == ".jfif") {
    return StillImageFormat::jpeg;
  }
  if (extension == ".gif") return StillImageFormat::gif;
  if (extension == ".webp") return StillImageFormat::webp;
  if (extension == ".tif" || extension == ".tiff") return StillImageFormat::tiff;
  if (extension == ".bmp" || extension == ".dib") return StillImageFormat::bmp;
  return std::nullopt;
}

// Has three outcomes: a picture, an empty optional for a file that is not a still image, and an
// error for one that should be but cannot be read.
MediaResult<std::optional<StillImage>> decode_still_image(const std::filesystem::path& path,
                                                          StillImageRecognition recognition) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_decode(std::strerror(errno));
  std::array<char, 16> first{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until 16 are there or the file
  // ends. Only the bytes received are examined, so a shorter file is no special case.
  while (got < first.size()) {
    const ssize_t n = ::read(fd, first.data() + got, first.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The content wins over the name: PNG data in a file called "a.jpg" is decoded as PNG.
  if (const auto sniffed = sniff_still_image(std::string_view(first.data(), got))) {
    auto image = decode_with_ffmpeg(path, *sniffed);
    if (!image) return std::unexpected(std::move(image.error()));
    return std::optional<StillImage>(std::move(*image));
  }
  // In this mode the name is not consulted, so a missing signature is never an error.
  if (recognition == StillImageRecognition::bytes_only) return std::optional<StillImage>();
  const auto named = still_image_format_from_name(path);
  if (!named) return std::optional<StillImage>();
  // Every one of the six formats starts with its signature, so a named file without it is broken.
  return cannot_decode(fmt::format("not a {} file: its signature is missing", format_name(*named)));
}

// Alpha is the fourth byte of each pixel, so the scan covers offsets 3, 7, 11 and so on. A picture
// without pixels gives false.
bool has_translucent_pixel(const StillImage& image) noexcept {
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) return true;
  }
  return false;
}

}  // namespace velmor::media
