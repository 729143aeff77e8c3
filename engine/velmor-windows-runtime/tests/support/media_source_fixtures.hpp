#pragma once
// The media canvas source over software decoder threads whose requests are logged, with plans
// over ffmpeg-made files, for the source tests, the session tests and the benchmark.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <velmor_runtime/media_canvas_source.hpp>

namespace velmor::runtime::testing {

// Every decode and preroll the decoder threads started, in the order they started; a set `stall`
// holds each decoder before its next read until it is cleared.
struct DecodeLog {
  struct Entry {
    std::uint64_t target = 0;
    DecodeMode mode = DecodeMode::seek;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> entries;
  bool stall = false;
  std::optional<DecodeMode> stall_only;  // none: every decode stalls
  std::atomic<int> stalled{0};           // decoders held now

  void record(std::uint64_t target, DecodeMode mode);
  [[nodiscard]] std::vector<Entry> snapshot();
  [[nodiscard]] std::size_t count_of(std::uint64_t target);
  // While on, decodes wait for it to go off: those of `only`'s mode where given (a decode sent
  // ahead by an earlier command then still runs), else all.
  void set_stall(bool on, std::optional<DecodeMode> only = std::nullopt);
};

// Two software decoder threads per source, logging to `log`.
[[nodiscard]] SourceDecoderFactory logged_software_decoders(std::shared_ptr<DecodeLog> log);

// Polls in 2 ms steps until every reply came, at most 20 s.
class PollingWaiter final : public DecodeWaiter {
 public:
  Sampled<void> await(FrameDecodes& decodes) const override;
};

// A 320×240, 30 fps file of `seconds` seconds with a key frame every second, cached in the build.
[[nodiscard]] const std::filesystem::path& keyframed_movie(int seconds);

// A plan of 1/30 frames over `seconds`, with media "m" at `path`.
[[nodiscard]] PlaybackPlan movie_plan(const std::filesystem::path& path, std::int64_t seconds);

// Ticks of frame `index` at 30 fps as a layer sourced from 0 samples it.
[[nodiscard]] std::uint64_t frame_ticks(std::int64_t index);

}  // namespace velmor::runtime::testing
