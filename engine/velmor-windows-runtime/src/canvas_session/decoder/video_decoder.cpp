// One video decoder thread: start handshake, the request loop with idle read-ahead, the stop.

// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <velmor_runtime/video_decoder.hpp>

#include <condition_variable>
#include <exception>
#include <pthread.h>

#include <velmor_media/frame_fallback.hpp>
#include <velmor_media/track_selection.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::runtime {
namespace {

using Handshake = std::expected<ffmpeg::SharedDecodeTarget, RuntimeError>;
using Clock = std::chrono::steady_clock;

thread_local bool is_decoder_thread = false;

// How often the decoder thread looks at its channel while a read-ahead decode runs aside.
constexpr auto kAsidePoll = std::chrono::microseconds(200);

void name_decoder_thread() {
  is_decoder_thread = true;
  char os_name[16] = {};  // Linux keeps 15 characters
  kVideoDecoderThreadName.copy(os_name, sizeof os_name - 1);
  (void)pthread_setname_np(pthread_self(), os_name);
}

RuntimeError thread_fault_error(std::string message) {
  return RuntimeError{std::move(message), std::nullopt, true, playback_contract::ErrorCode::failed};
}

std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown decoder thread fault";
  }
}

// Runs one read-ahead decode at a time off the decoder thread, so that the decoder thread can
// answer a request from the recent frames while a decode is under way.
class ReadAheadWorker {
 public:
  ReadAheadWorker() : thread_([this] { run(); }) {}
  ReadAheadWorker(const ReadAheadWorker&) = delete;
  ReadAheadWorker& operator=(const ReadAheadWorker&) = delete;
  ~ReadAheadWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }
  // True once the job started last has finished.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return !job_; });
  }

 private:
  void run() {
    name_decoder_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || job_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

class DecoderLoop {
 public:
  DecoderLoop(media::AssessedVideoDecoder decoder, ChannelReceiver<DecodeRequest> requests,
              std::shared_ptr<std::atomic<std::uint64_t>> pending, VideoDecoderHooks hooks)
      : decoder_(std::move(decoder)),
        requests_(std::move(requests)),
        pending_(std::move(pending)),
        hooks_(std::move(hooks)) {}

  void run() {
    for (;;) {
      if (held_) {
        DecodeRequest request = std::move(*held_);
        held_.reset();
        handle(std::move(request));
        continue;
      }
      if (budget_ <= 0) {
        std::optional<DecodeRequest> request = requests_.receive();
        if (!request) return;
        take(std::move(*request));
        continue;
      }
      auto next = requests_.receive_until(Clock::now() + std::chrono::milliseconds(1));
      if (auto* request = std::get_if<DecodeRequest>(&next)) {
        take(std::move(*request));
      } else if (std::get<ReceiveStatus>(next) == ReceiveStatus::closed) {
        return;
      } else {
        guarded_read_ahead_step();
      }
    }
  }

 private:
  void take(DecodeRequest request) {
    pending_->fetch_sub(1, std::memory_order_acq_rel);
    handle(std::move(request));
  }

  void handle(DecodeRequest request) {
    if (auto* decode = std::get_if<DecodeRequest::Decode>(&request.message)) {
      serve_decode(*decode);
      return;
    }
    budget_ = 0;
    try {
      const auto& preroll = std::get<DecodeRequest::Preroll>(request.message);
      auto span = playback_contract::begin_span("decoder.preroll");
      if (hooks_.before_decode) hooks_.before_decode(preroll.time, DecodeMode::seek);
      (void)media::frame_with_fallback(decoder_, preroll.time);  // only the reader's position matters
    } catch (...) {
      // A failed preroll reports nothing.
    }
  }

  DecodeReply decode_frame(const DecodeRequest::Decode& decode) {
    try {
      auto span =
          playback_contract::begin_span(decode.mode == DecodeMode::playback ? "decoder.playback" : "decoder.exact");
      if (hooks_.before_decode) hooks_.before_decode(decode.target, decode.mode);
      auto frame =
          media::frame_with_fallback(decoder_, decode.target, decode.mode == DecodeMode::playback, *decode.cancel);
      if (!frame) return std::unexpected(media::source_error_to_runtime_error(frame.error()));
      return DecodeReply(std::in_place, std::move(*frame));
    } catch (...) {
      return std::unexpected(canvas_worker_unavailable_error());  // the thread goes on
    }
  }

  void serve_decode(DecodeRequest::Decode& decode) {
    DecodeReply reply = decode_frame(decode);
    const bool decoded = reply.has_value();
    (void)decode.reply.send(std::move(reply));  // a requester that gave up drops it
    if (decode.wake) decode.wake->ring();
    // Skimming and playback go on from here: the frames after this one are decoded while the
    // canvas composes this one.
    const bool reads_on = decode.mode == DecodeMode::exact_read_ahead || decode.mode == DecodeMode::playback;
    budget_ = reads_on && decoded ? kReadAheadFrames : 0;
  }

  void guarded_read_ahead_step() {
    try {
      read_ahead_step();
    } catch (...) {
      budget_ = 0;
    }
    if (hooks_.after_read_ahead_step) hooks_.after_read_ahead_step(budget_);
  }

  // Decodes the frame after the newest one while it is less than 8 frames past the frame last
  // returned and no request waits.
  void read_ahead_step() {
    const std::int32_t budget = budget_;
    budget_ = 0;
    ffmpeg::VideoReader* reader = media::ffmpeg_reader_of(decoder_);
    if (reader == nullptr || !reader->last_returned_time || reader->current_frame == nullptr) return;
    const std::uint64_t returned = *reader->last_returned_time;
    const std::uint64_t newest = reader->current_frame->start;
    const auto rate = ffmpeg::video_frame_rate(*reader);
    if (!rate || rate->num <= 0 || rate->den <= 0) return;
    const auto frame_ticks = static_cast<unsigned __int128>(rate->den) * playback_contract::kTicksPerSecond / rate->num;
    if (returned > newest || static_cast<unsigned __int128>(newest - returned) >= frame_ticks * kReadAheadFrames)
      return;
    if (pending_->load(std::memory_order_acquire) != 0) return;
    if (hooks_.before_read_ahead_step) hooks_.before_read_ahead_step();
    answered_meanwhile_ = false;
    auto next =
        reader->has_device() ? ffmpeg::decode_next_frame(*reader, {nullptr, pending_.get()}) : decode_aside(*reader);
    if (next && *next != nullptr) {
      if (reader->current_frame != nullptr) {
        ffmpeg::remember_recent_frame(*reader, reader->current_frame, (*next)->start,
                                      reader->last_returned_time.value_or(returned));
        reader->previous_frame = std::move(reader->current_frame);
      }
      reader->current_frame = std::move(*next);
      if (!answered_meanwhile_) budget_ = budget - 1;
    }
  }

  // The next frame decoded on the read-ahead worker. Meanwhile a request for a frame among the
  // recent frames is answered here: only the decode touches the decoder and the demuxer, only
  // this thread the recent frames and the scaler. Any other request stops the decode at its next
  // packet and is held until the decode has returned. A software reader's frames only.
  ffmpeg::ReaderResult<ffmpeg::SharedReaderFrame> decode_aside(ffmpeg::VideoReader& reader) {
    if (!worker_) worker_.emplace();
    step_stop_.store(false, std::memory_order_relaxed);
    ffmpeg::ReaderResult<ffmpeg::SharedReaderFrame> result = std::unexpected(std::string("read-ahead not run"));
    const ffmpeg::DecodeInterrupt interrupt{&step_stop_, pending_.get()};
    worker_->start([this, &reader, &result, interrupt] {
      try {
        if (hooks_.before_read_ahead_decode) hooks_.before_read_ahead_decode();
        result = ffmpeg::decode_next_frame(reader, interrupt);
      } catch (...) {
        result = std::unexpected(std::string("read-ahead failed"));
      }
    });
    bool closed = false;
    while (!worker_->wait_until(Clock::now() + kAsidePoll)) {
      if (closed || held_) continue;
      auto next = requests_.receive_until(Clock::now());
      if (auto* request = std::get_if<DecodeRequest>(&next)) {
        if (answerable_from_recent_frames(reader, *request)) {
          take(std::move(*request));
          answered_meanwhile_ = true;
        } else {
          step_stop_.store(true, std::memory_order_relaxed);
          pending_->fetch_sub(1, std::memory_order_acq_rel);
          held_.emplace(std::move(*request));
        }
      } else if (std::get<ReceiveStatus>(next) == ReceiveStatus::closed) {
        closed = true;
      }
    }
    return result;
  }

  static bool answerable_from_recent_frames(const ffmpeg::VideoReader& reader, const DecodeRequest& request) {
    const auto* decode = std::get_if<DecodeRequest::Decode>(&request.message);
    return decode != nullptr && !decode->cancel->load(std::memory_order_acquire) &&
           ffmpeg::find_recent_frame(reader.recent_frames, decode->target) != nullptr;
  }

  media::AssessedVideoDecoder decoder_;
  ChannelReceiver<DecodeRequest> requests_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  VideoDecoderHooks hooks_;
  std::int32_t budget_ = 0;
  std::optional<DecodeRequest> held_;  // taken during a read-ahead decode, served next
  bool answered_meanwhile_ = false;
  std::atomic<bool> step_stop_{false};
  std::optional<ReadAheadWorker> worker_;  // last: stopped before the decoder goes
};

void run_video_decoder(VideoDecoderOpener open, ChannelSender<Handshake> handshake,
                       ChannelReceiver<DecodeRequest> requests, std::shared_ptr<std::atomic<std::uint64_t>> pending,
                       std::shared_ptr<std::atomic<bool>> abandoned, VideoDecoderHooks hooks) {
  name_decoder_thread();
  // Declared first so that it is released last, after the reader.
  std::optional<windows_media_foundation::MediaFoundationRuntime> runtime;
  std::optional<DecoderLoop> loop;
  try {
    auto started = windows_media_foundation::start_media_foundation();
    if (!started) {
      (void)handshake.send(std::unexpected(thread_fault_error(started.error().message())));
      return;
    }
    runtime.emplace(std::move(*started));
    const media::InterruptionCheck check = [abandoned] { return abandoned->load(std::memory_order_acquire); };
    auto decoder = open(check);
    if (!decoder) {
      (void)handshake.send(std::unexpected(media::source_error_to_runtime_error(decoder.error())));
      return;
    }
    ffmpeg::VideoReader* reader = media::ffmpeg_reader_of(*decoder);
    ffmpeg::SharedDecodeTarget cell = reader != nullptr ? reader->decode_target : nullptr;
    loop.emplace(std::move(*decoder), std::move(requests), std::move(pending), std::move(hooks));
    if (!handshake.send(std::move(cell))) return;  // the starter stopped waiting
  } catch (...) {
    (void)handshake.send(std::unexpected(thread_fault_error(exception_text())));
    return;
  }
  try {
    loop->run();
  } catch (...) {
    // Only the channel's own locks can throw here; the requesters then find the thread gone.
  }
}

}  // namespace

VideoDecoderHandle::VideoDecoderHandle(ChannelSender<DecodeRequest> sender,
                                       std::shared_ptr<std::atomic<std::uint64_t>> pending, std::thread thread,
                                       ffmpeg::SharedDecodeTarget decode_target)
    : sender_(std::move(sender)),
      pending_(std::move(pending)),
      thread_(std::move(thread)),
      decode_target_(std::move(decode_target)) {}

VideoDecoderHandle::~VideoDecoderHandle() {
  sender_.reset();
  if (thread_.joinable()) thread_.join();
}

std::expected<VideoDecoderHandle, RuntimeError> spawn_video_decoder(VideoDecoderOpener open,
                                                                    VideoDecoderOptions options) {
  auto [request_sender, request_receiver] = make_channel<DecodeRequest>();
  auto [handshake_sender, handshake_receiver] = make_channel<Handshake>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread(run_video_decoder, std::move(open), std::move(handshake_sender), std::move(request_receiver),
                         pending, abandoned, std::move(options.hooks));
  } catch (const std::system_error& e) {
    return std::unexpected(thread_fault_error(e.code().message()));
  }
  const auto now = Clock::now();
  const auto deadline = options.handshake_deadline >= Clock::time_point::max() - now
                            ? Clock::time_point::max()
                            : now + std::chrono::duration_cast<Clock::duration>(options.handshake_deadline);
  auto answer = handshake_receiver.receive_until(deadline);
  if (auto* handshake = std::get_if<Handshake>(&answer)) {
    if (!*handshake) {
      RuntimeError error = std::move(handshake->error());
      thread.join();
      return std::unexpected(std::move(error));
    }
    return VideoDecoderHandle(std::move(request_sender), std::move(pending), std::move(thread), std::move(**handshake));
  }
  // Ended without a word, or still opening past the deadline: the opening's check turns true and
  // the thread ends by itself once its open returns.
  abandoned->store(true, std::memory_order_release);
  thread.detach();
  return std::unexpected(canvas_worker_unavailable_error());
}

std::expected<VideoDecoderHandle, RuntimeError> spawn_video_decoder(const VideoDecoderSource& source,
                                                                    const media::DecodeDeviceManager& resources,
                                                                    const media::AssessmentRegistryRef& assessments,
                                                                    VideoDecoderOptions options) {
  return spawn_video_decoder(
      [source, resources, assessments](const media::InterruptionCheck& check) {
        return media::open_assessed_video_decoder(source.track, source.path, resources, assessments, check);
      },
      std::move(options));
}

std::string_view video_decoder_thread_name() noexcept {
  return is_decoder_thread ? kVideoDecoderThreadName : std::string_view{};
}

}  // namespace velmor::runtime
