/*
 * Carries an update request between two processes as command-line arguments and installs the
 * release it describes. One side turns the request into arguments; the other parses them back and
 * checks the values before using them in paths. Installing verifies the package, unpacks it into a
 * staging folder under "versions", renames that folder to its version and then points the link
 * "current" at it. The link is switched last, so a failure in an earlier step leaves the current
 * version selected. A separate function starts a program detached from the caller.
 */
#include <velmor_velopack/apply_request.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velmor_velopack/package_archive.hpp>
#include <velmor_velopack/package_store.hpp>

extern char** environ;

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;

// Succeeds only when the whole text is one number that fits T. "12x" stops at the x and yields
// nothing, as do an empty text and a number too large. A minus sign is accepted for signed types,
// so callers check the range.
template <class T>
std::optional<T> wholeNumber(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<void, std::string> systemFailure(const std::string& what, const fs::path& path) {
  return std::unexpected(what + " " + path.string() + ": " + std::strerror(errno));
}

// Returns the first problem found, or nothing when the request can be used. Numbers that could not
// be read arrive here as 0 and are refused by the same tests as a real 0.
std::optional<std::string> checkRequest(const ApplyRequest& request) {
  if (request.waitFor <= 0) return "--pid is not a process id";
  if (!request.root.is_absolute()) return "--root is not an absolute path";
  // The program is later appended to folder paths, so it has to be a bare file name.
  if (!isPackageFileName(request.program)) return "--program is not a file name";
  if (!isIdentity(request.release.packageId)) return "--id is not a package identity";
  if (!isIdentity(request.channel)) return "--channel is not a channel name";
  if (request.release.size == 0) return "--size is not a positive number";
  // readOption appends digits, so giving the option twice with 64 digits each makes 128 and is
  // refused here.
  if (request.release.sha256.size() != 64) return "--sha256 is not a digest";
  return std::nullopt;
}

// Reads the option value after `at`; false when it is missing.
bool takeValue(std::span<const std::string> arguments, std::size_t& at, std::string& value) {
  if (at + 1 >= arguments.size()) return false;
  // Leaves the index on the value, so the caller's loop moves on to the next option. The value is
  // taken as it stands, even when it looks like an option.
  value = arguments[++at];
  return true;
}

std::expected<void, std::string> readOption(ApplyRequest& request, const std::string& option,
                                            const std::string& value) {
  if (option == "--pid") {
    request.waitFor = wholeNumber<pid_t>(value).value_or(0);
  } else if (option == "--root") {
    request.root = value;
  } else if (option == "--program") {
    request.program = value;
  } else if (option == "--id") {
    request.release.packageId = value;
  } else if (option == "--version") {
    auto version = SemanticVersion::parse(value);
    if (!version) return std::unexpected("--version is not a semantic version");
    request.release.version = std::move(*version);
  } else if (option == "--channel") {
    request.channel = value;
  } else if (option == "--size") {
    request.release.size = wholeNumber<std::uint64_t>(value).value_or(0);
  } else if (option == "--sha256") {
    for (const char c : value) {
      // Upper-case digits become lower case, for example 'C' to 'c', so the digest is kept in one
      // spelling.
      const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
      if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')))
        return std::unexpected("--sha256 is not a digest");
      request.release.sha256 += lower;
    }
  } else {
    return std::unexpected("Unknown option " + option);
  }
  return {};
}

// "versions/<version>" made from the package in a temporary folder beside it.
std::expected<fs::path, std::string> extractVersion(const ApplyRequest& request, const fs::path& package) {
  const fs::path versions = request.root / "versions";
  // Version 0.1.4 in process 4242 gives "versions/.0.1.4.extract-4242". Being beside the final
  // folder, it can be moved there by a rename instead of a copy.
  const fs::path staging = versions / ("." + request.release.version.text() + ".extract-" + std::to_string(::getpid()));
  std::error_code ignored;
  // An interrupted run with the same process id may have left this folder, and its files must not
  // mix with the new ones.
  fs::remove_all(staging, ignored);
  if (auto extracted = extractPackage(package, staging); !extracted) return std::unexpected(extracted.error());
  struct stat program{};
  const fs::path programPath = staging / request.program;
  // lstat does not follow links, so a symbolic link in place of the program is refused; it must be
  // a regular file that its owner can execute.
  if (::lstat(programPath.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0) {
    fs::remove_all(staging, ignored);
    return std::unexpected("The package has no program " + request.program);
  }
  // The marker is written while the folder is still staged, so a folder under its final name
  // already contains it.
  const InstallMarker marker{request.release.packageId, request.release.version, request.channel};
  if (auto written = writeFileDurably(staging / kMarkerName, markerText(marker)); !written) {
    fs::remove_all(staging, ignored);
    return std::unexpected(written.error());
  }
  return staging;
}

// Moves the staged folder to "versions/<version>", replacing a folder of that version that is not
// the current one.
std::expected<void, std::string> placeVersion(const ApplyRequest& request, const fs::path& staging) {
  const fs::path target = request.root / "versions" / request.release.version.text();
  std::error_code error;
  // symlink_status looks at the entry itself, so even a link that points nowhere counts as
  // existing and is moved away.
  if (fs::exists(fs::symlink_status(target, error))) {
    // Compares what both paths lead to, following the link "current". Without a "current", as in a
    // first install, the result is false and the folder may be replaced.
    if (fs::equivalent(target, request.root / "current", error)) {
      fs::remove_all(staging, error);
      return std::unexpected("Version " + request.release.version.text() + " is the one installed");
    }
    // A rename cannot replace a folder that has content, so the old one first gets another name.
    // Failing to delete it afterwards does not stop the install.
    const fs::path old = target.string() + ".old-" + std::to_string(::getpid());
    if (::rename(target.c_str(), old.c_str()) != 0) return systemFailure("Cannot replace", target);
    fs::remove_all(old, error);
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) return systemFailure("Cannot place", target);
  return {};
}

std::expected<void, std::string> switchCurrent(const ApplyRequest& request) {
  // The new link is made under a temporary name and then renamed over "current". The rename
  // replaces the old link in one step, so there is no moment without a "current".
  const fs::path link = request.root / ("." + std::string("current.") + std::to_string(::getpid()));
  ::unlink(link.c_str());
  // The target is relative to the folder holding the link, so it stays valid when the whole root
  // is moved.
  const std::string target = "versions/" + request.release.version.text();
  if (::symlink(target.c_str(), link.c_str()) != 0) return systemFailure("Cannot link", link);
  if (::rename(link.c_str(), (request.root / "current").c_str()) != 0) {
    ::unlink(link.c_str());
    return systemFailure("Cannot switch", request.root / "current");
  }
  // Syncing the folder asks the system to put the rename itself on disk. A failure is not
  // reported, because the switch has already happened.
  const int folder = ::open(request.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace

std::vector<std::string> applyArguments(const ApplyRequest& request) {
  std::vector<std::string> arguments{"--pid",     std::to_string(request.waitFor),
                                     "--root",    request.root.string(),
                                     "--program", request.program,
                                     "--id",      request.release.packageId,
                                     "--version", request.release.version.text(),
                                     "--channel", request.channel,
                                     "--size",    std::to_string(request.release.size),
                                     "--sha256",  request.release.sha256};
  if (request.restart) arguments.emplace_back("--restart");
  if (request.silent) arguments.emplace_back("--silent");
  // Written even when no arguments follow; it keeps the program's own arguments, such as "--x",
  // from being read as options.
  arguments.emplace_back("--");
  arguments.insert(arguments.end(), request.restartArguments.begin(), request.restartArguments.end());
  return arguments;
}

std::expected<ApplyRequest, std::string> parseApplyArguments(std::span<const std::string> arguments) {
  ApplyRequest request;
  // Set explicitly because the flag is passed only when true, so its absence has to mean false.
  request.silent = false;
  std::size_t at = 0;
  for (; at < arguments.size(); ++at) {
    const std::string& option = arguments[at];
    if (option == "--") break;
    if (option == "--restart" || option == "--silent") {
      (option == "--restart" ? request.restart : request.silent) = true;
      continue;
    }
    std::string value;
    if (!takeValue(arguments, at, value)) return std::unexpected(option + " needs a value");
    if (auto read = readOption(request, option, value); !read) return std::unexpected(read.error());
  }
  // The index is below the size only when "--" ended the loop. With "--restart", "--", "a" it
  // stops at 1 and the program receives just "a".
  if (at < arguments.size()) request.restartArguments.assign(arguments.begin() + at + 1, arguments.end());
  if (auto wrong = checkRequest(request)) return std::unexpected(*wrong);
  if (request.release.version.text().empty()) return std::unexpected("--version is missing");
  return request;
}

std::expected<void, std::string> applyPackage(const ApplyRequest& request) {
  PackageStore store(request.packages());
  if (auto verified = store.verify(request.release); !verified) return verified;
  auto staging = extractVersion(request, store.packagePath(request.release));
  if (!staging) return std::unexpected(staging.error());
  if (auto placed = placeVersion(request, *staging); !placed) return placed;
  if (auto switched = switchCurrent(request); !switched) return switched;
  // The package is removed only after the switch, so a failure in an earlier step does not reach
  // this removal.
  store.remove(request.release);
  return {};
}

bool startDetached(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings in texts, which must not be changed or destroyed before
  // the spawn call.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Input, output and error go to /dev/null, and the next action closes everything from 3 up, so
  // the program holds none of the caller's files open.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A new session separates the program from the caller's terminal and process group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int status = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number directly, with 0 for success. The child is not waited
  // for, so true says nothing about how it ends.
  return status == 0;
}

}  // namespace velmor::velopack
