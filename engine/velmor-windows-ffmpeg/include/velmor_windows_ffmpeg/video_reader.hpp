#pragma once
// The FFmpeg video reader: one video stream of one media file, decoded to frames with start times.
//
// A reader belongs to the one caller that opened it and is used by one thread at a time; only its
// `decode_target` cell is shared (with the canvas session). Every failure is an error value with
// one English text; callers wrap it into their own error kinds. Times are unsigned ticks (100 ns)
// on the file's own timeline, where the container's start is 0.
//
// A request (`seek_video_reader`) is served from the recent frames, by decoding forward from where
// the decoder stands ("linear"), or after repositioning the container ("seek", or "adaptive-seek"
// when the cost model chose it). Decoding runs on the owner's thread; FFmpeg's frame threads are
// the only others.
//
// A reader opened with a Direct3D 11 device decodes on it (D3D11VA, see d3d11va.hpp) and hands out
// texture slices; every other reader decodes in software and hands out RGBA.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_windows_ffmpeg/cost_model.hpp>
#include <velmor_windows_ffmpeg/decode_target.hpp>
#include <velmor_windows_ffmpeg/frame_output.hpp>
#include <velmor_windows_ffmpeg/reader_frame.hpp>
#include <velmor_windows_ffmpeg/recent_frames.hpp>

namespace velmor::gpu {
class Device;
}

namespace velmor::ffmpeg {

template <class T>
using ReaderResult = std::expected<T, std::string>;

// The RGBA scaler with the geometry it was made for.
struct RgbaScaler {
  ScalerPtr context;
  int source_format = -1;
  int source_width = 0;
  int source_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int matrix = -1;  // swscale's SWS_CS_* of the source
  bool full_range = false;
};

struct DecodeInterrupt {
  const std::atomic<bool>* flag = nullptr;
  const std::atomic<std::uint64_t>* pending = nullptr;

  [[nodiscard]] bool holds() const noexcept {
    return (flag != nullptr && flag->load(std::memory_order_relaxed)) ||
           (pending != nullptr && pending->load(std::memory_order_relaxed) != 0);
  }
};

struct VideoReader {
  std::optional<std::uint64_t> last_request_time;   // last request that went to the decoder
  std::optional<std::uint64_t> last_returned_time;  // start of the frame last returned
  std::optional<std::uint64_t> first_frame_time;    // first frame decoded while the request lay within 1 s
  std::filesystem::path path;
  RecentFrames recent_frames;
  std::optional<RgbaScaler> scaler;
  FramePtr scratch_frame;  // the scaler's output
  // The input's I/O callback asks this while the file opens (a reopen inside a request), nothing
  // after; declared before the input, which keeps the callback for its life.
  std::unique_ptr<DecodeInterrupt> open_interrupt;
  FormatContextPtr input;
  SharedDecodeTarget decode_target;
  std::shared_ptr<gpu::Device> device;  // present for hardware decoding only
  CodecContextPtr decoder;
  int stream_index = -1;
  FrameRate time_base;
  std::int64_t container_start_us = 0;
  std::uint64_t last_stamp = 0;          // start of the last frame that carried its own timestamp
  std::uint64_t frames_since_stamp = 0;  // frames produced since it
  SharedReaderFrame previous_frame;
  SharedReaderFrame current_frame;
  double decode_cost_ms = 0.2;
  double seek_cost_ms = 0.5;
  std::optional<FrameRate> stream_frame_rate;
  // Where the container's header says the stream's pictures end; absent when FFmpeg only
  // estimated the duration (from late timestamps or the bitrate).
  std::optional<std::uint64_t> declared_end;
  int chroma_location = 0;  // the stream's AVChromaLocation, for frames that name none
  int rotation = 0;         // clockwise turn of every decoded picture, from the display matrix
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint16_t ordinal = 0;
  bool dolby_vision_profile5 = false;
  bool seek_enabled = true;  // cleared by reopen_video_reader: such a reader never seeks
  bool draining = false;     // end of stream sent to the decoder

  [[nodiscard]] bool has_device() const noexcept { return device != nullptr; }
};

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Opens the `ordinal`-th video stream (0 is the first) of the file, converting to `size` when
// given (else to the decoder's own size). Texts: "open video container: <FFmpeg text>", "video
// stream not found", "unsupported Dolby Vision profile or configuration", "HDR software decoding
// requires a precision-preserving pixel path", "invalid video time base", the bare FFmpeg text of
// a failed decoder-context copy, "open video decoder: <FFmpeg text>", "invalid software video
// dimensions"; with a device also "D3D11VA is enabled only for SDR 8-bit 4:2:0 H.264" and
// "D3D11VA device configuration: <FFmpeg text>".
[[nodiscard]] ReaderResult<VideoReader> open_video_reader(const std::filesystem::path& path, std::uint16_t ordinal,
                                                          std::optional<OutputSize> size,
                                                          std::shared_ptr<gpu::Device> device = nullptr);
[[nodiscard]] ReaderResult<VideoReader> open_video_reader_at_native_size(const std::filesystem::path& path,
                                                                         std::uint16_t ordinal,
                                                                         std::shared_ptr<gpu::Device> device);
[[nodiscard]] ReaderResult<VideoReader> open_software_video_reader(const std::filesystem::path& path,
                                                                   std::uint16_t ordinal);
[[nodiscard]] ReaderResult<VideoReader> open_scaled_software_video_reader(const std::filesystem::path& path,
                                                                          std::uint16_t ordinal, std::uint32_t width,
                                                                          std::uint32_t height);

// Reopens the reader's file at its output size and puts the fresh reader in its place, with
// seeking disabled; the decode-target cell stays the same one, its acknowledgement cleared. On
// failure the reader is left as it was.
// With an interrupt, the open asks it and fails with "video decode interrupted".
[[nodiscard]] ReaderResult<void> reopen_video_reader(VideoReader& reader, DecodeInterrupt interrupt = {});

// The machine's available parallelism capped at 8; 1 when it cannot be told (0).
[[nodiscard]] constexpr unsigned decoder_thread_count(unsigned parallelism) noexcept {
  return parallelism == 0 ? 1 : (parallelism > 8 ? 8 : parallelism);
}
// The processors this process may run on (its affinity), 0 when the system cannot tell.
[[nodiscard]] unsigned available_parallelism() noexcept;

// The decoder's frame rate when plausible, else the stream's, else none.
[[nodiscard]] std::optional<FrameRate> video_frame_rate(const VideoReader& reader) noexcept;
// One frame in ticks, absent without a frame rate.
[[nodiscard]] std::optional<std::uint64_t> reader_frame_duration(const VideoReader& reader) noexcept;

// True for the texts of hardware decoding failures, after which callers retry in software.
[[nodiscard]] bool is_hardware_decode_error(std::string_view message) noexcept;

// What stops a decode from outside: nothing, a flag another thread sets, or a count of requests
// waiting for the decoder thread (the condition holds while it is not 0).

// The next frame in decode order, stamped; none once the stream is exhausted and the decoder
// drained. A packet the decoder refuses as invalid data is skipped. With an interrupt, fails with
// "video decode interrupted" (or FFmpeg's exit text between packet-read retries).
[[nodiscard]] ReaderResult<SharedReaderFrame> decode_next_frame(VideoReader& reader, DecodeInterrupt interrupt = {});

// The frame's start in ticks from its own timestamp (best effort, else presentation), else
// `synthesized`; none drops the frame. Negative or oversized results become 0.
[[nodiscard]] std::optional<std::uint64_t> stamp_decoded_frame(const AVFrame& frame, FrameRate time_base,
                                                               std::int64_t container_start_us,
                                                               std::optional<std::uint64_t> synthesized) noexcept;

// Flushes the decoder and forgets the decoded frames (a software reader also empties and re-enables
// its recent frames); the stamping state restarts.
void flush_video_reader(VideoReader& reader) noexcept;

// The start of the indexed keyframe at or before t; none when seeking is disabled or the index has
// no such entry.
[[nodiscard]] std::optional<std::uint64_t> indexed_keyframe_before(const VideoReader& reader, std::uint64_t t) noexcept;

[[nodiscard]] SeekVerdict should_seek_instead_of_decoding(const VideoReader& reader, std::uint64_t t) noexcept;

// Offers a superseded frame (with the start of its successor as `end`) to the recent frames. A
// hardware frame is copied in only when it is kept: it was returned, or it ends after the request
// (it holds the request's time or lies ahead of it), and it starts within 16 frames of it.
void remember_recent_frame(VideoReader& reader, SharedReaderFrame frame, std::uint64_t end, std::uint64_t request_time);

// The frame shown at `time`, converted at width × height. `allow_forward_seek` with
// `forward_seek_threshold` lets a jump forward further than the threshold seek; the thumbnail
// service and the probe pass true and 2 s. "no decoded frame at requested time" when nothing can
// be decoded for it; "media file is truncated or damaged: ..." (with the file's path) when the
// stream's data ends before the time although its declared duration covers it. A time at or past
// the declared end answers the last frame.
[[nodiscard]] ReaderResult<VideoFrameOutput> seek_video_reader(VideoReader& reader, std::uint64_t time,
                                                               bool allow_forward_seek,
                                                               std::uint64_t forward_seek_threshold,
                                                               std::uint32_t width, std::uint32_t height);

// The canvas sources' form: always allows forward seeks past `seek_threshold` (2 s, or 1 s in
// playback). The interruptible form fails with "video decode interrupted" once `interrupt` is set.
[[nodiscard]] ReaderResult<VideoFrameOutput> read_frame_at(VideoReader& reader, std::uint64_t target,
                                                           std::uint64_t seek_threshold, std::uint32_t width,
                                                           std::uint32_t height);
[[nodiscard]] ReaderResult<VideoFrameOutput> read_frame_at(VideoReader& reader, std::uint64_t target,
                                                           std::uint64_t seek_threshold, std::uint32_t width,
                                                           std::uint32_t height, const std::atomic<bool>& interrupt);

// The failure of a request at `t` that a stream cannot serve because its data ends at `data_end`
// although its container declares pictures up to `declared_end`: the file was cut short or is
// damaged from there. None when t lies outside that gap, or the gap is no wider than `slack`.
[[nodiscard]] std::optional<std::string> truncated_stream_failure(const std::filesystem::path& file,
                                                                  std::uint64_t data_end, std::uint64_t slack,
                                                                  std::uint64_t t, std::uint64_t declared_end);

// Converts a decoded frame for output: Dolby Vision profile 5 planes; on a device the texture slice
// ("D3D11VA requires progressive 8-bit NV12 surfaces", "D3D11VA YUV matrix is unsupported");
// else RGBA at width × height (the scaler is kept and rebuilt only when the source format or
// either size changes).
[[nodiscard]] ReaderResult<VideoFrameOutput> convert_decoded_video_frame(VideoReader& reader,
                                                                         const SharedReaderFrame& frame,
                                                                         std::uint32_t width, std::uint32_t height);

}  // namespace velmor::ffmpeg
