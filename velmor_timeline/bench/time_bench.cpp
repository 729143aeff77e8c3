// RationalTime arithmetic against plain int64 tick arithmetic (the anchor). Each iteration runs
// over 1024 prepared operand pairs so that nothing folds to a constant.

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_timeline/model/time.hpp>

namespace time_bench {
namespace {

using velmor::timeline::RationalTime;
using velmor::timeline::TimelineClock;

constexpr std::size_t kCount = 1024;

// Keeps both fields of a result in registers, as the int64 anchor keeps its one value.
void keep(const RationalTime& t) {
  benchmark::DoNotOptimize(t.numerator());
  benchmark::DoNotOptimize(t.denominator());
}

std::vector<std::int64_t> numerators(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> out(kCount);
  for (auto& n : out) n = static_cast<std::int64_t>(rng() % 100'000'000) - 50'000'000;
  return out;
}

// Times over one of the given denominators each.
std::vector<RationalTime> times(std::uint64_t seed, std::vector<std::int64_t> denominators) {
  std::mt19937_64 rng(seed);
  std::vector<RationalTime> out;
  for (const std::int64_t n : numerators(seed)) out.emplace_back(n, denominators[rng() % denominators.size()]);
  return out;
}

void Int64Add(benchmark::State& state) {
  const auto a = numerators(1), b = numerators(2);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(a[i] + b[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(Int64Add);

void Int64Compare(benchmark::State& state) {
  const auto a = numerators(1), b = numerators(2);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(a[i] < b[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(Int64Compare);

void RationalAdd(benchmark::State& state, std::vector<std::int64_t> left, std::vector<std::int64_t> right) {
  const auto a = times(1, std::move(left)), b = times(2, std::move(right));
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) keep(a[i] + b[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
// Whole seconds: the equal-denominator path without a gcd.
BENCHMARK_CAPTURE(RationalAdd, integers, {1}, {1});
// Tick values over the clock rate: equal denominators, reduced by one gcd.
BENCHMARK_CAPTURE(RationalAdd, sameDenominator, {TimelineClock::ticksPerSecond}, {TimelineClock::ticksPerSecond});
// Frame times of two rates: cross products and a gcd.
BENCHMARK_CAPTURE(RationalAdd, mixedFrameRates, {24, 30000}, {25, 30});

void RationalCompare(benchmark::State& state, std::vector<std::int64_t> left, std::vector<std::int64_t> right) {
  const auto a = times(1, std::move(left)), b = times(2, std::move(right));
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(a[i] < b[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK_CAPTURE(RationalCompare, sameDenominator, {1}, {1});
BENCHMARK_CAPTURE(RationalCompare, mixedFrameRates, {24, 30000}, {25, 30});

void ToTicks(benchmark::State& state) {
  const auto a = times(1, {24, 25, 30, 30000, 48000});
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(TimelineClock::toTicks(a[i]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(ToTicks);

}  // namespace
}  // namespace time_bench
