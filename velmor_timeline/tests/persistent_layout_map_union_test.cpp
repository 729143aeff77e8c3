// The union of two persistent layout maps against the same entries inserted one by one: the same
// entries in the same shape, whichever side is which, however finely the key sets interleave, and
// with no node made that the union does not keep.

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "treap_checks.hpp"
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {
namespace map_union_test {
namespace {

using ::velmor::timeline::testing::checkedTreapSize;

// A value that counts its copies: a node made copies its value once.
struct Counted {
  static inline std::int64_t copies = 0;
  std::int64_t v = 0;
  explicit Counted(std::int64_t value) : v(value) {}
  Counted(const Counted& o) : v(o.v) { ++copies; }
  Counted(Counted&& o) noexcept = default;
  Counted& operator=(const Counted&) = default;
  friend bool operator==(const Counted&, const Counted&) = default;
};
using Map = PersistentLayoutMap<std::int64_t, Counted>;
using Node = Map::Node;

std::string shapeOf(const Node* n) {
  if (n == nullptr) return ".";
  return "(" + shapeOf(n->left.get()) + std::to_string(n->key) + ":" + std::to_string(n->value.v) +
         shapeOf(n->right.get()) + ")";
}

void nodesOf(const Node* n, std::set<const Node*>& out) {
  if (n == nullptr) return;
  out.insert(n);
  nodesOf(n->left.get(), out);
  nodesOf(n->right.get(), out);
}

// The map of the keys, each bound to a value that tells its side.
Map mapOf(const std::vector<std::int64_t>& keys, std::int64_t side) {
  Map map;
  for (const std::int64_t k : keys) map = map.updated(k, Counted(3 * k + side));
  return map;
}

// Keys k and k + 2^32 have the same priority (it reads the low 32 bits of the hash).
constexpr std::int64_t kTwin = std::int64_t{1} << 32;

struct Interleaving {
  const char* name;
  std::function<bool(std::int64_t)> inB;  // of the keys 0..count-1, those that go to b
  std::int64_t count;
  bool twins = false;  // the i-th key i / 2, moved up by kTwin where i is odd
};

const Interleaving kInterleavings[] = {
    {"bEmpty", [](std::int64_t) { return false; }, 300},
    {"bAbove", [](std::int64_t k) { return k >= 250; }, 300},
    {"bBelowAndAbove", [](std::int64_t k) { return k < 20 || k >= 280; }, 300},
    {"alternating", [](std::int64_t k) { return k % 2 == 1; }, 600},
    {"oneInEight", [](std::int64_t k) { return k % 8 == 3; }, 1200},
    {"runsOfTwenty", [](std::int64_t k) { return k / 20 % 2 == 1; }, 800},
    {"fewInside", [](std::int64_t k) { return k == 17 || k == 500 || k == 998; }, 1000},
    {"single", [](std::int64_t k) { return k == 1; }, 2},
    {"random", [](std::int64_t k) { return (k * 2654435761) % 7 < 2; }, 900},
    // Pairs of keys with equal priorities, one of each pair on each side.
    {"priorityTwins", [](std::int64_t k) { return k % 2 == 1; }, 400, true},
};

TEST(PersistentLayoutMapUnion, MatchesTheEntriesInsertedOneByOneInTheSameShape) {
  for (const Interleaving& c : kInterleavings) {
    std::vector<std::int64_t> aKeys;
    std::vector<std::int64_t> bKeys;
    std::vector<std::pair<std::int64_t, std::int64_t>> all;
    for (std::int64_t i = 0; i < c.count; ++i) {
      const std::int64_t k = c.twins ? i / 2 + i % 2 * kTwin : i;
      const bool b = c.inB(i);
      (b ? bKeys : aKeys).push_back(k);
      all.emplace_back(k, b ? 1 : 0);
    }
    std::ranges::sort(all);
    Map reference;
    for (const auto& [k, side] : all) reference = reference.updated(k, Counted(3 * k + side));
    const Map a = mapOf(aKeys, 0);
    const Map b = mapOf(bKeys, 1);
    std::set<const Node*> before;
    nodesOf(a.root(), before);
    nodesOf(b.root(), before);
    for (const bool aFirst : {true, false}) {
      const std::int64_t copies = Counted::copies;
      const Map united = aFirst ? a.unitedWith(b) : b.unitedWith(a);
      const std::int64_t made = Counted::copies - copies;
      SCOPED_TRACE(std::string(c.name) + (aFirst ? " a with b" : " b with a"));
      EXPECT_EQ(shapeOf(united.root()), shapeOf(reference.root()));
      EXPECT_EQ(checkedTreapSize(united.root()), c.count);
      std::set<const Node*> nodes;
      nodesOf(united.root(), nodes);
      std::int64_t fresh = 0;
      for (const Node* n : nodes) fresh += before.contains(n) ? 0 : 1;
      EXPECT_EQ(made, fresh) << "nodes made and dropped";
      if (aKeys.empty() || bKeys.empty()) {
        EXPECT_TRUE(united.isIdenticalTo(aKeys.empty() ? b : a));
      }
    }
  }
}

TEST(PersistentLayoutMapUnion, RefusesMapsThatShareAKey) {
  std::vector<std::int64_t> evens;
  for (std::int64_t k = 0; k < 200; k += 2) evens.push_back(k);
  const Map a = mapOf(evens, 0);
  // The shared key at either end, inside, among keys of b's own, and every key shared.
  const std::vector<std::vector<std::int64_t>> shared = {
      {0}, {198}, {100}, {1, 3, 51, 52, 53, 301}, {-5, 7, 199, 500, 64}, evens};
  for (const auto& keys : shared) {
    const Map b = mapOf(keys, 1);
    for (const bool aFirst : {true, false}) {
      try {
        (void)(aFirst ? a.unitedWith(b) : b.unitedWith(a));
        ADD_FAILURE() << "no failure for " << keys.size() << " keys from " << keys.front();
      } catch (const ArgumentFailure& e) {
        EXPECT_EQ(e.message(), "united maps share a key");
      }
    }
  }
  const auto odd = PersistentLayoutSet<std::int64_t>::of(std::vector<std::int64_t>{1, 3, 5});
  EXPECT_THROW((void)odd.unitedWith(PersistentLayoutSet<std::int64_t>::of(std::vector<std::int64_t>{2, 3})),
               ArgumentFailure);
}

}  // namespace
}  // namespace map_union_test
}  // namespace velmor::timeline::layout
