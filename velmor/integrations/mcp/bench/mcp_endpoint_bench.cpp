// The endpoint's speed against plain anchors run beside it: tools/list round trips over loopback
// against a raw socket echo moving the same bytes, timeline.query on a 10,000-clip sequence through
// the endpoint against the same command on the session, and "selection.set" of 1,024 clips
// against setSelection on the view.
#include <QTcpServer>
#include <QTcpSocket>
#include <benchmark/benchmark.h>

#include "../../runtime/bench/bench_ratios.hpp"
#include "editor_fixture.hpp"
#include "workspace_fixture.hpp"
#include <velmor/integrations/mcp/editor_tools.hpp>
#include <velmor/integrations/mcp/local_mcp_bridge.hpp>
#include <velmor/integrations/mcp/tool_registry.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_tools/command_decoder.hpp>

namespace velmor::integrations::mcp {
namespace {

using namespace velmor::timeline;
using testing::RawClient;

// The bridge is started with this token and the client sends the same constant as its first line,
// so both ends have to keep using it.
const std::string kBenchToken(44, 'b');
// The selection rows address clips up to clip-9207 and one of them dereferences the lookup
// unchecked, so this has to stay above 9,207.
constexpr int kClips = 10'000;

// Builds one sequence, "main", with a single serial storyline. Every clip has the same one-second
// range starting at 0, so the storyline's id list, not the clips' own times, tells them apart in
// order.
project::TimelineDocument largeDocument() {
  std::vector<ElementDto> elements;
  std::vector<ElementId> order;
  std::vector<project::PayloadDocument> payloads;
  for (int i = 0; i < kClips; ++i) {
    const std::string id = "clip-" + std::to_string(i);
    elements.emplace_back(ElementId(id), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(1, 1)),
                          RationalTime(1, 1),
                          ElementDtoOptions{.payloadRef = PayloadRef("payload"),
                                            .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))});
    // The storyline refers to clips by id, so this list has to name exactly the elements made
    // above.
    order.emplace_back(id);
  }
  // All clips share this one payload; its id must match the PayloadRef they were given.
  payloads.emplace_back("payload", "video", project::Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}});
  TimelineDto sequence(SequenceId("main"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(order), TimeDomain::serial)},
                       std::move(elements), {}, {});
  return project::TimelineDocument("big", "Big", {std::move(sequence)}, SequenceId("main"),
                                   {.payloads = std::move(payloads), .settings = project::Json::object()});
}

// One endpoint over a registry attached to a 10,000-clip session, and a client past its token.
struct EndpointBench {
  // The order matters: the document is saved before its session opens, the session is attached
  // before its dispatcher is looked up, and the bridge starts before the client asks for its port.
  EndpointBench() {
    project.loop.run(project.project().saveTimeline(largeDocument()));
    session = project.openSession("big");
    // The registry is built on an application host, but these rows only need the sequence's tools,
    // so the host gets a workspace without projects and a refresh that does nothing.
    auto host = std::make_shared<ApplicationCommandHost>(
        std::make_shared<WorkspaceCommandDependencies>(workspaceWithoutProjects(), container),
        []() -> async::Task<void> { co_return; });
    access = std::make_shared<EditorToolAccess>(EditorToolRegistry::application(std::move(host)));
    access->attach(session, "p");
    // Relies on the attached session's sequence being the second dispatcher, so it is read only
    // after attach.
    sequenceId = access->registry().dispatchers()[1].first;
    // Port 0 lets the system pick a free port, which the client then reads from the bridge.
    bridge = LocalMcpBridge::start(loop.executor, access->server(), 0, kBenchToken);
    client = std::make_unique<RawClient>(bridge->port());
    client->write(QByteArray::fromStdString(kBenchToken + "\n"));
  }
  // The line must already end in a newline. The reply comes back without one, and a missing reply
  // becomes an empty string.
  std::string roundTrip(const std::string& line) {
    client->write(QByteArray::fromStdString(line));
    return client->readLine().value_or("");
  }

  // Declared first because the project fixture and the provider container are constructed from it.
  testing::ToolLoop loop;
  testing::ProjectFixture project{loop};
  providers::ProviderContainer container{loop.executor};
  std::shared_ptr<testing::SessionAdapter> session;
  std::shared_ptr<EditorToolAccess> access;
  std::string sequenceId;
  std::shared_ptr<LocalMcpBridge> bridge;
  std::unique_ptr<RawClient> client;
};

// Built on the first call. Each row calls this ahead of its timed loop, so the 10,000-clip setup
// stays out of the measurements.
EndpointBench& endpoint() {
  static EndpointBench* bench = new EndpointBench();  // kept for the run: the rows share it
  return *bench;
}

void BM_ToolsListOverLoopback(benchmark::State& state) {
  EndpointBench& b = endpoint();
  const std::string line = testing::requestLine(1, "tools/list");
  for (auto _ : state) {
    // One iteration is 1,000 round trips, so a reading of 80 ms means 80 µs per trip.
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(b.roundTrip(line));
  }
}
BENCHMARK(BM_ToolsListOverLoopback)->Unit(benchmark::kMillisecond);

// The anchor: the same request out and a reply of the same size back through a raw socket echo.
void BM_RawSocketEcho(benchmark::State& state) {
  EndpointBench& b = endpoint();
  const std::string line = testing::requestLine(1, "tools/list");
  // Takes a real tools/list reply so the sizes match, and puts back the newline that reading
  // stripped.
  const QByteArray reply = QByteArray::fromStdString(b.roundTrip(line) + "\n");
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  std::unique_ptr<QTcpSocket> peer;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    peer.reset(server.nextPendingConnection());
    // The server is the parent of sockets it hands out; detaching leaves the unique_ptr as sole
    // owner.
    peer->setParent(nullptr);
    QObject::connect(peer.get(), &QIODevice::readyRead, [&] {
      const QByteArray in = peer->readAll();
      // Answers per newline, not per read: a request split over two reads gets one reply, and two
      // requests in one read get two.
      for (qsizetype i = 0; i < in.count('\n'); ++i) peer->write(reply);
    });
  });
  RawClient client(server.serverPort());
  // The accept handler runs from the event loop, so the loop turns until the peer exists, before
  // timing begins.
  testing::runLoopUntil([&] { return peer != nullptr; });
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      client.write(QByteArray::fromStdString(line));
      benchmark::DoNotOptimize(client.readLine());
    }
  }
}
BENCHMARK(BM_RawSocketEcho)->Unit(benchmark::kMillisecond);

void BM_TimelineQueryThroughTheEndpoint(benchmark::State& state) {
  EndpointBench& b = endpoint();
  const std::string line = testing::requestLine(
      2, "tools/call", {{"name", "timeline.query"}, {"arguments", {{"workspaceId", b.sequenceId}}}});
  for (auto _ : state) benchmark::DoNotOptimize(b.roundTrip(line));
}
BENCHMARK(BM_TimelineQueryThroughTheEndpoint)->Unit(benchmark::kMillisecond);

void BM_TimelineQueryOnTheSession(benchmark::State& state) {
  EndpointBench& b = endpoint();
  // Uses the same session and sequence as the endpoint row, with the command decoded once outside
  // the loop, so only execution is timed.
  editor::EditorSessionCommandHost host(b.session->editor(), SequenceId("main"), tools::decodeEditorCommand);
  const auto command = tools::decodeEditorCommand("timeline.query", project::Json::object());
  int n = 0;
  for (auto _ : state) {
    editor::CommandContext context{"q" + std::to_string(++n), "", {}};
    benchmark::DoNotOptimize(b.loop.run(host.execute(command, std::move(context))));
  }
}
BENCHMARK(BM_TimelineQueryOnTheSession)->Unit(benchmark::kMillisecond);

// Takes every ninth clip, clip-0, clip-9 up to clip-9207 (1023 * 9), which spreads the selection
// over most of the sequence.
std::vector<std::string> firstIds() {
  std::vector<std::string> ids;
  for (int i = 0; i < 1024; ++i) ids.push_back("clip-" + std::to_string(i * 9));
  return ids;
}

void BM_SetSelectionTool(benchmark::State& state) {
  EndpointBench& b = endpoint();
  const auto tools = editorToolsFor(b.session, SequenceId("main"));
  const project::Json arguments{{"clipIds", firstIds()}};
  int n = 0;
  for (auto _ : state) {
    editor::CommandContext context{"s" + std::to_string(++n), "", {}};
    benchmark::DoNotOptimize(b.loop.run(tools->invoke("selection.set", arguments, std::move(context))));
  }
  // Gives back the tools obtained above, once the timed loop is over.
  b.loop.run(releaseEditorTools(*b.session, tools));
}
BENCHMARK(BM_SetSelectionTool)->Unit(benchmark::kMicrosecond);

void BM_SetSelectionOnTheView(benchmark::State& state) {
  EndpointBench& b = endpoint();
  timeline_ui::TimelineViewController& view = b.session->view(SequenceId("main"));
  const TimelineQuery& query = view.version().kernel()->sharedQuery();
  // Ids are resolved to identities before the loop, so the anchor times the view alone without
  // lookups.
  std::vector<timeline_ui::TimelineIdentity> identities;
  for (const std::string& id : firstIds())
    identities.emplace_back(layout::LayoutBodyId::element(*query.elementById(ElementId(id))));
  for (auto _ : state) {
    // Clearing first makes the next call a real change instead of setting the selection already
    // held; both calls are timed.
    view.setSelection({});
    view.setSelection(identities);
    benchmark::DoNotOptimize(view.selectedIdentities().size());
  }
}
BENCHMARK(BM_SetSelectionOnTheView)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmor::integrations::mcp

int main(int argc, char** argv) {
  // Each entry is a row, its anchor and the bound on their ratio. The names must match the
  // registered benchmarks, and both rows of a pair report in the same unit. With an echo at 40 ms,
  // "<= 5x" allows tools/list 200 ms.
  return velmor::integrations::runtime::bench::runWithRatios(
      argc, argv,
      {{"BM_ToolsListOverLoopback", "BM_RawSocketEcho", "<= 5x"},
       {"BM_TimelineQueryThroughTheEndpoint", "BM_TimelineQueryOnTheSession", "<= 1.2x"},
       {"BM_SetSelectionTool", "BM_SetSelectionOnTheView", "<= 1.5x"}});
}
