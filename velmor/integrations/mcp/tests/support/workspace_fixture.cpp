/*
 * Builds a working editor around a project folder on disk and lets tests drive it from one thread.
 * Waiting goes through `runLoopUntil`, which turns the Qt event loop until a condition holds;
 * `ToolLoop::run` uses it to finish tasks, and the raw client uses it to wait on its socket.
 * `ProjectFixture` stores generated timelines and opens `SessionAdapter`s on them, and
 * `TestWorkspace` hands those out by timeline id while publishing project states to its listeners.
 * Lifetimes are nested: views end before their editing session, sessions before the project, and
 * the project before the loop it borrows.
 */
#include "workspace_fixture.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUuid>

#include "editor_fixture.hpp"
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_mcp/mcp_server.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp::testing {

using namespace velmor::timeline;

namespace {

QCoreApplication& application() {
  // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "velmor-integrations-mcp-tests";
  static char* argv[] = {name, nullptr};
  // An application made elsewhere is reused, since Qt allows only one per process. One made here
  // is not deleted.
  static QCoreApplication* app =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *app;
}

RationalTime seconds(std::int64_t n) { return RationalTime(n, 1); }

// The payload reference has to match the ids `toolDocument` adds. The media range is 10 s whatever
// the length, so a 4 s clip has 6 s of media beyond its end.
ElementDto content(const std::string& id, std::int64_t length, std::vector<ParameterCurveDto> curves = {}) {
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(seconds(0), seconds(length)), seconds(length),
                    {.parameters = std::move(curves),
                     .payloadRef = PayloadRef("payload-" + id),
                     .mediaRange = TimeRange(seconds(0), seconds(10))});
}

TimelineDto mainSequence() {
  const std::vector<editor::testing::Key> keys{{seconds(1), 0.5}, {seconds(2), 0.8}};
  // The storyline below lists only "a" and "b", so in its serial order "b" starts at 4 s, where
  // "a" ends. "c" is placed by its connection alone.
  std::vector<ElementDto> elements{content("a", 4, {editor::testing::curve("canvas.opacity", 1, keys, 1)}),
                                   content("b", 2), content("c", 1)};
  const std::vector<ConnectionDto> connections{ConnectionDto(ConnectionId("link-c"), ElementId("a"), ElementId("c"),
                                                             seconds(1), seconds(0), ConnectionSide::above)};
  return TimelineDto(SequenceId("main"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                     {StorylineDto(StorylineId("primary"), {ElementId("a"), ElementId("b")}, TimeDomain::serial)},
                     std::move(elements), connections, {});
}

// A preview target with nothing open, as a timeline shows before any source.
class TimelinePreview final : public ApplicationPreviewTarget {
 public:
  // Not a coroutine, so the exception leaves at the call itself and not when a task is awaited;
  // `control` does the same.
  async::Task<void> openSource(project::AssetDocument) override {
    throw timeline::StateFailure("Source preview failed");
  }
  async::Task<void> closeSource() override { co_return; }
  async::Task<void> control(std::string, editor::SourcePreviewAction, std::optional<editor::CommandTime>) override {
    throw editor::CommandRejected("sourceUnavailable", "Open the addressed source first");
  }
  std::optional<std::string> sourceMediaId() const override { return std::nullopt; }
  const preview::SourcePreviewController* sourceController() const override { return nullptr; }
};

}  // namespace

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  application();
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the clock, so one that already holds succeeds without handling
  // any event. The limit is checked only between passes, so a slow event handler can overrun it.
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    // Limits a pass to about 20 ms of events, so the condition and the limit are looked at again
    // soon.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

ToolLoop::ToolLoop() { application(); }

// Documents made here differ only in id and name: "t" and "u" hold the same sequences and
// payloads.
project::TimelineDocument toolDocument(const std::string& timelineId, const std::string& name) {
  const project::TimelineDocument base =
      editor::testing::editorDocument(project::Json::object(), {mainSequence(), editor::testing::editorSequence("b")});
  std::vector<project::PayloadDocument> payloads = base.payloads();
  const project::Json video{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}};
  for (const char* id : {"a", "b", "c"}) {
    const std::string payload = std::string("payload-") + id;
    // The base document may already carry some of these payloads; only missing ones are added, so
    // no id appears twice.
    if (std::none_of(payloads.begin(), payloads.end(), [&](const auto& p) { return p.id() == payload; })) {
      payloads.emplace_back(payload, "video", video);
    }
  }
  return project::TimelineDocument(timelineId, name, base.sequences(), SequenceId("main"),
                                   {.payloads = std::move(payloads), .settings = project::Json::object()});
}

// `active_` reads the member `session_`, since the parameter has been moved from by then. The save
// session is declared first and so outlives the editing session that was opened on it.
SessionAdapter::SessionAdapter(std::unique_ptr<project::TimelineSaveSession> save,
                               std::unique_ptr<editor::EditorSession> session)
    : save_(std::move(save)), session_(std::move(session)), active_(session_->document().defaultSequenceId()) {}

SessionAdapter::~SessionAdapter() {
  // Views refer to the session and its layouts, so they go first. The session may already have
  // been disposed by `close`.
  for (auto& [id, view] : views_) view->dispose();
  views_.clear();
  if (!session_->disposed()) session_->dispose();
}

timeline_ui::TimelineViewController& SessionAdapter::view(const SequenceId& sequence) {
  // Refers to the map's slot, which is empty on first use and filled at the end; later calls
  // return the same view.
  std::unique_ptr<timeline_ui::TimelineViewController>& view = views_[sequence.value()];
  if (view) return *view;
  editor::EditorSession& s = *session_;
  timeline_ui::TimelineViewController::EditableOptions options{
      layout::TimelineCamera(0, 100.0 / kSecond),
      &s.layout(sequence),
      layout::TimelineViewportGeometry({}, 88, 0),
      [] { return ConnectionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
      [] { return ElementId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
      {}};
  // Sends the view's edits through the session. The sequence id is captured by value because the
  // callback outlives this call's argument.
  options.host.commit = [&s, sequence](const std::function<layout::LayoutApplyResult()>& action) {
    return s.commit(action, sequence);
  };
  options.host.resolveCaptionComponent = [&s, sequence](const layout::LayoutBodyId& body, const TimelineQuery&) {
    return editor::EditorCaptionEditing(s).resolveCaptionComponent(sequence, body);
  };
  options.host.post = [&s](std::function<void()> job) { s.executor().post(std::move(job)); };
  view = timeline_ui::TimelineViewController::editable(std::move(options));
  return *view;
}

void SessionAdapter::selectSequence(const SequenceId& sequence) {
  // Checked before the assignment, so a refused id leaves the active sequence as it was.
  if (!session_->hasSequence(sequence)) throw ArgumentFailure("Unknown sequence");
  active_ = sequence;
}

async::Task<void> SessionAdapter::close() {
  if (session_->disposed()) co_return;
  const async::SharedFuture<> closing = session_->close();
  co_await closing;
  // Tested again because the session may have been disposed elsewhere while this coroutine was
  // suspended.
  if (!session_->disposed()) session_->dispose();
}

double SessionAdapter::xOf(const SequenceId& sequence, std::int64_t tick) {
  return view(sequence).camera().screenXForTick(tick, viewport_);
}

ProjectFixture::ProjectFixture(ToolLoop& l) : loop(l), directory_(folder_ / "Demo.velmor") {
  // `loop.run` blocks, so both timelines are stored by the time the constructor returns: "t" with
  // the project itself, "u" by the save after it.
  project_ = loop.run(project::ProjectFile::create(loop.executor, directory_, toolDocument("t", "Main"), "Demo"));
  loop.run(project_->saveTimeline(toolDocument("u", "Other")));
}

ProjectFixture::~ProjectFixture() {
  for (const auto& session : sessions_) {
    // A close that fails or times out must not leave the destructor, which would end the process;
    // the remaining sessions still get their turn.
    try {
      loop.run(session->close());
    } catch (...) {}
  }
  sessions_.clear();
  const async::SharedFuture<> closing = project_->close();
  // Waits for completion without reading the result, so a failed close does not throw here.
  runLoopUntil([&] { return closing.isCompleted(); });
}

std::shared_ptr<SessionAdapter> ProjectFixture::openSession(const std::string& timelineId) {
  auto save = loop.run(project_->openTimelineSaveSession(timelineId));
  project::TimelineDocument document = loop.run(project_->loadTimeline(timelineId));
  auto session = std::make_unique<editor::EditorSession>(
      loop.executor, std::map<std::string, std::string>{{"asset-1", "file:///media/a.mp4"}},
      [](const editor::DiagnosticEvent&) {}, std::move(document), *save);
  // Moving the pointer does not move the save session, so the object handed to the editing session
  // above stays where it was.
  auto adapter = std::make_shared<SessionAdapter>(std::move(save), std::move(session));
  // The fixture keeps its own share, so a session dropped by the workspace is still closed at the
  // end.
  sessions_.push_back(adapter);
  return adapter;
}

// The document is generated afresh and not read from the folder, so edits saved there do not show
// in it. Without an id the project is active with no timeline open.
ApplicationProjectState TestWorkspace::openState(const std::optional<std::string>& timelineId) const {
  ApplicationProjectState state;
  state.activeProject = workspace::RecentProject{"p", "Demo", project_.directory().string()};
  state.recent = {*state.activeProject};
  state.timelines = {{"t", "Main", 1, true}, {"u", "Other", 1, false}};
  if (timelineId) state.timeline = toolDocument(*timelineId, *timelineId == "t" ? "Main" : "Other");
  return state;
}

void TestWorkspace::show(ApplicationProjectState state) {
  state_ = std::move(state);
  // Walks a copy, so a listener may subscribe or unsubscribe during its call. One removed in
  // mid-round is still called, and one added waits for the next `show`.
  for (const auto& [id, listener] : std::map(listeners_)) listener(*state_);
}

async::Task<ApplicationProjectState> TestWorkspace::projectState() {
  if (!state_) throw timeline::StateFailure("The projects state has not loaded");
  co_return *state_;
}

WorkspaceSubscription TestWorkspace::listenProjectStates(std::function<void(const ApplicationProjectState&)> onState) {
  // Ids are not reused, so ending a subscription removes its own listener and no other. The
  // current state is not sent on subscribing; the first call comes with the next `show`.
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(onState));
  return WorkspaceSubscription([this, id] { listeners_.erase(id); });
}

async::Task<std::shared_ptr<EditorToolSession>> TestWorkspace::timeline(std::string, std::string timelineId) {
  // The project id is ignored. If opening throws, the slot stays empty and the next call tries
  // again.
  std::shared_ptr<SessionAdapter>& session = sessions_[timelineId];
  if (!session) session = project_.openSession(timelineId);
  co_return session;
}

WorkspaceSubscription TestWorkspace::keepTimeline(const std::string&, const std::string&) {
  // Goes down again when the subscription ends, so `kept` is the number of holds now in force.
  ++kept;
  return WorkspaceSubscription([this] { --kept; });
}

void TestWorkspace::invalidateTimeline(const std::string&, const std::string& timelineId) {
  ++invalidated;
  // Drops only the workspace's share without closing the session; the next `timeline` call opens a
  // new one.
  sessions_.erase(timelineId);
}

std::shared_ptr<ApplicationPreviewTarget> TestWorkspace::preview(const std::string&, const std::string&) {
  // One target serves all timelines, made on first use.
  if (!preview_) preview_ = std::make_shared<TimelinePreview>();
  return preview_;
}

async::Task<bool> TestWorkspace::openTimeline(std::string projectId, std::string timelineId) {
  // Recorded before the answer is looked at, so refused calls are listed too.
  calls.push_back("openTimeline " + projectId + " " + timelineId);
  if (answer) show(openState(timelineId));
  co_return answer;
}

async::Task<bool> TestWorkspace::createTimeline(std::string name) {
  calls.push_back("createTimeline " + name);
  // Without `afterCreate` the call can answer true and leave the state unchanged.
  if (answer && afterCreate) show(afterCreate());
  co_return answer;
}

async::Task<bool> TestWorkspace::open(std::string path, std::optional<std::string> expectedId) {
  // "-" stands for no expected id. Whatever the path, success shows timeline "t".
  calls.push_back("open " + path + " " + expectedId.value_or("-"));
  if (answer) show(openState("t"));
  co_return answer;
}

async::Task<bool> TestWorkspace::createProject(std::string name, std::string initialTimelineName) {
  calls.push_back("createProject " + name + "|" + initialTimelineName);
  if (!answer) {
    // A refusal keeps the current state and adds only the error; a success publishes nothing.
    ApplicationProjectState failed = state_.value_or(ApplicationProjectState{});
    failed.error = errors::AppFailure(errors::AppErrorCode::projectNameInvalid, "Name is not allowed");
    show(std::move(failed));
  }
  co_return answer;
}

std::shared_ptr<SessionAdapter> TestWorkspace::session(const std::string& timelineId) const {
  // Uses `find`, so asking does not create an empty slot as `operator[]` would.
  const auto found = sessions_.find(timelineId);
  return found == sessions_.end() ? nullptr : found->second;
}

RawClient::RawClient(std::uint16_t port) : socket_(std::make_unique<QTcpSocket>()) {
  // Connected before the socket starts, so no arriving bytes are missed.
  QObject::connect(socket_.get(), &QIODevice::readyRead, [this] { received_ += socket_->readAll(); });
  socket_->connectToHost(QHostAddress::LocalHost, port);
  // A connection the server closes at once may pass through the connected state unseen.
  runLoopUntil(
      [&] {
        // `connectToHost` leaves the unconnected state at once, so seeing it here means the
        // attempt failed or the peer has closed. The constructor does not throw for that; callers
        // ask `connected`.
        const auto state = socket_->state();
        return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
      },
      std::chrono::seconds(10));
}

RawClient::~RawClient() { socket_->abort(); }

void RawClient::write(const QByteArray& bytes) {
  socket_->write(bytes);
  socket_->flush();
  // Zero means the system has taken the bytes, not that the peer has read them.
  runLoopUntil([&] { return socket_->bytesToWrite() == 0; }, std::chrono::seconds(5));
}

bool RawClient::waitClosed(std::chrono::milliseconds limit) {
  return runLoopUntil([&] { return socket_->state() == QAbstractSocket::UnconnectedState; }, limit);
}

std::optional<std::string> RawClient::readLine(std::chrono::milliseconds limit) {
  // A close ends the wait early, but the buffer is still searched below, so a line that came
  // before the close is returned.
  runLoopUntil([&] { return received_.contains('\n') || socket_->state() == QAbstractSocket::UnconnectedState; },
               limit);
  const qsizetype feed = received_.indexOf('\n');
  if (feed < 0) return std::nullopt;
  std::string line = received_.left(feed).toStdString();
  // Later bytes stay for the next call: from "x\ny\n" this returns "x" and keeps "y\n".
  received_.remove(0, feed + 1);
  return line;
}

bool RawClient::connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }

std::string requestLine(int id, const std::string& method, project::Json params) {
  // Replaces any "_meta" the caller passed; `params` is a copy, so the caller's object is
  // untouched.
  params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", std::string(velmor::mcp::kProtocolVersion)},
                     {"io.modelcontextprotocol/clientCapabilities", project::Json::object()}};
  return project::writeJson(project::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}) +
         "\n";
}

}  // namespace velmor::integrations::mcp::testing
