/*
 * Checks the tree that lays out domains one after another, outward from a stack's inner boundary.
 * The tests build a tree from a list of extents and a policy, then read back origins, the outer
 * boundary and node pointers. The same extents are run below and above a storyline, where distance
 * is added to or taken from the boundary. An update must return a new tree that shares unchanged
 * nodes, and bad input must fail with a particular message.
 */
#include <velmor_timeline/layout/layout_domain_tree.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {
namespace {

const LayoutStackKey kDomainAbove{storylineHandleAt(0), ConnectionSide::above};
const LayoutStackKey kDomainBelow{storylineHandleAt(0), ConnectionSide::below};
const LayoutDomainId kDomainEditor{"editor"};

LayoutStackPolicy threeDomains(const LayoutStackKey& key, std::int64_t boundary) {
  return LayoutStackPolicy(key, boundary, {{"a"}, {"b"}, {"c"}});
}

using velmor::timeline::testing::failure;

TEST(LayoutDomainTree, SingleDomainHasOriginZero) {
  // Above, the extent is taken off the boundary, 48 - 40 = 8; below, it is added, 136 + 40 = 176.
  const LayoutDomainTree above({40}, LayoutStackPolicy(kDomainAbove, 48, {kDomainEditor}));
  const LayoutDomainTree below({40}, LayoutStackPolicy(kDomainBelow, 136, {kDomainEditor}));
  EXPECT_EQ(above.originOf(kDomainEditor), 0);
  EXPECT_EQ(above.extentOf(kDomainEditor), 40);
  EXPECT_EQ(above.outerBoundary(), 8);
  EXPECT_EQ(below.outerBoundary(), 176);
}

TEST(LayoutDomainTree, OriginsAndOuterBoundaryFollowTheOccupiedDomains) {
  struct Case {
    std::vector<std::int64_t> extents;
    std::int64_t outerBelow;
    std::int64_t outerAbove;
  };
  // An empty domain takes no room wherever it stands: 30 + 0 + 20 gives 136 + 50 = 186 below and
  // 48 - 50 = -2 above, so the outer boundary may go negative.
  for (const Case& c :
       {Case{{30, 0, 20}, 186, -2}, Case{{30, 20, 0}, 186, -2}, Case{{0, 0, 0}, 136, 48}, Case{{0, 0, 7}, 143, 41}}) {
    const LayoutDomainTree below(c.extents, threeDomains(kDomainBelow, 136));
    const LayoutDomainTree above(c.extents, threeDomains(kDomainAbove, 48));
    EXPECT_EQ(below.outerBoundary(), c.outerBelow) << c.extents[0] << "," << c.extents[1] << "," << c.extents[2];
    EXPECT_EQ(above.outerBoundary(), c.outerAbove);
  }
  const LayoutDomainTree tree({30, 0, 20}, threeDomains(kDomainBelow, 136));
  EXPECT_EQ(tree.originOf({"a"}), 0);
  // "b" has no extent, so "b" and "c" share the origin 30.
  EXPECT_EQ(tree.originOf({"b"}), 30);
  EXPECT_EQ(tree.originOf({"c"}), 30);
  EXPECT_EQ(tree.extentOf({"c"}), 20);
}

TEST(LayoutDomainTree, UpdatedExtentsSharesUntouchedNodes) {
  const LayoutDomainTree tree({30, 0, 20}, threeDomains(kDomainBelow, 136));
  EXPECT_TRUE(tree.updatedExtents({}).isIdenticalTo(tree));
  LayoutSolveMetrics metrics;
  // Setting the extent that "c" already has still visits nodes, but must keep the existing leaf.
  const auto same = tree.updatedExtents({{{"c"}, 20}}, &metrics);
  EXPECT_EQ(same.root()->left.get(), tree.root()->left.get());
  EXPECT_EQ(same.root()->right->right.get(), tree.root()->right->right.get());  // the unchanged leaf "c"
  EXPECT_GT(metrics.domainNodeVisits, 0);
  // "c" now starts at 50 and the boundary lands at 136 + 50 + 0 + 5 = 191, while the source tree
  // keeps its 186.
  const auto grown = tree.updatedExtents({{{"a"}, 50}, {{"c"}, 5}});
  EXPECT_EQ(grown.originOf({"c"}), 50);
  EXPECT_EQ(grown.outerBoundary(), 191);
  EXPECT_EQ(grown.root()->right->left.get(), tree.root()->right->left.get());  // leaf "b" shared
  EXPECT_EQ(tree.outerBoundary(), 186);
}

TEST(LayoutDomainTree, RefusesBadExtentsAndUnknownDomains) {
  const LayoutDomainTree tree({30, 0, 20}, threeDomains(kDomainBelow, 136));
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)tree.updatedExtents({{{"zz"}, 1}}); }), "unknown domain");
  // Name and extent are both wrong here; the extent is reported, so it is checked before the
  // lookup.
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)tree.updatedExtents({{{"zz"}, -1}}); }),
            "domain extent must be non-negative");
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)tree.originOf({"zz"}); }), "unknown domain");
  EXPECT_EQ(failure<ArgumentFailure>(
                [&] { LayoutDomainTree({1, 2}, LayoutStackPolicy(kDomainBelow, 136, {kDomainEditor})); }),
            "one extent is required for each policy domain");
  // Count and sign are both wrong, and the sign is reported.
  EXPECT_EQ(failure<ArgumentFailure>(
                [&] { LayoutDomainTree({-1, 2}, LayoutStackPolicy(kDomainBelow, 136, {kDomainEditor})); }),
            "domain extent must be non-negative");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The extent fits in 64 bits, but kMax - 10 + 136 does not.
  EXPECT_EQ(failure<LayoutNumericOverflow>(
                [&] { LayoutDomainTree({kMax - 10}, LayoutStackPolicy(kDomainBelow, 136, {kDomainEditor})); }),
            "signed 64-bit overflow during domain outer bottom");
  // With a boundary of 0 the overflow comes from summing the extents, kMax + 1.
  EXPECT_EQ(failure<LayoutNumericOverflow>([&] { LayoutDomainTree({kMax, 1, 0}, threeDomains(kDomainBelow, 0)); }),
            "signed 64-bit overflow during domain span");
  // The smallest 64-bit value has no positive counterpart, so negating it must fail rather than
  // wrap.
  const LayoutDomainShift shift{kDomainBelow, kDomainEditor, std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(failure<LayoutNumericOverflow>([&] { (void)shift.inverse(); }),
            "signed 64-bit overflow during inverse domain shift");
  EXPECT_EQ((LayoutDomainShift{kDomainBelow, kDomainEditor, 5}.inverse().delta), -5);
}

}  // namespace
}  // namespace velmor::timeline::layout
