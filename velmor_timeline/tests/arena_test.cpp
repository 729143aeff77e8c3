/*
 * Exercises an arena of string records held in pages of 128 slots. An arena is built once from a
 * list and stays as it is; an editor opened on it takes writes and allocations, copies the pages
 * they touch, and freeze turns the result into a new arena that shares the untouched pages.
 * Handles pair a slot with a generation, and one that matches no filled slot is refused with
 * StateFailure. Freezing ends the editor's writing phase, so edits have to come before it.
 */
#include <velmor_timeline/engine/arena.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::timeline {
namespace {

using Arena = BasicElementArena<std::string>;
using Editor = BasicElementArenaEditor<std::string>;
using Reader = BasicElementArenaReader<std::string>;

// Record i is "r" followed by i and lands in slot i, so the text expected from a read follows from
// the slot number.
std::vector<std::string> names(std::int64_t n) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

// Generation 1 is what fromRecords and a first allocation give a slot, so the default names a live
// handle.
ElementHandle h(std::int32_t slot, std::int32_t generation = 1) { return ElementHandle(slot, generation); }

// FAIL() returns from this helper only, so the calling test goes on to its next handle. Any other
// exception type escapes and fails the test.
void expectStale(const std::function<void()>& read, ElementHandle handle) {
  try {
    read();
    FAIL() << "read " << handle.toString();
  } catch (const StateFailure& failure) {
    EXPECT_EQ(failure.message(), "stale element handle " + handle.toString());
  }
}

TEST(ArenaTest, FromRecordsPagesBySize) {
  struct Case {
    std::int64_t records;
    std::int64_t pages;
  };
  // 128 records exactly fill one page and the 129th opens a second, which covers empty, full and
  // one over.
  for (const Case c : {Case{0, 0}, Case{128, 1}, Case{129, 2}}) {
    const Arena arena = Arena::fromRecords(names(c.records));
    EXPECT_EQ(arena.slotCount(), c.records);
    std::int64_t pages = 0;
    arena.pages().forEach([&](std::int64_t, const auto&) { ++pages; });
    EXPECT_EQ(pages, c.pages) << c.records;
  }
  const Arena arena = Arena::fromRecords(names(129));
  EXPECT_EQ(arena.read(h(128)), "r128");
  // Slot 128 is index 0 of page 1. The rest of that page is unfilled, marked by generation 0 and
  // an empty record.
  const auto* second = arena.page(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->generations()[0], 1);
  EXPECT_EQ(second->generations()[1], 0);
  EXPECT_FALSE(second->records()[1]);
}

TEST(ArenaTest, StaleHandlesAreRefusedEverywhere) {
  const Arena arena = Arena::fromRecords(names(129));
  Editor editor(arena);
  Reader reader(arena);
  // Four ways to miss: a wrong generation on a filled slot, an unfilled index in the existing page
  // 1, a slot whose page (1000 / 128 = 7) does not exist, and a negative slot.
  for (const ElementHandle stale : {h(3, 2), h(129), h(1000), h(-1)}) {
    expectStale([&] { (void)arena.read(stale); }, stale);
    expectStale([&] { (void)reader.read(stale); }, stale);
    expectStale([&] { (void)editor.read(stale); }, stale);
    expectStale([&] { editor.write(stale, "x"); }, stale);
  }
  // A refused write must leave no trace, so the handle has to be checked before a page is copied
  // or a change recorded.
  EXPECT_EQ(editor.dirtyPageCount(), 0);
  EXPECT_TRUE(editor.changedHandles().empty());
  for (std::int32_t s = 0; s < 129; ++s) EXPECT_EQ(reader.read(h(s)), "r" + std::to_string(s));
}

TEST(ArenaTest, EditorSeesItsWritesAndTheBaseDoesNot) {
  const Arena base = Arena::fromRecords(names(3));
  Editor editor(base);
  editor.write(h(1), "new").write(h(1), "newer").write(h(0), "zero");
  const auto [self, fresh] = editor.allocate("added");
  EXPECT_EQ(&self, &editor);
  EXPECT_EQ(fresh, h(3));
  EXPECT_EQ(editor.read(h(1)), "newer");
  EXPECT_EQ(editor.read(fresh), "added");
  EXPECT_EQ(base.read(h(1)), "r1");
  expectStale([&] { (void)base.read(fresh); }, fresh);
  // Handles are listed in order of first change: slot 1 was written twice but appears once, ahead
  // of slot 0.
  EXPECT_EQ(editor.changedHandles(),
            (std::vector<std::int64_t>{h(1).packedKey(), h(0).packedKey(), fresh.packedKey()}));
  EXPECT_EQ(editor.dirtyPageCount(), 1);

  const Arena frozen = editor.freeze();
  EXPECT_EQ(frozen.slotCount(), 4);
  EXPECT_EQ(frozen.read(h(1)), "newer");
  EXPECT_EQ(frozen.read(fresh), "added");
  EXPECT_EQ(base.read(h(1)), "r1");

  // The frozen pages own the editor's buffers now: the editor only reads.
  EXPECT_EQ(editor.read(h(1)), "newer");
  EXPECT_THROW(editor.write(h(1), "late"), StateFailure);
  EXPECT_THROW((void)editor.allocate("late"), StateFailure);
  EXPECT_THROW((void)editor.freeze(), StateFailure);
  EXPECT_EQ(frozen.read(h(1)), "newer");
}

TEST(ArenaTest, ManyWritesToOnePageCopyItOnce) {
  Editor editor(Arena::fromRecords(names(300)));
  for (int round = 0; round < 5; ++round) {
    // Slots 128 to 255 are exactly page 1, so 640 writes make one dirty page and 128 changed
    // handles.
    for (std::int32_t s = 128; s < 256; ++s) editor.write(h(s), "w" + std::to_string(round));
  }
  EXPECT_EQ(editor.dirtyPageCount(), 1);
  EXPECT_EQ(editor.changedHandles().size(), 128u);
  const Arena frozen = editor.freeze();
  EXPECT_EQ(frozen.read(h(200)), "w4");
  EXPECT_EQ(frozen.page(0), editor.base().page(0));  // untouched pages are shared
  EXPECT_NE(frozen.page(1), editor.base().page(1));
}

TEST(ArenaTest, AllocationOnAFreshPageAndGenerations) {
  Editor editor(Arena::fromRecords(names(128)));
  // The 128 records leave page 0 full, so this allocation needs a new page, which counts as dirty
  // although the base has none to copy.
  const auto [unused, first] = editor.allocate("a");
  EXPECT_EQ(first, h(128, 1));
  EXPECT_EQ(editor.dirtyPageCount(), 1);
  const Arena frozen = editor.freeze();
  ASSERT_NE(frozen.page(1), nullptr);
  EXPECT_EQ(frozen.read(first), "a");

  // A dropped editor's slot is handed out again with the same generation on the same base.
  Editor again(Arena::fromRecords(names(128)));
  EXPECT_EQ(again.allocate("b").second, h(128, 1));
}

TEST(ArenaTest, FreezeWithoutWritesKeepsTheIdenticalPageMap) {
  const Arena base = Arena::fromRecords(names(10));
  Editor editor(base);
  const Arena frozen = editor.freeze();
  EXPECT_TRUE(frozen.pages().isIdenticalTo(base.pages()));
  EXPECT_EQ(frozen.slotCount(), 10);
}

TEST(ArenaTest, ProjectionReadsEitherSource) {
  const Arena base = Arena::fromRecords(names(2));
  Editor editor(base);
  editor.write(h(0), "edited");
  // The same call takes an arena or an editor, and through the editor it must show the write that
  // is not frozen yet.
  EXPECT_EQ(detail::readProjectionArena(base, h(0)), "r0");
  EXPECT_EQ(detail::readProjectionArena(editor, h(0)), "edited");
}

}  // namespace
}  // namespace velmor::timeline
