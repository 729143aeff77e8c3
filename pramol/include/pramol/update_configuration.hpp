#pragma once
// The update policies the application sends with "ready": the Windows one over its release
// source, and the constant macOS one. `toMap` validates and gives the map the plug-in reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QtCore/QUrl>

#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::pramol {

// An argument that breaks a rule: its name (may be empty), the rule's message and the value given.
class PramolArgumentError : public std::invalid_argument {
 public:
  PramolArgumentError(std::string name, const std::string& message, std::string invalidValue = {});
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& invalidValue() const noexcept { return invalidValue_; }

 private:
  std::string name_;
  std::string invalidValue_;
};

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  [[nodiscard]] virtual ui_engine::ChannelMap toMap() const = 0;
};

// A Gitea repository's releases. The address must be an HTTPS origin with the owner and the
// repository as its only path segments.
class GiteaUpdateSource final : public UpdateSource {
 public:
  GiteaUpdateSource(QUrl url, bool includePrereleases = false, bool allowLocalHttp = false)
      : url_(std::move(url)), includePrereleases_(includePrereleases), allowLocalHttp_(allowLocalHttp) {}

  // Throws PramolArgumentError "url" ("Use HTTPS or explicitly enabled loopback HTTP") or
  // "repositoryUrl" ("Use an origin-root repository URL"), with the address as its value.
  [[nodiscard]] ui_engine::ChannelMap toMap() const override;
  [[nodiscard]] const QUrl& url() const noexcept { return url_; }

 private:
  QUrl url_;
  bool includePrereleases_;
  bool allowLocalHttp_;
};

struct WindowsUpdateConfiguration {
  std::shared_ptr<const UpdateSource> source;
  std::string expectedPackageId;
  std::optional<std::string> channel;
  std::chrono::seconds automaticCheckInterval{86'400};
  bool allowDowngrade = false;
  std::int32_t maximumDeltas = 10;
  std::string preferenceNamespace;

  // Throws PramolArgumentError "Invalid Windows update policy" for an identity or namespace that is
  // not `[A-Za-z0-9][A-Za-z0-9_.-]*`, and whatever the source's map throws.
  [[nodiscard]] ui_engine::ChannelMap toMap() const;
};

struct MacOSUpdateConfiguration {
  std::optional<QUrl> feedUrl;
  std::optional<std::chrono::seconds> automaticCheckInterval;
  bool allowLocalHttp = false;
  [[nodiscard]] ui_engine::ChannelMap toMap() const;
};

}  // namespace velmor::pramol
