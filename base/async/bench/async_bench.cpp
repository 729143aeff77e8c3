// Costs of the runtime's common paths, against an anchor (a call through std::function).

#include <functional>

#include <benchmark/benchmark.h>

#include <velmor_async/context.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace velmor::async {
namespace async_bench {
namespace {

void BM_AnchorStdFunctionCall(benchmark::State& state) {
  int counter = 0;
  std::function<void()> call = [&counter] { ++counter; };
  for (auto _ : state) {
    call();
    benchmark::DoNotOptimize(counter);
  }
}
BENCHMARK(BM_AnchorStdFunctionCall);

// One await of a completed future inside a running task: no suspension, no allocation.
void BM_AwaitCompletedFuture(benchmark::State& state) {
  ManualExecutor executor;
  const SharedFuture<int> ready = SharedFuture<int>::ready(1);
  long sum = 0;
  auto body = [&]() -> Task<> {
    for (auto _ : state) {
      sum += co_await ready;
      benchmark::DoNotOptimize(sum);
    }
  };
  Task<> task = body();
}
BENCHMARK(BM_AwaitCompletedFuture);

// Starting a task that completes at once, and awaiting it: one frame allocation.
void BM_StartAndAwaitReadyTask(benchmark::State& state) {
  ManualExecutor executor;
  auto leaf = [](int v) -> Task<int> { co_return v; };
  long sum = 0;
  for (auto _ : state) {
    auto outer = [&]() -> Task<> { sum += co_await leaf(1); };
    Task<> task = outer();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_StartAndAwaitReadyTask);

// A full suspend and resume: a task waits on a completer that is then completed.
void BM_SuspendAndResumeThroughCompleter(benchmark::State& state) {
  ManualExecutor executor;
  long sum = 0;
  for (auto _ : state) {
    Completer<int> completer;
    auto waiter = [&]() -> Task<> { sum += co_await completer.future(); };
    Task<> task = waiter();
    completer.complete(1);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SuspendAndResumeThroughCompleter);

void BM_PostAndRunJob(benchmark::State& state) {
  ManualExecutor executor;
  long ran = 0;
  for (auto _ : state) {
    executor.post([&ran] { ++ran; });
    executor.runUntilIdle();
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_PostAndRunJob);

void BM_ContextFindAmongFourKeys(benchmark::State& state) {
  const ContextKey<int> a, b, c, d;
  const Context context = Context().with(a, 1).with(b, 2).with(c, 3).with(d, 4);
  for (auto _ : state) benchmark::DoNotOptimize(context.find(a));
}
BENCHMARK(BM_ContextFindAmongFourKeys);

}  // namespace
}  // namespace async_bench
}  // namespace velmor::async
