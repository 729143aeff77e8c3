// The server's cost against its anchors: requests over the stdio host's pipes against the same
// bytes echoed through the same pipes (p50 and p99 per request, 1 and 32 in flight), and
// "tools/list" handled and written in process against writing the same response alone.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/test_hosts.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_mcp/mcp_server.hpp>

// posix_spawn takes the environment as an argument; passing this one gives the host the same
// environment as the benchmark.
extern char** environ;

namespace mcp_bench {
namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

// Each request carries the protocol version and the client capabilities itself; the benchmark
// sends no handshake before it.
const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// The newline at the end frames the message: one request is one line, and a reader of lines would
// wait forever without it.
std::string listRequest(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list","params":{)" + kMeta + "}}\n";
}
// The workspace id is itself a JSON array written as a string, hence the escaped quotes inside it.
std::string queryRequest(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{)" + kMeta +
         R"(,"name":"timeline.query","arguments":{"workspaceId":"[null,\"timeline-1\",\"sequence-1\",1]"}}})" + "\n";
}

#ifdef VELMOR_MCP_HOST
// The host program on two pipes.
class Host {
 public:
  explicit Host(bool echo) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // The child must not keep the parent's ends. With the write end of its own input still open,
    // it would never see the end of that input, and the destructor would wait forever.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string program = VELMOR_MCP_HOST;
    std::string flag = "--echo";
    // argv points into the two local strings, which live until the spawn has returned, and has to
    // end with a null pointer.
    std::vector<char*> argv{program.data()};
    if (echo) argv.push_back(flag.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  // Closing the input comes first: the host sees the end of its input and can exit, and waitpid
  // then collects it. Waiting before closing would block.
  ~Host() {
    ::close(in_);
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void send(const std::string& bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      // A pipe may take just part of the bytes, so the loop goes on from where the last write
      // stopped.
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }
  // One read can bring part of a line or several lines. What follows the first newline stays in
  // buffer_ for the next call, and the newline itself is dropped.
  std::string line() {
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("host ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

enum class Kind { list, call };

// Latency of each request from its write to its response line, `inFlight` at a time.
void overPipes(benchmark::State& state, Kind kind, bool echo) {
  // Writing to a host that has ended would otherwise kill the benchmark by signal; ignored, the
  // write fails and send throws.
  std::signal(SIGPIPE, SIG_IGN);
  const int inFlight = static_cast<int>(state.range(0));
  Host host(echo);
  // Echoes answer the same bytes the server reads, so both sides move one request per line.
  const auto make = kind == Kind::list ? listRequest : queryRequest;
  host.send(make(0));
  host.line();  // the host is ready (the project is open)
  std::vector<double> latencies;
  int id = 1;
  for (auto _ : state) {
    std::vector<Clock::time_point> sentAt;
    std::string batch;
    // One start serves the whole batch and is taken before the requests are built. With 32 in
    // flight, the last latency therefore includes building the batch and the wait for the 31
    // responses before it.
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < inFlight; ++i) batch += make(id++);
    // The whole batch is written before a response is read. A much larger batch could fill the
    // pipes in both directions and leave both sides waiting.
    host.send(batch);
    for (int i = 0; i < inFlight; ++i) {
      benchmark::DoNotOptimize(host.line());
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // Indexes into the sorted samples: 1000 latencies give index 500 for p50 and 990 for p99. With
  // 100 samples p99 is index 99, the largest.
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  // Counts requests and not iterations, so the rates for 1 and 32 in flight can be compared.
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
}

void BM_PipesEchoList(benchmark::State& s) { overPipes(s, Kind::list, true); }
void BM_PipesToolsList(benchmark::State& s) { overPipes(s, Kind::list, false); }
void BM_PipesEchoCall(benchmark::State& s) { overPipes(s, Kind::call, true); }
void BM_PipesToolsCall(benchmark::State& s) { overPipes(s, Kind::call, false); }
// The work happens in another process while this one waits, so CPU time here would miss it; wall
// time covers both.
BENCHMARK(BM_PipesEchoList)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_PipesToolsList)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_PipesEchoCall)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_PipesToolsCall)->Arg(1)->Arg(32)->UseRealTime();
#endif

// Every operation in one workspace: the longest list.
struct InProcess {
  InProcess() {
    std::vector<editor::EditorOperation> all;
    for (std::size_t i = 0; i < editor::enumSize<editor::EditorOperation>(); ++i) {
      // Relies on the enumerators running from 0 without gaps.
      all.push_back(static_cast<editor::EditorOperation>(i));
    }
    const std::vector<mcp::McpWorkspace> workspaces{
        {"w", "w", std::make_shared<tools::EditorToolDispatcher>(std::make_shared<mcp::testing::AnsweringHost>(all))}};
    // The server is an optional because its workspaces are built in this constructor's body first;
    // the connection can be made only once it exists.
    server.emplace([workspaces] { return workspaces; }, workspaces);
    connection = server->connect();
  }
  // As the stdio path answers: the response written as text.
  std::string handled() {
    async::Task<std::optional<std::string>> task = connection->handleText(listRequest(1));
    // Nothing else drives the executor, so it has to run until idle before the result is read. The
    // dereference expects a response, which a request with an id calls for.
    executor.runUntilIdle();
    return *task.result();
  }
  // The answer as a value, then written.
  std::string handledAsValue() {
    // Takes the response as a JSON value and writes it in a separate step, so comparing with
    // handled() shows what the detour through a value costs.
    async::Task<std::optional<mcp::Json>> task = connection->handleJson(listRequest(1));
    executor.runUntilIdle();
    return project::writeJson(*task.result());
  }
  // Members are destroyed in reverse order: the connection goes before the server, and both go
  // before the executor.
  async::ManualExecutor executor;
  std::optional<mcp::VelmorMcpServer> server;
  std::shared_ptr<mcp::McpConnection> connection;
};

void BM_ToolsListHandledAndWritten(benchmark::State& state) {
  // Built outside the loop, so setting up the server and its workspace is not timed.
  InProcess p;
  for (auto _ : state) benchmark::DoNotOptimize(p.handled());
}
void BM_ToolsListHandledAsValueAndWritten(benchmark::State& state) {
  InProcess p;
  for (auto _ : state) benchmark::DoNotOptimize(p.handledAsValue());
}
void BM_ToolsListWriteJsonAnchor(benchmark::State& state) {
  InProcess p;
  // Parsed once before the loop, so the timed part is the writing alone.
  const mcp::Json response = project::readJson(p.handled());
  for (auto _ : state) benchmark::DoNotOptimize(project::writeJson(response));
}
BENCHMARK(BM_ToolsListHandledAndWritten);
BENCHMARK(BM_ToolsListHandledAsValueAndWritten);
BENCHMARK(BM_ToolsListWriteJsonAnchor);

}  // namespace
}  // namespace mcp_bench
