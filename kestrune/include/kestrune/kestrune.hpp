#pragma once
// The UI side of the file-access plug-in: the facade `Kestrune` forwards to the current
// `KestrunePlatform`, which is a `MethodChannelKestrune` on "kestrune" unless replaced.
//
// Pickers answer none when the user cancelled. Error replies of the plug-in reach the callers as
// `ChannelException`s with the native code, message and details; a missing plug-in as the
// channel's `MissingHandlerException`. Reading never goes to the plug-in: it is done in process.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kestrune/file_read_session.hpp>
#include <kestrune/picked_entry.hpp>

#include <velmor_async/task.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>

namespace kestrune {

class KestrunePlatform {
 public:
  virtual ~KestrunePlatform() = default;
  [[nodiscard]] virtual velmor::async::Task<std::optional<std::vector<PickedEntry>>> pick(
      KestrunePickOptions options) = 0;
  // Throws KestruneArgumentError ("path", "path must not be empty") for an empty path.
  [[nodiscard]] virtual std::unique_ptr<FileReadSession> openRead(std::string path) = 0;

  // The current instance: made on first use as a MethodChannelKestrune.
  [[nodiscard]] static KestrunePlatform& instance();
  static void setInstance(std::shared_ptr<KestrunePlatform> platform);
};

class MethodChannelKestrune final : public KestrunePlatform {
 public:
  static constexpr const char* channelName = "kestrune";

  [[nodiscard]] velmor::async::Task<std::optional<std::vector<PickedEntry>>> pick(KestrunePickOptions options) override;
  [[nodiscard]] std::unique_ptr<FileReadSession> openRead(std::string path) override;
};

// The messenger the channel implementation sends on; the application's entry installs its app
// end. Not owned. Without one, picks fail as a missing plug-in.
[[nodiscard]] velmor::ui_engine::BinaryMessenger* kestruneMessenger() noexcept;
void setKestruneMessenger(velmor::ui_engine::BinaryMessenger* messenger) noexcept;

struct Kestrune {
  // Files only, several, the given extensions, folders enumerated.
  [[nodiscard]] static velmor::async::Task<std::optional<std::vector<PickedEntry>>> pickFiles(
      std::vector<std::string> allowedExtensions);
  // One folder, access persisted. Anything but exactly one directory entry fails with the
  // platform error "invalid_response" "Expected a single directory entry.".
  [[nodiscard]] static velmor::async::Task<std::optional<PickedEntry>> pickDirectory(
      std::optional<std::string> confirmButtonText = std::nullopt,
      std::optional<std::string> initialDirectory = std::nullopt);
  [[nodiscard]] static velmor::async::Task<std::optional<std::vector<PickedEntry>>> pick(KestrunePickOptions options);
  [[nodiscard]] static std::unique_ptr<FileReadSession> openRead(std::string path);
};

}  // namespace kestrune
