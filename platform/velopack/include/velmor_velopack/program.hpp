#pragma once
// The running program's file as the updater sees it: the target of /proc/self/exe, links
// resolved. Tests put another program path in its place.

#include <filesystem>

#define VELMOR_VELOPACK_EXPORT __attribute__((visibility("default")))

namespace velmor::velopack {

VELMOR_VELOPACK_EXPORT std::filesystem::path programPath();

namespace testing {
// Makes `programPath` give `path`; an empty path restores the real one.
VELMOR_VELOPACK_EXPORT void setProgramPath(const std::filesystem::path& path);
}  // namespace testing

}  // namespace velmor::velopack
