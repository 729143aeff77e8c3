/*
 * Tells where the running program is: a path set for tests wins, otherwise the kernel's link to
 * the executable is read.
 */
#include <velmor_velopack/program.hpp>

#include <mutex>

namespace velmor::velopack {
namespace {

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}
std::filesystem::path& overridden() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

std::filesystem::path programPath() {
  {
    std::lock_guard lock(overrideMutex());
    if (!overridden().empty()) return overridden();
  }
  std::error_code error;
  // With an error_code, failure gives an empty path and no exception.
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

namespace testing {
void setProgramPath(const std::filesystem::path& path) {
  std::lock_guard lock(overrideMutex());
  // An empty path removes the override.
  overridden() = path;
}
}  // namespace testing

}  // namespace velmor::velopack
