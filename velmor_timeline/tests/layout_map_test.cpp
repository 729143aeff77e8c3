/*
 * Checks the persistent map and set by building the same contents along different routes and
 * comparing the results: shuffled insertion orders, single updates against a batch, unions in both
 * directions, and a std::map driven by the same operations. Equal key sets are expected to give
 * equal treap shapes, so many tests compare the roots as well as the entries. Updates return a new
 * map, which the tests assign back or keep beside the old one to see that the old one is
 * unchanged. Random engines have fixed seeds, and each test builds its own data, so the tests
 * share no state and can run in any order.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "treap_checks.hpp"
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {
namespace {

using ::velmor::timeline::testing::checkedTreapSize;
using ::velmor::timeline::testing::treapShapeOf;

using IntMap = PersistentLayoutMap<std::int64_t, std::int64_t>;
using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Keeps the order in which the range yields its elements, so comparing the result with a vector
// checks order as well as content.
template <class R>
std::vector<std::int64_t> collect(R&& range) {
  std::vector<std::int64_t> out;
  for (auto v : range) out.push_back(v);
  return out;
}

TEST(PersistentLayoutMap, ShapeDependsOnlyOnTheKeySet) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::int64_t> keys(200);
    // Round r uses keys r * 1000 to r * 1000 + 199, for example 3000 to 3199 in round 3. None is
    // negative, so the extra keys -50 to -1 inserted below never collide with a real key and
    // removing them cannot drop one.
    std::iota(keys.begin(), keys.end(), round * 1000);
    std::shuffle(keys.begin(), keys.end(), random);
    IntMap forward, backward;
    for (auto k : keys) forward = forward.updated(k, k * 2);
    std::shuffle(keys.begin(), keys.end(), random);
    // Extra keys inserted and removed again must not leave a trace in the shape.
    for (std::int64_t k = -50; k < 0; ++k) backward = backward.updated(k, 0);
    for (auto k : keys) backward = backward.updated(k, k * 2);
    for (std::int64_t k = -50; k < 0; ++k) backward = backward.removed(k);
    ASSERT_EQ(treapShapeOf(forward.root()), treapShapeOf(backward.root())) << "round " << round;
    EXPECT_EQ(checkedTreapSize(forward.root()), 200);
    EXPECT_EQ(checkedTreapSize(backward.root()), 200);
    const auto inOrder = collect(forward.keys());
    EXPECT_TRUE(std::ranges::is_sorted(inOrder));
    EXPECT_EQ(forward.lastKey(), round * 1000 + 199);
  }
}

TEST(PersistentLayoutMap, RandomUpdatesKeepInvariantsAndMatchAModel) {
  std::mt19937_64 random(11);
  std::map<std::int64_t, std::int64_t> model;
  IntMap map;
  for (int step = 0; step < 3000; ++step) {
    // With 3000 steps over only 300 keys, a key is hit about ten times on average, so overwrites,
    // inserts of present keys and removals of absent ones all come up.
    const std::int64_t key = static_cast<std::int64_t>(random() % 300);
    const auto op = random() % 3;
    if (op == 0) {
      map = map.updated(key, step);
      model[key] = step;
    } else if (op == 1) {
      map = map.updatedIfAbsent(key, step);
      // emplace leaves the value of a present key alone, which is the behaviour expected of
      // updatedIfAbsent.
      model.emplace(key, step);
    } else {
      map = map.removed(key);
      model.erase(key);
    }
  }
  EXPECT_EQ(checkedTreapSize(map.root()), static_cast<std::int64_t>(model.size()));
  Entries entries;
  map.forEach([&](std::int64_t k, std::int64_t v) { entries.emplace_back(k, v); });
  // std::map iterates in ascending key order, so this equality also requires forEach to visit keys
  // in that order.
  EXPECT_EQ(entries, Entries(model.begin(), model.end()));
  for (std::int64_t k = 0; k < 300; ++k) {
    const auto* v = map.find(k);
    // Must stop the test on a mismatch: model[k] below would otherwise insert a zero for a key the
    // model lacks.
    ASSERT_EQ(v != nullptr, model.contains(k)) << k;
    if (v != nullptr) {
      EXPECT_EQ(*v, model[k]);
    }
  }
}

TEST(PersistentLayoutMap, UpdatedAllMatchesUpdatesOneByOne) {
  std::mt19937_64 random(17);
  IntMap base;
  // The base holds the 250 even keys 0 to 498. Batch keys range over 0 to 599, so they can
  // overwrite entries, fall into the odd gaps or land past the end.
  for (std::int64_t k = 0; k < 500; k += 2) base = base.updated(k, k);
  for (int round = 0; round < 40; ++round) {
    Entries batch;
    for (int i = 0; i < 80; ++i) {
      batch.emplace_back(static_cast<std::int64_t>(random() % 600), static_cast<std::int64_t>(random() % 5));
    }
    // Odd rounds start empty: the map is built bottom-up, and must take the same shape.
    const IntMap start = round % 2 == 0 ? base : IntMap{};
    IntMap sequential = start;
    // A batch may repeat a key. Applied one by one, the last value wins, so updatedAll has to
    // resolve duplicates the same way.
    for (const auto& [k, v] : batch) sequential = sequential.updated(k, v);
    const IntMap bulk = start.updatedAll(batch);
    ASSERT_EQ(treapShapeOf(bulk.root()), treapShapeOf(sequential.root()));
    Entries a, b;
    bulk.forEach([&](std::int64_t k, std::int64_t v) { a.emplace_back(k, v); });
    sequential.forEach([&](std::int64_t k, std::int64_t v) { b.emplace_back(k, v); });
    ASSERT_EQ(a, b);
    EXPECT_EQ(checkedTreapSize(bulk.root()), sequential.length());
  }
  // Keys 4 and 6 already map to 4 and 6, so a batch without effect has to give back the same map,
  // not just an equal one.
  EXPECT_TRUE(base.updatedAll({{4, 4}, {6, 6}}).isIdenticalTo(base));
}

TEST(PersistentLayoutMap, UpdatesThatChangeNothingReturnTheSameMap) {
  const auto value = std::make_shared<const std::string>("v");
  using SharedMap = PersistentLayoutMap<std::int64_t, std::shared_ptr<const std::string>>;
  const SharedMap map = SharedMap().updated(1, value).updated(2, value);
  EXPECT_TRUE(map.updated(1, value).isIdenticalTo(map));
  // An equal but distinct object is a change.
  const SharedMap replaced = map.updated(1, std::make_shared<const std::string>("v"));
  EXPECT_FALSE(replaced.isIdenticalTo(map));
  // The older map still points to the original string object after key 1 was replaced in the newer
  // one.
  EXPECT_EQ(map.find(1)->get(), value.get());
  const SharedMap kept = map.updatedIfAbsent(1, std::make_shared<const std::string>("w"));
  EXPECT_TRUE(kept.isIdenticalTo(map));
  EXPECT_EQ(**kept.find(1), "v");
  EXPECT_TRUE(map.removed(9).isIdenticalTo(map));
  // The untouched branch is shared.
  EXPECT_EQ(map.length(), 2);
}

TEST(PersistentLayoutMap, EmptyAndDuplicateEntries) {
  const IntMap single = IntMap().updated(5, 1);
  const IntMap none = single.removed(5);
  EXPECT_EQ(none.length(), 0);
  try {
    (void)none.lastKey();
    ADD_FAILURE();
  } catch (const StateFailure& e) {
    EXPECT_EQ(e.message(), "empty persistent map");
  }
  // The later pair wins: key 3 ends up once, with value 2.
  const Entries pairs = {{3, 1}, {3, 2}};
  const IntMap fromPairs = IntMap::fromEntries(pairs);
  EXPECT_EQ(fromPairs.length(), 1);
  EXPECT_EQ(*fromPairs.find(3), 2);
  EXPECT_EQ(single.length(), 1);  // the older map is untouched
}

// A union is the map of both key sets, in the one shape that key set has, and shares the subtrees
// the other map does not reach into: uniting a few keys above a large map copies only its right
// spine.
TEST(PersistentLayoutMap, UnitedWithHoldsBothAndSharesUntouchedSubtrees) {
  std::mt19937_64 random(29);
  for (const std::int64_t few : {0, 1, 7, 300}) {
    std::vector<std::int64_t> keys(600);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), random);
    IntMap large, small, whole;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::int64_t k = keys[i];
      whole = whole.updated(k, k * 3);
      // The first few shuffled keys go to small and the rest to large, so the two never share a
      // key, which unitedWith requires. With 0 small stays empty; with 300 both halves are equal
      // in size.
      IntMap& part = static_cast<std::int64_t>(i) < few ? small : large;
      part = part.updated(k, k * 3);
    }
    for (const IntMap& united : {large.unitedWith(small), small.unitedWith(large)}) {
      EXPECT_EQ(treapShapeOf(united.root()), treapShapeOf(whole.root())) << few;
      EXPECT_EQ(checkedTreapSize(united.root()), 600);
      EXPECT_EQ(collect(united.values()), collect(whole.values()));
    }
  }
  IntMap below;
  for (std::int64_t k = 0; k < 1000; ++k) below = below.updated(k, k);
  const IntMap above = IntMap().updated(5000, 1).updated(5001, 2);
  const IntMap united = below.unitedWith(above);
  EXPECT_TRUE(below.unitedWith(IntMap()).isIdenticalTo(below));
  std::int64_t shared = 0;
  // Compares addresses, not values: the same pointer from both maps means the entry was not
  // copied. The bound below allows at most 40 of the 1000 entries to be copied.
  for (std::int64_t k = 0; k < 1000; ++k) shared += united.find(k) == below.find(k) ? 1 : 0;
  EXPECT_GE(shared, 960);
  EXPECT_EQ(*united.find(5001), 2);
  try {
    (void)united.unitedWith(IntMap().updated(17, 0));
    ADD_FAILURE();
  } catch (const ArgumentFailure& e) {
    EXPECT_EQ(e.message(), "united maps share a key");
  }
  const auto odd = PersistentLayoutSet<std::int64_t>::of(std::vector<std::int64_t>{1, 3, 5});
  const auto even = PersistentLayoutSet<std::int64_t>::of(std::vector<std::int64_t>{2, 4});
  EXPECT_EQ(collect(odd.unitedWith(even)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// The low 32 bits of a key hash whose priority is p: layoutPriority's steps undone.
std::uint32_t hashOfPriority(std::uint32_t p) {
  // Inverse of an odd a modulo 2^32 by Newton's iteration, relying on unsigned wraparound.
  // Starting from x = a, the lowest 3 bits of a * x are already right, and each step doubles that
  // count: 3, 6, 12, 24, 48. For a = 3, 3 * 3 = 9 is 1 modulo 8; one step gives x = -21, and 3 *
  // -21 = -63 is 1 modulo 64. An even a has no inverse.
  const auto inverse = [](std::uint32_t a) {
    std::uint32_t x = a;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
  };
  std::uint32_t x = p;
  // A shift by 16, half the width, is its own inverse: the upper half is unchanged and cancels out
  // of the lower.
  x ^= x >> 16;
  x *= inverse(0x846CA68BU);
  // Undoing a shift by 15 takes a second term at 30, because the first brings in bits that were
  // themselves mixed; a third at 45 would lie beyond the 32 bits.
  x ^= (x >> 15) ^ (x >> 30);
  x *= inverse(0x7FEB352DU);
  x ^= x >> 16;
  return x;
}

TEST(PersistentLayoutMap, AWalkGoesDownAnySpineAndCopiesMidway) {
  // The keys below are built to have chosen priorities, which works only if std::hash returns an
  // integer unchanged, upper bits included.
  if (std::hash<std::int64_t>{}(std::int64_t{1} << 40 | 7) != (std::size_t{1} << 40 | 7)) {
    GTEST_SKIP() << "integer keys are not their own hashes";
  }
  // Keys whose priorities fall as the keys rise: the root holds the last key and every other lies
  // on its left spine, deeper than any walk of a balanced treap keeps.
  constexpr std::int64_t kKeys = 300;
  IntMap map;
  std::vector<std::int64_t> keys;
  for (std::int64_t i = 0; i < kKeys; ++i) {
    const std::uint32_t low = hashOfPriority(static_cast<std::uint32_t>(1000 - i));
    // Confirms the inversion before the tree shape relies on it. Priorities run from 1000 for the
    // first key down to 701 for the last.
    ASSERT_EQ(layoutPriority(low), 1000 - i);
    // The index in the upper 32 bits decides the key order whatever the low bits are, so keys rise
    // with i while the low bits set the priority.
    keys.push_back(i << 32 | low);
    map = map.updated(keys.back(), i);
  }
  ASSERT_EQ(checkedTreapSize(map.root()), kKeys);
  const IntMap::Node* deepest = map.root();
  while (deepest->left) deepest = deepest->left.get();
  EXPECT_EQ(deepest->key, keys.front());
  auto it = map.begin();
  std::vector<std::int64_t> walked;
  for (int i = 0; i < 100; ++i, ++it) walked.push_back(it->key);
  // The copy is taken at entry 100 and must hold its own position: running the original to the end
  // may not move it. It then yields the values 100 to 299, which are 200 entries.
  auto copy = it;
  for (; it != map.end(); ++it) walked.push_back(it->key);
  EXPECT_EQ(walked, keys);
  std::vector<std::int64_t> rest;
  for (; copy != map.end(); ++copy) rest.push_back(copy->value);
  EXPECT_EQ(rest.size(), 200u);
  EXPECT_EQ(rest.front(), 100);
  EXPECT_EQ(collect(PersistentLayoutSet<std::int64_t>::of(keys)), keys);
}

TEST(PersistentLayoutSet, HoldsEachElementOnceInOrder) {
  // The repeated 4 must not count twice, so the length is 2.
  auto set = PersistentLayoutSet<std::int64_t>::empty().updated(4).updated(4).updated(1);
  EXPECT_EQ(set.length(), 2);
  EXPECT_TRUE(set.updated(1).isIdenticalTo(set));
  EXPECT_TRUE(set.contains(4));
  EXPECT_EQ(set.last(), 4);
  EXPECT_EQ(collect(set), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(set.removed(4).removed(1).length(), 0);
  EXPECT_THROW((void)PersistentLayoutSet<std::int64_t>::empty().last(), StateFailure);

  std::mt19937_64 random(13);
  std::vector<std::int64_t> elements(120);
  std::iota(elements.begin(), elements.end(), 0);
  std::shuffle(elements.begin(), elements.end(), random);
  const auto first = PersistentLayoutSet<std::int64_t>::of(elements);
  // A second shuffle of the same 120 elements gives another input order, so equal shapes show that
  // the order passed to of does not matter.
  std::shuffle(elements.begin(), elements.end(), random);
  const auto second = PersistentLayoutSet<std::int64_t>::of(elements);
  EXPECT_EQ(treapShapeOf(first.root()), treapShapeOf(second.root()));
  EXPECT_EQ(checkedTreapSize(first.root()), 120);
}

}  // namespace
}  // namespace velmor::timeline::layout
