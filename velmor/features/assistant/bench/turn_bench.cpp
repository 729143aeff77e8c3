// The assistant's turn paths, each beside its anchor in the same run:
//  - 20,000 deltas of 50 bytes streamed by a local server through the agent run, the conversation
//    service, the chat controller and the reply region, against appending the same pieces to a bare
//    QTextDocument;
//  - Enter to the first painted character of the reply, against a raw HTTP round trip to the same
//    local server (to its first bytes);
//  - `restore` of a stored conversation of 1,000 messages against reading its journal file and
//    parsing the snapshot's JSON text.
#include <fstream>
#include <sstream>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QEventLoop>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QTextEdit>
#include <benchmark/benchmark.h>

#include "agent_bench_ratios.hpp"
#include "support/conversation_test_support.hpp"
#include <velmor/features/assistant/agent_reply_region.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor_agent/storage/file_session_store.hpp>

namespace turn_bench {
namespace {

using namespace velmor;
using namespace velmor::features::assistant;
namespace va = velmor::agent;
namespace support = velmor::features::assistant::testing;
using support::Protocol;

// Read once, before `main`, so setting the variable later has no effect. Unset, it gives 20,000
// deltas, or 1,000,000 bytes of reply at 50 bytes each. `atoi` turns text that is not a number
// into 0, which leaves `pieces` empty. The streamed row and its anchor both take their text from
// `pieces`, so they change size together.
const int kDeltas =
    std::getenv("VELMOR_TURN_BENCH_DELTAS") ? std::atoi(std::getenv("VELMOR_TURN_BENCH_DELTAS")) : 20'000;
// Every piece has exactly this length; the streamed row multiplies by it to check that the whole
// reply arrived.
constexpr std::size_t kDeltaBytes = 50;
constexpr int kMessages = 1'000;

// Each benchmark calls this first, because widgets need an application object. The first call
// creates it and later calls return the same one. It is never deleted, so no Qt teardown runs
// among the static destructors at exit.
QApplication& turnBenchApplication() {
  // `QApplication` keeps a reference to `argc` and uses `argv` for its whole life, so these have
  // to be static rather than locals of the first call.
  static int argc = 1;
  static char name[] = "velmor_features_assistant_turn_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Pads each numbered piece with `x` to the fixed length: for 7, "delta 7 " is 8 bytes and 42 more
// follow. No piece holds a line break, so the anchor's document stays one growing paragraph.
std::vector<std::string> pieces() {
  std::vector<std::string> all;
  for (int i = 0; i < kDeltas; ++i) {
    std::string piece = "delta " + std::to_string(i) + " ";
    piece.resize(kDeltaBytes, 'x');
    all.push_back(std::move(piece));
  }
  return all;
}

// Times one whole reply per pass, from `send` until its task is done. Building the server, world
// and window, and taking the world down, happen with the timer paused.
void BM_StreamedDeltasToTheRegion(benchmark::State& state) {
  (void)turnBenchApplication();
  const std::vector<std::string> all = pieces();
  for (auto _ : state) {
    state.PauseTiming();
    support::ServerScript script = support::textReply(Protocol::chat, all);
    // Without pauses between the pieces, the time measured is that of the path and not of the
    // script's waiting.
    for (auto& piece : script.body) piece.delayBefore = std::chrono::milliseconds(0);
    auto world = std::make_unique<support::ChatWorld>(std::vector<support::ServerScript>{script});
    // A draft's key: no conversation id, only a draft name. The region below is given the same
    // three values, so that it follows the chat this row sends to.
    const ChatKey key{"p1", std::nullopt, "bench"};
    ChatController& chat = world->watch(key);
    QWidget window;
    // Setting this variable leaves the region out, which gives the cost of the path before it. The
    // window owns the region as its parent.
    if (std::getenv("VELMOR_TURN_BENCH_NO_REGION") == nullptr)
      (void)new AgentReplyRegion(world->container, {"p1", std::nullopt, "bench"}, &window);
    window.resize(360, 400);
    window.show();
    state.ResumeTiming();
    auto sending = chat.send("Go", {}, "t1");
    // The pump also returns when the two minutes run out, so `done` is asked again below before
    // the reply counts as whole.
    world->w.pump([&] { return sending.done(); }, std::chrono::minutes(2));
    state.PauseTiming();
    // Copied out before the world is destroyed, since the error text further down still reads it.
    const ChatState end = world->state(key);
    const bool whole = sending.done() && end.messages.back().text.size() == all.size() * kDeltaBytes;
    world.reset();
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError(("the reply did not arrive whole: " + std::to_string(end.messages.size()) + " messages, " +
                           (end.error ? std::string(name(*end.error)) : "no error"))
                              .c_str());
      break;
    }
  }
}
BENCHMARK(BM_StreamedDeltasToTheRegion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One pass appends the full set of pieces to a new document, so a pass stands for one reply, as in
// the streamed row.
void BM_AnchorAppendToDocument(benchmark::State& state) {
  (void)turnBenchApplication();
  const std::vector<std::string> all = pieces();
  for (auto _ : state) {
    QTextDocument document;
    QTextCursor end(&document);
    for (const std::string& piece : all) {
      end.movePosition(QTextCursor::End);
      end.insertText(QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size())));
    }
    // The count includes the document's closing paragraph separator: 1,000,001 for 20,000 pieces.
    benchmark::DoNotOptimize(document.characterCount());
  }
}
BENCHMARK(BM_AnchorAppendToDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the paints of a widget that happen while its document holds text.
struct FirstPaint final : QObject {
  // Must be set before the filter is installed, as `eventFilter` reads it without a null check.
  const QTextDocument* document = nullptr;
  bool painted = false;
  // A filter sees the event before the widget does, so the flag is set just ahead of the drawing
  // itself. Returning false lets the paint go on.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !document->isEmpty()) painted = true;
    return false;
  }
};

void BM_EnterToFirstPaintedCharacter(benchmark::State& state) {
  (void)turnBenchApplication();
  for (auto _ : state) {
    state.PauseTiming();
    // The reply stays open, so its first characters stay on screen until they are painted.
    support::ServerScript script = support::textReply(Protocol::chat, {"Hello"});
    script.body.resize(1);
    script.end = support::ScriptEnd::stall;
    auto world = std::make_unique<support::ChatWorld>(std::vector<support::ServerScript>{script});
    const ChatKey key{"p1", std::nullopt, "first"};
    ChatController& chat = world->watch(key);
    QWidget window;
    auto* region = new AgentReplyRegion(world->container, {"p1", std::nullopt, "first"}, &window);
    window.resize(360, 200);
    region->setGeometry(0, 0, 360, 200);
    window.show();
    FirstPaint first;
    first.document = region->document();
    region->textView()->viewport()->installEventFilter(&first);
    // The condition never holds, so this runs events for the full 20 ms and gets the window's
    // first, empty paints out of the way before timing starts.
    world->w.pump([] { return false; }, std::chrono::milliseconds(20));
    state.ResumeTiming();
    auto sending = chat.send("Go", {}, "t1");
    world->w.pump([&] { return first.painted; }, std::chrono::seconds(30));
    state.PauseTiming();
    // The stalled reply would not end by itself, so the send is stopped and both tasks are awaited
    // before the world goes.
    auto stopping = chat.stop();
    world->w.pump([&] { return sending.done() && stopping.done(); }, std::chrono::seconds(30));
    const bool painted = first.painted;
    world.reset();
    state.ResumeTiming();
    if (!painted) {
      state.SkipWithError("nothing was painted");
      break;
    }
  }
}
BENCHMARK(BM_EnterToFirstPaintedCharacter)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Each pass starts its own server outside the timing, while the network manager is shared by all
// passes. The time runs from the post to the first `readyRead`.
void BM_AnchorRawHttpRoundTrip(benchmark::State& state) {
  (void)turnBenchApplication();
  QNetworkAccessManager network;
  for (auto _ : state) {
    state.PauseTiming();
    auto server =
        std::make_unique<velmor::agent::testing::LocalHttpServer>(support::textReply(Protocol::chat, {"Hello"}));
    QNetworkRequest request(QUrl(QString::fromStdString(server->baseUrl() + "/v1/chat/completions")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    state.ResumeTiming();
    QNetworkReply* reply = network.post(request, QByteArray(R"({"model":"m1","stream":true})"));
    bool arrived = false;
    QObject::connect(reply, &QIODevice::readyRead, [&] { arrived = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // `processEvents` does not block when nothing is pending, so this loop polls and notices the
    // first bytes without a sleep in between.
    while (!arrived && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    state.PauseTiming();
    reply->abort();
    reply->deleteLater();
    QCoreApplication::processEvents();
    server.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnchorRawHttpRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One stored conversation of 1,000 visible messages, shared by the restore rows.
struct StoredConversation {
  // Saves one snapshot through the repository and keeps the same snapshot as JSON text, so both
  // rows work on the same 1,000 messages.
  StoredConversation() : world({}) {
    metadata = world.finish(world.repository->begin("p1", "Long", "prov", "m1", "t1"));
    std::vector<va::AgentMessage> history;
    for (int i = 0; i < kMessages; ++i) {
      history.emplace_back(i % 2 == 0 ? va::MessageRole::user : va::MessageRole::assistant,
                           "message " + std::to_string(i) + std::string(120, 'm'));
    }
    const va::SessionSnapshot snapshot(va::SnapshotFields{.id = metadata.id, .history = history});
    const auto store = world.repository->store(metadata);
    world.finish(store->save(snapshot, std::nullopt));
    journal = world.repository->directory("p1", metadata.id);
    json = snapshot.toJson().dump();
  }
  support::ConversationWorld world;
  ConversationMetadata metadata;
  std::filesystem::path journal;
  std::string json;
};

// Built on the first call, which both rows make ahead of their timed loops, so writing the
// conversation is not measured.
StoredConversation& stored() {
  static auto* conversation = new StoredConversation();
  return *conversation;
}

void BM_RestoreThousandMessages(benchmark::State& state) {
  (void)turnBenchApplication();
  StoredConversation& c = stored();
  for (auto _ : state) {
    const auto service = c.world.service(c.metadata.id);
    // No socket is involved: the executor alone waits for its workers' replies.
    auto restoring = service->restore();
    c.world.f.executor.runUntil([&] { return restoring.done(); });
    const std::optional<AgentConversationHistory> history = restoring.result();
    // An absent history fails the row just as a short one does.
    if (!history || history->messages.size() != static_cast<std::size_t>(kMessages))
      state.SkipWithError("the history is not whole");
  }
}
BENCHMARK(BM_RestoreThousandMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads each file directly in the conversation's directory as raw bytes, then parses the JSON text
// kept in memory, not the bytes just read.
void BM_AnchorReadAndParseJournal(benchmark::State& state) {
  (void)turnBenchApplication();
  StoredConversation& c = stored();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(c.journal)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      bytes += content.str().size();
    }
    const va::Json parsed = va::Json::parse(c.json);
    benchmark::DoNotOptimize(bytes + parsed["history"].size());
  }
}
BENCHMARK(BM_AnchorReadAndParseJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace turn_bench

// Rows are paired by their full Google Benchmark names: `Iterations(3)` adds "/iterations:3" and
// `UseRealTime` adds "/real_time". Changing either at a registration means changing the name here
// too.
int main(int argc, char** argv) {
  return velmor::integrations::agent::bench::runWithAgentRatios(
      argc, argv,
      {{"BM_StreamedDeltasToTheRegion/iterations:3/real_time", "BM_AnchorAppendToDocument/real_time", "<= 2x"},
       {"BM_EnterToFirstPaintedCharacter/iterations:10/real_time", "BM_AnchorRawHttpRoundTrip/iterations:10/real_time",
        "<= +50 ms"},
       {"BM_RestoreThousandMessages/real_time", "BM_AnchorReadAndParseJournal/real_time", "<= 3x"}});
}
