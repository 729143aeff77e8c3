// Float PCM through a synchronous source reader: the output type asked for, the layout checked on
// the first samples and on every type change, the buffers timed, checked for gaps and cut to the
// interval.

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>
#include <velmor_base/checked.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_windows_media_foundation/native_pcm.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::windows_media_foundation {
namespace {

using playback_contract::MediaFoundationStage;

constexpr char kInvalidLayout[] = "Media Foundation negotiated an invalid float PCM layout";
constexpr char kLayoutChanged[] = "native audio layout changed after PCM output";
constexpr std::uint64_t kMaxSignedTicks = std::numeric_limits<std::int64_t>::max();

MediaError native_error(MediaFoundationStage stage, com::HRESULT code) {
  return MediaError::native(stage, com::capture_windows_error(code));
}
std::unexpected<MediaError> invalid(const char* text) {
  return std::unexpected(MediaError::invalid_decoded_media(text));
}

// The ticks that `frames` frames last at `rate`, truncated and saturating.
std::uint64_t ticks_of_frames(std::uint64_t frames, std::uint32_t rate) {
  const unsigned __int128 ticks = static_cast<unsigned __int128>(frames) * kTicksPerSecond / rate;
  return ticks > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(ticks);
}
// The number of frames at `rate` that start within `ticks` from the first: ceil(ticks × rate / 10^7).
std::uint64_t frames_within(std::uint64_t ticks, std::uint32_t rate) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * rate;
  const unsigned __int128 frames = (scaled + kTicksPerSecond - 1) / kTicksPerSecond;
  return frames > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(frames);
}

std::expected<PcmLayout, MediaError> checked_layout(mf::SourceReader& reader, std::uint32_t stream) {
  auto format = read_audio_output_format(reader, stream);
  if (!format) return std::unexpected(MediaError::native(MediaFoundationStage::DecoderConfiguration, format.error()));
  if (format->sample_rate == 0 || format->channels == 0 || format->bits_per_sample != 32)
    return invalid(kInvalidLayout);
  return PcmLayout{format->sample_rate, format->channels};
}

std::expected<void, MediaError> request_float_output(mf::SourceReader& reader, const NativePcmRequest& request) {
  auto type = mf::MFCreateMediaType();
  if (!type) return std::unexpected(native_error(MediaFoundationStage::DecoderConfiguration, type.error()));
  if (*type == nullptr)
    return std::unexpected(native_error(MediaFoundationStage::DecoderConfiguration, com::E_POINTER));
  mf::MediaType& wanted = **type;
  const std::uint32_t stream = request.stream_index;
  std::vector<std::function<com::HRESULT()>> steps{
      [&] { return wanted.SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Audio); },
      [&] { return wanted.SetGUID(mf::MF_MT_SUBTYPE, mf::MFAudioFormat_Float); },
  };
  if (request.output) {
    steps.emplace_back(
        [&] { return wanted.SetUINT32(mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, request.output->sample_rate); });
    steps.emplace_back([&] { return wanted.SetUINT32(mf::MF_MT_AUDIO_NUM_CHANNELS, request.output->channels); });
  }
  steps.emplace_back([&] { return reader.SetStreamSelection(mf::MF_SOURCE_READER_ALL_STREAMS, false); });
  steps.emplace_back([&] { return reader.SetStreamSelection(stream, true); });
  steps.emplace_back([&] { return reader.SetCurrentMediaType(stream, nullptr, wanted); });
  for (const auto& step : steps)
    if (com::HRESULT hr = step(); com::failed(hr))
      return std::unexpected(native_error(MediaFoundationStage::DecoderConfiguration, hr));
  return {};
}

// The sample's bytes as floats.
std::expected<void, MediaError> copy_floats(mf::Sample& sample, std::vector<float>& out) {
  auto buffer = sample.ConvertToContiguousBuffer();
  if (!buffer) return std::unexpected(native_error(MediaFoundationStage::Decode, buffer.error()));
  if (*buffer == nullptr) return std::unexpected(native_error(MediaFoundationStage::Decode, com::E_POINTER));
  auto locked = (*buffer)->Lock();
  if (!locked) return std::unexpected(native_error(MediaFoundationStage::Decode, locked.error()));
  const bool malformed = locked->data == nullptr || locked->current_length % sizeof(float) != 0;
  if (!malformed) {
    out.resize(locked->current_length / sizeof(float));
    std::memcpy(out.data(), locked->data, locked->current_length);
  }
  const com::HRESULT unlocked = (*buffer)->Unlock();
  if (malformed) return invalid("Media Foundation returned malformed float PCM bytes");
  if (com::failed(unlocked)) return std::unexpected(native_error(MediaFoundationStage::Decode, unlocked));
  return {};
}

class PcmReadLoop {
 public:
  PcmReadLoop(mf::SourceReader& reader, const NativePcmRequest& request, PcmLayout layout)
      : reader_(reader), request_(request), layout_(layout) {}

  std::expected<NativePcm, MediaError> run(const std::function<bool()>& stop, const NativePcmSink& sink) {
    std::uint32_t empty_reads = 0;
    while (true) {
      auto read = reader_.ReadSample(request_.stream_index);
      if (!read) return std::unexpected(native_error(MediaFoundationStage::Decode, read.error()));
      if ((read->stream_flags & mf::MF_SOURCE_READERF_ERROR) != 0)
        return std::unexpected(native_error(MediaFoundationStage::Decode, com::E_FAIL));
      if (read->sample == nullptr) {
        if ((read->stream_flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) != 0) break;
        if (++empty_reads >= kMaxEmptyNativeReads) return invalid("reader returned too many empty samples");
        continue;
      }
      empty_reads = 0;
      auto step = take(*read, sink);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == Step::Stop) break;
      if (stop && stop()) break;
    }
    return finish();
  }

 private:
  enum class Step : std::uint8_t { Next, Stop };

  std::expected<Step, MediaError> take(const mf::ReadSampleResult& read, const NativePcmSink& sink) {
    if (frames_ == 0 || (read.stream_flags & mf::MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0) {
      auto now = checked_layout(reader_, request_.stream_index);
      if (!now) return std::unexpected(std::move(now.error()));
      if (*now != layout_) {
        if (frames_ > 0 || (request_.output && *now != *request_.output)) return invalid(kLayoutChanged);
        layout_ = *now;
      }
    }
    if (auto copied = copy_floats(*read.sample, floats_); !copied) return std::unexpected(std::move(copied.error()));
    if (floats_.size() % layout_.channels != 0) return invalid("decoded PCM does not contain complete audio frames");
    const std::uint64_t frames = floats_.size() / layout_.channels;

    const std::uint64_t stamp = read.timestamp > 0 ? static_cast<std::uint64_t>(read.timestamp) : 0;
    if (first_sample_) {
      first_sample_ = false;
      if (stamp == 0) {
        if (request_.declared_start > kMaxSignedTicks) return invalid("audio start overflow");
        offset_ = request_.declared_start;
      }
      const auto& interval = request_.interval;
      if (interval && checked::saturating_add(stamp, offset_) < interval->start) {
        const std::uint64_t position = interval->start - std::min(offset_, interval->start);
        const auto hr =
            reader_.SetCurrentPosition(mf::GUID_NULL, static_cast<std::int64_t>(std::min(position, kMaxSignedTicks)));
        if (com::failed(hr)) return std::unexpected(native_error(MediaFoundationStage::Decode, hr));
        return Step::Next;
      }
    }
    const std::uint64_t time = checked::saturating_add(stamp, offset_);
    if (frames > 0) {
      if (previous_end_ && time > checked::saturating_add(*previous_end_, kNativeAudioGapTolerance))
        return invalid("native audio samples have a timestamp gap");
      previous_end_ = checked::saturating_add(time, ticks_of_frames(frames, layout_.sample_rate));
    }
    std::uint64_t from = 0;
    std::uint64_t to = frames;
    if (const auto& interval = request_.interval) {
      if (time >= interval->end) {
        ended_past_interval_ = frames > 0;
        return Step::Stop;
      }
      from = std::min(frames, frames_within(interval->start > time ? interval->start - time : 0, layout_.sample_rate));
      to = std::min(frames, frames_within(interval->end - time, layout_.sample_rate));
    }
    if (to <= from) return Step::Next;
    auto total = checked::add(frames_, to - from);
    if (!total) return invalid("decoded PCM frame count overflowed");
    frames_ = *total;
    const std::uint64_t chunk_time = checked::saturating_add(time, ticks_of_frames(from, layout_.sample_rate));
    if (!first_frame_time_) first_frame_time_ = chunk_time;
    if (!sink) return Step::Next;
    const std::span<const float> samples(floats_.data() + from * layout_.channels, (to - from) * layout_.channels);
    return sink(NativePcmChunk{samples, chunk_time, layout_}) == PcmSinkAnswer::Stop ? Step::Stop : Step::Next;
  }

  std::expected<NativePcm, MediaError> finish() const {
    if (!ended_past_interval_ && frames_ == 0) return invalid("no native audio samples");
    if (first_frame_time_ == 0U && request_.declared_start > kMaxSignedTicks) return invalid("audio start overflow");
    return NativePcm{first_frame_time_, frames_, request_.stream_index, layout_};
  }

  mf::SourceReader& reader_;
  const NativePcmRequest& request_;
  PcmLayout layout_;
  std::vector<float> floats_;
  bool first_sample_ = true;
  std::uint64_t offset_ = 0;
  std::optional<std::uint64_t> previous_end_;
  std::optional<std::uint64_t> first_frame_time_;
  std::uint64_t frames_ = 0;
  bool ended_past_interval_ = false;
};

}  // namespace

std::expected<NativeAudioFormat, com::WindowsError> read_audio_output_format(mf::SourceReader& reader,
                                                                             std::uint32_t stream) {
  auto type = reader.GetCurrentMediaType(stream);
  if (!type) return std::unexpected(com::capture_windows_error(type.error()));
  if (*type == nullptr) return std::unexpected(com::capture_windows_error(com::E_POINTER));
  NativeAudioFormat format;
  for (auto [key, field] : {std::pair{mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, &format.sample_rate},
                            std::pair{mf::MF_MT_AUDIO_NUM_CHANNELS, &format.channels},
                            std::pair{mf::MF_MT_AUDIO_BITS_PER_SAMPLE, &format.bits_per_sample}}) {
    auto value = (*type)->GetUINT32(key);
    if (!value) return std::unexpected(com::capture_windows_error(value.error()));
    *field = *value;
  }
  return format;
}

std::expected<NativePcm, MediaError> decode_native_pcm(const NativePcmRequest& request,
                                                       const std::function<bool()>& stop, const NativePcmSink& sink) {
  if (request.interval && request.interval->end <= request.interval->start)
    return invalid("Invalid audio decode interval");
  auto runtime = start_media_foundation();
  if (!runtime) return std::unexpected(media_error_from_startup(std::move(runtime.error())));
  auto opened = mf::MFCreateSourceReaderFromURL(request.path, nullptr);
  if (!opened) return std::unexpected(native_error(MediaFoundationStage::Open, opened.error()));
  if (*opened == nullptr)
    return std::unexpected(native_error(MediaFoundationStage::Open, com::last_error_or(com::E_POINTER)));
  mf::SourceReader& reader = **opened;
  if (auto configured = request_float_output(reader, request); !configured)
    return std::unexpected(std::move(configured.error()));
  auto layout = checked_layout(reader, request.stream_index);
  if (!layout) return std::unexpected(std::move(layout.error()));
  return PcmReadLoop(reader, request, *layout).run(stop, sink);
}

}  // namespace velmor::windows_media_foundation
