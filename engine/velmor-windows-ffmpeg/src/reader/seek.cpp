// Serving a frame request: recent frames, forward decoding, or repositioning first.

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "failure.hpp"
#include "replace_reader.hpp"
#include <velmor_windows_ffmpeg/input_seek.hpp>
#include <velmor_windows_ffmpeg/sample_clock.hpp>
#include <velmor_windows_ffmpeg/seek_trace.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {

namespace {

// Requests up to and including this time restart from the beginning of the file instead of
// seeking.
constexpr std::uint64_t kFirstSecond = kTicksPerSecond;
// Ten ticks make a microsecond, so this first window is 2 seconds.
constexpr std::uint64_t kInitialLookBack = 20'000'000;

using detail::failure;

// One frame request, handed on unchanged when it is retried after a seek or reopen. Times are in
// ticks; `interrupt` may be null and is not owned.
struct Request {
  std::uint64_t time;
  bool allow_forward_seek;
  std::uint64_t threshold;
  std::uint32_t width;
  std::uint32_t height;
  const std::atomic<bool>* interrupt;

  [[nodiscard]] bool interrupted() const noexcept {
    // Relaxed order is enough because the flag is only polled and no other data is read on the
    // strength of it.
    return interrupt != nullptr && interrupt->load(std::memory_order_relaxed);
  }
  [[nodiscard]] DecodeInterrupt decode_interrupt() const noexcept { return DecodeInterrupt{interrupt, nullptr}; }
};

// Ticks to the demuxer's microseconds, saturating at the largest signed 64-bit value.
std::int64_t seek_timestamp(const VideoReader& reader, std::uint64_t ticks) noexcept {
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  // Request times count from the container's start, which is added back here: 15,000,000 ticks
  // with a start of 500,000 us gives 2,000,000 us. The 128-bit sum cannot wrap before the clamp.
  const __int128 us = static_cast<__int128>(ticks / 10) + reader.container_start_us;
  return us > highest ? highest : static_cast<std::int64_t>(us);
}

// Brings the reader to a place from which decoding forward can reach the requested time. It does
// not decode up to that time itself; serve does that afterwards.
ReaderResult<void> reposition(VideoReader& reader, const Request& request) {
  const std::uint64_t t = request.time;
  if (request.interrupted()) return failure("video decode interrupted");
  if (t <= kFirstSecond) {
    // A reader opened anew decodes from the start with seeking enabled again.
    if (reader.last_request_time) return detail::replace_with_fresh_reader(reader, request.decode_interrupt());
    flush_video_reader(reader);
    return {};
  }
  if (reader.seek_enabled) {
    const std::int64_t ts = seek_timestamp(reader, t);
    // The backward flag asks for a keyframe at or before the time. The second attempt accepts any
    // position the demuxer can find and also lifts an interrupted I/O state. After either, the
    // decoder must be flushed, or it would go on from pictures of the old position.
    if (av_seek_frame(reader.input.get(), -1, ts, AVSEEK_FLAG_BACKWARD) >= 0 ||
        seek_ffmpeg_input(*reader.input, ts) >= 0) {
      flush_video_reader(reader);
      return {};
    }
    return reopen_video_reader(reader, request.decode_interrupt());
  }
  // With seeking off, only a step back needs a new reader; a later time is reached by decoding on.
  if (reader.last_request_time && t < *reader.last_request_time) {
    return reopen_video_reader(reader, request.decode_interrupt());
  }
  return {};
}

// Tells the session, after each decoded frame, whether this request has more decoding ahead than
// reaching the session's newer target would cost.
void check_decode_target(VideoReader& reader, std::uint64_t frame_start, std::uint64_t t) {
  DecodeTargetCell& cell = *reader.decode_target;
  // Cleared first, so that each early return below leaves no acknowledgement from an earlier
  // frame.
  clear_decode_target_ack(cell);
  const std::optional<std::uint64_t> target = decode_target(cell);
  if (!target || *target == t) return;
  const std::optional<std::uint64_t> frame_duration = reader_frame_duration(reader);
  if (!frame_duration) return;
  std::uint64_t keyframe_distance = 0;
  // A target among the recent frames needs no decoding, so its distance stays 0. Otherwise the
  // cost is counted from the indexed keyframe: target 50,000,000 with a keyframe at 30,000,000
  // gives 20,000,000 ticks.
  if (find_recent_frame(reader.recent_frames, *target) == nullptr) {
    const std::optional<std::uint64_t> keyframe = indexed_keyframe_before(reader, *target);
    if (!keyframe) return;
    keyframe_distance = *target > *keyframe ? *target - *keyframe : 0;
  }
  acknowledge_decode_target(cell, *target, t > frame_start ? t - frame_start : 0, keyframe_distance, *frame_duration);
}

// How long the frame shows: its own duration when the container gave one, at least one frame
// at the stream's rate; 0 when neither is known.
std::uint64_t shown_duration(const VideoReader& reader, const ReaderFrame& frame) noexcept {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  const std::int64_t own = frame.frame->duration;
#else
  const std::int64_t own = frame.frame->pkt_duration;
#endif
  std::uint64_t ticks = 0;
  if (own > 0 && reader.time_base.num > 0 && reader.time_base.den > 0) {
    const __int128 scaled = ticks_from_stream_time(own, reader.time_base.num, reader.time_base.den);
    // Saturates instead of wrapping, and the caller checks before adding it to a start time.
    ticks = scaled > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())
                ? std::numeric_limits<std::uint64_t>::max()
                : static_cast<std::uint64_t>(scaled);
  }
  // At 25 frames per second a frame lasts 400,000 ticks, so a container duration of 200,000 is
  // raised to that.
  return std::max(ticks, reader_frame_duration(reader).value_or(0));
}

// The stream ran out at `last` although its declared duration may go on past t.
std::optional<std::string> data_ends_before(const VideoReader& reader, const ReaderFrame& last, std::uint64_t t) {
  if (!reader.declared_end) return std::nullopt;
  const std::uint64_t step = shown_duration(reader, last);
  // Without a known duration, or when the end would overflow, a cut cannot be told and no failure
  // is reported.
  if (step == 0 || last.start > std::numeric_limits<std::uint64_t>::max() - step) return std::nullopt;
  return truncated_stream_failure(reader.path, last.start + step, step, t, *reader.declared_end);
}

// Declared ahead because look_further_back and serve both start the request over through it.
ReaderResult<VideoFrameOutput> traced_request(VideoReader& reader, const Request& request);

ReaderResult<VideoFrameOutput> answer(VideoReader& reader, const SharedReaderFrame& frame, const Request& request) {
  reader.last_returned_time = frame->start;
  return convert_decoded_video_frame(reader, frame, request.width, request.height);
}

// The only decoded frame starts after t: seek further back with a widening window until a frame
// at or before t comes, or the window reaches the start and the file is reopened.
ReaderResult<VideoFrameOutput> look_further_back(VideoReader& reader, const Request& request) {
  const std::uint64_t t = request.time;
  // For a time of 7 s the windows are 2, 4 and 8 s, so the seeks go to 5 s, 3 s and 0. The window
  // covers the whole time at the third, and the file is reopened if that seek brings no early
  // enough frame.
  std::uint64_t window = kInitialLookBack;
  for (;;) {
    if (request.interrupted()) return failure("video decode interrupted");
    const std::int64_t ts = seek_timestamp(reader, t > window ? t - window : 0);
    if (av_seek_frame(reader.input.get(), -1, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
      flush_video_reader(reader);
      auto frame = decode_next_frame(reader, request.decode_interrupt());
      if (!frame) return std::unexpected(std::move(frame.error()));
      reader.current_frame = *frame;
      // The frame found is kept as the current one, so the retried request decodes on from it.
      if (*frame != nullptr && (*frame)->start <= t) return traced_request(reader, request);
    }
    if (window >= t) {
      // Reopening turns seeking off, which keeps the retried request from ending up here again.
      if (auto reopened = reopen_video_reader(reader, request.decode_interrupt()); !reopened)
        return std::unexpected(std::move(reopened.error()));
      return traced_request(reader, request);
    }
    window =
        window > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : window * 2;
  }
}

// Tries the recent frames, then decides between decoding on and repositioning, decodes until a
// frame at or after the time arrives, and picks the frame on show. The seek and decode times
// measured here update the cost estimates.
ReaderResult<VideoFrameOutput> serve(VideoReader& reader, const Request& request, SeekTrace& trace) {
  const std::uint64_t t = request.time;
  clear_decode_target_ack(*reader.decode_target);
  if (request.interrupted()) return failure("video decode interrupted");

  // A cached answer leaves the decode position and last_request_time as they were.
  if (SharedReaderFrame cached = find_recent_frame(reader.recent_frames, t)) {
    trace.strategy = "cache";
    return answer(reader, cached, request);
  }

  const SeekVerdict verdict =
      request.allow_forward_seek ? should_seek_instead_of_decoding(reader, t) : SeekVerdict::undecided;
  // Anything from the previous frame's start onward can still be answered from the frames held.
  // With that frame at 10.00 s and the last request at 10.03 s, asking for 10.01 s is not a step
  // back.
  const bool backward = !reader.last_request_time ||
                        (reader.previous_frame ? t < reader.previous_frame->start : t < *reader.last_request_time);
  bool seek = backward || verdict == SeekVerdict::seek;
  if (!seek && verdict == SeekVerdict::undecided) {
    // Frames decoded past the last request (read-ahead, then answers from the recent frames)
    // already carried the reader forward: the jump is what is left to decode from there.
    std::uint64_t from = *reader.last_request_time;
    if (reader.previous_frame) from = std::max(from, reader.previous_frame->start);
    const std::uint64_t ahead = t > from ? t - from : 0;
    // With a threshold of 30,000,000 ticks, a jump of 20,000,000 decodes on; only a larger
    // distance than the threshold seeks.
    seek = request.allow_forward_seek && ahead > request.threshold;
  }
  if (seek) {
    trace.strategy = verdict == SeekVerdict::seek ? "adaptive-seek" : "seek";
    const auto started = std::chrono::steady_clock::now();
    if (auto moved = reposition(reader, request); !moved) return std::unexpected(std::move(moved.error()));
    const double ms = elapsed_ms(started);
    trace.seek_ms = ms;
    reader.seek_cost_ms = update_seek_cost_estimate(reader.seek_cost_ms, ms);
  }

  // Set only now, because reposition compares the new time with the old one and a reopened reader
  // replaces this field.
  reader.last_request_time = t;
  const auto decode_started = std::chrono::steady_clock::now();
  std::uint64_t decoded = 0;
  bool exhausted = false;
  // Leaves the last frame before the time in previous_frame. With frames at 0, 400,000 and 800,000
  // and a request for 500,000, it stops with 800,000 current and 400,000 previous.
  while (reader.current_frame == nullptr || reader.current_frame->start < t) {
    if (request.interrupted()) return failure("video decode interrupted");
    auto next = decode_next_frame(reader, request.decode_interrupt());
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == nullptr) {
      exhausted = true;
      break;
    }
    ++decoded;
    trace.frames_decoded = decoded;
    check_decode_target(reader, (*next)->start, t);
    if (reader.current_frame != nullptr) {
      // A frame's span ends where the next one starts, so it can be remembered only once its
      // successor is known, and before the move below empties current_frame.
      remember_recent_frame(reader, reader.current_frame, (*next)->start, t);
      reader.previous_frame = std::move(reader.current_frame);
    }
    reader.current_frame = std::move(*next);
  }
  if (decoded > 0) {
    const double ms = elapsed_ms(decode_started);
    trace.decode_ms = ms;
    reader.decode_cost_ms = update_decode_cost_estimate(reader.decode_cost_ms, ms, decoded);
  }

  const SharedReaderFrame& current = reader.current_frame;
  // Past the last picture that picture is normally held, unless the declared end shows that the
  // data was cut short.
  if (exhausted && current != nullptr && current->start < t) {
    if (auto cut = data_ends_before(reader, *current, t)) return failure(std::move(*cut));
  }
  if (reader.previous_frame != nullptr) {
    // The current frame is on show if it starts exactly at the time, or earlier because the stream
    // ran out; otherwise the one before it is.
    return answer(reader, current != nullptr && current->start <= t ? current : reader.previous_frame, request);
  }
  if (current != nullptr) {
    // A lone frame later than the time means the seek landed too far on. If the stream's first
    // frame is itself later, looking back cannot help and the current frame is the answer.
    if (current->start > t && t > 0 && reader.seek_enabled &&
        (!reader.first_frame_time || *reader.first_frame_time <= t)) {
      return look_further_back(reader, request);
    }
    return answer(reader, current, request);
  }
  // No frame at all after a seek leads to one pass from a reopened file; seeking is then off, so
  // this branch is not taken twice.
  if (t > 0 && reader.seek_enabled) {
    if (auto reopened = reopen_video_reader(reader, request.decode_interrupt()); !reopened)
      return std::unexpected(std::move(reopened.error()));
    return traced_request(reader, request);
  }
  return failure("no decoded frame at requested time");
}

// The trace is finished for failures too. A retry inside serve comes through here again and gets a
// trace of its own.
ReaderResult<VideoFrameOutput> traced_request(VideoReader& reader, const Request& request) {
  SeekTrace trace = begin_seek_trace(request.time, reader.has_device());
  auto result = serve(reader, request, trace);
  finish_seek_trace(trace);
  return result;
}

}  // namespace

std::optional<std::string> truncated_stream_failure(const std::filesystem::path& file, std::uint64_t data_end,
                                                    std::uint64_t slack, std::uint64_t t, std::uint64_t declared_end) {
  // One frame of slack keeps a declared end that rounds past the last picture from counting as a
  // cut.
  if (t < data_end || t >= declared_end || declared_end - data_end <= slack) return std::nullopt;
  return fmt::format("media file is truncated or damaged: its video ends at {:.3f} s of {:.3f} s: {}",
                     static_cast<double>(data_end) / kTicksPerSecond,
                     static_cast<double>(declared_end) / kTicksPerSecond, file.string());
}

ReaderResult<VideoFrameOutput> seek_video_reader(VideoReader& reader, std::uint64_t time, bool allow_forward_seek,
                                                 std::uint64_t forward_seek_threshold, std::uint32_t width,
                                                 std::uint32_t height) {
  return traced_request(reader, Request{time, allow_forward_seek, forward_seek_threshold, width, height, nullptr});
}

ReaderResult<VideoFrameOutput> read_frame_at(VideoReader& reader, std::uint64_t target, std::uint64_t seek_threshold,
                                             std::uint32_t width, std::uint32_t height) {
  return seek_video_reader(reader, target, true, seek_threshold, width, height);
}

// The flag is polled between frames and passed on to decoding and reopening, so it must outlive
// the call.
ReaderResult<VideoFrameOutput> read_frame_at(VideoReader& reader, std::uint64_t target, std::uint64_t seek_threshold,
                                             std::uint32_t width, std::uint32_t height,
                                             const std::atomic<bool>& interrupt) {
  return traced_request(reader, Request{target, true, seek_threshold, width, height, &interrupt});
}

}  // namespace velmor::ffmpeg
