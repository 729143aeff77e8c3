/*
 * Checks an immutable sequence of flags, stored as a balanced tree of runs, that counts the true
 * values before a position. Setting a value or applying a recipe of order segments returns another
 * mask and leaves the old one as it was. Results are compared with plain vectors, and the tree is
 * walked to check runs and balance.
 */
#include <velmor_timeline/layout/layout_order_mask.hpp>

#include <random>

#include <gtest/gtest.h>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

// Reads each flag as the step between two neighbouring prefix counts: prefixes 0, 1, 1 give true,
// false.
std::vector<bool> valuesOf(const LayoutOrderMask& mask) {
  std::vector<bool> out;
  for (std::int64_t i = 0; i < mask.length(); ++i) out.push_back(mask.prefix(i + 1) - mask.prefix(i) == 1);
  return out;
}

// Counts the runs and, on the way, checks that sibling heights differ by at most one. An empty
// mask has no root and counts 0.
std::int64_t runCount(const LayoutOrderMask::Node* n) {
  if (n == nullptr) return 0;
  if (n->isRun()) return 1;
  EXPECT_LE(std::abs(n->left->height - n->right->height), 1);
  return runCount(n->left.get()) + runCount(n->right.get());
}

TEST(LayoutOrderMask, FromValuesMakesMaximalRuns) {
  const auto mask = LayoutOrderMask::fromValues({true, true, false, true});
  // The runs are two trues, one false and one true.
  EXPECT_EQ(runCount(mask.root()), 3);
  EXPECT_EQ(mask.prefix(3), 2);
  EXPECT_EQ(mask.trueCount(), 3);
  EXPECT_EQ(runCount(LayoutOrderMask::fromValues(std::vector<bool>(500, true)).root()), 1);

  const auto empty = LayoutOrderMask::fromValues({});
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.prefix(0), 0);
  EXPECT_THROW((void)empty.set(0, true), RangeFailure);
  // Prefix takes a count, so 4 is still legal for this mask and 5 is not.
  EXPECT_THROW((void)mask.prefix(5), RangeFailure);
}

TEST(LayoutOrderMask, SetChangesOnePosition) {
  const auto mask = LayoutOrderMask::fromValues(std::vector<bool>(10, true));
  // Setting a value that is already there returns the same mask.
  EXPECT_TRUE(mask.set(3, true).isIdenticalTo(mask));
  const auto cleared = mask.set(4, false);
  EXPECT_EQ(cleared.trueCount(), 9);
  EXPECT_EQ(cleared.prefix(5), 4);
  EXPECT_EQ(mask.trueCount(), 10);  // the old mask is untouched
  EXPECT_THROW((void)mask.set(10, false), RangeFailure);
}

TEST(LayoutOrderMask, ReconciledFollowsTheRecipe) {
  const std::vector<bool> values = {true, false, false, true, true, false, true, true};
  const auto mask = LayoutOrderMask::fromValues(values);
  // Reusing the whole length keeps the root itself. The callback may be null because no explicit
  // segment asks for it.
  const auto whole = mask.reconciled({LayoutOrderSegment::reuse(0, 8)}, nullptr);
  EXPECT_FALSE(whole.isIdenticalTo(LayoutOrderMask()));
  EXPECT_EQ(whole.root(), mask.root());
  const auto explicitSegment = LayoutOrderSegment::explicitBodies(
      {LayoutBodyId::element(ElementHandle(1, 1)), LayoutBodyId::element(ElementHandle(2, 1))});
  // Positions 5 to 7 give false, true, true; the callback gives false, true for the two explicit
  // bodies; positions 0 and 1 give true, false.
  const auto rebuilt =
      mask.reconciled({LayoutOrderSegment::reuse(5, 3), explicitSegment, LayoutOrderSegment::reuse(0, 2)},
                      [](const LayoutOrderSegment&, std::int64_t i) { return i == 1; });
  EXPECT_EQ(valuesOf(rebuilt), (std::vector<bool>{false, true, true, false, true, true, false}));
  // Six plus three reaches 9, past the length of 8.
  EXPECT_THROW((void)mask.reconciled({LayoutOrderSegment::reuse(6, 3)}, nullptr), RangeFailure);
}

TEST(LayoutOrderMask, RandomSetsAndPrefixesMatchAVector) {
  std::mt19937_64 random(9);
  std::vector<bool> model(300);
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = random() % 3 == 0;
  auto mask = LayoutOrderMask::fromValues(model);
  for (int step = 0; step < 500; ++step) {
    const auto index = static_cast<std::int64_t>(random() % model.size());
    const bool value = random() % 2 == 0;
    mask = mask.set(index, value);
    model[static_cast<std::size_t>(index)] = value;
  }
  std::int64_t count = 0;
  // Runs up to and including the length, where the prefix equals the total.
  for (std::size_t i = 0; i <= model.size(); ++i) {
    ASSERT_EQ(mask.prefix(static_cast<std::int64_t>(i)), count) << i;
    if (i < model.size() && model[i]) ++count;
  }
  // Called only for its balance checks, after 500 sets have cut and joined runs.
  runCount(mask.root());
}

}  // namespace
}  // namespace velmor::timeline::layout
