/*
 * Checks the contract of three persistent indexes: one hashed by string, one that lays edits over
 * a fixed base, and one keyed by integer handles. An edit returns a new index and leaves its
 * source as it was, so the tests keep older versions and diff newer ones against them. Two helpers
 * flatten iteration and diffs into vectors, which makes order and repeats visible to plain
 * equality. The overlay index is also run against a std::map model under random edits.
 */
#include <velmor_timeline/engine/persistent_index.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

using Hash = PersistentHashIndex<std::string, int>;
using Overlay = PersistentOverlayIndex<int>;
using Handles = PersistentHandleIndex<int>;
using Pairs = std::vector<std::pair<std::string, int>>;
using Change = std::tuple<std::string, std::optional<int>, std::optional<int>>;
using HandleChange = std::tuple<std::int64_t, std::optional<int>, std::optional<int>>;

// Two pairs of keys with equal 32-bit FNV-1a hashes.
constexpr const char* kCollideA = "k32728";
constexpr const char* kCollideB = "k261234";

// Copies the value out, so a recorded change holds no pointer into an index. Null becomes nullopt,
// which keeps an absent key apart from a stored 0.
std::optional<int> opt(const int* v) { return v == nullptr ? std::nullopt : std::optional(*v); }

// Keeps the order of forEach, so comparing the result with a list checks iteration order too.
template <class Index>
Pairs entries(const Index& index) {
  Pairs out;
  index.forEach([&](const std::string& k, int v) { out.emplace_back(k, v); });
  return out;
}

// Each tuple is key, value before, value after: nullopt before means added, nullopt after means
// removed. The newer index is the first argument.
template <class Index>
std::vector<Change> changes(const Index& now, const Index& before) {
  std::vector<Change> out;
  now.visitChangesFrom(before,
                       [&](const std::string& k, const int* b, const int* a) { out.emplace_back(k, opt(b), opt(a)); });
  return out;
}

// Overload for handles, whose keys are integers: the callback in the template above takes a string
// and could not accept them.
std::vector<HandleChange> changes(const Handles& now, const Handles& before) {
  std::vector<HandleChange> out;
  now.visitChangesFrom(before,
                       [&](std::int64_t k, const int* b, const int* a) { out.emplace_back(k, opt(b), opt(a)); });
  return out;
}

TEST(PersistentHashIndex, HashIsFrozenFnv1a32) {
  EXPECT_EQ(persistentTextHash(""), 2166136261U);
  EXPECT_EQ(persistentTextHash("a"), 0xe40c292cU);
  EXPECT_EQ(persistentTextHash("foobar"), 0xbf9cf968U);
  // The bucket tests below mean something only while these two keys collide. If the hash changed,
  // another colliding pair would be needed.
  ASSERT_EQ(persistentTextHash(kCollideA), persistentTextHash(kCollideB));
}

TEST(PersistentHashIndex, CollidingKeysShareOneBucketInInsertionOrder) {
  const Hash empty = Hash::empty();
  const Hash both = empty.set(kCollideA, 1).set("other", 9).set(kCollideB, 2);
  EXPECT_EQ(both.length(), 3);
  EXPECT_EQ(both[kCollideA], 1);
  EXPECT_EQ(both[kCollideB], 2);
  EXPECT_FALSE(both["missing"]);
  // Setting an existing key keeps its place; a new key goes to the end of its bucket.
  const Hash replaced = both.set(kCollideA, 10);
  EXPECT_EQ(replaced.length(), 3);
  Pairs bucket;
  // Where "other" falls relative to the shared bucket is not part of this check, so it is filtered
  // out and only the order inside the bucket is compared.
  for (auto& [k, v] : entries(replaced)) {
    if (k != "other") bucket.emplace_back(k, v);
  }
  EXPECT_EQ(bucket, (Pairs{{kCollideA, 10}, {kCollideB, 2}}));
  // Removing one keeps the other; removing both drops the bucket.
  const Hash oneLeft = replaced.remove(kCollideA);
  EXPECT_FALSE(oneLeft[kCollideA]);
  EXPECT_EQ(oneLeft[kCollideB], 2);
  EXPECT_EQ(oneLeft.length(), 2);
  const Hash none = oneLeft.remove(kCollideB);
  EXPECT_EQ(entries(none), (Pairs{{"other", 9}}));
  EXPECT_TRUE(none.remove(kCollideB).isIdenticalTo(none));
  EXPECT_TRUE(both.remove("k32729").isIdenticalTo(both));  // absent key, other bucket
  // Writing an equal value still yields a distinct index, whereas removing an absent key returns
  // the same one. Identity is therefore not a test for equal contents.
  EXPECT_FALSE(both.set("other", 9).isIdenticalTo(both));
}

TEST(PersistentHashIndex, VisitChangesReportsRemovedAndChangedBeforeAddedWithinABucket) {
  const Hash before = Hash().set(kCollideA, 1).set("x", 5);
  const Hash after = before.remove(kCollideA).set(kCollideB, 2).set("x", 5).set("y", 6);
  // x was set to the same value: not reported.
  std::vector<Change> got = changes(after, before);
  std::vector<Change> bucket;
  for (auto& c : got) {
    if (std::get<0>(c) == kCollideA || std::get<0>(c) == kCollideB) bucket.push_back(c);
  }
  EXPECT_EQ(bucket, (std::vector<Change>{{kCollideA, 1, std::nullopt}, {kCollideB, std::nullopt, 2}}));
  // The three are the removal of one colliding key, the addition of the other, and the addition of
  // "y".
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(changes(before, before).empty());
}

TEST(PersistentOverlayIndex, BaseKeysKeepTheirPlaceAndNewKeysFollow) {
  const Overlay imported = Overlay::fromEntries({{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}});
  EXPECT_EQ(imported.length(), 3);
  EXPECT_EQ(entries(imported), (Pairs{{"a", 3}, {"b", 2}, {"c", 4}}));  // first place, last value

  const Overlay removed = imported.remove("a");
  EXPECT_FALSE(removed["a"]);
  EXPECT_EQ(removed.length(), 2);
  EXPECT_TRUE(removed.remove("a").isIdenticalTo(removed));
  EXPECT_TRUE(removed.remove("never").isIdenticalTo(removed));
  // "z" is set before "a" comes back, yet "a" returns to its base place at the front and "z" stays
  // behind the base keys.
  const Overlay revived = removed.set("z", 26).set("a", 7);
  EXPECT_EQ(revived.length(), 4);
  EXPECT_EQ(entries(revived), (Pairs{{"a", 7}, {"b", 2}, {"c", 4}, {"z", 26}}));
  EXPECT_EQ(entries(imported), (Pairs{{"a", 3}, {"b", 2}, {"c", 4}}));

  Overlay::Base base;
  base.set("k", 1);
  const Overlay adopted = Overlay::takeOwnership(std::move(base));
  EXPECT_EQ(adopted["k"], 1);
  EXPECT_EQ(adopted.length(), 1);
}

TEST(PersistentOverlayIndex, VisitChangesReportsEffectiveValues) {
  // Box has no data, so two boxes differ only by identity, and a change of value here means
  // another object.
  struct Box : RefCounted {};
  using Boxes = PersistentOverlayIndex<Ref<Box>>;
  const Ref<Box> one = makeRef<Box>();
  const Ref<Box> two = makeRef<Box>();
  const Boxes base = Boxes::fromEntries({{"a", one}, {"b", one}});
  // "a" is written with its own base value: its overlay entry changed, its value did not.
  const Boxes now = base.set("a", one).remove("b").set("c", two);
  std::vector<std::tuple<std::string, const Box*, const Box*>> got;
  now.visitChangesFrom(base, [&](const std::string& k, const Ref<Box>* b, const Ref<Box>* a) {
    got.emplace_back(k, b ? b->get() : nullptr, a ? a->get() : nullptr);
  });
  // The order of the two changes is left open. The size of the vector is checked as well, because
  // the set would hide a change reported twice.
  std::set<std::tuple<std::string, const Box*, const Box*>> unordered(got.begin(), got.end());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(unordered, (std::set<std::tuple<std::string, const Box*, const Box*>>{{"b", one.get(), nullptr},
                                                                                  {"c", nullptr, two.get()}}));
}

TEST(PersistentOverlayIndex, MatchesEffectiveMapUnderRandomEdits) {
  // The fixed seed makes a failing step reproducible.
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, int>> seed;
  std::map<std::string, int> model;
  for (int i = 0; i < 300; ++i) {
    seed.emplace_back("e" + std::to_string(i), i);
    model["e" + std::to_string(i)] = i;
  }
  const Overlay imported = Overlay::fromEntries(seed);
  Overlay index = imported;
  for (int step = 0; step < 2000; ++step) {
    const Overlay before = index;
    const std::map<std::string, int> beforeModel = model;
    // Runs one to four edits per step, so a diff spans several edits. A key that is absent, set
    // and then removed within one step must not be reported.
    for (int i = static_cast<int>(rng() % 4); i >= 0; --i) {
      // The base holds e0 to e299 and keys run to e399, so edits hit both base keys and new ones.
      const std::string key = "e" + std::to_string(rng() % 400);
      if (rng() % 3 == 0) {
        index = index.remove(key);
        model.erase(key);
      } else {
        // Only five values are possible, so a key is often rewritten with the value it already
        // has, which must give no change.
        const int v = static_cast<int>(rng() % 5);
        index = index.set(key, v);
        model[key] = v;
      }
    }
    ASSERT_EQ(index.length(), static_cast<std::int64_t>(model.size()));
    std::set<Change> expected;
    for (const auto& [k, v] : model) {
      auto it = beforeModel.find(k);
      if (it == beforeModel.end()) expected.emplace(k, std::nullopt, v);
      if (it != beforeModel.end() && it->second != v) expected.emplace(k, it->second, v);
    }
    for (const auto& [k, v] : beforeModel) {
      if (!model.contains(k)) expected.emplace(k, v, std::nullopt);
    }
    const auto got = changes(index, before);
    ASSERT_EQ(std::set<Change>(got.begin(), got.end()), expected) << "step " << step;
    ASSERT_EQ(got.size(), expected.size()) << "step " << step;
  }
  // The map drops order and repeated keys, so the size check below is what catches a key visited
  // twice.
  const Pairs all = entries(index);
  EXPECT_EQ((std::map<std::string, int>(all.begin(), all.end())), model);
  EXPECT_EQ(all.size(), model.size());
}

// The generation fills the low 16 bits and the slot sits above them: slot 2, generation 2 gives
// 131074. A generation of 65536 or more would spill into the slot.
constexpr std::int64_t packed(std::int64_t slot, std::int64_t generation) { return slot << 16 | generation; }

TEST(PersistentHandleIndex, GenerationsDecideWhatASlotHolds) {
  // The two lists run in parallel by slot. Slot 1 has a generation but no value, so it does not
  // count towards the length.
  const Handles base = Handles::takeOwnership({10, std::nullopt, 30}, {1, 1, 2});
  EXPECT_EQ(base.length(), 2);
  EXPECT_EQ(base[packed(0, 1)], 10);
  EXPECT_FALSE(base[packed(0, 2)]);  // right slot, other generation
  EXPECT_FALSE(base[packed(1, 1)]);
  EXPECT_EQ(base[packed(2, 2)], 30);
  // A slot past the end reads as absent, unlike a negative handle, which throws.
  EXPECT_FALSE(base[packed(99, 1)]);
  EXPECT_TRUE(base.remove(packed(0, 2)).isIdenticalTo(base));
  EXPECT_TRUE(base.remove(packed(1, 1)).isIdenticalTo(base));

  // A new generation replaces the old one in place: same length, removal then addition.
  const Handles next = base.set(packed(0, 2), 11);
  EXPECT_EQ(next.length(), 2);
  EXPECT_FALSE(next[packed(0, 1)]);
  EXPECT_EQ(next[packed(0, 2)], 11);
  EXPECT_EQ(changes(next, base),
            (std::vector<HandleChange>{{packed(0, 1), 10, std::nullopt}, {packed(0, 2), std::nullopt, 11}}));

  // Slot 5 lies beyond the three base slots, so the index must grow. Slots 0, 1 and 5 end up
  // filled.
  const Handles edited = next.remove(packed(2, 2)).set(packed(1, 1), 20).set(packed(5, 1), 50).set(packed(0, 2), 12);
  EXPECT_EQ(edited.length(), 3);
  // Changes come in slot order 0, 1, 2, 5, although the edits were made in the order 2, 1, 5, 0.
  EXPECT_EQ(changes(edited, next), (std::vector<HandleChange>{{packed(0, 2), 11, 12},
                                                              {packed(1, 1), std::nullopt, 20},
                                                              {packed(2, 2), 30, std::nullopt},
                                                              {packed(5, 1), std::nullopt, 50}}));
  EXPECT_TRUE(changes(edited.set(packed(5, 1), 50), edited).empty());
  EXPECT_THROW((void)base[-1], RangeFailure);
  EXPECT_THROW((void)base.set(-1, 0), RangeFailure);
  // Two values with one generation: lists of unequal length are rejected.
  EXPECT_THROW((void)Handles::takeOwnership({1, 2}, {1}), ArgumentFailure);
}

TEST(PersistentIndexes, DifferentBasesCannotBeComparedEvenWhenEqual) {
  const Overlay a = Overlay::fromEntries({{"k", 1}});
  const Overlay b = Overlay::fromEntries({{"k", 1}});
  // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
  try {
    (void)changes(a, b);
    ADD_FAILURE() << "compared overlay indexes of different bases";
  } catch (const StateFailure& f) {
    EXPECT_EQ(f.message(), "different overlay-index bases require an explicit rebuild");
  }
  const Handles x = Handles::takeOwnership({1}, {1});
  const Handles y = Handles::takeOwnership({1}, {1});
  try {
    (void)changes(x, y);
    ADD_FAILURE() << "compared handle indexes of different bases";
  } catch (const StateFailure& f) {
    EXPECT_EQ(f.message(), "different handle-index bases require an explicit rebuild");
  }
  // Versions derived from the same base stay comparable, and going from 1 to 2 and back to 1
  // leaves nothing to report.
  EXPECT_TRUE(changes(a.set("k", 2).set("k", 1), a).empty());
}

}  // namespace
}  // namespace velmor::timeline
