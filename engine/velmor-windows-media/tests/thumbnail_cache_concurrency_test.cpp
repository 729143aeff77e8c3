/*
 * Lets four threads write and read one disk entry and update a shared set of memory entries at the
 * same time. Each writer's payload identifies itself, so a reader can tell a whole entry from a
 * mixture. After the threads are joined and pruning has ended, the memory cache's totals are
 * recomputed and compared.
 */
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include <velmor_media/thumbnail_cache.hpp>

namespace velmor::media {
namespace {

namespace fs = std::filesystem;

// Writers of one key race on the disk; readers only ever see a whole entry of one of them or
// nothing, and the memory cache keeps its byte count right.
TEST(ThumbnailCacheConcurrency, RacingWritersAndReadersOfOneKey) {
  ffmpeg::testing::TempDir root;
  ::setenv("LOCALAPPDATA", root.path().c_str(), 1);
  // Asked for after LOCALAPPDATA is set and before any thread starts, since changing the
  // environment is not safe while other threads read it.
  const fs::path directory = *thumbnail_cache_directory();
  ThumbnailMemoryCache cache;
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread t writes 100 + t bytes of value t. Thread 2, say, writes 102 bytes of 2, so the
        // first byte tells a reader the length to expect.
        ThumbnailResult picture{
            .actual_time = *reduced_media_rational(1, 2),
            .requested_time = *reduced_media_rational(1, 2),
            .width = 2,
            .height = 2,
            .format = ThumbnailFormat::png,
            .data = std::vector<std::uint8_t>(100 + static_cast<std::size_t>(t), static_cast<std::uint8_t>(t))};
        write_thumbnail_cache_entry(cache, "shared", picture);
        // A miss is allowed here; only an entry whose length and content disagree counts as torn.
        if (auto read = read_thumbnail_cache_entry(directory, "shared")) {
          const std::uint8_t fill = read->payload.front();
          if (read->payload.size() != 100U + fill) torn.fetch_add(1);
        }
        (void)lookup_thumbnail_memory_cache(cache, fmt::format("k{}", i));
        // All threads use the same 40 keys, so most updates replace an entry, whose old size must
        // leave the total.
        ThumbnailCacheEntry small;
        small.data = {1, 2, 3};
        update_thumbnail_memory_cache(cache, fmt::format("k{}", i), small);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  while (thumbnail_pruning_running()) std::this_thread::yield();
  EXPECT_EQ(torn.load(), 0);
  const auto state = cache.state().lock();
  std::uint64_t bytes = 0;
  for (const auto& [key, entry] : (*state)->entries) bytes += key.size() + entry.data.size();
  EXPECT_EQ((*state)->total_bytes, bytes);
  EXPECT_EQ((*state)->write_counter, static_cast<std::uint64_t>(kThreads * kRounds));
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace velmor::media
