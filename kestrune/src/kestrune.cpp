/*
 * Sends static `Kestrune` calls to the platform object held in one process-wide slot, which is
 * filled with the channel implementation on first use. A pick there turns its options into a map,
 * sends them through the installed messenger and decodes the reply; the messenger sits in a second
 * slot and must be set before the first pick. Opening a read needs no messenger and only builds a
 * session. Neither slot has a lock, so setting and using them belong on one thread.
 */
#include <kestrune/kestrune.hpp>

#include <velmor_ui_engine/app_channel.hpp>

namespace kestrune {
namespace {

using velmor::ui_engine::ChannelError;
using velmor::ui_engine::ChannelException;
using velmor::ui_engine::ChannelValue;

std::shared_ptr<KestrunePlatform>& current() {
  static std::shared_ptr<KestrunePlatform> platform;
  return platform;
}

velmor::ui_engine::BinaryMessenger*& messenger() {
  static velmor::ui_engine::BinaryMessenger* installed = nullptr;
  return installed;
}

void validateOpenReadArguments(const std::string& path) {
  if (path.empty()) throw KestruneArgumentError("path", "path must not be empty", ChannelValue(path));
}

}  // namespace

velmor::ui_engine::BinaryMessenger* kestruneMessenger() noexcept { return messenger(); }
void setKestruneMessenger(velmor::ui_engine::BinaryMessenger* m) noexcept { messenger() = m; }

// An empty slot, at the start or after setInstance(nullptr), gets the default here. The returned
// reference owns nothing, so it can dangle once setInstance replaces the platform.
KestrunePlatform& KestrunePlatform::instance() {
  if (!current()) current() = std::make_shared<MethodChannelKestrune>();
  return *current();
}

void KestrunePlatform::setInstance(std::shared_ptr<KestrunePlatform> platform) { current() = std::move(platform); }

velmor::async::Task<std::optional<std::vector<PickedEntry>>> MethodChannelKestrune::pick(KestrunePickOptions options) {
  // Looked up again for each pick, so a messenger installed later serves the next one.
  velmor::ui_engine::BinaryMessenger* m = kestruneMessenger();
  if (m == nullptr) throw velmor::ui_engine::MissingHandlerException(channelName, "pick");
  const velmor::ui_engine::AppMethodChannel channel(*m, channelName);
  const ChannelValue reply = co_await channel.invokeMethod("pick", options.toMap());
  co_return decodePickedEntries(reply);
}

std::unique_ptr<FileReadSession> MethodChannelKestrune::openRead(std::string path) {
  // Callers can come here through KestrunePlatform::instance(), past the facade's own check.
  validateOpenReadArguments(path);
  return std::make_unique<FileReadSession>(std::move(path));
}

velmor::async::Task<std::optional<std::vector<PickedEntry>>> Kestrune::pickFiles(
    std::vector<std::string> allowedExtensions) {
  KestrunePickOptions options;
  options.selectionMode = KestruneSelectionMode::filesOnly;
  options.allowMultiple = true;
  options.allowedExtensions = std::move(allowedExtensions);
  options.enumerateDirectories = true;
  return pick(std::move(options));
}

velmor::async::Task<std::optional<PickedEntry>> Kestrune::pickDirectory(std::optional<std::string> confirmButtonText,
                                                                        std::optional<std::string> initialDirectory) {
  KestrunePickOptions options;
  options.selectionMode = KestruneSelectionMode::directoriesOnly;
  options.confirmButtonText = std::move(confirmButtonText);
  options.initialDirectory = std::move(initialDirectory);
  options.persistAccess = true;
  const auto entries = co_await pick(std::move(options));
  if (!entries) co_return std::nullopt;
  // The size test comes first so that front() never runs on an empty list. No entries, two entries
  // or a single file all fail here, while a cancelled pick has already returned none.
  if (entries->size() != 1 || entries->front().kind != PickedEntryKind::directory) {
    throw ChannelException(
        ChannelError{"invalid_response", "Expected a single directory entry.", ChannelValue(), std::nullopt});
  }
  co_return entries->front();
}

velmor::async::Task<std::optional<std::vector<PickedEntry>>> Kestrune::pick(KestrunePickOptions options) {
  return KestrunePlatform::instance().pick(std::move(options));
}

std::unique_ptr<FileReadSession> Kestrune::openRead(std::string path) {
  // Checked before the platform is fetched, so a replacement platform gets no empty path from the
  // facade either.
  validateOpenReadArguments(path);
  return KestrunePlatform::instance().openRead(std::move(path));
}

}  // namespace kestrune
