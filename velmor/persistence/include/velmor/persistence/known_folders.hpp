#pragma once
// The user's known folders as this platform keeps them, looked up once per call (no caching: a
// test may change the environment between calls).
//
//   application support   $XDG_DATA_HOME (absolute), else $HOME/.local/share
//   Documents             the XDG_DOCUMENTS_DIR entry of $XDG_CONFIG_HOME/user-dirs.dirs (else
//                         ~/.config/user-dirs.dirs), else $HOME/Documents
//   temporary             $TMPDIR (absolute), else /tmp
//
// Test mode is VELMOR_TEST_MODE=1: the settings database then lives in memory and the Documents
// lookups of the settings use the temporary folder instead.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmor::persistence {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
[[nodiscard]] std::optional<std::string> processEnvironment(const char* name);

// Each throws std::runtime_error naming what is missing when the folder cannot be found.
[[nodiscard]] std::filesystem::path applicationSupportFolder(const EnvironmentLookup& env = processEnvironment);
[[nodiscard]] std::filesystem::path documentsFolder(const EnvironmentLookup& env = processEnvironment);
[[nodiscard]] std::filesystem::path temporaryFolder(const EnvironmentLookup& env = processEnvironment);

[[nodiscard]] bool isTestMode(const EnvironmentLookup& env = processEnvironment);

}  // namespace velmor::persistence
