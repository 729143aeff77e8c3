/*
 * Creates a project on disk, opens a save session and an editing session over it, and takes them
 * down in reverse order. Asynchronous project calls go through run() or await(), which turn the
 * manual executor until they finish. Edits go through the editing session, while opacity is read
 * from the save session's kernel and the revision from the stored timeline.
 */
#include "session_fixture.hpp"

#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>

namespace velmor::editor::testing {

SessionFixture::SessionFixture(project::TimelineDocument document) {
  project = run(project::ProjectFile::create(executor, folder / "p.velmor", std::move(document), "Demo"));
  // Set before open(), which adds it to the session. The same listener joins every later session,
  // so notifications keeps adding up across reopens.
  listener = std::make_shared<const std::function<void()>>([this] { ++notifications; });
  open();
}

SessionFixture::~SessionFixture() {
  if (session && !session->disposed()) session->dispose();
  session.reset();
  saveSession.reset();
  if (project) await(project->close());
}

// Expects both sessions to be reset already, since the editing session is built on *saveSession.
void SessionFixture::open() {
  saveSession = run(project->openTimelineSaveSession("timeline-1"));
  project::TimelineDocument document = run(project->loadTimeline("timeline-1"));
  session = std::make_unique<RecordingSession>(
      executor, std::map<std::string, std::string>{{"asset-1", "file:///media/a.mp4"}},
      [this](const DiagnosticEvent& e) { events.push_back(e); }, std::move(document), *saveSession);
  session->addListener(listener);
}

// Events and notifications are kept; only the project and its sessions are replaced.
void SessionFixture::reopenProject() {
  if (session && !session->closing() && !session->disposed()) await(session->close());
  session.reset();
  saveSession.reset();
  await(project->close());
  project = run(project::ProjectFile::open(executor, folder / "p.velmor"));
  open();
}

// run() takes a task, so the future is wrapped in a coroutine that holds its own copy as a
// parameter.
void SessionFixture::await(const async::SharedFuture<>& future) {
  run([](async::SharedFuture<> f) -> async::Task<void> { co_await f; }(future));
}

void SessionFixture::settle() {
  if (!executor.runUntil([&] { return !session->saving(); })) throw std::runtime_error("save did not finish");
}

// The preview only prepares the change; publishLayout() makes it current.
void SessionFixture::setOpacity(const std::string& clip, double value, const SequenceId& sequence) {
  EditorTimelineAccess access = session->timeline(sequence);
  const timeline::ElementHandle handle = *access.kernel.current()->sharedQuery().elementById(timeline::ElementId(clip));
  const timeline::layout::TimelineLayoutSceneProjection projection =
      access.layout.currentComponents()->sceneProjection();
  LayoutConnectionEditPreview preview = timeline::layout::kLayoutIntervalEdit.preview(
      [&](timeline::TimelineTransaction& t) { t.setParameterCurve(handle, curve("canvas.opacity", value, {}, 1)); },
      access.layout, access.kernel, projection);
  session->publishLayout(sequence, preview);
}

// A clip without parameters or without this curve counts as fully opaque, 1. Otherwise the curve's
// default value is returned.
double SessionFixture::opacity(const std::string& clip, const SequenceId& sequence) {
  const timeline::TimelineKernel& kernel = saveSession->timeline(sequence);
  const timeline::TimelineQuery& query = kernel.current()->sharedQuery();
  const timeline::ElementRecord& record = query.element(*query.elementById(timeline::ElementId(clip)));
  if (!record.parameters()) return 1;
  const auto* c = record.parameters()->find("canvas.opacity");
  return c != nullptr ? (*c)->definition().defaultValue() : 1;
}

// Loaded from the project, so call settle() first to see a recent edit.
std::int64_t SessionFixture::storedRevision() { return run(project->loadTimeline("timeline-1")).revision(); }

}  // namespace velmor::editor::testing
