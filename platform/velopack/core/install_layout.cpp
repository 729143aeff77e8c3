/*
 * Reads and builds the JSON marker that names an installed package, finds the install root from a
 * program's path, and replaces files so that a crash leaves either the old or the new contents.
 * locateInstall depends on readMarker: a program without a valid marker in its folder has no
 * layout. Failures come back as text, mostly built by systemError from errno.
 */
#include <velmor_velopack/install_layout.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_velopack/release_feed.hpp>

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;

// Uses errno as it stands, so nothing that may change it can run between the failure and this
// call.
std::string systemError(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// write may take only part of the bytes, so the rest is offered again. A result of 0 counts as
// failure, or the loop could spin forever.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<InstallMarker, std::string> readMarker(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(systemError("Cannot read", file));
  // With exceptions turned off, broken JSON yields a discarded value, which is tested below.
  const auto text = nlohmann::json::parse(in, nullptr, false);
  const std::string invalid = "Invalid install marker " + file.string();
  if (text.is_discarded() || !text.is_object()) return std::unexpected(invalid + ": not a JSON object");
  InstallMarker marker;
  const auto id = text.find("id");
  if (id == text.end() || !id->is_string() || !isIdentity(id->get<std::string>()))
    return std::unexpected(invalid + ": \"id\" is not a package identity");
  marker.id = id->get<std::string>();
  const auto version = text.find("version");
  auto parsed = version != text.end() && version->is_string() ? SemanticVersion::parse(version->get<std::string>())
                                                              : std::nullopt;
  if (!parsed) return std::unexpected(invalid + ": \"version\" is not a semantic version");
  marker.version = std::move(*parsed);
  // The channel is optional: when absent or null, the marker keeps its default, but a value of the
  // wrong form is an error.
  if (const auto channel = text.find("channel"); channel != text.end() && !channel->is_null()) {
    if (!channel->is_string() || !isIdentity(channel->get<std::string>()))
      return std::unexpected(invalid + ": \"channel\" is not a channel name");
    marker.channel = channel->get<std::string>();
  }
  return marker;
}

std::string markerText(const InstallMarker& marker) {
  nlohmann::ordered_json text;
  text["id"] = marker.id;
  text["version"] = marker.version.text();
  text["channel"] = marker.channel;
  return text.dump(2) + "\n";
}

std::expected<InstallLayout, std::string> locateInstall(const fs::path& program) {
  InstallLayout layout;
  layout.program = program;
  auto marker = readMarker(layout.programFolder() / kMarkerName);
  if (!marker) return std::unexpected(marker.error());
  layout.marker = std::move(*marker);
  // For a program folder /opt/app/versions/1.2.0 this is /opt/app/versions, and the root becomes
  // /opt/app.
  const fs::path versions = layout.programFolder().parent_path();
  if (versions.filename() != "versions" || versions.parent_path() == versions)
    return std::unexpected("The program " + program.string() + " is not inside <install>/versions/<version>/");
  layout.root = versions.parent_path();
  return layout;
}

std::expected<void, std::string> writeFileDurably(const fs::path& file, std::string_view bytes, int mode) {
  // The temporary file sits beside the target because rename replaces atomically only within one
  // file system.
  std::string pattern = file.string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp writes the chosen name into the buffer, which must therefore be writable and end in a
  // null. It creates the file with mode 0600, so fchmod sets the wanted mode, unaffected by the
  // umask.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("Cannot write", file));
  int error = 0;
  // Cleared so that a write returning 0, which sets no errno, is reported as EIO and not as some
  // older error.
  errno = 0;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0)
    error = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(name.data(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(name.data());
    // unlink may have changed errno, and systemError reads it.
    errno = error;
    return std::unexpected(systemError("Cannot write", file));
  }
  // The rename itself survives a power loss only once the folder is synced. The new contents are
  // already in place, so a failure here is not reported.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace velmor::velopack
