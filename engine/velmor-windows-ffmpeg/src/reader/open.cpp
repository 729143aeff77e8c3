// Opening a video reader: the checks that decide whether a stream may be decoded at all.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <limits>
#include <sched.h>
#include <thread>

#include "failure.hpp"
#include "input/local_input.hpp"
#include "replace_reader.hpp"
#include <velmor_base/display_rotation.hpp>
#include <velmor_gpu/device.hpp>
#include <velmor_windows_ffmpeg/d3d11va.hpp>
#include <velmor_windows_ffmpeg/dovi.hpp>
#include <velmor_windows_ffmpeg/sample_clock.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {

namespace {

// Inclusive limit for each side of the output after rotation: 8192 passes, 8193 is refused.
constexpr std::uint32_t kMaxOutputSide = 8192;

using detail::failure;

constexpr const char* kInterrupted = "video decode interrupted";

// FFmpeg polls this during blocking I/O, and a nonzero answer makes it abandon the operation with
// AVERROR_EXIT.
int ask_interrupt(void* opaque) { return static_cast<const DecodeInterrupt*>(opaque)->holds() ? 1 : 0; }

// The callback carries the address of `interrupt` into the input's I/O, so that object must stay
// in place for as long as the returned context lives.
ReaderResult<FormatContextPtr> open_container(const std::filesystem::path& path, DecodeInterrupt& interrupt) {
  const AVIOInterruptCB callback{&ask_interrupt, &interrupt};
  auto input = detail::open_local_input(path, &callback);
  // An interrupt that holds takes precedence over the error text, so callers see a cancelled open
  // rather than a broken file.
  if (!input) return failure(interrupt.holds() ? kInterrupted : "open video container: " + input.error());
  return std::move(*input);
}

// The ordinal is zero-based and counts video streams only: with audio, video, video in the
// container, ordinal 1 gives the stream at index 2. Null when there are too few.
AVStream* nth_video_stream(AVFormatContext& input, std::uint16_t ordinal) {
  unsigned seen = 0;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    AVStream* stream = input.streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (seen == ordinal) return stream;
    ++seen;
  }
  return nullptr;
}

// True for the PQ and HLG transfer curves.
bool is_hdr_transfer(int transfer) { return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67; }

// The average rate is preferred; FFmpeg's guessed base rate serves only when the average is
// implausible.
std::optional<FrameRate> stream_rate(const AVStream& stream) {
  if (is_plausible_frame_rate(stream.avg_frame_rate.num, stream.avg_frame_rate.den)) {
    return FrameRate{stream.avg_frame_rate.num, stream.avg_frame_rate.den};
  }
  if (is_plausible_frame_rate(stream.r_frame_rate.num, stream.r_frame_rate.den)) {
    return FrameRate{stream.r_frame_rate.num, stream.r_frame_rate.den};
  }
  return std::nullopt;
}

// The end of the stream's pictures in ticks on the file's timeline, as the container declares it.
// A duration that FFmpeg estimated is no declaration: it may describe the data that is there.
std::optional<std::uint64_t> declared_stream_end(const AVFormatContext& input, const AVStream& stream,
                                                 std::int64_t container_start_us) {
  if (input.duration_estimation_method != AVFMT_DURATION_FROM_STREAM) return std::nullopt;
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return std::nullopt;
  const std::int64_t start = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
  // The sum is made in 128 bits because start plus duration can exceed a signed 64-bit value.
  const __int128 ticks = ticks_from_stream_time(static_cast<__int128>(start) + stream.duration, stream.time_base.num,
                                                stream.time_base.den, container_start_us);
  // An end at or before the timeline's zero, or one too large for the result type, counts as no
  // declaration.
  if (ticks <= 0 || ticks > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
  return static_cast<std::uint64_t>(ticks);
}

// H.264 profiles the decoder surfaces serve: Baseline, Main, Extended, High, Constrained Baseline.
bool d3d11va_eligible(const AVStream& stream, bool profile5) {
  const AVCodecParameters& par = *stream.codecpar;
  const int profile = par.profile;
  const bool known_profile = profile == 66 || profile == 77 || profile == 88 || profile == 100 || profile == 578;
  // FFmpeg uses -1 for an unknown pixel format and 0 for YUV420P, so a stream that does not state
  // its format is let through. An unstated bit depth, which is 0, passes the test below in the
  // same way.
  const bool format_420 = par.format <= 0 || par.format == AV_PIX_FMT_YUV420P;
  return !profile5 && par.codec_id == AV_CODEC_ID_H264 && known_profile && format_420 && par.bits_per_raw_sample <= 8;
}

// A null device means software decoding. Stream parameters are copied first and the threading and
// device settings follow, all before avcodec_open2, which reads them when it sets the decoder up.
ReaderResult<CodecContextPtr> open_decoder(const AVStream& stream, gpu::Device* device) {
  CodecContextPtr decoder(avcodec_alloc_context3(nullptr));
  if (decoder == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
  if (const int err = avcodec_parameters_to_context(decoder.get(), stream.codecpar); err < 0) {
    return failure(ffmpeg_error_message(err));
  }
  decoder->thread_count = static_cast<int>(decoder_thread_count(available_parallelism()));
  // Frame threading decodes several pictures at once, at the price of pictures coming out some
  // packets later.
  decoder->thread_type = FF_THREAD_FRAME;
  if (device != nullptr) {
    if (const int err = configure_d3d11va_decoder(decoder.get(), device); err < 0) {
      return failure("D3D11VA device configuration: " + ffmpeg_error_message(err));
    }
    set_d3d11va_rotation(decoder.get(), display_rotation_of(stream));
  }
  // Gives the decoder the unit of the packet timestamps it will be sent.
  decoder->pkt_timebase = stream.time_base;

  // The context was allocated without a codec, so the decoder is normally looked up by the id
  // copied from the stream.
  const AVCodec* codec = decoder->codec != nullptr ? decoder->codec : avcodec_find_decoder(decoder->codec_id);
  if (codec == nullptr || !av_codec_is_decoder(codec)) {
    return failure("open video decoder: " + ffmpeg_error_message(AVERROR_DECODER_NOT_FOUND));
  }
  if (const int err = avcodec_open2(decoder.get(), codec, nullptr); err < 0) {
    return failure("open video decoder: " + ffmpeg_error_message(err));
  }
  if (decoder->codec_type != AVMEDIA_TYPE_VIDEO) {
    return failure("open video decoder: " + ffmpeg_error_message(AVERROR_INVALIDDATA));
  }
  return decoder;
}

}  // namespace

// Counts the CPUs the affinity mask allows rather than those installed, so a process pinned to 4
// of 16 cores reports 4. The fallback may return 0 when the number is unknown.
unsigned available_parallelism() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

namespace {

// Does the work behind the public open functions and behind reopening. The stream is checked
// before a decoder is made for it, and the reader is filled only once nothing but the frame
// allocation can still fail; until then the input and decoder are owned by locals that free them
// on an early return. Without a size the output takes the decoder's own.
ReaderResult<VideoReader> open_interruptible(const std::filesystem::path& path, std::uint16_t ordinal,
                                             std::optional<OutputSize> size, std::shared_ptr<gpu::Device> device,
                                             DecodeInterrupt interrupt) {
  if (interrupt.holds()) return failure(kInterrupted);
  initialise_ffmpeg();
  // Kept on the heap because the input's I/O holds its address: the reader may be moved
  // afterwards, but this object stays where it is.
  auto asked = std::make_unique<DecodeInterrupt>(interrupt);
  auto input = open_container(path, *asked);
  if (!input) return std::unexpected(std::move(input.error()));
  *asked = {};  // later reads have their own interrupt

  AVStream* stream = nth_video_stream(**input, ordinal);
  if (stream == nullptr) return failure("video stream not found");

  const DolbyVisionKind dolby_vision = classify_dolby_vision(*stream);
  if (dolby_vision == DolbyVisionKind::unsupported) return failure("unsupported Dolby Vision profile or configuration");
  const bool profile5 = dolby_vision == DolbyVisionKind::profile5;
  // An ineligible stream is an error when a device was given; there is no silent change to
  // software decoding here.
  if (device != nullptr && !d3d11va_eligible(*stream, profile5)) {
    return failure("D3D11VA is enabled only for SDR 8-bit 4:2:0 H.264");
  }
  // Profile 5 is exempt, so it may carry an HDR transfer and still be opened.
  if (!profile5 && is_hdr_transfer(stream->codecpar->color_trc)) {
    return failure("HDR software decoding requires a precision-preserving pixel path");
  }
  if (stream->time_base.num <= 0 || stream->time_base.den <= 0) return failure("invalid video time base");

  auto decoder = open_decoder(*stream, device.get());
  if (!decoder) return std::unexpected(std::move(decoder.error()));

  const int rotation = display_rotation_of(*stream);
  // A quarter turn swaps the sides: a 1920x1080 stream shown upright is 1080x1920. A requested
  // size is taken as already upright and is not swapped.
  const bool turned = rotates_size(rotation);
  // Profile 5 ignores the requested size and keeps the decoder's.
  const bool keep_decoder_size = !size || profile5;
  const int upright_width = turned ? (*decoder)->height : (*decoder)->width;
  const int upright_height = turned ? (*decoder)->width : (*decoder)->height;
  const std::uint32_t width = keep_decoder_size ? static_cast<std::uint32_t>(upright_width) : size->width;
  const std::uint32_t height = keep_decoder_size ? static_cast<std::uint32_t>(upright_height) : size->height;
  // The decoder's own sides are tested as well, because a valid requested size would otherwise
  // hide a zero or negative one.
  if ((*decoder)->width <= 0 || (*decoder)->height <= 0 || width < 1 || width > kMaxOutputSide || height < 1 ||
      height > kMaxOutputSide) {
    return failure("invalid software video dimensions");
  }

  VideoReader reader;
  reader.scratch_frame = allocate_frame();
  if (reader.scratch_frame == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
  reader.path = path;
  reader.device = std::move(device);
  // The device is stored first, since the limits depend on whether the reader has one.
  reader.recent_frames = RecentFrames::with_limits(reader.has_device());
  reader.decode_target = make_decode_target();
  reader.stream_index = stream->index;
  reader.time_base = FrameRate{stream->time_base.num, stream->time_base.den};
  // Must be set before the declared end is worked out, which is measured from this start. A
  // container without a start time counts as starting at 0.
  reader.container_start_us = (*input)->start_time == AV_NOPTS_VALUE ? 0 : (*input)->start_time;
  reader.stream_frame_rate = stream_rate(*stream);
  reader.declared_end = declared_stream_end(**input, *stream, reader.container_start_us);
  reader.chroma_location = stream->codecpar->chroma_location;
  reader.rotation = rotation;
  reader.output_width = width;
  reader.output_height = height;
  reader.ordinal = ordinal;
  reader.dolby_vision_profile5 = profile5;
  // Ownership passes to the reader together with the input whose I/O points at this object.
  reader.open_interrupt = std::move(asked);
  reader.input = std::move(*input);
  reader.decoder = std::move(*decoder);
  return reader;
}

}  // namespace

// The empty interrupt never asks for a stop, so this open runs until it succeeds or fails.
ReaderResult<VideoReader> open_video_reader(const std::filesystem::path& path, std::uint16_t ordinal,
                                            std::optional<OutputSize> size, std::shared_ptr<gpu::Device> device) {
  return open_interruptible(path, ordinal, size, std::move(device), {});
}

ReaderResult<VideoReader> open_video_reader_at_native_size(const std::filesystem::path& path, std::uint16_t ordinal,
                                                           std::shared_ptr<gpu::Device> device) {
  return open_video_reader(path, ordinal, std::nullopt, std::move(device));
}

ReaderResult<VideoReader> open_software_video_reader(const std::filesystem::path& path, std::uint16_t ordinal) {
  return open_video_reader(path, ordinal, std::nullopt);
}

ReaderResult<VideoReader> open_scaled_software_video_reader(const std::filesystem::path& path, std::uint16_t ordinal,
                                                            std::uint32_t width, std::uint32_t height) {
  return open_video_reader(path, ordinal, OutputSize{width, height});
}

ReaderResult<void> detail::replace_with_fresh_reader(VideoReader& reader, DecodeInterrupt interrupt) {
  // The fresh reader is complete before the old one is touched, which is what leaves the old one
  // usable on failure. The stored output size is already upright, so passing it back gives the
  // same output.
  auto fresh = open_interruptible(reader.path, reader.ordinal, OutputSize{reader.output_width, reader.output_height},
                                  reader.device, interrupt);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Taken out first, because the assignment below overwrites every field, this cell included.
  SharedDecodeTarget cell = std::move(reader.decode_target);
  reader.input.reset();  // closed while the interrupt cell its I/O was given still lives
  reader = std::move(*fresh);
  reader.decode_target = std::move(cell);
  clear_decode_target_ack(*reader.decode_target);
  return {};
}

// Used when seeking failed or is already off. With seeking disabled, later requests reach their
// time by decoding forward, and going back means another reopen. A failed reopen leaves the flag
// alone.
ReaderResult<void> reopen_video_reader(VideoReader& reader, DecodeInterrupt interrupt) {
  auto replaced = detail::replace_with_fresh_reader(reader, interrupt);
  if (replaced) reader.seek_enabled = false;
  return replaced;
}

// The decoder's rate wins over the container's, which is the fallback when the decoder's is
// implausible.
std::optional<FrameRate> video_frame_rate(const VideoReader& reader) noexcept {
  const AVRational rate = reader.decoder->framerate;
  if (is_plausible_frame_rate(rate.num, rate.den)) return FrameRate{rate.num, rate.den};
  return reader.stream_frame_rate;
}

std::optional<std::uint64_t> reader_frame_duration(const VideoReader& reader) noexcept {
  const auto rate = video_frame_rate(reader);
  if (!rate) return std::nullopt;
  return frame_duration_ticks(*rate);
}

// Classification goes by message text, so rewording these errors where they are raised changes the
// result. A failed device configuration during opening does not match.
bool is_hardware_decode_error(std::string_view message) noexcept {
  return message.starts_with("D3D11VA receive frame:") || message.starts_with("send video packet") ||
         message == "D3D11VA requires progressive 8-bit NV12 surfaces";
}

}  // namespace velmor::ffmpeg
