/*
 * File helpers for stored conversations: checking ids, reading whole files and JSON, and replacing
 * files or moving folders on Linux. A file is replaced by writing a temporary one beside it,
 * flushing that and renaming it over the target, so a reader sees the old text or the new one, not
 * a mixture. System failures become filesystem_error with the path; bad ids and bad JSON become
 * ConversationException.
 */
#include "conversation_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <velmor_project/digest.hpp>

namespace velmor::integrations::agent::detail {

namespace fs = std::filesystem;

namespace {

// Takes the error as an argument so that callers can save errno before a cleanup call such as
// close overwrites it.
[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "xxxxxxxx-xxxx-[0-8]xxx-[89ab]xxx-xxxxxxxxxxxx", in any letter case.
bool uuidForm(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex(id[i])) return false;
  }
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(id[19])));
  // For "123e4567-e89b-42d3-A456-426614174000" the version digit at 14 is '4' and the variant at
  // 19 is 'A', lowered to 'a', so it passes.
  return id[14] >= '0' && id[14] <= '8' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// One write may take only part of the text, so the loop continues from the count already written;
// a call interrupted by a signal is repeated.
void writeAll(int fd, const std::string& text, const fs::path& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWith("Cannot write", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

// Flushing the folder makes the rename itself durable; flushing the file covers only its contents.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failWith("Cannot open", folder, errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) failWith("Cannot flush", folder, error);
}

}  // namespace

void checkConversationId(const std::string& id) {
  // The all-zero and all-f ids are listed because uuidForm rejects their variant digit. The all-f
  // id is accepted in lower case only.
  if (id == "00000000-0000-0000-0000-000000000000" || id == "ffffffff-ffff-ffff-ffff-ffffffffffff" || uuidForm(id)) {
    return;
  }
  throw ConversationException(ConversationErrorKind::argument, "Invalid argument (conversationId): \"" + id + "\"",
                              "conversationId", id);
}

std::optional<std::string> readFileIfPresent(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    // Other errors, such as denied access, are thrown and not taken for absence.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    failWith("Cannot read", file, errno);
  }
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      failWith("Cannot read", file, error);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

project::Json parseJsonText(const std::string& text) {
  try {
    return project::Json::parse(text);
  } catch (const project::Json::exception& e) {
    throw ConversationException(ConversationErrorKind::format, e.what());
  }
}

project::Json readJsonFile(const fs::path& file) {
  std::optional<std::string> text = readFileIfPresent(file);
  // Here the file is required, so absence becomes an error instead of an empty result.
  if (!text) failWith("Cannot read", file, ENOENT);
  return parseJsonText(*text);
}

void replaceFile(const fs::path& target, const std::string& text, const ConversationFileHooks& hooks) {
  fs::create_directories(target.parent_path());
  // Placed in the target's folder because rename cannot cross file systems; the random part keeps
  // simultaneous replacements apart.
  const fs::path temporary = target.string() + "." + project::randomUuidV4() + ".tmp";
  try {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) failWith("Cannot create", temporary, errno);
    try {
      writeAll(fd, text, temporary);
      // Has to come before the rename: otherwise a crash could leave the target's name on contents
      // that never reached the disk.
      if (::fsync(fd) != 0) failWith("Cannot flush", temporary, errno);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) failWith("Cannot close", temporary, errno);
    // A hook that throws stops the replacement: the target stays as it was and the temporary file
    // is removed.
    if (hooks.beforeRename) hooks.beforeRename(temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0) failWith("Cannot replace", target, errno);
    // A failure here is still reported, although the target already has its new contents.
    syncFolder(target.parent_path());
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

void renameFolderNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // These two errors mean that the flag or the call is not supported; any other one, including an
  // existing destination, ends the move.
  if (errno != EINVAL && errno != ENOSYS) failWith("Cannot move", from, errno);
  // A file system without the flag: the check and the rename are two steps.
  if (entryExists(to)) failWith("Cannot move", to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) failWith("Cannot move", from, errno);
}

void removeTree(const fs::path& path) { fs::remove_all(path); }

// Looks at the entry itself without following links, so a dangling symbolic link counts as
// present.
bool entryExists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

}  // namespace velmor::integrations::agent::detail
