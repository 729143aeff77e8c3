/*
 * Checks a persistent, height-balanced tree of sync intervals whose nodes cache their height,
 * smallest start and largest end. Edits return a new root and leave the old one as it was, so
 * tests keep both and compare them. Two helpers carry most checks: one flattens a tree into key
 * order, the other recomputes the caches bottom up and compares them with the stored ones. Fixed
 * small trees come first, then a long ascending run, then random edits mirrored in an ordered map.
 */
#include <velmor_timeline/engine/sync_interval.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::timeline {
namespace {

// The handle's second part is fixed at 1, so two entries with the same start differ by slot alone.
SyncIntervalEntry entry(std::int32_t slot, std::int64_t start, std::int64_t end) {
  return SyncIntervalEntry(ElementHandle(slot, 1), start, end);
}

void collect(const SyncIntervalTree& tree, std::vector<SyncIntervalEntry>& out) {
  if (!tree) return;
  collect(tree->left(), out);
  out.push_back(tree->entry());
  collect(tree->right(), out);
}

std::vector<SyncIntervalEntry> inOrder(const SyncIntervalTree& tree) {
  std::vector<SyncIntervalEntry> out;
  collect(tree, out);
  return out;
}

// The defaults describe an empty subtree: the largest start and the smallest end lose against any
// real entry in min and max, so a missing child needs no special case.
struct Subtree {
  std::int64_t height = 0;
  std::int64_t minStart = std::numeric_limits<std::int64_t>::max();
  std::int64_t maxEnd = std::numeric_limits<std::int64_t>::min();
};

// Recomputes every cache from scratch and checks it, the AVL balance and the key order.
Subtree verify(const SyncIntervalTree& tree) {
  if (!tree) return {};
  const Subtree left = verify(tree->left());
  const Subtree right = verify(tree->right());
  Subtree self{1 + std::max(left.height, right.height),
               std::min({left.minStart, right.minStart, tree->entry().start()}),
               std::max({left.maxEnd, right.maxEnd, tree->entry().end()})};
  // These are EXPECT checks because a fatal ASSERT needs a function returning void, and the
  // recursion needs the result.
  EXPECT_EQ(tree->height(), self.height);
  EXPECT_LE(std::abs(left.height - right.height), 1) << "unbalanced at start " << tree->entry().start();
  EXPECT_EQ(tree->minStart(), self.minStart);
  EXPECT_EQ(tree->maxEnd(), self.maxEnd);
  // This compares direct children; order across deeper levels is covered where a test compares the
  // flattened list.
  if (tree->left()) {
    EXPECT_LT(detail::compareSyncEntries(tree->left()->entry(), tree->entry()), 0);
  }
  if (tree->right()) {
    EXPECT_GT(detail::compareSyncEntries(tree->right()->entry(), tree->entry()), 0);
  }
  // Returns the recomputed numbers, not the cached ones, so a wrong cache in a child does not
  // spread into its parent's expected values.
  return self;
}

TEST(SyncIntervalTree, BuildFromSortedEntriesIsBalanced) {
  EXPECT_FALSE(SyncIntervalNode::build({}));
  const std::vector one{entry(0, 5, 9)};
  const SyncIntervalTree single = SyncIntervalNode::build(one);
  EXPECT_EQ(single->height(), 1);
  EXPECT_EQ(single->minStart(), 5);
  EXPECT_EQ(single->maxEnd(), 9);

  std::vector<SyncIntervalEntry> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(entry(i, i * 10, i * 10 + 5));
  // Seven entries exactly fill three levels, so the middle one, seven[3], must be the root with
  // three entries on either side.
  const SyncIntervalTree perfect = SyncIntervalNode::build(seven);
  EXPECT_EQ(perfect->height(), 3);
  EXPECT_EQ(perfect->entry(), seven[3]);
  EXPECT_EQ(perfect->left()->height(), 2);
  EXPECT_EQ(perfect->right()->height(), 2);
  EXPECT_EQ(inOrder(perfect), seven);
  verify(perfect);
}

// The starts are equal, so the handle alone decides: (1, 2), (1, 3), (2, 1), the reverse of the
// insertion order.
TEST(SyncIntervalTree, KeyIsStartThenPackedHandle) {
  SyncIntervalTree tree;
  tree = SyncIntervalNode::insert(tree, SyncIntervalEntry(ElementHandle(2, 1), 10, 20));
  tree = SyncIntervalNode::insert(tree, SyncIntervalEntry(ElementHandle(1, 3), 10, 30));
  tree = SyncIntervalNode::insert(tree, SyncIntervalEntry(ElementHandle(1, 2), 10, 15));
  const auto entries = inOrder(tree);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].element(), ElementHandle(1, 2));
  EXPECT_EQ(entries[1].element(), ElementHandle(1, 3));
  EXPECT_EQ(entries[2].element(), ElementHandle(2, 1));

  // An equal key replaces the entry: the size stays and maxEnd follows the new end.
  const SyncIntervalTree longer = SyncIntervalNode::insert(tree, SyncIntervalEntry(ElementHandle(2, 1), 10, 90));
  EXPECT_EQ(inOrder(longer).size(), 3u);
  EXPECT_EQ(longer->maxEnd(), 90);
  EXPECT_EQ(tree->maxEnd(), 30);  // the old version is untouched
  // Removal finds the entry by key even when its end is stale.
  EXPECT_EQ(inOrder(SyncIntervalNode::remove(longer, SyncIntervalEntry(ElementHandle(2, 1), 10, 0))).size(), 2u);
}

TEST(SyncIntervalTree, RemoveKeepsIdentityWhenNothingMatches) {
  const SyncIntervalTree only = SyncIntervalNode::leaf(entry(0, 0, 10));
  EXPECT_FALSE(SyncIntervalNode::remove(only, entry(0, 0, 10)));
  // A miss, by slot here and by start below, must return the very same node, so a caller can
  // detect "nothing changed" by comparing pointers.
  EXPECT_EQ(SyncIntervalNode::remove(only, entry(1, 0, 10)).get(), only.get());
  EXPECT_EQ(SyncIntervalNode::remove(only, entry(0, 1, 10)).get(), only.get());

  std::vector<SyncIntervalEntry> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(entry(i, i * 10, i * 10 + 5));
  seven[1] = entry(1, 10, 1000);  // the only interval reaching far right
  const SyncIntervalTree tree = SyncIntervalNode::build(seven);
  // Start 35 lies between 30 and 40, so the search runs down to an empty child before it gives up,
  // and still no node may be copied.
  EXPECT_EQ(SyncIntervalNode::remove(tree, entry(9, 35, 0)).get(), tree.get());
  EXPECT_EQ(tree->maxEnd(), 1000);

  // The root has two children: its in-order successor takes its place.
  const SyncIntervalTree withoutRoot = SyncIntervalNode::remove(tree, seven[3]);
  EXPECT_EQ(withoutRoot->entry(), seven[4]);
  verify(withoutRoot);
  const SyncIntervalTree withoutFar = SyncIntervalNode::remove(withoutRoot, seven[1]);
  // With the 1000 gone, the largest end is that of the last entry, 60 + 5 = 65; a stale cache on
  // the path would still say 1000.
  EXPECT_EQ(withoutFar->maxEnd(), 65);
  EXPECT_EQ(withoutFar->minStart(), 0);
  verify(withoutFar);
}

TEST(SyncIntervalTree, AscendingInsertsRotateIntoBalance) {
  SyncIntervalTree tree;
  for (int i = 0; i < 1000; ++i) {
    tree = SyncIntervalNode::insert(tree, entry(i, i, i + 1));
    if (i == 2) {
      EXPECT_EQ(tree->entry().start(), 1);  // the first rotation
    }
  }
  // Nine levels hold at most 511 entries, so 1000 need at least ten; the check leaves one level of
  // slack.
  EXPECT_LE(tree->height(), 11);  // 1.44 log2(1000) bounds an AVL tree
  verify(tree);
  for (int i = 999; i >= 0; i -= 2) tree = SyncIntervalNode::remove(tree, entry(i, i, 0));
  EXPECT_EQ(inOrder(tree).size(), 500u);
  verify(tree);
}

// Random edits against a brute-force ordered map; every version stays as it was when made.
TEST(SyncIntervalTree, RandomEditsMatchBruteForce) {
  std::mt19937_64 rng(1114);
  using Key = std::pair<std::int64_t, std::int64_t>;  // (start, packed handle)
  std::map<Key, SyncIntervalEntry> model;
  SyncIntervalTree tree;
  std::vector<std::pair<SyncIntervalTree, std::vector<SyncIntervalEntry>>> versions;
  for (int step = 0; step < 4000; ++step) {
    const auto slot = static_cast<std::int32_t>(rng() % 64);
    const auto start = static_cast<std::int64_t>(rng() % 200) - 100;
    // The length is 0 to 499, so empty intervals occur as well.
    const SyncIntervalEntry e(ElementHandle(slot, 1), start, start + static_cast<std::int64_t>(rng() % 500));
    const Key key{start, e.element().packedKey()};
    if (rng() % 3 == 0) {
      const SyncIntervalTree before = tree;
      tree = SyncIntervalNode::remove(tree, e);
      if (model.erase(key) == 0) {
        ASSERT_EQ(tree.get(), before.get());
      }
    } else {
      tree = SyncIntervalNode::insert(tree, e);
      // Overwrites the value of an equal key, as the tree's insert does; a plain map insert would
      // keep the old end.
      model.insert_or_assign(key, e);
    }
    std::vector<SyncIntervalEntry> expected;
    for (const auto& [k, v] : model) expected.push_back(v);
    ASSERT_EQ(inOrder(tree), expected) << "step " << step;
    if (step % 97 == 0) {
      verify(tree);
      versions.emplace_back(tree, expected);
    }
    // Failures inside verify do not stop the test, so it ends here instead of repeating them for
    // thousands of steps.
    if (::testing::Test::HasFailure()) return;
  }
  for (const auto& [version, entries] : versions) {
    EXPECT_EQ(inOrder(version), entries);
    verify(version);
  }
}

}  // namespace
}  // namespace velmor::timeline
