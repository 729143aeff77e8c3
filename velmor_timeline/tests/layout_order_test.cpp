/*
 * Checks an ordered sequence of unique bodies, kept as a balanced tree of leaf pages, that finds a
 * body by position and a position by body. Edits return a new sequence, leave the base readable
 * and record what they inserted, removed or moved. From these records a later sequence tells its
 * changes since an earlier one. A recipe describes a sequence as reused ranges of a base plus
 * explicit bodies, and reconciling the base with it produces that content. Plain vectors serve as
 * the expected result.
 */
#include <algorithm>
#include <ostream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_sequence.hpp>

namespace velmor::timeline::layout {

namespace {

using Ids = std::vector<LayoutBodyId>;

LayoutBodyId element(int slot) { return LayoutBodyId::element(ElementHandle(slot, 1)); }
// The ordinal keeps several cues of one slot apart; with the same slot and ordinal the ids are
// equal.
LayoutBodyId cue(int slot, int ordinal = 0) {
  return LayoutBodyId::derived("caption-cue", ordinal, ElementHandle(slot, 1), 1);
}
LayoutBodyId reservation(int slot) { return LayoutBodyId::reservation(ElementHandle(slot, 1), 0, 1); }

// Slots count up from first, so in elements(1, n) the body at index k has slot k + 1. Tests that
// name a base body by its slot rely on this.
Ids elements(int first, int count) {
  Ids ids;
  for (int i = 0; i < count; ++i) ids.push_back(element(first + i));
  return ids;
}

Ids contentOf(const LayoutOrderSequence& s) {
  Ids out;
  for (const auto& id : s) out.push_back(id);
  return out;
}

using velmor::timeline::testing::failure;

// Leaf lengths left to right; checks heights, lengths and balance on the way.
void leavesOf(const order_detail::OrderPage* page, std::vector<std::int64_t>& out) {
  if (page->isLeaf()) {
    EXPECT_EQ(page->length, static_cast<std::int64_t>(page->entries.size()));
    out.push_back(page->length);
    return;
  }
  // A difference of one is allowed; more would mean that an edit left the tree unbalanced.
  EXPECT_LE(std::abs(page->left->height - page->right->height), 1);
  EXPECT_EQ(page->height, 1 + std::max(page->left->height, page->right->height));
  EXPECT_EQ(page->length, page->left->length + page->right->length);
  leavesOf(page->left.get(), out);
  leavesOf(page->right.get(), out);
}

// 300 bodies fill two leaves of 128 and leave 44 for the last one. The positions read afterwards
// are chosen around those edges.
TEST(LayoutOrderSequence, OfBuildsFullLeavesUnderABalancedTree) {
  const Ids ids = elements(1, 300);
  const auto s = LayoutOrderSequence::of(ids);
  std::vector<std::int64_t> leaves;
  leavesOf(s.data().root.get(), leaves);
  EXPECT_EQ(leaves, (std::vector<std::int64_t>{128, 128, 44}));
  EXPECT_EQ(s.length(), 300);
  // Position 128 is the first entry of the second leaf.
  EXPECT_EQ(s.at(128), ids[128]);
  EXPECT_EQ(s[299], ids[299]);
  EXPECT_EQ(contentOf(s), ids);
  // Steps of 37 touch all three leaves, for example 111, 148 and 259.
  for (int i = 0; i < 300; i += 37) EXPECT_EQ(s.rankOf(ids[static_cast<std::size_t>(i)]), i);
  // A freshly built order has no history: depth 0 and no recorded change.
  EXPECT_EQ(s.editDepth(), 0);
  EXPECT_EQ(s.change(), nullptr);
  EXPECT_TRUE(LayoutOrderSequence::of(s).isIdenticalTo(s));
  // A bad single position throws IndexFailure, while bad range bounds throw RangeFailure.
  EXPECT_THROW((void)s.at(300), IndexFailure);
  EXPECT_THROW((void)s.at(-1), IndexFailure);
  // The range is half open, and it crosses the edge between the first two leaves.
  EXPECT_EQ(s.getRange(126, 130).toVector(), Ids(ids.begin() + 126, ids.begin() + 130));
  EXPECT_THROW((void)s.getRange(5, 301), RangeFailure);

  const auto empty = LayoutOrderSequence::of(Ids{});
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.rankOf(ids[0]), -1);
  EXPECT_TRUE(contentOf(empty).empty());
  EXPECT_EQ(failure<LayoutStructuralError>([] { (void)LayoutOrderSequence::of({element(1), element(1)}); }),
            "order contains duplicate bodies");
}

TEST(LayoutOrderSequence, EditsShareTheBaseAndRecordTheirChange) {
  const Ids ids = elements(1, 10);
  const auto base = LayoutOrderSequence::of(ids);
  LayoutOrderMetrics metrics;
  // Removes positions 2 and 3, the end being exclusive, so the body at 4 moves up to rank 2.
  const auto erased = base.erased(2, 4, &metrics);
  EXPECT_GT(metrics.createdPages, 0);
  EXPECT_EQ(erased.rankOf(ids[2]), -1);
  EXPECT_EQ(erased.rankOf(ids[3]), -1);
  EXPECT_EQ(erased.rankOf(ids[4]), 2);
  // The base must still find the erased body, although both orders share pages.
  EXPECT_EQ(base.rankOf(ids[3]), 3);
  ASSERT_NE(erased.change(), nullptr);
  EXPECT_EQ(erased.change()->removed.toVector(), (Ids{ids[2], ids[3]}));
  EXPECT_EQ(erased.editDepth(), 1);
  // An edit keeps the lineage of its base but gets an identity of its own.
  EXPECT_EQ(erased.lineage(), base.lineage());
  EXPECT_NE(erased.identity(), base.identity());
  // An empty range is no edit: the same order comes back and no step is recorded.
  EXPECT_TRUE(base.erased(3, 3).isIdenticalTo(base));

  const auto appended = erased.inserted(erased.length(), {element(50), element(51)});
  // Eight bodies remained after the erase, so the two new ones take ranks 8 and 9.
  EXPECT_EQ(appended.rankOf(element(51)), 9);
  EXPECT_EQ(appended.change()->inserted, (Ids{element(50), element(51)}));
  EXPECT_TRUE(appended.inserted(0, {}).isIdenticalTo(appended));
  // The first list repeats a body within itself, the second one names a body that the order
  // already holds. Both would leave a body with two ranks.
  for (const Ids& bad : {Ids{element(60), element(60)}, Ids{element(60), ids[0]}}) {
    EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)appended.inserted(1, bad); }),
              "inserted order identities are not unique");
  }
  // Inserting at the length appends; one further is out of range.
  EXPECT_THROW((void)appended.inserted(appended.length() + 1, {element(70)}), RangeFailure);
  EXPECT_EQ(contentOf(appended.inserted(0, {element(0)})).front(), element(0));
}

// Cutting a leaf locates anew only its shorter part: erasing one body of a long order writes a few
// locations wherever in its leaf the body lies, and every rank reads as before.
TEST(LayoutOrderSequence, EraseInsideALeafLocatesOnlyTheShorterPart) {
  const Ids ids = elements(1, 1000);
  const auto base = LayoutOrderSequence::of(ids);
  // Takes the ends and the middle of the first leaf, the start of the second, a place further on
  // and the very last body.
  for (const std::int64_t at : {0, 3, 63, 64, 124, 127, 128, 600, 999}) {
    SCOPED_TRACE(at);
    LayoutOrderMetrics metrics;
    const auto erased = base.erased(at, at + 1, &metrics);
    // Cutting in the middle of a 128-entry leaf leaves parts of 63 and 64, so about 63 writes are
    // needed at worst. Locating the longer part too would go well beyond 66.
    EXPECT_LE(metrics.locationWrites, 66);
    Ids model = ids;
    model.erase(model.begin() + at);
    ASSERT_EQ(contentOf(erased), model);
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(erased.rankOf(model[i]), static_cast<std::int64_t>(i));
    EXPECT_EQ(erased.rankOf(ids[static_cast<std::size_t>(at)]), -1);
    // The recipe read from the edited order must lead the base to the same content.
    EXPECT_EQ(contentOf(base.reconciled(erased.recipeFrom(base))), model);
    // A second cut in the same leaf reads through the first's base.
    const auto twice = erased.erased(at / 2, at / 2 + 1).inserted(at / 2, {element(5000)});
    // The model already lacks the first erased body, so at / 2 counts in the shortened order, as
    // it does for the sequence.
    model.erase(model.begin() + at / 2);
    model.insert(model.begin() + at / 2, element(5000));
    ASSERT_EQ(contentOf(twice), model);
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(twice.rankOf(model[i]), static_cast<std::int64_t>(i));
    EXPECT_EQ(contentOf(base.reconciled(twice.recipeFrom(base))), model);
    // Recipes also work against an order in the middle of the history, not just against its start.
    EXPECT_EQ(contentOf(erased.reconciled(twice.recipeFrom(erased))), model);
  }
}

// Semantic positions skip derived cues but count the reservation, so the four are element 1,
// element 2, the reservation and element 4. A query that would have to look at the reservation
// itself throws.
TEST(LayoutOrderSequence, SemanticQueriesCountElementsAndRefuseReservations) {
  Ids ids = {cue(1), element(1), cue(1, 1), element(2), reservation(3), element(4)};
  const auto s = LayoutOrderSequence::of(ids);
  EXPECT_EQ(s.semanticCount(), 4);
  EXPECT_EQ(s.semanticAt(0), element(1));
  EXPECT_EQ(s.semanticAt(1), element(2));
  EXPECT_EQ(s.derivedInRange(0, 6), (Ids{cue(1), cue(1, 1)}));
  // Position 1 holds element 1, which is not derived.
  EXPECT_EQ(s.derivedInRange(1, 2), Ids{});
  EXPECT_EQ(s.semanticPrefixCount(6), 4);  // whole page: no entry is inspected
  // Among the first four entries are two cues and two elements; the reservation at position 4 is
  // not reached.
  EXPECT_EQ(s.semanticPrefixCount(4), 2);
  // Five entries cut the page just after the reservation, so entries must be looked at one by one
  // and the reservation is met.
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)s.semanticPrefixCount(5); }),
            "semantic order query cannot inspect preview reservations");
  // Semantic position 2 is the reservation itself.
  EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)s.semanticAt(2); }),
            "semantic order query cannot inspect preview reservations");
  EXPECT_THROW((void)s.semanticAt(4), IndexFailure);
  EXPECT_THROW((void)s.semanticPrefixCount(7), RangeFailure);
}

TEST(LayoutOrderHistory, ChangesSinceFollowsRecordedHistoryOnly) {
  const auto base = LayoutOrderSequence::of(elements(1, 10));
  const auto stripped = stripLayoutOrderHistoryInternal(base.erased(0, 1));
  // Compared with itself, an order reports an empty change and not null, even after its history
  // was stripped. Null is kept for orders that cannot be reached.
  for (const auto* pair : {&base, &stripped}) {
    const auto change = pair->changesSince(*pair);
    ASSERT_NE(change, nullptr);
    EXPECT_TRUE(change->inserted.empty() && change->removed.isEmpty() && change->moved.isEmpty());
  }
  const auto next = base.inserted(3, {element(20)});
  EXPECT_EQ(next.changesSince(base), next.change());  // the recorded change itself
  // History leads only backwards, from the edited order to its base.
  EXPECT_EQ(base.changesSince(next), nullptr);
  // Equal content is not enough: an order built separately has no recorded path to this base.
  EXPECT_EQ(LayoutOrderSequence::of(elements(1, 10)).changesSince(base), nullptr);

  // Inserted and erased again between the two: in none of the lists.
  const auto later = next.inserted(0, {element(30)}).erased(4, 5).erased(0, 1);
  // Body 20 stands at 3 and is pushed to 4 by body 30, so erased(4, 5) takes out 20 and erased(0,
  // 1) takes out 30. The content is that of the base again.
  const auto change = later.changesSince(base);
  ASSERT_NE(change, nullptr);
  EXPECT_TRUE(change->inserted.empty());
  EXPECT_TRUE(change->removed.isEmpty());
  EXPECT_TRUE(change->moved.isEmpty());

  // A walk that meets the stripped copy stops there: it cannot reach the copy's source.
  const auto afterStrip = stripped.inserted(0, {element(40)});
  // Edits made on the stripped copy record history as usual, with the copy as their start.
  EXPECT_NE(afterStrip.changesSince(stripped), nullptr);
  EXPECT_EQ(afterStrip.changesSince(base), nullptr);

  // The composed order has the content of later but stands one step above base, so its own
  // recorded change answers the question at once.
  const auto composed = composeLayoutOrderChangesInternal(base, {next.change(), later.change()}, later);
  EXPECT_EQ(contentOf(composed), contentOf(later));
  EXPECT_EQ(composed.changesSince(base), composed.change());
  EXPECT_EQ(composed.editDepth(), 1);
}

// Each round inserts a body at the front and erases it again, which adds two steps and leaves the
// content alone: 30000 rounds make 60000 steps.
TEST(LayoutOrderHistory, ALongRecordedHistoryIsWalkedAndReleased) {
  const auto base = LayoutOrderSequence::of(elements(1, 4));
  {
    // The inner block ends the life of s inside the test, so that releasing the long chain is
    // exercised too.
    LayoutOrderSequence s = base;
    for (int i = 0; i < 30000; ++i) s = s.inserted(0, {element(100 + i)}).erased(0, 1);
    EXPECT_EQ(s.editDepth(), 60000);
    EXPECT_EQ(contentOf(s), contentOf(base));
    // The walk covers the whole history, and bodies that came and went must cancel out.
    const auto change = s.changesSince(base);
    ASSERT_NE(change, nullptr);
    EXPECT_TRUE(change->inserted.empty() && change->removed.isEmpty());
  }  // dropping the last holder releases 60000 recorded steps without deep recursion
  EXPECT_EQ(base.length(), 4);
}

TEST(LayoutOrderRecipe, RecipeAgainstItselfReusesEverything) {
  const auto s = LayoutOrderSequence::of(elements(1, 300));
  const auto recipe = s.recipeFrom(s);
  // An unchanged order is described by one range, not by one segment for each leaf.
  EXPECT_EQ(recipe, (std::vector<LayoutOrderSegment>{LayoutOrderSegment::reuse(0, 300)}));
  EXPECT_TRUE(s.reconciled(recipe).isIdenticalTo(s));
  // An empty recipe is valid and describes an empty order, so the change lists the whole base as
  // removed.
  const auto empty = s.reconciled({});
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.change()->removed.toVector(), contentOf(s));
}

// Reused ranges swap places here, so not all bodies can count as unmoved. The unmoved ones must
// rise in base position; the chain with the most bodies is kept and the rest is reported as moved.
TEST(LayoutOrderRecipe, ReconciledKeepsTheHeaviestIncreasingChain) {
  const Ids ids = elements(1, 10);
  const auto base = LayoutOrderSequence::of(ids);
  const auto swapped = base.reconciled({LayoutOrderSegment::reuse(5, 5), LayoutOrderSegment::reuse(0, 5)});
  Ids expected(ids.begin() + 5, ids.end());
  expected.insert(expected.end(), ids.begin(), ids.begin() + 5);
  EXPECT_EQ(contentOf(swapped), expected);
  // Both ranges hold five bodies. On this tie the range that comes first in the recipe stays, and
  // bodies 0 to 4 are the moved ones.
  EXPECT_EQ(swapped.change()->moved.toVector(), Ids(ids.begin(), ids.begin() + 5));
  EXPECT_TRUE(swapped.change()->removed.isEmpty());

  // An explicit body of the base moves; the bodies outside every range are removed.
  const auto mixed =
      base.reconciled({LayoutOrderSegment::explicitBodies({ids[9], element(99)}), LayoutOrderSegment::reuse(2, 3)});
  EXPECT_EQ(contentOf(mixed), (Ids{ids[9], element(99), ids[2], ids[3], ids[4]}));
  EXPECT_EQ(mixed.change()->inserted, Ids{element(99)});
  // Base position 9 now comes before 2, 3 and 4, so it cannot stay together with them. Three
  // bodies outweigh one, hence only ids[9] moves.
  EXPECT_EQ(mixed.change()->moved.toVector(), Ids{ids[9]});
  // Removed bodies are listed in base order.
  EXPECT_EQ(mixed.change()->removed.toVector(), (Ids{ids[0], ids[1], ids[5], ids[6], ids[7], ids[8]}));
  EXPECT_EQ(mixed.rankOf(ids[0]), -1);
  EXPECT_EQ(mixed.rankOf(ids[9]), 0);
}

TEST(LayoutOrderRecipe, BadRecipesAreRefusedBeforeAnyEdit) {
  const auto base = LayoutOrderSequence::of(elements(1, 10));
  using S = LayoutOrderSegment;
  struct Case {
    std::vector<S> recipe;
    std::string message;
  };
  for (const Case& c : {
           // In the overlap case both ranges cover position 4. In the last case element 3 sits at
           // position 2, inside the reused first five.
           Case{{S::reuse(0, 0)}, "empty order segment"},
           Case{{S::explicitBodies({})}, "empty order segment"},
           Case{{S::explicitBodies({element(50)}), S::explicitBodies({element(50)})}, "duplicate explicit order body"},
           // A repeat is reported before a later segment's fault.
           Case{{S::explicitBodies({element(50)}), S::explicitBodies({element(50)}), S::reuse(0, 0)},
                "duplicate explicit order body"},
           Case{{S::reuse(0, 5), S::reuse(4, 2)}, "reused order ranges overlap"},
           Case{{S::reuse(0, 5), S::explicitBodies({element(3)})}, "explicit body also reused"},
       }) {
    // Catches the common failure type, so a case is judged by its message and not by its exception
    // class.
    try {
      (void)base.reconciled(c.recipe);
      ADD_FAILURE() << c.message;
    } catch (const TimelineFailure& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Eight plus three is past the length of 10.
  EXPECT_THROW((void)base.reconciled({S::reuse(8, 3)}), RangeFailure);
}

// A random recipe over s: shuffled chunks, some dropped, dropped bodies partly re-listed and fresh
// bodies added. Returns the content it describes.
std::vector<LayoutOrderSegment> randomRecipe(const LayoutOrderSequence& s, std::mt19937_64& random, int& nextSlot,
                                             Ids& expected) {
  // The chunks cover s without gaps or overlaps, so the recipe stays valid in whatever order they
  // are listed.
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
  for (std::int64_t at = 0; at < s.length();) {
    // Chunks hold 1 to 90 bodies, the last one cut to what is left.
    const std::int64_t n = std::min<std::int64_t>(s.length() - at, 1 + static_cast<std::int64_t>(random() % 90));
    chunks.emplace_back(at, n);
    at += n;
  }
  std::shuffle(chunks.begin(), chunks.end(), random);
  std::vector<LayoutOrderSegment> recipe;
  expected.clear();
  for (auto [start, count] : chunks) {
    // 0 drops the chunk, 1 lists some of it by identity, 2 reuses it and adds a fresh body, and 3
    // to 5 simply reuse it.
    const auto roll = random() % 6;
    if (roll == 0) continue;  // dropped
    if (roll == 1) {          // re-listed by identity
      // At most three bodies are listed again; the rest of the chunk is dropped.
      Ids bodies = s.getRange(start, start + std::min<std::int64_t>(count, 3)).toVector();
      expected.insert(expected.end(), bodies.begin(), bodies.end());
      recipe.push_back(LayoutOrderSegment::explicitBodies(std::move(bodies)));
      continue;
    }
    recipe.push_back(LayoutOrderSegment::reuse(start, count));
    const Ids reused = s.getRange(start, start + count).toVector();
    expected.insert(expected.end(), reused.begin(), reused.end());
    if (roll == 2) {
      recipe.push_back(LayoutOrderSegment::explicitBodies({element(nextSlot)}));
      // The slot advances here, after both uses, so recipe and expected content name the same body
      // and the next fresh one differs.
      expected.push_back(element(nextSlot++));
    }
  }
  return recipe;
}

// Applies one to six random edits to an order and to a vector side by side, then checks ranks, the
// recipe and the reported change against the vector. The seed is fixed, so a failing round comes
// back on each run.
TEST(LayoutOrderRecipe, RandomEditsReconcileAndReportTheirChanges) {
  std::mt19937_64 random(5);
  for (int round = 0; round < 40; ++round) {
    // Base slots stay below 450, so bodies numbered from 10000 cannot clash with them.
    int nextSlot = 10000;
    const Ids baseIds = elements(1, 50 + static_cast<int>(random() % 400));
    const auto base = LayoutOrderSequence::of(baseIds);
    LayoutOrderSequence target = base;
    Ids model = baseIds;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // An erase drawn for an empty model falls through to the recipe branch, since there is no
      // position to draw from.
      const auto op = random() % 3;
      if (op == 0) {
        const auto at = static_cast<std::int64_t>(random() % (model.size() + 1));
        Ids fresh;
        for (int k = 0; k < 1 + static_cast<int>(random() % 200); ++k) fresh.push_back(element(nextSlot++));
        target = target.inserted(at, fresh);
        model.insert(model.begin() + at, fresh.begin(), fresh.end());
      } else if (op == 1 && !model.empty()) {
        const auto a = static_cast<std::int64_t>(random() % model.size());
        // b lies between a and the size, both included, so empty ranges are tried as well.
        const auto b = a + static_cast<std::int64_t>(random() % (model.size() - static_cast<std::size_t>(a) + 1));
        target = target.erased(a, b);
        model.erase(model.begin() + a, model.begin() + b);
      } else {
        Ids expected;
        const auto recipe = randomRecipe(target, random, nextSlot, expected);
        target = target.reconciled(recipe);
        model = expected;
      }
      ASSERT_EQ(contentOf(target), model) << "round " << round << " edit " << e;
    }
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(target.rankOf(model[i]), static_cast<std::int64_t>(i));
    // A body gone from the order has no rank, though its leaf's remaining part may keep the leaf's id.
    const std::set<LayoutBodyId> present(model.begin(), model.end());
    // Goes through the slots handed out in this round, including bodies that were inserted and
    // then erased again.
    for (int slot = 10000; slot < nextSlot; ++slot) {
      if (!present.contains(element(slot))) ASSERT_EQ(target.rankOf(element(slot)), -1) << "round " << round;
    }
    for (const auto& id : baseIds) {
      if (!present.contains(id)) ASSERT_EQ(target.rankOf(id), -1) << "round " << round;
    }

    // The recipe of the target against the base rebuilds the target.
    EXPECT_EQ(contentOf(base.reconciled(target.recipeFrom(base))), model) << "round " << round;

    // The derived change names exactly what differs, and bodies it does not name kept their order.
    const auto change = target.changesSince(base);
    // Inserts, erases and recipes all record their step, so the base can be reached from the
    // target.
    ASSERT_NE(change, nullptr);
    const std::set<LayoutBodyId> before(baseIds.begin(), baseIds.end()), after(model.begin(), model.end());
    // Comparing plain sets of ids gives the expected inserted and removed bodies without using the
    // recorded history.
    std::set<LayoutBodyId> onlyAfter, onlyBefore;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(onlyAfter, onlyAfter.end()));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(onlyBefore, onlyBefore.end()));
    const Ids removed = change->removed.toVector();
    const Ids moved = change->moved.toVector();
    EXPECT_EQ(std::set<LayoutBodyId>(change->inserted.begin(), change->inserted.end()), onlyAfter);
    EXPECT_EQ(std::set<LayoutBodyId>(removed.begin(), removed.end()), onlyBefore);
    const std::set<LayoutBodyId> movedSet(moved.begin(), moved.end());
    // Ranks in the target of the bodies that stayed and were not reported as moved, taken in base
    // order. They must rise: if 1, 2, 3 becomes 3, 1, 2 with 3 moved, the ranks of 1 and 2 are 1
    // and 2.
    std::vector<std::int64_t> stillRanks;
    for (const auto& id : baseIds) {
      if (after.contains(id)) {
        if (!movedSet.contains(id)) stillRanks.push_back(target.rankOf(id));
      } else {
        // A body that is gone may be reported as removed but not also as moved.
        EXPECT_FALSE(movedSet.contains(id));
      }
    }
    EXPECT_TRUE(std::is_sorted(stillRanks.begin(), stillRanks.end())) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::timeline::layout
