// Opening an audio stream, telling chained Ogg files apart, and the resampler to engine PCM.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "failure.hpp"
#include "input/local_input.hpp"
#include <velmor_windows_ffmpeg/audio_decoder.hpp>

namespace velmor::ffmpeg {

// Opens one audio stream of a local file as an AudioDecoder, builds the resampler that turns its
// frames into stereo float at the engine's rate, and maps between FFmpeg's sample formats and
// SampleFormat. open_audio_decoder picks the stream, copies the timing values that later passes
// rely on, and asks ogg_file_is_chained about Ogg files; a chained one is marked for reopening
// instead of seeking. Resamplers are made separately, once a frame's format is known. The
// assertion ties FFmpeg's 12 formats to the 12 rows of kFormats.
static_assert(AV_SAMPLE_FMT_NONE == -1 && AV_SAMPLE_FMT_NB == 12, "the sample formats the decoder tells apart");

namespace detail {
void ResamplerRelease::operator()(SwrContext* p) const noexcept { swr_free(&p); }
}  // namespace detail

namespace {

using detail::failure;

struct FormatRow {
  int av;
  SampleFormat format;
};
// Both lookups below return the first matching row, so an FFmpeg value or a SampleFormat must not
// appear twice.
constexpr FormatRow kFormats[] = {
    {AV_SAMPLE_FMT_U8, {SampleKind::u8, false}},   {AV_SAMPLE_FMT_S16, {SampleKind::i16, false}},
    {AV_SAMPLE_FMT_S32, {SampleKind::i32, false}}, {AV_SAMPLE_FMT_S64, {SampleKind::i64, false}},
    {AV_SAMPLE_FMT_FLT, {SampleKind::f32, false}}, {AV_SAMPLE_FMT_DBL, {SampleKind::f64, false}},
    {AV_SAMPLE_FMT_U8P, {SampleKind::u8, true}},   {AV_SAMPLE_FMT_S16P, {SampleKind::i16, true}},
    {AV_SAMPLE_FMT_S32P, {SampleKind::i32, true}}, {AV_SAMPLE_FMT_S64P, {SampleKind::i64, true}},
    {AV_SAMPLE_FMT_FLTP, {SampleKind::f32, true}}, {AV_SAMPLE_FMT_DBLP, {SampleKind::f64, true}},
};

// With by_index false the first audio stream wins and index is ignored. An index that names a
// non-audio stream gives null, as does one that no stream has.
AVStream* find_audio_stream(AVFormatContext& input, bool by_index, std::int64_t index) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    AVStream* stream = input.streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (!by_index || stream->index == index) return stream;
  }
  return nullptr;
}

// The page walk itself: true at the first beginning-of-stream page that follows one without it.
bool walk_ogg_pages(std::FILE* file, std::uint64_t size) {
  std::uint64_t offset = 0;
  bool previous_begins = true;  // the first page follows nothing
  for (;;) {
    // offset never exceeds size, because next is checked before it is stored, so this unsigned
    // subtraction cannot wrap.
    if (size - offset < 27) return false;
    unsigned char header[27];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) return false;
    if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) return false;
    const bool begins = (header[5] & 0x02) != 0;
    // Multiplexed streams put their beginning pages together at the front, so begin, begin, data
    // does not count, while begin, data, begin does.
    if (begins && !previous_begins) return true;
    previous_begins = begins;
    const unsigned segments = header[26];
    unsigned char table[255];
    if (std::fread(table, 1, segments, file) != segments) return false;
    std::uint64_t body = 0;
    for (unsigned i = 0; i < segments; ++i) body += table[i];
    // Two segments of 255 and 10 bytes give 27 + 2 + 265 = 294, so the next header is read 294
    // bytes after this one. A page that runs beyond the size ends the walk with false.
    const std::uint64_t next = checked::saturating_add(offset + 27 + segments, body);
    if (next > size || ::fseeko(file, static_cast<off_t>(next), SEEK_SET) != 0) return false;
    offset = next;
  }
}

bool read_ogg_chain(const std::filesystem::path& path, std::uint64_t size) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const bool chained = walk_ogg_pages(file, size);
  std::fclose(file);
  return chained;
}

}  // namespace

// A value without a row gives a default SampleFormat; handle_frame treats the kind none as
// malformed.
SampleFormat sample_format_of(int av_sample_format) noexcept {
  for (const FormatRow& row : kFormats) {
    if (row.av == av_sample_format) return row.format;
  }
  return {};
}

int av_sample_format_of(SampleFormat format) noexcept {
  for (const FormatRow& row : kFormats) {
    if (row.format == format) return row.av;
  }
  return AV_SAMPLE_FMT_NONE;
}

std::string describe_sample_format(SampleFormat format) {
  // Indexed by the numeric value of SampleKind, so the order must follow that enum.
  static constexpr const char* kNames[] = {"None", "U8", "I16", "I32", "I64", "F32", "F64"};
  if (format.kind == SampleKind::none) return "None";
  return std::string(kNames[static_cast<int>(format.kind)]) + (format.planar ? "(Planar)" : "(Packed)");
}

ChannelLayout::ChannelLayout(const AVChannelLayout& layout) { av_channel_layout_copy(&layout_, &layout); }
// av_channel_layout_copy duplicates a custom channel map, so each object has its own to release in
// the destructor.
ChannelLayout::ChannelLayout(const ChannelLayout& other) { av_channel_layout_copy(&layout_, &other.layout_); }
ChannelLayout& ChannelLayout::operator=(const ChannelLayout& other) {
  // The copy releases the destination before it reads the source, so copying a layout onto itself
  // would lose its map.
  if (this != &other) av_channel_layout_copy(&layout_, &other.layout_);
  return *this;
}
// The struct is taken over as it is, map pointer included; clearing the source keeps two
// destructors from freeing one map.
ChannelLayout::ChannelLayout(ChannelLayout&& other) noexcept : layout_(other.layout_) { other.layout_ = {}; }
ChannelLayout& ChannelLayout::operator=(ChannelLayout&& other) noexcept {
  if (this != &other) {
    av_channel_layout_uninit(&layout_);
    layout_ = other.layout_;
    other.layout_ = {};
  }
  return *this;
}
ChannelLayout::~ChannelLayout() { av_channel_layout_uninit(&layout_); }

ChannelLayout ChannelLayout::default_for(int channels) {
  ChannelLayout layout;
  av_channel_layout_default(&layout.layout_, channels);
  return layout;
}

ChannelLayout ChannelLayout::stereo() { return ChannelLayout::default_for(2); }

bool ChannelLayout::same_as(const AVChannelLayout& other) const noexcept {
  // Only 0 means equal. A negative error counts as different, which makes handle_frame build a new
  // resampler.
  return av_channel_layout_compare(&layout_, &other) == 0;
}

// The result accepts input in exactly this format, layout and rate, and remembers all three so
// that handle_frame can spot a change. next_position starts at 0, and the caller must set it
// before placing frames.
std::expected<AudioResampler, int> create_stereo_resampler(SampleFormat format, const AVChannelLayout& layout,
                                                           int sample_rate) {
  // Two channels' default is the native stereo mask; FFmpeg's initializer macro leaves fields out.
  AVChannelLayout stereo{};
  av_channel_layout_default(&stereo, 2);
  // FFmpeg 5.1 takes the layouts by non-const pointer; it only reads them.
  AVChannelLayout input = layout;
  SwrContext* raw = nullptr;
  const int err =
      swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, static_cast<int>(kEngineSampleRate), &input,
                          static_cast<AVSampleFormat>(av_sample_format_of(format)), sample_rate, 0, nullptr);
  ResamplerPtr context(raw);
  if (err < 0) return std::unexpected(err);
  if (context == nullptr) return std::unexpected(AVERROR_INVALIDDATA);
  if (const int init = swr_init(context.get()); init < 0) return std::unexpected(init);
  return AudioResampler{std::move(context), format, ChannelLayout(layout), sample_rate, 0};
}

AudioResult<AudioDecoder> open_audio_decoder(const std::filesystem::path& path, bool by_index, std::int64_t index) {
  auto input = detail::open_local_input(path);
  if (!input) return failure("open audio container: " + input.error());
  AVStream* stream = find_audio_stream(**input, by_index, index);
  if (stream == nullptr) return failure("audio stream not found");
  // Timestamps are scaled by this fraction and Pass divides by its denominator, so zero and
  // negative parts are refused here.
  if (stream->time_base.num < 1 || stream->time_base.den < 1) return failure("invalid audio time base");

  AudioDecoder decoder;
  decoder.path = path;
  decoder.stream_index = stream->index;
  decoder.time_base_num = stream->time_base.num;
  decoder.time_base_den = stream->time_base.den;
  // In microseconds; handle_frame subtracts it so that time 0 is the container's start.
  decoder.container_start_us = (*input)->start_time == AV_NOPTS_VALUE ? 0 : (*input)->start_time;
  decoder.chained_ogg = std::strcmp((*input)->iformat->name, "ogg") == 0 && ogg_file_is_chained(path);
  decoder.reopen_to_seek = decoder.chained_ogg;

  CodecContextPtr codec(avcodec_alloc_context3(nullptr));
  if (codec == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
  if (const int err = avcodec_parameters_to_context(codec.get(), stream->codecpar); err < 0) {
    return failure(ffmpeg_error_message(err));
  }
  // Tells the codec the unit of packet timestamps, which it needs to correct them when it trims
  // samples at the start.
  codec->pkt_timebase = stream->time_base;
  const AVCodec* found = avcodec_find_decoder(codec->codec_id);
  if (found == nullptr) return failure("open audio decoder: " + ffmpeg_error_message(AVERROR_DECODER_NOT_FOUND));
  if (const int err = avcodec_open2(codec.get(), found, nullptr); err < 0) {
    return failure("open audio decoder: " + ffmpeg_error_message(err));
  }
  decoder.input = std::move(*input);
  decoder.decoder = std::move(codec);
  return decoder;
}

// Opens the same stream afresh and replaces the decoder only on success, so a failure leaves the
// old one in place. The mark set here makes later intervals reopen as well, and
// decode_audio_interval then no longer retries.
AudioResult<void> open_audio_decoder_for_interval(AudioDecoder& decoder) {
  auto fresh = open_audio_decoder(decoder.path, true, decoder.stream_index);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  fresh->reopen_to_seek = true;
  decoder = std::move(*fresh);
  return {};
}

bool ogg_file_is_chained(const std::filesystem::path& path) {
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return false;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) return false;

  using Key = std::tuple<std::string, std::uint64_t, std::filesystem::file_time_type::rep>;
  static std::mutex mutex;
  static std::map<Key, bool> answers;
  constexpr std::size_t kMaxAnswers = 256;
  // Size and write time are part of the key, so a file whose size or time has changed is walked
  // again instead of getting its old answer.
  Key key{path.native(), size, modified.time_since_epoch().count()};
  {
    std::lock_guard lock(mutex);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
  }
  // Walked without the lock, so a long file does not hold up other threads. Two threads may walk
  // the same file at once; emplace then keeps the first answer.
  const bool chained = read_ogg_chain(path, size);
  std::lock_guard lock(mutex);
  if (answers.size() >= kMaxAnswers) answers.clear();
  answers.emplace(std::move(key), chained);
  return chained;
}

// Decides end_seen: a usable frame at or after the interval's end shows that the stream has audio,
// so interval_pass fills the gap with silence instead of reporting no samples.
bool audio_frame_is_usable(const AVFrame& frame, std::int64_t time, std::optional<TickInterval> interval) noexcept {
  if (!interval || time < interval->end) return false;
  return frame.nb_samples != 0 && frame.sample_rate != 0 && (frame.ch_layout.nb_channels & 0xffff) != 0 &&
         frame.format != AV_SAMPLE_FMT_NONE && frame.format != AV_SAMPLE_FMT_NB;
}

}  // namespace velmor::ffmpeg
