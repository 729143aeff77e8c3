#pragma once
// The file work of the diagnostic store. Everything here runs on the store's worker thread
// (the fatal append on the caller's), owns what it uses, and reports failure by throwing
// std::system_error or std::filesystem::filesystem_error, or in its outcome.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor/diagnostics/diagnostic_redactor.hpp>
#include <velmor/diagnostics/diagnostic_store.hpp>

namespace velmor::diagnostics::detail {

// One record on its way to disk: the redacted map and its JSON line.
struct EncodedRecord {
  DiagnosticValue map;
  std::string bytes;
  bool isError = false;
};
using RecordBatch = std::vector<EncodedRecord>;

// The JSON text of `value`; invalid UTF-8 becomes U+FFFD. Throws std::domain_error on a number
// JSON cannot hold (NaN, infinity).
[[nodiscard]] std::string encodeJson(const DiagnosticValue& value);

// Makes the folder with its parents; a folder made here is readable by its owner alone.
void ensurePrivateFolder(const std::filesystem::path& folder);

struct AppendOutcome {
  std::int64_t flushes = 0;
  std::int64_t bytesWritten = 0;
  std::size_t recordsWritten = 0;  // the records from this index on were given up
  std::optional<std::string> error;
};
// The current log, kept open by the worker between batches while it is the file at its path and
// as long as this writer left it; otherwise it is examined afresh. Worker thread only.
class EventLog {
 public:
  EventLog(std::filesystem::path folder, DiagnosticStoreLimits limits);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  [[nodiscard]] AppendOutcome append(const RecordBatch& batch);

 private:
  // The log's length and whether an unfinished last line needs a line feed first.
  std::pair<std::size_t, bool> examine();
  void reopen();
  void close() noexcept;
  void writeChunk(const RecordBatch& batch, std::size_t from, std::size_t to, bool separator);

  std::filesystem::path folder_;
  std::filesystem::path current_;
  DiagnosticStoreLimits limits_;
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::size_t length_ = 0;
  bool endsWithLineFeed_ = true;
};

// Appends one line to fatal.jsonl and waits for the disk; starts the file afresh when it would
// pass `maxFileBytes`.
void appendFatal(const std::filesystem::path& folder, std::string_view bytes, std::size_t maxFileBytes);

struct RequestOutcome {
  bool tooLarge = false;
  std::optional<std::string> error;
};
[[nodiscard]] RequestOutcome writeRequest(const std::filesystem::path& folder, const DiagnosticValue& report,
                                          const std::string& fileName, const DiagnosticStoreLimits& limits);

struct PackageContent {
  std::filesystem::path target;
  std::int64_t exportedMicros = 0;
  std::string exportedAt;
  DiagnosticValue metadata;
  DiagnosticValue storage;
  DiagnosticValue fallbackEvents;
};
[[nodiscard]] std::filesystem::path writePackage(const std::filesystem::path& folder, PackageContent content,
                                                 const DiagnosticStoreLimits& limits);

// Writes `text` whole under `path` + ".tmp", waits for the disk and renames it into place.
void writeWhole(const std::filesystem::path& path, std::string_view text);

}  // namespace velmor::diagnostics::detail
