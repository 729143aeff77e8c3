#pragma once
// The planned drags of a full-app viewport bench run: which frame each pointer move aims at, how
// many moves, at which rate. Five sweeps between the edge margins (forward, backward, and back and
// forth at one, two and four times the base rate), or, paired, a wide drag between 5 % and 95 % of
// the timeline and a local one over a short range. Integer divisions truncate.

#include <cstdint>
#include <vector>

#include <velmor/diagnostics/benches/bench_config.hpp>

namespace velmor::diagnostics::benches {

struct ViewportBenchWorkload {
  std::int64_t scenario = 0;
  std::int64_t inputHz = 0;
  std::int64_t inputCount = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  std::int64_t sweepInputs = 0;
  std::int64_t localSpanFrames = 0;
  bool paired = false;
  double timelineFrames = 0;

  // Throws BenchStateError "Unexpected normal timeline length: <x>" for a timeline too short (or
  // more than 2 frames off the expected length) and "Local benchmark range falls outside the
  // timeline" for a paired local range that does not fit.
  [[nodiscard]] static std::vector<ViewportBenchWorkload> forTimeline(const ViewportBenchConfig& config,
                                                                      double timelineFrames);
  // The frame that input `index` (from 0) aims at.
  [[nodiscard]] std::int64_t idealFrame(std::int64_t index) const;

  friend bool operator==(const ViewportBenchWorkload&, const ViewportBenchWorkload&) = default;
};

// The ticks of `frames` whole frames at `fps`; the clock's failure when they are not exact.
[[nodiscard]] std::int64_t benchFrameTicks(std::int64_t frames, std::int64_t fps);

}  // namespace velmor::diagnostics::benches
