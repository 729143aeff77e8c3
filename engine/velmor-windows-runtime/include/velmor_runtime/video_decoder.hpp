#pragma once
// The video decoder threads of a canvas source: each owns one assessed decoder, takes requests
// from its channel one at a time in arrival order and answers each `Decode` on the request's own
// reply channel. After a successful skimming or playback read (`exact_read_ahead`, `playback`) an
// idle thread decodes up to 8 frames ahead into its reader's recent frames (so that decoding the
// next frames overlaps the canvas composing this one), polling its channel every 1 ms; any request
// interrupts that through the shared count of requests not yet taken. A software reader's
// read-ahead decodes run on a worker thread of their own, so that a request for one of the recent
// frames is answered without waiting for the decode in progress.
//
// `spawn_video_decoder` blocks until the thread has opened its decoder (the start handshake), at
// most the handshake deadline; dropping the handle closes the channel (queued requests are still
// served) and joins the thread. A thread never ends by an escaping exception: before the handshake
// it becomes the handshake error, after it the reply to the request in hand.
//
// Threads are named "velmor-video-decode" (the OS keeps "velmor-video-de").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <velmor_media/assessed_decoders.hpp>
#include <velmor_media/video_frame_payload.hpp>
#include <velmor_runtime/canvas_source.hpp>
#include <velmor_runtime/decoder_channel.hpp>

namespace velmor::runtime {

inline constexpr std::string_view kVideoDecoderThreadName = "velmor-video-decode";
inline constexpr std::int32_t kReadAheadFrames = 8;
inline constexpr std::chrono::seconds kDecoderHandshakeDeadline{60};

using DecodeReply = std::expected<media::DecodedFrameEntry, RuntimeError>;

// Where a decoder thread rings once it sent a reply: the waiter of the frame the request belongs
// to, once one waits. Ringing holds the wake's lock, so pointing it elsewhere waits for a ring in
// progress and the old target is never called after.
class DecodeReplyWake {
 public:
  void ring() const {
    std::lock_guard lock(mutex_);
    if (target_) target_();
  }
  void point_at(std::function<void()> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> target_;
};

struct DecodeRequest {
  struct Decode {
    OneShotSender<DecodeReply> reply;
    std::shared_ptr<std::atomic<bool>> cancel;  // set by the requester to give the request up
    std::uint64_t target = 0;                   // source time in ticks
    DecodeMode mode = DecodeMode::seek;
    std::shared_ptr<DecodeReplyWake> wake;  // rung after the reply; none for a requester that only polls
  };
  struct Preroll {
    std::uint64_t time = 0;
  };
  std::variant<Decode, Preroll> message;
};

// What the thread opens: the media's path and its assessed track.
struct VideoDecoderSource {
  std::filesystem::path path;
  media::NativeTrack track;
};

// Opens the decoder on the new thread; `check` turns true once the starter stopped waiting.
using VideoDecoderOpener =
    std::function<std::expected<media::AssessedVideoDecoder, media::MediaError>(const media::InterruptionCheck& check)>;

// Fault and timing points for tests; each runs on the decoder thread and may throw.
struct VideoDecoderHooks {
  std::function<void(std::uint64_t target, DecodeMode mode)> before_decode;
  std::function<void()> before_read_ahead_step;
  std::function<void()> before_read_ahead_decode;                  // on the read-ahead worker of a software reader
  std::function<void(std::int32_t budget)> after_read_ahead_step;  // the budget left
};

struct VideoDecoderOptions {
  std::chrono::nanoseconds handshake_deadline = kDecoderHandshakeDeadline;
  VideoDecoderHooks hooks;
};

class VideoDecoderHandle {
 public:
  // A handle over its parts: a thread that reads `sender`'s channel (none for a handle whose
  // channel someone else serves).
  VideoDecoderHandle(ChannelSender<DecodeRequest> sender, std::shared_ptr<std::atomic<std::uint64_t>> pending,
                     std::thread thread, ffmpeg::SharedDecodeTarget decode_target);
  VideoDecoderHandle(VideoDecoderHandle&& other) noexcept = default;
  VideoDecoderHandle& operator=(VideoDecoderHandle&&) = delete;
  VideoDecoderHandle(const VideoDecoderHandle&) = delete;
  VideoDecoderHandle& operator=(const VideoDecoderHandle&) = delete;
  // Closes the channel, then waits for the thread to end.
  ~VideoDecoderHandle();

  // Empty while the handle is being dropped.
  [[nodiscard]] const std::optional<ChannelSender<DecodeRequest>>& sender() const noexcept { return sender_; }
  // Requests sent and not yet taken: raise it before every send.
  [[nodiscard]] std::atomic<std::uint64_t>& pending_requests() const noexcept { return *pending_; }
  // The reader's decode-target cell when the thread opened an FFmpeg reader.
  [[nodiscard]] const ffmpeg::SharedDecodeTarget& decode_target() const noexcept { return decode_target_; }

 private:
  std::optional<ChannelSender<DecodeRequest>> sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  std::thread thread_;
  ffmpeg::SharedDecodeTarget decode_target_;
};

// A thread over `open`, with the start handshake.
[[nodiscard]] std::expected<VideoDecoderHandle, RuntimeError> spawn_video_decoder(VideoDecoderOpener open,
                                                                                  VideoDecoderOptions options = {});
// A thread over the decoder the assessment chooses for `source`.
[[nodiscard]] std::expected<VideoDecoderHandle, RuntimeError> spawn_video_decoder(
    const VideoDecoderSource& source, const media::DecodeDeviceManager& resources,
    const media::AssessmentRegistryRef& assessments, VideoDecoderOptions options = {});

// The full name of the calling thread when it is a decoder thread, else empty.
[[nodiscard]] std::string_view video_decoder_thread_name() noexcept;

}  // namespace velmor::runtime
