#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "rope_fixture.hpp"

namespace velmor::timeline {
namespace {

using namespace rope_test;

// A frozen state is immutable: readers on other threads, each with its own editor, share its
// pages and locator pages while the writer keeps building on it.
TEST(RopeConcurrency, ReadersShareAFrozenStateWhileAWriterBuildsOnIt) {
  RopeEditor first(RopeState::empty(), 8);
  const std::vector<std::int64_t> durations(2000, 3);
  const RopeRoot root = rope(first, durations);
  first.attachRoot(root, kStoryline);
  const RopeState state = first.freeze();

  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      RopeEditor reader(state, 32);
      for (std::int32_t i = t; i < 2000; i += 4) {
        if (reader.locate(member(i)).position != 3 * i) ++mismatches;
        if (reader.resolveTime(root, 3 * i + 1).handle != member(i)) ++mismatches;
      }
    });
  }
  RopeEditor writer(state, 8);
  RopeRoot edited = root;
  for (std::int64_t i = 0; i < 200; ++i) edited = writer.updateDuration(edited, i * 10, 7);
  writer.attachRoot(edited, kStoryline);
  const RopeState next = writer.freeze();
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(RopeEditor(next, 32).locate(member(11)).position, 3 * 11 + 2 * 4);  // members 0 and 10 grew by 4
}

}  // namespace
}  // namespace velmor::timeline
