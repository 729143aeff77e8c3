#pragma once
// The application's file and folder picker over the file-access plug-in, and the reading of a
// media source in chunks.
//
// Pickers give local files (a content location becomes a `ContentMediaFile`); an entry that names
// no local file fails the whole call with the platform error "unsupported_location" "Velmor
// requires a local file system path." (details: the entry's path). Cancelling gives an empty list
// or none. Nothing here shows or logs a failure: the callers do.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kestrune/file_read_session.hpp>
#include <velmor/integrations/platform/external_media_file.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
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

// One source's chunks, passed on in order from a read session; the session is cancelled (and
// that awaited) when the chunks end, fail, or this stream's listener cancels.
class MediaSourceStream {
 public:
  explicit MediaSourceStream(std::unique_ptr<kestrune::FileReadSession> session);
  void listen(kestrune::FileReadSession::Listener listener);
  async::SharedFuture<void> cancel();
  // Completes once the session's cancellation has completed.
  [[nodiscard]] async::SharedFuture<void> closed() const { return closed_->future(); }

 private:
  std::shared_ptr<kestrune::FileReadSession> session_;
  std::shared_ptr<async::Completer<void>> closed_ = std::make_shared<async::Completer<void>>();
};

class MediaSourceReader {
 public:
  // Opens the file that `uri` names: a file URI's local path by the location rules, a plain path
  // as it is. A URI that names no local file fails with "unsupported_location".
  [[nodiscard]] std::unique_ptr<MediaSourceStream> openRead(const std::string& uri) const;
};

}  // namespace velmor::integrations::platform
