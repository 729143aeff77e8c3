#pragma once
// What the reader and the writer share on the FFmpeg side: safe opening of local files, the codec
// vocabulary as subtypes, and FFmpeg failures as HRESULTs.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <filesystem>

#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_media_foundation/core.hpp>

namespace velmor::mf::detail {

// The local file as a `file:` URL; FFmpeg may use no other protocol for it.
[[nodiscard]] std::string file_url(const std::filesystem::path& path);
[[nodiscard]] Result<ffmpeg::FormatContextPtr> open_local_input(const std::filesystem::path& path);

// The subtype of a codec; none (GUID_NULL) for a codec this vocabulary lacks.
[[nodiscard]] GUID subtype_of_codec(AVCodecID codec) noexcept;
// Whether the platform's own decoders read the codec.
[[nodiscard]] bool has_native_decoder(AVCodecID codec) noexcept;

// FFmpeg's error as the platform's HRESULT for the same failure.
[[nodiscard]] HRESULT hresult_from_averror(int error) noexcept;

// A picture in memory the caller owns: up to four planes.
struct Picture {
  std::uint8_t* data[4] = {};
  int linesize[4] = {};
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
};

// A scaler from `src` to `dst` (sizes and formats) that works on slice threads, one a core.
[[nodiscard]] ffmpeg::ScalerPtr threaded_scaler(const Picture& src, const Picture& dst, int flags);
// Sets the scaler's YUV to RGB conversion to `matrix` over the source's range, into full-range RGB.
[[nodiscard]] bool set_rgb_conversion(SwsContext& scaler, int matrix, bool full_range) noexcept;
// Sets a YUV-to-YUV scaler to keep the source's range in the output.
[[nodiscard]] bool keep_yuv_range(SwsContext& scaler, bool full_range) noexcept;
// Converts the whole of `src` into `dst`, both as the scaler was made for.
[[nodiscard]] HRESULT scale_picture(SwsContext& scaler, const Picture& src, const Picture& dst);

// 100 ns ticks from a stream time and back.
inline constexpr AVRational kTicks{1, kTicksPerSecond};

}  // namespace velmor::mf::detail
