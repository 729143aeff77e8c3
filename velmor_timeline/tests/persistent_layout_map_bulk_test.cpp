// The bulk paths of the persistent layout map and set: builds and copies made in one block, the
// whole-tree copy that replaces nearly every value, values remade from the stored ones, runs found
// in one walk, and sets made from a map's keys or nodes. Each must give what the one-by-one operations give, in the
// same shape.

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "treap_checks.hpp"
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {
namespace map_bulk_test {
namespace {

using ::velmor::timeline::testing::checkedTreapSize;
using ::velmor::timeline::testing::treapShapeOf;

template <class Map>
auto entriesOf(const Map& map) {
  std::vector<std::pair<std::int64_t, typename std::remove_cvref_t<decltype(*map.find(0))>>> out;
  map.forEach([&](std::int64_t k, const auto& v) { out.emplace_back(k, v); });
  return out;
}

// A batch over a base of the even keys 0..798: `share` of them (every key for 1), with new odd
// keys, some values equal to the stored ones, and repeats of a key where the later pair wins.
struct BatchCase {
  const char* name;
  double share;
  int fresh;
  bool sameValues;
  bool repeats;
};

const BatchCase kBatches[] = {
    {"few", 0.05, 0, false, false},        {"half", 0.5, 3, false, true},
    {"belowCopy", 0.86, 0, false, false},  {"nearlyAll", 0.9, 2, false, false},
    {"all", 1.0, 0, false, true},          {"allAndMore", 1.0, 40, false, false},
    {"allUnchanged", 1.0, 0, true, false}, {"allButNewUnchanged", 1.0, 5, true, false},
};

template <class V, class Make>
void checkBatches(Make value) {
  using Map = PersistentLayoutMap<std::int64_t, V>;
  std::mt19937_64 random(41);
  Map base;
  for (std::int64_t k = 0; k < 800; k += 2) base = base.updated(k, value(k));
  for (const BatchCase& c : kBatches) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::int64_t, V>> batch;
    for (std::int64_t k = 0; k < 800; k += 2) {
      if (static_cast<double>(random() % 1000) < c.share * 1000) {
        batch.emplace_back(k, c.sameValues ? value(k) : value(k + 7));
      }
    }
    for (int i = 0; i < c.fresh; ++i) batch.emplace_back(2 * static_cast<std::int64_t>(random() % 450) + 1, value(i));
    std::ranges::sort(batch, {}, &std::pair<std::int64_t, V>::first);
    batch.erase(std::ranges::unique(batch, {}, &std::pair<std::int64_t, V>::first).begin(), batch.end());
    Map sequential = base;
    for (const auto& [k, v] : batch) sequential = sequential.updated(k, v);
    const Map sorted = base.updatedAllSorted(
        batch, [](const auto& e) -> const std::int64_t& { return e.first; },
        [](const auto& e) -> const V& { return e.second; });
    // Unsorted, with an earlier pair of a key that the later one overrides.
    auto shuffled = batch;
    std::ranges::shuffle(shuffled, random);
    if (c.repeats && !shuffled.empty()) shuffled.insert(shuffled.begin(), {shuffled.back().first, value(-1)});
    const Map bulk = base.updatedAll(shuffled);
    for (const Map* map : {&sorted, &bulk}) {
      EXPECT_EQ(treapShapeOf(map->root()), treapShapeOf(sequential.root()));
      EXPECT_EQ(entriesOf(*map), entriesOf(sequential));
      EXPECT_EQ(checkedTreapSize(map->root()), sequential.length());
      EXPECT_EQ(map->isIdenticalTo(base), sequential.isIdenticalTo(base));
    }
    // Remade from the stored values: a key the base lacks is left out and found null, and a value
    // remade as none keeps the stored one.
    Map present = base;
    for (const auto& [k, v] : batch) {
      if (base.containsKey(k)) present = present.updated(k, v);
    }
    std::vector<const typename Map::Node*> found;
    const Map remade = base.remadeAllSorted(
        batch, [](const auto& e) -> const std::int64_t& { return e.first; },
        [&](const auto& e, const V& old) noexcept -> std::optional<V> {
          if (!(old == value(e.first))) return value(-5);
          if (old == e.second) return std::nullopt;
          return e.second;
        },
        found);
    EXPECT_EQ(treapShapeOf(remade.root()), treapShapeOf(present.root()));
    EXPECT_EQ(entriesOf(remade), entriesOf(present));
    EXPECT_EQ(checkedTreapSize(remade.root()), present.length());
    EXPECT_EQ(remade.isIdenticalTo(base), present.isIdenticalTo(base));
    ASSERT_EQ(found.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(found[i], base.findNode(batch[i].first));
    // Remade as something a value converts from: stored as the value it makes.
    struct Made {
      const V* value;
      operator V() const { return *value; }  // NOLINT(google-explicit-constructor)
    };
    const Map converted = base.remadeAllSorted(
        batch, [](const auto& e) -> const std::int64_t& { return e.first; },
        [](const auto& e, const V& old) noexcept -> std::optional<Made> {
          if (old == e.second) return std::nullopt;
          return Made{&e.second};
        },
        found);
    EXPECT_EQ(entriesOf(converted), entriesOf(present));
    EXPECT_EQ(checkedTreapSize(converted.root()), present.length());
    // Remade from the nodes themselves, each passed once in key order: the nodes found above.
    std::vector<const typename Map::Node*> passed;
    passed.reserve(batch.size());
    const Map fromNodes = base.remadeAllSortedFromNodes(
        batch, [](const auto& e) -> const std::int64_t& { return e.first; },
        [&](const auto& e, const typename Map::Node& old) noexcept -> std::optional<V> {
          passed.push_back(&old);
          if (old.value == e.second) return std::nullopt;
          return e.second;
        });
    EXPECT_EQ(treapShapeOf(fromNodes.root()), treapShapeOf(present.root()));
    EXPECT_EQ(entriesOf(fromNodes), entriesOf(present));
    EXPECT_EQ(checkedTreapSize(fromNodes.root()), present.length());
    EXPECT_EQ(fromNodes.isIdenticalTo(base), present.isIdenticalTo(base));
    std::erase(found, nullptr);
    EXPECT_EQ(passed, found);
  }
}

TEST(PersistentLayoutMapBulk, UpdatesOfAnyShareOfTheKeysMatchUpdatesOneByOne) {
  // Plain values go through blocks; text values, whose copies may throw, never do.
  checkBatches<std::int64_t>([](std::int64_t k) { return k * 3; });
  checkBatches<std::string>([](std::int64_t k) { return std::to_string(k * 3); });
  const auto shared = std::make_shared<const int>(1);
  using SharedMap = PersistentLayoutMap<std::int64_t, std::shared_ptr<const int>>;
  SharedMap map;
  for (std::int64_t k = 0; k < 64; ++k) map = map.updated(k, shared);
  std::vector<std::pair<std::int64_t, std::shared_ptr<const int>>> same;
  for (std::int64_t k = 0; k < 64; ++k) same.emplace_back(k, shared);
  EXPECT_TRUE(map.updatedAll(same).isIdenticalTo(map));
  same[9].second = std::make_shared<const int>(1);  // equal, but another object
  EXPECT_FALSE(map.updatedAll(same).isIdenticalTo(map));
}

TEST(PersistentLayoutMapBulk, NodesMadeTogetherLiveAsLongAsAnyMapReachesThem) {
  using Map = PersistentLayoutMap<std::int64_t, std::shared_ptr<const std::int64_t>>;
  std::vector<std::shared_ptr<const std::int64_t>> values;
  std::vector<std::pair<std::int64_t, std::shared_ptr<const std::int64_t>>> entries;
  for (std::int64_t k = 0; k < 300; ++k) {
    values.push_back(std::make_shared<const std::int64_t>(k));
    entries.emplace_back(k, values.back());
  }
  const auto stored = [&] {
    long count = 0;
    for (const auto& v : values) count += v.use_count() - 1;
    return count;
  };
  auto built = std::make_unique<Map>(Map{}.updatedAll(entries));  // one block
  auto edited = std::make_unique<Map>(built->removed(150).updated(7, values[8]));
  for (auto& [k, v] : entries) v = values[static_cast<std::size_t>(299 - k)];
  auto copied = std::make_unique<Map>(edited->updatedAll(entries));  // a whole copy, another block
  entries.clear();
  EXPECT_EQ(**copied->find(0), 299);
  built.reset();
  EXPECT_EQ(**edited->find(7), 8);
  EXPECT_EQ(**edited->find(299), 299);
  copied.reset();
  EXPECT_EQ(**edited->find(0), 0);
  EXPECT_EQ(edited->find(150), nullptr);
  EXPECT_EQ(stored(), 299);
  // A whole copy remade from the nodes, the even keys' values replaced, the odd ones' kept: its
  // nodes hold each value once and give them all back with the last map that reaches them.
  std::vector<std::int64_t> keys(300);
  std::iota(keys.begin(), keys.end(), 0);
  auto remade = std::make_unique<Map>(edited->remadeAllSortedFromNodes(
      keys, [](const std::int64_t& k) -> const std::int64_t& { return k; },
      [&](const std::int64_t& k, const Map::Node&) noexcept -> std::optional<std::shared_ptr<const std::int64_t>> {
        if (k % 2 != 0) return std::nullopt;
        return values[static_cast<std::size_t>(299 - k)];
      }));
  EXPECT_EQ(checkedTreapSize(remade->root()), 299);
  EXPECT_EQ(**remade->find(2), 297);
  EXPECT_EQ(**remade->find(7), 8);
  EXPECT_EQ(stored(), 2 * 299);
  edited.reset();
  EXPECT_EQ(**remade->find(299), 299);
  EXPECT_EQ(stored(), 299);
  remade.reset();
  edited.reset();
  EXPECT_EQ(stored(), 0);
}

TEST(PersistentLayoutMapBulk, FindsEveryKeyOfASortedRun) {
  PersistentLayoutMap<std::int64_t, std::int64_t> map;
  for (std::int64_t k = 0; k < 2000; k += 2) map = map.updated(k, k);
  std::mt19937_64 random(5);
  // Short runs are looked up, long ones merged in order; absent keys, repeats and keys past either
  // end in both.
  for (const int length : {0, 1, 9, 60, 900, 3000}) {
    std::vector<std::int64_t> run;
    for (int i = 0; i < length; ++i) run.push_back(static_cast<std::int64_t>(random() % 2100) - 50);
    std::ranges::sort(run);
    const auto nodes = map.findAllSorted(run, [](std::int64_t k) { return k; });
    ASSERT_EQ(nodes.size(), run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::int64_t* found = map.find(run[i]);
      EXPECT_EQ(nodes[i] == nullptr ? nullptr : &nodes[i]->value, found) << length << " " << run[i];
    }
  }
  using Empty = PersistentLayoutMap<std::int64_t, int>;
  EXPECT_EQ(Empty{}.findAllSorted(std::vector<std::int64_t>{3}, std::identity{}),
            std::vector<const Empty::Node*>{nullptr});
}

TEST(PersistentLayoutMapBulk, AMapMadeFromFoundNodesTakesTheShapeOfItsKeys) {
  using Map = PersistentLayoutMap<std::int64_t, std::int64_t>;
  using Other = PersistentLayoutMap<std::int64_t, std::string>;
  Other other;
  for (std::int64_t k = 0; k < 600; k += 3) other = other.updated(k, "v");
  // Keys the other map holds take its nodes' priorities (some left to be hashed), the rest are hashed.
  struct Entry {
    std::int64_t key;
    const Other::Node* found;
  };
  std::vector<Entry> run;
  Map expected;
  for (std::int64_t k = -30; k < 640; k += 2) {
    run.push_back({k, k % 4 == 0 ? nullptr : other.findNode(k)});
    expected = expected.updated(k, 10 * k);
  }
  const Map made = Map::ofSortedFound<std::string>(
      run, [](const Entry& e) -> const std::int64_t& { return e.key; }, [](const Entry& e) { return 10 * e.key; },
      [](const Entry& e) { return e.found; });
  EXPECT_EQ(treapShapeOf(made.root()), treapShapeOf(expected.root()));
  EXPECT_EQ(checkedTreapSize(made.root()), std::ssize(run));
  EXPECT_EQ(entriesOf(made), entriesOf(expected));
  EXPECT_EQ(Map::ofSortedFound<std::string>(
                std::vector<Entry>{}, [](const Entry& e) -> const std::int64_t& { return e.key; },
                [](const Entry&) { return std::int64_t{0}; }, [](const Entry& e) { return e.found; })
                .length(),
            0);
}

// A seek lands where find and the ordered walk agree: on the key where the map holds it, else on
// the next key held; a key behind or at the walk leaves it; past the last key it ends. The map
// holds a chain of keys whose priorities rise as the keys fall, so the walk's stack spills past
// its in-place levels.
TEST(PersistentLayoutMapBulk, ASeekForwardLandsOnTheFirstKeyNotBelowIt) {
  using Map = PersistentLayoutMap<std::int64_t, std::int64_t>;
  std::map<std::int64_t, std::int64_t> reference;
  for (std::int64_t k = 0; k < 30'000; k += 3) reference.emplace(k, -k);
  // Above those, each key of the chain below the last and of a priority a little above its: a
  // left spine.
  std::uint32_t last = 0;
  for (std::int64_t k = 59'999, chained = 0; k > 30'000 && chained < 48; --k) {
    const std::uint32_t p = layoutPriority(std::hash<std::int64_t>{}(k));
    if (p <= last || p - last > (1U << 25)) continue;
    last = p;
    ++chained;
    reference.emplace(k, -k);
  }
  const Map map = Map{}.updatedAll({reference.begin(), reference.end()});
  // The most nodes a walk's stack holds: the most left turns on a path from the root.
  const auto leftTurns = [](const auto& self, const Map::Node* n) -> std::int64_t {
    if (n == nullptr) return 0;
    return std::max(1 + self(self, n->left.get()), self(self, n->right.get()));
  };
  ASSERT_GT(leftTurns(leftTurns, map.root()), 32);
  std::mt19937_64 random(41);
  for (const std::int64_t reach : {2, 40, 5'000, 70'000}) {
    auto walk = map.begin();
    std::int64_t target = -5;
    for (int step = 0; step < 400 && walk != std::default_sentinel; ++step) {
      // Mostly forward by up to reach, now and then at or behind the walk.
      const std::int64_t jump =
          static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(reach)) - (step % 7 == 0 ? reach / 2 + 1 : 0);
      target += jump;
      const std::int64_t at = walk->key;
      walk.seek(target);
      const auto expected = reference.lower_bound(std::max(target, at));
      if (expected == reference.end()) {
        EXPECT_TRUE(walk == std::default_sentinel) << target;
        break;
      }
      ASSERT_FALSE(walk == std::default_sentinel) << target;
      ASSERT_EQ(walk->key, expected->first) << "seek to " << target << " from " << at;
      EXPECT_EQ(&walk->value, map.find(walk->key));
      // The walk goes on from there in order.
      auto next = std::next(expected);
      ++walk;
      if (next == reference.end()) {
        EXPECT_TRUE(walk == std::default_sentinel);
        break;
      }
      ASSERT_EQ(walk->key, next->first);
      target = std::max(target, walk->key);
    }
  }
  auto walk = map.begin();
  walk.seek(60'000);
  EXPECT_TRUE(walk == std::default_sentinel);
  walk.seek(7);  // an ended walk stays ended
  EXPECT_TRUE(walk == std::default_sentinel);
  auto empty = Map{}.begin();
  empty.seek(0);
  EXPECT_TRUE(empty == std::default_sentinel);
}

TEST(PersistentLayoutSetBulk, SetsMadeFromAMapsKeysOrNodesTakeTheShapeOfTheirKeys) {
  using Map = PersistentLayoutMap<std::int64_t, std::string>;
  using Set = PersistentLayoutSet<std::int64_t>;
  std::vector<std::int64_t> keys(500);
  std::iota(keys.begin(), keys.end(), -100);
  std::mt19937_64 random(23);
  std::vector<std::int64_t> shuffled = keys;
  std::ranges::shuffle(shuffled, random);
  Map map;
  for (const std::int64_t k : shuffled) map = map.updated(k, "v");
  const Set ofKeys = Set::of(shuffled);
  EXPECT_EQ(treapShapeOf(Set::keysOf(map).root()), treapShapeOf(map.root()));
  EXPECT_EQ(treapShapeOf(ofKeys.root()), treapShapeOf(map.root()));
  EXPECT_EQ(treapShapeOf(Set::of(keys).root()), treapShapeOf(map.root()));  // sorted input, read in place
  const auto copied = map.withEveryValue(std::int64_t{4});
  EXPECT_EQ(treapShapeOf(copied.root()), treapShapeOf(map.root()));
  EXPECT_EQ(*copied.find(17), 4);
  EXPECT_EQ(Set::keysOf(Map{}).length(), 0);
  // Every third key found in the map, the others (and keys the map lacks) hashed.
  std::vector<std::pair<std::int64_t, const Map::Node*>> run;
  std::vector<std::int64_t> elements;
  for (std::int64_t k = -120; k < 420; k += 2) {
    run.emplace_back(k, k % 3 == 0 ? map.findNode(k) : nullptr);
    elements.push_back(k);
  }
  const Set found = Set::ofSortedFound<std::string>(
      run, [](const auto& e) -> const std::int64_t& { return e.first; }, [](const auto& e) { return e.second; });
  EXPECT_EQ(treapShapeOf(found.root()), treapShapeOf(Set::of(elements).root()));
  EXPECT_EQ(checkedTreapSize(found.root()), std::ssize(elements));
}

}  // namespace
}  // namespace map_bulk_test
}  // namespace velmor::timeline::layout
