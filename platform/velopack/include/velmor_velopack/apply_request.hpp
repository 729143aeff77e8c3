#pragma once
// Applying a downloaded package, as the helper "velmor-update-apply" does it once the program has
// exited: the package is checked again (size and SHA-256), extracted into "versions/<version>",
// given its marker, and made current by renaming a new "current" link over the old one; the
// package and its record are deleted. The program is started again when asked.
//
// The helper's arguments (an argument vector, never a shell line):
//   --pid <pid> --root <install> --program <file name> --id <package id> --version <version>
//   --channel <channel> --size <bytes> --sha256 <hex> [--restart] [--silent] -- <restart arguments>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include <velmor_velopack/install_layout.hpp>
#include <velmor_velopack/release_feed.hpp>

namespace velmor::velopack {

struct ApplyRequest {
  pid_t waitFor = 0;
  std::filesystem::path root;
  std::string program;
  ReleaseEntry release;  // id, version, size and digest
  std::string channel{kDefaultChannel};
  bool restart = false;
  bool silent = true;
  std::vector<std::string> restartArguments;

  [[nodiscard]] std::filesystem::path packages() const { return root / "packages"; }
};

[[nodiscard]] std::vector<std::string> applyArguments(const ApplyRequest& request);
[[nodiscard]] std::expected<ApplyRequest, std::string> parseApplyArguments(std::span<const std::string> arguments);

// Extracts, marks and switches to the release; a failure leaves "current" as it was.
[[nodiscard]] std::expected<void, std::string> applyPackage(const ApplyRequest& request);

// Starts `program` with `arguments` in a session of its own, its standard streams on /dev/null and
// no other descriptor inherited; false when it cannot be started.
[[nodiscard]] bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace velmor::velopack
