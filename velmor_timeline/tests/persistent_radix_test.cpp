/*
 * Checks a persistent 64-way radix map from non-negative 64-bit keys to values against std::map
 * models and hand-built cases. The randomized tests apply the same edit to the map and its model,
 * then compare reads, ranges and neighbours, and look again at older versions to show that later
 * edits left them alone. The other tests cover differences between versions, cursors, level
 * counts, key checks and bulk writes. The last three write in place under an owner token, where
 * nodes may be reused until the map is copied or the token changes. The generators have fixed
 * seeds, so every run makes the same edits.
 */
#include <velmor_timeline/engine/persistent_radix.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

using Radix = PersistentRadix<std::int64_t>;
using Entry = Radix::Entry;
using Model = std::map<std::int64_t, std::int64_t>;
using Pair = std::pair<std::int64_t, std::int64_t>;
using RadixPairs = std::vector<Pair>;
constexpr std::int64_t kMaxKey = std::numeric_limits<std::int64_t>::max();

// Keeps the order in which forEach visits, so comparing the result with a sorted model checks
// ascending order as well as the entries.
std::vector<std::pair<std::int64_t, std::int64_t>> contents(const Radix& r) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  r.forEach([&](std::int64_t k, std::int64_t v) { out.emplace_back(k, v); });
  return out;
}

// Both bounds are inclusive. The loop is what starts the lazy range, so a bad bound fails here and
// not in entriesBetween itself.
std::vector<std::pair<std::int64_t, std::int64_t>> between(const Radix& r, std::int64_t a, std::int64_t b) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (auto e : r.entriesBetween(a, b)) out.emplace_back(e.key, e.value);
  return out;
}

// Turns an entry into the value type of the model, so that neighbour lookups compare directly with
// what std::map finds; absent stays nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> asPair(const std::optional<Entry>& e) {
  if (!e) return std::nullopt;
  return std::pair(e->key, e->value);
}

// Keys from a few bands, so that maps of 1 to 11 levels and shared prefixes all occur.
std::int64_t randomKey(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return static_cast<std::int64_t>(rng() % 130);
    case 1:
      return static_cast<std::int64_t>(rng() % 300000);
    case 2:
      // The shift clears the top bit, so the cast gives 0 to 2^63 - 1 and never a negative key,
      // which the map would refuse.
      return static_cast<std::int64_t>(rng() >> 1);
    default:
      // The top 100 keys need all 11 levels and lie in just two neighbouring leaves, the last 64
      // keys in one and the other 36 in the one before.
      return kMaxKey - static_cast<std::int64_t>(rng() % 100);
  }
}

// The length comes from the caller's own count, so the map's counter is tested apart from its
// contents. A failed ASSERT leaves only this helper, and the calling test goes on. The checks draw
// from the caller's generator, so adding a draw here changes the edits that follow.
void expectSame(const Radix& r, const Model& m, std::int64_t length, std::mt19937_64& rng) {
  ASSERT_EQ(r.length(), length);
  const auto all = contents(r);
  ASSERT_EQ(all, RadixPairs(m.begin(), m.end()));
  EXPECT_EQ(r.firstValue(), m.empty() ? std::nullopt : std::optional(m.begin()->second));
  for (int i = 0; i < 20; ++i) {
    // Odd rounds take a key that is present, since a random key from the wide band would almost
    // never hit. The empty test also keeps rng() % m.size() from dividing by zero.
    const std::int64_t k = (i % 2 == 0 || m.empty()) ? randomKey(rng) : std::next(m.begin(), rng() % m.size())->first;
    auto it = m.find(k);
    EXPECT_EQ(r[k], it == m.end() ? std::nullopt : std::optional(it->second)) << "key " << k;
    auto after = m.lower_bound(k);
    EXPECT_EQ(asPair(r.entryAtOrAfter(k)), after == m.end() ? std::nullopt : std::optional<Pair>(*after))
        << "after " << k;
    auto upper = m.upper_bound(k);
    // upper_bound is the first key above k, so the one before it is the last key at or below k.
    // When upper is begin there is no such key and std::prev must not run.
    EXPECT_EQ(asPair(r.entryAtOrBefore(k)), upper == m.begin() ? std::nullopt : std::optional<Pair>(*std::prev(upper)))
        << "before " << k;
    std::int64_t a = randomKey(rng);
    // Every third range is at most 4999 wide. Limiting the width to kMaxKey - a keeps the sum from
    // overflowing: with a at kMaxKey - 10, at most 10 is added.
    std::int64_t b =
        i % 3 == 0 ? a + std::min<std::int64_t>(kMaxKey - a, static_cast<std::int64_t>(rng() % 5000)) : randomKey(rng);
    if (b < a) std::swap(a, b);
    EXPECT_EQ(between(r, a, b), RadixPairs(m.lower_bound(a), m.upper_bound(b))) << a << ".." << b;
  }
}

// Each step applies one random edit to the radix and the model: half are single sets, three in ten
// removals, the rest batches. The length is counted by hand beside them. Every 50 steps the two
// are compared and a snapshot is kept, to be compared again once all edits are done.
TEST(PersistentRadix, MatchesOrderedMapUnderRandomEdits) {
  std::mt19937_64 rng(20261215);
  struct Snapshot {
    Radix radix;
    Model model;
    std::int64_t length;
  };
  std::vector<Snapshot> snapshots;
  Radix r;
  Model m;
  std::int64_t length = 0;
  std::int64_t nextValue = 1;
  for (int step = 0; step < 1500; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      const std::int64_t k = randomKey(rng);
      r = r.set(k, nextValue);
      // Must run before m[k] is assigned, because the assignment inserts the key and contains
      // would then report it as old.
      length += m.contains(k) ? 0 : 1;
      m[k] = nextValue++;
    } else if (op < 8) {
      const std::int64_t k =
          (m.empty() || rng() % 2 == 0) ? randomKey(rng) : std::next(m.begin(), rng() % m.size())->first;
      const Radix before = r;
      r = r.remove(k);
      // Removing an absent key must hand back the very same map, and removing a present one must
      // not. The model still holds the key here; erasing it comes after.
      EXPECT_EQ(r.isIdenticalTo(before), !m.contains(k));
      length -= m.erase(k);
    } else if (op == 8) {
      std::vector<Entry> batch;
      for (int i = static_cast<int>(rng() % 40); i > 0; --i) batch.emplace_back(randomKey(rng), nextValue++);
      if (!batch.empty()) batch.push_back(Entry(batch.front().key, nextValue++));  // repeated key: last wins
      r = r.setAll(batch);
      // Applying the batch in order gives the model the last value of a repeated key, and contains
      // counts that key once, because its first occurrence has already inserted it.
      for (const Entry& e : batch) {
        if (!m.contains(e.key)) ++length;
        m[e.key] = e.value;
      }
    } else {
      // Overwrites existing keys (as editors do for pages they own), so the count stays exact.
      std::vector<Entry> batch;
      for (int i = static_cast<int>(rng() % 20); i > 0 && !m.empty(); --i) {
        batch.emplace_back(std::next(m.begin(), rng() % m.size())->first, nextValue++);
      }
      r = r.overwriteAll(batch);
      for (const Entry& e : batch) m[e.key] = e.value;
    }
    if (step % 50 == 0) {
      expectSame(r, m, length, rng);
      snapshots.push_back({r, m, length});
    }
  }
  expectSame(r, m, length, rng);
  // Earlier versions are untouched by everything built from them.
  for (const Snapshot& s : snapshots) expectSame(s.radix, s.model, s.length, rng);
  // A bulk build from the sorted model gives the same map.
  std::vector<Entry> sorted;
  for (auto [k, v] : m) sorted.emplace_back(k, v);
  const Radix built = Radix::fromSortedUniqueEntries(sorted);
  expectSame(built, m, static_cast<std::int64_t>(m.size()), rng);
  // A bulk build has just the levels its largest key needs. The edited map may have more, because
  // levels stay after large keys are removed, so its level count is not compared.
  EXPECT_EQ(built.levels(), m.empty() ? 1 : Radix::requiredLevels(m.rbegin()->first));
}

using RadixChange = std::tuple<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>>;

// Records each reported change as key, old value, new value. The visitor passes the older side
// first, and a null pointer means the key is absent on that side. The visit returns how many nodes
// it opened, stored only when asked for.
std::vector<RadixChange> changes(const Radix& now, const Radix& before, std::int64_t* opened = nullptr) {
  std::vector<RadixChange> out;
  const std::int64_t n =
      now.visitChangesFrom(before, [&](std::int64_t k, const std::int64_t* b, const std::int64_t* a) {
        out.emplace_back(k, b ? std::optional(*b) : std::nullopt, a ? std::optional(*a) : std::nullopt);
      });
  if (opened != nullptr) *opened = n;
  return out;
}

// The ordered set joins the keys of both models, so the result is ascending, as the visit must
// report it. A key whose value is equal on both sides is left out, even if it was written in
// between.
std::vector<RadixChange> bruteForceDiff(const Model& now, const Model& before) {
  std::set<std::int64_t> keys;
  for (auto& [k, v] : now) keys.insert(k);
  for (auto& [k, v] : before) keys.insert(k);
  std::vector<RadixChange> out;
  for (std::int64_t k : keys) {
    auto a = now.find(k);
    auto b = before.find(k);
    std::optional<std::int64_t> av = a == now.end() ? std::nullopt : std::optional(a->second);
    std::optional<std::int64_t> bv = b == before.end() ? std::nullopt : std::optional(b->second);
    if (av != bv) out.emplace_back(k, bv, av);
  }
  return out;
}

TEST(PersistentRadix, VisitChangesMatchesBruteForceAndOpensOnlyChangedPaths) {
  std::mt19937_64 rng(7);
  Model base;
  Radix r;
  for (int i = 0; i < 5000; ++i) {
    const auto k = static_cast<std::int64_t>(rng() % 5'000'000);
    base[k] = i;
    r = r.set(k, i);
  }
  // Keys below 5,000,000 lie between 64^3 = 262,144 and 64^4 = 16,777,216, so four levels are
  // needed. The count of path nodes below relies on this number.
  ASSERT_EQ(r.levels(), 4);
  for (int round = 0; round < 40; ++round) {
    Model m = base;
    Radix now = r;
    std::set<std::int64_t> touched;  // keys whose path was rebuilt
    for (int i = static_cast<int>(rng() % 12); i >= 0; --i) {
      const bool existing = rng() % 2 == 0;
      const std::int64_t k =
          existing ? std::next(m.begin(), rng() % m.size())->first : static_cast<std::int64_t>(rng() % 5'000'000);
      if (rng() % 3 == 0) {
        // Removing an absent key returns the same map and rebuilds no path, so only a real erase
        // counts as touched.
        if (m.erase(k) > 0) touched.insert(k);
        now = now.remove(k);
      } else {
        // Writing the same value still rebuilds the path, so the key is touched and its nodes are
        // opened, yet the difference must not list it.
        const std::int64_t v = rng() % 4 == 0 && m.contains(k) ? m[k] : 1'000'000 + i;  // sometimes the same value
        m[k] = v;
        now = now.set(k, v);
        touched.insert(k);
      }
    }
    std::int64_t opened = 0;
    EXPECT_EQ(changes(now, r, &opened), bruteForceDiff(m, base)) << "round " << round;
    // A node is named by its level and the key bits above it, and the set counts shared nodes
    // once. Touching 5 and 70 gives leaves 0 and 1 but the same node on the three upper levels, so
    // five nodes should be opened.
    std::set<std::pair<int, std::int64_t>> pathNodes;
    for (std::int64_t k : touched) {
      for (int level = 0; level < 4; ++level) pathNodes.emplace(level, k >> (6 * (level + 1)));
    }
    EXPECT_EQ(opened, static_cast<std::int64_t>(pathNodes.size())) << "round " << round;
    EXPECT_EQ(changes(r, now), bruteForceDiff(base, m)) << "reverse, round " << round;
  }
}

TEST(PersistentRadix, VisitChangesAcrossLevelCounts) {
  const Radix small = Radix().set(3, 30).set(40, 400);
  const Radix grown = small.set(1'000'000, 7);  // 4 levels, old entries under slot 0
  EXPECT_EQ(changes(grown, small), (std::vector<RadixChange>{{1'000'000, std::nullopt, 7}}));
  EXPECT_EQ(changes(small, grown), (std::vector<RadixChange>{{1'000'000, 7, std::nullopt}}));
  // Only more levels, same entries: nothing to report.
  const Radix tall = small.set(1'000'000, 7).remove(1'000'000);
  // The removal leaves the extra levels in place, so the next comparisons really set a four-level
  // map against a one-level map with equal entries.
  EXPECT_EQ(tall.levels(), 4);
  EXPECT_TRUE(changes(tall, small).empty());
  EXPECT_TRUE(changes(small, tall).empty());
  EXPECT_TRUE(changes(small, small).empty());
  const Radix changed = tall.set(3, 31).set(kMaxKey, 1);
  // kMaxKey raises the map to 11 levels, so the entries of the one-level map must be found at the
  // bottom of the path through slot 0.
  EXPECT_EQ(changes(changed, small), (std::vector<RadixChange>{{3, 30, 31}, {kMaxKey, std::nullopt, 1}}));
  EXPECT_EQ(changes(Radix(), changed),
            (std::vector<RadixChange>{{3, 31, std::nullopt}, {40, 400, std::nullopt}, {kMaxKey, 1, std::nullopt}}));
}

// Has no equality of its own, so two boxes with the same number can only be told apart, or
// matched, by their references.
struct Box : RefCounted {
  explicit Box(int v) : value(v) {}
  int value;
};

TEST(PersistentRadix, VisitChangesComparesReferencesByIdentity) {
  using Boxes = PersistentRadix<Ref<Box>>;
  const Ref<Box> one = makeRef<Box>(1);
  const Boxes a = Boxes().set(5, one);
  const Boxes same = a.set(5, one);
  EXPECT_FALSE(same.isIdenticalTo(a));  // a new path, but nothing to report
  int reported = 0;
  same.visitChangesFrom(a, [&](std::int64_t, const Ref<Box>*, const Ref<Box>*) { ++reported; });
  EXPECT_EQ(reported, 0);
  const Boxes equalContent = a.set(5, makeRef<Box>(1));
  // A new box with the same number is another reference, so it must be reported once. The counter
  // still stands at 0 from the first visit, which makes the final count of 1 belong to this one
  // alone.
  equalContent.visitChangesFrom(a, [&](std::int64_t k, const Ref<Box>* b, const Ref<Box>* n) {
    ++reported;
    EXPECT_EQ(k, 5);
    EXPECT_EQ(b->get(), one.get());
    EXPECT_NE(n->get(), one.get());
  });
  EXPECT_EQ(reported, 1);
}

TEST(PersistentRadix, LevelsFollowTheLargestKeyAndNeverShrink) {
  // Each level takes six bits of the key. 63 fits in one level, 64 needs a second and 4096 = 64^2
  // a third. Ten levels cover 60 bits, so 2^60 is the first key to need the eleventh, which holds
  // the last three bits.
  for (auto [key, levels] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1},
                                                                               {63, 1},
                                                                               {64, 2},
                                                                               {4095, 2},
                                                                               {4096, 3},
                                                                               {(std::int64_t{1} << 60) - 1, 10},
                                                                               {std::int64_t{1} << 60, 11},
                                                                               {kMaxKey, 11}}) {
    EXPECT_EQ(Radix::requiredLevels(key), levels) << key;
    EXPECT_EQ(Radix().set(key, 1).levels(), levels) << key;
  }
  const Radix one = Radix().set(0, 10).set(63, 11);
  ASSERT_EQ(one.levels(), 1);
  const Radix two = one.set(64, 12);
  EXPECT_EQ(two.levels(), 2);
  EXPECT_EQ(contents(two), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {63, 11}, {64, 12}}));
  // Removing 64 leaves only keys that would fit one level, and then none, yet both levels stay: an
  // empty map is known by its length, not by its level count.
  const Radix emptied = two.remove(0).remove(63).remove(64);
  EXPECT_EQ(emptied.levels(), 2);
  EXPECT_EQ(emptied.length(), 0);
  EXPECT_TRUE(emptied.isEmpty());
  EXPECT_FALSE(emptied.firstValue());
}

TEST(PersistentRadix, EmptyMapReadsAbsentAndUpdatesThatChangeNothingKeepIdentity) {
  const Radix& e = Radix::empty();
  EXPECT_FALSE(e[0]);
  EXPECT_FALSE(e.firstValue());
  EXPECT_FALSE(e.entryAtOrBefore(kMaxKey));
  EXPECT_FALSE(e.entryAtOrAfter(0));
  EXPECT_TRUE(between(e, 0, kMaxKey).empty());
  int calls = 0;
  e.forEach([&](std::int64_t, std::int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(e.remove(kMaxKey).isIdenticalTo(e));

  // 9000 gives this map three levels. Key 6 is then an absent slot in the leaf that holds 5, while
  // kMaxKey lies beyond everything the levels can reach, so the two removals find nothing in
  // different ways.
  const Radix r = Radix().set(5, 50).set(9000, 90);
  EXPECT_TRUE(r.remove(6).isIdenticalTo(r));
  EXPECT_TRUE(r.remove(kMaxKey).isIdenticalTo(r));  // beyond the levels
  EXPECT_TRUE(r.setAll(std::vector<Entry>{}).isIdenticalTo(r));
  EXPECT_TRUE(r.overwriteAll(std::vector<Entry>{}).isIdenticalTo(r));
  // set does not compare values: writing the same one makes a new map, and only the visit of
  // changes finds the two equal.
  EXPECT_FALSE(r.set(5, 50).isIdenticalTo(r));
  EXPECT_TRUE(changes(r.set(5, 50), r).empty());
}

TEST(PersistentRadix, RangeAndNeighbourEdges) {
  // 70 is slot 6 of the second leaf, so the map has two levels, reaches keys 0 to 4095, and has
  // each entry in a leaf of its own.
  const Radix r = Radix().set(5, 50).set(70, 700);
  EXPECT_EQ(between(r, 5, 5), (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 50}}));
  // A range whose start is above its end is empty, not a failure.
  EXPECT_TRUE(between(r, 6, 5).empty());
  EXPECT_TRUE(between(r, 6, 69).empty());
  EXPECT_EQ(between(r, 0, kMaxKey).size(), 2u);
  EXPECT_EQ(between(r, 6, kMaxKey), (std::vector<std::pair<std::int64_t, std::int64_t>>{{70, 700}}));
  EXPECT_TRUE(between(r, 4096, kMaxKey).empty());  // start beyond the levels
  // The bounds are checked when iteration begins, not when the range is made.
  auto lazy = r.entriesBetween(-1, 5);
  EXPECT_THROW((void)lazy.begin(), RangeFailure);
  auto lazyEnd = r.entriesBetween(0, -1);
  EXPECT_THROW((void)lazyEnd.begin(), RangeFailure);

  EXPECT_EQ(asPair(r.entryAtOrBefore(4096)), Pair(70, 700));  // 64^levels and above
  EXPECT_FALSE(r.entryAtOrAfter(4096));
  // 69 is slot 5 of the leaf where 70 has slot 6, so nothing before it is left there and the
  // search must go back to the first leaf. The next lookup crosses the same border forwards, from
  // 6 to 70.
  EXPECT_EQ(asPair(r.entryAtOrBefore(69)), Pair(5, 50));
  EXPECT_EQ(asPair(r.entryAtOrAfter(6)), Pair(70, 700));
  EXPECT_FALSE(r.entryAtOrBefore(4));
  EXPECT_FALSE(r.entryAtOrAfter(71));
}

// A cursor starts from the nodes of the previous key's path; wherever the next key falls (the same
// block of 64, the same block of 4096, elsewhere, beyond the levels, absent) it must answer with
// the very value find gives.
TEST(PersistentRadix, CursorAnswersAsFindDoes) {
  std::mt19937_64 rng(11);
  RadixPairs ids;
  for (std::int64_t k = 0; k < 10000; ++k) ids.emplace_back(k, k);
  // Dense page ids fill whole nodes; two holes leave nodes that are not full beside them.
  const Radix dense = Radix::fromSortedUniqueEntries(ids).remove(4100).remove(70);
  Radix sparse;
  for (int i = 0; i < 3000; ++i) sparse = sparse.set(randomKey(rng), i);
  const std::vector<Radix> maps{Radix(), Radix().set(5, 5), dense, sparse};
  for (std::size_t m = 0; m < maps.size(); ++m) {
    // One cursor serves all 5000 lookups on a map, so whatever it keeps from one key is put to the
    // test by the next.
    auto cursor = maps[m].cursor();
    std::int64_t key = 0;
    for (int i = 0; i < 5000; ++i) {
      // Mostly short steps, as a walk up a tree over dense ids takes, now and then a jump.
      switch (rng() % 4) {
        case 0:
          key = randomKey(rng);
          break;
        case 1:
          key = static_cast<std::int64_t>(rng() % 12000);
          break;
        default:
          // Steps run from -100 to 99. Capping the old key at kMaxKey - 200 keeps the sum from
          // overflowing, and the lower limit of 0 keeps a step from making a negative key, which
          // find refuses.
          key = std::max<std::int64_t>(0, std::min(key, kMaxKey - 200) + static_cast<std::int64_t>(rng() % 200) - 100);
      }
      // find returns a pointer to the stored value, so this compares addresses: an equal value
      // from some other node would fail.
      ASSERT_EQ(cursor.find(key), maps[m].find(key)) << "map " << m << ", key " << key;
    }
    EXPECT_THROW((void)cursor.find(-1), RangeFailure) << "map " << m;
  }
}

TEST(PersistentRadix, BadKeysFailBeforeAnythingIsBuilt) {
  const Radix r = Radix().set(1, 1);
  // Every call must report -1. The setAll batch also holds -2, so the first bad key is the one
  // named, and the bulk build is both negative and out of order, so the key check must come before
  // the order check.
  const std::vector<std::function<void()>> calls{
      [&] { (void)r[-1]; },
      [&] { (void)r.set(-1, 0); },
      [&] { (void)r.remove(-1); },
      [&] { (void)r.entryAtOrBefore(-1); },
      [&] { (void)r.entryAtOrAfter(-1); },
      [&] { (void)r.setAll({{2, 2}, {-1, 0}, {-2, 0}}); },
      [&] { (void)r.overwriteAll({{2, 2}, {-1, 0}}); },
      [&] { (void)Radix::fromSortedUniqueEntries({{3, 0}, {-1, 0}}); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " accepted a negative key";
    } catch (const RangeFailure& f) {
      EXPECT_EQ(f.name(), "key") << i;
      EXPECT_EQ(f.message(), "must be a non-negative 63-bit value") << i;
      EXPECT_EQ(f.value(), -1) << i;
    }
  }
  // The batches above began with a valid key 2; none of it may show in the map they were called
  // on.
  EXPECT_EQ(contents(r), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}}));
  try {
    (void)Radix::fromSortedUniqueEntries({{1, 0}, {1, 0}});
    ADD_FAILURE() << "accepted repeated keys";
  } catch (const ArgumentFailure& f) {
    EXPECT_EQ(f.name(), "values");
    EXPECT_EQ(f.message(), "keys must be strictly increasing");
    EXPECT_EQ(f.value(), "1");
  }
  EXPECT_THROW((void)Radix::fromSortedUniqueEntries({{2, 0}, {1, 0}}), ArgumentFailure);
}

TEST(PersistentRadix, BulkWritesCountKeysAsTheirCallersNeed) {
  const Radix r = Radix().set(1, 1).set(2, 2);
  // overwriteAll makes no lookups: a new key is stored but not counted.
  const Radix over = r.overwriteAll({{3, 3}, {1, 10}});
  // Three keys are stored but the length stays 2. A caller that needs an exact length must pass
  // only keys already present.
  EXPECT_EQ(over.length(), 2);
  EXPECT_EQ(over[3], 3);
  EXPECT_EQ(over[1], 10);
  // setAll counts each new key once, also when it is given twice (the last value wins).
  const Radix all = r.setAll({{3, 3}, {2, 20}, {3, 30}, {100000, 5}});
  // Two keys were there; 3 and 100000 are new, and the second 3 adds nothing. 100000 lies between
  // 64^2 and 64^3, hence the three levels below.
  EXPECT_EQ(all.length(), 4);
  EXPECT_EQ(all[3], 30);
  EXPECT_EQ(all[2], 20);
  EXPECT_EQ(all.levels(), 3);
  EXPECT_EQ(Radix::fromSortedUniqueEntries(std::vector<Entry>{}).length(), 0);
}

TEST(PersistentRadix, InPlaceWritesMatchOrderedMapAndNeverChangeACopy) {
  std::mt19937_64 rng(17);
  struct Snapshot {
    Radix radix;
    Model model;
  };
  std::vector<Snapshot> snapshots;
  RadixOwner owner;
  Radix r;
  Model m;
  std::int64_t nextValue = 1;
  // Clustered keys, so that most writes meet nodes an earlier write under the owner built.
  const auto key = [&] { return rng() % 8 == 0 ? randomKey(rng) : static_cast<std::int64_t>(rng() % 5000); };
  // Of each hundred steps about 55 set and 30 remove in place, five set persistently, five take a
  // snapshot, three drop one and two retire the token. Snapshots share nodes with r, so a later
  // write that reused a shared node would show up in the final comparison.
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    if (op < 55) {
      const std::int64_t k = key();
      r.setInPlace(k, nextValue, owner);
      m[k] = nextValue++;
    } else if (op < 85) {
      const std::int64_t k = (m.empty() || rng() % 4 == 0) ? key() : std::next(m.begin(), rng() % m.size())->first;
      r.removeInPlace(k, owner);
      m.erase(k);
    } else if (op < 90) {
      const std::int64_t k = key();
      r = r.set(k, nextValue);  // nodes no owner built, mixed in
      m[k] = nextValue++;
    } else if (op < 95) {
      snapshots.push_back({r, m});
    } else if (op < 98) {
      if (!snapshots.empty())
        snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(rng() % snapshots.size()));
    } else {
      owner.retire();
    }
    if (step % 200 == 0) expectSame(r, m, static_cast<std::int64_t>(m.size()), rng);
  }
  expectSame(r, m, static_cast<std::int64_t>(m.size()), rng);
  for (const Snapshot& s : snapshots) expectSame(s.radix, s.model, static_cast<std::int64_t>(s.model.size()), rng);
}

TEST(PersistentRadix, ASecondInPlaceWriteReusesTheNodesTheFirstCopied) {
  std::vector<Entry> entries;
  for (std::int64_t k = 0; k < 4096; ++k) entries.emplace_back(k, k);
  // Fills 64 leaves under one root, so every write below has a path of two nodes.
  const Radix base = Radix::fromSortedUniqueEntries(entries);
  RadixOwner owner;
  Radix r = base;
  r.setInPlace(5, -5, owner);  // copies the path once
  // The address of the value of 5 serves as a probe: it stays the same as long as its leaf is
  // rewritten in place, and changes when the leaf is copied.
  const std::int64_t* five = r.find(5);
  r.setInPlace(6, -6, owner);     // same leaf: rewritten
  r.setInPlace(4000, -1, owner);  // another leaf: only the shared root above it was the owner's
  EXPECT_EQ(r.find(5), five);
  EXPECT_EQ(base[5], 5);
  EXPECT_EQ(base[6], 6);
  EXPECT_EQ(base[4000], 4000);

  // A copy shares the owner's nodes, so the next write copies them again.
  const Radix frozen = r;
  r.setInPlace(7, -7, owner);
  EXPECT_NE(r.find(5), five);
  // The frozen copy keeps the old leaf alive, so the address is still valid and the new leaf
  // cannot have taken its place in memory.
  EXPECT_EQ(frozen.find(5), five);
  EXPECT_EQ(frozen[7], 7);
  EXPECT_EQ(r[7], -7);
  EXPECT_FALSE(r.isIdenticalTo(frozen));

  // A retired token, or another one, owns nothing.
  const std::int64_t* now = r.find(5);
  owner.retire();
  r.setInPlace(8, -8, owner);
  EXPECT_NE(r.find(5), now);
  // Taken again because the write of 8 moved the leaf; the next check must see the move caused by
  // the other token alone.
  now = r.find(5);
  const RadixOwner other;
  r.setInPlace(9, -9, other);
  EXPECT_NE(r.find(5), now);
  EXPECT_EQ(r.length(), 4096);
}

TEST(PersistentRadix, InPlaceInsertsGrowNodesAndRemovalsEmptyThem) {
  using Texts = PersistentRadix<std::string>;
  // The long text makes each value own heap memory, so a slot that is shifted, copied or destroyed
  // wrongly does real damage, which plain integers would hide.
  const auto text = [](std::int64_t k) { return "a value too long for the small-string buffer " + std::to_string(k); };
  RadixOwner owner;
  Texts r;
  std::map<std::int64_t, std::string> m;
  // Every leaf slot filled one by one, out of order, then keys that add levels.
  for (std::int64_t i = 0; i < 64; ++i) {
    // 37 is odd and so shares no factor with 64: the keys run 0, 37, 10, 47 and on, and meet each
    // slot once, with inserts before, between and after the filled ones.
    const std::int64_t k = (i * 37) % 64;
    r.setInPlace(k, text(k), owner);
    m[k] = text(k);
  }
  // These keys raise the map to 2, 7 and then 11 levels.
  for (const std::int64_t k : {std::int64_t{4095}, std::int64_t{1} << 40, kMaxKey}) {
    r.setInPlace(k, text(k), owner);
    m[k] = text(k);
  }
  const Texts copy = r;
  r.setInPlace(3, "changed", owner);
  EXPECT_EQ(copy[3], text(3));
  EXPECT_EQ(r.levels(), 11);
  std::vector<std::pair<std::int64_t, std::string>> all;
  r.forEach([&](std::int64_t k, const std::string& v) { all.emplace_back(k, v); });
  m[3] = "changed";
  EXPECT_EQ(all, (std::vector<std::pair<std::int64_t, std::string>>(m.begin(), m.end())));
  EXPECT_EQ(r.length(), 67);
  // The copy still shares nodes with r, so emptying r must leave all 67 entries of the copy in
  // place.
  for (const auto& [k, v] : m) r.removeInPlace(k, owner);
  r.removeInPlace(12, owner);  // absent: nothing
  EXPECT_TRUE(r.isEmpty());
  EXPECT_EQ(r.length(), 0);
  EXPECT_EQ(r.levels(), 11);
  EXPECT_EQ(copy.length(), 67);
  EXPECT_EQ(copy[kMaxKey], text(kMaxKey));
  EXPECT_THROW(r.setInPlace(-1, "", owner), RangeFailure);
}

}  // namespace
}  // namespace velmor::timeline
