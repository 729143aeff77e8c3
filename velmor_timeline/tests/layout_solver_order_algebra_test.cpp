/*
 * Exercises edits to the order of bodies in a layout stack: moves of scattered bodies, slot trades
 * between two groups, the sequence operations beneath them that take raw ranks, and override
 * proposals tied to a solved version. Edits return a new order, so the tests compare the result
 * with the base it came from, by content or by identity. Refusals are pinned by failure type and
 * mostly by exact message. The override tests solve a small scene first, because binding and
 * member replacement are checked against a version.
 */
#include <gtest/gtest.h>

#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_algebra.hpp>
#include <velmor_timeline/layout/layout_order_override.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout::layout_solver_order_algebra_test {
namespace {

using namespace solver_fixture;
using Ids = std::vector<LayoutBodyId>;

// Slots 1 to 5 form the shared order, so idOf(9) in later tests is a body outside it.
const LayoutBodyId A = idOf(1), B = idOf(2), C = idOf(3), D = idOf(4), E = idOf(5);

// Ranks run from A at 0 to E at 4. Calls build separate sequences, so a test that checks identity
// holds on to one result and edits that.
LayoutStackOrder abcde() { return LayoutStackOrder{kBelow, LayoutOrderSequence::of({A, B, C, D, E}), nullptr}; }

Ids contentOf(const LayoutStackOrder& order) {
  Ids out;
  for (const auto& id : order.order) out.push_back(id);
  return out;
}

// Every rank answers its body, also for bodies whose locations an edit rewrote.
void expectConsistent(const LayoutOrderSequence& s) {
  std::int64_t rank = 0;
  // The walk supplies the expected rank, so a body left with a stale location answers a different
  // number and is named in the message.
  for (const auto& id : s) EXPECT_EQ(s.rankOf(id), rank++) << id.toString();
}

// A boundary is read against the order that remains once the moved bodies are taken out. Without B
// and D the base is A C E, so A and C count as neighbours and the result is A B D C E. Moved
// bodies keep their base order however they are listed: {D, B} goes in as B, D.
TEST(LayoutOrderAlgebra, SparseMoveToBoundaries) {
  struct Case {
    const char* name;
    LayoutOrderBoundary boundary;
    Ids moved;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"between A and C", LayoutOrderBoundary::between(A, C), {B, D}, {A, B, D, C, E}},
      {"between C and E", LayoutOrderBoundary::between(C, E), {D, B}, {A, C, B, D, E}},
      {"begin", LayoutOrderBoundary::begin(), {E, C}, {C, E, A, B, D}},
      {"end", LayoutOrderBoundary::end(), {A}, {B, C, D, E, A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = abcde();
    const auto moved = kLayoutOrderAlgebra.moveSparse(c.boundary, c.moved, base);
    EXPECT_EQ(contentOf(moved), c.expected);
    expectConsistent(moved.order);
    EXPECT_EQ(contentOf(base), (Ids{A, B, C, D, E}));
    const auto change = moved.order.changesSince(base.order);
    ASSERT_TRUE(change);
    // A move changes ranks but not membership, so the change record must show nothing inserted or
    // removed.
    EXPECT_TRUE(change->inserted.empty());
    EXPECT_TRUE(change->removed.isEmpty());
  }
}

TEST(LayoutOrderAlgebra, SparseMoveRefusals) {
  const auto base = abcde();
  // The cue is refused by moveSparse and the reservation by moveAttachmentGroup, both with the
  // same message.
  const auto cue = LayoutBodyId::derived("caption-cue", 0, ElementHandle(1, 1), 0);
  const auto reservation = LayoutBodyId::reservation(ElementHandle(2, 1), 0, 0);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Moving B leaves it unable to serve as a neighbour in between(A, B). Moving D leaves B between
  // A and C, so that pair is not adjacent. The half boundary names A but lacks the second
  // neighbour that a between boundary needs.
  const std::vector<Case> cases = {
      {"inside", [&] { (void)kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::between(A, B), {B}, base); },
       "boundary lies inside moved set"},
      {"non-adjacent", [&] { (void)kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::between(A, C), {D}, base); },
       "order boundary is stale or non-adjacent"},
      {"duplicates", [&] { (void)kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::begin(), {B, B}, base); },
       "moved group contains duplicate bodies"},
      {"derived in sparse", [&] { (void)kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::begin(), {cue}, base); },
       "sparse move contains an unsupported body identity"},
      {"reservation in attachment",
       [&] { (void)kLayoutOrderAlgebra.moveAttachmentGroup(LayoutOrderBoundary::begin(), {reservation}, base); },
       "sparse move contains an unsupported body identity"},
      {"absent", [&] { (void)kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::begin(), {idOf(9)}, base); },
       "moved body is absent from order"},
      {"half boundary",
       [&] {
         (void)kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary(LayoutBoundaryKind::between, A, std::nullopt), {C},
                                              base);
       },
       "invalid order boundary"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf<LayoutStructuralError>(c.call), c.message) << c.name;
}

TEST(LayoutOrderAlgebra, BoundaryBetweenTwoMovedBodiesChangesNothing) {
  const auto base = abcde();
  // Unlike the refused "inside" case, both neighbours belong to the moved set here. The call then
  // returns the base itself, and B and D are not gathered around C.
  const auto result = kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::between(B, D), {B, D}, base);
  EXPECT_TRUE(result.isIdenticalTo(base));
  EXPECT_TRUE(kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::begin(), {}, base).isIdenticalTo(base));
}

TEST(LayoutOrderAlgebra, RefillGroupTradesSlotsWithItsFrontier) {
  const auto base = abcde();
  // The two groups pool their slots, here ranks 1 and 3, and inward fills them with the frontier
  // first: D takes 1, B takes 3, and C keeps rank 2.
  const auto inward = kLayoutOrderAlgebra.refillGroup(LayoutMoveDirection::inward, {B}, {D}, base);
  EXPECT_EQ(contentOf(inward), (Ids{A, D, C, B, E}));
  expectConsistent(inward.order);
  const auto change = inward.order.changesSince(base.order);
  ASSERT_TRUE(change);
  // Moved bodies are listed in their new order, D before B.
  EXPECT_EQ(change->moved.toVector(), (Ids{D, B}));

  // Outward puts the group before its frontier. B already precedes D, so the base comes back
  // unchanged.
  const auto outward = kLayoutOrderAlgebra.refillGroup(LayoutMoveDirection::outward, {B}, {D}, base);
  EXPECT_TRUE(outward.isIdenticalTo(base));
  EXPECT_TRUE(kLayoutOrderAlgebra.refillGroup(LayoutMoveDirection::inward, {}, {D}, base).isIdenticalTo(base));
  // An empty group changes nothing, yet an unknown frontier member is still refused, so the
  // membership check must not be skipped for empty groups.
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)kLayoutOrderAlgebra.refillGroup(LayoutMoveDirection::inward, {}, {idOf(9)}, base); }),
            "refill member is absent from order");
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)kLayoutOrderAlgebra.refillGroup(LayoutMoveDirection::inward, {B}, {B}, base); }),
            "group and frontier must be unique and disjoint");
}

TEST(LayoutOrderAlgebra, RanksAndSlotsAreValidatedBeforeAnyEdit) {
  const auto s = LayoutOrderSequence::of({A, B, C});
  EXPECT_EQ(failureOf<ArgumentFailure>([&] { (void)s.moveSparseRanks({1, 1}, 0); }),
            "sparse ranks must be strictly increasing");
  // Three bodies have ranks 0 to 2, so 3 is out of bounds. In the next check, taking out two
  // bodies leaves one, which allows insertion at 0 or 1 but not at 2.
  EXPECT_THROW((void)s.moveSparseRanks({3}, 0), IndexFailure);
  EXPECT_THROW((void)s.moveSparseRanks({0, 1}, 2), RangeFailure);
  // The target rank counts in the remaining order: with B and C out only A is left, and putting
  // them back at 1 restores the same sequence.
  EXPECT_TRUE(s.moveSparseRanks({1, 2}, 1).isIdenticalTo(s));
  EXPECT_EQ(failureOf<ArgumentFailure>([&] { (void)s.permutedSlots({0}, {A, B}); }), "slot count mismatch");
  EXPECT_EQ(failureOf<ArgumentFailure>([&] { (void)s.permutedSlots({1, 0}, {A, B}); }),
            "slots must be strictly increasing");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)s.permutedSlots({0, 1}, {A, A}); }),
            "slot refill has invalid membership");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)s.permutedSlots({0}, {D}); }),
            "slot refill has invalid membership");
  // Even with the final flag true, which lets the refill below bring in new bodies, C is refused:
  // it still holds rank 2 and would appear twice.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)s.refillSlotsInternal({0}, {C}, nullptr, true); }),
            "slot refill has invalid membership");
}

TEST(LayoutOrderAlgebra, RefillInLargeOrderCopiesOnlyWrittenLeavesAndForgetsReplacedBodies) {
  Ids ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(idOf(i + 10));
  const auto s = LayoutOrderSequence::of(ids);
  LayoutOrderMetrics metrics;
  // Neither new body is in the sequence yet, so the ones they replace must drop out and answer
  // rank -1 afterwards.
  const auto replaced = s.refillSlotsInternal({3, 900}, {idOf(5000), idOf(5001)}, &metrics, true);
  EXPECT_EQ(replaced.at(3), idOf(5000));
  EXPECT_EQ(replaced.at(900), idOf(5001));
  EXPECT_EQ(replaced.rankOf(ids[3]), -1);
  EXPECT_EQ(replaced.rankOf(ids[900]), -1);
  EXPECT_EQ(replaced.rankOf(idOf(5001)), 900);
  // Seven full leaves of 128 cover ranks 0 to 895, so rank 900 falls in the last leaf, which holds
  // the remaining 104 entries.
  EXPECT_EQ(metrics.copiedEntries, 128 + 104);  // the first leaf and the short last one
  expectConsistent(replaced);
  expectConsistent(s);
}

// A version of scene {A, B below; C above} to bind overrides to.
LayoutVersion smallVersion() {
  const auto scene = sceneOf({bodyOf(1, 0, 10, 5), bodyOf(2, 0, 10, 5), bodyOf(3, 0, 10, 5, kAbove)});
  return kTimelineLayoutSolver.solve(nullptr, nullptr, twoStacks(), scene);
}

TEST(LayoutOrderOverride, BindingIsByVersionIdentity) {
  const auto version = smallVersion();
  // Solved from the same input as version, but separately, so it matches in content without being
  // the same version.
  const auto equal = smallVersion();
  const LayoutOrderOverride unbound({abcde()});
  unbound.validateBase(version);
  const auto bound = unbound.boundTo(version);
  EXPECT_TRUE(bound.base()->isIdenticalTo(version));
  // An override that is already bound refuses a different version, even one with equal content.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)bound.boundTo(equal); }),
            "order proposal belongs to another layout version");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { LayoutOrderOverride({abcde(), abcde()}); }),
            "order override contains duplicate stacks");
}

TEST(LayoutOrderOverride, ReplaceMembersPutsTargetsAtTheSourcesRanks) {
  const auto version = smallVersion();
  const auto reservationOf = [](int slot) { return LayoutBodyId::reservation(ElementHandle(slot, 1), 0, 0); };
  const LayoutOrderOverride proposal({LayoutStackOrder{kBelow, LayoutOrderSequence::of({B, A}), nullptr}});
  // The proposal is unbound, but its result is bound to the version passed in. A sits at rank 1 of
  // the proposed B, A, so its reservation lands there.
  const auto replaced = proposal.replaceMembers(version, {{A, reservationOf(1)}, {C, reservationOf(3)}});
  ASSERT_TRUE(replaced.base());
  EXPECT_TRUE(replaced.base()->isIdenticalTo(version));
  ASSERT_EQ(replaced.orders().size(), 1U);  // C's stack has no proposed order and is left out
  EXPECT_EQ(contentOf(replaced.orders()[0]), (Ids{B, reservationOf(1)}));

  struct Case {
    const char* name;
    std::vector<std::pair<LayoutBodyId, LayoutBodyId>> replacements;
    const char* message;
  };
  // Sources must be in the version and targets must not be, which is why B cannot replace A.
  const std::vector<Case> cases = {
      {"targets repeat", {{A, reservationOf(1)}, {B, reservationOf(1)}}, "replacement identities must be unique"},
      {"unknown source", {{idOf(9), reservationOf(9)}}, "replacement source is absent or target already exists"},
      {"existing target", {{A, B}}, "replacement source is absent or target already exists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)proposal.replaceMembers(version, c.replacements); }),
              c.message)
        << c.name;
  }
  // Unlike C above, A belongs to a stack that does have a proposed order. Leaving it out of that
  // order is an error and is not skipped.
  const LayoutOrderOverride withoutA({LayoutStackOrder{kBelow, LayoutOrderSequence::of({B}), nullptr}});
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)withoutA.replaceMembers(version, {{A, reservationOf(1)}}); }),
            "replacement source is missing from proposed order");
}

TEST(LayoutOrderAlgebra, TextForms) {
  // The text is compared exactly, including the leading underscore that the boundary kind has and
  // the move direction lacks.
  EXPECT_EQ(toString(LayoutBoundaryKind::between), "_LayoutBoundaryKind.between");
  EXPECT_EQ(toString(LayoutMoveDirection::outward), "LayoutMoveDirection.outward");
  const LayoutPolicyViolation violation("refused", {A, B});
  EXPECT_STREQ(violation.what(), "refused");
  EXPECT_EQ(violation.bodies(), (Ids{A, B}));
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_solver_order_algebra_test
