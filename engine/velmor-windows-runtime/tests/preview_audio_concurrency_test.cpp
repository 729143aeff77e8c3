/*
 * Tests how mixed preview audio is rendered ahead in windows of frames on a background thread, and
 * when the windows' temporary files are deleted. A test prepares a plan without media, takes the
 * handle from the result, waits for or requests windows, and inspects the queue under the state's
 * lock. BlockGate freezes a render at a chosen block, which makes superseding, releasing and
 * timing out repeatable. A gate has to outlive the handle, because the render calls back into it.
 */
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/preview_fixtures.hpp"
#include <velmor_runtime/prepared_wav.hpp>
#include <velmor_runtime/preview_audio.hpp>

namespace velmor::runtime {
namespace {

namespace fs = std::filesystem;
using playback_contract::ErrorCode;
using playback_contract::PlaybackPlan;
using testing::audio_plan;
using testing::PreviewFolder;
using testing::settle;
using testing::t;

constexpr std::int64_t kTicks = 10'000'000;

// No media and no layers: only the duration counts, so nothing has to be decoded.
PlaybackPlan silent_plan(Time duration) {
  auto plan = audio_plan({}, {});
  plan.duration = duration;
  return plan;
}

std::shared_ptr<MixedAudioWindowsHandle> windows_of(AudioResult<PreparedPreviewAudio> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::get<MixedWindows>(*result).handle;
}

// Copies the frame ranges in queue order, newest first. It takes the state's lock itself, so the
// caller must not be holding it.
std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(const MixedAudioWindowsHandle& handle) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto guard = handle.state().fields.lock();
  for (const auto& w : (*guard)->windows) out.emplace_back(w->start_frame, w->end_frame);
  return out;
}

// Stops the rendering thread once, before its block at `frame`, until opened; counts its blocks after.
struct BlockGate {
  std::uint64_t frame = 0;
  std::atomic<bool> reached{false};
  std::latch open{1};
  std::atomic<int> blocks_after_open{0};

  void install(PreviewAudioOptions& options) {
    options.before_block = [this](std::uint64_t cursor) {
      // The thread that built the gate is let through, because it is also the one that opens the
      // gate later: stopping it here would block the test for good.
      if (std::this_thread::get_id() == caller) return;  // the initial window
      // exchange makes the stop happen once, even if a later render passes the same frame. The
      // early return keeps the stopped block itself out of the count.
      if (cursor == frame && !reached.exchange(true)) {
        reached.notify_all();
        open.wait();
        return;
      }
      if (reached) blocks_after_open.fetch_add(1);
    };
  }
  void wait_reached() const { reached.wait(false); }
  std::thread::id caller = std::this_thread::get_id();
};

TEST(MixedPreviewWindows, ASixtySecondPlanAtTenSecondsReadsAheadToTheEnd) {
  PreviewFolder folder;
  auto handle = windows_of(
      prepare_preview_audio(silent_plan(t(60)), testing::native_registry(), t(10), nullptr, folder.options()));
  EXPECT_EQ(handle->total_frames(), 2'880'000U);
  // 10 s is frame 480,000; the window starts about 2 s earlier, at 7.936 s, which is 93 blocks of
  // 4,096. It is 1,474,560 frames long: 360 blocks, or 30.72 s.
  EXPECT_EQ(handle->initial_window()->start_frame, 380'928U);
  EXPECT_EQ(handle->initial_window()->end_frame, 1'855'488U);
  {
    auto guard = handle->state().fields.lock();
    // The read-ahead may be waiting, rendering or already finished at this moment, so any of the
    // three places is accepted, all read under one lock.
    const auto asked = (*guard)->requested ? (*guard)->requested : (*guard)->rendering;
    const bool done = !(*guard)->windows.empty() && (*guard)->windows.front()->start_frame == 1'560'576U;
    EXPECT_TRUE(done || (asked && asked->start_frame == 1'560'576U));
  }
  settle(*handle);
  // 40 s is frame 1,920,000, past the first window's end at 1,855,488, so only the second can
  // answer. At full length that one would run to 3,035,136; it is cut at the plan's end,
  // 2,880,000.
  ASSERT_TRUE(wait_mixed_preview_window(*handle, 40 * kTicks, nullptr));
  settle(*handle);
  const std::uint64_t generation = handle->generation().load();
  EXPECT_EQ(spans(*handle),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1'560'576, 2'880'000}, {380'928, 1'855'488}}));
  ASSERT_TRUE(wait_mixed_preview_window(*handle, 40 * kTicks, nullptr));
  ASSERT_TRUE(wait_mixed_preview_window(*handle, 100 * kTicks, nullptr));  // past the end: the end
  EXPECT_EQ(handle->generation().load(), generation);                      // nothing more asked
}

TEST(MixedPreviewWindows, TheTwoNewestStayAndADroppedFileGoesUnlessHeld) {
  PreviewFolder folder;
  auto handle = windows_of(
      prepare_preview_audio(silent_plan(t(600)), testing::native_registry(), t(0), nullptr, folder.options()));
  const fs::path initial = handle->initial_window()->path();
  std::vector<fs::path> paths;
  for (std::int64_t seconds : {100, 200, 300}) {
    ASSERT_TRUE(wait_mixed_preview_window(*handle, seconds * kTicks, nullptr));
    settle(*handle);
    auto guard = handle->state().fields.lock();
    paths.push_back((*guard)->windows.front()->path());
  }
  // Each wait also read ahead; the queue holds the two newest, newest first.
  const auto kept = spans(*handle);
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_GT(kept[0].first, kept[1].first);
  // The handle keeps the initial window even after it has left the queue, so three files are
  // expected.
  std::vector<std::string> expected{initial.filename().string()};
  {
    auto guard = handle->state().fields.lock();
    for (const auto& w : (*guard)->windows) expected.push_back(w->path().filename().string());
  }
  std::ranges::sort(expected);
  // A dropped window's file is deleted on the releaser's thread, which a loaded machine can hold up.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       folder.files() != expected && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(folder.files(), expected);  // the playing initial window is held, the rest are gone
  EXPECT_FALSE(fs::exists(paths.front()));
  // Dropping the handle gives up the last holders, and here the files must be gone at once,
  // without polling.
  handle.reset();
  EXPECT_TRUE(folder.files().empty());
}

TEST(MixedPreviewWindows, AFailedWindowAnswersItsErrorUntilAnotherRequest) {
  PreviewFolder folder;
  auto handle = windows_of(
      prepare_preview_audio(silent_plan(t(600)), testing::native_registry(), t(0), nullptr, folder.options()));
  // Lets the read-ahead finish first, so that the rename below can only affect the window asked
  // for at 300 s.
  settle(*handle);
  const fs::path moved = folder.path().string() + "-moved";
  fs::rename(folder.path(), moved);  // new windows cannot be created now
  auto failed = wait_mixed_preview_window(*handle, 300 * kTicks, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::failed);
  const std::uint64_t generation = handle->generation().load();
  auto again = wait_mixed_preview_window(*handle, 300 * kTicks, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, failed.error().message);
  EXPECT_EQ(handle->generation().load(), generation);  // not asked again
  fs::rename(moved, folder.path());
  ASSERT_TRUE(wait_mixed_preview_window(*handle, 200 * kTicks, nullptr));  // another window clears it
  settle(*handle);
  auto guard = handle->state().fields.lock();
  EXPECT_FALSE((*guard)->failure.error);
}

TEST(MixedPreviewWindows, ASupersedingRequestAbandonsTheRenderAndIsServedNext) {
  PreviewFolder folder;
  auto options = folder.options();
  BlockGate gate;
  // Five blocks are rendered, then the sixth, at frame 4,911,104, is held.
  gate.frame = 4'890'624 + 5 * 4'096;
  gate.install(*options);
  auto handle =
      windows_of(prepare_preview_audio(silent_plan(t(600)), testing::native_registry(), t(0), nullptr, options));
  settle(*handle);
  // Requests directly instead of through a wait, so this thread stays free to drive the gate. The
  // state's lock must be held for the call.
  auto ask = [&](std::uint64_t start) {
    auto guard = handle->state().fields.lock();
    request_mixed_window(**guard, handle->state(), handle->generation(), start);
  };
  ask(4'890'624);
  gate.wait_reached();
  ask(2'457'600);
  gate.open.count_down();
  settle(*handle);
  {
    auto guard = handle->state().fields.lock();
    EXPECT_EQ((*guard)->windows.front()->start_frame, 2'457'600U);
    EXPECT_TRUE(std::ranges::none_of((*guard)->windows, [](const auto& w) { return w->start_frame == 4'890'624; }));
  }
  // A window of 1,474,560 frames is 360 blocks of 4,096. The abandoned render's held block is not
  // counted, and one more block from it would make 361.
  EXPECT_EQ(gate.blocks_after_open.load(), 360);  // only the new window's blocks
  EXPECT_EQ(folder.files().size(), 3U);           // the initial window and the two queued
}

TEST(MixedPreviewWindows, ReleasingDuringARenderEndsWithinABlockAndDeletesTheFile) {
  PreviewFolder folder;
  auto options = folder.options();
  BlockGate gate;
  gate.frame = 3'686'400 + 3 * 4'096;
  gate.install(*options);
  auto handle =
      windows_of(prepare_preview_audio(silent_plan(t(600)), testing::native_registry(), t(0), nullptr, options));
  settle(*handle);
  {
    auto guard = handle->state().fields.lock();
    request_mixed_window(**guard, handle->state(), handle->generation(), 3'686'400);
  }
  gate.wait_reached();
  const std::atomic<bool>* stop = &handle->stop_flag();  // the rendering thread keeps it alive
  // Runs on its own thread because the release waits for the render, which is still held at the
  // gate; done here, it would never reach the opening below.
  std::thread release([&] { handle.reset(); });
  while (!stop->load()) std::this_thread::yield();
  // Opened only once the stop flag is set, so the render finds it at its next check and no further
  // block is counted.
  gate.open.count_down();
  release.join();
  EXPECT_EQ(gate.blocks_after_open.load(), 0);
  EXPECT_TRUE(folder.files().empty());
}

TEST(MixedPreviewWindows, AStalledRenderTimesTheWaitOutAfterTenVirtualSeconds) {
  PreviewFolder folder;
  auto options = folder.options();
  auto clock = std::make_shared<gpu::VirtualWaitClock>();
  options->clock = clock;
  BlockGate gate;
  // Frame 4,694,016 is 97.792 s, the first block of the window that serves 100 s, so the render is
  // stopped before producing anything.
  gate.frame = 4'694'016;
  gate.install(*options);
  auto handle =
      windows_of(prepare_preview_audio(silent_plan(t(600)), testing::native_registry(), t(0), nullptr, options));
  settle(*handle);
  std::atomic<bool> done{false};
  AudioResult<void> result;
  const auto started = clock->now();
  std::thread waiter([&] {
    result = wait_mixed_preview_window(*handle, 100 * kTicks, nullptr);
    done = true;
  });
  gate.wait_reached();
  // The wait is measured in virtual time, so ten seconds take at least 500 steps of 20 ms and
  // little real time.
  while (!done) {
    clock->advance(std::chrono::milliseconds(20));
    std::this_thread::yield();
  }
  waiter.join();
  // The render is let go only after the wait has failed, and before the handle is released.
  gate.open.count_down();
  EXPECT_GE(clock->now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Mixed preview window timed out");
  EXPECT_EQ(result.error().code, ErrorCode::unavailable);
  EXPECT_TRUE(result.error().retryable);
}

// Files handed over from several threads at once are all deleted once the releaser is gone, except
// one that another record still holds.
TEST(TemporaryFileReleaser, FilesFromSeveralThreadsAreGoneOnceItIsAndAHeldOneStays) {
  const PreviewFolder folder;
  constexpr int kThreads = 4;
  constexpr int kFiles = 8;
  std::vector<std::vector<std::shared_ptr<const TemporaryFile>>> files(kThreads);
  for (auto& own : files) {
    for (int i = 0; i < kFiles; ++i) {
      auto file = create_prepared_wav("velmor-release-", folder.path());
      ASSERT_TRUE(file) << file.error().message;
      own.push_back(std::move(*file));
    }
  }
  // A second owner of one file; the references in the vectors are moved away below.
  auto held = files[0][0];
  {
    // The inner scope destroys the releaser before the folder is checked: its end is the point by
    // which 31 of the 32 files must be gone.
    TemporaryFileReleaser releaser;
    std::vector<std::thread> threads;
    for (auto& own : files) {
      threads.emplace_back([&releaser, &own] {
        for (auto& file : own) releaser.release(std::move(file));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(folder.files(), std::vector<std::string>{held->path().filename().native()});
  const auto path = held->path();
  held.reset();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace velmor::runtime
