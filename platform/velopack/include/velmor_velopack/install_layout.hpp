#pragma once
// An installed program as the updater sees it:
//
//   <root>/versions/<version>/   one folder per installed version: the program, its data, the
//                                apply helper "velmor-update-apply" and the marker "sq.version"
//   <root>/current               a link to the version that starts ("versions/<version>")
//   <root>/packages/             downloaded packages and their records
//
// The marker is JSON {"id": package id, "version": semantic version, "channel": text}; a missing
// channel is "linux". A program without a marker beside it is not installed; one with a marker
// outside "<root>/versions/<folder>/" cannot be updated.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <velmor_velopack/semantic_version.hpp>

namespace velmor::velopack {

inline constexpr std::string_view kMarkerName = "sq.version";
inline constexpr std::string_view kApplyHelperName = "velmor-update-apply";
inline constexpr std::string_view kDefaultChannel = "linux";

struct InstallMarker {
  std::string id;
  SemanticVersion version;
  std::string channel{kDefaultChannel};
};

[[nodiscard]] std::expected<InstallMarker, std::string> readMarker(const std::filesystem::path& file);
[[nodiscard]] std::string markerText(const InstallMarker& marker);

struct InstallLayout {
  std::filesystem::path program;
  std::filesystem::path root;
  InstallMarker marker;

  [[nodiscard]] std::filesystem::path programFolder() const { return program.parent_path(); }
  [[nodiscard]] std::filesystem::path versions() const { return root / "versions"; }
  [[nodiscard]] std::filesystem::path current() const { return root / "current"; }
  [[nodiscard]] std::filesystem::path packages() const { return root / "packages"; }
  [[nodiscard]] std::filesystem::path applyHelper() const { return programFolder() / kApplyHelperName; }
};

// The install of `program` (a path with links resolved).
[[nodiscard]] std::expected<InstallLayout, std::string> locateInstall(const std::filesystem::path& program);

// Writes `bytes` under a temporary name beside `file`, syncs it, renames it over `file` and syncs
// the folder; a failure leaves `file` as it was.
[[nodiscard]] std::expected<void, std::string> writeFileDurably(const std::filesystem::path& file,
                                                                std::string_view bytes, int mode = 0644);

}  // namespace velmor::velopack
