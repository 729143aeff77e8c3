// Forward decoding: packets in, stamped frames out.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <limits>

#include "failure.hpp"
#include "input/local_input.hpp"
#include <velmor_base/display_rotation.hpp>
#include <velmor_windows_ffmpeg/d3d11va.hpp>
#include <velmor_windows_ffmpeg/sample_clock.hpp>
#include <velmor_windows_ffmpeg/seek_trace.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {

namespace {

constexpr std::uint64_t kMaxDecodeTicks = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDecodeFirstSecond = kTicksPerSecond;
// More than a decoder can hold in flight (8 frame threads plus reordering).
constexpr int kMaxDrainErrors = 64;

using detail::failure;

constexpr const char* kUnrotatable = "a turned video needs 4:2:0, 4:4:4 or RGB pictures";

// Adds the time of one FFmpeg call to a trace counter while tracing is on; otherwise takes no
// timestamp at all.
template <class Call>
auto timed(double SeekTraceCounters::* counter, Call&& call) {
  if (!seek_tracing_enabled()) return call();
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  seek_trace_counters().*counter += elapsed_ms(start);
  return result;
}

std::uint64_t clamp_ticks(__int128 ticks) noexcept {
  if (ticks < 0) return 0;
  if (ticks > static_cast<__int128>(kMaxDecodeTicks)) return 0;
  return static_cast<std::uint64_t>(ticks);
}

// Stream timestamp to ticks on the file's timeline; none when negative or oversized.
std::optional<std::uint64_t> timestamp_to_ticks(std::int64_t ts, FrameRate time_base, std::int64_t container_start_us) {
  const __int128 ticks = ticks_from_stream_time(ts, time_base.num, time_base.den, container_start_us);
  if (ticks < 0 || ticks > static_cast<__int128>(kMaxDecodeTicks)) return std::nullopt;
  return static_cast<std::uint64_t>(ticks);
}

std::optional<std::uint64_t> synthesized_start(const VideoReader& reader) {
  const auto rate = video_frame_rate(reader);
  if (!rate) return std::nullopt;
  const unsigned __int128 step = static_cast<unsigned __int128>(reader.frames_since_stamp) *
                                 static_cast<std::uint64_t>(rate->den) * kTicksPerSecond /
                                 static_cast<std::uint64_t>(rate->num);
  const unsigned __int128 start = step + reader.last_stamp;
  return start > kMaxDecodeTicks ? kMaxDecodeTicks : static_cast<std::uint64_t>(start);
}

bool has_own_timestamp(const AVFrame& frame) {
  return frame.best_effort_timestamp != AV_NOPTS_VALUE || frame.pts != AV_NOPTS_VALUE;
}

// Stamps a received frame and moves the reader's stamping state on; none drops the frame.
std::optional<std::uint64_t> stamp(VideoReader& reader, const AVFrame& frame) {
  const std::optional<std::uint64_t> start =
      stamp_decoded_frame(frame, reader.time_base, reader.container_start_us, synthesized_start(reader));
  if (!start) return std::nullopt;
  if (has_own_timestamp(frame)) {
    reader.last_stamp = *start;
    reader.frames_since_stamp = 1;
  } else if (reader.frames_since_stamp != kMaxDecodeTicks) {
    ++reader.frames_since_stamp;
  }
  if (reader.last_request_time && *reader.last_request_time <= kDecodeFirstSecond && !reader.first_frame_time) {
    reader.first_frame_time = *start;
  }
  return start;
}

std::string codec_identifier_name(AVCodecID id) {
  std::string name = avcodec_get_name(id);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

}  // namespace

std::optional<std::uint64_t> stamp_decoded_frame(const AVFrame& frame, FrameRate time_base,
                                                 std::int64_t container_start_us,
                                                 std::optional<std::uint64_t> synthesized) noexcept {
  const std::int64_t own = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
  if (own == AV_NOPTS_VALUE) return synthesized;
  if (time_base.num <= 0 || time_base.den <= 0) return 0;
  return clamp_ticks(ticks_from_stream_time(own, time_base.num, time_base.den, container_start_us));
}

ReaderResult<SharedReaderFrame> decode_next_frame(VideoReader& reader, DecodeInterrupt interrupt) {
  PacketPtr packet = allocate_packet();
  if (packet == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
  int drain_errors = 0;
  for (;;) {
    if (interrupt.holds()) return failure("video decode interrupted");
    FramePtr frame = allocate_frame();
    if (frame == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
    const bool hardware = reader.has_device();
    const int received = timed(&SeekTraceCounters::receive_ms, [&] {
      return hardware ? receive_d3d11va_frame(reader.decoder.get(), frame.get())
                      : avcodec_receive_frame(reader.decoder.get(), frame.get());
    });
    if (received >= 0) {
      const std::optional<std::uint64_t> start = stamp(reader, *frame);
      if (!start) continue;
      // Device frames were turned before they reached the surface.
      if (!hardware && reader.rotation != 0) {
        FramePtr upright = rotate_frame(*frame, reader.rotation);
        if (upright == nullptr) {
          return failure(can_rotate(frame->format, reader.rotation) ? ffmpeg_error_message(AVERROR(ENOMEM))
                                                                    : kUnrotatable);
        }
        frame = std::move(upright);
      }
      return std::make_shared<const ReaderFrame>(ReaderFrame{*start, std::move(frame)});
    }
    if (hardware && received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
      return failure("D3D11VA receive frame: " + ffmpeg_error_message(received));
    }
    // A software decoder's refusal only means it wants input, or, once draining, that it has ended.
    // A frame-threaded decoder also reports a damaged frame here, while it may still hold good
    // frames behind it: draining goes on until it says end of file.
    if (reader.draining) {
      if (received == AVERROR_EOF || ++drain_errors > kMaxDrainErrors) return SharedReaderFrame{};
      continue;
    }

    for (;;) {
      if (interrupt.holds()) return failure("video decode interrupted");
      const auto read = timed(&SeekTraceCounters::read_ms,
                              [&] { return detail::read_packet_retrying(*reader.input, *packet, interrupt); });
      if (!read) return failure(ffmpeg_error_message(read.error()));
      if (*read == detail::PacketRead::end_of_input) {
        const int err = hardware ? send_d3d11va_packet(reader.decoder.get(), nullptr)
                                 : avcodec_send_packet(reader.decoder.get(), nullptr);
        // A frame-threaded software decoder reports a damaged frame it was still decoding when the
        // flush arrives; the flush itself was taken, so the good frames behind it still drain.
        if (err < 0 && err != AVERROR_EOF && (hardware || err != AVERROR_INVALIDDATA)) {
          return failure(ffmpeg_error_message(err));
        }
        reader.draining = true;
        break;
      }
      if (packet->stream_index != reader.stream_index) {
        av_packet_unref(packet.get());
        continue;
      }
      if (packet->size == 0) {
        av_packet_unref(packet.get());
        break;
      }
      const int sent = timed(&SeekTraceCounters::send_ms, [&] {
        return hardware ? send_d3d11va_packet(reader.decoder.get(), packet.get())
                        : avcodec_send_packet(reader.decoder.get(), packet.get());
      });
      av_packet_unref(packet.get());
      // A software decoder skips what it cannot read; the GPU decoder's refusal sends the caller
      // to its software fallback.
      if (sent < 0 && (hardware || sent != AVERROR_INVALIDDATA)) {
        return failure("send video packet (" + codec_identifier_name(reader.decoder->codec_id) +
                       "): " + ffmpeg_error_message(sent));
      }
      break;
    }
  }
}

void flush_video_reader(VideoReader& reader) noexcept {
  if (reader.has_device()) {
    flush_d3d11va_decoder(reader.decoder.get());
  } else {
    avcodec_flush_buffers(reader.decoder.get());
  }
  reader.previous_frame.reset();
  reader.current_frame.reset();
  if (!reader.has_device()) {
    reader.recent_frames.clear();
    reader.recent_frames.enabled = true;
  }
  reader.draining = false;
  reader.last_stamp = 0;
  reader.frames_since_stamp = 0;
}

std::optional<std::uint64_t> indexed_keyframe_before(const VideoReader& reader, std::uint64_t t) noexcept {
  if (!reader.seek_enabled) return std::nullopt;
  const std::uint64_t micros = t / 10;
  std::int64_t us = 0;
  if (micros > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(static_cast<std::int64_t>(micros), reader.container_start_us, &us)) {
    return std::nullopt;
  }
  AVStream* stream = reader.input->streams[reader.stream_index];
  const std::int64_t ts = av_rescale_q(us, AVRational{1, 1'000'000}, stream->time_base);
  const AVIndexEntry* entry = avformat_index_get_entry_from_timestamp(stream, ts, AVSEEK_FLAG_BACKWARD);
  if (entry == nullptr) return std::nullopt;
  return timestamp_to_ticks(entry->timestamp, reader.time_base, reader.container_start_us);
}

SeekVerdict should_seek_instead_of_decoding(const VideoReader& reader, std::uint64_t t) noexcept {
  SeekCostInputs in;
  in.hardware = reader.has_device();
  in.seek_enabled = reader.seek_enabled;
  in.last_request_time = reader.last_request_time;
  if (reader.current_frame) in.current_frame_start = reader.current_frame->start;
  in.frame_duration = reader_frame_duration(reader);
  in.decode_cost_ms = reader.decode_cost_ms;
  in.seek_cost_ms = reader.seek_cost_ms;
  // The index is looked up only where a verdict can come of it.
  if (in.hardware) in.keyframe = indexed_keyframe_before(reader, t);
  return should_seek_instead_of_decoding(in, t);
}

void remember_recent_frame(VideoReader& reader, SharedReaderFrame frame, std::uint64_t end,
                           std::uint64_t request_time) {
  if (frame == nullptr) return;
  if (!reader.has_device() || end <= frame->start) {
    push_recent_frame(reader.recent_frames, std::move(frame), end);
    return;
  }
  // Hardware frames are kept only near the request, and as GPU copies, so that the cache never
  // holds one of the decoder's own surfaces. A frame the decode only passed on its way to the
  // request (it ends before it and was never returned) is not worth its copy.
  const bool kept = end > request_time || reader.last_returned_time == frame->start;
  if (!kept) return;
  const std::uint64_t duration = reader_frame_duration(reader).value_or(0);
  const unsigned __int128 reach = static_cast<unsigned __int128>(duration) * 16;
  const std::uint64_t distance =
      request_time > frame->start ? request_time - frame->start : frame->start - request_time;
  if (distance > reach) return;
  FramePtr copy = allocate_frame();
  if (copy == nullptr || copy_d3d11_frame(frame->frame.get(), copy.get()) < 0) return;
  push_recent_frame(reader.recent_frames,
                    std::make_shared<const ReaderFrame>(ReaderFrame{frame->start, std::move(copy)}), end);
}

}  // namespace velmor::ffmpeg
