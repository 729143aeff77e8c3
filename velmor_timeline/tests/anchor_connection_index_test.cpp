/*
 * Tests the tree that indexes an anchor's connections by target, and the reach computed from them.
 * In the first part the helpers give most records a one-tick reach at their target's slot, so the
 * reach of an index reveals its lowest and highest target. Edits return a new index, which lets
 * tests compare it with the old one, and a random run is checked against a sorted vector. The last
 * tests build reaches across nested anchors, including a cycle and a very long chain.
 */
#include <velmor_timeline/engine/anchor_connection_index.hpp>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

const ElementHandle kAnchor(0, 1);

ConnectionRecord connection(std::int32_t target, std::int64_t anchorTime = 0, std::int32_t generation = 1) {
  // The id comes from the slot alone, so two generations of one slot share an id and differ only
  // in their handle.
  return ConnectionRecord(ConnectionId("c" + std::to_string(target)), kAnchor, ElementHandle(target, generation),
                          anchorTime, 0);
}

// Contribution [slot, slot + 1): the reach shows which records are present.
ConnectionReach unitReach(const ConnectionRecord& record) {
  return ConnectionReach{record.target().slot(), record.target().slot() + 1};
}

std::vector<ConnectionRecord> connections(std::int32_t from, std::int32_t to) {
  std::vector<ConnectionRecord> out;
  for (std::int32_t t = from; t < to; ++t) out.push_back(connection(t));
  return out;
}

std::vector<std::int32_t> targetsOf(const AnchorConnectionIndex& index) {
  std::vector<std::int32_t> out;
  for (const ConnectionRecord& record : index) out.push_back(record.target().slot());
  return out;
}

std::vector<std::int64_t> childCounts(const AnchorConnectionPageRef& page) {
  std::vector<std::int64_t> out;
  // The cast is unchecked, so callers must pass a branch; a leaf has no children to read.
  for (const auto& child : static_cast<const AnchorConnectionBranch&>(*page).children()) out.push_back(child->count());
  return out;
}

std::int64_t heightOf(const AnchorConnectionPage& page) {
  if (page.isLeaf()) return 1;
  // Follows only the first child, which gives the height as long as the leaves lie at equal depth.
  return 1 + heightOf(*static_cast<const AnchorConnectionBranch&>(page).children().front());
}

TEST(AnchorConnectionIndexTest, FromRecordsShapes) {
  struct Case {
    std::int32_t records;
    std::int64_t height;
    std::vector<std::int64_t> rootChildren;
  };
  // The sizes sit at the edges of a leaf of 64 records and a branch of 16 children. 65 records
  // need a second leaf, and 1025 = 16 * 64 + 1 need a second branch and so a third level.
  for (const Case& c : {Case{64, 1, {}}, Case{65, 2, {64, 1}}, Case{1025, 3, {1024, 1}}}) {
    const auto records = connections(0, c.records);
    const AnchorConnectionIndex index = AnchorConnectionIndex::fromRecords(records, unitReach);
    EXPECT_EQ(index.length(), c.records);
    EXPECT_EQ(heightOf(*index.root()), c.height);
    // A single leaf has no children, and childCounts would cast it wrongly.
    if (!c.rootChildren.empty()) {
      EXPECT_EQ(childCounts(index.root()), c.rootChildren);
    }
    EXPECT_EQ(index.reach(), (ConnectionReach{0, c.records}));
  }
  const AnchorConnectionIndex none = AnchorConnectionIndex::fromRecords({}, unitReach);
  EXPECT_EQ(none.length(), 0);
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.reach(), std::nullopt);
}

TEST(AnchorConnectionIndexTest, OutOfOrderRecordsAreSorted) {
  // Slot 2 occurs with generations 1 and 3. The key is the whole handle, so this is no duplicate.
  const std::vector<ConnectionRecord> records{connection(5), connection(2), connection(9), connection(2, 0, 3)};
  const AnchorConnectionIndex index = AnchorConnectionIndex::fromRecords(records, unitReach);
  EXPECT_EQ(targetsOf(index), (std::vector<std::int32_t>{2, 2, 5, 9}));
  EXPECT_EQ(index.recordFor(ElementHandle(2, 3))->target().generation(), 3);
  EXPECT_EQ(index.recordFor(ElementHandle(5, 2)), std::nullopt);  // right slot, other generation
  EXPECT_EQ(index.recordFor(ElementHandle(7, 1)), std::nullopt);
}

TEST(AnchorConnectionIndexTest, InsertSplitsLeavesAndBranches) {
  AnchorConnectionIndex index = AnchorConnectionIndex::fromRecords(connections(0, 64), unitReach);
  index = index.insert(connection(64), unitReach(connection(64)));
  // Splitting a full leaf on insert leaves halves of 32 and 33, whereas building the same 65
  // records at once gives 64 and 1.
  EXPECT_EQ(childCounts(index.root()), (std::vector<std::int64_t>{32, 33}));

  // Sixteen full leaves under one branch; one more split gives branches of 8 and 9 leaves.
  AnchorConnectionIndex wide = AnchorConnectionIndex::fromRecords(connections(0, 1024), unitReach);
  ASSERT_EQ(childCounts(wide.root()).size(), 16u);
  // 2000 sorts after the existing targets and lands in the last, full leaf. Its split makes 17
  // leaves, one too many for a branch, so the branch splits too and the tree grows a level.
  wide = wide.insert(connection(2000), unitReach(connection(2000)));
  ASSERT_EQ(heightOf(*wide.root()), 3);
  const auto& halves = static_cast<const AnchorConnectionBranch&>(*wide.root()).children();
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(static_cast<const AnchorConnectionBranch&>(*halves[0]).children().size(), 8u);
  EXPECT_EQ(static_cast<const AnchorConnectionBranch&>(*halves[1]).children().size(), 9u);
  EXPECT_EQ(wide.length(), 1025);
  // The reach spans from the lowest start to the highest end, 2000 + 1, and the gap after 1023
  // does not show.
  EXPECT_EQ(wide.reach(), (ConnectionReach{0, 2001}));
}

TEST(AnchorConnectionIndexTest, DuplicateTargetFailsAndKeepsTheIndex) {
  const AnchorConnectionIndex index = AnchorConnectionIndex::fromRecords(connections(0, 3), unitReach);
  // The new record differs in anchor time but has the same target, which is enough to be refused.
  try {
    (void)index.insert(connection(1, 7), ConnectionReach{0, 1});
    FAIL() << "inserted a duplicate";
  } catch (const StateFailure& failure) {
    EXPECT_EQ(failure.message(), "duplicate connection target ElementHandle(1:1)");
  }
  // The failed insert must leave the existing index as it was.
  EXPECT_EQ(targetsOf(index), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(AnchorConnectionIndexTest, RemoveCollapsesTheRootAndEmpties) {
  AnchorConnectionIndex index = AnchorConnectionIndex::fromRecords(connections(0, 65), unitReach);
  index = index.remove(ElementHandle(64, 1));  // the second leaf goes: the root collapses to a leaf
  EXPECT_TRUE(index.root()->isLeaf());
  // Removing target 64 must also pull the end of the reach back from 65 to 64.
  EXPECT_EQ(index.reach(), (ConnectionReach{0, 64}));
  for (std::int32_t t = 0; t < 64; ++t) index = index.remove(ElementHandle(t, 1));
  EXPECT_EQ(index.length(), 0);
  EXPECT_EQ(index.begin(), index.end());

  // Three ways to name a missing record: remove and replace on an empty index, and the right slot
  // with the wrong generation on a filled one. They must fail with the same message.
  for (const auto& attempt :
       {std::function<void()>([&] { (void)index.remove(ElementHandle(1, 1)); }),
        std::function<void()>([&] { (void)index.replace(connection(1), {}); }), std::function<void()>([] {
          (void)AnchorConnectionIndex::fromRecords(connections(0, 2), unitReach).remove(ElementHandle(1, 2));
        })}) {
    try {
      attempt();
      // FAIL returns from the test, so later attempts do not run after a miss.
      FAIL() << "no failure";
    } catch (const StateFailure& failure) {
      EXPECT_EQ(failure.message(), "connection anchor index is inconsistent");
    }
  }
}

TEST(AnchorConnectionIndexTest, ReplaceRecomputesTheReachOnItsPath) {
  // 200 records do not fit in one leaf, so the changed reach has to travel from a leaf up to the
  // root.
  const AnchorConnectionIndex base = AnchorConnectionIndex::fromRecords(connections(0, 200), unitReach);
  const AnchorConnectionIndex changed = base.replace(connection(150, 42), ConnectionReach{-30, 900});
  // The new contribution encloses the others, which span 0 to 200, so it becomes the whole reach.
  EXPECT_EQ(changed.reach(), (ConnectionReach{-30, 900}));
  EXPECT_EQ(changed.recordFor(ElementHandle(150, 1))->anchorTime(), 42);
  // base still holds the old record and reach, since replace returns a new index.
  EXPECT_EQ(base.recordFor(ElementHandle(150, 1))->anchorTime(), 0);
  EXPECT_EQ(base.reach(), (ConnectionReach{0, 200}));
  EXPECT_EQ(changed.length(), 200);
}

// Random inserts and removes against a sorted list; iteration yields every record once, in order.
TEST(AnchorConnectionIndexTest, RandomEditsMatchASortedList) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(3);
  AnchorConnectionIndex index;
  std::vector<std::int32_t> model;
  for (int step = 0; step < 3000; ++step) {
    // Twice as many steps as slots makes targets recur, so both inserts and removes happen.
    const auto target = static_cast<std::int32_t>(random() % 1500);
    // The model decides which edit to make, so a correct index never meets a duplicate insert or a
    // missing remove here.
    const bool present = std::ranges::binary_search(model, target);
    if (present) {
      index = index.remove(ElementHandle(target, 1));
      model.erase(std::ranges::lower_bound(model, target));
    } else {
      index = index.insert(connection(target), unitReach(connection(target)));
      model.insert(std::ranges::lower_bound(model, target), target);
    }
  }
  EXPECT_EQ(targetsOf(index), model);
  EXPECT_EQ(index.length(), static_cast<std::int64_t>(model.size()));
  // front() and back() below need a nonempty vector.
  ASSERT_FALSE(model.empty());
  EXPECT_EQ(index.reach(), (ConnectionReach{model.front(), model.back() + 1}));
}

TEST(AnchorConnectionIndexTest, ContributionExamples) {
  // The target starts 10 ticks before the anchor and lasts 30.
  const ConnectionRecord record(ConnectionId("c"), kAnchor, ElementHandle(1, 1), 0, 10);
  // The start is 0 - 10 = -10 and the end is -10 + 30 = 20.
  EXPECT_EQ(detail::connectionContributionFrom(record, 30, std::nullopt), (ConnectionReach{-10, 20}));
  // The target's own reach counts from the target's start, so {5, 50} shifts by -10 to {-5, 40}.
  // Joined with {-10, 20} it gives {-10, 40}.
  EXPECT_EQ(detail::connectionContributionFrom(record, 30, ConnectionReach{5, 50}), (ConnectionReach{-10, 40}));
  // Here the shifted reach is {-15, -7}, which moves the start while the end stays at 20.
  EXPECT_EQ(detail::connectionContributionFrom(record, 30, ConnectionReach{-5, 3}), (ConnectionReach{-15, 20}));

  // far overflows at its end, INT64_MAX + 1, and below at its start, INT64_MIN - 1, so both
  // additions and subtractions are covered.
  const ConnectionRecord far(ConnectionId("f"), kAnchor, ElementHandle(1, 1), INT64_MAX, 0);
  const ConnectionRecord below(ConnectionId("b"), kAnchor, ElementHandle(1, 1), INT64_MIN, 1);
  for (const auto& attempt :
       {std::function<void()>([&] { (void)detail::connectionContributionFrom(far, 1, std::nullopt); }),
        std::function<void()>([&] { (void)detail::connectionContributionFrom(below, 1, std::nullopt); })}) {
    try {
      attempt();
      FAIL() << "no overflow";
    } catch (const TimelineModelException& failure) {
      EXPECT_EQ(failure.code(), TimelineModelErrorCode::tickOverflow);
      EXPECT_EQ(failure.message(), "timeline arithmetic overflows signed 64-bit ticks");
    }
  }
}

}  // namespace
}  // namespace velmor::timeline

namespace velmor::timeline {
namespace {

// Unlike connection, this lets the caller choose the anchor and the target time, which nested
// anchors need.
ConnectionRecord link(std::int32_t anchor, std::int32_t target, std::int64_t anchorTime, std::int64_t targetTime) {
  return ConnectionRecord(ConnectionId("c" + std::to_string(target)), ElementHandle(anchor, 1),
                          ElementHandle(target, 1), anchorTime, targetTime);
}

using ByAnchor = std::vector<std::optional<std::vector<ConnectionRecord>>>;

// Content elements by slot with the given durations.
std::vector<ElementRecord> elementsOf(const std::vector<std::int64_t>& durations) {
  std::vector<ElementRecord> records;
  records.reserve(durations.size());
  for (std::size_t i = 0; i < durations.size(); ++i) {
    // The position in the vector serves as the element's slot, so durations[i] belongs to the
    // handle with slot i.
    records.emplace_back(ElementRecord::Fields{.id = ElementId("e" + std::to_string(i)),
                                               .structure = ElementStructure::content,
                                               .sourceStart = 0,
                                               .sourceDuration = durations[i],
                                               .duration = durations[i]});
  }
  return records;
}

TEST(ConnectionReachTest, NestedAnchorsWidenTheirAnchorsReach) {
  // 0 anchors 1 (10 ticks before 0's start, 30 long); 1 anchors 2 at 5 (45 long): 1's reach (5, 50).
  ByAnchor byAnchor(3);
  // The outer vector is indexed by anchor slot. Slot 2 stays nullopt because it anchors nothing.
  byAnchor[0] = std::vector{link(0, 1, 0, 10)};
  byAnchor[1] = std::vector{link(1, 2, 5, 0)};
  const ConnectionReachBuild build = detail::buildConnectionReach(byAnchor, elementsOf({100, 30, 45}));
  EXPECT_EQ(build.reaches[ElementHandle(1, 1).packedKey()], (ConnectionReach{5, 50}));
  // Element 1 starts at -10 and ends at 20. Its reach {5, 50} shifts by -10 to {-5, 40}, so the
  // union is {-10, 40}.
  EXPECT_EQ(build.reaches[ElementHandle(0, 1).packedKey()], (ConnectionReach{-10, 40}));
  // An element that anchors nothing has no reach, even though it has a duration.
  EXPECT_EQ(build.reaches[ElementHandle(2, 1).packedKey()], std::nullopt);
  // The extremes are taken over the separate reaches, each relative to its own anchor: 50 comes
  // from element 1 and -10 from element 0.
  EXPECT_EQ(build.largestReachEnd, 50);
  EXPECT_EQ(build.smallestReachStart, -10);
}

TEST(ConnectionReachTest, CyclesFailAndNoConnectionsGiveZeros) {
  ByAnchor byAnchor(2);
  // The two elements anchor each other, so neither reach can be finished before the other.
  byAnchor[0] = std::vector{link(0, 1, 0, 0)};
  byAnchor[1] = std::vector{link(1, 0, 0, 0)};
  try {
    (void)detail::buildConnectionReach(byAnchor, elementsOf({1, 1}));
    FAIL() << "no cycle found";
  } catch (const TimelineModelException& failure) {
    EXPECT_EQ(failure.code(), TimelineModelErrorCode::structuralCycle);
    EXPECT_EQ(failure.message(), "connection reach contains a cycle");
  }
  const ConnectionReachBuild none = detail::buildConnectionReach({}, {});
  // Without reaches to compare, both extremes are plain zeros.
  EXPECT_EQ(none.largestReachEnd, 0);
  EXPECT_EQ(none.smallestReachStart, 0);
  EXPECT_EQ(none.reaches.length(), 0);
}

TEST(ConnectionReachTest, LongAnchorChainsDoNotRecurse) {
  // Deep enough that one stack frame per link would risk running out of stack.
  constexpr std::int32_t kChain = 200000;
  ByAnchor byAnchor(kChain + 1);
  for (std::int32_t a = 0; a < kChain; ++a) byAnchor[static_cast<std::size_t>(a)] = std::vector{link(a, a + 1, 1, 0)};
  const ConnectionReachBuild build =
      detail::buildConnectionReach(byAnchor, elementsOf(std::vector<std::int64_t>(kChain + 1, 1)));
  // Each element lasts 1 tick and anchors the next at 1, so element k starts k ticks after element
  // 0. The first child gives the start 1, and the last one, starting at 200000, gives the end
  // 200001.
  EXPECT_EQ(build.reaches[ElementHandle(0, 1).packedKey()], (ConnectionReach{1, kChain + 1}));
}

}  // namespace
}  // namespace velmor::timeline
