/*
 * Opens a file through FFmpeg's file protocol alone and reads packets with a bounded retry.
 * open_local_input returns a context whose stream information is already loaded, and
 * read_packet_retrying then separates a packet, the end of input and a real error.
 */
#include "input/local_input.hpp"

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace velmor::ffmpeg::detail {

namespace {
constexpr int kPacketReadRetries = 32;
}

std::expected<FormatContextPtr, std::string> open_local_input(const std::filesystem::path& path,
                                                              const AVIOInterruptCB* interrupt) {
  initialise_ffmpeg();
  const std::string& native = path.native();
  // c_str() would end at an embedded NUL and FFmpeg would open a different, shorter path.
  if (native.find('\0') != std::string::npos) return std::unexpected("path cannot be passed to FFmpeg");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) {
    av_dict_free(&options);
    return std::unexpected(ffmpeg_error_message(AVERROR(ENOMEM)));
  }
  if (interrupt != nullptr) raw->interrupt_callback = *interrupt;
  const std::string url = "file:" + native;
  // On failure FFmpeg frees the context itself, so raw gets its owner only after success.
  int err = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (err < 0) return std::unexpected(ffmpeg_error_message(err));
  FormatContextPtr input(raw);
  err = avformat_find_stream_info(input.get(), nullptr);
  if (err < 0) return std::unexpected(ffmpeg_error_message(err));
  return input;
}

std::expected<PacketRead, int> read_packet_retrying(AVFormatContext& input, AVPacket& packet,
                                                    DecodeInterrupt interrupt) {
  for (int attempt = 0;; ++attempt) {
    if (interrupt.holds()) return std::unexpected(AVERROR_EXIT);
    const int err = av_read_frame(&input, &packet);
    if (err >= 0) return PacketRead::packet;
    // This test precedes the retry test, so damaged data at the end of the file ends the input
    // instead of being retried.
    if (err == AVERROR_EOF || (input.pb != nullptr && avio_feof(input.pb))) return PacketRead::end_of_input;
    if (err != AVERROR_INVALIDDATA && err != -1) return std::unexpected(err);
    av_packet_unref(&packet);
    // Attempts count from 0, so the error is returned after 33 failed reads: the first and 32
    // retries.
    if (attempt == kPacketReadRetries) return std::unexpected(err);
  }
}

}  // namespace velmor::ffmpeg::detail
