#pragma once
// File URIs of local paths.

#include <filesystem>
#include <string>

namespace velmor::project {

// "file://" + the absolute path, each byte that a URI path cannot hold as it is percent-encoded.
[[nodiscard]] std::string fileUri(const std::filesystem::path& absolute);

}  // namespace velmor::project
