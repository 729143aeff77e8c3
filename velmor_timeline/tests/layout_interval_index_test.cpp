#include <velmor_timeline/layout/layout_interval_index.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {

namespace {

const LayoutStackKey kIndexBelow{storylineHandleAt(0), ConnectionSide::below};
const LayoutPartition kIndexPartition{kIndexBelow, {"editor"}};
const LayoutStackPolicy kIndexPolicy(kIndexBelow, 136, {{"editor"}});

LayoutBodyId indexIdOf(int slot) { return LayoutBodyId::element(ElementHandle(slot, 1)); }

LayoutBody indexBody(int slot, std::int64_t start, std::int64_t end, std::int64_t height = 20) {
  return LayoutBody(indexIdOf(slot), start, end, height, kIndexPartition, LayoutPlacementClass::visualLike);
}

// Bodies below boundary 136 whose placements put their top at `tops`.
struct IndexFixture {
  PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies;
  PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef> placements;
  std::vector<LayoutBodyId> ids;

  void add(const LayoutBody& b, std::int64_t top) {
    bodies = bodies.updated(b.id(), b);
    placements = placements.updated(b.id(), std::make_shared<const LayoutPlacement>(
                                                LayoutPlacement{b.id(), 1, top, b.height(), kIndexPartition, {}}));
    ids.push_back(b.id());
  }
  [[nodiscard]] LayoutIntervalIndex index() const { return LayoutIntervalIndex(ids, bodies, placements, kIndexPolicy); }
};

constexpr LayoutRectanglePlan kPlans[] = {LayoutRectanglePlan::automatic, LayoutRectanglePlan::depthTree,
                                          LayoutRectanglePlan::intervalTree, LayoutRectanglePlan::scan};

std::vector<LayoutBodyId> rectangleOf(const LayoutIntervalIndex& index, std::int64_t start, std::int64_t end,
                                      double near, double far,
                                      LayoutRectanglePlan plan = LayoutRectanglePlan::automatic) {
  std::vector<const LayoutBody*> out;
  index.queryRectangleBodiesInto(start, end, near, far, out, plan);
  std::vector<LayoutBodyId> ids;
  for (const auto* b : out) ids.push_back(b->id());
  return ids;
}

using velmor::timeline::testing::failure;

// Every stored body once per treap, every summary (size, ends, depths, durations, heights) exact, heap order kept, each
// priority its body's identity's (so that the same bodies make the same shape however the index was made).
template <class N>
std::int64_t countChecked(const N* n) {
  if (n == nullptr) return 0;
  EXPECT_EQ(n->priority, layoutPriority(static_cast<std::uint32_t>(n->body.id().hash())));
  std::int64_t count = 1;
  std::int64_t maxEnd = n->body.end();
  std::int64_t maxFar = n->farDepth;
  std::int64_t maxDuration = n->body.end() - n->body.start();
  std::int64_t minStart = n->body.start();
  std::int64_t maxHeight = n->body.height();
  for (const N* c : {n->left().get(), n->right().get()}) {
    if (c == nullptr) continue;
    EXPECT_GE(c->priority, n->priority);
    maxEnd = std::max(maxEnd, c->maxEnd);
    maxFar = std::max(maxFar, c->maxFarDepth);
    if constexpr (std::is_same_v<N, LayoutIntervalIndex::IntervalNode>) {
      maxDuration = std::max(maxDuration, c->maxDuration);
    } else {
      minStart = std::min(minStart, c->minStart);
      maxHeight = std::max(maxHeight, c->maxHeight);
    }
    count += countChecked(c);
  }
  EXPECT_EQ(n->size, count);
  EXPECT_EQ(n->maxEnd, maxEnd);
  EXPECT_EQ(n->maxFarDepth, maxFar);
  if constexpr (std::is_same_v<N, LayoutIntervalIndex::IntervalNode>) {
    EXPECT_EQ(n->maxDuration, maxDuration);
  } else {
    EXPECT_EQ(n->minStart, minStart);
    EXPECT_EQ(n->maxHeight, maxHeight);
  }
  return count;
}

TEST(LayoutIntervalIndex, TimeQueriesUseHalfOpenIntervals) {
  IndexFixture f;
  f.add(indexBody(1, 0, 10), 142);
  f.add(indexBody(3, 5, 30), 166);
  f.add(indexBody(2, 5, 8), 190);
  f.add(indexBody(4, 5, 6), 214);
  const auto index = f.index();
  EXPECT_EQ(index.query(9, 20), (std::vector<LayoutBodyId>{indexIdOf(1), indexIdOf(3)}));
  EXPECT_EQ(index.query(10, 20), (std::vector<LayoutBodyId>{indexIdOf(3)}));
  EXPECT_TRUE(index.query(10, 10).empty());
  // Equal starts come out in identity order.
  EXPECT_EQ(index.query(5, 6), (std::vector<LayoutBodyId>{indexIdOf(1), indexIdOf(2), indexIdOf(3), indexIdOf(4)}));
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)index.query(10, 5); }), "start must not exceed end");
}

TEST(LayoutIntervalIndex, RectangleQueriesUseTheOpenDepthInterval) {
  IndexFixture f;
  f.add(indexBody(1, 0, 10), 142);  // local depths 6..26
  const auto index = f.index();
  struct Case {
    double near, far;
    bool found;
  };
  for (const Case& c :
       {Case{25.5, 40, true}, Case{0, 6.5, true}, Case{26, 40, false}, Case{0, 6, false}, Case{-5, 100, true}}) {
    EXPECT_EQ(rectangleOf(index, 0, 10, c.near, c.far).size(), c.found ? 1u : 0u) << c.near << ".." << c.far;
  }
  EXPECT_TRUE(rectangleOf(index, 10, 20, 0, 100).empty());
  std::vector<const LayoutBody*> out{nullptr};
  index.queryRectangleBodiesInto(0, 10, 7, 7, out);
  EXPECT_TRUE(out.empty());
  out.push_back(nullptr);
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(failure<ArgumentFailure>([&] { index.queryRectangleBodiesInto(0, 10, bad, 40, out); }),
              "invalid rectangle depth interval");
  }
  EXPECT_EQ(failure<ArgumentFailure>([&] { index.queryRectangleBodiesInto(0, 10, 40, 20, out); }),
            "invalid rectangle depth interval");
  EXPECT_EQ(out.size(), 1u);  // a rejected call leaves the output alone
}

TEST(LayoutIntervalIndex, QueriesMatchABruteForceScan) {
  std::mt19937_64 random(3);
  IndexFixture f;
  std::vector<std::pair<LayoutBody, std::int64_t>> all;  // body, far depth
  for (int i = 0; i < 300; ++i) {
    const auto start = static_cast<std::int64_t>(random() % 1000);
    const auto b = indexBody(i + 1, start, start + 1 + static_cast<std::int64_t>(random() % 80),
                             1 + static_cast<std::int64_t>(random() % 30));
    const auto top = 142 + static_cast<std::int64_t>(random() % 300);
    f.add(b, top);
    all.emplace_back(b, top + b.height() - 136);
  }
  const auto index = f.index();
  EXPECT_EQ(countChecked(index.intervalRoot()), 300);
  EXPECT_EQ(countChecked(index.depthRoot()), 300);
  for (int q = 0; q < 200; ++q) {
    const auto start = static_cast<std::int64_t>(random() % 1100);
    const auto end = start + static_cast<std::int64_t>(random() % 100);
    const double near = static_cast<double>(random() % 300) + 0.5;
    const double far = near + 1 + static_cast<double>(random() % 100);
    std::vector<LayoutBodyId> expectTime, expectRect;
    std::vector<std::pair<std::int64_t, LayoutBodyId>> byStart, byNear;
    for (const auto& [b, farDepth] : all) {
      if (!(b.start() < end && start < b.end())) continue;
      byStart.emplace_back(b.start(), b.id());
      const auto nearDepth = farDepth - b.height();
      if (static_cast<double>(nearDepth) < far && near < static_cast<double>(farDepth)) {
        byNear.emplace_back(nearDepth, b.id());
      }
    }
    std::sort(byStart.begin(), byStart.end());
    std::sort(byNear.begin(), byNear.end());
    for (auto& e : byStart) expectTime.push_back(e.second);
    for (auto& e : byNear) expectRect.push_back(e.second);
    ASSERT_EQ(index.query(start, end), expectTime) << start << ".." << end;
    for (const LayoutRectanglePlan plan : kPlans) {
      ASSERT_EQ(rectangleOf(index, start, end, near, far, plan), expectRect)
          << start << ".." << end << " " << near << " plan " << static_cast<int>(plan);
    }
    std::vector<LayoutRectangleHit> hits;
    index.queryRectangleInto(start, end, near, far, hits, LayoutRectanglePlan::scan);
    ASSERT_EQ(hits.size(), expectRect.size());
    for (const auto& hit : hits) ASSERT_EQ(hit.farDepth - hit.nearDepth, hit.body->height());
  }
}

TEST(LayoutIntervalIndex, AutomaticPlanScansWhenMostBodiesCanMeetTheTimeSpan) {
  IndexFixture f;
  for (int i = 0; i < 2000; ++i) f.add(indexBody(i + 1, 10 * i, 10 * i + 30), 142 + 24 * (i % 5));
  const auto index = f.index();
  EXPECT_EQ(index.length(), 2000);
  struct Case {
    std::int64_t start, end;
    double near, far;
    LayoutRectanglePlan plan;
  };
  for (const Case& c : {
           Case{1000, 1200, 0, 1e9, LayoutRectanglePlan::intervalTree},  // a narrow time span
           Case{0, 20000, 0, 1e9, LayoutRectanglePlan::scan},            // the whole time line
           Case{0, 20000, 30, 40, LayoutRectanglePlan::scan},            // the scan is cut to few depths
           Case{-1000, -500, 0, 1e9, LayoutRectanglePlan::intervalTree},
       }) {
    EXPECT_EQ(index.automaticPlan(c.start, c.end, c.near, c.far), c.plan) << c.start << ".." << c.end;
    const auto expected = rectangleOf(index, c.start, c.end, c.near, c.far, LayoutRectanglePlan::depthTree);
    for (const LayoutRectanglePlan plan : kPlans) {
      EXPECT_EQ(rectangleOf(index, c.start, c.end, c.near, c.far, plan), expected) << static_cast<int>(plan);
    }
  }
  // An index whose longest body spans everything cannot rule out any start: it scans.
  f.add(indexBody(5000, -1'000'000, 1'000'000), 142);
  EXPECT_EQ(index.automaticPlan(15000, 15200, 0, 1e9), LayoutRectanglePlan::intervalTree);
  EXPECT_EQ(f.index().automaticPlan(15000, 15200, 0, 1e9), LayoutRectanglePlan::scan);
}

// A treap built in one go lies in one block, which goes only with its last node: an index that
// still shares a single node of a dropped build reads it intact, even once later builds have
// taken whatever memory was let go.
TEST(LayoutIntervalIndex, ANodeSharedPastItsBuildStaysIntact) {
  for (int kept = 1; kept <= 3; ++kept) {
    std::optional<LayoutIntervalIndex> later;
    {
      IndexFixture f;
      for (int slot = 1; slot <= 3; ++slot) f.add(indexBody(slot, slot * 10, slot * 10 + 25), 140 + slot * 30);
      later = f.index();
      for (int slot = 1; slot <= 3; ++slot) {
        if (slot != kept) later = later->updated({.oldBody = indexBody(slot, slot * 10, slot * 10 + 25)});
      }
    }
    std::vector<LayoutIntervalIndex> others;
    for (int round = 0; round < 8; ++round) {
      IndexFixture f;
      for (int slot = 1; slot <= 3; ++slot) f.add(indexBody(100 + slot, 500, 600), 300 + slot * 30);
      others.push_back(f.index());
    }
    EXPECT_EQ(later->query(0, 1000), std::vector<LayoutBodyId>{indexIdOf(kept)}) << "kept " << kept;
    EXPECT_EQ(rectangleOf(*later, 0, 1000, 0, 1000), std::vector<LayoutBodyId>{indexIdOf(kept)}) << "kept " << kept;
    EXPECT_EQ(countChecked(later->intervalRoot()), 1);
    EXPECT_EQ(countChecked(later->depthRoot()), 1);
  }
}

TEST(LayoutIntervalIndex, ScanListFollowsEachVersionOfTheIndex) {
  IndexFixture f;
  f.add(indexBody(1, 0, 10), 142);
  f.add(indexBody(2, 0, 10), 166);
  const auto index = f.index();
  EXPECT_EQ(rectangleOf(index, 0, 10, 0, 1000, LayoutRectanglePlan::scan),
            (std::vector<LayoutBodyId>{indexIdOf(1), indexIdOf(2)}));
  const auto deeper = index.withPlacement(indexBody(1, 0, 10), 80, 1);
  const auto grown = deeper.updated({.newBody = indexBody(3, 5, 8), .farDepth = 10});
  EXPECT_EQ(rectangleOf(deeper, 0, 10, 0, 1000, LayoutRectanglePlan::scan),
            (std::vector<LayoutBodyId>{indexIdOf(2), indexIdOf(1)}));
  EXPECT_EQ(rectangleOf(grown, 0, 10, 0, 1000, LayoutRectanglePlan::scan),
            (std::vector<LayoutBodyId>{indexIdOf(3), indexIdOf(2), indexIdOf(1)}));
  // The first list is untouched by the later versions.
  EXPECT_EQ(rectangleOf(index, 0, 10, 0, 1000, LayoutRectanglePlan::scan),
            (std::vector<LayoutBodyId>{indexIdOf(1), indexIdOf(2)}));
}

TEST(LayoutIntervalIndex, UpdatedReplacesOneEntryPerTreap) {
  IndexFixture f;
  f.add(indexBody(1, 0, 10), 142);
  f.add(indexBody(2, 20, 30), 142);
  const auto index = f.index();
  // Same identity and start, new end and far depth.
  const auto moved = index.updated({.oldBody = indexBody(1, 0, 10), .newBody = indexBody(1, 0, 50), .farDepth = 40});
  EXPECT_EQ(countChecked(moved.intervalRoot()), 2);
  EXPECT_EQ(countChecked(moved.depthRoot()), 2);
  EXPECT_EQ(moved.query(40, 45), (std::vector<LayoutBodyId>{indexIdOf(1)}));
  EXPECT_EQ(rectangleOf(moved, 0, 100, 27, 30), (std::vector<LayoutBodyId>{indexIdOf(1)}));
  EXPECT_EQ(index.query(40, 45).size(), 0u);  // the old index is untouched

  // A body that keeps its interval but changes height leaves no stale depth entry behind, even
  // when the caller hands the new body as the old one.
  const auto taller =
      index.updated({.oldBody = indexBody(2, 20, 30, 5), .newBody = indexBody(2, 20, 30, 5), .farDepth = 26});
  EXPECT_EQ(countChecked(taller.depthRoot()), 2);
  EXPECT_EQ(rectangleOf(taller, 20, 30, 0, 100).size(), 1u);
  EXPECT_TRUE(rectangleOf(taller, 20, 30, 6, 21).empty());  // the old depths 6..26 are gone

  const auto removed = index.updated({.oldBody = indexBody(1, 0, 10)});
  EXPECT_EQ(countChecked(removed.depthRoot()), 1);
  EXPECT_TRUE(removed.query(0, 10).empty());
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)index.updated({.oldBody = indexBody(9, 0, 10)}); }),
            "missing interval geometry");
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)index.updated({.oldBody = indexBody(1, 1, 10)}); }),
            "missing interval geometry");
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)index.updated({.newBody = indexBody(5, 0, 1), .farDepth = -1}); }),
            "far depth must be non-negative");
}

// Applied together, many translations rebuild both treaps; the index equals the one updated one
// at a time, and what one at a time refuses stays refused.
TEST(LayoutIntervalIndex, UpdatedAllEqualsUpdatesInTurn) {
  IndexFixture f;
  for (int i = 1; i <= 64; ++i) f.add(indexBody(i, i * 10, i * 10 + 35, 10 + i % 7), 142 + (i % 3) * 40);
  const auto index = f.index();
  const auto translated = [&](int from, int to, std::int64_t by) {
    std::vector<LayoutIntervalUpdate> updates;
    for (int i = from; i <= to; ++i) {
      const LayoutBody b = *f.bodies.find(indexIdOf(i));
      updates.push_back({b, b.copyWith(b.start() + by, b.end() + by), 50 + i, i % 4});
    }
    return updates;
  };
  std::vector<LayoutIntervalUpdate> mixed = translated(1, 40, 5);
  mixed.push_back({.oldBody = *f.bodies.find(indexIdOf(50))});
  const std::vector<std::vector<LayoutIntervalUpdate>> cases = {translated(1, 40, -7), translated(3, 4, 12), mixed};
  for (const auto& updates : cases) {
    LayoutIntervalIndex expected = index;
    for (const auto& update : updates) expected = expected.updated(update);
    const LayoutIntervalIndex actual = index.updatedAll(updates);
    EXPECT_EQ(solver_fixture::intervalContents(actual), solver_fixture::intervalContents(expected));
    EXPECT_EQ(countChecked(actual.intervalRoot()), countChecked(expected.intervalRoot()));
    EXPECT_EQ(countChecked(actual.depthRoot()), countChecked(expected.depthRoot()));
  }
  std::vector<LayoutIntervalUpdate> stale = translated(1, 40, 5);
  stale.back().oldBody = stale.back().oldBody->copyWith(1, 2);
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)index.updatedAll(stale); }), "missing interval geometry");
}

// The nodes of a treap that other does not share.
template <class N>
std::int64_t unsharedNodes(const N* n, const N* other) {
  std::set<const N*> shared;
  std::vector<const N*> pending{other};
  while (!pending.empty()) {
    const N* m = pending.back();
    pending.pop_back();
    if (m == nullptr || !shared.insert(m).second) continue;
    pending.push_back(m->left().get());
    pending.push_back(m->right().get());
  }
  std::int64_t count = 0;
  pending = {n};
  while (!pending.empty()) {
    const N* m = pending.back();
    pending.pop_back();
    if (m == nullptr || shared.contains(m)) continue;
    ++count;
    pending.push_back(m->left().get());
    pending.push_back(m->right().get());
  }
  return count;
}

// updatedAll against the same updates one at a time: the same contents, both treaps whole, and the
// same answers to a rectangle query under every plan. Both indexes, updatedAll's first.
std::pair<LayoutIntervalIndex, LayoutIntervalIndex> updatedAllAgainstOneByOne(
    const LayoutIntervalIndex& index, const std::vector<LayoutIntervalUpdate>& updates, const char* name) {
  LayoutIntervalIndex expected = index;
  for (const auto& update : updates) expected = expected.updated(update);
  LayoutIntervalIndex actual = index.updatedAll(updates);
  EXPECT_EQ(solver_fixture::intervalContents(actual), solver_fixture::intervalContents(expected)) << name;
  EXPECT_EQ(countChecked(actual.intervalRoot()), expected.length()) << name;
  EXPECT_EQ(countChecked(actual.depthRoot()), expected.length()) << name;
  for (const LayoutRectanglePlan plan : kPlans) {
    EXPECT_EQ(rectangleOf(actual, 3'000, 13'000, 0, 400, plan), rectangleOf(expected, 3'000, 13'000, 0, 400, plan))
        << name;
  }
  return {std::move(actual), std::move(expected)};
}

// A run translated without passing a neighbour, at the depths it had, is replaced in place: the
// index equals the one updated one at a time and shares every node off the paths to the run. Runs
// that pass a neighbour or change a depth, and repeated identities, take the ordinary paths.
TEST(LayoutIntervalIndex, ATranslatedRunIsReplacedInPlace) {
  IndexFixture f;
  // Starts 100 apart, each body 30 long; every body at its own depth.
  for (int i = 1; i <= 200; ++i) f.add(indexBody(i, i * 100, i * 100 + 30, 10 + i % 7), 142 + (i % 5) * 40);
  const auto index = f.index();
  const auto run = [&](int from, int to, std::int64_t by, std::int64_t far = -1, std::int64_t lane = 1) {
    std::vector<LayoutIntervalUpdate> updates;
    for (int i = from; i <= to; ++i) {
      const LayoutBody b = *f.bodies.find(indexIdOf(i));
      const std::int64_t held = (142 + (i % 5) * 40) - 136 + b.height();
      updates.push_back({b, b.copyWith(b.start() + by, b.end() + by + (i % 2)), far < 0 ? held : far, lane});
    }
    return updates;
  };
  std::vector<int> lastTwenty;
  for (int slot = 1'981; slot <= 2'000; ++slot) lastTwenty.push_back(slot);
  struct Case {
    const char* name;
    std::vector<LayoutIntervalUpdate> updates;
    bool inPlace;
  };
  std::vector<LayoutIntervalUpdate> scattered = run(10, 10, 40);
  for (const auto& u : run(150, 150, -60, -1, 3)) scattered.push_back(u);
  // Body 25 lengthened, then moved: the second names the first's result, at the same start.
  std::vector<LayoutIntervalUpdate> repeated = run(20, 30, 0);
  const LayoutIntervalUpdate& lengthened = repeated[6];
  repeated.push_back({lengthened.newBody, lengthened.newBody->copyWith(2'509, 2'540), lengthened.farDepth, 1});
  // Body 10 moved twice, the second from where the first put it.
  std::vector<LayoutIntervalUpdate> chained = run(10, 10, 40);
  chained.push_back({chained[0].newBody, chained[0].newBody->copyWith(1'050, 1'080), chained[0].farDepth, 1});
  // A dropped run: bodies 40..120 later by 69, body 130 moved before them, 150 removed, a new one.
  std::vector<LayoutIntervalUpdate> dropped = run(40, 120, 69);
  for (const auto& u : run(130, 130, -9'050)) dropped.push_back(u);
  dropped.push_back({.oldBody = *f.bodies.find(indexIdOf(150))});
  dropped.push_back({.newBody = indexBody(300, 4'000, 4'010), .farDepth = 60, .lane = 2});
  const std::vector<Case> cases = {
      {"a run with one body moved across it, one removed, one new", dropped, true},
      {"later within the gap", run(40, 120, 69), true},
      {"earlier past its neighbours", run(40, 120, -130), false},
      {"earlier onto a neighbour's start", run(40, 120, -100), true},
      {"later past a neighbour", run(40, 120, 150), false},
      {"two apart, one to a new lane", scattered, true},
      {"the last body far out", run(200, 200, 1'000'000), true},
      {"a new depth", run(40, 50, 5, 300), false},
      {"an identity twice", repeated, false},
      {"an identity moved twice", chained, false},
  };
  for (const Case& c : cases) {
    const LayoutIntervalIndex actual = updatedAllAgainstOneByOne(index, c.updates, c.name).first;
    // In place, a run of k bodies remakes about k + log n nodes a treap, and each body taken one at a
    // time a few paths more; a rebuild remakes all 200.
    const std::int64_t remade = unsharedNodes(actual.intervalRoot(), index.intervalRoot()) +
                                unsharedNodes(actual.depthRoot(), index.depthRoot());
    if (c.inPlace) {
      EXPECT_LT(remade, 2 * (std::ssize(c.updates) + 60)) << c.name;
    }
  }
  // A replacement the index does not hold stays refused.
  std::vector<LayoutIntervalUpdate> stale = run(40, 120, 5);
  stale.back().oldBody = stale.back().oldBody->copyWith(1, 2);
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)index.updatedAll(stale); }), "missing interval geometry");
}

// New depths and lanes at the same starts (what a reflow writes): the interval treap is remade in
// place, the depth treap too while the new depths keep its order or only a few pass a neighbour,
// and built again where many do; either way the index equals the one updated one at a time.
TEST(LayoutIntervalIndex, NewDepthsAtTheSameStartsEqualUpdatesOneAtATime) {
  IndexFixture f;
  // Five depths in turn: every fifth body shares one.
  for (int i = 1; i <= 200; ++i) f.add(indexBody(i, i * 100, i * 100 + 130, 10 + i % 7), 142 + (i % 5) * 40);
  const auto index = f.index();
  const auto deeper = [&](int from, int to, int step, std::int64_t by, std::int64_t lane) {
    std::vector<LayoutIntervalUpdate> updates;
    for (int i = from; i <= to; i += step) {
      const LayoutBody b = *f.bodies.find(indexIdOf(i));
      const std::int64_t held = (142 + (i % 5) * 40) - 136 + b.height();
      updates.push_back({b, b, held + by, lane});
    }
    return updates;
  };
  std::vector<int> lastTwenty;
  for (int slot = 1'981; slot <= 2'000; ++slot) lastTwenty.push_back(slot);
  struct Case {
    const char* name;
    std::vector<LayoutIntervalUpdate> updates;
    bool depthsInPlace;
  };
  // The deepest bodies deeper still, and one body from the middle past all of them.
  std::vector<LayoutIntervalUpdate> overtaken = deeper(4, 200, 5, 7, 3);
  for (const auto& u : deeper(3, 3, 1, 100, 2)) overtaken.push_back(u);
  std::vector<LayoutIntervalUpdate> stale = deeper(40, 120, 1, 3, 2);
  stale.back().oldBody = stale.back().oldBody->copyWith(1, 2);
  const std::vector<Case> cases = {
      {"every body deeper by one step", deeper(1, 200, 1, 240, 4), true},
      {"the deepest bodies deeper still", deeper(4, 200, 5, 7, 3), true},
      {"one body past the deepest ones as they go deeper", overtaken, true},
      {"a run past its neighbours' depths", deeper(40, 120, 1, 7, 3), false},
      {"a run before its neighbours' depths", deeper(40, 120, 1, -1, 1), false},
  };
  for (const Case& c : cases) {
    const auto [actual, expected] = updatedAllAgainstOneByOne(index, c.updates, c.name);
    for (const LayoutRectanglePlan plan : kPlans) {
      EXPECT_EQ(rectangleOf(actual, 0, 30'000, 150, 180, plan), rectangleOf(expected, 0, 30'000, 150, 180, plan))
          << c.name;
    }
    // In place, the untouched entries' subtrees are shared; a rebuilt depth treap shares none.
    if (std::ssize(c.updates) < index.length()) {
      EXPECT_LT(unsharedNodes(actual.intervalRoot(), index.intervalRoot()), index.length()) << c.name;
      EXPECT_EQ(unsharedNodes(actual.depthRoot(), index.depthRoot()) < index.length(), c.depthsInPlace) << c.name;
    }
  }
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)index.updatedAll(stale); }), "missing interval geometry");
}

TEST(LayoutIntervalIndex, WithPlacementMovesTheDepthEntryAndCarriesTheLane) {
  IndexFixture f;
  f.add(indexBody(1, 0, 10), 142);
  f.add(indexBody(2, 0, 10), 166);
  const auto index = f.index();
  LayoutSolveMetrics metrics;
  EXPECT_TRUE(index.withPlacement(indexBody(1, 0, 10), 26, 1, &metrics).isIdenticalTo(index));
  EXPECT_GT(metrics.intervalNodeVisits, 0);
  const auto deeper = index.withPlacement(indexBody(1, 0, 10), 80, 1);
  EXPECT_EQ(rectangleOf(deeper, 0, 10, 0, 1000), (std::vector<LayoutBodyId>{indexIdOf(2), indexIdOf(1)}));
  EXPECT_EQ(countChecked(deeper.depthRoot()), 2);
  // A new lane at the same depth: both treaps' entries follow, in place.
  const auto relaned = index.withPlacement(indexBody(1, 0, 10), 26, 3);
  EXPECT_EQ(countChecked(relaned.depthRoot()), 2);
  for (const LayoutRectanglePlan plan : kPlans) {
    std::vector<LayoutRectangleHit> hits;
    relaned.queryRectangleInto(0, 10, 0, 1000, hits, plan);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].body->id(), indexIdOf(1));
    EXPECT_EQ(hits[0].lane, 3) << static_cast<int>(plan);
    EXPECT_EQ(hits[1].lane, 1) << static_cast<int>(plan);
  }
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)index.withPlacement(indexBody(3, 0, 10), 5, 1); }),
            "missing interval geometry");
  // A body of another height names no depth entry of the index: refused, not silently rebuilt.
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)index.withPlacement(indexBody(1, 0, 10, 3), 60, 1); }),
            "missing interval geometry");
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)index.withPlacement(indexBody(1, 0, 10), -2, 1); }),
            "far depth must be non-negative");
}

// The nodes a treap holds (through its held children, so moved copies made on read are left out)
// that other does not.
template <class N>
std::int64_t heldNodesNotIn(const N* n, const N* other) {
  std::set<const N*> theirs;
  for (std::vector<const N*> pending{other}; !pending.empty();) {
    const N* m = pending.back();
    pending.pop_back();
    if (m == nullptr || !theirs.insert(m).second) continue;
    pending.push_back(m->heldLeft.get());
    pending.push_back(m->heldRight.get());
  }
  std::int64_t count = 0;
  for (std::vector<const N*> pending{n}; !pending.empty();) {
    const N* m = pending.back();
    pending.pop_back();
    if (m == nullptr || theirs.contains(m)) continue;
    ++count;
    pending.push_back(m->heldLeft.get());
    pending.push_back(m->heldRight.get());
  }
  return count;
}

// A body of the shifts' walk with its far depth and lane.
struct Held {
  LayoutBody body;
  std::int64_t farDepth;
  std::int64_t lane;
};

// The index of held built afresh, and the entries it was built from (which point into placements).
LayoutIntervalIndex freshIndexOf(const std::map<int, Held>& held, std::vector<LayoutPlacementRef>& placements,
                                 std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& entries) {
  placements.clear();
  entries.clear();
  for (const auto& [slot, h] : held) {
    placements.push_back(std::make_shared<const LayoutPlacement>(LayoutPlacement{
        h.body.id(), h.lane, h.farDepth - h.body.height() + 136, h.body.height(), kIndexPartition, {}}));
    entries.emplace_back(&h.body, placements.back().get());
  }
  return LayoutIntervalIndex(entries, kIndexPolicy);
}

// Everything a reader sees of an index: its entries and aggregates in both orders, time and
// rectangle queries under every plan, and the entries a time query hands out.
std::vector<std::string> seenOf(const LayoutIntervalIndex& index) {
  std::vector<std::string> seen = solver_fixture::intervalContents(index);
  for (const auto& [start, end, near, far] : {std::tuple{-500, 400, 0.0, 90.0}, std::tuple{300, 2'000, 35.5, 400.0},
                                              std::tuple{-10'000, 10'000, -5.0, 1e6}}) {
    for (const LayoutRectanglePlan plan : kPlans) {
      std::vector<LayoutRectangleHit> hits;
      index.queryRectangleInto(start, end, near, far, hits, plan);
      std::string row = "plan " + std::to_string(static_cast<int>(plan));
      for (const auto& h : hits) {
        row += " " + h.body->id().toString() + "@" + std::to_string(h.body->start()) + "-" +
               std::to_string(h.body->end()) + "/" + std::to_string(h.nearDepth) + "/" + std::to_string(h.farDepth) +
               "/" + std::to_string(h.lane);
      }
      seen.push_back(row);
    }
    std::vector<const LayoutIntervalIndex::IntervalNode*> entries;
    index.queryEntriesInto(start, end, entries);
    std::string row = "time";
    for (const auto* e : entries) {
      row += " " + e->body.id().toString() + "@" + std::to_string(e->body.start()) + "/" + std::to_string(e->farDepth) +
             "/" + std::to_string(e->lane);
    }
    seen.push_back(row);
  }
  return seen;
}

// Random shifts, inserts, erases, new placements and afresh solves (some with a shifted run) on an
// index against the same bodies indexed afresh after each step: a reader sees the same, and every
// earlier version still shows what it showed when it was made.
TEST(LayoutIntervalIndex, ShiftsHeldAsDataReadAsTheIndexBuiltAfresh) {
  std::mt19937_64 random(11);
  const auto uniform = [&](std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(high - low + 1));
  };
  std::map<int, Held> held;
  int next = 1;
  const auto fresh = [&] {
    const std::int64_t start = uniform(-200, 1'500);
    const std::int64_t height = uniform(1, 30);
    // Deeper the later, as in a staircase, so that a later run is often the deepest.
    return Held{indexBody(next++, start, start + uniform(1, 120), height), height + (start + 200) / 4 + uniform(0, 9),
                uniform(1, 9)};
  };
  for (int i = 0; i < 120; ++i) {
    Held h = fresh();
    held.emplace(next - 1, std::move(h));
  }
  std::vector<LayoutPlacementRef> placements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
  LayoutIntervalIndex index = freshIndexOf(held, placements, entries);
  std::vector<std::pair<LayoutIntervalIndex, std::vector<std::string>>> versions;
  int sharedShifts = 0;
  for (int step = 0; step < 400; ++step) {
    const auto op = uniform(0, 5);
    const auto pick = [&]() -> Held& { return std::next(held.begin(), uniform(0, std::ssize(held) - 1))->second; };
    // The bodies starting at or after from moved by by, as the walk holds them.
    const auto move = [&](std::int64_t from, const LayoutIndexShift& by) {
      for (auto& [slot, h] : held) {
        if (h.body.start() < from) continue;
        h.body = h.body.copyWith(h.body.start() + by.start, h.body.end() + by.start);
        h.farDepth += by.depth;
        h.lane += by.lane;
      }
    };
    // A shift every moved body can take: no far depth below its height.
    const auto shiftFrom = [&](std::int64_t from) {
      std::int64_t room = 1'000;
      for (const auto& [slot, h] : held) {
        if (h.body.start() >= from) room = std::min(room, h.farDepth - h.body.height());
      }
      return LayoutIndexShift{uniform(-10, 300), uniform(-std::min<std::int64_t>(room, 10), 60), uniform(-1, 1)};
    };
    if (op <= 1) {
      const std::int64_t from = op == 0 ? pick().body.start() : uniform(-300, 1'700);
      const LayoutIndexShift by = shiftFrom(from);
      const LayoutIntervalIndex before = index;
      index = index.shifted(from, by);
      move(from, by);
      if (heldNodesNotIn(index.intervalRoot(), before.intervalRoot()) < 40) ++sharedShifts;
    } else if (op == 2) {
      Held h = fresh();
      index = index.updated({std::nullopt, h.body, h.farDepth, h.lane});
      held.emplace(next - 1, std::move(h));
    } else if (op == 3 && held.size() > 20) {
      const auto at = std::next(held.begin(), uniform(0, std::ssize(held) - 1));
      index = index.updated({.oldBody = at->second.body});
      held.erase(at);
    } else if (op == 4) {
      Held& h = pick();
      h.farDepth = h.body.height() + (h.body.start() + 200) / 4 + uniform(0, 9);
      h.lane = uniform(1, 9);
      index = index.withPlacement(h.body, h.farDepth, h.lane);
    } else {
      // Solved afresh: a later run moved by one delta, one body changed and one moved to a new lane.
      const std::int64_t from = pick().body.start();
      move(from, shiftFrom(from));
      Held& changed = pick();
      changed = Held{changed.body.copyWith(uniform(-100, 100), uniform(101, 200)), changed.body.height() + 60, 2};
      // And one on a new lane alone: its entry keeps its place in both orders.
      pick().lane += 10;
      std::vector<LayoutPlacementRef> solvedPlacements;
      std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> solved;
      (void)freshIndexOf(held, solvedPlacements, solved);
      index = index.rebuiltFrom(solved, kIndexPolicy);
    }
    const std::vector<std::string> seen = seenOf(index);
    const std::vector<std::string> expected = seenOf(freshIndexOf(held, placements, entries));
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], expected[i]) << "step " << step << " op " << op;
    ASSERT_EQ(countChecked(index.intervalRoot()), std::ssize(held));
    ASSERT_EQ(countChecked(index.depthRoot()), std::ssize(held));
    versions.emplace_back(index, seen);
  }
  EXPECT_GT(sharedShifts, 20);
  for (std::size_t v = 0; v < versions.size(); ++v) ASSERT_EQ(seenOf(versions[v].first), versions[v].second) << v;
}

// A deep stack of `count` bodies in time order, body i at the lane laneOf(i) and `step` of depth a
// lane: its depth order, built afresh and rebuilt from a shallow one, reads as a brute-force sort of
// the depths, ties by identity.
void expectDeepStackSortsByDepth(int count, std::int64_t step, const std::function<std::int64_t(int)>& laneOf) {
  std::map<int, Held> shallow;
  std::map<int, Held> deep;
  std::vector<std::pair<std::int64_t, LayoutBodyId>> byNear;
  for (int i = 1; i <= count; ++i) {
    const LayoutBody body = indexBody(i, i * 10, i * 10 + 35, 20);
    shallow.emplace(i, Held{body, 20 + 20 * (i % 4), 1 + i % 4});
    const std::int64_t lane = laneOf(i);
    deep.emplace(i, Held{body, 20 + step * lane, 1 + lane});
    byNear.emplace_back(step * lane, body.id());
  }
  std::ranges::sort(byNear);
  std::vector<LayoutBodyId> expected;
  for (const auto& [near, id] : byNear) expected.push_back(id);
  std::vector<LayoutPlacementRef> placements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
  const LayoutIntervalIndex before = freshIndexOf(shallow, placements, entries);
  std::vector<LayoutPlacementRef> deepPlacements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> deepEntries;
  const LayoutIntervalIndex fresh = freshIndexOf(deep, deepPlacements, deepEntries);
  const LayoutIntervalIndex rebuilt = before.rebuiltFrom(deepEntries, kIndexPolicy);
  for (const LayoutIntervalIndex* index : {&fresh, &rebuilt}) {
    EXPECT_EQ(countChecked(index->depthRoot()), count);
    for (const LayoutRectanglePlan plan : kPlans) {
      EXPECT_EQ(rectangleOf(*index, -1'000, 100'000, -1.0, 1e12, plan), expected) << static_cast<int>(plan);
    }
  }
}

// Depths that jump about (a stack reordered).
TEST(LayoutIntervalIndex, ADeepStackInTimeOrderSortsByDepth) {
  expectDeepStackSortsByDepth(2'000, 4'000, [](int i) -> std::int64_t { return i * 7'919 % 2'000; });
}

// Depths that climb, a little out of order, and start over twice (a body moved to the front of its
// order).
TEST(LayoutIntervalIndex, ADeepStackStartingOverSortsByDepth) {
  expectDeepStackSortsByDepth(3'000, 80, [](int i) -> std::int64_t {
    const int k = (i - 1) % 1'000;
    return k % 5 >= 3 ? k - 2 : k;
  });
}

// Depths that climb and start over once, the later half at the first half's depths (a reorder
// moving every later body up): two ascending runs, merged once.
TEST(LayoutIntervalIndex, ADeepStackStartingOverOnceSortsByDepth) {
  expectDeepStackSortsByDepth(2'000, 80, [](int i) -> std::int64_t { return (i - 1) % 1'000; });
}

// A body that keeps its identity, time and depths but moves to another domain of its stack is not
// the entry held for it, at either end of the time order or between: the index rebuilt holds every
// body in the partition it was solved in, in both treaps.
TEST(LayoutIntervalIndex, ABodyMovedToAnotherDomainIsNotTakenFromTheHeldEntries) {
  std::map<int, Held> held;
  for (int i = 1; i <= 400; ++i) held.emplace(i, Held{indexBody(i, i * 10, i * 10 + 35, 20), 20 + 8 * i, 1 + i});
  std::vector<LayoutPlacementRef> placements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
  const LayoutIntervalIndex index = freshIndexOf(held, placements, entries);
  const LayoutPartition captions{kIndexBelow, {"captions"}};
  std::map<int, Held> moved = held;
  for (const int slot : {1, 200, 400}) {
    const LayoutBody& b = held.at(slot).body;
    moved.at(slot).body = LayoutBody(b.id(), b.start(), b.end(), b.height(), captions, b.placementClass());
  }
  std::vector<LayoutPlacementRef> movedPlacements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> movedEntries;
  (void)freshIndexOf(moved, movedPlacements, movedEntries);
  const LayoutIntervalIndex rebuilt = index.rebuiltFrom(movedEntries, kIndexPolicy);
  std::map<LayoutBodyId, const LayoutPartition*> solvedIn;
  for (const auto& [slot, h] : moved) solvedIn.emplace(h.body.id(), &h.body.partition());
  std::vector<const LayoutIntervalIndex::IntervalNode*> byTime;
  rebuilt.queryEntriesInto(-1'000, 100'000, byTime);
  std::vector<LayoutRectangleHit> byDepth;
  rebuilt.queryRectangleInto(-1'000, 100'000, -1.0, 1e12, byDepth, LayoutRectanglePlan::depthTree);
  ASSERT_EQ(byTime.size(), moved.size());
  ASSERT_EQ(byDepth.size(), moved.size());
  for (std::size_t i = 0; i < byTime.size(); ++i) {
    EXPECT_EQ(byTime[i]->body.partition(), *solvedIn.at(byTime[i]->body.id())) << byTime[i]->body.id().toString();
    EXPECT_EQ(byDepth[i].body->partition(), *solvedIn.at(byDepth[i].body->id())) << byDepth[i].body->id().toString();
  }
}

// A ripple's run held as one shift: the later bodies of a staircase moved by one delta in time,
// depth and lane remake a few paths of each treap, both for a shift asked for and for the same
// bodies solved afresh; a run that would pass the bodies before it is moved entry by entry.
TEST(LayoutIntervalIndex, ARunMovedByOneDeltaRemakesOnlyPaths) {
  std::map<int, Held> held;
  for (int i = 1; i <= 2'000; ++i) held.emplace(i, Held{indexBody(i, i * 10, i * 10 + 35, 20), 20 + 8 * i, 1 + i});
  std::vector<LayoutPlacementRef> placements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
  const LayoutIntervalIndex index = freshIndexOf(held, placements, entries);
  const auto remade = [&](const LayoutIntervalIndex& after) {
    return heldNodesNotIn(after.intervalRoot(), index.intervalRoot()) +
           heldNodesNotIn(after.depthRoot(), index.depthRoot());
  };
  EXPECT_LT(remade(index.shifted(1'000, {-5, -6, -3})), 120);
  // Body 99 trimmed at its start; every later one moved by the same delta, some past it in depth.
  const LayoutIndexShift by{-30, -24, -3};
  std::map<int, Held> solved = held;
  solved.at(99).body = solved.at(99).body.copyWith(993, 1'025);
  for (auto& [slot, h] : solved) {
    if (slot < 100) continue;
    h.body = h.body.copyWith(h.body.start() + by.start, h.body.end() + by.start);
    h.farDepth += by.depth;
    h.lane += by.lane;
  }
  std::vector<LayoutPlacementRef> solvedPlacements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> solvedEntries;
  const LayoutIntervalIndex expected = freshIndexOf(solved, solvedPlacements, solvedEntries);
  const LayoutIntervalIndex rebuilt = index.rebuiltFrom(solvedEntries, kIndexPolicy);
  EXPECT_EQ(seenOf(rebuilt), seenOf(expected));
  EXPECT_LT(remade(rebuilt), 160);
  // Two bodies far apart change, one in time and one on a new lane alone: the entries between them
  // stay where they are.
  std::map<int, Held> apart = held;
  apart.at(100).body = apart.at(100).body.copyWith(1'003, 1'030);
  apart.at(1'900).lane += 5;
  std::vector<LayoutPlacementRef> apartPlacements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> apartEntries;
  const LayoutIntervalIndex apartFresh = freshIndexOf(apart, apartPlacements, apartEntries);
  const LayoutIntervalIndex patched = index.rebuiltFrom(apartEntries, kIndexPolicy);
  EXPECT_EQ(seenOf(patched), seenOf(apartFresh));
  EXPECT_EQ(countChecked(patched.intervalRoot()), 2'000);
  EXPECT_EQ(countChecked(patched.depthRoot()), 2'000);
  EXPECT_LT(remade(patched), 300);
  // Far earlier than the bodies before them: taken one by one, still exact.
  const LayoutIntervalIndex passing = index.shifted(15'000, {-9'000, 0, 0});
  std::map<int, Held> passed = held;
  for (auto& [slot, h] : passed) {
    if (h.body.start() >= 15'000) h.body = h.body.copyWith(h.body.start() - 9'000, h.body.end() - 9'000);
  }
  EXPECT_EQ(seenOf(passing), seenOf(freshIndexOf(passed, placements, entries)));
  EXPECT_GT(remade(passing), 1'000);
  // The run from 100 on taken as one shift beside the bodies before it solved afresh (99 longer),
  // the head apart from the run by depth, or half of it among the run.
  const LayoutIndexShift later{30, -24, -3};
  for (const bool among : {false, true}) {
    std::map<int, Held> ahead = held;
    ahead.at(99).body = ahead.at(99).body.copyWith(990, 1'040);
    for (auto& [slot, h] : ahead) {
      if (slot >= 100) {
        h.body = h.body.copyWith(h.body.start() + later.start, h.body.end() + later.start);
        h.farDepth += later.depth;
        h.lane += later.lane;
      } else if (among && slot % 2 == 1) {
        h.farDepth += 8'000;
      }
    }
    std::vector<LayoutPlacementRef> aheadPlacements;
    std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> aheadEntries;
    const LayoutIntervalIndex fresh = freshIndexOf(ahead, aheadPlacements, aheadEntries);
    std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> head;
    for (const auto& entry : aheadEntries) {
      if (entry.first->start() < 1'030) head.push_back(entry);
    }
    const std::optional<LayoutIntervalIndex> joined = index.withShiftedRun(head, 1'000, 1'901, later, kIndexPolicy);
    ASSERT_TRUE(joined.has_value()) << among;
    EXPECT_EQ(seenOf(*joined), seenOf(fresh)) << among;
    if (!among) {
      EXPECT_LT(remade(*joined), 2 * 99 + 120);
    }
    // A run that is not every entry from its start on is refused.
    EXPECT_FALSE(index.withShiftedRun(head, 1'000, 1'900, later, kIndexPolicy).has_value());
  }
}

// Bodies gone from one end of a stack's time order, the rest unchanged or all moved by one delta
// (the stack's first body deleted, every later one a lane up): the depth order is kept, one path
// remade a body gone. Where the bodies before the gone ones stay and the later ones move, the
// depths are sorted afresh. The index rebuilt holds a shift of its own (every body moved before).
TEST(LayoutIntervalIndex, BodiesGoneFromAnEndKeepTheDepthOrder) {
  std::map<int, Held> base;
  // Depths that jump about in time order: the gone bodies lie among the rest by depth.
  for (int i = 1; i <= 2'000; ++i) {
    base.emplace(i, Held{indexBody(i, i * 10, i * 10 + 35, 20), 100 + 8 * (i * 37 % 2'000), 1 + i % 7});
  }
  const auto moved = [](std::map<int, Held>& held, int from, const LayoutIndexShift& by) {
    for (auto& [slot, h] : held) {
      if (slot < from) continue;
      h.body = h.body.copyWith(h.body.start() + by.start, h.body.end() + by.start);
      h.farDepth += by.depth;
      h.lane += by.lane;
    }
  };
  std::vector<LayoutPlacementRef> placements;
  std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
  const LayoutIndexShift earlier{7, 16, 1};
  const LayoutIntervalIndex index = freshIndexOf(base, placements, entries).shifted(0, earlier);
  moved(base, 1, earlier);
  std::vector<int> lastTwenty;
  for (int slot = 1'981; slot <= 2'000; ++slot) lastTwenty.push_back(slot);
  struct Case {
    const char* name;
    std::vector<int> gone;
    int movedFrom;
    LayoutIndexShift by;
    bool kept;
  };
  const std::vector<Case> cases{
      {"first gone, the rest a lane up", {1}, 2, {0, -24, -1}, true},
      {"first three gone, the rest earlier and a lane up", {1, 2, 3}, 4, {-30, -24, -1}, true},
      {"last twenty gone, the rest unchanged", lastTwenty, 1, {}, true},
      {"one in the middle gone, the rest unchanged", {1'000}, 1, {}, true},
      {"one in the middle gone, the later ones a lane up", {1'000}, 1'001, {0, -24, -1}, false},
  };
  for (const Case& c : cases) {
    std::map<int, Held> after = base;
    for (const int slot : c.gone) after.erase(slot);
    moved(after, c.movedFrom, c.by);
    std::vector<LayoutPlacementRef> afterPlacements;
    std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> afterEntries;
    const LayoutIntervalIndex fresh = freshIndexOf(after, afterPlacements, afterEntries);
    const LayoutIntervalIndex rebuilt = index.rebuiltFrom(afterEntries, kIndexPolicy);
    EXPECT_EQ(seenOf(rebuilt), seenOf(fresh)) << c.name;
    EXPECT_EQ(countChecked(rebuilt.intervalRoot()), std::ssize(after)) << c.name;
    EXPECT_EQ(countChecked(rebuilt.depthRoot()), std::ssize(after)) << c.name;
    const std::int64_t remade = heldNodesNotIn(rebuilt.depthRoot(), index.depthRoot());
    if (c.kept) {
      EXPECT_LT(remade, 30 * std::ssize(c.gone)) << c.name;
    } else {
      EXPECT_GT(remade, 1'000) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmor::timeline::layout
