// The FFmpeg probe: stream descriptions and one overall duration, measured where the file states
// none.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "failure.hpp"
#include "input/local_input.hpp"
#include <velmor_base/display_rotation.hpp>
#include <velmor_windows_ffmpeg/audio_interval.hpp>
#include <velmor_windows_ffmpeg/dovi.hpp>
#include <velmor_windows_ffmpeg/probe.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {

namespace {

using checked::i128;
using checked::u128;
constexpr std::uint64_t kMaxTicks = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFirstFrameThreshold = 20'000'000;

template <class T>
using ProbeResult = std::expected<T, std::string>;

using detail::failure;

std::uint64_t saturate_ticks(u128 v) { return v > kMaxTicks ? kMaxTicks : static_cast<std::uint64_t>(v); }

// floor(count × num × 10^7 / den) for positive inputs, saturating; 0 when the time base is not
// positive.
std::uint64_t positive_ticks(std::int64_t count, AVRational base) {
  // 90000 units of 1/90000 make one second, 10,000,000 ticks.
  if (count <= 0 || base.num <= 0 || base.den <= 0) return 0;
  return saturate_ticks(static_cast<u128>(ticks_from_stream_time(count, base.num, base.den)));
}

// A timestamp relative to the container start, when it lies in 0 .. 2^64 − 1.
std::optional<std::uint64_t> relative_ticks(std::int64_t ts, AVRational base, std::int64_t start_us) {
  const i128 v = ticks_from_stream_time(ts, base.num, base.den, start_us);
  // A time before the container start gives no value instead of 0, and each caller picks its own
  // substitute: describe_stream takes 0, the packet scan takes the packet's duration.
  if (v < 0 || v > static_cast<i128>(kMaxTicks)) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<double> plausible_rate(AVRational rate) {
  if (rate.den == 0) return std::nullopt;
  const double value = static_cast<double>(rate.num) / rate.den;
  // 30000/1001 passes as about 29.97, while a time base posing as a rate, such as 90000/1, is
  // dropped.
  if (!std::isfinite(value) || value <= 0 || value > 1000) return std::nullopt;
  return value;
}

ProbedStreamKind kind_of(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return ProbedStreamKind::video;
    case AVMEDIA_TYPE_AUDIO:
      return ProbedStreamKind::audio;
    case AVMEDIA_TYPE_SUBTITLE:
      return ProbedStreamKind::subtitle;
    default:
      return ProbedStreamKind::other;
  }
}

// Fails only for an unsupported Dolby Vision stream or a negative index; other details that are
// absent keep their defaults. container is the file's overall duration in ticks, 0 when unknown.
ProbeResult<ProbedStream> describe_stream(const AVStream& stream, std::int64_t start_us, std::uint64_t container) {
  const AVCodecParameters& par = *stream.codecpar;
  ProbedStream out;
  out.kind = kind_of(par.codec_type);
  if (out.kind == ProbedStreamKind::video) {
    const DolbyVisionKind dovi = classify_dolby_vision(stream);
    if (dovi == DolbyVisionKind::unsupported) return failure("unsupported Dolby Vision profile or configuration");
    out.dolby_vision_profile5 = dovi == DolbyVisionKind::profile5;
    out.frame_rate = plausible_rate(stream.avg_frame_rate);
    // The average rate is preferred; r_frame_rate is used only when the average is absent or
    // implausible.
    if (!out.frame_rate) out.frame_rate = plausible_rate(stream.r_frame_rate);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par.format));
    out.has_alpha = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  }
  if (stream.index < 0) return failure("stream index overflow");
  out.index = static_cast<std::uint32_t>(stream.index);
  out.codec_name = avcodec_get_name(par.codec_id);
  const AVRational base = stream.time_base;
  if (stream.start_time != AV_NOPTS_VALUE && base.num > 0 && base.den > 0) {
    out.start = relative_ticks(stream.start_time, base, start_us).value_or(0);
  }
  // A stream with no duration of its own borrows the container's. When both are unknown this stays
  // 0, which lets probe_media_file see that the packets must be scanned.
  out.duration = stream.duration > 0 ? positive_ticks(stream.duration, base) : container;
  if (out.kind == ProbedStreamKind::video) {
    // The upright picture's size: every reader turns the pictures by the display matrix.
    out.rotation = static_cast<std::uint32_t>(display_rotation_of(stream));
    // A 1920x1080 stream turned by a quarter is reported as 1080x1920.
    const bool turned = rotates_size(static_cast<int>(out.rotation));
    const int width = turned ? par.height : par.width;
    const int height = turned ? par.width : par.height;
    if (width > 0) out.width = static_cast<std::uint32_t>(width);
    if (height > 0) out.height = static_cast<std::uint32_t>(height);
  } else if (out.kind == ProbedStreamKind::audio) {
    if (par.sample_rate > 0) out.sample_rate = static_cast<std::uint32_t>(par.sample_rate);
    if (par.ch_layout.nb_channels > 0) out.channels = static_cast<std::uint32_t>(par.ch_layout.nb_channels);
  }
  if (const AVDictionaryEntry* entry = av_dict_get(stream.metadata, "language", nullptr, 0)) {
    out.language = std::string(entry->value);
  }
  out.color_primaries = par.color_primaries;
  out.color_transfer = par.color_trc;
  out.color_space = par.color_space;
  return out;
}

// Raw H.264, HEVC and MPEG-4 video state no rate of their own: the decoder's, after its first
// frame, replaces the demuxer's guess. Failures keep the guess.
void measure_elementary_frame_rates(const std::filesystem::path& path, FfmpegProbe& probe) {
  std::uint32_t ordinal = 0;
  for (ProbedStream& stream : probe.streams) {
    if (stream.kind != ProbedStreamKind::video) continue;
    // The reader is opened by position among the video streams, not by stream index. The count
    // moves on before any later skip, so one failing stream does not shift the next.
    const std::uint32_t this_ordinal = ordinal++;
    if (this_ordinal > std::numeric_limits<std::uint16_t>::max()) continue;
    // Opens the file a second time, so the probe's own input keeps its read position for the later
    // packet passes.
    auto reader = open_software_video_reader(path, static_cast<std::uint16_t>(this_ordinal));
    if (!reader) continue;
    auto frame = seek_video_reader(*reader, 0, true, kFirstFrameThreshold, reader->output_width, reader->output_height);
    if (!frame) continue;
    if (const auto rate = video_frame_rate(*reader)) stream.frame_rate = static_cast<double>(rate->num) / rate->den;
  }
}

bool is_raw_audio_format(std::string_view format, std::string_view codec) {
  for (const std::string_view raw : {"aac", "ac3", "eac3", "dts", "qcp", "dss"}) {
    // The whole format name must match. A match makes probe_media_file sum the packet durations
    // instead of using the stated duration.
    if (format == raw) return true;
  }
  return format == "aiff" && codec == "gsm";
}

// The sum of the stream's packet durations.
ProbeResult<std::uint64_t> read_elementary_audio_duration(AVFormatContext& input, std::uint32_t index) {
  // Reads the input to its end, so no later step can read packets from it; probe_media_file
  // returns right after this measurement.
  if (index >= input.nb_streams) return failure("missing audio stream");
  PacketPtr packet = allocate_packet();
  if (packet == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
  std::int64_t sum = 0;
  for (;;) {
    const int err = av_read_frame(&input, packet.get());
    if (err == AVERROR_EOF) break;
    if (err < 0) return failure("read audio duration: " + ffmpeg_error_message(err));
    const bool ours = packet->stream_index == static_cast<int>(index);
    // Both fields are copied out before the unref, which resets the packet.
    const std::int64_t duration = packet->duration;
    av_packet_unref(packet.get());
    if (!ours) continue;
    // One packet without a duration would make the sum too short, so the whole measurement fails.
    if (duration <= 0) return failure("untimed elementary audio packet");
    if (__builtin_add_overflow(sum, duration, &sum)) return failure("elementary audio duration overflow");
  }
  // Converting the sum once avoids a rounding loss per packet: three packets of one unit at 1/3 s
  // give 10,000,000 ticks, not 3 x 3,333,333.
  const std::uint64_t ticks = positive_ticks(sum, input.streams[index]->time_base);
  if (ticks < 1) return failure("no timed elementary audio packets");
  return ticks;
}

// Reads every packet and keeps one running end per stream.
ProbeResult<void> scan_indexless_timing(AVFormatContext& input, std::int64_t start_us, FfmpegProbe& probe) {
  // ends runs parallel to probe.streams, and slot below indexes both.
  std::vector<std::uint64_t> ends(probe.streams.size(), 0);
  PacketPtr packet = allocate_packet();
  if (packet == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
  for (;;) {
    auto read = detail::read_packet_retrying(input, *packet);
    if (!read) return failure("read indexless timing: " + ffmpeg_error_message(read.error()));
    if (*read == detail::PacketRead::end_of_input) break;
    const AVPacket& p = *packet;
    std::size_t slot = 0;
    while (slot < probe.streams.size() && static_cast<std::int64_t>(probe.streams[slot].index) != p.stream_index) {
      ++slot;
    }
    // A packet of a stream that is not in the probe, for instance one that FFmpeg found only while
    // reading, is skipped.
    if (slot == probe.streams.size()) {
      av_packet_unref(packet.get());
      continue;
    }
    if (p.stream_index < 0 || static_cast<unsigned>(p.stream_index) >= input.nb_streams) {
      return failure("missing packet stream");
    }
    const AVRational base = input.streams[p.stream_index]->time_base;
    const bool positive_base = base.num > 0 && base.den > 0;
    const std::uint64_t pd = positive_ticks(p.duration, base);
    const std::int64_t time = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
    // The plain duration stays the candidate when the packet has a time that cannot be used,
    // because the time base is not positive or the time lies before the container start.
    std::uint64_t candidate = pd;
    if (time != AV_NOPTS_VALUE) {
      if (positive_base) {
        if (const auto rel = relative_ticks(time, base, start_us)) candidate = checked::saturating_add(*rel, pd);
      }
    } else {
      // A packet with neither pts nor dts is placed straight after the stream's latest end. The
      // step is one frame at the known rate, 400,000 ticks at 25 frames per second, or else the
      // packet's duration.
      const auto& rate = probe.streams[slot].frame_rate;
      std::uint64_t step = pd;
      if (rate && *rate <= 1000) {
        const double ticks = std::round(kTicksPerSecond / *rate);
        // The constant is 2^64; converting a double that large to uint64_t is undefined, so it
        // saturates first.
        step = ticks >= 1.8446744073709552e19 ? kMaxTicks : static_cast<std::uint64_t>(ticks);
      }
      candidate = checked::saturating_add(ends[slot], step);
    }
    // Packets arrive in decoding order, so a later one may be shown earlier. The maximum keeps the
    // end from moving back.
    ends[slot] = std::max(ends[slot], candidate);
    av_packet_unref(packet.get());
  }
  probe.duration = 0;
  for (std::size_t i = 0; i < probe.streams.size(); ++i) {
    ProbedStream& s = probe.streams[i];
    // Replaces the earlier durations. A start of 5,000,000 and an end of 25,000,000 give a
    // duration of 20,000,000; a stream without packets gets 0.
    s.duration = ends[i] > s.start ? ends[i] - s.start : 0;
    probe.duration = std::max(probe.duration, checked::saturating_add(s.start, s.duration));
  }
  return {};
}

std::optional<std::string> codec_name_for_tag(std::uint32_t tag, const AVCodecTag* first, const AVCodecTag* second) {
  // FFmpeg searches the tables in order up to the null entry, so the first table wins when both
  // know the tag.
  const AVCodecTag* const tables[] = {first, second, nullptr};
  const AVCodecID id = av_codec_get_id(tables, tag);
  if (id == AV_CODEC_ID_NONE) return std::nullopt;
  return std::string(avcodec_get_name(id));
}

}  // namespace

// Describes the streams from the headers, then refines the duration in steps of rising cost:
// stated values, a scan of all packets, and a measurement of the audio itself. Raw audio formats
// leave early with their summed packets. The order matters, since the packet passes use up the
// input and the scan relies on the frame rates found before it.
std::expected<FfmpegProbe, std::string> probe_media_file(const std::filesystem::path& path) {
  auto opened = detail::open_local_input(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  AVFormatContext& input = **opened;
  const std::int64_t start_us = input.start_time == AV_NOPTS_VALUE ? 0 : input.start_time;
  // FFmpeg states this in microseconds, so ten ticks each. The test also drops the unknown value,
  // which is negative.
  const std::uint64_t container = input.duration >= 1 ? saturate_ticks(static_cast<u128>(input.duration) * 10) : 0;

  FfmpegProbe probe;
  probe.format_name = input.iformat->name;
  // FFmpeg names a demuxer by a comma-separated list, such as "matroska,webm", so the name is
  // searched instead of compared.
  const bool has_track_ids =
      probe.format_name.find("mp4") != std::string::npos || probe.format_name.find("matroska") != std::string::npos;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    auto stream = describe_stream(*input.streams[i], start_us, container);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (has_track_ids && input.streams[i]->id >= 0) stream->track_id = static_cast<std::uint32_t>(input.streams[i]->id);
    probe.streams.push_back(std::move(*stream));
  }
  // A view into probe.format_name, which must stay unchanged while format is in use.
  const std::string_view format = probe.format_name;
  if (format == "h264" || format == "hevc" || format == "m4v") measure_elementary_frame_rates(path, probe);

  const bool single_audio = probe.streams.size() == 1 && probe.streams[0].kind == ProbedStreamKind::audio;
  if (single_audio && is_raw_audio_format(format, probe.streams[0].codec_name)) {
    auto measured = read_elementary_audio_duration(input, probe.streams[0].index);
    if (!measured) return std::unexpected(std::move(measured.error()));
    probe.streams[0].duration = *measured;
    probe.duration = checked::saturating_add(probe.streams[0].start, *measured);
    return probe;
  }

  probe.duration = container;
  for (const ProbedStream& s : probe.streams) {
    // A stream that starts late can end after the stated container duration: a start of 10,000,000
    // and a duration of 50,000,000 raise the total to at least 60,000,000.
    probe.duration = std::max(probe.duration, checked::saturating_add(s.start, s.duration));
  }
  if (probe.duration == 0) {
    if (auto scanned = scan_indexless_timing(input, start_us, probe); !scanned) {
      return std::unexpected(std::move(scanned.error()));
    }
  }
  // A chained Ogg file is measured even when it states a duration. The measurement takes the path,
  // not the input, which the scan may have read to its end.
  if (single_audio && (probe.duration == 0 || (format == "ogg" && ogg_file_is_chained(path)))) {
    auto measured = measure_untimed_audio(path, probe.streams[0].index);
    if (!measured) return failure("measure untimed audio: " + measured.error());
    ProbedStream& s = probe.streams[0];
    // The product is formed in 128 bits so it cannot wrap. At 48,000 frames a second, 96,000
    // frames become 20,000,000 ticks.
    s.duration = std::min<u128>(static_cast<u128>(measured->frames) * kTicksPerSecond, kMaxTicks) / kEngineSampleRate;
    probe.duration = checked::saturating_add(s.start, s.duration);
  }
  const bool timed = std::any_of(probe.streams.begin(), probe.streams.end(), [](const ProbedStream& s) {
    return s.kind == ProbedStreamKind::video || s.kind == ProbedStreamKind::audio;
  });
  // A file with only subtitles or data fails here even when it has a duration.
  if (probe.duration == 0 || !timed) return failure("no timed audio/video streams");
  return probe;
}

std::optional<std::string> audio_codec_name_for_tag(std::uint32_t tag, bool mov_first) {
  const AVCodecTag* mov = avformat_get_mov_audio_tags();
  const AVCodecTag* riff = avformat_get_riff_audio_tags();
  // mov_first only sets which table is asked first; the other still serves a tag the first lacks.
  // No value means that neither knows it.
  return mov_first ? codec_name_for_tag(tag, mov, riff) : codec_name_for_tag(tag, riff, mov);
}

std::optional<std::string> video_codec_name_for_tag(std::uint32_t tag, bool mov_first) {
  const AVCodecTag* mov = avformat_get_mov_video_tags();
  const AVCodecTag* riff = avformat_get_riff_video_tags();
  return mov_first ? codec_name_for_tag(tag, mov, riff) : codec_name_for_tag(tag, riff, mov);
}

}  // namespace velmor::ffmpeg
