#pragma once
// Owning handles for the FFmpeg objects of the media layer, and FFmpeg's error texts.
//
// Each handle frees its object with FFmpeg's own release call, so that every error path of an
// opener releases what it made by going out of scope. The raw FFmpeg types stay forward-declared
// here; the sources that call FFmpeg include its headers themselves.

#include <memory>
#include <string>

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
}

namespace velmor::ffmpeg {

namespace detail {
struct FormatContextRelease {
  void operator()(AVFormatContext* p) const noexcept;
};
struct CodecContextRelease {
  void operator()(AVCodecContext* p) const noexcept;
};
struct FrameRelease {
  void operator()(AVFrame* p) const noexcept;
};
struct PacketRelease {
  void operator()(AVPacket* p) const noexcept;
};
struct ScalerRelease {
  void operator()(SwsContext* p) const noexcept;
};
}  // namespace detail

// An opened demuxer (closed with avformat_close_input).
using FormatContextPtr = std::unique_ptr<AVFormatContext, detail::FormatContextRelease>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, detail::CodecContextRelease>;
using FramePtr = std::unique_ptr<AVFrame, detail::FrameRelease>;
using PacketPtr = std::unique_ptr<AVPacket, detail::PacketRelease>;
using ScalerPtr = std::unique_ptr<SwsContext, detail::ScalerRelease>;

// A new empty frame or packet; null only when FFmpeg cannot allocate.
[[nodiscard]] FramePtr allocate_frame() noexcept;
[[nodiscard]] PacketPtr allocate_packet() noexcept;

// FFmpeg's description of an error code as av_strerror gives it (for a plain system error number,
// the C library's strerror text).
[[nodiscard]] std::string ffmpeg_error_message(int error);

// The frame's YUV matrix as swscale names it (SWS_CS_*): its tag, else BT.709 from 577 lines up,
// BT.601 below.
[[nodiscard]] int sws_matrix_of(const AVFrame& frame) noexcept;

// Registers FFmpeg's components once per process; every opener calls it first.
void initialise_ffmpeg() noexcept;

}  // namespace velmor::ffmpeg
