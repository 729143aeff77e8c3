/*
 * Works out which folders the application uses from environment variables, which it reads through
 * the lookup function passed in, and falls back to the XDG default paths. The folder functions
 * share absoluteVariable, so a variable that is unset, empty or relative is treated the same
 * everywhere. No folder is created and no result is kept: a second call asks the environment
 * again, and documentsFolder also reads user-dirs.dirs again.
 */
#include <velmor/persistence/known_folders.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace velmor::persistence {

namespace {

// With "/data" the result is that path; "data" or an empty string gives nullopt, just like an
// unset variable.
std::optional<std::filesystem::path> absoluteVariable(const EnvironmentLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::filesystem::path home(const EnvironmentLookup& env) {
  if (auto value = absoluteVariable(env, "HOME")) return *value;
  throw std::runtime_error("No home folder: HOME is not set");
}

// The value of `XDG_DOCUMENTS_DIR="$HOME/…"` in a user-dirs file, with $HOME expanded.
std::optional<std::filesystem::path> userDirsDocuments(const std::filesystem::path& file,
                                                       const std::filesystem::path& homeFolder) {
  // A missing file leaves the stream in a failed state, so the loop never runs and the result is
  // nullopt.
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    // The closing quote must be the last character of the line. The size check stops a lone quote
    // from counting as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // With the home folder /home/u, "$HOME/Docs" gives /home/u/Docs; 6 is the length of "$HOME/".
    if (value.starts_with("$HOME/")) return homeFolder / value.substr(6);
    if (value == "$HOME") return std::nullopt;  // the home folder itself means "not configured"
    if (value.starts_with('/')) return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path applicationSupportFolder(const EnvironmentLookup& env) {
  if (auto data = absoluteVariable(env, "XDG_DATA_HOME")) return *data;
  if (auto value = absoluteVariable(env, "HOME")) return *value / ".local" / "share";
  throw std::runtime_error("No application support folder: neither XDG_DATA_HOME nor HOME is set");
}

std::filesystem::path documentsFolder(const EnvironmentLookup& env) {
  // Read first, so a missing HOME throws even when XDG_CONFIG_HOME is set.
  const std::filesystem::path homeFolder = home(env);
  const std::filesystem::path config = absoluteVariable(env, "XDG_CONFIG_HOME").value_or(homeFolder / ".config");
  if (auto entry = userDirsDocuments(config / "user-dirs.dirs", homeFolder)) return *entry;
  return homeFolder / "Documents";
}

std::filesystem::path temporaryFolder(const EnvironmentLookup& env) {
  return absoluteVariable(env, "TMPDIR").value_or(std::filesystem::path("/tmp"));
}

bool isTestMode(const EnvironmentLookup& env) { return env("VELMOR_TEST_MODE") == std::optional<std::string>("1"); }

}  // namespace velmor::persistence
