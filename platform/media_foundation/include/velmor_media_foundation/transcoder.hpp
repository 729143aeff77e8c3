#pragma once
// The file transcoder: a source file to an MP4 profile (H.264 + AAC) on a thread of its own, with
// percent progress and cancellation, built on the source reader and the sink writer.
//
// PrepareFileTranscodeAsync decides at once whether the source can be transcoded; TranscodeAsync
// starts the work. A cancelled or failed transcode removes the partial destination file.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <velmor_media_foundation/core.hpp>

namespace velmor::mf {

class StorageFile {
 public:
  // An existing file; the hresult of "file not found" otherwise.
  [[nodiscard]] static Result<std::shared_ptr<StorageFile>> GetFileFromPathAsync(const std::filesystem::path& path);
  // A file that the transcode will create; it must not exist yet.
  [[nodiscard]] static Result<std::shared_ptr<StorageFile>> CreateFileForPath(const std::filesystem::path& path);
  [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }
  explicit StorageFile(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
};

enum class VideoEncodingQuality : std::uint8_t { Auto, HD1080p, HD720p, Wvga, Ntsc, Pal, Vga, Qvga };

struct MediaEncodingProfile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t video_bitrate = 0;
  std::uint32_t frame_rate_numerator = 0;  // 0: the source's own rate
  std::uint32_t frame_rate_denominator = 0;
  std::uint32_t audio_sample_rate = 48000;
  std::uint32_t audio_channels = 2;
  std::uint32_t audio_bitrate = 192000;
  bool has_audio = true;  // false: the profile's Audio is none, the output carries no audio

  [[nodiscard]] static MediaEncodingProfile CreateMp4(VideoEncodingQuality quality);
};

enum class TranscodeFailureReason : std::uint32_t { None = 0, Unknown = 1, InvalidProfile = 2, CodecNotFound = 3 };

enum class AsyncStatus : std::uint8_t { Started, Completed, Canceled, Error };

class TranscodeOperation {
 public:
  // Called on the transcode thread with rising percentages; a failure it answers is ignored.
  using Progress = std::function<HRESULT(TranscodeOperation& action, double percent)>;
  ~TranscodeOperation();
  HRESULT Cancel() noexcept {
    cancel_ = true;
    return com::S_OK;
  }
  // Replaces the progress handler; reports made before it was installed are not repeated.
  HRESULT put_Progress(Progress progress);
  // Blocks until the work ends.
  AsyncStatus Wait();
  [[nodiscard]] HRESULT ErrorCode() const;

 private:
  friend class PrepareTranscodeResult;
  TranscodeOperation() = default;
  void finish(AsyncStatus status, HRESULT error);
  void report(double percent);

  std::atomic<bool> cancel_{false};
  mutable std::mutex mutex_;
  std::condition_variable done_;
  AsyncStatus status_ = AsyncStatus::Started;
  HRESULT error_ = com::S_OK;
  Progress progress_;
  std::thread worker_;
};

class PrepareTranscodeResult {
 public:
  PrepareTranscodeResult(std::filesystem::path source, std::filesystem::path destination, MediaEncodingProfile profile,
                         TranscodeFailureReason reason)
      : source_(std::move(source)), destination_(std::move(destination)), profile_(profile), reason_(reason) {}
  [[nodiscard]] bool CanTranscode() const noexcept { return reason_ == TranscodeFailureReason::None; }
  [[nodiscard]] TranscodeFailureReason FailureReason() const noexcept { return reason_; }
  // Starts the transcode; install a progress handler on the operation it returns.
  [[nodiscard]] Result<std::shared_ptr<TranscodeOperation>> TranscodeAsync();

 private:
  std::filesystem::path source_;
  std::filesystem::path destination_;
  MediaEncodingProfile profile_;
  TranscodeFailureReason reason_;
};

class MediaTranscoder {
 public:
  // Both are kept for inspection only: this transcoder always re-encodes, in software.
  HRESULT put_AlwaysReencode(bool value) noexcept {
    always_reencode_ = value;
    return com::S_OK;
  }
  HRESULT put_HardwareAccelerationEnabled(bool value) noexcept {
    hardware_acceleration_ = value;
    return com::S_OK;
  }
  [[nodiscard]] bool AlwaysReencode() const noexcept { return always_reencode_; }
  [[nodiscard]] bool HardwareAccelerationEnabled() const noexcept { return hardware_acceleration_; }

  [[nodiscard]] Result<std::shared_ptr<PrepareTranscodeResult>> PrepareFileTranscodeAsync(
      const StorageFile& source, const StorageFile& destination, const MediaEncodingProfile& profile);

 private:
  bool always_reencode_ = false;
  bool hardware_acceleration_ = true;
};

}  // namespace velmor::mf
