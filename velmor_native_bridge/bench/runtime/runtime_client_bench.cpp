// The runtime client's two hot roads.
//
// Scrubbing: 1,000 skims at 1 kHz (virtual time) against a handler that answers each "skim"
// after 10 ms. Counters: calls sent against elapsed / round trip (aim <= 1.1), and the largest
// age of the position a call carries when it is sent (aim <= one round trip).
//
// Transport: 10,000 "request" calls through the transport and the real messenger to the
// loopback over the engine library, against nlohmann::json parsing and dumping the same request
// and reply texts (the anchor; aim <= 20x).
#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>

#include "../../tests/runtime/support/loopback_runtime_plugin.hpp"
#include "../../tests/runtime/support/scripted_runtime_plugin.hpp"
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_ui_engine/json_convert.hpp>

namespace velmor::native_bridge {
namespace runtime_client_bench {
namespace {

using testing::ScriptedAnswer;

std::shared_ptr<NativeRuntimeSession> openSession(testing::RuntimeFixture& f, VelmorRuntime& runtime) {
  f.plugin->script("createSession", {ScriptedAnswer::rawReply(*ui_engine::channelValueFromJson(
                                        WireMap{{"sessionId", "1"}, {"nativePreview", false}}))});
  f.plugin->serveSession("1");
  std::shared_ptr<NativeRuntimeSession> session;
  [](VelmorRuntime& r, async::Executor& e, std::shared_ptr<NativeRuntimeSession>& out)
      -> async::Task<void> { out = co_await r.createSession(e); }(runtime, f.executor, session).detach();
  f.executor.runUntilIdle();
  f.plugin->emit("1", ui_engine::ChannelValue(WireMap{{"value", {{"type", "attached"}}}}.dump()));
  f.executor.runUntilIdle();
  return session;
}

void BM_Scrubbing(benchmark::State& state) {
  constexpr int kSkims = 1000;
  constexpr auto kRoundTrip = std::chrono::milliseconds(10);
  double ratio = 0;
  double maxAgeMs = 0;
  for (auto _ : state) {
    testing::RuntimeFixture f;
    VelmorRuntime runtime(f.app);
    auto session = openSession(f, runtime);
    f.plugin->script("skim", {ScriptedAnswer::value(nullptr).after(kRoundTrip)});
    const std::size_t before = f.plugin->calls().size();
    std::vector<async::Executor::TimePoint> askedAt;
    for (int i = 0; i < kSkims; ++i) {
      askedAt.push_back(f.executor.now());
      (void)session->skim(MediaTime(i, 1000));
      f.executor.advance(std::chrono::milliseconds(1));
    }
    f.executor.advance(kRoundTrip * 2);
    const auto& calls = f.plugin->calls();
    const std::size_t sent = calls.size() - before;
    // Each call carries the newest position; its age is how long before the send it was asked
    // for. A call is sent when the previous reply arrives, so call k goes out at k round trips.
    double worst = 0;
    for (std::size_t k = 0; k < sent; ++k) {
      const auto position = MediaTime::fromMap(calls[before + k].request["time"]).numerator();
      const double sentAtMs = static_cast<double>(k) * static_cast<double>(kRoundTrip.count());
      const double askedAtMs =
          std::chrono::duration<double, std::milli>(askedAt[static_cast<std::size_t>(position)] - askedAt.front())
              .count();
      worst = std::max(worst, sentAtMs - askedAtMs);
    }
    const double elapsed = static_cast<double>(kSkims);  // ms
    ratio = static_cast<double>(sent) / (elapsed / static_cast<double>(kRoundTrip.count()));
    maxAgeMs = worst;
    (void)session->close();
    f.executor.runUntilIdle();
  }
  state.counters["calls_per_round_trip_ratio"] = ratio;
  state.counters["max_position_age_ms"] = maxAgeMs;
}
BENCHMARK(BM_Scrubbing)->Unit(benchmark::kMillisecond);

constexpr int kRequests = 10000;
const char* const kRequestText = R"({"contractVersion":1,"method":"capabilities"})";

void BM_TransportToLoopback(benchmark::State& state) {
  async::ManualExecutor executor;
  auto* engine = ui_engine::EngineMessenger::create([&](std::function<void()> job) { executor.post(std::move(job)); });
  {
    testing::LoopbackRuntimePlugin plugin(engine->platformEnd(), executor,
                                          testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH));
    RuntimeTransport transport(engine->appEnd());
    for (auto _ : state) {
      int done = 0;
      for (int i = 0; i < kRequests; ++i) {
        [](const RuntimeTransport& t, int& count) -> async::Task<void> {
          (void)co_await t.invoke("capabilities");
          ++count;
        }(transport, done)
                                                         .detach();
        // One call in flight at a time, as a caller awaiting each reply sends them.
        executor.runUntil([&] { return done == i + 1; }, std::chrono::seconds(10));
      }
      benchmark::DoNotOptimize(done);
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
  }
  engine->shutdown();
  executor.runUntilIdle();
}
BENCHMARK(BM_TransportToLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonAnchor(benchmark::State& state) {
  // The same texts the transport handles: the request and the engine's reply.
  const testing::EngineLibrary engine = testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH);
  const std::string reply = engine.request(0, kRequestText);
  for (auto _ : state) {
    std::size_t size = 0;
    for (int i = 0; i < kRequests; ++i) {
      size += WireMap::parse(kRequestText).dump().size();
      size += WireMap::parse(reply).dump().size();
    }
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_JsonAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace runtime_client_bench
}  // namespace velmor::native_bridge
