#pragma once
// The application's file and folder picker over the file-access plug-in, and the reading of a
// media source in chunks.
//
// Pickers give local files (a content location becomes a `ContentMediaFile`); an entry that names
// no local file fails the whole call with the platform error "unsupported_location" "Velmor
// requires a local file system path." (details: the entry's path). Cancelling gives an empty list
// or none. Nothing here shows or logs a failure: the callers do.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/integrations/platform/external_media_file.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::platform {

class AppFilePicker {
 public:
  [[nodiscard]] async::Task<std::vector<ExternalMediaFile>> pickFiles(std::vector<std::string> allowedExtensions) const;
  // The chosen folder's local path, or none when the user cancelled.
  [[nodiscard]] async::Task<std::optional<std::string>> pickDirectory(
      std::optional<std::string> confirmButtonText = std::nullopt,
      std::optional<std::string> initialDirectory = std::nullopt) const;
  friend bool operator==(const AppFilePicker&, const AppFilePicker&) = default;
};

// Kept alive for the application's life.
[[nodiscard]] const providers::Provider<AppFilePicker>& filePickerProvider();

// One source's content as byte chunks, in order. Reading ends at the end of the content, on a
// failure or on `cancel`; the source is closed once, whichever comes first.
using MediaChunk = std::vector<std::uint8_t>;

class MediaSourceStream {
 public:
  virtual ~MediaSourceStream() = default;
  // The next chunk, or none once the content has ended. A failed read fails this call and
  // every later one; after `cancel` the answer is none.
  [[nodiscard]] virtual async::Task<std::optional<MediaChunk>> next() = 0;
  // Gives a chunk's buffer back for a later read, so a long copy allocates none per chunk.
  virtual void recycle(MediaChunk chunk) { (void)chunk; }
  // Stops reading; completes once the source is closed. Every call gives the first call's result.
  virtual async::SharedFuture<> cancel() = 0;
};

class MediaSourceReader {
 public:
  virtual ~MediaSourceReader() = default;
  // Opens the content `uri` names. A URI this platform cannot read fails at once.
  [[nodiscard]] virtual std::unique_ptr<MediaSourceStream> openRead(const std::string& uri) = 0;
};

// This platform's reader: the local file that a file URI names (by the location rules; its text
// is never opened as a path), or a plain path as it is, read in chunks of 1 MiB on a worker thread
// of its own, so a large source never blocks the UI thread. A URI that names no local file fails
// with the platform error "unsupported_location"; a missing file fails the first `next`.
class LocalMediaSourceReader final : public MediaSourceReader {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  // Build and use on the executor's thread.
  explicit LocalMediaSourceReader(async::Executor& executor);
  ~LocalMediaSourceReader() override;
  [[nodiscard]] std::unique_ptr<MediaSourceStream> openRead(const std::string& uri) override;

 private:
  std::shared_ptr<async::Worker> worker_;
};

}  // namespace velmor::integrations::platform
