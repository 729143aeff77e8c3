/*
 * Stores, lists, resolves and imports the assets of a project. An asset is either managed, a file
 * under media/, or external, an absolute URI kept as text. Every write to the assets table goes
 * through assetRow, which checks the document and yields the arguments for kUpsertAsset; reads
 * come back through assetFromRow. An import first reserves a pending_imports row, then copies the
 * file on a worker, then stores the asset and drops the reservation in one transaction. If a step
 * after the reservation fails, recoverImports runs before the error is passed on.
 */
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persistence/stored_values.hpp"
#include "project_file/durable_files.hpp"
#include <velmor_async/worker.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_project/project_file/project_file.hpp>

namespace velmor::project {

namespace fs = std::filesystem;
using detail::failure;
using detail::integer;
using detail::storedOptionalInteger;
using detail::storedOptionalText;
using detail::storedText;
using detail::text;

namespace {

// Counts the characters after the dot, so the dot itself comes on top.
constexpr std::size_t kMaxExtension = 16;

// A scheme must open with a letter; digits, "+", "-" and "." count only from the second character
// on.
bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scheme of a URI reference, or none; DocumentException(format) for text that is not one
// (a space, a control character, a character URIs never hold, a broken percent escape).
std::optional<std::string_view> uriScheme(std::string_view uri) {
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Compared as unsigned, so bytes of 0x80 and above, as in UTF-8 text, are not mistaken for
    // control characters where char is signed.
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      throw DocumentException(DocumentErrorKind::format, "Invalid URI: " + std::string(uri));
    }
    if (c == '%' && (i + 2 >= uri.size() || !isHexDigit(uri[i + 1]) || !isHexDigit(uri[i + 2]))) {
      throw DocumentException(DocumentErrorKind::format, "Invalid URI: " + std::string(uri));
    }
  }
  const std::size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeCharacter(uri[i], i == 0)) return std::nullopt;
  }
  return uri.substr(0, colon);
}

// The stored name's extension: the source's own when it is 1 to 16 ASCII letters and digits
// after the last "." of the file name (not a leading one), else none.
std::string storedExtension(const fs::path& source) {
  const std::string name = source.filename().native();
  const std::size_t dot = name.rfind('.');
  // "clip.tar.gz" gives ".gz", while ".profile" has its only dot at position 0 and gives none.
  // Case is kept, so "A.MOV" gives ".MOV".
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.empty() || extension.size() > kMaxExtension) return {};
  for (const char c : extension) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return "." + std::string(extension);
}

// The eight placeholders are positional and must stay in the order in which assetRow lists its
// values. On a known id the existing row is updated in place.
constexpr const char* kUpsertAsset =
    "INSERT INTO assets(id, name, storage, location, byte_length, content_hash, metadata, access_data)\n"
    "      VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name=excluded.name,\n"
    "      storage=excluded.storage, location=excluded.location, byte_length=excluded.byte_length,\n"
    "      content_hash=excluded.content_hash, metadata=excluded.metadata, access_data=excluded.access_data";

// The checks of a stored asset, then its upsert arguments.
SqlArgs assetRow(const ProjectFile& project, const AssetDocument& asset) {
  // An id with surrounding white space is refused rather than trimmed, so the stored key is
  // exactly the caller's id. A missing length is allowed and stored as NULL; a negative one is
  // not.
  if (asset.id().empty() || detail::trimmed(asset.id()) != asset.id() ||
      (asset.byteLength() && *asset.byteLength() < 0)) {
    throw failure(ProjectFileError::invalidDocument, "Invalid asset identity or size");
  }
  if (asset.storage() == AssetStorage::managed) {
    if (!asset.location().starts_with("media/")) {
      throw failure(ProjectFileError::invalidDocument, "Managed media must be under media/");
    }
    (void)project.safePath(asset.location());
  } else if (!uriScheme(asset.location())) {
    throw failure(ProjectFileError::invalidDocument, "External media needs an absolute URI");
  }
  return SqlArgs{text(asset.id()),
                 text(asset.name()),
                 text(std::string(name(asset.storage()))),
                 text(asset.location()),
                 asset.byteLength() ? integer(*asset.byteLength()) : SqlValue(sqlite::Null{}),
                 detail::optionalText(asset.contentHash()),
                 text(writeJson(asset.metadata().value())),
                 text(writeJson(asset.accessData().value()))};
}

// Columns are read by name, so the column order of SELECT * does not matter. A storage text that
// parseAssetStorage does not know raises an exception instead of falling back to a default.
AssetDocument assetFromRow(const CompactRow& row) {
  const auto storage = parseAssetStorage(storedText(row["storage"]));
  if (!storage) throw DocumentException(DocumentErrorKind::invalidArgument, "Unknown asset storage");
  return AssetDocument(
      storedText(row["id"]), storedText(row["name"]), *storage, storedText(row["location"]),
      storedOptionalInteger(row["byte_length"]), jsonMap(storedText(row["metadata"])),
      {.contentHash = storedOptionalText(row["content_hash"]), .accessData = jsonMap(storedText(row["access_data"]))});
}

struct CopiedFile {
  std::int64_t size = 0;
  std::optional<std::string> contentHash;
};

// Size and modification time of a source, taken before and after the copy to notice a change in
// between. timespec has no equality operator, so its two fields are compared by hand.
struct FileStamp {
  std::int64_t size;
  struct timespec modified;
  friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
    return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
  }
};

FileStamp sourceStamp(const fs::path& source) {
  struct stat status{};
  if (::stat(source.c_str(), &status) != 0) detail::throwFileError("Cannot read source", source);
  // The stat call succeeded, so errno says nothing about this case and EINVAL is passed
  // explicitly.
  if (!S_ISREG(status.st_mode)) detail::throwFileError("Source is not a file", source, EINVAL);
  return FileStamp{static_cast<std::int64_t>(status.st_size), status.st_mtim};
}

// Copies at most limit + 1 bytes: a source that grew is told apart without reading on forever.
std::int64_t copyBounded(const fs::path& source, const fs::path& target, std::int64_t limit) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) detail::throwFileError("Cannot read source", source);
  // O_TRUNC discards whatever a previous attempt left under the same temporary name.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(in);
    detail::throwFileError("Cannot write import", target, error);
  }
  std::array<char, 1 << 16> buffer{};
  std::int64_t copied = 0;
  int error = 0;
  const char* failed = nullptr;
  // Still runs when copied equals limit, so that one more read can tell end of file from extra
  // data. With limit 100, an unchanged source gives 100 and then 0, returning 100; one that has
  // grown to 130 returns 130, which the caller sees as a mismatch.
  while (copied <= limit) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      failed = "Cannot read source";
      break;
    }
    if (got == 0) break;
    // write may accept fewer bytes than asked for, so the rest of the buffer is offered again from
    // done onwards.
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        error = errno;
        failed = "Cannot write import";
        break;
      }
      done += wrote;
    }
    if (failed != nullptr) break;
    copied += got;
  }
  ::close(in);
  // Closing the output can report a write error that was deferred until then. An earlier failure
  // keeps precedence, since it is the cause.
  if (::close(out) != 0 && failed == nullptr) {
    error = errno;
    failed = "Cannot write import";
  }
  // Index 7 is the first letter of the verb in "Cannot read source" or "Cannot write import", and
  // so picks the path to report. Rewording either message must keep that position.
  if (failed != nullptr) detail::throwFileError(failed, failed[7] == 'r' ? source : target, error);
  return copied;
}

// The file steps of an import, on a worker: copy, verify, flush, rename into place, hash.
CopiedFile copyIntoPlace(const fs::path& source, const fs::path& temporary, const fs::path& destination,
                         bool withHash) {
  fs::create_directories(temporary.parent_path());
  fs::create_directories(destination.parent_path());
  const FileStamp before = sourceStamp(source);
  const std::int64_t copied = copyBounded(source, temporary, before.size);
  const FileStamp after = sourceStamp(source);
  // The byte count is checked besides the stamps, since the copy itself may have met a shorter or
  // longer file than the one measured.
  if (!(after == before) || copied != before.size) {
    throw failure(ProjectFileError::conflict, "Source changed during import");
  }
  // Flushing the contents before the rename keeps the final name from pointing at incomplete data
  // after a crash; syncing the directory afterwards makes the rename itself durable.
  detail::syncFile(temporary);
  fs::rename(temporary, destination);
  detail::syncDirectory(destination.parent_path());
  // The hash is read from the destination, so it describes the stored bytes. Without withHash the
  // second pass over the file is spared.
  return CopiedFile{before.size, withHash ? std::optional(sha256FileHex(destination)) : std::nullopt};
}

// The default size of -1 matches no stored length, because assetRow refuses negative ones; a
// missing file therefore fails the comparison in importJob.
struct StoredCheck {
  std::int64_t size = -1;
  std::string hash;
};

StoredCheck inspectStored(const fs::path& file) {
  struct stat status{};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return StoredCheck{static_cast<std::int64_t>(status.st_size), sha256FileHex(file)};
}

template <class F>
async::Task<std::invoke_result_t<F&>> onImportWorker(async::Executor& executor, F fn) {
  // The worker lives in this coroutine's frame, so it outlasts the suspension and is destroyed
  // only once the call has finished.
  async::Worker worker(executor, "velmor-project-import");
  auto call = worker.call(std::move(fn));
  co_return co_await std::move(call);
}

}  // namespace

async::Task<std::vector<AssetDocument>> ProjectFile::listAssets() {
  return run([this]() -> async::Task<std::vector<AssetDocument>> {
    // The repository is a parameter, not a capture: this closure is a temporary that is gone once
    // the task is returned, while parameters are kept in the coroutine frame.
    return [](TimelineRepository& repository) -> async::Task<std::vector<AssetDocument>> {
      auto query = repository.rows("SELECT * FROM assets ORDER BY id");
      const CompactResult rows = co_await std::move(query);
      std::vector<AssetDocument> assets;
      for (const CompactRow row : rows) assets.push_back(assetFromRow(row));
      co_return assets;
    }(repository_);
  });
}

async::Task<std::string> ProjectFile::resolveAsset(AssetDocument asset) {
  return run([this, asset = std::move(asset)]() -> std::string {
    if (asset.storage() == AssetStorage::managed) return detail::fileUri(safePath(asset.location()));
    (void)uriScheme(asset.location());
    return asset.location();
  });
}

async::Task<void> ProjectFile::saveAsset(AssetDocument asset) {
  return run([this, asset = std::move(asset)] {
    // assetRow runs while the transaction's closure is being built, so an invalid asset throws
    // before any transaction starts.
    return database_->transaction(
        [args = assetRow(*this, asset)](NativeExecutor& native) { native.execute(kUpsertAsset, args); });
  });
}

async::Task<void> ProjectFile::saveAssets(std::vector<AssetDocument> assets) {
  return run([this, assets = std::move(assets)] {
    std::vector<SqlArgs> rows;
    rows.reserve(assets.size());
    // All assets are checked before the transaction opens, so one invalid entry stops the whole
    // batch with nothing written. If an id occurs twice, the later entry wins.
    for (const AssetDocument& asset : assets) rows.push_back(assetRow(*this, asset));
    return database_->transaction([rows = std::move(rows)](NativeExecutor& native) {
      for (const SqlArgs& args : rows) native.execute(kUpsertAsset, args);
    });
  });
}

async::Task<AssetDocument> ProjectFile::importFile(fs::path source, std::string name, ImportOptions options) {
  return run([this, source = std::move(source), name = std::move(name), options = std::move(options)] {
    return importJob(source, name, options);
  });
}

// Parameters are taken by value so that the coroutine frame owns them across every suspension.
async::Task<AssetDocument> ProjectFile::importJob(fs::path source, std::string name, ImportOptions options) {
  // The same recovery key always hashes to the same id, which lets a repeated import find its
  // earlier row; without a key each import gets a fresh id.
  const std::string id = options.recoveryKey ? sha256Hex(*options.recoveryKey) : randomUuidV4();
  if (options.recoveryKey) {
    auto earlier = repository_.rows("SELECT * FROM assets WHERE id = ?", SqlArgs{text(id)});
    const CompactResult found = co_await std::move(earlier);
    if (!found.empty()) {
      const CompactRow row = found[0];
      const fs::path stored = safePath(storedText(row["location"]));
      auto inspect = onImportWorker(*executor_, [stored] { return inspectStored(stored); });
      const StoredCheck check = co_await std::move(inspect);
      const auto length = storedOptionalInteger(row["byte_length"]);
      const auto hash = storedOptionalText(row["content_hash"]);
      // The earlier result is reused only if the file still has the recorded length and hash. A
      // row lacking either cannot be verified and counts as a conflict.
      if (!length || check.size != *length || !hash || check.hash != *hash) {
        throw failure(ProjectFileError::conflict, "Previously imported artifact is missing or changed");
      }
      // The stored name and metadata are returned; the name and metadata of this call are not
      // applied.
      co_return AssetDocument(id, storedText(row["name"]), AssetStorage::managed, storedText(row["location"]), length,
                              jsonMap(storedText(row["metadata"])), {.contentHash = hash});
    }
  }
  // For id "x" and source "Clip.MOV" this is "media/originals/x/source.MOV"; the source's own file
  // name is not kept.
  const std::string destinationPath = "media/originals/" + id + "/source" + storedExtension(source);
  const std::string temporaryPath = ".imports/" + id + ".part";
  const fs::path destination = safePath(destinationPath);
  const fs::path temporary = safePath(temporaryPath);
  // Both paths are on record before any file is created, so an interrupted import leaves a row
  // that tells what to clean up.
  auto reserve =
      repository_.statement("INSERT INTO pending_imports(id, temporary_path, destination_path) VALUES (?, ?, ?)",
                            SqlArgs{text(id), text(temporaryPath), text(destinationPath)});
  co_await std::move(reserve);

  // co_await is not allowed inside a catch handler, so the exception is kept here and the rollback
  // is awaited after the try block.
  std::exception_ptr error;
  std::optional<AssetDocument> imported;
  try {
    const bool withHash = options.recoveryKey.has_value();
    auto copy = onImportWorker(*executor_, [source, temporary, destination, withHash] {
      return copyIntoPlace(source, temporary, destination, withHash);
    });
    const CopiedFile copied = co_await std::move(copy);
    imported.emplace(id, name, AssetStorage::managed, destinationPath, copied.size, options.metadata,
                     AssetDocumentOptions{.contentHash = copied.contentHash});
    // Storing the asset and deleting the reservation succeed or fail together, so a finished
    // import is never still listed as pending.
    auto commit = database_->transaction([args = assetRow(*this, *imported), id](NativeExecutor& native) {
      native.execute(kUpsertAsset, args);
      native.execute("DELETE FROM pending_imports WHERE id = ?", SqlArgs{text(id)});
    });
    co_await std::move(commit);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return std::move(*imported);
  auto rollback = recoverImports();
  co_await std::move(rollback);  // a failing rollback passes its own error on instead
  std::rethrow_exception(error);
}

}  // namespace velmor::project
