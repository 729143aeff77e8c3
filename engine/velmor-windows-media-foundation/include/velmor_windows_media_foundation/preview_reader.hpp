#pragma once
// The GPU preview reader: one video track of a local file read through the asynchronous source
// reader, each frame handed out as a decoder-surface texture slice, an uploaded P010 texture
// (HDR decoded in software) or RGBA pixels.
//
// One stack serves three callers: the canvas decoders (`read_preview_sample_at`, forward window
// 0.5 s, the decode request's cancel flag), the backend assessment (`decode_first_preview_frame`,
// its InterruptionCheck) and the thumbnail lookup (`decode_preview_frame_at`, window 2 s). Each is
// the same attempt — wait out a cancellation, seek or step forward through one sample of
// look-ahead within a budget, convert — with one software reopen when GPU decoding fails.
//
// A reader is used by one thread at a time and may block it: at most 5 s per sample, 1 s per flush
// acknowledgement. Media Foundation must be started on that thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <velmor_media_foundation/dxgi.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_windows_ffmpeg/frame_output.hpp>
#include <velmor_windows_media_foundation/native_track.hpp>
#include <velmor_windows_media_foundation/preview_samples.hpp>

namespace velmor::windows_media_foundation {

inline constexpr std::int64_t kPreviewForwardWindow = 5'000'000;  // canvas decoders: 0.5 s
inline constexpr std::int64_t kLookupForwardWindow = 20'000'000;  // thumbnails: 2 s
inline constexpr std::uint32_t kPreviewStepBudget = 4096;         // the 4,096th step fails
inline constexpr std::uint32_t kEmptyDeliveryBudget = 1024;       // the 1,024th empty delivery fails
inline constexpr std::uint32_t kMaxPreviewSide = 8192;
inline constexpr std::size_t kMaxGpuDecodeFailures = 32;

// One HDR format whose GPU decoding failed.
struct GpuDecodeFailureKey {
  std::string codec;
  std::optional<std::uint32_t> width;  // absent before present
  std::optional<std::uint32_t> height;
  friend auto operator<=>(const GpuDecodeFailureKey&, const GpuDecodeFailureKey&) = default;
};
[[nodiscard]] GpuDecodeFailureKey gpu_decode_failure_key(const NativeTrack& track);

struct GpuDecodeFailureSet {
  std::mutex mutex;
  std::set<GpuDecodeFailureKey> keys;  // at most 32
};

// The GPU decoding context of one canvas device; copies share all three members.
struct DecodeDeviceManager {
  std::shared_ptr<mf::DXGIDeviceManager> manager;
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<GpuDecodeFailureSet> failures;
};
using PreviewDecodeContext = DecodeDeviceManager;

[[nodiscard]] std::expected<DecodeDeviceManager, MediaError> create_decode_device_manager(
    std::shared_ptr<gpu::Device> device);
// Adds the track's key; a set already holding 32 keys is emptied first.
void remember_gpu_decode_failure(const DecodeDeviceManager& manager, const NativeTrack& track);
[[nodiscard]] bool gpu_decode_failed_before(const DecodeDeviceManager& manager, const NativeTrack& track);

struct PreviewTrack {
  NativeTrack track;
  std::string path;
  std::uint16_t ordinal = 0;
};
[[nodiscard]] std::expected<PreviewTrack, MediaError> select_native_video_track(const NativeTrackTable& table,
                                                                                std::uint16_t ordinal);

// The reader's output for one sample: a texture slice or RGBA pixels of the aperture's size.
struct PreviewFrame {
  ffmpeg::VideoFrameOutput frame;
  std::int64_t time = 0;  // of the sample it was made from
  std::uint32_t aperture_width = 0;
  std::uint32_t aperture_height = 0;
};

// A delivered sample in reader time; no sample at the end of the stream.
struct PreviewSample {
  std::shared_ptr<mf::Sample> sample;
  std::int64_t time = 0;
};

namespace detail {
// Closes the slot and flushes every stream when its reader goes (or is replaced).
class ReaderCloser {
 public:
  ReaderCloser() = default;
  ReaderCloser(std::shared_ptr<PreviewSampleSlot> slot, std::shared_ptr<mf::SourceReader> reader) noexcept
      : slot_(std::move(slot)), reader_(std::move(reader)) {}
  ReaderCloser(ReaderCloser&& other) noexcept = default;
  ReaderCloser& operator=(ReaderCloser&& other) noexcept;
  ~ReaderCloser() { close(); }
  void close() noexcept;

 private:
  std::shared_ptr<PreviewSampleSlot> slot_;
  std::shared_ptr<mf::SourceReader> reader_;
};
}  // namespace detail

struct PreviewReader {
  std::optional<std::int64_t> requested;  // the last requested time
  std::optional<PreviewFrame> output;
  std::shared_ptr<mf::SourceReader> source_reader;
  std::shared_ptr<PreviewSampleSlot> slot;
  std::shared_ptr<PreviewSampleCallback> callback;
  PreviewTrack track;  // what a software reopen opens again
  DecodeDeviceManager manager;
  double aperture_x = 0;
  double aperture_y = 0;
  std::uint32_t aperture_width = 0;
  std::uint32_t aperture_height = 0;
  std::optional<PreviewSample> current;
  std::optional<PreviewSample> next;  // the look-ahead sample
  std::uint64_t seeks = 0;            // saturating; kept across a software reopen
  std::int64_t time_offset = 0;       // subtracted from every sample time
  std::uint32_t stream = 0;
  std::uint32_t width = 0;  // the negotiated frame size
  std::uint32_t height = 0;
  std::int32_t stride = 0;
  bool software_mode = false;
  bool yuv_output = false;
  bool p010_output = false;
  bool bt709 = false;
  bool full_range = false;
  bool interlaced_type = false;
  bool end_of_stream = false;
  bool sample_seen = false;     // set by the first delivered sample, never cleared
  detail::ReaderCloser closer;  // last: closes before the members above go
};

// The entry for callers: refuses tracks this path cannot serve, opens HDR formats that failed on
// the GPU before straight in software, and falls back to software when an HDR hardware open fails.
[[nodiscard]] std::expected<PreviewReader, MediaError> open_preview_source(const PreviewTrack& track,
                                                                           const DecodeDeviceManager& manager);
[[nodiscard]] std::expected<PreviewReader, MediaError> open_preview_reader(const PreviewTrack& track,
                                                                           const DecodeDeviceManager& manager,
                                                                           bool software_mode);
void close_preview_reader(PreviewReader& reader);

// Releases the samples and the frame and clears the position, so that the next read seeks.
void forget_preview_position(PreviewReader& reader);
// The next sample of the reader's stream; no sample at the end of the stream.
[[nodiscard]] std::expected<PreviewSample, MediaError> request_preview_sample(PreviewReader& reader,
                                                                              PreviewInterrupt interrupt = {});
// The frame of the current sample (reused while the current sample's time is the frame's).
[[nodiscard]] std::expected<std::reference_wrapper<const PreviewFrame>, MediaError> read_preview_sample(
    PreviewReader& reader);

// The canvas decoders' read: forward within 0.5 s, or any distance forward when `forward_seek` is
// false; with a flag, interruptible.
[[nodiscard]] std::expected<std::reference_wrapper<const PreviewFrame>, MediaError> read_preview_sample_at(
    PreviewReader& reader, std::int64_t time, bool forward_seek = true, const std::atomic<bool>* interrupt = nullptr);
// The backend assessment's first frame, at source time 0.
[[nodiscard]] std::expected<std::reference_wrapper<const PreviewFrame>, MediaError> decode_first_preview_frame(
    PreviewReader& reader, const std::function<bool()>& interruption_check);
// The thumbnail lookup: forward within 2 s.
[[nodiscard]] std::expected<std::reference_wrapper<const PreviewFrame>, MediaError> decode_preview_frame_at(
    PreviewReader& reader, std::int64_t time);

}  // namespace velmor::windows_media_foundation
