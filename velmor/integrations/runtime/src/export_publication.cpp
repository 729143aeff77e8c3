/*
 * Renders a movie to a file so that an interrupted export can be picked up later without rendering
 * twice or overwriting something at the destination. A recoverable export renders into a staging
 * folder beside the destination, and a JSON receipt there records how far it got: begun, or sealed
 * with the movie's length and SHA-256. Recovery reads that receipt, checks the movie against it
 * and moves it into place, and a normal run publishes through that same step. The order is what
 * makes this work: receipt before render, synced movie before digest, digest before rename.
 * Blocking file work goes to a worker, while the coroutines sequence it and the runtime session
 * does the rendering.
 */
#include <velmor/integrations/runtime/export_publication.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/exports.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/sha256.hpp>

namespace velmor::integrations::runtime {
namespace {

namespace fs = std::filesystem;
using editor::CommandRejected;
using Json = nlohmann::ordered_json;

// Reads errno on entry, so call it before anything else can change errno.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Whether anything is at the path, links not followed.
std::optional<struct stat> statNoFollow(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) return info;
  // ENOTDIR means a parent in the path is not a folder, so nothing can be there either. Other
  // errors, such as a denied permission, throw and are not taken for a free path.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throwErrno("Cannot inspect path", path);
}

// A symbolic link to a folder does not count as one, because the link itself is examined.
bool isFolder(const fs::path& path) {
  const auto info = statNoFollow(path);
  return info && S_ISDIR(info->st_mode);
}

bool isRegularFile(const fs::path& path) {
  const auto info = statNoFollow(path);
  return info && S_ISREG(info->st_mode);
}

void syncOpened(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throwErrno("Cannot open for syncing", path);
  const int synced = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is kept and put back before throwErrno
  // reads it.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (synced != 0) throwErrno("Cannot sync", path);
}

void syncFolder(const fs::path& folder) { syncOpened(folder, O_RDONLY | O_DIRECTORY); }

void writeSynced(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throwErrno("Cannot write file", file);
  std::size_t done = 0;
  // write may accept fewer bytes than asked. With 10 bytes to write and 6 accepted, the next turn
  // starts at offset 6 with 4 left. An interrupted call is repeated from the same offset.
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      throwErrno("Cannot write file", file);
    }
    done += static_cast<std::size_t>(wrote);
  }
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  errno = error;
  if (synced != 0) throwErrno("Cannot sync", file);
}

// None means that no receipt exists. One that is there but cannot be opened, parsed or read as an
// object throws, so a damaged receipt is not mistaken for an export that was not started.
std::optional<Json> readReceipt(const fs::path& receipt) {
  if (!statNoFollow(receipt)) return std::nullopt;
  std::ifstream in(receipt, std::ios::binary);
  if (!in) throwErrno("Cannot read export receipt", receipt);
  Json parsed = Json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!parsed.is_object()) throw std::runtime_error("Export receipt is not a JSON object");
  return parsed;
}

// Writes and syncs a sibling file, then renames it over the receipt, so a reader finds the old
// text or the whole new one, not a half-written mix. Syncing the folder afterwards makes the
// rename itself durable.
void saveReceipt(const fs::path& receipt, const Json& value) {
  fs::path temporary = receipt;
  temporary += ".tmp";
  writeSynced(temporary, value.dump());
  if (::rename(temporary.c_str(), receipt.c_str()) != 0) throwErrno("Cannot replace export receipt", receipt);
  syncFolder(receipt.parent_path());
}

// A missing key and a value that is not a string both give none, which compares unequal to any
// expected text; callers therefore reject such receipts as belonging to another request.
std::optional<std::string> textAt(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

CommandRejected artifactChanged() {
  return CommandRejected("exportArtifactChanged",
                         "Export output is missing or changed; choose a new destination to retry");
}

// The staged movie moved to the destination; never over a file that appeared there meanwhile.
void publish(const fs::path& staged, const fs::path& output) {
  // RENAME_NOREPLACE makes the existence check and the move one atomic step; a separate check
  // beforehand would leave a gap in which another file could be replaced.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw artifactChanged();
    throwErrno("Cannot publish the export", output);
  }
  syncFolder(output.parent_path());
  syncFolder(staged.parent_path());
}

// Copied by value into the worker's jobs, so they do not refer back to the publication object.
struct Paths {
  fs::path output;
  fs::path directory;
  fs::path staged;
  fs::path receipt;
};

// The recovery step on the worker: true once the movie is verified at the destination.
bool recoverOn(const Paths& paths, const std::string& operationId, const std::string& destination) {
  const std::optional<Json> receipt = readReceipt(paths.receipt);
  if (!receipt) return false;
  if (textAt(*receipt, "operationId") != operationId || textAt(*receipt, "destination") != destination) {
    throw CommandRejected("operationIdConflict", "Export receipt belongs to another request");
  }
  const auto sha = receipt->find("sha256");
  // No digest yet means that the render was begun but not sealed, so there is nothing to verify
  // and the caller decides what follows.
  if (sha == receipt->end() || sha->is_null()) return false;
  const auto bytes = receipt->find("bytes");
  if (!sha->is_string() || bytes == receipt->end() || !bytes->is_number_integer()) throw artifactChanged();
  // The destination is looked at first because an earlier run may have stopped after the rename,
  // when the staged file is already gone.
  const fs::path& candidate = isRegularFile(paths.output) ? paths.output : paths.staged;
  // The length is compared before the digest, so a movie recorded with 1000 bytes but now holding
  // 900 is rejected without being hashed.
  if (!isRegularFile(candidate) || static_cast<std::int64_t>(fs::file_size(candidate)) != bytes->get<std::int64_t>() ||
      project::sha256FileHex(candidate, kDigestChunkBytes) != sha->get<std::string>()) {
    throw artifactChanged();
  }
  if (candidate == paths.staged) publish(paths.staged, paths.output);
  return true;
}

// Steps before the render: the destination free, its folder there, no earlier start of this
// operation; then the staging folder and the first receipt.
void prepareOn(const Paths& paths, const Json& started) {
  if (statNoFollow(paths.output)) throw CommandRejected("destinationExists", "Destination already exists");
  if (!isFolder(paths.output.parent_path())) {
    throw CommandRejected("invalidDestination", "Destination directory does not exist");
  }
  // When run gets here, recovery has already returned or thrown for a sealed receipt, so one found
  // now marks a start that did not reach sealing.
  if (statNoFollow(paths.receipt)) {
    throw CommandRejected("exportInterrupted",
                          "Export was interrupted before publication; explicitly retry with a new operation");
  }
  // An existing folder is accepted, since an earlier start may have stopped between creating it
  // and saving the receipt.
  if (::mkdir(paths.directory.c_str(), 0755) != 0 && errno != EEXIST) {
    throwErrno("Cannot create the export folder", paths.directory);
  }
  saveReceipt(paths.receipt, started);
}

// After the render: the movie's bytes durable, then recorded with its length and digest.
void sealOn(const Paths& paths, Json receipt) {
  // Opened without O_CREAT or O_TRUNC, so a missing movie fails here and an existing one keeps its
  // bytes. The sync precedes the receipt, because a digest on disk promises that the movie is
  // there too.
  syncOpened(paths.staged, O_WRONLY | O_APPEND);
  receipt["bytes"] = static_cast<std::int64_t>(fs::file_size(paths.staged));
  receipt["sha256"] = project::sha256FileHex(paths.staged, kDigestChunkBytes);
  saveReceipt(paths.receipt, receipt);
}

// During a recoverable export the path is the staged movie, whose folder prepareOn has just
// created; a movie left there from before is rejected.
void checkDestination(const fs::path& path) {
  if (statNoFollow(path)) throw CommandRejected("destinationExists", "Destination already exists");
  if (!isFolder(path.parent_path())) {
    throw CommandRejected("invalidDestination", "Destination directory does not exist");
  }
}

// Links and folders are left alone, and a failed unlink is ignored.
void removePartialMovie(const fs::path& path) {
  if (isRegularFile(path)) ::unlink(path.c_str());
}

Paths pathsOf(const ExportPublication& publication) {
  return {publication.output(), publication.directory(), publication.staged(), publication.receipt()};
}

// Takes the plan and path by value so the coroutine frame owns them while rendering; the service
// is held by reference and must outlive the task.
async::Task<void> renderInto(editor::RuntimeEditorExport& service, native_bridge::ExecutionPlan plan,
                             std::string staged) {
  auto exporting = service.exportPlan(std::move(plan), std::move(staged));
  co_await std::move(exporting);
}

}  // namespace

// The folder name is a digest of operation id and destination text, so the same pair finds its
// receipt again and a new id gets a fresh folder. Initializers read destination_, operationId_ and
// output_, so the class must declare those before the members built from them.
ExportPublication::ExportPublication(std::string destination, std::string operationId, async::Worker& files)
    : destination_(std::move(destination)),
      operationId_(std::move(operationId)),
      output_(editor::exportDestinationPath(destination_)),
      directory_(output_.parent_path() / (".velmor-export-" + project::sha256Hex(operationId_ + "|" + destination_))),
      files_(files) {}

// A sealed export returns its destination without rendering. If an earlier render stopped midway,
// the same id passes the fingerprint check, recovers nothing and is rejected by prepareOn as
// exportInterrupted; retrying takes a new operation id.
async::Task<std::string> ExportPublication::run(std::string fingerprint, Render renderTo) {
  const Paths paths = pathsOf(*this);
  auto reading = files_.call([receipt = paths.receipt] { return readReceipt(receipt); });
  const std::optional<Json> earlier = co_await std::move(reading);
  if (earlier && textAt(*earlier, "fingerprint") != fingerprint) {
    throw CommandRejected("operationIdConflict", "Export snapshot changed");
  }
  if (std::optional<std::string> done = co_await recover()) co_return *done;

  Json receipt = Json::object();
  receipt["operationId"] = operationId_;
  receipt["destination"] = destination_;
  receipt["fingerprint"] = fingerprint;
  auto preparing = files_.call([paths, receipt] { prepareOn(paths, receipt); });
  co_await std::move(preparing);
  auto rendering = renderTo(project::fileUri(paths.staged));
  co_await std::move(rendering);
  auto sealing = files_.call([paths, receipt] { sealOn(paths, receipt); });
  co_await std::move(sealing);
  // Publishing goes through recovery, so the movie is checked against the saved receipt before it
  // is moved.
  std::optional<std::string> published = co_await recover();
  if (!published) throw std::logic_error("The sealed export has no digest in its receipt");
  co_return *published;
}

// Gives back the destination text as the caller passed it, not the path derived from it.
async::Task<std::optional<std::string>> ExportPublication::recover() {
  auto recovering = files_.call([paths = pathsOf(*this), operationId = operationId_, destination = destination_] {
    return recoverOn(paths, operationId, destination);
  });
  if (!co_await std::move(recovering)) co_return std::nullopt;
  co_return destination_;
}

// Replaces the whole receipt without comparing it with the one already there.
async::Task<void> ExportPublication::save(nlohmann::ordered_json receipt) {
  auto saving = files_.call([path = this->receipt(), receipt = std::move(receipt)] { saveReceipt(path, receipt); });
  co_await std::move(saving);
}

async::Task<std::string> ExportPublication::digest(std::filesystem::path file) {
  auto digesting = files_.call([file = std::move(file)] { return project::sha256FileHex(file, kDigestChunkBytes); });
  co_return co_await std::move(digesting);
}

RuntimeEditorExport::RuntimeEditorExport(async::Executor& executor, const native_bridge::VelmorRuntime& runtime)
    : executor_(executor),
      runtime_(runtime),
      files_(std::make_unique<async::Worker>(executor, "velmor-export-files")) {}

RuntimeEditorExport::~RuntimeEditorExport() = default;

async::Task<editor::RuntimeExportCapabilities> RuntimeEditorExport::capabilities() {
  auto asking = runtime_.capabilities();
  const native_bridge::RuntimeCapabilities reported = co_await std::move(asking);
  const auto available = [&](const char* name) {
    return reported.query(name) == native_bridge::CapabilityAvailability::available;
  };
  co_return editor::RuntimeExportCapabilities{.imageProbe = available("media.imageProbe"),
                                              .toneMapping = available("render.toneMapping")};
}

async::Task<std::optional<native_bridge::MediaInfo>> RuntimeEditorExport::probe(native_bridge::MediaReference media) {
  auto probing = runtime_.probe(std::move(media));
  co_return co_await std::move(probing);
}

async::Task<std::string> RuntimeEditorExport::exportPlan(native_bridge::ExecutionPlan plan,
                                                         std::string destinationUri) {
  const fs::path path = editor::exportDestinationPath(destinationUri);
  // Runs outside the try block below, so a rejected destination is not followed by the cleanup
  // that would delete the file found there.
  auto checking = files_->call([path] { checkDestination(path); });
  co_await std::move(checking);
  auto creating = runtime_.createSession(executor_);
  const std::shared_ptr<native_bridge::NativeRuntimeSession> session = co_await std::move(creating);
  std::string written;
  // co_await is not allowed inside a catch handler, so the exception is kept and the asynchronous
  // cleanup runs after it.
  std::exception_ptr failure;
  try {
    auto exporting = session->exportMovie(plan, destinationUri);
    written = co_await exporting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The session is closed before the partial movie is removed. Errors from either step are
    // swallowed so that the caller receives the render's own failure.
    try {
      auto closing = session->close();
      co_await closing;
    } catch (...) {}
    auto cleaning = files_->call([path] { removePartialMovie(path); });
    try {
      co_await std::move(cleaning);
    } catch (...) {}
    std::rethrow_exception(failure);
  }
  // After a successful render a failing close does reach the caller, and the movie stays on disk.
  auto closing = session->close();
  co_await closing;
  co_return written;
}

async::Task<std::string> RuntimeEditorExport::exportRecoverable(native_bridge::ExecutionPlan plan,
                                                                std::string destinationUri, std::string operationId) {
  ExportPublication publication(std::move(destinationUri), std::move(operationId), *files_);
  // Computed before the plan is moved into the lambda below. The publication lives in this
  // coroutine's frame, which lasts until run has finished.
  const std::string fingerprint = fingerprintOf(plan);
  auto running = publication.run(fingerprint, [this, plan = std::move(plan)](std::string staged) {
    return renderInto(*this, plan, std::move(staged));
  });
  co_return co_await std::move(running);
}

async::Task<std::optional<std::string>> RuntimeEditorExport::recoverExport(std::string destinationUri,
                                                                           std::string operationId) {
  ExportPublication publication(std::move(destinationUri), std::move(operationId), *files_);
  auto recovering = publication.recover();
  co_return co_await std::move(recovering);
}

// Hashes the plan's serialized text, so any difference in that text makes a repeated operation id
// count as a changed snapshot.
std::string RuntimeEditorExport::fingerprintOf(const native_bridge::ExecutionPlan& plan) {
  return project::sha256Hex(plan.toMap().dump());
}

}  // namespace velmor::integrations::runtime
