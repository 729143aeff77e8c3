/*
 * Does the blocking file work for the store: appends event batches to a rotated log, appends
 * immediate records to a file of their own, saves request reports and gathers everything into one
 * package. EventLog keeps its file open between batches but compares it with the path before
 * writing. Reports and packages are written under a temporary name and then renamed.
 * EventLog::append and writeRequest return failures as text in their outcome, while appendFatal
 * and writePackage throw.
 */
#include "store/store_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace velmor::diagnostics::detail {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must follow the failed call before another one can change it.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class FileDescriptor {
 public:
  // New files are readable and writable by the owner alone, and the descriptor is not inherited by
  // programs started with exec.
  FileDescriptor(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throwErrno("Could not open the file", path);
  }
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throwErrno("Could not write the file", path);
    // A write may take fewer bytes than offered: after 4 of 10, the loop goes on with the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void appendBytes(const fs::path& path, std::string_view bytes, bool waitForDisk) {
  const FileDescriptor file(path, O_WRONLY | O_APPEND | O_CREAT);
  writeAll(file.get(), bytes, path);
  if (waitForDisk && ::fsync(file.get()) != 0) throwErrno("Could not flush the file", path);
}

// JSON has no form for NaN or infinity, and the library would write null without a word, so
// encodeJson searches nested values for them first.
bool containsNonFinite(const DiagnosticValue& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    return std::any_of(value.begin(), value.end(), [](const DiagnosticValue& v) { return containsNonFinite(v); });
  }
  return false;
}

// Index 0 is the file being written; higher numbers are older.
fs::path generation(const fs::path& folder, int index) {
  return folder / ("events-" + std::to_string(index) + ".jsonl");
}

void rotate(const fs::path& folder, int generations) {
  fs::remove(generation(folder, generations - 1));
  // Goes from old to new so that no rename lands on a file still needed. With 3 generations,
  // number 2 is deleted, 1 becomes 2 and 0 becomes 1, which leaves 0 to be created afresh.
  for (int i = generations - 2; i >= 0; --i) {
    if (fs::exists(generation(folder, i))) fs::rename(generation(folder, i), generation(folder, i + 1));
  }
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The leading bits give the length of the sequence: 0xC3 shifted by 5 is 6, so two bytes. A
    // stray continuation byte such as 0x80 gives 0 and is rejected.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwErrno("Could not open the file", path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throwErrno("Could not read the file", path);
  return text;
}

void appendLogLines(const fs::path& path, DiagnosticValue& events, const DiagnosticRedactor& redactor) {
  const std::string text = readWhole(path);
  if (!isValidUtf8(text)) {
    throw fs::filesystem_error("The file is not UTF-8 text", path,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a line feed ends at the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // With exceptions switched off, a malformed line, such as one cut short, comes back as
    // discarded and is skipped without losing the others.
    DiagnosticValue line = DiagnosticValue::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                                  text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!line.is_discarded()) events.push_back(redactor.value(line));
    start = end + 1;
  }
}

DiagnosticValue readEvents(const fs::path& folder, const DiagnosticStoreLimits& limits) {
  const DiagnosticRedactor redactor;
  DiagnosticValue events = DiagnosticValue::array();
  std::vector<fs::path> files;
  // Oldest generation first, so that the events keep the order in which they were appended; the
  // immediate records follow at the end.
  for (int i = limits.generations - 1; i >= 0; --i) files.push_back(generation(folder, i));
  files.push_back(folder / "fatal.jsonl");
  for (const fs::path& file : files) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // A generation that does not exist yet is passed over here, as is a file above the limit.
    if (error || size > limits.maxFileBytes) continue;
    appendLogLines(file, events, redactor);
  }
  return events;
}

std::vector<fs::path> requestFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The suffix test also leaves out ".json.tmp" files that an interrupted writeWhole may have
    // left. A missing folder gives an empty list.
    if (it->path().filename().string().ends_with(".json")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

DiagnosticValue readRequests(const fs::path& folder, const DiagnosticStoreLimits& limits) {
  const DiagnosticRedactor redactor;
  DiagnosticValue requests = DiagnosticValue::array();
  std::vector<fs::path> files = requestFiles(folder / "requests");
  // Newest first, so the cut below removes the oldest.
  std::reverse(files.begin(), files.end());
  if (files.size() > limits.requestsKept) files.resize(limits.requestsKept);
  for (const fs::path& file : files) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > limits.maxRequestBytes) continue;
    try {
      DiagnosticValue report = DiagnosticValue::parse(readWhole(file), nullptr, false);
      if (!report.is_discarded()) requests.push_back(redactor.value(report));
    } catch (const std::exception&) {
      // An unreadable report is left out of the package.
    }
  }
  return requests;
}

}  // namespace

std::string encodeJson(const DiagnosticValue& value) {
  if (containsNonFinite(value)) throw std::domain_error("A number is not finite");
  // Compact output on one line, as the log needs. Invalid UTF-8 is replaced instead of making dump
  // throw.
  return value.dump(-1, ' ', false, DiagnosticValue::error_handler_t::replace);
}

void ensurePrivateFolder(const fs::path& folder) {
  // create_directories returns true only if it made the folder, so the permissions of an existing
  // one are left as they are.
  if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// The records from `next` on that one chunk takes: as many as keep the file within its limit and,
// after the first, the chunk within its own.
static std::size_t chunkEnd(const RecordBatch& batch, std::size_t next, std::size_t base,
                            const DiagnosticStoreLimits& limits) {
  // The first record is taken unconditionally, so append moves on with each chunk. With a base of
  // 50, limits of 100 for the file and 40 for the chunk, and sizes 30, 10 and 15, the chunk takes
  // two records: the third would bring the file to 105.
  std::size_t chunk = batch[next++].bytes.size();
  while (next < batch.size() && base + chunk + batch[next].bytes.size() <= limits.maxFileBytes &&
         chunk + batch[next].bytes.size() <= limits.maxChunkBytes) {
    chunk += batch[next++].bytes.size();
  }
  return next;
}

EventLog::EventLog(fs::path folder, DiagnosticStoreLimits limits)
    : folder_(std::move(folder)), current_(generation(folder_, 0)), limits_(limits) {}

EventLog::~EventLog() { close(); }

void EventLog::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // A value of -1 marks the log as closed, which makes a second close harmless and tells
  // writeChunk to reopen.
  fd_ = -1;
}

void EventLog::reopen() {
  close();
  // Reading is needed as well as appending, because the last byte is looked at below.
  const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
  fd_ = ::open(current_.c_str(), flags, 0600);
  // The folder is created only after an open has shown that it is missing, which saves that work
  // in the usual case.
  if (fd_ < 0 && errno == ENOENT) {
    ensurePrivateFolder(folder_);
    fd_ = ::open(current_.c_str(), flags, 0600);
  }
  if (fd_ < 0) throwErrno("Could not open the file", current_);
  struct stat info{};
  if (::fstat(fd_, &info) != 0) throwErrno("Could not examine the file", current_);
  device_ = info.st_dev;
  inode_ = info.st_ino;
  length_ = static_cast<std::size_t>(info.st_size);
  // The initial value makes an empty file count as ending with a line feed, so it needs no
  // separator.
  char last = '\n';
  if (length_ > 0 && ::pread(fd_, &last, 1, info.st_size - 1) != 1) throwErrno("Could not read the file", current_);
  endsWithLineFeed_ = last == '\n';
}

std::pair<std::size_t, bool> EventLog::examine() {
  struct stat info{};
  // Looks at the path and not the descriptor, to notice when the file was deleted, replaced or
  // changed in length by somebody else. The second result says whether an unfinished last line
  // must be closed first.
  if (::stat(current_.c_str(), &info) != 0) {
    if (errno != ENOENT) throwErrno("Could not examine the file", current_);
    close();
    return {0, false};
  }
  const bool unchanged =
      fd_ >= 0 && info.st_dev == device_ && info.st_ino == inode_ && static_cast<std::size_t>(info.st_size) == length_;
  if (!unchanged) reopen();
  return {length_, length_ > 0 && !endsWithLineFeed_};
}

void EventLog::writeChunk(const RecordBatch& batch, std::size_t from, std::size_t to, bool separator) {
  if (fd_ < 0) reopen();
  std::vector<iovec> parts;
  parts.reserve(to - from + 1);
  static const char lineFeed = '\n';
  // Ends an incomplete line left in the file, so that the first new record does not merge with it.
  // The cast is needed because iovec has no const form; writev only reads.
  if (separator) parts.push_back({const_cast<char*>(&lineFeed), 1});
  std::size_t total = separator ? 1 : 0;
  for (std::size_t i = from; i < to; ++i) {
    parts.push_back({const_cast<char*>(batch[i].bytes.data()), batch[i].bytes.size()});
    total += batch[i].bytes.size();
  }
  ssize_t wrote;
  do {
    wrote = ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
  } while (wrote < 0 && errno == EINTR);
  if (wrote < 0) throwErrno("Could not write the file", current_);
  if (static_cast<std::size_t>(wrote) < total) {
    // A short write: the rest follows in plain writes.
    std::string rest;
    for (const iovec& part : parts) rest.append(static_cast<const char*>(part.iov_base), part.iov_len);
    // If 60 of 100 bytes were taken, the remaining 40 follow from offset 60.
    writeAll(fd_, std::string_view(rest).substr(static_cast<std::size_t>(wrote)), current_);
  }
  // Kept in step with the file so that the next examine finds the size it expects and need not
  // reopen.
  length_ += total;
  endsWithLineFeed_ = true;
}

AppendOutcome EventLog::append(const RecordBatch& batch) {
  AppendOutcome outcome;
  try {
    while (outcome.recordsWritten < batch.size()) {
      auto [length, separator] = examine();
      const std::size_t firstSize = batch[outcome.recordsWritten].bytes.size();
      if (length + (separator ? 1 : 0) + firstSize > limits_.maxFileBytes) {
        // An open descriptor would follow the renamed file, and new records would go into the old
        // generation.
        close();
        rotate(folder_, limits_.generations);
        length = 0;
        separator = false;
      }
      const std::size_t end = chunkEnd(batch, outcome.recordsWritten, length + (separator ? 1 : 0), limits_);
      writeChunk(batch, outcome.recordsWritten, end, separator);
      outcome.flushes += 1;
      // The difference includes the separator: growing from 200 to 301 means 1 byte for it and 100
      // for records.
      outcome.bytesWritten += static_cast<std::int64_t>(length_ - length);
      // Moves on only after the whole chunk is written, so after a failure it points at the first
      // record of the chunk that failed.
      outcome.recordsWritten = end;
    }
  } catch (const std::exception& error) {
    // Part of a chunk may have been written, so the known length can be wrong; closing makes the
    // next append examine the file anew.
    close();
    outcome.error = error.what();
  }
  return outcome;
}

void appendFatal(const fs::path& folder, std::string_view bytes, std::size_t maxFileBytes) {
  ensurePrivateFolder(folder);
  const fs::path path = folder / "fatal.jsonl";
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // There is no rotation here: a file that would grow too large is deleted and started again. A
  // missing file sets error and is created by the append.
  if (!error && size + bytes.size() > maxFileBytes) fs::remove(path);
  // Waits for the disk, so the record is flushed before the caller goes on.
  appendBytes(path, bytes, true);
}

void writeWhole(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    const FileDescriptor file(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    writeAll(file.get(), text, temporary);
    if (::fsync(file.get()) != 0) throwErrno("Could not flush the file", temporary);
  }
  fs::rename(temporary, path);
}

RequestOutcome writeRequest(const fs::path& folder, const DiagnosticValue& report, const std::string& fileName,
                            const DiagnosticStoreLimits& limits) {
  RequestOutcome outcome;
  try {
    const fs::path requests = folder / "requests";
    ensurePrivateFolder(folder);
    ensurePrivateFolder(requests);
    const std::string text = encodeJson(DiagnosticRedactor().value(report));
    if (text.size() > limits.maxRequestBytes) {
      outcome.tooLarge = true;
      return outcome;
    }
    writeWhole(requests / fileName, text);
    const std::vector<fs::path> files = requestFiles(requests);
    // The list is sorted oldest first: with 12 files and 10 kept, numbers 0 and 1 go. Adding on
    // the left avoids an unsigned subtraction that would wrap around when there are fewer files
    // than the limit.
    for (std::size_t i = 0; i + limits.requestsKept < files.size(); ++i) fs::remove(files[i]);
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  return outcome;
}

fs::path writePackage(const fs::path& folder, PackageContent content, const DiagnosticStoreLimits& limits) {
  // The metadata is redacted here, while the storage figures and fallback events arrive with their
  // text already redacted by the store.
  DiagnosticValue package = DiagnosticValue::object();
  package["version"] = 1;
  package["exportedAt"] = content.exportedAt;
  package["metadata"] = DiagnosticRedactor().value(content.metadata);
  package["storage"] = std::move(content.storage);
  package["events"] = readEvents(folder, limits);
  package["requests"] = readRequests(folder, limits);
  package["fallbackEvents"] = std::move(content.fallbackEvents);
  fs::create_directories(content.target);
  const fs::path file = content.target / ("velmor-diagnostics-" + std::to_string(content.exportedMicros) + ".json");
  writeWhole(file, encodeJson(package));
  return file;
}

}  // namespace velmor::diagnostics::detail
