// Float PCM through a synchronous source reader: the output type asked for, the layout checked on
// the first samples and on every type change, the buffers timed, checked for gaps and cut to the
// interval.

#include <velmor_windows_media_foundation/native_pcm.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "source_reader/native_error.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::windows_media_foundation {
namespace {

using playback_contract::MediaFoundationStage;

// The two fixed messages are separate because a bad format and a changed format are refused at
// different points: the first in checked_layout, the second in take.
constexpr char kInvalidLayout[] = "Media Foundation negotiated an invalid float PCM layout";
constexpr char kLayoutChanged[] = "native audio layout changed after PCM output";
// Seeks and start times are signed 64-bit, so unsigned tick values are clamped to this or refused
// against it before a cast.
constexpr std::uint64_t kMaxSignedTicks = std::numeric_limits<std::int64_t>::max();

std::unexpected<MediaError> invalid_pcm(const char* text) {
  return std::unexpected(MediaError::invalid_decoded_media(text));
}

// The ticks that `frames` frames last at `rate`, truncated and saturating.
std::uint64_t ticks_of_frames(std::uint64_t frames, std::uint32_t rate) {
  // The product is formed in 128 bits so that a large frame count cannot wrap. 1024 frames at
  // 48000 Hz give 213333 ticks, the fraction dropped. The rate must not be zero; checked_layout
  // has refused such a layout before this is called.
  const unsigned __int128 ticks = static_cast<unsigned __int128>(frames) * kTicksPerSecond / rate;
  return ticks > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(ticks);
}
// The number of frames at `rate` that start within `ticks` from the first: ceil(ticks × rate / 10^7).
std::uint64_t frames_within(std::uint64_t ticks, std::uint32_t rate) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * rate;
  // Adding the divisor less one rounds up, so a frame that starts inside the span is counted. At
  // 48000 Hz frame 1 starts at 208.3 ticks: 208 ticks give 1 frame, 209 give 2, and 0 give 0.
  const unsigned __int128 frames = (scaled + kTicksPerSecond - 1) / kTicksPerSecond;
  return frames > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(frames);
}

// Reads back what the reader settled on instead of trusting the request. Later code divides by
// both the rate and the channel count, so a zero in either has to be refused here.
std::expected<PcmLayout, MediaError> checked_layout(mf::SourceReader& reader, std::uint32_t stream) {
  auto format = read_audio_output_format(reader, stream);
  if (!format) return std::unexpected(MediaError::native(MediaFoundationStage::DecoderConfiguration, format.error()));
  if (format->sample_rate == 0 || format->channels == 0 || format->bits_per_sample != 32)
    return invalid_pcm(kInvalidLayout);
  return PcmLayout{format->sample_rate, format->channels};
}

// Asks for float audio on the one requested stream. The reader may fill in what the type leaves
// out, so open_reader reads the layout back afterwards.
std::expected<void, MediaError> request_float_output(mf::SourceReader& reader, const NativePcmRequest& request) {
  auto type = mf::MFCreateMediaType();
  if (!type) return std::unexpected(native_error(MediaFoundationStage::DecoderConfiguration, type.error()));
  if (*type == nullptr)
    return std::unexpected(native_error(MediaFoundationStage::DecoderConfiguration, com::E_POINTER));
  mf::MediaType& wanted = **type;
  const std::uint32_t stream = request.stream_index;
  // The calls are collected as closures and run in order further down, so the first failing code
  // ends the set-up and later steps are not tried. They capture locals by reference and must not
  // outlive this function.
  std::vector<std::function<com::HRESULT()>> steps{
      [&] { return wanted.SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Audio); },
      [&] { return wanted.SetGUID(mf::MF_MT_SUBTYPE, mf::MFAudioFormat_Float); },
  };
  // Without a requested output the rate and channel count stay out of the type, and the layout
  // that the reader reports is used.
  if (request.output) {
    steps.emplace_back(
        [&] { return wanted.SetUINT32(mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, request.output->sample_rate); });
    steps.emplace_back([&] { return wanted.SetUINT32(mf::MF_MT_AUDIO_NUM_CHANNELS, request.output->channels); });
  }
  // Everything is deselected before the one stream is selected; the other way round would switch
  // off the wanted stream too.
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
  // A sample may hold several buffers; joining them gives one block that a single memcpy can take.
  auto buffer = sample.ConvertToContiguousBuffer();
  if (!buffer) return std::unexpected(native_error(MediaFoundationStage::Decode, buffer.error()));
  if (*buffer == nullptr) return std::unexpected(native_error(MediaFoundationStage::Decode, com::E_POINTER));
  auto locked = (*buffer)->Lock();
  if (!locked) return std::unexpected(native_error(MediaFoundationStage::Decode, locked.error()));
  // The fault is only noted here, because the buffer is locked and has to be unlocked before any
  // return.
  const bool malformed = locked->data == nullptr || locked->current_length % sizeof(float) != 0;
  if (!malformed) {
    // The resize also shrinks, so out.size() is exactly this sample's float count even though the
    // caller reuses the vector.
    out.resize(locked->current_length / sizeof(float));
    std::memcpy(out.data(), locked->data, locked->current_length);
  }
  const com::HRESULT unlocked = (*buffer)->Unlock();
  // Malformed data is reported ahead of a failed unlock.
  if (malformed) return invalid_pcm("Media Foundation returned malformed float PCM bytes");
  if (com::failed(unlocked)) return std::unexpected(native_error(MediaFoundationStage::Decode, unlocked));
  return {};
}

}  // namespace

// What a reader carries from one read to the next.
struct NativePcmStream::State {
  // Read, timed frames past the end of the read that took them: the next read begins with them.
  struct PendingChunk {
    // Start of the first kept frame in ticks with the offset already added, so the next read must
    // not add it again.
    std::uint64_t time = 0;
    std::vector<float> samples;
    // The layout these frames were read with; deliver cuts and hands them on by this one.
    PcmLayout layout;
  };

  std::shared_ptr<mf::SourceReader> reader;
  // read_on replaces the interval here before it runs, and resume_point reports its end.
  NativePcmRequest request;  // its interval: the last read's
  PcmLayout layout;
  // Cleared by the first sample of the reader's life, not of each read, so a continued read
  // neither works out the offset again nor seeks.
  bool first_sample = true;
  // Ticks added to each sample's stamp: the declared start if the first stamp was zero or
  // negative, otherwise 0.
  std::uint64_t offset = 0;
  // End of the last sample that had frames, empty before the first. It lives here so that the gap
  // check also spans two reads.
  std::optional<std::uint64_t> previous_end;
  std::deque<PendingChunk> pending;
  // Set only by NativePcmStream::read. A one-shot decode leaves it off, and frames past the
  // interval are dropped.
  bool keep_pending = false;
  bool resumable = false;  // the last read stopped at its interval's end
  // True when this state owes Media Foundation a shutdown for the start-up that read made for it.
  bool holds_startup = false;

  ~State() {
    // The reader has to go before the shutdown, since it is a Media Foundation object; members
    // would otherwise be destroyed only after this body.
    reader.reset();
    if (holds_startup) (void)mf::MFShutdown();
  }
};

namespace {

using PendingChunk = NativePcmStream::State::PendingChunk;

// One read over a State. Its own members hold the totals of this read alone, while whatever the
// next read needs goes into the State. Kept chunks go straight to deliver; new samples pass
// through take, which checks and times them, and then through deliver as well.
class PcmReadLoop {
 public:
  PcmReadLoop(NativePcmStream::State& state, std::optional<PcmInterval> interval)
      : state_(state), interval_(interval) {}

  // The frames left over from the last read, then the reader's.
  std::expected<NativePcm, MediaError> run(const std::function<bool()>& stop, const NativePcmSink& sink) {
    std::deque<PendingChunk> chunks;
    // The queue is emptied first because deliver may push to state_.pending while these chunks are
    // being walked.
    chunks.swap(state_.pending);
    // Cleared up front, so a read that fails part-way does not count as resumable.
    state_.resumable = false;
    bool stopped = false;
    for (PendingChunk& chunk : chunks) {
      if (stopped) {
        // Chunks after the stopping one go back unchanged, behind whatever deliver kept of that
        // one, so time order holds.
        state_.pending.push_back(std::move(chunk));
        continue;
      }
      auto step = deliver(chunk.time, chunk.samples, chunk.layout, sink);
      if (!step) return std::unexpected(std::move(step.error()));
      stopped = *step == Step::Stop;
    }
    // If the kept frames already reached the end of the interval, the reader is not touched.
    if (!stopped) {
      auto read = read_samples(stop, sink);
      if (!read) return std::unexpected(std::move(read.error()));
    }
    state_.resumable = reached_end_;
    return finish();
  }

 private:
  enum class Step : std::uint8_t { Next, Stop };

  std::expected<void, MediaError> read_samples(const std::function<bool()>& stop, const NativePcmSink& sink) {
    // Counts reads in a row that bring no sample, so a reader that never delivers or ends cannot
    // hold the loop forever.
    std::uint32_t empty_reads = 0;
    while (true) {
      auto read = state_.reader->ReadSample(state_.request.stream_index);
      if (!read) return std::unexpected(native_error(MediaFoundationStage::Decode, read.error()));
      if ((read->stream_flags & mf::MF_SOURCE_READERF_ERROR) != 0)
        return std::unexpected(native_error(MediaFoundationStage::Decode, com::E_FAIL));
      // The end-of-stream flag is looked at only when no sample came, so a sample that carries the
      // flag is still taken. Ending here leaves reached_end_ false, and the reader is then not
      // kept.
      if (read->sample == nullptr) {
        if ((read->stream_flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) != 0) return {};
        if (++empty_reads >= kMaxEmptyNativeReads) return invalid_pcm("reader returned too many empty samples");
        continue;
      }
      empty_reads = 0;
      auto step = take(*read, sink);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == Step::Stop) return {};
      // Asked after each sample taken. A stop is a success with the frames so far, but the read is
      // marked as not having reached its end, so it cannot be continued.
      if (stop && stop()) {
        reached_end_ = false;
        return {};
      }
    }
  }

  // Turns one reader sample into timed floats: checks the layout, copies, settles the offset on
  // the first sample, tests for a gap and passes the frames to deliver.
  std::expected<Step, MediaError> take(const mf::ReadSampleResult& read, const NativePcmSink& sink) {
    const NativePcmRequest& request = state_.request;
    PcmLayout& layout = state_.layout;
    // The layout is read back for each sample until this read has counted a frame, and after that
    // only when the reader flags a type change.
    if (frames_ == 0 || (read.stream_flags & mf::MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0) {
      auto now = checked_layout(*state_.reader, request.stream_index);
      if (!now) return std::unexpected(std::move(now.error()));
      if (*now != layout) {
        // Before any frame has been counted a different layout may be adopted, unless the caller
        // asked for a specific one. Afterwards a change is an error, because the sink already
        // holds frames in the old layout.
        if (frames_ > 0 || (request.output && *now != *request.output)) return invalid_pcm(kLayoutChanged);
        layout = *now;
      }
    }
    if (auto copied = copy_floats(*read.sample, floats_); !copied) return std::unexpected(std::move(copied.error()));
    if (floats_.size() % layout.channels != 0) return invalid_pcm("decoded PCM does not contain complete audio frames");
    const std::uint64_t frames = floats_.size() / layout.channels;

    // A negative stamp counts as 0, which also makes it eligible for the declared start below.
    const std::uint64_t stamp = read.timestamp > 0 ? static_cast<std::uint64_t>(read.timestamp) : 0;
    if (state_.first_sample) {
      state_.first_sample = false;
      // A first stamp of zero is taken as a stream that counts from its own beginning, so the
      // declared start is added to every stamp. With a declared start of 500000, a first stamp of
      // 0 sets the offset to 500000, while a first stamp of 500000 leaves it at 0.
      if (stamp == 0) {
        if (request.declared_start > kMaxSignedTicks) return invalid_pcm("audio start overflow");
        state_.offset = request.declared_start;
      }
      // The first sample is needed to learn the offset, and only then can the interval's start be
      // turned into the reader's own time. With an offset of 500000 and a start of 20000000 the
      // seek goes to 19500000. The sample itself is dropped, and previous_end is still empty, so
      // the jump is not taken for a gap.
      if (interval_ && checked::saturating_add(stamp, state_.offset) < interval_->start) {
        const std::uint64_t position = interval_->start - std::min(state_.offset, interval_->start);
        const auto hr = state_.reader->SetCurrentPosition(
            mf::GUID_NULL, static_cast<std::int64_t>(std::min(position, kMaxSignedTicks)));
        if (com::failed(hr)) return std::unexpected(native_error(MediaFoundationStage::Decode, hr));
        return Step::Next;
      }
    }
    const std::uint64_t time = checked::saturating_add(stamp, state_.offset);
    // A sample without frames neither is tested for a gap nor moves previous_end.
    if (frames > 0) {
      // Only a jump forward beyond the tolerance fails; a sample that starts before the previous
      // end is accepted.
      if (state_.previous_end && time > checked::saturating_add(*state_.previous_end, kNativeAudioGapTolerance))
        return invalid_pcm("native audio samples have a timestamp gap");
      state_.previous_end = checked::saturating_add(time, ticks_of_frames(frames, layout.sample_rate));
    }
    return deliver(time, floats_, layout, sink);
  }

  // Cuts timed frames to the interval and hands them on; with a kept reader, what lies past the
  // interval's end waits for the next read.
  std::expected<Step, MediaError> deliver(std::uint64_t time, std::span<const float> floats, PcmLayout layout,
                                          const NativePcmSink& sink) {
    const std::uint64_t frames = floats.size() / layout.channels;
    std::uint64_t from = 0;
    std::uint64_t to = frames;
    if (interval_) {
      // The whole chunk lies past the interval, which is half-open, so a chunk that starts exactly
      // at its end belongs to the next read.
      if (time >= interval_->end) {
        // Lets finish accept a read that counted no frames, because audio was found, only later
        // than the interval.
        ended_past_interval_ = frames > 0;
        reached_end_ = true;
        keep(time, floats, layout);
        return Step::Stop;
      }
      // For 1024 frames at time 0 and 48000 Hz with the interval 100000 to 200000, from is 480 and
      // to is 960: 480 frames are handed on and the last 64 are kept. A chunk that starts inside
      // the interval has from 0.
      from = std::min(frames, frames_within(interval_->start > time ? interval_->start - time : 0, layout.sample_rate));
      // The early return above guarantees that the interval's end is greater than time, so this
      // cannot wrap.
      to = std::min(frames, frames_within(interval_->end - time, layout.sample_rate));
      // The tail's time is not before the interval's end, because to was rounded up, so the next
      // read starts with its first frame. Keeping a tail does not stop the read; the next chunk at
      // or past the end does.
      if (to < frames)
        keep(checked::saturating_add(time, ticks_of_frames(to, layout.sample_rate)),
             floats.subspan(to * layout.channels), layout);
    }
    // Nothing is left when the chunk is empty or lies wholly before the interval's start.
    if (to <= from) return Step::Next;
    auto total = checked::add(frames_, to - from);
    if (!total) return invalid_pcm("decoded PCM frame count overflowed");
    frames_ = *total;
    const std::uint64_t chunk_time = checked::saturating_add(time, ticks_of_frames(from, layout.sample_rate));
    if (!first_frame_time_) first_frame_time_ = chunk_time;
    // Without a sink the frames are still counted and timed, which is enough to measure the audio.
    if (!sink) return Step::Next;
    // The span points into a buffer that is reused or freed after this call, so the sink must copy
    // what it wants to keep.
    const std::span<const float> samples = floats.subspan(from * layout.channels, (to - from) * layout.channels);
    if (sink(NativePcmChunk{samples, chunk_time, layout}) == PcmSinkAnswer::Continue) return Step::Next;
    // A sink that asks to stop may leave the interval unfinished, so the reader is not offered for
    // continuing.
    reached_end_ = false;
    return Step::Stop;
  }

  // The frames are copied because the source span usually points into floats_, which the next
  // sample overwrites.
  void keep(std::uint64_t time, std::span<const float> floats, PcmLayout layout) {
    if (state_.keep_pending && !floats.empty())
      state_.pending.push_back(PendingChunk{time, std::vector<float>(floats.begin(), floats.end()), layout});
  }

  std::expected<NativePcm, MediaError> finish() const {
    // No frames at all is an error, unless a chunk with frames was met past the interval's end.
    if (!ended_past_interval_ && frames_ == 0) return invalid_pcm("no native audio samples");
    // An empty optional does not equal 0U, so this applies only when the first counted frame is at
    // time 0, the case in which native_pcm_start_time may use a declared start.
    if (first_frame_time_ == 0U && state_.request.declared_start > kMaxSignedTicks)
      return invalid_pcm("audio start overflow");
    return NativePcm{first_frame_time_, frames_, state_.request.stream_index, state_.layout};
  }

  // Borrowed: the State has to outlive the loop.
  NativePcmStream::State& state_;
  std::optional<PcmInterval> interval_;
  // Kept between samples so that its memory is reused.
  std::vector<float> floats_;
  std::optional<std::uint64_t> first_frame_time_;
  std::uint64_t frames_ = 0;
  bool ended_past_interval_ = false;
  // True only if a chunk at or past the interval's end stopped the read; it decides whether the
  // stream may be continued.
  bool reached_end_ = false;
};

// A new reader for the request, configured for float output.
std::expected<void, MediaError> open_reader(NativePcmStream::State& state) {
  auto opened = mf::MFCreateSourceReaderFromURL(state.request.path, nullptr);
  if (!opened) return std::unexpected(native_error(MediaFoundationStage::Open, opened.error()));
  if (*opened == nullptr)
    return std::unexpected(native_error(MediaFoundationStage::Open, com::last_error_or(com::E_POINTER)));
  state.reader = std::move(*opened);
  if (auto configured = request_float_output(*state.reader, state.request); !configured)
    return std::unexpected(std::move(configured.error()));
  // Read back at once, so that the state has a non-zero rate and channel count before the first
  // sample is handled.
  auto layout = checked_layout(*state.reader, state.request.stream_index);
  if (!layout) return std::unexpected(std::move(layout.error()));
  state.layout = *layout;
  return {};
}

}  // namespace

// Reads the current type, the one the reader will output, not the stream's native type. One
// missing attribute fails the whole read, so no half-filled format is returned.
std::expected<NativeAudioFormat, com::WindowsError> read_audio_output_format(mf::SourceReader& reader,
                                                                             std::uint32_t stream) {
  auto type = reader.GetCurrentMediaType(stream);
  if (!type) return std::unexpected(com::capture_windows_error(type.error()));
  if (*type == nullptr) return std::unexpected(com::capture_windows_error(com::E_POINTER));
  NativeAudioFormat format;
  // Pairs each attribute with the field it fills, so that all three share one error path.
  for (auto [key, field] : {std::pair{mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, &format.sample_rate},
                            std::pair{mf::MF_MT_AUDIO_NUM_CHANNELS, &format.channels},
                            std::pair{mf::MF_MT_AUDIO_BITS_PER_SAMPLE, &format.bits_per_sample}}) {
    auto value = (*type)->GetUINT32(key);
    if (!value) return std::unexpected(com::capture_windows_error(value.error()));
    *field = *value;
  }
  return format;
}

// One-shot decode. Without an interval it runs to the end of the stream; no frames are kept and
// the reader goes when the call returns.
std::expected<NativePcm, MediaError> decode_native_pcm(const NativePcmRequest& request,
                                                       const std::function<bool()>& stop, const NativePcmSink& sink) {
  if (request.interval && request.interval->end <= request.interval->start)
    return invalid_pcm("Invalid audio decode interval");
  // Declared before the state, so the reader is destroyed first, while this start-up still holds.
  auto runtime = start_media_foundation();
  if (!runtime) return std::unexpected(media_error_from_startup(std::move(runtime.error())));
  NativePcmStream::State state;
  state.request = request;
  if (auto opened = open_reader(state); !opened) return std::unexpected(std::move(opened.error()));
  return PcmReadLoop(state, request.interval).run(stop, sink);
}

// Defaulted in this file because destroying or moving state_ needs the complete State type.
NativePcmStream::NativePcmStream() noexcept = default;
NativePcmStream::~NativePcmStream() = default;
NativePcmStream::NativePcmStream(NativePcmStream&&) noexcept = default;
NativePcmStream& NativePcmStream::operator=(NativePcmStream&&) noexcept = default;

// Opens a new reader and keeps it in state_ if the read stops at the interval's end, so that
// read_on can go on from there. Unlike decode_native_pcm it requires an interval.
std::expected<NativePcm, MediaError> NativePcmStream::read(const NativePcmRequest& request,
                                                           const std::function<bool()>& stop,
                                                           const NativePcmSink& sink) {
  // Any earlier reader is dropped first, even if the new request is then refused.
  state_.reset();
  if (!request.interval || request.interval->end <= request.interval->start)
    return invalid_pcm("Invalid audio decode interval");
  auto runtime = start_media_foundation();
  if (!runtime) return std::unexpected(media_error_from_startup(std::move(runtime.error())));
  // The kept reader outlives this call's start-up.
  if (auto hr = mf::MFStartup(mf::MF_VERSION, mf::MFSTARTUP_FULL); com::failed(hr))
    return std::unexpected(MediaError::native(MediaFoundationStage::Open, com::capture_windows_error(hr)));
  auto state = std::make_unique<State>();
  // Set right after the start-up succeeded, so each return from here on balances it through the
  // State's destructor.
  state->holds_startup = true;
  state->keep_pending = true;
  state->request = request;
  if (auto opened = open_reader(*state); !opened) return std::unexpected(std::move(opened.error()));
  auto pcm = PcmReadLoop(*state, request.interval).run(stop, sink);
  // A failed read, the end of the stream or a stop leaves state_ empty, and the reader is released
  // on return.
  if (pcm && state->resumable) state_ = std::move(state);
  return pcm;
}

std::optional<std::uint64_t> NativePcmStream::resume_point() const noexcept {
  if (!state_) return std::nullopt;
  // A kept state came from read or read_on, and both store an interval in it, so it can be
  // dereferenced.
  return state_->request.interval->end;
}

std::expected<NativePcm, MediaError> NativePcmStream::read_on(std::uint64_t end, const std::function<bool()>& stop,
                                                              const NativePcmSink& sink) {
  // Taken out before any check, so a refused or failed call also ends the stream and resume_point
  // becomes empty.
  auto state = std::move(state_);
  if (!state || end <= state->request.interval->end) return invalid_pcm("Invalid audio decode interval");
  auto runtime = start_media_foundation();
  if (!runtime) return std::unexpected(media_error_from_startup(std::move(runtime.error())));
  // The new interval begins exactly where the last one ended: after 100000 to 200000, an end of
  // 300000 delivers 200000 to 300000, with the kept frames first.
  const PcmInterval interval{state->request.interval->end, end};
  state->request.interval = interval;
  auto pcm = PcmReadLoop(*state, interval).run(stop, sink);
  if (pcm && state->resumable) state_ = std::move(state);
  return pcm;
}

// Turns a window of engine frames into ticks, starting earlier by the pre-roll. The products are
// formed in 128 bits, so extreme frame numbers reach the range check without wrapping.
std::optional<PcmInterval> native_pcm_window_interval(std::int64_t first_frame, std::int64_t end_frame) noexcept {
  const auto ticks = [](std::int64_t frames) {
    return static_cast<checked::i128>(frames) * kTicksPerSecond / playback_contract::kEngineSampleRate;
  };
  // Near the beginning the pre-roll is cut short at frame 0 instead of giving a negative start.
  const std::int64_t start_frame = first_frame <= kNativePcmPreRollFrames ? 0 : first_frame - kNativePcmPreRollFrames;
  const checked::i128 start = ticks(start_frame);
  const checked::i128 end = ticks(end_frame);
  // An empty or reversed window, or one that ends past the signed tick range, gives no interval.
  if (start < 0 || end <= start || end > static_cast<checked::i128>(kMaxSignedTicks)) return std::nullopt;
  return PcmInterval{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)};
}

// Decides where the decoded audio starts on the track's timeline. A first frame at time 0 takes a
// non-zero track start: 0 with a track start of 210000 gives 210000. Any other first time is used
// as it is.
std::expected<std::int64_t, MediaError> native_pcm_start_time(const NativePcm& pcm, std::int64_t track_start) {
  // With no frame counted this is 0, and the track start is not used, because the test below needs
  // a real time of 0.
  const std::uint64_t first = pcm.first_frame_time.value_or(0);
  if (pcm.first_frame_time == 0U && track_start != 0) {
    if (track_start < 0) return invalid_pcm("audio start overflow");
    return track_start;
  }
  return static_cast<std::int64_t>(std::min(first, kMaxSignedTicks));
}

}  // namespace velmor::windows_media_foundation
