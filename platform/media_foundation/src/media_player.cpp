/*
 * Plays the audio of one media item at a time. Requests are queued and run in order on the
 * player's own thread, a second thread decodes into a bounded buffer, and the audio device pulls
 * from that buffer. The position is not stored while playing but worked out from the device's
 * played frames since an anchor. Outcomes reach the callback as events, sent after the state lock
 * is released. An item has to be created and set before Play can succeed, and Shutdown ends the
 * player for good.
 */
#include <velmor_media_foundation/media_player.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>
#include <vector>

#include <velmor_core_audio/pull_stream.hpp>
#include <velmor_media_foundation/source_reader.hpp>

namespace velmor::mf {

namespace {

constexpr std::uint64_t kFeedFrames = 96'000;  // 2 s decoded ahead of the device
constexpr std::uint64_t kStartFrames = 2'400;  // 50 ms decoded before the device starts
// The stop position of a clip whose duration is unknown and that has no stop set.
constexpr std::int64_t kEndless = std::numeric_limits<std::int64_t>::max();
// How often the player's thread looks for the end of the clip while playing with no commands
// queued.
constexpr auto kEndPoll = std::chrono::milliseconds(10);
// Bounds both the wait before a start and a pull's wait for the decoder.
constexpr auto kPrefillLimit = std::chrono::seconds(5);

// A function-local static is built on first use, so the lock exists even for a caller that runs
// during static initialisation.
std::mutex& filter_lock() {
  static std::mutex lock;
  return lock;
}
MediaPlayerEventFilter& event_filter() {
  static MediaPlayerEventFilter filter;
  return filter;
}

// Rounds to the nearest frame, for ticks of 0 or more. At 48 kHz, 500,000 ticks (50 ms) give 2,400
// frames, and 200 ticks, 0.96 of a frame, give 1. The product is taken in 128 bits because a large
// tick count times the sample rate does not fit in 64.
std::int64_t frame_of(std::int64_t ticks) {
  return static_cast<std::int64_t>((static_cast<__int128>(ticks) * core_audio::kSampleRate + kTicksPerSecond / 2) /
                                   kTicksPerSecond);
}
std::int64_t ticks_of_frames(double frames) {
  return static_cast<std::int64_t>(frames * kTicksPerSecond / core_audio::kSampleRate);
}

// Kept in the reader's stream order, so the index in the vector is also the stream number passed
// to the reader.
struct StreamInfo {
  GUID major = GUID_NULL;
  bool selected = false;
};

}  // namespace

// ---- property values --------------------------------------------------------------------------

Result<std::int64_t> PropVariantToInt64(const PropVariant& value) noexcept {
  constexpr HRESULT overflow = com::hresult_from_win32(534);  // ERROR_ARITHMETIC_OVERFLOW
  switch (value.vt) {
    case PropVariant::VT_I8:
      return value.hVal;
    case PropVariant::VT_UI8:
      // Values from 2^63 up have no signed counterpart; the cast would turn them negative.
      if (value.uhVal > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(overflow);
      return static_cast<std::int64_t>(value.uhVal);
    case PropVariant::VT_EMPTY:
      break;
  }
  return std::unexpected(com::E_INVALIDARG);
}

Result<std::uint64_t> PropVariantToUInt64(const PropVariant& value) noexcept {
  constexpr HRESULT overflow = com::hresult_from_win32(534);
  switch (value.vt) {
    case PropVariant::VT_UI8:
      return value.uhVal;
    case PropVariant::VT_I8:
      // Without this check -1 would come out as 2^64 - 1.
      if (value.hVal < 0) return std::unexpected(overflow);
      return static_cast<std::uint64_t>(value.hVal);
    case PropVariant::VT_EMPTY:
      break;
  }
  return std::unexpected(com::E_INVALIDARG);
}

HRESULT PropVariantClear(PropVariant& value) noexcept {
  value = PropVariant{};
  return com::S_OK;
}

// ---- media items ------------------------------------------------------------------------------

struct MediaItem::State {
  // The path, the duration, the user data and the number of streams are fixed before the item is
  // shared, so they are read without the lock. The selection flags and the start and stop
  // positions can change later and need it.
  std::filesystem::path path;
  std::vector<StreamInfo> streams;
  // 0 stands for unknown, and do_set_item then treats the clip as endless.
  std::uint64_t duration = 0;  // 100 ns
  // Without a value the clip starts at 0; without a stop it runs for its duration.
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> stop;
  std::uintptr_t user_data = 0;
  mutable std::mutex lock;
};

MediaItem::MediaItem(std::unique_ptr<State> state) : state_(std::move(state)) {}
MediaItem::~MediaItem() = default;

Result<std::uint32_t> MediaItem::GetNumberOfStreams() const {
  return static_cast<std::uint32_t>(state_->streams.size());
}

Result<bool> MediaItem::GetStreamSelection(std::uint32_t stream) const {
  std::lock_guard lock(state_->lock);
  if (stream >= state_->streams.size()) return std::unexpected(com::MF_E_INVALIDSTREAMNUMBER);
  return state_->streams[stream].selected;
}

// Takes effect the next time the item is set on a player, because do_set_item reads the flags
// once.
HRESULT MediaItem::SetStreamSelection(std::uint32_t stream, bool enabled) {
  std::lock_guard lock(state_->lock);
  if (stream >= state_->streams.size()) return com::MF_E_INVALIDSTREAMNUMBER;
  state_->streams[stream].selected = enabled;
  return com::S_OK;
}

HRESULT MediaItem::GetDuration(const GUID& time_format, PropVariant* duration) const {
  if (duration == nullptr) return com::E_POINTER;
  if (time_format != MFP_POSITIONTYPE_100NS) return com::MF_E_UNSUPPORTED_TIME_FORMAT;
  *duration = prop_ui8(state_->duration);
  return com::S_OK;
}

HRESULT MediaItem::SetStartStopPosition(const GUID* start_format, const PropVariant* start, const GUID* stop_format,
                                        const PropVariant* stop) {
  // Three cases for each bound: a null format leaves it as it was, an empty value clears it, and a
  // number of 0 or more replaces it.
  const auto read = [](const GUID* format, const PropVariant* value, std::optional<std::int64_t>& out) -> HRESULT {
    if (format == nullptr) return com::S_OK;
    if (*format != MFP_POSITIONTYPE_100NS) return com::MF_E_UNSUPPORTED_TIME_FORMAT;
    if (value == nullptr) return com::E_POINTER;
    if (value->vt == PropVariant::VT_EMPTY) {
      out.reset();
      return com::S_OK;
    }
    auto v = PropVariantToInt64(*value);
    if (!v) return v.error();
    if (*v < 0) return com::E_INVALIDARG;
    out = *v;
    return com::S_OK;
  };
  std::lock_guard lock(state_->lock);
  // Both bounds are worked out on copies, so a bad stop does not leave a new start behind.
  std::optional<std::int64_t> new_start = state_->start;
  std::optional<std::int64_t> new_stop = state_->stop;
  if (HRESULT hr = read(start_format, start, new_start); com::failed(hr)) return hr;
  if (HRESULT hr = read(stop_format, stop, new_stop); com::failed(hr)) return hr;
  // Compared after merging with the stored values: with a stop of 5 s already set, giving only a
  // start of 6 s fails.
  if (new_start && new_stop && *new_start >= *new_stop) return com::E_INVALIDARG;
  state_->start = new_start;
  state_->stop = new_stop;
  return com::S_OK;
}

HRESULT MediaItem::GetStartStopPosition(GUID* start_format, PropVariant* start, GUID* stop_format,
                                        PropVariant* stop) const {
  std::lock_guard lock(state_->lock);
  if (start_format != nullptr) *start_format = MFP_POSITIONTYPE_100NS;
  if (stop_format != nullptr) *stop_format = MFP_POSITIONTYPE_100NS;
  if (start != nullptr) *start = state_->start ? prop_i8(*state_->start) : PropVariant{};
  if (stop != nullptr) *stop = state_->stop ? prop_i8(*state_->stop) : PropVariant{};
  return com::S_OK;
}

std::uintptr_t MediaItem::GetUserData() const noexcept { return state_->user_data; }

// ---- the decoded audio between the decoding thread and the device ------------------------------

namespace {

// One clip being fed: the reader (used by the decoding thread alone), the stream and the span.
struct FeedJob {
  // Shared, so a decode still under way keeps its reader alive after the player has dropped or
  // replaced its own.
  std::shared_ptr<SourceReader> reader;
  std::uint32_t stream = 0;
  std::int64_t from = 0;  // 100 ns
  std::int64_t stop = 0;
};

// A bounded buffer of interleaved stereo floats with its own decoding thread. Each restart raises
// generation_, and a decode that finds the number changed gives up without touching the new clip's
// samples. One condition variable serves every waiter (the decoder for a job or room, a start for
// its prefill, a pull for data), which is why the notifications wake all of them.
class Feed {
 public:
  Feed() : thread_([this] { run(); }) {}
  ~Feed() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      // A decoder waiting for room checks the generation and not quit_; without this step the join
      // below could wait forever on a full buffer.
      ++generation_;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Drops what is buffered and feeds `job` (none: nothing, ended at once).
  void restart(std::optional<FeedJob> job) {
    {
      std::lock_guard lock(mutex_);
      // All of this changes under one lock, so neither the decoder nor a pull sees the old samples
      // with the new generation. Clearing drained_ keeps the end of the last clip from being taken
      // for the end of this one. A job not yet picked up is simply replaced.
      ++generation_;
      samples_.clear();
      fraction_ = 0.0;
      ended_ = !job.has_value();
      drained_ = false;
      job_ = std::move(job);
    }
    changed_.notify_all();
  }

  // Until `frames` are decoded or the clip's audio has all been (bounded). The rest of the buffer
  // fills while the device plays: waiting for all of it would start every reload late by as long.
  void wait_holding(std::uint64_t frames) {
    std::unique_lock lock(mutex_);
    // The decoder pauses once the buffer is full, so waiting for more than that would just run
    // into the time limit.
    frames = std::min(frames, kFeedFrames);
    // The count is doubled because a frame is two samples. The result is ignored: after the time
    // limit the start goes ahead with what there is.
    changed_.wait_for(lock, kPrefillLimit, [&] { return ended_ || samples_.size() >= 2 * frames || quit_; });
  }

  // Applies from the next pull; buffered samples are kept, since they are stored at the original
  // speed.
  void set_rate(double rate) {
    std::lock_guard lock(mutex_);
    rate_ = rate;
  }

  [[nodiscard]] bool drained() {
    std::lock_guard lock(mutex_);
    return drained_;
  }

  // The device's pull. A device on the system clock never waits for the decoder: what is not
  // decoded yet plays as silence. A device on a manual clock plays no time while it waits, so its
  // pull waits (bounded) for the frames the decoder has still to hand over.
  std::size_t pull(std::span<float> out) {
    const std::size_t frames = out.size() / 2;
    std::size_t filled = 0;
    {
      std::unique_lock lock(mutex_);
      // Remembered so that a restart during the wait below is noticed.
      const std::uint64_t generation = generation_;
      // One deadline covers the whole pull, however many times it waits.
      const auto deadline = std::chrono::steady_clock::now() + kPrefillLimit;
      filled = take(out, 0);
      while (waits_for_decoder_ && filled < frames && !ended_ && !quit_) {
        // Waits for growth, not for a non-empty buffer: at rates other than 1.0 take() can leave a
        // frame it cannot use yet, and the loop would then spin without sleeping.
        const std::size_t held = samples_.size();
        changed_.notify_all();  // the decoder may be waiting for room
        if (!changed_.wait_until(lock, deadline, [&] {
              return quit_ || ended_ || generation_ != generation || samples_.size() > held;
            })) {
          break;
        }
        // The buffer now belongs to another position, so the pull returns what it has and does not
        // mix the two.
        if (generation_ != generation) break;
        filled = take(out, filled);
      }
      // Set only when a pull comes up short after the decoder has finished. A pull that empties
      // the buffer exactly leaves it to the next one.
      if (filled < frames && ended_) drained_ = true;
    }
    changed_.notify_all();
    return filled;
  }

  // A device on a manual clock waits in its pulls for the decoder (see `pull`).
  void set_waits_for_decoder(bool waits) {
    std::lock_guard lock(mutex_);
    waits_for_decoder_ = waits;
  }

 private:
  // Fills `out` from frame `filled` on with what is buffered; answers the frames filled in all.
  std::size_t take(std::span<float> out, std::size_t filled) {
    const std::size_t frames = out.size() / 2;
    // At normal speed the frames are copied unchanged, with no interpolation.
    if (rate_ == 1.0) {
      const std::size_t taken = std::min(frames - filled, samples_.size() / 2);
      std::copy_n(samples_.begin(), 2 * taken, out.begin() + static_cast<std::ptrdiff_t>(2 * filled));
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(2 * taken));
      return filled + taken;
    }
    // Other rates step through the buffer by rate_ and interpolate linearly, so the pitch shifts
    // with the speed. With rate 1.5, ten frames buffered and three wanted, the output is read at
    // 0, 1.5 and 3; fraction_ ends at 4.5, four frames are dropped and 0.5 is carried into the
    // next pull.
    const std::size_t available = samples_.size() / 2;
    while (filled < frames) {
      const auto i = static_cast<std::size_t>(fraction_);
      // Interpolation needs the following frame too, so the last one buffered stays until more
      // arrives and blocks join smoothly.
      if (i + 1 >= available) break;
      const double f = fraction_ - static_cast<double>(i);
      for (std::size_t c = 0; c < 2; ++c) {
        const double a = samples_[2 * i + c];
        const double b = samples_[2 * (i + 1) + c];
        out[2 * filled + c] = static_cast<float>(a + (b - a) * f);
      }
      ++filled;
      fraction_ += rate_;
    }
    // A high rate can step past what is buffered. With rate 3 and two frames held, fraction_
    // reaches 3, both frames go and 1 remains, so the next block is read from its second frame.
    const auto used = std::min(static_cast<std::size_t>(fraction_), available);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(2 * used));
    fraction_ -= static_cast<double>(used);
    return filled;
  }

  void run() {
    (void)pthread_setname_np(pthread_self(), "velmor-mfplay-d");  // the OS keeps 15 characters
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || job_.has_value(); });
      if (quit_) return;
      // Taking the job empties job_, so the wait above blocks again until the next restart. The
      // generation is read under the same lock and therefore belongs to this job.
      FeedJob job = *std::exchange(job_, std::nullopt);
      const std::uint64_t generation = generation_;
      // Decoding runs unlocked so that pulls can go on meanwhile.
      lock.unlock();
      decode(job, generation);
      lock.lock();
      // A job that was replaced must not mark its successor as ended. A decode that stopped on an
      // error also lands here, so a failed read counts as the end of the audio.
      if (generation_ == generation) ended_ = true;
      changed_.notify_all();
    }
  }

  // Seeks the reader, then appends block after block until the stop, the end of the stream, an
  // error or a restart. GUID_NULL as the time format means 100 ns units.
  void decode(const FeedJob& job, std::uint64_t generation) {
    if (com::failed(job.reader->SetCurrentPosition(GUID_NULL, job.from))) return;
    const std::int64_t first = frame_of(job.from);
    const std::int64_t last = job.stop == kEndless ? std::numeric_limits<std::int64_t>::max() : frame_of(job.stop);
    std::int64_t next = first;  // the next frame to hand over
    for (;;) {
      auto read = job.reader->ReadSample(job.stream);
      if (!read || read->sample == nullptr || (read->stream_flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) return;
      auto buffer = read->sample->ConvertToContiguousBuffer();
      if (!buffer) return;
      auto locked = (*buffer)->Lock();
      if (!locked) return;
      // A frame is two floats, 8 bytes, so 4,096 bytes hold 512 frames. This relies on the float
      // output type that do_set_item puts on the reader.
      const std::size_t frames = locked->current_length / (2 * sizeof(float));
      std::vector<float> pcm(2 * frames);
      // Copied out so that the media buffer is unlocked before the wait for room below.
      std::memcpy(pcm.data(), locked->data, pcm.size() * sizeof(float));
      (void)(*buffer)->Unlock();
      const std::int64_t at = frame_of(read->timestamp);
      // Only what lies in [next, last): earlier frames were before the seek or handed over.
      const std::int64_t begin = std::max(at, next);
      // For a seek to frame 1,000, a block of 1,024 frames at 512 gives begin 1,000 and end 1,536:
      // the first 488 frames are skipped and 536 are kept.
      const std::int64_t end = std::min(at + static_cast<std::int64_t>(frames), last);
      if (begin < end) {
        std::unique_lock lock(mutex_);
        // Room is tested before the whole block goes in, so the buffer can exceed its limit by up
        // to one block.
        changed_.wait(lock, [&] { return generation_ != generation || samples_.size() < 2 * kFeedFrames; });
        // After a restart samples_ holds another job's audio, and nothing from this block may be
        // added.
        if (generation_ != generation) return;
        const auto from = pcm.begin() + 2 * (begin - at);
        samples_.insert(samples_.end(), from, from + 2 * (end - begin));
        next = end;
        lock.unlock();
        changed_.notify_all();
      }
      if (at + static_cast<std::int64_t>(frames) >= last) return;
      // Blocks wholly before the seek target skip the check above, so a restart has to be noticed
      // here as well.
      std::lock_guard lock(mutex_);
      if (generation_ != generation) return;
    }
  }

  // Guards the members below, apart from the thread itself.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<float> samples_;
  // The read position in frames, counted from the front of samples_.
  double fraction_ = 0.0;
  double rate_ = 1.0;
  // The decoder will add nothing more for the current generation; drained_ goes further and says
  // that a pull has since come up short.
  bool ended_ = true;
  bool drained_ = false;
  bool quit_ = false;
  bool waits_for_decoder_ = false;
  std::uint64_t generation_ = 0;
  std::optional<FeedJob> job_;
  // Declared last because members are built in order and run() uses the ones above as soon as the
  // thread starts.
  std::thread thread_;
};

}  // namespace

// ---- the player -------------------------------------------------------------------------------

struct MediaPlayer::Impl {
  // Where locks nest, state_lock is taken before device_lock, and an item's own lock inside
  // state_lock; new code has to keep that order to avoid a deadlock.
  explicit Impl(std::shared_ptr<MediaPlayerCallback> cb, std::shared_ptr<core_audio::AudioBackend> device)
      : callback(std::move(cb)), backend(std::move(device)) {
    feed.set_waits_for_decoder(backend != nullptr && backend->clock().manual());
  }

  MediaPlayer* self = nullptr;
  std::shared_ptr<MediaPlayerCallback> callback;
  std::shared_ptr<core_audio::AudioBackend> backend;
  Feed feed;

  // The device and everything read with it; the stream's pulls run under this lock.
  mutable std::mutex device_lock;
  // Declared after the feed and so destroyed before it, since the stream's callback pulls from the
  // feed.
  std::unique_ptr<core_audio::PullStream> stream;
  // Kept apart from the stream so that a volume set before the device is opened is not lost.
  std::atomic<float> volume{1.0F};

  // Playback state, under `state_lock`.
  mutable std::mutex state_lock;
  // Written under the lock but atomic, so that GetState, notify and the thread's loop can read it
  // without.
  std::atomic<std::uint32_t> state{MFP_MEDIAPLAYER_STATE_EMPTY};
  std::shared_ptr<MediaItem> item;
  std::shared_ptr<SourceReader> reader;
  std::optional<std::uint32_t> audio_stream;
  std::int64_t clip_start = 0;
  std::int64_t clip_stop = 0;
  std::int64_t anchor_position = 0;  // the position at the last start, seek or rate change
  std::uint64_t anchor_frames = 0;   // the device's played frames then
  double rate = 1.0;
  // Lets Play after a seek use the audio already being decoded and not seek the reader again.
  bool fed_from_position = false;  // the feed holds the audio from the frozen position on

  // Commands for the player's thread.
  std::mutex command_lock;
  std::condition_variable command_wake;
  std::deque<std::function<void()>> commands;
  bool quit = false;
  bool shut_down = false;
  std::thread thread;

  // S_OK means queued, not done; the outcome comes with the command's event.
  HRESULT post(std::function<void()> command) {
    {
      std::lock_guard lock(command_lock);
      if (shut_down) return com::MF_E_SHUTDOWN;
      commands.push_back(std::move(command));
    }
    command_wake.notify_all();
    return com::S_OK;
  }

  void notify(MFP_EVENT_TYPE type, HRESULT status) {
    {
      // The filter may replace the status or, by answering nothing, suppress the event. It runs
      // with the filter lock held, so it must not itself call set_media_player_event_filter.
      std::lock_guard lock(filter_lock());
      if (event_filter()) {
        auto answer = event_filter()(type, status);
        if (!answer) return;
        status = *answer;
      }
    }
    if (callback == nullptr) return;
    // Carries the state at the time of sending, after the command has taken effect. Callers
    // release state_lock first, so the callback can ask for the position.
    MFP_EVENT_HEADER header{type, status, self, static_cast<MFP_MEDIAPLAYER_STATE>(state.load())};
    callback->OnMediaPlayerEvent(&header);
  }

  // The device's played frames; opens the stream on first use.
  Result<std::uint64_t> played() {
    std::lock_guard lock(device_lock);
    // Before open_device has made a stream, the count is 0.
    if (stream == nullptr) return 0;
    return stream->position();
  }

  HRESULT open_device() {
    std::lock_guard lock(device_lock);
    // The stream is opened once and kept from item to item; a new clip changes what the feed
    // holds, not the device.
    if (stream != nullptr) return com::S_OK;
    auto opened = core_audio::PullStream::open([this](std::span<float> out) { return feed.pull(out); }, {}, backend);
    if (!opened) return opened.error();
    stream = std::move(*opened);
    stream->set_volume(volume.load());
    return com::S_OK;
  }

  HRESULT device_call(HRESULT (core_audio::PullStream::*call)()) {
    std::lock_guard lock(device_lock);
    // No stream yet counts as success, so halting before the first Play is harmless.
    if (stream == nullptr) return com::S_OK;
    return ((*stream).*call)();
  }

  // The position now (state lock held).
  std::int64_t position_locked() {
    // Outside playback the position is frozen at the anchor, so callers must set the anchor before
    // they rely on it.
    if (state.load() != MFP_MEDIAPLAYER_STATE_PLAYING) return anchor_position;
    auto frames = played();
    if (!frames) return anchor_position;
    const auto since = static_cast<double>(*frames - std::min(*frames, anchor_frames));
    // At rate 1.0 the step is exact integer arithmetic. At 48 kHz, with the anchor at 10,000,000
    // ticks and 48,000 frames and 72,000 frames played, 24,000 frames add 5,000,000 ticks and the
    // position is 15,000,000. Other rates multiply the frames by the rate in floating point.
    const std::int64_t moved = rate == 1.0 ? static_cast<std::int64_t>(static_cast<__int128>(*frames - anchor_frames) *
                                                                       kTicksPerSecond / core_audio::kSampleRate)
                                           : ticks_of_frames(since * rate);
    // The device can go on counting after the clip's last frame, so the result is held at the
    // stop.
    return std::min(anchor_position + moved, clip_stop);
  }

  // The two values form a pair: the position is right only if the frame count was taken at the
  // same moment.
  void anchor_at(std::int64_t position) {
    anchor_position = position;
    anchor_frames = played().value_or(0);
  }

  void feed_from(std::int64_t position) {
    // A clip without audio gets an empty feed that has already ended, so a start does not wait for
    // it.
    if (reader && audio_stream) {
      feed.restart(FeedJob{reader, *audio_stream, position, clip_stop});
    } else {
      feed.restart(std::nullopt);
    }
    fed_from_position = true;
  }

  void halt_device() {
    (void)device_call(&core_audio::PullStream::stop);
    (void)device_call(&core_audio::PullStream::flush);
  }

  // What the device takes at its start: a short first pull would be filled with silence and leave
  // the sound behind by as much.
  std::uint64_t start_frames() {
    std::lock_guard lock(device_lock);
    // With a device buffer of 4,800 frames this answers 4,800, not the usual 2,400. The stream
    // must be open for its size to count.
    return std::max<std::uint64_t>(kStartFrames, stream == nullptr ? 0 : stream->buffer_frames());
  }

  // Starts the device from `position` once the feed holds its first 50 ms and the device's first
  // pull; the decoder, far faster than playback, stays ahead from there.
  HRESULT start_at(std::int64_t position) {
    // The order matters: the device is opened before start_frames asks for its buffer size, and
    // the anchor is taken after the prefill and just before the start, so the wait does not count
    // as playback.
    if (!fed_from_position) feed_from(position);
    if (HRESULT hr = open_device(); com::failed(hr)) return hr;
    feed.wait_holding(start_frames());
    anchor_at(position);
    if (HRESULT hr = device_call(&core_audio::PullStream::start); com::failed(hr)) return hr;
    // From here the feed moves on with playback and no longer begins at a frozen position.
    fed_from_position = false;
    return com::S_OK;
  }

  // Everything that can fail happens before halt_device, so when the new item cannot be opened the
  // current one stays set and goes on playing. The lock is held throughout, which makes
  // GetPosition wait while the file opens.
  void do_set_item(const std::shared_ptr<MediaItem>& next) {
    std::unique_lock lock(state_lock);
    const MediaItem::State& s = next->state();
    std::optional<std::uint32_t> audio;
    std::int64_t start = 0;
    std::int64_t stop = 0;
    {
      std::lock_guard item_lock(s.lock);
      // Only the first selected audio stream is played; video streams are passed over.
      for (std::uint32_t i = 0; i < s.streams.size(); ++i) {
        if (s.streams[i].selected && s.streams[i].major == MFMediaType_Audio) {
          audio = i;
          break;
        }
      }
      start = s.start.value_or(0);
      const std::int64_t length =
          s.duration == 0
              ? kEndless
              : static_cast<std::int64_t>(std::min<std::uint64_t>(s.duration, static_cast<std::uint64_t>(kEndless)));
      // The earlier of the set stop and the clip's length wins. For a 10 s clip, no stop gives 10
      // s, a stop at 3 s gives 3 s and a stop at 20 s gives 10 s.
      stop = std::min(s.stop.value_or(kEndless), length);
    }
    std::shared_ptr<SourceReader> opened;
    if (audio) {
      // The item holds only a path, so each setting opens a reader of its own.
      auto made = MFCreateSourceReaderFromURL(s.path, nullptr);
      HRESULT hr = made ? com::S_OK : made.error();
      if (made) {
        // Asks the reader for floats at the device's rate and channel count, the layout the feed
        // copies without checking. The other streams are deselected so that only this one is read.
        auto type = MFCreateMediaType();
        (void)(*type)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        (void)(*type)->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
        (void)(*type)->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, core_audio::kSampleRate);
        (void)(*type)->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, core_audio::kChannels);
        (void)(*made)->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, false);
        hr = (*made)->SetStreamSelection(*audio, true);
        if (com::succeeded(hr)) hr = (*made)->SetCurrentMediaType(*audio, nullptr, **type);
      }
      if (com::failed(hr)) {
        lock.unlock();
        notify(MFP_EVENT_TYPE_MEDIAITEM_SET, hr);
        return;
      }
      opened = std::move(*made);
    }
    halt_device();
    item = next;
    reader = std::move(opened);
    audio_stream = audio;
    clip_start = start;
    clip_stop = stop;
    anchor_position = start;
    fed_from_position = false;
    // Empties the buffer of the previous clip; decoding of the new one begins with the first Play
    // or seek.
    feed.restart(std::nullopt);
    state = MFP_MEDIAPLAYER_STATE_STOPPED;
    lock.unlock();
    notify(MFP_EVENT_TYPE_MEDIAITEM_SET, com::S_OK);
  }

  // Also succeeds with no item set, and the event is sent all the same.
  void do_clear_item() {
    std::unique_lock lock(state_lock);
    halt_device();
    feed.restart(std::nullopt);
    item.reset();
    reader.reset();
    audio_stream.reset();
    state = MFP_MEDIAPLAYER_STATE_EMPTY;
    lock.unlock();
    notify(MFP_EVENT_TYPE_MEDIAITEM_CLEARED, com::S_OK);
  }

  void do_play() {
    std::unique_lock lock(state_lock);
    HRESULT hr = com::S_OK;
    switch (state.load()) {
      case MFP_MEDIAPLAYER_STATE_EMPTY:
        hr = com::MF_E_INVALIDREQUEST;
        break;
      // Already playing: nothing restarts, but the event still reports success.
      case MFP_MEDIAPLAYER_STATE_PLAYING:
        break;
      default:
        // The anchor holds the position that the last pause, stop, seek or new item left, so one
        // path serves both resuming and starting.
        hr = start_at(anchor_position);
        if (com::succeeded(hr)) state = MFP_MEDIAPLAYER_STATE_PLAYING;
    }
    lock.unlock();
    notify(MFP_EVENT_TYPE_PLAY, hr);
  }

  // The position has to be read while the state is still PLAYING and before the device is halted,
  // because position_locked answers the old anchor in any other state. Pausing twice succeeds and
  // changes nothing.
  void do_pause() {
    std::unique_lock lock(state_lock);
    HRESULT hr = com::S_OK;
    switch (state.load()) {
      case MFP_MEDIAPLAYER_STATE_EMPTY:
        hr = com::MF_E_INVALIDREQUEST;
        break;
      case MFP_MEDIAPLAYER_STATE_STOPPED:
        hr = com::MF_E_SESSION_PAUSEWHILESTOPPED;
        break;
      case MFP_MEDIAPLAYER_STATE_PLAYING:
        // What the device holds unplayed is dropped; playing again feeds from here.
        anchor_position = position_locked();
        halt_device();
        fed_from_position = false;
        state = MFP_MEDIAPLAYER_STATE_PAUSED;
        break;
      default:
        break;
    }
    lock.unlock();
    notify(MFP_EVENT_TYPE_PAUSE, hr);
  }

  // Needs state_lock held and sends no event, because do_stop and check_end report different ones.
  // The position returns to the clip's start, not to 0.
  void stop_locked() {
    halt_device();
    feed.restart(std::nullopt);
    fed_from_position = false;
    anchor_position = clip_start;
    state = MFP_MEDIAPLAYER_STATE_STOPPED;
  }

  void do_stop() {
    std::unique_lock lock(state_lock);
    HRESULT hr = com::S_OK;
    if (state.load() == MFP_MEDIAPLAYER_STATE_EMPTY) {
      hr = com::MF_E_INVALIDREQUEST;
    } else {
      stop_locked();
    }
    lock.unlock();
    notify(MFP_EVENT_TYPE_STOP, hr);
  }

  void do_seek(std::int64_t position) {
    std::unique_lock lock(state_lock);
    HRESULT hr = com::S_OK;
    // Kept within the clip: with a span from 2 s to 8 s, a seek to 10 s lands on 8 s.
    const std::int64_t target = std::clamp(position, clip_start, clip_stop);
    switch (state.load()) {
      case MFP_MEDIAPLAYER_STATE_EMPTY:
        hr = com::MF_E_INVALIDREQUEST;
        break;
      case MFP_MEDIAPLAYER_STATE_PLAYING:
        halt_device();
        // feed_from also sets fed_from_position, so start_at does not feed a second time.
        feed_from(target);
        hr = start_at(target);
        break;
      default:
        // While paused or stopped the audio is decoded ahead, and the next Play finds it ready.
        feed_from(target);
        anchor_position = target;
    }
    lock.unlock();
    notify(MFP_EVENT_TYPE_POSITION_SET, hr);
  }

  void do_rate(float next) {
    std::unique_lock lock(state_lock);
    // Anchored at the old rate first, so time already played is not rescaled. After 10 s at rate
    // 1, a change to 2 gives 12 s one second later, not 22 s.
    anchor_at(position_locked());
    rate = next;
    feed.set_rate(next);
    lock.unlock();
    notify(MFP_EVENT_TYPE_RATE_SET, com::S_OK);
  }

  // While playing: the end of the clip once the device has played the last fed frame.
  void check_end() {
    std::unique_lock lock(state_lock);
    // A drained feed shows that the device has asked for more than there was, not that it has
    // played everything it took.
    if (state.load() != MFP_MEDIAPLAYER_STATE_PLAYING || !feed.drained()) return;
    // The clip therefore ends only when the position reaches the stop, which also lets a clip
    // without audio run its full length. An endless clip has no such position, so the drained feed
    // alone decides.
    if (position_locked() < clip_stop && clip_stop != kEndless) return;
    stop_locked();
    lock.unlock();
    notify(MFP_EVENT_TYPE_PLAYBACK_ENDED, com::S_OK);
  }

  void run() {
    (void)pthread_setname_np(pthread_self(), "velmor-mfplay");
    std::unique_lock lock(command_lock);
    for (;;) {
      // A spurious wake does no harm: it leads to check_end, which returns at once unless
      // something is playing.
      if (commands.empty() && !quit) {
        if (state.load() == MFP_MEDIAPLAYER_STATE_PLAYING) {
          command_wake.wait_for(lock, kEndPoll);
        } else {
          command_wake.wait(lock);
        }
      }
      // Checked before the queue, so commands still waiting at shutdown are dropped without an
      // event.
      if (quit) return;
      if (commands.empty()) {
        lock.unlock();
        check_end();
        lock.lock();
        continue;
      }
      auto command = std::move(commands.front());
      commands.pop_front();
      // Commands run without the queue's lock, because a callback they trigger may post further
      // commands.
      lock.unlock();
      command();
      lock.lock();
    }
  }
};

MediaPlayer::MediaPlayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Set before the thread starts, since events carry this pointer. The thread keeps a raw pointer
  // to the Impl, which is sound because Shutdown joins it before the Impl goes.
  impl_->self = this;
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// After an earlier Shutdown this call just gets MF_E_SHUTDOWN back.
MediaPlayer::~MediaPlayer() { (void)Shutdown(); }

Result<std::shared_ptr<MediaItem>> MediaPlayer::CreateMediaItemFromURL(const char16_t* url, bool sync,
                                                                       std::uintptr_t user_data) {
  if (url == nullptr) return std::unexpected(com::E_POINTER);
  if (!sync) return std::unexpected(com::E_NOTIMPL);
  {
    std::lock_guard lock(impl_->command_lock);
    if (impl_->shut_down) return std::unexpected(com::MF_E_SHUTDOWN);
  }
  auto state = std::make_unique<MediaItem::State>();
  state->path = std::filesystem::path(std::u16string(url));
  state->user_data = user_data;
  // Used only to inspect the file and dropped on return; playback opens its own.
  auto reader = MFCreateSourceReaderFromURL(state->path, nullptr);
  if (!reader) return std::unexpected(reader.error());
  bool first_audio = true;
  bool first_video = true;
  // The number of streams is found by asking until the reader refuses an index.
  for (std::uint32_t i = 0;; ++i) {
    auto type = (*reader)->GetNativeMediaType(i, 0);
    if (!type) break;
    StreamInfo info;
    info.major = (*type)->GetMajorType().value_or(GUID_NULL);
    // As the platform does: the first audio and the first video stream play unless deselected.
    if (info.major == MFMediaType_Audio) info.selected = std::exchange(first_audio, false);
    if (info.major == MFMediaType_Video) info.selected = std::exchange(first_video, false);
    state->streams.push_back(info);
  }
  auto duration = (*reader)->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION);
  // A missing duration, or one of another type, leaves 0, which means unknown.
  if (duration) {
    if (const auto* v = std::get_if<std::uint64_t>(&*duration)) state->duration = *v;
  }
  return std::make_shared<MediaItem>(std::move(state));
}

HRESULT MediaPlayer::SetMediaItem(std::shared_ptr<MediaItem> item) {
  // Only null is refused here; a file that fails to open is reported in the MEDIAITEM_SET event.
  if (item == nullptr) return com::E_INVALIDARG;
  return impl_->post([impl = impl_.get(), item = std::move(item)] { impl->do_set_item(item); });
}

HRESULT MediaPlayer::ClearMediaItem() {
  return impl_->post([impl = impl_.get()] { impl->do_clear_item(); });
}

// The state is checked when the command runs, not here, so Play may follow SetMediaItem at once
// without waiting for its event.
HRESULT MediaPlayer::Play() {
  return impl_->post([impl = impl_.get()] { impl->do_play(); });
}

HRESULT MediaPlayer::Pause() {
  return impl_->post([impl = impl_.get()] { impl->do_pause(); });
}

HRESULT MediaPlayer::Stop() {
  return impl_->post([impl = impl_.get()] { impl->do_stop(); });
}

// Shows the last command carried out, not those still queued.
Result<MFP_MEDIAPLAYER_STATE> MediaPlayer::GetState() const {
  return static_cast<MFP_MEDIAPLAYER_STATE>(impl_->state.load());
}

HRESULT MediaPlayer::SetPosition(const GUID& time_format, const PropVariant& position) {
  if (time_format != MFP_POSITIONTYPE_100NS) return com::MF_E_UNSUPPORTED_TIME_FORMAT;
  auto ticks = PropVariantToInt64(position);
  if (!ticks) return ticks.error();
  // Negative positions are refused at once, while one past the end is accepted and clamped when
  // the seek runs.
  if (*ticks < 0) return com::E_INVALIDARG;
  return impl_->post([impl = impl_.get(), target = *ticks] { impl->do_seek(target); });
}

HRESULT MediaPlayer::GetPosition(const GUID& time_format, PropVariant* position) {
  if (position == nullptr) return com::E_POINTER;
  if (time_format != MFP_POSITIONTYPE_100NS) return com::MF_E_UNSUPPORTED_TIME_FORMAT;
  if (impl_->state.load() == MFP_MEDIAPLAYER_STATE_SHUTDOWN) return com::MF_E_SHUTDOWN;
  std::lock_guard lock(impl_->state_lock);
  if (impl_->state.load() == MFP_MEDIAPLAYER_STATE_EMPTY) return com::MF_E_INVALIDREQUEST;
  *position = prop_i8(impl_->position_locked());
  return com::S_OK;
}

HRESULT MediaPlayer::SetRate(float rate) {
  // Zero and negative rates are refused because the feed can only step forward.
  if (!std::isfinite(rate) || rate <= 0.0F) return com::E_INVALIDARG;
  return impl_->post([impl = impl_.get(), rate] { impl->do_rate(rate); });
}

Result<float> MediaPlayer::GetRate() const {
  std::lock_guard lock(impl_->state_lock);
  return static_cast<float>(impl_->rate);
}

HRESULT MediaPlayer::SetVolume(float volume) {
  if (!std::isfinite(volume) || volume < 0.0F || volume > 1.0F) return com::E_INVALIDARG;
  if (impl_->state.load() == MFP_MEDIAPLAYER_STATE_SHUTDOWN) return com::MF_E_SHUTDOWN;
  // Stored before the lock is taken: a stream opened at the same moment either reads the new value
  // in open_device or is given it below.
  impl_->volume = volume;
  std::lock_guard lock(impl_->device_lock);
  if (impl_->stream != nullptr) impl_->stream->set_volume(volume);
  return com::S_OK;
}

Result<float> MediaPlayer::GetVolume() const { return impl_->volume.load(); }

// Refuses new commands first, then joins the thread, and only then takes the playback state apart,
// so no command can run on half-released members.
HRESULT MediaPlayer::Shutdown() {
  {
    std::lock_guard lock(impl_->command_lock);
    if (impl_->shut_down) return com::MF_E_SHUTDOWN;
    impl_->shut_down = true;
    impl_->quit = true;
  }
  impl_->command_wake.notify_all();
  // Joined without command_lock, which the thread needs in order to see quit and leave.
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::lock_guard lock(impl_->state_lock);
    impl_->halt_device();
    impl_->feed.restart(std::nullopt);
    impl_->reader.reset();
    impl_->item.reset();
    impl_->state = MFP_MEDIAPLAYER_STATE_SHUTDOWN;
  }
  {
    // A separate block, because halt_device above takes device_lock itself and the mutex is not
    // recursive.
    std::lock_guard lock(impl_->device_lock);
    impl_->stream.reset();
  }
  impl_->callback.reset();  // the platform lets go of its callback
  return com::S_OK;
}

Result<std::shared_ptr<MediaPlayer>> MFPCreateMediaPlayer(const char16_t* url, bool start_playback,
                                                          std::uint32_t options,
                                                          std::shared_ptr<MediaPlayerCallback> callback, void* window) {
  // Only a bare player is made here; the item and the start of playback come through later calls.
  if (url != nullptr || start_playback || window != nullptr) return std::unexpected(com::E_NOTIMPL);
  if (callback != nullptr && (options & MFP_OPTION_FREE_THREADED_CALLBACK) == 0)
    return std::unexpected(com::E_INVALIDARG);  // no window thread to call back on
  // Checked before the Impl is built, so a refusal starts no threads.
  if (HRESULT hr = require_started(); com::failed(hr)) return std::unexpected(hr);
  return std::make_shared<MediaPlayer>(
      std::make_unique<MediaPlayer::Impl>(std::move(callback), core_audio::audio_backend()));
}

// One filter serves every player in the process. The call waits for a filter that is running, and
// an empty one turns filtering off.
void set_media_player_event_filter(MediaPlayerEventFilter filter) {
  std::lock_guard lock(filter_lock());
  event_filter() = std::move(filter);
}

}  // namespace velmor::mf
