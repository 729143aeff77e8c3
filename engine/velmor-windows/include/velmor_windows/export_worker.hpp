#pragma once
// One export from start to published file, on the caller's thread: the plan rendered frame by
// frame through a private offscreen renderer, its audio mixed in blocks of at most 1,024 frames
// after each frame, both encoded into a temporary MP4 beside the destination, the file probed
// against the request, and only then published under the destination name, which is never
// replaced. Nothing partial is left behind on any way out.
//
// The writer lives on an encoder thread of its own, which takes each frame with its audio blocks
// in order while the caller's thread renders the next one (at most two frames wait between them),
// so the file is the same as if each frame were written before the next is rendered; the first
// failure in that order is the one reported.
//
// Frame and audio times are exact: every step goes through 128-bit products and fails with its
// own message instead of wrapping. The cancel flag is read at fixed checkpoints (and by audio
// preparation, the renderer and the mixer); the progress cell is written only here.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <velmor_base/wide_integer.hpp>
#include <velmor_com/windows_error.hpp>
#include <velmor_ffi/lib/export_pipeline.hpp>
#include <velmor_windows/offscreen_renderer.hpp>
#include <velmor_windows/pcm16.hpp>
#include <velmor_windows_media_foundation/native_track.hpp>

namespace velmor::render_windows {

using playback_contract::EngineError;
using playback_contract::Time;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using ProgressCell = std::shared_ptr<std::atomic<double>>;

struct ExportOutcome {
  std::string destination;
  Time duration;
  std::uint64_t byte_count = 0;
  std::map<std::string, std::uint32_t> track_mapping;  // audio output id → container track id
  std::uint32_t video_track_count = 0;
  std::uint32_t audio_track_count = 0;

  friend bool operator==(const ExportOutcome&, const ExportOutcome&) = default;
};

using ExportResult = std::expected<ExportOutcome, EngineError>;

// The publishing system call, replaceable so that a folder without hard links can be shown.
using LinkCall = std::function<int(const char* existing, const char* created)>;

// Told of each audio block once the writer took it: its first 48 kHz frame and its length.
using AudioWriteObserver = std::function<void(std::uint64_t first_frame, std::uint64_t frames)>;

struct ExportServices {
  RendererSessionServices renderer;  // empty: the live session's own
  LinkCall link;                     // empty: ::link
  AudioWriteObserver audio_written;  // may be empty
};

// The whole export (see above); blocks its thread until the file is published or the export
// failed. The request must have passed `validate_export_request`.
[[nodiscard]] ExportResult run_export(ffi::ExportRequest request, const CancelFlag& cancel,
                                      const ProgressCell& progress, std::shared_ptr<ffi::SharedMediaContext> media,
                                      const ExportServices& services = {});

// Cancelled "Export cancelled" once the flag is set.
[[nodiscard]] std::expected<void, EngineError> export_cancelled_check(const std::atomic<bool>& cancel);

// k × cadence exactly, reduced: "Frame time overflow" past 128 bits, the integer-range messages
// past 64.
[[nodiscard]] std::expected<Time, EngineError> frame_offset_time(checked::u128 k, Time cadence);
// start + e × cadence exactly; when the sum has no exact form, rounded up to whole nanoseconds.
[[nodiscard]] std::expected<Time, EngineError> export_frame_time(Time start, checked::u128 e, Time cadence);
// ceil(time × 48,000) for non-negative times, which must fit 0..2^64 − 1.
[[nodiscard]] std::expected<std::uint64_t, EngineError> audio_frames_ceil(Time time);
// trunc(e × cadence in 100 ns ticks), which must fit a signed 64-bit value.
[[nodiscard]] std::expected<std::int64_t, EngineError> frame_start_ticks(checked::u128 e, Time cadence);

// Unsupported (capability "render.videoEncoder") for a missing encoder or a refused encoder
// configuration, failed otherwise; details "hresult" in the 0xHHHHHHHH form.
[[nodiscard]] EngineError writer_error_to_engine_error(const com::WindowsError& error);

[[nodiscard]] std::vector<const windows_media_foundation::NativeTrack*> native_video_tracks(
    const std::vector<windows_media_foundation::NativeTrack>& tracks);
[[nodiscard]] std::vector<const windows_media_foundation::NativeTrack*> native_audio_tracks(
    const std::vector<windows_media_foundation::NativeTrack>& tracks);

// What the written file must hold.
struct ExpectedTracks {
  std::optional<std::string> video_codec;  // "h264" or "hevc"; none: no video track allowed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> audio_output_ids;
};

// The track mapping of a probed file that holds what was asked for, else the mismatch.
[[nodiscard]] std::expected<std::map<std::string, std::uint32_t>, EngineError> verify_export_tracks(
    const ExpectedTracks& expected, const std::vector<windows_media_foundation::NativeTrack>& tracks);

// The temporary movie ".velmor-export-XXXXXX.mp4" in `folder`, created exclusively and closed;
// "too many temporary files exist" after 65,536 clashes.
[[nodiscard]] std::expected<std::filesystem::path, EngineError> create_export_temporary(
    const std::filesystem::path& folder);

// Removes the path it owns on destruction; a failed removal is ignored.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes the finished temporary file durable and gives it the destination's name without ever
// replacing anything there: a hard link, or an exclusive rename where the folder has no hard
// links; the folder is synced after. The temporary name is left to its guard.
[[nodiscard]] std::expected<void, EngineError> publish_export_file(const std::filesystem::path& temporary,
                                                                   const std::filesystem::path& destination,
                                                                   const LinkCall& link = {});

}  // namespace velmor::render_windows
