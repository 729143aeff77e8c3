#pragma once
// The update plug-in's values: the phases, the configuration the UI sends with "ready", the
// install options, and what an operation hands back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_ui_engine/channel_value.hpp>

namespace pramol {

enum class UpdatePhase : std::int32_t { idle, checking, current, available, downloading, ready, installing };

// The wire name: "idle", "checking", ...
[[nodiscard]] std::string_view phaseName(UpdatePhase phase) noexcept;

struct UpdateConfiguration {
  bool enabled = false;
  bool gitea = false;
  bool includePrereleases = false;
  bool allowDowngrade = false;
  std::string url;
  std::string expectedPackageId;  // empty: not set
  std::string channel;            // empty: not set
  std::string preferenceNamespace = "Pramol";
  std::int32_t timeoutMilliseconds = 600'000;
  std::int32_t automaticCheckIntervalSeconds = 86'400;
  std::int32_t maximumDeltas = 10;
};

struct InstallOptions {
  bool silent = true;
  bool restart = true;
  std::vector<std::string> restartArguments;
};

// The configuration map of "ready"; a failure is the message of the first rule broken.
[[nodiscard]] std::expected<UpdateConfiguration, std::string> parseUpdateConfiguration(
    const velmor::ui_engine::ChannelValue& argument);
// The options map of "install"; a failure is the message of the first rule broken.
[[nodiscard]] std::expected<InstallOptions, std::string> parseInstallOptions(
    const velmor::ui_engine::ChannelValue& argument);

// `[A-Za-z0-9][A-Za-z0-9_.-]*`, the whole text.
[[nodiscard]] bool matchesIdentity(std::string_view text) noexcept;

enum class UpdateOperation { initialise, check, automaticCheck, download, install };

struct UpdateOperationResult {
  UpdatePhase phase = UpdatePhase::idle;
  std::string availableVersion;
  std::string error;
  std::string releaseNotesMarkdown;
  std::string releaseNotesHtml;
  std::int64_t packageSize = 0;
  bool succeeded = true;

  [[nodiscard]] static UpdateOperationResult failure(std::string message) {
    UpdateOperationResult result;
    result.error = std::move(message);
    result.succeeded = false;
    return result;
  }
};

// The program's version and build from its product version "0.1.3+4": the parts before and after
// the first "+" (no "+": the whole text and an empty build).
struct ProgramVersion {
  std::string version;
  std::string build;
};
[[nodiscard]] ProgramVersion splitProductVersion(std::string_view productVersion);
[[nodiscard]] const ProgramVersion& programVersion();

}  // namespace pramol
