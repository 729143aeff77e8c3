#pragma once
// Extraction of a full package: a tar archive compressed with zstd.
//
// Only files, folders and links are taken. Refused, before anything of that entry is written: an
// absolute name, a name with a ".." part, the same name twice, a name below a link of the package,
// a link whose target is absolute, climbs above the package's top, or climbs after descending (so
// no chain of links can leave the tree), a hard link to anything but a file extracted before, and
// every other kind of entry. Modes keep their permission bits without set-id or sticky bits.

#include <expected>
#include <filesystem>
#include <string>

namespace velmor::velopack {

// Extracts into `destination`, which must not exist and is made by the call; a failure removes it
// again and names the entry and the rule.
[[nodiscard]] std::expected<void, std::string> extractPackage(const std::filesystem::path& package,
                                                              const std::filesystem::path& destination);

}  // namespace velmor::velopack
