#pragma once
// Frame timings sampled into the file that `VELMOR_FRAME_TIMINGS` names: every 2 s while frames
// are drawn, one JSON line {"at", "columns", "dropped", "frames"} with a [vsyncUs, buildUs,
// rasterUs, totalUs] sample per frame; nothing while nothing is drawn. At most 2,048 samples wait;
// frames beyond them are only counted in "dropped". The file is made when missing, its folder
// never: a line that cannot be written is lost and sampling goes on. Lines are appended on a
// worker thread, one at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <velmor/diagnostics/diagnostic_store.hpp>
#include <velmor/diagnostics/frame_timings_hub.hpp>
#include <velmor_async/executor.hpp>

namespace velmor::diagnostics {

class FrameTimingSampler {
 public:
  static constexpr std::size_t maxSamples = 2048;
  static constexpr std::chrono::seconds interval{2};

  // Starts listening and ticking; both stop with the sampler.
  FrameTimingSampler(async::Executor& executor, FrameTimingsHub& frames, std::filesystem::path file,
                     WallClock clock = systemWallClock());
  ~FrameTimingSampler();
  FrameTimingSampler(const FrameTimingSampler&) = delete;
  FrameTimingSampler& operator=(const FrameTimingSampler&) = delete;

  // Lines whose append finished (written or lost).
  [[nodiscard]] std::int64_t linesFinished() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts the process's sampler when `VELMOR_FRAME_TIMINGS` names a file; it lives until the end of
// the process.
void recordFrameTimingsFromEnvironment(async::Executor& executor, FrameTimingsHub& frames);

}  // namespace velmor::diagnostics
