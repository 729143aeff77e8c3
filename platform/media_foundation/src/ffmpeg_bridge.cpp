/*
 * Wraps the FFmpeg calls that need care: opening a local file for demuxing, scaling between
 * pictures in caller-owned memory, and translating codec ids and error codes. A scaler is built by
 * threaded_scaler, then given its range or matrix by keep_yuv_range or set_rgb_conversion, then
 * run by scale_picture. Each wrapper turns an FFmpeg failure into an HRESULT, a null pointer or
 * false.
 */
#include "ffmpeg_bridge.hpp"
extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <cerrno>

namespace velmor::mf::detail {

// The explicit prefix keeps FFmpeg from reading a name such as "a:b.mp4" as a protocol followed by
// an address.
std::string file_url(const std::filesystem::path& path) { return "file:" + path.native(); }

Result<ffmpeg::FormatContextPtr> open_local_input(const std::filesystem::path& path) {
  ffmpeg::initialise_ffmpeg();
  // FFmpeg takes the URL as a C string, so an embedded NUL would cut it short and open a different
  // file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(com::E_INVALIDARG);
  std::error_code ec;
  // The error_code overload does not throw; a missing path and a directory both answer Win32 error
  // 2, file not found.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(com::hresult_from_win32(2));
  AVDictionary* options = nullptr;
  // The list also binds demuxers that open further URLs named inside the file, as playlists do.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const auto url = file_url(path);
  int err = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  // avformat_open_input leaves the options it did not use in the dictionary, so it is freed before
  // the error check. On failure that call has freed the context itself, which is why `raw` gets an
  // owner only afterwards.
  av_dict_free(&options);
  if (err < 0) return std::unexpected(hresult_from_averror(err));
  ffmpeg::FormatContextPtr input(raw);
  if (err = avformat_find_stream_info(input.get(), nullptr); err < 0) return std::unexpected(hresult_from_averror(err));
  return input;
}

namespace {

// A frame over the picture's planes; its buffer owns nothing, so the scaler neither copies the
// source nor allocates a destination of its own.
ffmpeg::FramePtr frame_over(const Picture& picture) {
  auto frame = ffmpeg::allocate_frame();
  if (frame == nullptr) return frame;
  // The size of 1 does not describe the picture; the buffer just makes the frame count as
  // reference-counted. The real memory is reached through the plane pointers below and must
  // outlive the frame.
  frame->buf[0] = av_buffer_create(picture.data[0], 1, [](void*, std::uint8_t*) {}, nullptr, 0);
  if (frame->buf[0] == nullptr) return nullptr;
  for (int i = 0; i < 4; ++i) {
    frame->data[i] = picture.data[i];
    frame->linesize[i] = picture.linesize[i];
  }
  frame->width = picture.width;
  frame->height = picture.height;
  frame->format = picture.format;
  return frame;
}

}  // namespace

ffmpeg::ScalerPtr threaded_scaler(const Picture& src, const Picture& dst, int flags) {
  // Built through options because sws_getContext has no parameter for a thread count. All of them
  // must be set before sws_init_context, which builds the scaler from them.
  ffmpeg::ScalerPtr scaler(sws_alloc_context());
  if (scaler == nullptr) return scaler;
  auto* c = scaler.get();
  av_opt_set_int(c, "srcw", src.width, 0);
  av_opt_set_int(c, "srch", src.height, 0);
  av_opt_set_int(c, "src_format", src.format, 0);
  av_opt_set_int(c, "dstw", dst.width, 0);
  av_opt_set_int(c, "dsth", dst.height, 0);
  av_opt_set_int(c, "dst_format", dst.format, 0);
  av_opt_set_int(c, "sws_flags", flags, 0);
  av_opt_set_int(c, "threads", 0, 0);  // one a core
  if (sws_init_context(c, nullptr, nullptr) < 0) return nullptr;
  return scaler;
}

bool keep_yuv_range(SwsContext& scaler, bool full_range) noexcept {
  // swscale reads the J formats as full range and writes NV12 and P010 as limited; the surface
  // keeps the frame's range and its media type says which.
  const int* table = sws_getCoefficients(SWS_CS_DEFAULT);
  // The same table and range go to both sides, so limited luma of 16 to 235 stays 16 to 235 and is
  // not stretched to 0 to 255. Brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed point, leave
  // the picture otherwise unchanged.
  const int range = full_range ? 1 : 0;
  return sws_setColorspaceDetails(&scaler, table, range, table, range, 0, 1 << 16, 1 << 16) >= 0;
}

bool set_rgb_conversion(SwsContext& scaler, int matrix, bool full_range) noexcept {
  const int* table = sws_getCoefficients(matrix);
  // Only the source range varies; the 1 after the second table fixes the output at full range.
  return sws_setColorspaceDetails(&scaler, table, full_range ? 1 : 0, table, 1, 0, 1 << 16, 1 << 16) >= 0;
}

HRESULT scale_picture(SwsContext& scaler, const Picture& src, const Picture& dst) {
  auto in = frame_over(src);
  auto out = frame_over(dst);
  if (in == nullptr || out == nullptr) return com::E_OUTOFMEMORY;
  if (int err = sws_scale_frame(&scaler, out.get(), in.get()); err < 0) return hresult_from_averror(err);
  return com::S_OK;
}

// The mapping loses detail: the four integer PCM ids share one subtype, so the sample size has to
// come from elsewhere, and MP1 and MP2 share another.
GUID subtype_of_codec(AVCodecID codec) noexcept {
  switch (codec) {
    case AV_CODEC_ID_H264:
      return MFVideoFormat_H264;
    case AV_CODEC_ID_HEVC:
      return MFVideoFormat_HEVC;
    case AV_CODEC_ID_VP9:
      return MFVideoFormat_VP90;
    case AV_CODEC_ID_AV1:
      return MFVideoFormat_AV1;
    case AV_CODEC_ID_MJPEG:
      return MFVideoFormat_MJPG;
    case AV_CODEC_ID_MPEG4:
      return MFVideoFormat_MP4V;
    case AV_CODEC_ID_MPEG2VIDEO:
      return MFVideoFormat_MPEG2;
    case AV_CODEC_ID_AAC:
      return MFAudioFormat_AAC;
    case AV_CODEC_ID_MP3:
      return MFAudioFormat_MP3;
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
      return MFAudioFormat_MPEG;
    case AV_CODEC_ID_AC3:
      return MFAudioFormat_Dolby_AC3;
    case AV_CODEC_ID_EAC3:
      return MFAudioFormat_Dolby_DDPlus;
    case AV_CODEC_ID_FLAC:
      return MFAudioFormat_FLAC;
    case AV_CODEC_ID_ALAC:
      return MFAudioFormat_ALAC;
    case AV_CODEC_ID_OPUS:
      return MFAudioFormat_Opus;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_U8:
      return MFAudioFormat_PCM;
    case AV_CODEC_ID_PCM_F32LE:
      return MFAudioFormat_Float;
    default:
      return GUID_NULL;
  }
}

// Narrower than subtype_of_codec: MPEG-2 video, MP1, MP2, AC-3 and E-AC-3 have a subtype there but
// answer false here.
bool has_native_decoder(AVCodecID codec) noexcept {
  switch (codec) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_VP9:
    case AV_CODEC_ID_AV1:
    case AV_CODEC_ID_MJPEG:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_F32LE:
      return true;
    default:
      return false;
  }
}

// Meant for negative FFmpeg results only, since 0 would also fall through to E_FAIL.
HRESULT hresult_from_averror(int error) noexcept {
  switch (error) {
    case AVERROR(ENOENT):
      return com::hresult_from_win32(2);
    case AVERROR(EACCES):
      return com::E_ACCESSDENIED;
    case AVERROR(ENOSPC):
      return com::HRESULT_DISK_FULL;
    case AVERROR(EFBIG):
      return com::hresult_from_win32(223);  // ERROR_FILE_TOO_LARGE
    case AVERROR(ENOMEM):
      return com::E_OUTOFMEMORY;
    case AVERROR(EINVAL):
      return com::E_INVALIDARG;
    case AVERROR_INVALIDDATA:
      return com::MF_E_INVALID_FILE_FORMAT;
    case AVERROR_DEMUXER_NOT_FOUND:
      return com::MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_ENCODER_NOT_FOUND:
      return com::MF_E_TOPO_CODEC_NOT_FOUND;
    default:
      return com::E_FAIL;
  }
}

}  // namespace velmor::mf::detail
