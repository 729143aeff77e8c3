#pragma once
// What the tool workspace tests share: the Qt event loop with its executor, a real project folder
// of timelines made at test time, editing sessions opened from it with their timeline views, a
// workspace that shows them as the application's does, and a raw loopback client.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>

#include "project_test_support.hpp"
#include <velmor/integrations/mcp/application_workspace.hpp>
#include <velmor/integrations/mcp/editor_tool_session.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>

class QTcpSocket;

namespace velmor::integrations::mcp::testing {

inline constexpr std::int64_t kSecond = 1'411'200'000;

// Runs the Qt loop (one application object for the process) until `done` or `limit`.
bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

struct ToolLoop {
  ToolLoop();
  async_qt::QtExecutor executor;

  template <class T>
  T run(async::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!runLoopUntil([&] { return task.done(); }, limit)) throw std::runtime_error("the task did not finish");
    return task.result();
  }
};

// Sequence "main": primary "a" (0-4 s, "canvas.opacity" keyframes at 1 and 2 s), "b" (4-6 s),
// "c" connected above "a" at 1 s; sequence "b" of the editor's small sequence (clips a, b, c).
[[nodiscard]] project::TimelineDocument toolDocument(const std::string& timelineId, const std::string& name);

// A real editing session of one stored timeline with one editable view per sequence, made on
// first use (100 px a second, a 1600 × 400 viewport).
class SessionAdapter final : public EditorToolSession {
 public:
  SessionAdapter(std::unique_ptr<project::TimelineSaveSession> save, std::unique_ptr<editor::EditorSession> session);
  ~SessionAdapter() override;

  editor::EditorSession& editor() override { return *session_; }
  const project::TimelineDocument& document() const override { return session_->document(); }
  std::optional<timeline::SequenceId> activeSequenceId() const override { return active_; }
  timeline_ui::TimelineViewController& view(const timeline::SequenceId& sequence) override;
  void selectSequence(const timeline::SequenceId& sequence) override;

  // Closes the session and disposes it.
  async::Task<void> close();
  [[nodiscard]] double xOf(const timeline::SequenceId& sequence, std::int64_t tick);
  [[nodiscard]] const timeline::layout::TimelineViewportRect& viewport() const noexcept { return viewport_; }

 private:
  std::unique_ptr<project::TimelineSaveSession> save_;
  std::unique_ptr<editor::EditorSession> session_;
  std::optional<timeline::SequenceId> active_;
  std::map<std::string, std::unique_ptr<timeline_ui::TimelineViewController>> views_;
  timeline::layout::TimelineViewportRect viewport_{1600, 400};
};

// A project "Demo" with timelines "t" and "u" (each of `toolDocument`), stored in a folder.
class ProjectFixture {
 public:
  explicit ProjectFixture(ToolLoop& loop);
  ~ProjectFixture();

  [[nodiscard]] std::shared_ptr<SessionAdapter> openSession(const std::string& timelineId);
  [[nodiscard]] project::ProjectFile& project() { return *project_; }
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }

  ToolLoop& loop;

 private:
  project::testing::TemporaryFolder folder_;
  std::filesystem::path directory_;
  std::unique_ptr<project::ProjectFile> project_;
  std::vector<std::shared_ptr<SessionAdapter>> sessions_;
};

// The application's workspace as the tools see it, over the project fixture: `show` publishes a
// state (listeners hear it at once), `timeline` opens (and keeps) one session per timeline until
// invalidated, and the operations answer as told, recording their arguments.
class TestWorkspace final : public ApplicationWorkspace {
 public:
  explicit TestWorkspace(ProjectFixture& project) : project_(project) {}

  // The state with project "p" at the fixture's folder active and timeline `timelineId` open.
  [[nodiscard]] ApplicationProjectState openState(const std::optional<std::string>& timelineId) const;
  void show(ApplicationProjectState state);

  async::Task<ApplicationProjectState> projectState() override;
  std::optional<ApplicationProjectState> currentProjectState() const override { return state_; }
  WorkspaceSubscription listenProjectStates(std::function<void(const ApplicationProjectState&)> onState) override;
  async::Task<std::shared_ptr<EditorToolSession>> timeline(std::string projectId, std::string timelineId) override;
  WorkspaceSubscription keepTimeline(const std::string& projectId, const std::string& timelineId) override;
  void invalidateTimeline(const std::string& projectId, const std::string& timelineId) override;
  std::shared_ptr<ApplicationPreviewTarget> preview(const std::string& projectId,
                                                    const std::string& timelineId) override;
  async::Task<bool> openTimeline(std::string projectId, std::string timelineId) override;
  async::Task<bool> createTimeline(std::string name) override;
  async::Task<bool> open(std::string path, std::optional<std::string> expectedId) override;
  async::Task<bool> createProject(std::string name, std::string initialTimelineName) override;

  [[nodiscard]] std::shared_ptr<SessionAdapter> session(const std::string& timelineId) const;

  std::optional<ApplicationProjectState> state_;
  // Arguments of the operations, one text per call ("openTimeline p t", "createProject x|Timeline 1").
  std::vector<std::string> calls;
  bool answer = true;
  int kept = 0;
  int invalidated = 0;
  // The state `createTimeline` shows when it answers true.
  std::function<ApplicationProjectState()> afterCreate;

 private:
  ProjectFixture& project_;
  std::map<int, std::function<void(const ApplicationProjectState&)>> listeners_;
  int nextListener_ = 0;
  std::map<std::string, std::shared_ptr<SessionAdapter>> sessions_;
  std::shared_ptr<ApplicationPreviewTarget> preview_;
};

// A loopback client: connects, writes, and gathers what arrives until the peer closes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  void write(const QByteArray& bytes);
  // Waits until the socket has disconnected (true) or `limit` passed (false).
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for one whole line; none when the peer closed first.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  [[nodiscard]] bool connected() const;
  [[nodiscard]] const QByteArray& received() const noexcept { return received_; }

 private:
  std::unique_ptr<QTcpSocket> socket_;
  QByteArray received_;
};

// One JSON-RPC request line carrying the protocol metadata.
[[nodiscard]] std::string requestLine(int id, const std::string& method,
                                      project::Json params = project::Json::object());

}  // namespace velmor::integrations::mcp::testing
