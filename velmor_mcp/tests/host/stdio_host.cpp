// velmor-mcp-stdio-host: one MCP server on standard input and output, for the client SDK's test.
// Workspaces: "application" over a small answering host, the JSON text of
// [null, "timeline-1", "sequence-1", 1] over a real sequence host on a project folder made at
// start, and "slow", whose calls wait until they are cancelled (it then prints "slow call
// cancelled" on standard error). With --echo it copies its input lines back instead, the
// benchmark's anchor over the same pipes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "../support/test_hosts.hpp"
#include "editor_fixture.hpp"
#include "project_test_support.hpp"
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/operations.hpp>
#include <velmor_mcp/stdio.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>
#include <velmor_tools/command_decoder.hpp>

namespace {

using namespace velmor;

// Blocking writes to a pipe: the test host has nothing else to do meanwhile.
class FdOutput : public mcp::McpOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  // Loops because a pipe may take just part of the bytes. A failure is reported twice, through
  // done() for a watcher and by throwing to the caller; done_ is failed at most once, as a
  // completer cannot complete again.
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!done_.isCompleted()) done_.fail(std::make_exception_ptr(std::runtime_error(std::strerror(errno))));
        throw std::runtime_error("output failed");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // write() has already passed the bytes to the descriptor, so nothing is held back.
  async::Task<void> flush() override { co_return; }
  async::SharedFuture<> done() override { return done_.future(); }

 private:
  int fd_;
  async::Completer<> done_;
};

// Standard input as a stream of chunks, read as the event loop sees data.
class FdInput {
 public:
  // Non-blocking mode lets readAvailable() read until nothing is left; otherwise its last read
  // would block the event loop.
  explicit FdInput(int fd) : fd_(fd), notifier_(fd, QSocketNotifier::Read) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readAvailable(); });
  }
  [[nodiscard]] async::Stream<std::string> stream() const { return controller_.stream(); }

 private:
  void readAvailable() {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        controller_.add(std::string(buffer, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Drained for now; the notifier fires again when more arrives.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of input or another read error, both of which close the stream. A descriptor at its
      // end stays readable, so an enabled notifier would keep firing.
      notifier_.setEnabled(false);
      controller_.close();
      return;
    }
  }
  int fd_;
  QSocketNotifier notifier_;
  async::StreamController<std::string> controller_;
};

// The slow host that also says on standard error that it saw the cancellation.
class ReportingSlowHost : public mcp::testing::SlowHost {
 public:
  // The base call is awaited first, so the line appears after the wait has ended. It goes to
  // standard error because standard output carries the protocol.
  async::Task<editor::CommandResult> execute(std::shared_ptr<const editor::EditorCommand> command,
                                             editor::CommandContext context) override {
    async::Task<editor::CommandResult> waiting = SlowHost::execute(std::move(command), std::move(context));
    editor::CommandResult result = co_await std::move(waiting);
    std::fputs("slow call cancelled\n", stderr);
    std::fflush(stderr);
    co_return result;
  }
};

// Chunks go back as they were read, whatever lines they hold, until the stream closes.
async::Task<void> echo(FdInput& input, FdOutput& output) {
  auto lines = input.stream().iterate();
  while (std::optional<std::string> chunk = co_await lines.next()) output.write(*chunk);
}

// Builds the workspaces, serves until input ends or serving fails, then tears down in reverse: the
// session uses saveSession by reference, and that came from projectFile. folder is declared first,
// so it is destroyed last. Returns 0, or 1 when serving threw.
async::Task<int> serve(async::Executor& executor, FdInput& input, std::shared_ptr<FdOutput> output) {
  project::testing::TemporaryFolder folder;
  async::Task<std::unique_ptr<project::ProjectFile>> creating =
      project::ProjectFile::create(executor, folder / "p.velmor", editor::testing::editorDocument(), "Demo");
  std::unique_ptr<project::ProjectFile> projectFile = co_await std::move(creating);
  async::Task<std::unique_ptr<project::TimelineSaveSession>> opening =
      projectFile->openTimelineSaveSession("timeline-1");
  std::unique_ptr<project::TimelineSaveSession> saveSession = co_await std::move(opening);
  async::Task<project::TimelineDocument> loading = projectFile->loadTimeline("timeline-1");
  project::TimelineDocument document = co_await std::move(loading);
  auto session = std::make_unique<editor::EditorSession>(
      executor, std::map<std::string, std::string>{{"asset-1", "file:///media/a.mp4"}},
      [](const editor::DiagnosticEvent&) {}, std::move(document), *saveSession);

  const std::string sequenceId = project::writeJson(project::Json::array({nullptr, "timeline-1", "sequence-1", 1}));
  const std::vector<mcp::McpWorkspace> workspaces{
      {"application", "application",
       std::make_shared<tools::EditorToolDispatcher>(std::make_shared<mcp::testing::AnsweringHost>(
           std::vector<editor::EditorOperation>{editor::EditorOperation::queryProjects}))},
      {sequenceId, sequenceId,
       std::make_shared<tools::EditorToolDispatcher>(std::make_shared<editor::EditorSessionCommandHost>(
           *session, timeline::SequenceId("sequence-1"), tools::decodeEditorCommand))},
      {"slow", "slow", std::make_shared<tools::EditorToolDispatcher>(std::make_shared<ReportingSlowHost>())}};
  // The workspaces are given twice: through a callable for the current list, here a fixed copy,
  // and as the initial list.
  mcp::VelmorMcpServer server([workspaces] { return workspaces; }, workspaces);
  int status = 0;
  try {
    async::Task<void> serving = mcp::serveMcpStdio(server, input.stream(), std::move(output));
    co_await std::move(serving);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serving ended: %s\n", e.what());
    status = 1;
  }
  // Placed after the handler so that it runs on both paths, and because a handler cannot co_await.
  const async::SharedFuture<> closed = session->close();
  co_await closed;
  session.reset();
  saveSession.reset();
  const async::SharedFuture<> projectClosed = projectFile->close();
  co_await projectClosed;
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe then returns EPIPE, which FdOutput turns into a failure, where the
  // signal's default action would end the process.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  int status = 0;
  {
    // These live in an inner block so that they are destroyed before app.
    async_qt::QtExecutor executor;
    FdInput input(STDIN_FILENO);
    auto output = std::make_shared<FdOutput>(STDOUT_FILENO);
    async::Task<void> running;
    if (argc > 1 && std::string_view(argv[1]) == "--echo") {
      // Everything is passed as a parameter, not captured: the closure is a temporary that dies at
      // the end of this statement, while a coroutine's parameters live in its frame.
      running = [](FdInput& in, std::shared_ptr<FdOutput> out) -> async::Task<void> {
        co_await echo(in, *out);
        QCoreApplication::exit(0);
      }(input, output);
    } else {
      running = [](async::Executor& ex, FdInput& in, std::shared_ptr<FdOutput> out, int& code) -> async::Task<void> {
        try {
          code = co_await serve(ex, in, std::move(out));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "host failed: %s\n", e.what());
          // 2 marks a failure around serving, such as making the project; serve() itself turns a
          // serving failure into 1.
          code = 2;
        }
        // Ends the event loop; the process status comes from code, which refers to status in main.
        QCoreApplication::exit(0);
      }(executor, input, output, status);
    }
    app.exec();
    running.detach();
  }
  return status;
}
