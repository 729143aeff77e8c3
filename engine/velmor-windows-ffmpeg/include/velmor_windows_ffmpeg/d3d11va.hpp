#pragma once
// Decoding on a Direct3D 11 device (D3D11VA).
//
// This FFmpeg build has no D3D11VA device context, so the graphics stand-in plays its part: the
// codec decodes in software and each picture is written into a free slice of the device's NV12
// decoder-surface array. The frame handed out is FFmpeg's hardware form: format AV_PIX_FMT_D3D11,
// data[0] the `gpu::Texture2D`, data[1] the slice index, buf[0] the slice's hold (the slice returns
// to the pool when the last reference of the frame goes) and `hw_frames_ctx` a frames context of
// software format NV12; colour and interlace fields are the decoded picture's. The helpers below
// read and copy such frames exactly as they would the platform's.
//
// The helpers return FFmpeg error codes (0 on success, negative on failure) and never throw.

#include <cstdint>

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace velmor::gpu {
class Device;
class Texture2D;
}  // namespace velmor::gpu

namespace velmor::ffmpeg {

// Surfaces the decoder may hold beyond what it needs for reference pictures.
inline constexpr int kD3d11vaExtraFrames = 16;

// Sets `context` up for decoding on `device`: H.264 only (else AVERROR(ENOSYS)); the device made
// multithread-protected; a D3D11VA device context (AVERROR(ENOMEM) when it cannot be made); one
// decoder thread and 16 extra surfaces. The device context is the codec context's `hw_device_ctx`,
// released with it. The device's decoding engine takes no thread of the caller: it decodes with
// frame threads of its own (the machine's parallelism, at most 8), as a GPU decodes beside the CPU.
[[nodiscard]] int configure_d3d11va_decoder(AVCodecContext* context, gpu::Device* device) noexcept;

// The texture, slice and NV12 byte size (of the texture description) of a hardware frame:
// AVERROR(EINVAL) for another format, a frame without frames context or texture, or a texture that
// is not one-level NV12 covering the frame and the slice; AVERROR(ENOSYS) for a frames context of
// another software format and for interlaced frames.
[[nodiscard]] int d3d11_frame_texture(const AVFrame* frame, gpu::Texture2D** texture, std::uint32_t* slice,
                                      std::uint64_t* bytes) noexcept;

// A hardware frame that owns a texture of its own: the source slice copied into a one-slice
// texture on the source's device (AVERROR_EXTERNAL when it cannot be made).
[[nodiscard]] int copy_d3d11_frame(const AVFrame* source, AVFrame* destination) noexcept;

// True when `context` decodes on a device (configure_d3d11va_decoder succeeded on it).
[[nodiscard]] bool decodes_on_device(const AVCodecContext* context) noexcept;

// Turns every picture of a configured context clockwise by `degrees` (0, 90, 180 or 270) before
// it is written to its surface; nothing on another context.
void set_d3d11va_rotation(AVCodecContext* context, int degrees) noexcept;

// The decoder's calls on a configured context: a packet in (null: the end of the stream), a
// hardware frame out, and the flush. They answer as avcodec_send_packet, avcodec_receive_frame and
// avcodec_flush_buffers do.
[[nodiscard]] int send_d3d11va_packet(AVCodecContext* context, const AVPacket* packet) noexcept;
[[nodiscard]] int receive_d3d11va_frame(AVCodecContext* context, AVFrame* frame) noexcept;
void flush_d3d11va_decoder(AVCodecContext* context) noexcept;

// Test hooks: while set, every receive answers `receive_error`, every packet is refused with
// `packet_error` (0 clears).
struct D3d11vaFaults {
  int receive_error = 0;
  int packet_error = 0;
};
void inject_d3d11va_faults(AVCodecContext* context, D3d11vaFaults faults) noexcept;
// Free decoder surfaces of a configured context (after its first picture), for tests.
[[nodiscard]] std::uint32_t d3d11va_free_surfaces(const AVCodecContext* context) noexcept;

}  // namespace velmor::ffmpeg
