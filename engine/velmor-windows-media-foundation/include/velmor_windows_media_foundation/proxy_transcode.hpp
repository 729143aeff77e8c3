#pragma once
// Proxy transcoding: one source video to a smaller MP4 proxy, H.264 through the platform's media
// transcoder or HEVC through the engine's own source reader → sink writer pipeline.
//
// `run_proxy_transcode` blocks its caller until the encode ends and leaves either the finished
// proxy or no file at all: the destination is reserved as a new file first (an existing file is
// never touched) and removed on every failure; folders made for it stay. A `TranscodeJob` is
// shared with the media services, who poll its progress and cancel it from other threads.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <velmor_media_foundation/core.hpp>
#include <velmor_windows_media_foundation/movie_writer.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::windows_media_foundation {

// The cancellation flag (set once, never cleared) and the progress 0..1, held as the 64-bit
// pattern of a double that writers only ever raise. Copies share both.
struct TranscodeJob {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> progress = std::make_shared<std::atomic<std::uint64_t>>(0);
};

[[nodiscard]] bool is_transcode_cancelled(const TranscodeJob& job) noexcept;
void cancel_transcode(const TranscodeJob& job) noexcept;
[[nodiscard]] double transcode_progress(const TranscodeJob& job) noexcept;
// Stores the larger of the stored and the new value (NaN is ignored).
void raise_transcode_progress(const TranscodeJob& job, double value) noexcept;

// `source` and `destination` are UTF-8 paths. Answers the final path (the destination's canonical
// folder joined with its file name), or the failure.
[[nodiscard]] std::expected<std::filesystem::path, TranscodeError> run_proxy_transcode(
    std::string_view source, std::string_view destination, bool hevc, std::uint32_t width, std::uint32_t height,
    bool include_audio, const TranscodeJob& job);

// The HEVC encoder behind `run_proxy_transcode`: `source` canonical, `destination` the reserved
// file, which it overwrites.
[[nodiscard]] std::expected<void, TranscodeError> transcode_with_sink_writer(const std::filesystem::path& source,
                                                                             const std::filesystem::path& destination,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             bool include_audio,
                                                                             const TranscodeJob& job);

// width × height × 22 / 10, at least 750,000, and 4,294,967,295 when it would not fit 32 bits.
[[nodiscard]] constexpr std::uint32_t proxy_video_bitrate(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint64_t rate = std::uint64_t{width} * height * 22 / 10;
  if (rate > 0xFFFF'FFFFULL) return 0xFFFF'FFFFU;
  return rate < 750'000 ? 750'000U : static_cast<std::uint32_t>(rate);
}

// The HEVC proxy's format: the proxy size, the frame rate of the source's first native video type
// (30/1 when it states none) and `proxy_video_bitrate`.
[[nodiscard]] MovieVideoFormat proxy_video_format(const mf::MediaType& native_video, std::uint32_t width,
                                                  std::uint32_t height);

// Drops the extended-length prefix of a Windows path: `\\?\UNC\server\share` becomes
// `\\server\share`, `\\?\C:\x` becomes `C:\x`; any other path, POSIX ones included, is unchanged.
[[nodiscard]] std::string strip_verbatim_prefix(std::string_view path);

// The watcher that cancels the platform's transcode once the job is cancelled; the OS keeps the
// first 15 bytes of its name.
inline constexpr std::string_view kCancellationWatcherThreadName = "velmor-transcode-cancellation";

// The file a transcode reserved: removed when dropped uncommitted (failures ignored).
class DestinationReservation {
 public:
  explicit DestinationReservation(std::filesystem::path path) : path_(std::move(path)) {}
  DestinationReservation(const DestinationReservation&) = delete;
  DestinationReservation& operator=(const DestinationReservation&) = delete;
  ~DestinationReservation();
  void commit() noexcept { committed_ = true; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace velmor::windows_media_foundation
