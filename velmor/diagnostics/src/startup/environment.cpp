/*
 * Describes the machine and the build for the environment part of the records, and finds the
 * user's data folder. Facts that cannot be read fall back to a plain value, whereas a missing data
 * folder throws.
 */
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/utsname.h>

#include <velmor/diagnostics/app_diagnostics.hpp>

namespace velmor::diagnostics {

namespace {

// The distribution's PRETTY_NAME from /etc/os-release, or empty.
std::string distributionName() {
  std::ifstream release("/etc/os-release");
  // A file that cannot be opened makes the first getline fail, so the result is empty.
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". The quotes go only as a pair, so a lone quote stays.
    std::string value = line.substr(12);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string operatingSystemVersion() {
  struct utsname names{};
  std::string kernel = ::uname(&names) == 0 ? std::string(names.sysname) + " " + names.release : "Linux";
  const std::string distribution = distributionName();
  // Gives, for example, "Linux 6.1.0 (Example OS 1)", or just "Linux 6.1.0" without a distribution
  // name.
  return distribution.empty() ? kernel : kernel + " (" + distribution + ")";
}

}  // namespace

DiagnosticValue initialEnvironment(const std::string& runtimeVersion) {
  DiagnosticValue environment = DiagnosticValue::object();
  environment["platform"] = "linux";
  environment["osVersion"] = operatingSystemVersion();
  environment["quillVersion"] = runtimeVersion;
#ifdef NDEBUG
  environment["buildMode"] = "release";
#else
  environment["buildMode"] = "debug";
#endif
  environment["appVersion"] = "unknown";
  environment["appBuild"] = "unknown";
  return environment;
}

std::filesystem::path userApplicationSupportFolder() {
  // A relative or empty XDG_DATA_HOME is ignored and HOME is tried next.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  throw std::runtime_error("No application support folder: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace velmor::diagnostics
