#pragma once
// Opening a local media file as an FFmpeg input, and reading its packets with the media layer's
// retry rule. Shared by the video reader, the audio decoder and the probe.

extern "C" {
#include <libavformat/avio.h>
}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg::detail {

// Opens the file and reads its stream information. The path is always a local file: FFmpeg sees
// it as a file URL and may use no other protocol, so a media path can never reach the network or
// a device. The error is FFmpeg's text alone; callers add their own prefix. The interrupt, when
// given, is the input's I/O callback for its whole life, so its opaque must outlive the input.
[[nodiscard]] std::expected<FormatContextPtr, std::string> open_local_input(const std::filesystem::path& path,
                                                                            const AVIOInterruptCB* interrupt = nullptr);

enum class PacketRead : std::uint8_t { packet, end_of_input };

// Reads the next packet of any stream. Invalid data (and the generic −1) is retried up to 32
// times in a row; end of file, or any error once the I/O layer reports end of file, is the end of
// input. The interrupt is asked before every read, retries included, and fails the read with
// AVERROR_EXIT. Any other error is returned as FFmpeg's code.
[[nodiscard]] std::expected<PacketRead, int> read_packet_retrying(AVFormatContext& input, AVPacket& packet,
                                                                  DecodeInterrupt interrupt = {});

}  // namespace velmor::ffmpeg::detail
