#include "store/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace velmor::diagnostics::detail {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class FileDescriptor {
 public:
  FileDescriptor(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throwErrno("Could not open the file", path);
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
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
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void appendBytes(const fs::path& path, std::string_view bytes, bool waitForDisk) {
  const FileDescriptor file(path, O_WRONLY | O_APPEND | O_CREAT);
  writeAll(file.get(), bytes, path);
  if (waitForDisk && ::fsync(file.get()) != 0) throwErrno("Could not flush the file", path);
}

bool containsNonFinite(const DiagnosticValue& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    return std::any_of(value.begin(), value.end(), [](const DiagnosticValue& v) { return containsNonFinite(v); });
  }
  return false;
}

fs::path generation(const fs::path& folder, int index) {
  return folder / ("events-" + std::to_string(index) + ".jsonl");
}

void rotate(const fs::path& folder, int generations) {
  fs::remove(generation(folder, generations - 1));
  for (int i = generations - 2; i >= 0; --i) {
    if (fs::exists(generation(folder, i))) fs::rename(generation(folder, i), generation(folder, i + 1));
  }
}

// The length of the current log and whether its last line is unfinished.
std::pair<std::size_t, bool> examine(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {0, false};
    throwErrno("Could not examine the file", path);
  }
  const auto length = static_cast<std::size_t>(info.st_size);
  if (length == 0) return {0, false};
  const FileDescriptor file(path, O_RDONLY);
  char last = '\n';
  if (::pread(file.get(), &last, 1, info.st_size - 1) != 1) throwErrno("Could not read the file", path);
  return {length, last != '\n'};
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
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
    const std::size_t end = std::min(text.find('\n', start), text.size());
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
  for (int i = limits.generations - 1; i >= 0; --i) files.push_back(generation(folder, i));
  files.push_back(folder / "fatal.jsonl");
  for (const fs::path& file : files) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > limits.maxFileBytes) continue;
    appendLogLines(file, events, redactor);
  }
  return events;
}

std::vector<fs::path> requestFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().ends_with(".json")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

DiagnosticValue readRequests(const fs::path& folder, const DiagnosticStoreLimits& limits) {
  const DiagnosticRedactor redactor;
  DiagnosticValue requests = DiagnosticValue::array();
  std::vector<fs::path> files = requestFiles(folder / "requests");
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
  return value.dump(-1, ' ', false, DiagnosticValue::error_handler_t::replace);
}

void ensurePrivateFolder(const fs::path& folder) {
  if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

AppendOutcome appendBatch(const fs::path& folder, const RecordBatch& batch, const DiagnosticStoreLimits& limits) {
  AppendOutcome outcome;
  try {
    ensurePrivateFolder(folder);
    const fs::path current = generation(folder, 0);
    while (outcome.recordsWritten < batch.size()) {
      auto [length, separator] = examine(current);
      const std::size_t firstSize = batch[outcome.recordsWritten].bytes.size();
      if (length + (separator ? 1 : 0) + firstSize > limits.maxFileBytes) {
        rotate(folder, limits.generations);
        length = 0;
        separator = false;
      }
      std::string chunk = separator ? "\n" : "";
      std::size_t next = outcome.recordsWritten;
      chunk += batch[next++].bytes;
      while (next < batch.size() && length + chunk.size() + batch[next].bytes.size() <= limits.maxFileBytes &&
             chunk.size() + batch[next].bytes.size() <= limits.maxChunkBytes) {
        chunk += batch[next++].bytes;
      }
      appendBytes(current, chunk, false);
      outcome.flushes += 1;
      outcome.bytesWritten += static_cast<std::int64_t>(chunk.size());
      outcome.recordsWritten = next;
    }
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  return outcome;
}

void appendFatal(const fs::path& folder, std::string_view bytes, std::size_t maxFileBytes) {
  ensurePrivateFolder(folder);
  const fs::path path = folder / "fatal.jsonl";
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (!error && size + bytes.size() > maxFileBytes) fs::remove(path);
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
    for (std::size_t i = 0; i + limits.requestsKept < files.size(); ++i) fs::remove(files[i]);
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  return outcome;
}

fs::path writePackage(const fs::path& folder, PackageContent content, const DiagnosticStoreLimits& limits) {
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
