/*
 * Sets up a real project in a temporary folder and an editor session over it that uses the built
 * processing worker. The constructor creates the project, registers the files, stores the test's
 * timeline and creates the client; open() then builds the session on top, and close() takes it
 * down in reverse order. reopenProject() joins the two to imitate a restart, while the client and
 * the media descriptions carry over. The helpers run, await and until drive the event loop, so a
 * test can read like blocking code.
 */
#include "worker_session.hpp"

#include <cmath>

#include <QCoreApplication>

#include <velmor_editor/session/session_commands.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::editor::testing {
namespace {

namespace fs = std::filesystem;
namespace nb = native_bridge;
using project::Json;

// Qt allows one application object per process and keeps referring to argc and argv, so all of
// them are static. The first session creates the object and later ones share it.
QCoreApplication& workerSessionApplication() {
  static int argc = 1;
  static char name[] = "velmor_editor_worker_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

std::string modelUri(const char* relative) { return nb::fileUriOf((builtProcessingRoot / relative).string()); }

// Seconds as ffprobe prints them, as microseconds.
nb::MediaTime microseconds(const Json& seconds) {
  // Rounded because the product of a decimal fraction and 1e6 can land just below the whole
  // number. "3.000000" becomes 3,000,000 over 1,000,000.
  return nb::MediaTime(static_cast<std::int64_t>(std::llround(std::stod(seconds.get<std::string>()) * 1e6)), 1'000'000);
}

}  // namespace

PreparedEditorMedia probedMedia(const fs::path& file) {
  const Json probe =
      Json::parse(commandOutput("ffprobe -v error -show_format -show_streams -of json '" + file.string() + "'"));
  const std::string format = probe.at("format").at("format_name").get<std::string>();
  PreparedEditorMedia media;
  media.sourceUri = nb::fileUriOf(fs::absolute(file).string());
  // ffprobe reports stills through demuxers such as png_pipe. They get a fixed 5 s and return
  // early, before the format's duration is read.
  if (format.ends_with("_pipe") || format == "image2") {
    media.kind = EditorMediaKind::image;
    media.duration = timeline::RationalTime(5, 1);
    return media;
  }
  const nb::MediaTime duration = microseconds(probe.at("format").at("duration"));
  // Whole ticks, truncated.
  media.duration = timeline::RationalTime(duration.numerator() * 1'411'200'000 / duration.denominator(), 1'411'200'000);
  // Audio is the starting assumption; a single video stream is enough to change it.
  media.kind = EditorMediaKind::audio;
  for (const Json& stream : probe.at("streams")) {
    const std::string type = stream.at("codec_type").get<std::string>();
    if (type == "video") media.kind = EditorMediaKind::video;
    if (type != "audio") continue;
    media.hasAudio = true;
    // Some containers, Matroska among them, often give a stream no duration of its own. The
    // duration of the whole file stands in for it, and a missing start counts as 0.
    const Json start = stream.value("start_time", Json("0"));
    media.audioTrackTimings.push_back(
        {microseconds(start), microseconds(stream.value("duration", probe.at("format").at("duration")))});
  }
  return media;
}

WorkerSession::WorkerSession(const project::TimelineDocument& document, std::map<std::string, fs::path> assets) {
  workerSessionApplication();
  project = run(project::ProjectFile::create(executor, folder / "p.velmor", editorDocument(), "Worker"));
  for (const auto& [id, file] : assets) {
    const std::string uri = nb::fileUriOf(fs::absolute(file).string());
    assetUris_[id] = uri;
    run(project->saveAsset(project::AssetDocument(id, file.filename().string(), project::AssetStorage::external, uri,
                                                  std::nullopt, Json::object())));
    PreparedEditorMedia prepared = probedMedia(file);
    prepared.asset = {.mediaId = id, .name = file.filename().string()};
    media.media[id] = std::move(prepared);
  }
  // The new project already holds timeline-1. The save replaces its content and carries the
  // revision just loaded, not the one in the test's document.
  const std::int64_t revision = run(project->loadTimeline("timeline-1")).revision();
  run(project->saveTimeline(project::TimelineDocument(
      document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
      {.payloads = document.payloads(), .settings = document.settings().value(), .revision = revision})));
  media.describe = [](const std::string& path) { return probedMedia(path); };
  // Created once and shared by each session that open() builds, so its start count continues over
  // a reopening.
  processing = std::make_shared<CountedProcessing>(nb::VelmorProcessingClient::fromPackage(
      executor, builtProcessingRoot.string(), [this](const nb::DiagnosticEvent& e) { workerEvents.push_back(e); }));
  open();
}

WorkerSession::~WorkerSession() {
  // An exception leaving a destructor would end the whole test program, so it stops here.
  try {
    close();
  } catch (...) {
    // A failed check may leave a task running; the folder goes either way.
  }
}

void WorkerSession::open() {
  // The save session comes first because the editor session is constructed with a reference to it.
  saveSession = run(project->openTimelineSaveSession("timeline-1"));
  media.project = project.get();
  session = std::make_unique<EditorSession>(
      executor, assetUris_, [this](const DiagnosticEvent& e) { events.push_back(e); },
      run(project->loadTimeline("timeline-1")), *saveSession,
      EditorSessionServices{
          .media = &media,
          .processing = {.recognition = {processing, modelUri("models/asr")},
                         .translation = {processing, modelUri("models/translation")},
                         .vocalSeparation = {processing, modelUri("models/separation/mid-side-stft.json")}}});
  session->backgroundRemovals().configure(backgroundRemovalBackendOf(processing),
                                          modelUri("models/matting/grabcut.json"));
  // Waiting here means that stored tasks can be queried as soon as open() returns.
  await(session->restoreProcessingTasks());
}

void WorkerSession::close() {
  if (session) {
    // A test may have closed the session itself; then only the object is left to release.
    if (!session->closing() && !session->disposed()) await(session->close());
    session.reset();
  }
  // Released only after the editor session, which refers to it.
  saveSession.reset();
  media.project = nullptr;
  if (project) {
    await(project->close());
    project.reset();
  }
}

void WorkerSession::reopenProject() {
  close();
  project = run(project::ProjectFile::open(executor, folder / "p.velmor"));
  open();
}

void WorkerSession::await(const async::SharedFuture<>& future) {
  // The future is passed as a parameter, which the coroutine copies into its frame. A capture
  // would live in the lambda object instead and tie the task to that temporary.
  run([](async::SharedFuture<> f) -> async::Task<void> { co_await f; }(future));
}

void WorkerSession::until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Running out of time throws, so a test cannot carry on with a condition that never came true.
  if (!runWorkerLoopUntil(done, limit)) throw std::runtime_error("the condition did not hold in time");
}

Json WorkerSession::execute(std::shared_ptr<const EditorCommand> command, std::optional<std::string> operationId) {
  const EditorSessionCommandResult result = run(EditorSessionCommands(*session).executeCommand(
      timeline::SequenceId("sequence-1"), std::move(command), {}, std::move(operationId)));
  // Meant for commands that answer with data, as those in these tests do.
  return *result.data;
}

timeline::ElementDto WorkerSession::clip(const std::string& id) const {
  const timeline::TimelineKernel& kernel = saveSession->timeline(timeline::SequenceId("sequence-1"));
  // The id must name an element that is in sequence-1 now; the result describes the state at the
  // time of the call.
  return kernel.exportElementDto(*kernel.current()->sharedQuery().elementById(timeline::ElementId(id)));
}

}  // namespace velmor::editor::testing
