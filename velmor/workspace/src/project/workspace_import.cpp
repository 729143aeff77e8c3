/*
 * Brings external media into a project's asset catalogue, one job per request. The job first
 * collects the source locations the project already has and checks the usable local files in one
 * worker pass, then takes the entries in request order. Provider content is copied through a
 * temporary folder and imported at once, while local files are only referenced and are saved
 * together at the end. One ImportRun carries the shared state, so a source repeated within a
 * request counts as a duplicate. An entry that fails is listed in the result and does not stop the
 * others.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <system_error>
#include <unistd.h>

#include "workspace_internal.hpp"
#include <velmor/shared/prepared_media.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::workspace {

using errors::AppErrorCode;
using errors::AppFailure;
using integrations::platform::ContentMediaFile;
using integrations::platform::LocalMediaFile;
using integrations::platform::MediaChunk;
using project::ProjectFile;

namespace {

namespace fs = std::filesystem;

// What the worker found of a local file: its resolved path and size, or why it cannot be used.
struct LocalFileCheck {
  fs::path resolved;
  // False without an error means the path exists but is not a regular file, which importLocal
  // reports as an unsupported folder.
  bool regular = false;
  std::int64_t size = 0;
  // Kept instead of thrown, so one bad file does not end the pass over the others; importLocal
  // rethrows it when that entry's turn comes.
  std::exception_ptr error;
};

[[noreturn]] void fileSystemFailure(const char* what, const fs::path& path) {
  // Reads errno as the failed call left it, so nothing that may change it can run between that
  // call and this one.
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Resolves links, takes the status and opens and closes the file. On the worker.
LocalFileCheck checkLocalFile(const fs::path& path) {
  LocalFileCheck check;
  try {
    check.resolved = fs::canonical(path);
    if (!fs::is_regular_file(fs::status(check.resolved))) return check;
    check.size = static_cast<std::int64_t>(fs::file_size(check.resolved));
    // A trial open finds a file whose status can be read but whose content cannot, before it
    // enters the catalogue.
    const int fd = ::open(check.resolved.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fileSystemFailure("Cannot open media file", check.resolved);
    ::close(fd);
    check.regular = true;
  } catch (...) {
    check.error = std::current_exception();
  }
  return check;
}

// The failure a file of an import is listed with.
AppFailure importFailureOf(const std::exception_ptr& error) {
  try {
    // The handlers run from the most derived type to the most general. filesystem_error is a
    // system_error, and both are std::exception, so a different order would hide the narrower
    // cases.
    std::rethrow_exception(error);
  } catch (const errors::AppException& e) {
    return e.failure();
  } catch (const fs::filesystem_error& e) {
    return AppFailure(AppErrorCode::fileAccessFailed, e.what());
  } catch (const std::system_error& e) {
    return AppFailure(AppErrorCode::fileAccessFailed, e.what());
  } catch (const std::exception& e) {
    return AppFailure(AppErrorCode::registerMediaFailed, e.what());
  } catch (...) {
    return AppFailure(AppErrorCode::registerMediaFailed, "Unknown failure");
  }
}

std::string lowerCase(std::string text) {
  // Going through unsigned char matters because std::tolower is undefined for negative values,
  // which plain char can hold for non-ASCII bytes.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A "content" URI with a host.
bool isProviderUri(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos || lowerCase(uri.substr(0, colon)) != "content") return false;
  if (uri.compare(colon + 1, 2, "//") != 0) return false;
  const std::size_t hostStart = colon + 3;
  const std::size_t hostEnd = uri.find_first_of("/?#", hostStart);
  return (hostEnd == std::string::npos ? uri.size() : hostEnd) > hostStart;
}

// The extension of a file name from its last dot, dot included; empty without one.
std::string extensionOf(const std::string& name) {
  const std::string leaf = fs::path(name).filename().string();
  const auto dot = leaf.rfind('.');
  // A leading dot does not count: .mov gives nothing, while clip.tar.gz gives .gz.
  return dot == std::string::npos || dot == 0 ? std::string() : leaf.substr(dot);
}

// The file a provider's content is written into, on the workspace's worker.
struct ContentTarget {
  // Nothing here closes the descriptor; streamContent does so once the last write has finished.
  int fd = -1;
  void write(const MediaChunk& chunk) const {
    std::size_t written = 0;
    // A write may take only part of the data. If 6 of 10 bytes go through, the next round sends
    // the other 4 from offset 6; an interrupted call is repeated with nothing counted.
    while (written < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fileSystemFailure("Cannot write media copy", fs::path());
      written += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

// The state of one import job.
struct ProjectWorkspace::ImportRun {
  std::shared_ptr<ProjectFile> file;
  std::function<void()> checkCancelled;
  // Source locations of the visible assets, joined by those added during this job.
  std::set<std::string> known;
  // Hidden assets by source location, so importing one again can show the stored entry instead of
  // making another.
  std::map<std::string, AssetDocument> hidden;
  // What the worker found of the local files that can be media, in request order.
  std::vector<LocalFileCheck> checks;
  // Moves on only for entries that pass the same tests gatherSources used to fill checks.
  std::size_t nextCheck = 0;
  // Saved together at the end of the job, with the names of their files.
  std::vector<AssetDocument> pending;
  std::vector<std::string> pendingNames;
  MediaImportResult result;

  // Counts the asset as added before it is saved; saveCatalogued takes the count back if the save
  // fails. The two pending lists grow together, so a name and its asset share an index.
  void catalogue(AssetDocument asset, std::string name, std::string key) {
    pending.push_back(std::move(asset));
    pendingNames.push_back(std::move(name));
    known.insert(std::move(key));
    ++result.added;
  }
};

async::Task<MediaImportResult> ProjectWorkspace::importExternalMedia(std::string projectId,
                                                                     std::vector<ExternalMediaFile> files,
                                                                     std::function<bool()> isCancelled) {
  return run<MediaImportResult>(
      [this, projectId = std::move(projectId), files = std::move(files), isCancelled = std::move(isCancelled)] {
        return importJob(projectId, files, isCancelled);
      });
}

async::Task<MediaImportResult> ProjectWorkspace::importJob(std::string projectId, std::vector<ExternalMediaFile> files,
                                                           std::function<bool()> isCancelled) {
  ImportRun run;
  run.file = fileFor(projectId);
  if (!run.file) fail(AppErrorCode::openMatchingProject);
  // Thrown inside the loop below, a cancellation is listed as the failure of the entry at hand.
  // The loop then goes on, and files accepted earlier are still saved.
  run.checkCancelled = [isCancelled = std::move(isCancelled)] {
    if (isCancelled && isCancelled()) fail(AppErrorCode::mediaImportCancelled);
  };
  auto gathering = gatherSources(run, files);
  co_await std::move(gathering);
  for (const ExternalMediaFile& entry : files) {
    try {
      if (const auto* content = std::get_if<ContentMediaFile>(&entry)) {
        auto importing = importContent(run, *content);
        co_await std::move(importing);
      } else {
        auto importing = importLocal(run, std::get<LocalMediaFile>(entry));
        co_await std::move(importing);
      }
    } catch (...) {
      run.result.failures.push_back(
          {integrations::platform::displayName(entry), importFailureOf(std::current_exception())});
    }
  }
  // Saving has to come before the listing, so that the announced assets include the new ones.
  auto saving = saveCatalogued(run);
  co_await std::move(saving);
  auto visible = visibleAssets(*run.file);
  run.result.assets = co_await std::move(visible);
  announce(projectId, run.result.assets);
  co_return std::move(run.result);
}

async::Task<void> ProjectWorkspace::gatherSources(ImportRun& run, const std::vector<ExternalMediaFile>& files) {
  auto listing = run.file->listAssets();
  const std::vector<AssetDocument> assets = co_await std::move(listing);
  for (const AssetDocument& asset : assets) {
    // An asset without a source location cannot match an imported file, so it takes no part in the
    // duplicate check.
    const std::optional<std::string> source = mediaSourceLocation(asset);
    if (!source) continue;
    if (isCatalogHidden(asset)) {
      run.hidden.insert_or_assign(*source, asset);
    } else {
      run.known.insert(*source);
    }
  }
  // Every local file that can be one is looked at in one pass on the worker.
  std::vector<fs::path> locals;
  for (const ExternalMediaFile& entry : files) {
    const auto* local = std::get_if<LocalMediaFile>(&entry);
    // These conditions must stay the same as the first two tests in importLocal, which takes the
    // checks by position. A difference would pair a file with another file's result.
    if (local != nullptr && fs::path(local->path).is_absolute() && shared::mediaKindForPath(local->path)) {
      locals.emplace_back(local->path);
    }
  }
  auto checking = files_->call([locals = std::move(locals)] {
    std::vector<LocalFileCheck> checks;
    checks.reserve(locals.size());
    for (const fs::path& path : locals) checks.push_back(checkLocalFile(path));
    return checks;
  });
  run.checks = co_await checking;
}

async::Task<void> ProjectWorkspace::importContent(ImportRun& run, const ContentMediaFile& content) {
  // Provider content is compared by its URI exactly as given.
  if (run.known.contains(content.uri)) {
    ++run.result.duplicates;
    co_return;
  }
  if (const auto hidden = run.hidden.find(content.uri); hidden != run.hidden.end()) {
    run.checkCancelled();
    // The stored entry is shown again, so the content is not copied a second time.
    run.catalogue(catalogAsset(hidden->second, false), content.name, content.uri);
    co_return;
  }
  auto importing = importProviderMedia(*run.file, content, run.checkCancelled);
  co_await std::move(importing);
  // Recorded only after the import succeeded, so a failed source that appears again in the request
  // is tried again.
  run.known.insert(content.uri);
  ++run.result.added;
}

async::Task<void> ProjectWorkspace::importLocal(ImportRun& run, const LocalMediaFile& local) {
  if (!fs::path(local.path).is_absolute()) fail(AppErrorCode::localFilesOnly);
  const std::optional<std::string_view> kind = shared::mediaKindForPath(local.path);
  if (!kind) fail(AppErrorCode::unsupportedMediaType);
  // With a usable file, an unsupported one and another usable file, checks holds two results and
  // the last file takes index 1. The index advances before anything below can fail, so later files
  // keep their own result.
  const LocalFileCheck& check = run.checks[run.nextCheck++];
  if (check.error) std::rethrow_exception(check.error);
  if (!check.regular) fail(AppErrorCode::foldersUnsupported);
  // Built from the resolved path, so two links to one file give the same key and the second counts
  // as a duplicate.
  const std::string key = project::fileUri(check.resolved);
  if (run.known.contains(key)) {
    ++run.result.duplicates;
    co_return;
  }
  // For this extension the name does not settle the kind, so the content is probed and must turn
  // out to be video. The resolved path is tested, so a link under another name is probed too.
  if (lowerCase(check.resolved.extension().string()) == ".iso") {
    auto probing = runtime_.probe(native_bridge::MediaReference(key, key));
    const native_bridge::MediaInfo info = co_await std::move(probing);
    if (shared::PreparedMediaMetadata::fromInfo(info).kind != editor::EditorMediaKind::video) {
      fail(AppErrorCode::mediaNoVideoTracks);
    }
  }
  // The name comes from the path as requested, not from the file a link leads to.
  const std::string name = fs::path(local.path).filename().string();
  const auto hidden = run.hidden.find(key);
  AssetDocument asset = hidden != run.hidden.end()
                            ? catalogAsset(hidden->second, false)
                            : AssetDocument(project::randomUuidV4(), name, project::AssetStorage::external, key,
                                            check.size, project::Json{{"kind", std::string(*kind)}});
  // Asked after the probe, which may take a while, and before the run records anything.
  run.checkCancelled();
  run.catalogue(std::move(asset), name, key);
}

async::Task<void> ProjectWorkspace::saveCatalogued(ImportRun& run) {
  // The catalogue entries of local files and of sources shown again: one transaction.
  if (run.pending.empty()) co_return;
  std::exception_ptr failure;
  try {
    auto saving = run.file->saveAssets(run.pending);
    co_await std::move(saving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The save stands or fails as a whole. With 5 added and 3 of them pending, a failure leaves 2
  // added and lists 3 failures with the same reason.
  run.result.added -= static_cast<std::int64_t>(run.pending.size());
  for (const std::string& name : run.pendingNames) run.result.failures.push_back({name, importFailureOf(failure)});
}

async::Task<AssetDocument> ProjectWorkspace::importProviderMedia(ProjectFile& file, const ContentMediaFile& content,
                                                                 const std::function<void()>& checkCancelled) {
  const std::optional<std::string_view> kind = shared::mediaKindForPath(content.name);
  if (!isProviderUri(content.uri)) fail(AppErrorCode::fileAccessFailed, "Invalid provider URI");
  if (!kind) fail(AppErrorCode::unsupportedMediaType);
  checkCancelled();
  auto making = files_->call([] {
    std::string pattern = (fs::temp_directory_path() / "velmor-media-import-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder, so pattern holds the real
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) fileSystemFailure("Cannot create import folder", pattern);
    return fs::path(pattern);
  });
  const fs::path folder = co_await making;
  // Only the extension comes from the provider's name. It is cut from the last path component, so
  // it brings no separator into the target path.
  const fs::path target = folder / ("source" + extensionOf(content.name));
  std::exception_ptr failure;
  std::optional<AssetDocument> asset;
  // A failure is held until the folder is gone, because the removal has to be awaited and a catch
  // block cannot do that.
  try {
    auto copying = copyContent(content, target, checkCancelled);
    co_await std::move(copying);
    checkCancelled();
    auto importing =
        file.importFile(target, content.name,
                        {.metadata = project::Json{{"kind", std::string(*kind)}, {"velmor.sourceUri", content.uri}}});
    asset = co_await std::move(importing);
  } catch (...) {
    failure = std::current_exception();
  }
  auto removing = files_->call([folder] {
    std::error_code ignored;
    // An error while removing is dropped so that it does not replace the outcome of the import.
    fs::remove_all(folder, ignored);
  });
  co_await removing;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*asset);
}

async::Task<void> ProjectWorkspace::copyContent(const ContentMediaFile& content, const fs::path& target,
                                                const std::function<void()>& checkCancelled) {
  auto copying = streamContent(*sourceReader_, *files_, content, target, checkCancelled);
  co_await std::move(copying);
}

async::Task<void> streamContent(integrations::platform::MediaSourceReader& reader, async::Worker& files,
                                const ContentMediaFile& content, const fs::path& target,
                                const std::function<void()>& checkCancelled) {
  std::unique_ptr<integrations::platform::MediaSourceStream> stream = reader.openRead(content.uri);
  auto opening = files.call([target] {
    // O_EXCL makes the open fail if the target already exists, and the mode limits access to the
    // owner.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fileSystemFailure("Cannot create media copy", target);
    return std::make_shared<ContentTarget>(ContentTarget{fd});
  });
  const std::shared_ptr<ContentTarget> out = co_await opening;
  std::int64_t received = 0;
  std::exception_ptr failure;
  // The next chunk is read while the one before is written.
  async::Task<std::optional<MediaChunk>> reading = stream->next();
  try {
    while (true) {
      std::optional<MediaChunk> chunk = co_await std::move(reading);
      if (!chunk) break;
      checkCancelled();
      received += static_cast<std::int64_t>(chunk->size());
      // The next read starts before this chunk is written, so at most one chunk is being written
      // while another is being read.
      reading = stream->next();
      auto writing = files.call([out, chunk = std::move(*chunk)]() mutable {
        out->write(chunk);
        // The worker hands the chunk back so that the stream can reuse its buffer.
        return std::move(chunk);
      });
      stream->recycle(co_await writing);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A read still running finishes before the stream goes.
  if (reading.valid() && !reading.done()) {
    try {
      co_await std::move(reading);
    } catch (...) {}
  }
  const async::SharedFuture<> cancelled = stream->cancel();
  co_await cancelled;
  // errno belongs to the thread that made the call, so the worker returns its value, and it is set
  // again below on the thread that reports it.
  auto closing = files.call([out] { return ::close(out->fd) == 0 ? 0 : errno; });
  const int closeError = co_await closing;
  // The first failure wins over an error from closing, which may only follow from it.
  if (failure) std::rethrow_exception(failure);
  if (closeError != 0) {
    errno = closeError;
    fileSystemFailure("Cannot close media copy", target);
  }
  // A stream can end normally and still be short: 1000 bytes announced and 900 received is a
  // failure. Without an announced length, nothing is compared.
  if (content.byteLength && *content.byteLength != received) {
    fail(AppErrorCode::mediaReadFailed,
         "Expected " + std::to_string(*content.byteLength) + " bytes, received " + std::to_string(received));
  }
}

}  // namespace velmor::workspace
