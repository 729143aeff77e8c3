/*
 * Turns a bench configuration and a timeline length into the scenarios to replay, and tells for
 * each input index which frame that input should aim at. forTimeline checks the length first, then
 * derives either two paired scenarios or five edge-to-edge sweeps. idealFrame computes from the
 * stored values alone, so the same index gives the same frame in whatever order it is asked.
 */
#include <velmor/diagnostics/benches/viewport_bench_workload.hpp>

#include <cmath>

#include <fmt/format.h>

#include <velmor_timeline/model/rational_time.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::diagnostics::benches {

namespace {

// The % operator keeps the sign of the dividend, so a negative remainder is shifted up: -1 modulo
// 8 gives 7.
std::int64_t positiveModulo(std::int64_t value, std::int64_t modulus) {
  const std::int64_t rest = value % modulus;
  return rest < 0 ? rest + modulus : rest;
}

void checkLength(const ViewportBenchConfig& config, double x) {
  // With a margin of 10 the shortest accepted length is 22, which leaves the sweep frames 10 to
  // 11. Non-finite lengths must stop here, before std::llround sees them.
  const bool tooShort = !std::isfinite(x) || x < 2.0 * static_cast<double>(config.edgeMarginFrames) + 2.0;
  const bool unexpected = config.expectedFrames && std::abs(x - *config.expectedFrames) > 2.0;
  if (tooShort || unexpected) throw BenchStateError(fmt::format("Unexpected normal timeline length: {}", x));
}

}  // namespace

std::int64_t benchFrameTicks(std::int64_t frames, std::int64_t fps) {
  return timeline::TimelineClock::toTicks(timeline::RationalTime(frames, fps));
}

std::vector<ViewportBenchWorkload> ViewportBenchWorkload::forTimeline(const ViewportBenchConfig& config,
                                                                      double timelineFrames) {
  const double x = timelineFrames;
  checkLength(config, x);
  const std::int64_t localStart = config.localStartFrame.value_or(std::llround(0.28 * x));
  // localStart + localSpanFrames is the highest frame that the local back-and-forth reaches, so it
  // has to lie below the length.
  if (config.paired && (localStart < 18 || static_cast<double>(localStart + config.localSpanFrames) >= x)) {
    throw BenchStateError("Local benchmark range falls outside the timeline");
  }
  const std::int64_t n = config.inputCount;
  const std::int64_t s = n / 3;
  const std::int64_t r = config.inputHz;
  auto make = [&](std::int64_t scenario, std::int64_t hz, std::int64_t count, std::int64_t start, std::int64_t end) {
    return ViewportBenchWorkload{scenario, hz, count, start, end, s, config.localSpanFrames, config.paired, x};
  };
  if (config.paired) {
    const std::int64_t wideStart = std::llround(0.05 * x);
    const std::int64_t wideEnd = std::llround(0.95 * x);
    return {make(0, r, n, wideStart, wideEnd), make(1, r, n, localStart, wideEnd)};
  }
  const std::int64_t start = config.edgeMarginFrames;
  const std::int64_t end = std::llround(x) - config.edgeMarginFrames - 1;
  // Scenarios 2 to 4 scale rate and count together, so each lasts n / r seconds.
  return {make(0, r, s, start, end), make(1, 2 * r, s, start, end), make(2, r, n, start, end),
          make(3, 2 * r, 2 * n, start, end), make(4, 4 * r, 4 * n, start, end)};
}

std::int64_t ViewportBenchWorkload::idealFrame(std::int64_t index) const {
  if (paired && scenario == 1) {
    const std::int64_t span = localSpanFrames;
    // A triangle wave: with a span of 100, index 130 lies on the way back and gives startFrame +
    // 70.
    const std::int64_t p = positiveModulo(index, 2 * span);
    return p <= span ? startFrame + p : startFrame + 2 * span - p;
  }
  if (paired) {
    const std::int64_t half = inputCount / 2;
    const std::int64_t a = positiveModulo(index, inputCount);
    // The mirror repeats the turning point: with 900 inputs, indices 449 and 450 both give 449,
    // the 95 % position.
    const std::int64_t t = a < half ? a : inputCount - a - 1;
    return std::llround(timelineFrames * (static_cast<double>(t) * 0.9 / static_cast<double>(half - 1) + 0.05));
  }
  const std::int64_t d = sweepInputs - 1;
  const std::int64_t e = 2 * d;
  std::int64_t step = 0;
  if (scenario == 0) {
    step = index;
  } else if (scenario == 1) {
    step = d - index;
  } else {
    const std::int64_t q = positiveModulo(index, e);
    // Here the ends are not repeated: with 300 sweep inputs, q = 299 gives step 299 and q = 300
    // gives 298.
    step = q < sweepInputs ? q : e - q;
  }
  // Adding d / 2 rounds to the nearest frame: start 10, end 20, d = 4 and step 1 give 52 / 4 = 13.
  return (startFrame * d + (endFrame - startFrame) * step + d / 2) / d;
}

}  // namespace velmor::diagnostics::benches
