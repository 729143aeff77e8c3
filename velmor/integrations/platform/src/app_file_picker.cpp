#include <velmor/integrations/platform/app_file_picker.hpp>

#include <kestrune/kestrune.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::integrations::platform {
namespace {

using ui_engine::ChannelError;
using ui_engine::ChannelException;
using ui_engine::ChannelValue;

[[noreturn]] void unsupportedLocation(const std::string& path) {
  throw ChannelException(ChannelError{"unsupported_location", "Velmor requires a local file system path.",
                                      ChannelValue(path), std::nullopt});
}

std::string localPath(const kestrune::PickedEntry& entry) {
  auto path = entry.fileSystemPath();
  if (!path) unsupportedLocation(entry.path);
  return *path;
}

// Ends the session once; `closed` completes when its cancellation has.
async::Task<void> finish(std::weak_ptr<kestrune::FileReadSession> weak,
                         std::shared_ptr<async::Completer<void>> closed) {
  if (const auto session = weak.lock()) co_await session->cancel();
  if (!closed->future().isCompleted()) closed->complete();
}

}  // namespace

async::Task<std::vector<ExternalMediaFile>> AppFilePicker::pickFiles(std::vector<std::string> allowedExtensions) const {
  const auto entries = co_await kestrune::Kestrune::pickFiles(std::move(allowedExtensions));
  std::vector<ExternalMediaFile> files;
  if (!entries) co_return files;
  for (const kestrune::PickedEntry& entry : *entries) {
    if (entry.locationKind() == kestrune::KestruneLocationKind::contentUri) {
      files.emplace_back(ContentMediaFile{entry.path, entry.name, entry.metadata.size});
    } else {
      files.emplace_back(LocalMediaFile{localPath(entry)});
    }
  }
  co_return files;
}

async::Task<std::optional<std::string>> AppFilePicker::pickDirectory(
    std::optional<std::string> confirmButtonText, std::optional<std::string> initialDirectory) const {
  const auto entry =
      co_await kestrune::Kestrune::pickDirectory(std::move(confirmButtonText), std::move(initialDirectory));
  if (!entry) co_return std::nullopt;
  co_return localPath(*entry);
}

const providers::Provider<AppFilePicker>& filePickerProvider() {
  static const providers::Provider<AppFilePicker> provider("filePickerProvider",
                                                           [](providers::Ref&) { return AppFilePicker{}; });
  return provider;
}

MediaSourceStream::MediaSourceStream(std::unique_ptr<kestrune::FileReadSession> session)
    : session_(std::move(session)) {}

void MediaSourceStream::listen(kestrune::FileReadSession::Listener listener) {
  // Weak: the session holds this listener.
  std::weak_ptr<kestrune::FileReadSession> session = session_;
  auto closed = closed_;
  session_->listen({.onData = std::move(listener.onData),
                    .onError =
                        [onError = std::move(listener.onError)](std::exception_ptr error) {
                          if (onError) onError(error);
                        },
                    .onDone =
                        [onDone = std::move(listener.onDone), session, closed] {
                          if (onDone) onDone();
                          finish(session, closed).detach();
                        }});
}

async::SharedFuture<void> MediaSourceStream::cancel() {
  finish(session_, closed_).detach();
  return closed_->future();
}

std::unique_ptr<MediaSourceStream> MediaSourceReader::openRead(const std::string& uri) const {
  // The URI's text is never opened as a path: a file URI gives its local path first.
  const auto path = kestrune::fileSystemPathFor(uri);
  if (!path) unsupportedLocation(uri);
  return std::make_unique<MediaSourceStream>(kestrune::Kestrune::openRead(*path));
}

}  // namespace velmor::integrations::platform
