// 20,000 small Chat Completions events (about 2 MB) from the local server as fast as it sends
// them: the time to the first TextDelta and to the final response through the adapter, against a
// plain QNetworkAccessManager read of the same bytes to their end.

#include <chrono>
#include <cstdlib>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <benchmark/benchmark.h>

#include "support/local_http_server.hpp"
#include "support/qt_model_harness.hpp"
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_agent_http/qt_model_http_client.hpp>

namespace velmor::agent {
namespace stream_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the whole answer in advance as event-stream text, cut into pieces of about 64 KiB for the
// server to send.
testing::ServerScript chatScript() {
  testing::ServerScript script;
  std::string piece;
  for (int i = 0; i < 20'000; ++i) {
    // Starting at 100000 keeps the number at six digits, so the 20,000 text events all have the
    // same length.
    piece += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"word " + std::to_string(100000 + i) +
             " and some more text\"}}]}\n\n";
    // The moved-from string is in an unspecified state, so clear() is needed before it is filled
    // again.
    if (piece.size() >= 64 * 1024) script.body.push_back({std::move(piece), {}}), piece.clear();
  }
  // Whatever is left below the 64 KiB mark goes out together with the stop event and the end
  // marker.
  piece += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  script.body.push_back({std::move(piece), {}});
  return script;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_AdapterStream(benchmark::State& state) {
  testing::QtModelHarness harness;
  const testing::ServerScript script = chatScript();
  double firstDelta = 0;
  for (auto _ : state) {
    // A new server per pass, inside the timed loop, so its setup and teardown count in the
    // iteration time. The first-delta figure starts later, at `start`.
    testing::LocalHttpServer server(script);
    const OpenAiChatAdapter adapter(
        "k", server.baseUrl() + "/v1", "m",
        ModelTransportSettings{qtModelHttpClientFactory(), std::chrono::seconds(60), 8'388'608});
    ModelRequest request;
    request.messages.emplace_back(MessageRole::user, "go");
    request.maxOutputTokens = 16;
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> first;
    bool done = false;
    // The callbacks hold references to `first` and `done`. The subscription is declared after
    // both, so it is destroyed before them.
    auto subscription = adapter.stream(std::move(request), {})
                            .listen(
                                [&](const ModelEvent& event) {
                                  if (!first && std::holds_alternative<TextDelta>(event)) first = Clock::now();
                                },
                                [](std::exception_ptr) { std::abort(); }, [&] { done = true; });
    // The callbacks set the flag while this call runs the loop. A stream that fails or takes over
    // 60 seconds aborts the program.
    if (!harness.runUntil([&] { return done; }, std::chrono::seconds(60))) std::abort();
    // Reading `first` needs at least one TextDelta to have arrived, which the script's text events
    // are there to provide.
    firstDelta += ms(*first - start);
  }
  state.counters["firstDeltaMs"] = benchmark::Counter(firstDelta / static_cast<double>(state.iterations()));
}

// Mirrors BM_AdapterStream with the same script and one server per pass, but counts bytes without
// parsing them, so the difference shows what the adapter's path costs.
void BM_PlainQnamRead(benchmark::State& state) {
  testing::QtModelHarness harness;
  const testing::ServerScript script = chatScript();
  double first = 0;
  for (auto _ : state) {
    testing::LocalHttpServer server(script);
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(server.baseUrl() + "/v1/chat/completions")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> firstBytes;
    QNetworkReply* reply = manager.post(request, QByteArray("{}"));
    qint64 bytes = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
      // Set on the first signal only; later ones just add to the byte count.
      if (!firstBytes) firstBytes = Clock::now();
      bytes += reply->readAll().size();
    });
    if (!harness.runUntil([&] { return reply->isFinished(); }, std::chrono::seconds(60))) std::abort();
    // Takes whatever was still unread when the reply finished.
    bytes += reply->readAll().size();
    benchmark::DoNotOptimize(bytes);
    first += ms(*firstBytes - start);
    // The caller owns the reply. Deleting it here also drops the lambda's connection while the
    // locals it refers to still exist.
    delete reply;
  }
  state.counters["firstBytesMs"] = benchmark::Counter(first / static_cast<double>(state.iterations()));
}

// Measured in real time, since waiting for data on the connection would not show up as CPU time.
BENCHMARK(BM_AdapterStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainQnamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace stream_bench
}  // namespace velmor::agent
