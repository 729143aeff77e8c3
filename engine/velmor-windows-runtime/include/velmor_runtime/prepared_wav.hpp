#pragma once
// The prepared WAV: the one format of every temporary audio file of the preview (44-byte header,
// `fmt ` then `data`, 16-bit stereo at 48 kHz, little-endian, nothing else), the temporary files
// that hold them, the FFmpeg writer that fills one, and the background preparation of an AC-3
// track's complete audio.
//
// A `TemporaryFile` is shared by the records that hold its path; the last holder's release
// deletes it. `write_prepared_wav` holds no lock and runs on its caller's thread; it reads the
// request's cancel flag once per delivered block. An `Ac3PreparationState` is shared by the
// scheduler, the preparation thread (which takes its lock once, to publish) and its readers.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>
#include <velmor_windows_ffmpeg/audio_decoder.hpp>
#include <velmor_windows_ffmpeg/pcm_sink.hpp>

namespace velmor::runtime {

using playback_contract::RuntimeError;

inline constexpr std::size_t kPreparedWavHeaderBytes = 44;
// The largest count whose RIFF size (4 × frames + 36) still fits 32 bits.
inline constexpr std::uint64_t kPreparedWavMaxFrames = ffmpeg::WavSink::kMaxFrames;

// The header of a file of `frames` frames (at most kPreparedWavMaxFrames); 0 gives the placeholder
// (RIFF size 36, data size 0) that owners write before filling a file.
[[nodiscard]] std::array<std::byte, kPreparedWavHeaderBytes> prepared_wav_header(std::uint32_t frames) noexcept;

// A file of its own in the system's temporary folder: prefix + six of the 62 letters and digits +
// suffix, created empty with O_CREAT | O_EXCL. Deleted when the last holder releases it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Drops the temporary files handed to it on a thread of its own ("velmor-file-release", started at
// the first file), so deleting a large file never holds up the caller. A file another record still
// holds stays until that record goes. Destruction drops what is left and joins the thread, so
// every file handed over is released by then. When no thread can be started, a file is dropped
// on the caller's thread.
class TemporaryFileReleaser {
 public:
  TemporaryFileReleaser() = default;
  TemporaryFileReleaser(const TemporaryFileReleaser&) = delete;
  TemporaryFileReleaser& operator=(const TemporaryFileReleaser&) = delete;
  ~TemporaryFileReleaser();

  void release(std::shared_ptr<const TemporaryFile> file) noexcept;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<const TemporaryFile>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Fails with the I/O text, or "too many temporary files exist" after 100 names that were taken.
[[nodiscard]] std::expected<std::shared_ptr<const TemporaryFile>, RuntimeError> create_temporary_file(
    std::string_view prefix, std::string_view suffix, const std::filesystem::path& folder = {});

// A temporary ".wav" holding the placeholder header.
[[nodiscard]] std::expected<std::shared_ptr<const TemporaryFile>, RuntimeError> create_prepared_wav(
    std::string_view prefix, const std::filesystem::path& folder = {});

struct Ac3Outcome {
  std::optional<std::string> failure_text;
  bool done = false;
};

// Published once by the AC-3 preparation thread: done, with or without a failure text.
struct Ac3PreparationState {
  playback_contract::PoisoningLock<Ac3Outcome> outcome;
  std::condition_variable changed;  // waited on with `outcome`'s lock
};
// The media services' name for the same record.
using Ac3Completion = Ac3PreparationState;

struct PreparedWavRequest {
  std::filesystem::path source_path;
  std::filesystem::path destination_path;  // must exist; never created or truncated
  std::shared_ptr<Ac3PreparationState> ac3_state;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::int64_t start = 0;  // 100 ns, source time
  std::int64_t end = 0;    // exclusive
  std::uint32_t stream_index = 0;
  float gain = 1.0F;
};

// Test seams: the sample writes go to `write` instead of the file, and the size limit is
// `max_frames`.
struct PreparedWavHooks {
  std::function<std::error_code(std::span<const std::byte>)> write;
  std::uint64_t max_frames = kPreparedWavMaxFrames;
};

// Decodes [start, end) with FFmpeg (the given decoder, or one opened on the request's stream and
// closed again) into the file from byte 44, then writes the final header. A decode failure wins
// over a kept write failure, which wins over success; a block that would pass the size limit ends
// the call with "Prepared audio exceeds WAV size limit" and the header as it was. A cancellation
// seen by the sink completes the header for what was written and succeeds.
[[nodiscard]] std::expected<void, RuntimeError> write_prepared_wav(const PreparedWavRequest& request,
                                                                   ffmpeg::AudioDecoder* decoder = nullptr,
                                                                   const PreparedWavHooks* hooks = nullptr);

// The body of "velmor-ac3-preparation": writes the whole request without a decoder and publishes
// done with the failure's message (or none) in the request's state, waking every waiter. A broken
// state lock publishes nothing.
void run_ac3_preparation(PreparedWavRequest request);

}  // namespace velmor::runtime
