#include <velmor_base/ffmpeg_handles.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <mutex>

namespace velmor::ffmpeg {

namespace detail {
void FormatContextRelease::operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
void CodecContextRelease::operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
void FrameRelease::operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
void PacketRelease::operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
void ScalerRelease::operator()(SwsContext* p) const noexcept { sws_freeContext(p); }
}  // namespace detail

FramePtr allocate_frame() noexcept { return FramePtr(av_frame_alloc()); }
PacketPtr allocate_packet() noexcept { return PacketPtr(av_packet_alloc()); }

std::string ffmpeg_error_message(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror falls back to strerror for AVERROR(errno) codes itself.
  av_strerror(error, text, sizeof text);
  return std::string(text);
}

void initialise_ffmpeg() noexcept {
  static std::once_flag once;
  // FFmpeg 5 registers its components statically; what is left is keeping its per-packet warnings
  // (a damaged packet is skipped and decoding goes on) out of the engine's output.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

int sws_matrix_of(const AVFrame& frame) noexcept {
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    case AVCOL_SPC_UNSPECIFIED:
      return frame.height >= 577 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    default:
      return SWS_CS_ITU601;
  }
}

}  // namespace velmor::ffmpeg
