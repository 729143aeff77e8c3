/*
 * Runs real software decoder threads over generated movies and records each decode they begin, so
 * tests can check what was requested and in which order. The factory hooks every decoder thread to
 * one shared log, whose stall flag can block them inside that hook. The log's mutex guards its
 * entries and stall settings, and its condition variable signals both new entries and stall
 * changes. The plan and tick helpers describe the same 320x240, 30 fps movies, so expected targets
 * can be worked out from frame numbers.
 */
#include "support/media_source_fixtures.hpp"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "support/decoder_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::testing {

// The entry is logged before the stall is looked at, so a held decode already shows in the
// snapshot and the count. The second notify tells waiters that `stalled` has risen. Waiting
// releases the mutex, so other decoders can still log and `set_stall` can get in.
void DecodeLog::record(std::uint64_t target, DecodeMode mode) {
  std::unique_lock lock(mutex);
  entries.push_back({target, mode});
  changed.notify_all();
  if (!stall || (stall_only && mode != *stall_only)) return;
  stalled.fetch_add(1);
  changed.notify_all();
  // Only `stall` is tested here: changing the mode while the stall stays on does not release a
  // decoder already held.
  changed.wait(lock, [&] { return !stall; });
  stalled.fetch_sub(1);
}

std::vector<DecodeLog::Entry> DecodeLog::snapshot() {
  std::lock_guard lock(mutex);
  return entries;
}

std::size_t DecodeLog::count_of(std::uint64_t target) {
  std::lock_guard lock(mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(entries, [&](const Entry& entry) { return entry.target == target; }));
}

void DecodeLog::set_stall(bool on, std::optional<DecodeMode> only) {
  std::lock_guard lock(mutex);
  stall = on;
  stall_only = on ? only : std::nullopt;
  changed.notify_all();
}

SourceDecoderFactory logged_software_decoders(std::shared_ptr<DecodeLog> log) {
  return [log](const std::filesystem::path& path, const WireSelection&,
               Canvas&) -> Sampled<std::unique_ptr<SourceDecoders>> {
    VideoDecoderOptions options;
    // The hook owns a share of the log, so the log outlives the test's own pointer while a decoder
    // still runs.
    options.hooks.before_decode = [log](std::uint64_t target, DecodeMode mode) { log->record(target, mode); };
    auto first = spawn_video_decoder(software_opener(path), options);
    if (!first) return std::unexpected(std::move(first.error()));
    // Each thread opens its own reader on the file, so the two decoders keep separate read
    // positions.
    auto second = spawn_video_decoder(software_opener(path), options);
    if (!second) return std::unexpected(std::move(second.error()));
    return std::make_unique<SourceDecoders>(SourceDecoders{.decoders = {std::move(*first), std::move(*second)},
                                                           .last_requested_layer = std::nullopt,
                                                           .slots = {},
                                                           .current_slot = 0,
                                                           .decoded_frame_size = std::nullopt});
  };
}

Sampled<void> PollingWaiter::await(FrameDecodes& decodes) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed decode ends the wait at once with its own error; only running past the deadline
    // gives the worker-unavailable error below.
    auto ready = decodes.poll();
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (*ready) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::unexpected(canvas_worker_unavailable_error());
}

const std::filesystem::path& keyframed_movie(int seconds) {
  static std::mutex mutex;
  static std::map<int, std::filesystem::path> made;
  // Held while ffmpeg runs, so two threads asking for the same length do not both make the file.
  // The map never drops entries, so returned references stay valid.
  std::lock_guard lock(mutex);
  if (auto found = made.find(seconds); found != made.end()) return found->second;
  const auto& path = ffmpeg::testing::cached_media_file(
      fmt::format("sources_keyframed_{}s.mp4", seconds), [seconds](const std::filesystem::path& out) {
        ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      fmt::format("testsrc2=size=320x240:rate=30:duration={}", seconds), "-c:v",
                                      "libx264", "-preset", "ultrafast", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p",
                                      out.string()});
      });
  return made.emplace(seconds, path).first->second;
}

PlaybackPlan movie_plan(const std::filesystem::path& path, std::int64_t seconds) {
  PlaybackPlan plan;
  plan.duration = Time{seconds, 1};
  plan.frame_duration = Time{1, 30};
  plan.render_size = {320, 240};
  playback_contract::MediaReference media;
  media.id = "m";
  media.uri = path.string();
  plan.media.push_back(std::move(media));
  return plan;
}

// The added 30 is half the divisor and rounds to nearest: frame 1 gives 20,000,030 / 60 = 333,333
// and frame 2 gives 40,000,030 / 60 = 666,667. Plain truncation would give 666,666 for frame 2.
// Expects an index of 0 or more.
std::uint64_t frame_ticks(std::int64_t index) {
  // index / 30 s in 100 ns ticks, half away from zero
  return static_cast<std::uint64_t>((index * 10'000'000 * 2 + 30) / 60);
}

}  // namespace velmor::runtime::testing
