/*
 * Sets the cost of two provider paths beside bare standard-library baselines: updating a notifier
 * watched by many selecting listeners beside plain std::function calls, and reading a cached value
 * beside a hash map lookup. Each case does its setup before the timed loop.
 */
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmor_providers/providers.hpp"
#include <velmor_async/manual_executor.hpp>

namespace velmor::providers {
namespace providers_bench {
namespace {

class VectorNotifier : public Notifier<std::vector<int>> {
 public:
  std::vector<int> build(Ref&) override { return std::vector<int>(1000, 0); }
  void set(std::vector<int> v) { setState(std::move(v)); }
};

// 1,000 listeners, each on its own element; an update changes 10 of them.
void BM_SelectionsUpdate(benchmark::State& state) {
  async::ManualExecutor executor;
  // Declared before the container because entries keep a raw pointer to their provider, so it must
  // outlive them.
  NotifierProvider<VectorNotifier> values("values");
  ProviderContainer container(executor);
  // A Subscription closes when destroyed, so the vector keeps the listeners registered while the
  // loop runs.
  std::vector<Subscription> subscriptions;
  long sink = 0;
  for (int i = 0; i < 1000; ++i) {
    subscriptions.push_back(container.listenSelect(
        values, [i](const std::vector<int>& v) { return v[i]; }, [&sink](const int& x) { sink += x; }));
  }
  auto next = container.read(values);
  int round = 0;
  for (auto _ : state) {
    ++round;
    // The offsets k * 101 differ modulo 1000, so ten distinct elements change: round 1 writes 97,
    // 198, up to 905, then 6. The growing round makes each write a new value, which the listener's
    // equality check lets through.
    for (int k = 0; k < 10; ++k) next[(round * 97 + k * 101) % 1000] = round;
    container.notifier(values).set(next);
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_SelectionsUpdate);

void BM_SelectionsAnchorFunctionCalls(benchmark::State& state) {
  std::vector<std::function<void(int)>> calls;
  long sink = 0;
  for (int i = 0; i < 1000; ++i) calls.emplace_back([&sink, i](int x) { sink += x + i; });
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (auto& call : calls) call(round);
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_SelectionsAnchorFunctionCalls);

void BM_KeptAliveRead(benchmark::State& state) {
  async::ManualExecutor executor;
  Provider<int> value("value", [](Ref&) { return 42; });
  ProviderContainer container(executor);
  (void)container.read(value);
  // The read above already built the entry, so the loop does not time the first build.
  for (auto _ : state) benchmark::DoNotOptimize(container.read(value));
}
BENCHMARK(BM_KeptAliveRead);

void BM_KeptAliveReadAnchorMapLookup(benchmark::State& state) {
  std::unordered_map<const void*, std::shared_ptr<int>> map;
  int key = 0;
  map.emplace(&key, std::make_shared<int>(42));
  for (auto _ : state) benchmark::DoNotOptimize(*map.find(&key)->second);
}
BENCHMARK(BM_KeptAliveReadAnchorMapLookup);

}  // namespace
}  // namespace providers_bench
}  // namespace velmor::providers
