// Movie exports of a session's sequences.

#include <velmor_editor/session/exports.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/media_preparation.hpp>
#include <velmor_execution/execution_compiler.hpp>
#include <velmor_execution/execution_error.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::editor {

namespace {

constexpr const char* kDestroyed = "Editor session was destroyed before its export finished";

// The separator after the colon is required: "C:\a.mp4" is absolute, while "C:a.mp4" depends on
// the drive's current directory and is refused. The cast to unsigned char is needed because
// isalpha is undefined for negative char values.
bool isDrivePath(const std::string& path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// Only the last four characters are lowered and compared, so "Movie.MP4" passes.
bool endsWithMp4(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::ranges::transform(tail, tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".mp4";
}

// Returns -1 for anything but a hex digit, which the decoder below uses as its sign to copy the
// text unchanged.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Gives no URI for a relative path or one with an embedded NUL. A drive path is first turned into
// a rooted one: "C:\out\a.mp4" becomes "/C:/out/a.mp4" before it is encoded.
std::optional<std::string> exportDestinationUri(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (!path.empty() && path.front() == '/') return project::fileUri(path);
  if (!isDrivePath(path)) return std::nullopt;
  std::string slashed = "/" + path;
  std::ranges::replace(slashed, '\\', '/');
  return project::fileUri(slashed);
}

std::string exportDestinationPath(const std::string& uri) {
  std::string encoded = uri.starts_with("file://") ? uri.substr(7) : uri;
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // An escape counts only with two hex digits after the percent sign. "%zz", or "%4" at the end
    // of the text, is copied as it stands.
    const int high = i + 2 < encoded.size() && encoded[i] == '%' ? hexValue(encoded[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(encoded[i + 2]) : -1;
    if (low >= 0) {
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      path.push_back(encoded[i]);
    }
  }
  // Only a slash followed by a drive path is rewritten with backslashes; "/home/a.mp4" stays as it
  // is.
  if (path.size() >= 4 && path[0] == '/' && isDrivePath(path.substr(1))) {
    path.erase(0, 1);
    std::ranges::replace(path, '/', '\\');
  }
  return path;
}

EditorExports::EditorExports(EditorSession& session, EditorExportMediaPreparation prepare)
    : session_(session), prepare_(prepare ? std::move(prepare) : sessionMediaPreparation(session)) {}

// Suspended coroutines hold their own copy of this shared flag and read it after resuming, before
// they touch any member.
EditorExports::~EditorExports() { *alive_ = false; }

// A closed session or missing sequence throws here, straight to the caller; failures of the export
// itself arrive through the returned future.
async::SharedFuture<std::string> EditorExports::start(timeline::SequenceId sequence,
                                                      std::shared_ptr<const ExportProject> command,
                                                      std::function<bool()> isCancelled,
                                                      std::optional<std::string> operationId) {
  session_.commands().ensureOpen(sequence);
  const std::int64_t id = nextId_++;
  async::Completer<std::string> done;
  async::SharedFuture<std::string> future = done.future();
  // Registered before tracking begins, so the erase in track finds the entry even if the work ends
  // at once.
  running_.emplace(id, future);
  // The tracking task is detached and owned by nobody; its outcome reaches callers only through
  // the completer.
  track(id, exportProject(sequence, std::move(command), std::move(isCancelled), operationId), std::move(done), sequence,
        operationId)
      .detach();
  return future;
}

async::Task<void> EditorExports::track(std::int64_t id, async::Task<std::string> work,
                                       async::Completer<std::string> done, timeline::SequenceId sequence,
                                       std::optional<std::string> operationId) {
  const std::shared_ptr<const bool> alive = alive_;
  std::exception_ptr failure;
  std::string destination;
  try {
    destination = co_await work;
  } catch (...) {
    // The failure is kept rather than handled in place, so that the lifetime test comes before any
    // use of the session or the running exports.
    failure = std::current_exception();
  }
  // With the owner gone, only locals may be used. The future still has to be settled, and even an
  // export that finished is then reported as failed.
  if (!*alive) {
    done.fail(failure ? failure : std::make_exception_ptr(timeline::StateFailure(kDestroyed)));
    co_return;
  }
  if (failure) {
    const Json context{{"operationId", operationId ? Json(*operationId) : Json(nullptr)},
                       {"sequenceId", sequence.value()}};
    session_.reportFailure("export", failure, {}, context);
    running_.erase(id);
    done.fail(failure);
    co_return;
  }
  // Erased before the future completes: close rechecks the running exports as soon as it resumes
  // and would otherwise find this finished one again.
  running_.erase(id);
  done.complete(std::move(destination));
}

// Waits for one export after another until none is left, including those started meanwhile. The
// future is copied because track erases its entry during the wait, and failures are swallowed here
// because track reports them.
async::Task<void> EditorExports::close() {
  while (!running_.empty()) {
    const async::SharedFuture<std::string> next = running_.begin()->second;
    const std::shared_ptr<const bool> alive = alive_;
    try {
      (void)co_await next;
    } catch (...) {}
    if (!*alive) co_return;
  }
}

async::Task<std::string> EditorExports::exportProject(timeline::SequenceId sequence,
                                                      std::shared_ptr<const ExportProject> command,
                                                      std::function<bool()> isCancelled,
                                                      std::optional<std::string> operationId) {
  const std::shared_ptr<const bool> alive = alive_;
  const auto stopIfDestroyed = [&alive] {
    if (!*alive) throw timeline::StateFailure(kDestroyed);
  };
  const std::optional<std::string> destination = exportDestinationUri(command->destination());
  if (!destination || !endsWithMp4(command->destination())) {
    throw CommandRejected("invalidArguments", "Destination must be an absolute MP4 path");
  }
  // Every later check compares against this version, so any edit during the waits below stops the
  // export as stale.
  const std::string noted = session_.version();
  if (command->expectedVersion() && *command->expectedVersion() != noted) {
    throw CommandRejected("staleVersion", "Project changed");
  }
  RuntimeEditorExport* service = session_.exportService();
  if (service == nullptr) throw CommandRejected("unsupported", "Operation is not available");

  // Timeline, settings and payloads are captured together before the first wait, so the plan is
  // compiled from one consistent state.
  const timeline::TimelineVersionRef version = std::as_const(session_).timeline(sequence).current();
  const project::FrozenJson settings = session_.settings();
  const ProjectCanvas canvas = ProjectCanvas::fromSettings(settings.value());
  const std::vector<project::PayloadDocument> payloads = session_.payloads();

  const RuntimeExportCapabilities capabilities = co_await service->capabilities();
  stopIfDestroyed();
  // Uses the session, so stopIfDestroyed must come first after each wait.
  const auto checkUnchanged = [&](const char* message) {
    session_.commands().ensureOpen(sequence);
    if (session_.version() != noted) throw CommandRejected("staleVersion", message);
  };
  checkUnchanged("Project changed before preparation");

  const execution::EditorExecutionMedia media = co_await prepare_(*service, capabilities.imageProbe, sequence, version);
  stopIfDestroyed();
  checkUnchanged("Project changed during preparation");
  if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Cancelled before export");
  if (!media.unavailable.empty()) throw CommandRejected("unavailableMedia", "Export requires all source media");

  const native_bridge::RenderToneMapping toneMapping =
      native_bridge::RenderColorPolicy{}.toneMappingFor(capabilities.toneMapping);
  std::optional<native_bridge::ExecutionPlan> plan;
  {
    const execution::ExecutionInput input = execution::editorExecutionInput(session_, sequence, version, media, canvas,
                                                                            toneMapping, payloads, settings.value());
    // Only compile errors become invalidExport; other exceptions pass through unchanged.
    try {
      plan.emplace(execution::ExecutionCompiler::compile(input).plan());
    } catch (const execution::ExecutionException&) {
      throw CommandRejected("invalidExport", "Timeline cannot be compiled for export");
    }
  }
  // A duration of zero or less means the sequence has nothing to render, which shows only once the
  // plan is compiled.
  if (plan->duration().numerator() <= 0) throw CommandRejected("emptyTimeline", "Nothing to export");
  // An operation id selects the recoverable export, which is given that id; without one the plan
  // is exported directly.
  if (!operationId) co_return co_await service->exportPlan(std::move(*plan), *destination);
  co_return co_await service->exportRecoverable(std::move(*plan), *destination, *operationId);
}

// The session's own preparation: the export service probes, and the assets the session marks
// unavailable stay unavailable.
EditorExportMediaPreparation sessionMediaPreparation(const EditorSession& session) {
  // The session is captured by reference and must outlive the returned function.
  return [&session](RuntimeEditorExport& service, bool imageProbe, timeline::SequenceId sequence,
                    timeline::TimelineVersionRef version) -> async::Task<execution::EditorExecutionMedia> {
    std::set<std::string> unavailable;
    for (const auto& entry : session.unavailableAssets()) unavailable.insert(entry.first);
    EditorMediaProbe probe = [&service](native_bridge::MediaReference media) {
      return service.probe(std::move(media));
    };
    co_return co_await prepareEditorMedia(std::move(probe), std::move(sequence), session, imageProbe,
                                          std::move(unavailable), std::move(version));
  };
}

}  // namespace velmor::editor
