/*
 * Builds small scenes and policies for solver tests and compares two solved layouts through
 * everything they expose. Bodies are made by slot and gathered into a scene whose stack orders
 * follow the order they were listed in. The comparison walks the expected layout and looks up each
 * entry in the actual one, after checking that the counts agree. Placements, supports and interval
 * indexes are first turned into text, so a mismatch prints as something readable. A separate
 * helper turns a thrown exception into its message.
 */
#pragma once
// Scenes, policies and a field-by-field layout comparison shared by the solver tests.

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "treap_checks.hpp"
#include <velmor_timeline/layout/layout_incremental_solver.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the id
// type and not move into the fixture's own.
inline void PrintTo(const LayoutBodyId& id, std::ostream* os) { *os << id.toString(); }

namespace solver_fixture {

inline const LayoutStackKey kAbove{storylineHandleAt(0), ConnectionSide::above};
inline const LayoutStackKey kBelow{storylineHandleAt(0), ConnectionSide::below};
inline const LayoutStackKey kNested{storylineHandleAt(1), ConnectionSide::below};
inline const LayoutDomainId kEditor{"editor"};
inline const LayoutDomainId kInner{"inner"};
inline const LayoutDomainId kOuter{"outer"};

inline LayoutBodyId idOf(int slot) { return LayoutBodyId::element(ElementHandle(slot, 1)); }

// The domain defaults to the editor one, which the nested stack's policy does not list; bodies for
// that stack should name the inner or outer domain.
inline LayoutBody bodyOf(int slot, std::int64_t start, std::int64_t end, std::int64_t height,
                         const LayoutStackKey& key = kBelow,
                         LayoutPlacementClass placementClass = LayoutPlacementClass::visualLike,
                         const LayoutDomainId& domain = kEditor) {
  return LayoutBody(idOf(slot), start, end, height, LayoutPartition{key, domain}, placementClass);
}

// Above with boundary 48 and below with boundary 136, one domain each.
inline LayoutPolicy twoStacks() {
  return LayoutPolicy({LayoutStackPolicy(kAbove, 48, {kEditor}), LayoutStackPolicy(kBelow, 136, {kEditor})});
}

// The two stacks plus a nested storyline's stack of two domains.
inline LayoutPolicy threeStacks() {
  return LayoutPolicy({LayoutStackPolicy(kAbove, 48, {kEditor}), LayoutStackPolicy(kBelow, 136, {kEditor}),
                       LayoutStackPolicy(kNested, 300, {kInner, kOuter})});
}

// Bodies with each stack's order the bodies' order of appearance.
inline LayoutScene sceneOf(const std::vector<LayoutBody>& bodies) {
  std::map<LayoutStackKey, std::vector<LayoutBodyId>> orders;
  // Only stacks that hold a body get an order, and list position decides it, not start time: slots
  // 3 below, 1 above and 2 below give the lower stack the order 3, 2.
  for (const auto& b : bodies) orders[b.partition().key].push_back(b.id());
  std::vector<LayoutStackOrder> stackOrders;
  for (auto& [key, ids] : orders) stackOrders.push_back(LayoutStackOrder{key, LayoutOrderSequence::of(ids), nullptr});
  return LayoutScene(bodies, stackOrders);
}

// A missing support is written as none, so it differs visibly from any id. The partition is not
// part of the text.
inline std::string describe(const LayoutPlacement& p) {
  std::ostringstream out;
  out << p.id.toString() << " lane " << p.lane << " top " << p.top << " height " << p.height << " lane support "
      << (p.certificate.laneSupport ? p.certificate.laneSupport->toString() : "none") << " top support "
      << (p.certificate.topSupport ? p.certificate.topSupport->toString() : "none");
  return out.str();
}

// Flattens both trees of the index into one list, interval entries first and then depth entries.
// The figures stored in each node are printed too, so two trees with the same bodies but a
// different size or maximum do not compare equal.
inline std::vector<std::string> intervalContents(const LayoutIntervalIndex& index) {
  std::vector<std::string> out;
  std::vector<const LayoutIntervalIndex::IntervalNode*> stack;
  // An in-order walk with its own stack instead of recursion: go left as far as possible, visit
  // the node, then turn right. It ends when no node is at hand and none is waiting, so an empty
  // tree adds nothing.
  for (const auto* n = index.intervalRoot(); n != nullptr || !stack.empty();) {
    for (; n != nullptr; n = n->left().get()) stack.push_back(n);
    n = stack.back();
    stack.pop_back();
    std::ostringstream s;
    s << n->body.id().toString() << " [" << n->body.start() << "," << n->body.end() << ") h" << n->body.height()
      << " far " << n->farDepth << " lane " << n->lane << " size " << n->size << " maxEnd " << n->maxEnd
      << " maxDuration " << n->maxDuration << " maxFar " << n->maxFarDepth;
    out.push_back(s.str());
    n = n->right().get();
  }
  std::vector<const LayoutIntervalIndex::DepthNode*> depthStack;
  for (const auto* n = index.depthRoot(); n != nullptr || !depthStack.empty();) {
    for (; n != nullptr; n = n->left().get()) depthStack.push_back(n);
    n = depthStack.back();
    depthStack.pop_back();
    std::ostringstream s;
    s << "depth " << n->body.id().toString() << " near " << n->nearDepth << " far " << n->farDepth << " lane "
      << n->lane << " size " << n->size << " minStart " << n->minStart << " maxEnd " << n->maxEnd << " maxHeight "
      << n->maxHeight << " maxFar " << n->maxFarDepth;
    out.push_back(s.str());
    n = n->right().get();
  }
  return out;
}

inline std::map<std::string, std::vector<std::string>> supportsOf(const LayoutReverseSupports& map) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& node : map) {
    // The entry is created before any id is added, so a key with an empty list still shows and
    // differs from a missing key.
    auto& list = out[node.key.toString()];
    for (const auto& id : node.value) list.push_back(id.toString());
  }
  return out;
}

// Every field a reader can see: placements with certificates, partition lists, extents, reverse
// supports and the interval indexes' contents.
inline void expectSameLayout(const LayoutVersion& expected, const LayoutVersion& actual, const std::string& context) {
  SCOPED_TRACE(context);
  // With equal counts and unique ids, finding each expected placement in the actual layout also
  // rules out extra ones, so no second pass the other way is needed. The other maps below rely on
  // the same argument.
  ASSERT_EQ(expected.localPlacementCount(), actual.localPlacementCount());
  for (const LayoutLocalPlacementRef placement : expected.allLocalPlacements()) {
    const LayoutLocalPlacementRef other = actual.localPlacement(placement.id());
    ASSERT_NE(other, nullptr) << placement.id().toString();
    // The text goes first because its mismatch shows the differing fields; the check after it
    // compares the placement as read through the reference.
    ASSERT_EQ(describe(placement.value()), describe(other.value()));
    ASSERT_TRUE(other.readsAs(placement.value())) << describe(placement.value());
  }
  // A map rebuilt in bulk takes each key's priority from wherever it finds it: a wrong one still
  // finds every key, but leaves the shape one key set has.
  ASSERT_EQ(::velmor::timeline::testing::checkedTreapSize(actual.storedLocalPlacements().root()),
            actual.localPlacementCount());
  ASSERT_TRUE(::velmor::timeline::testing::sameTreapShape(expected.storedLocalPlacements().root(),
                                                          actual.storedLocalPlacements().root()));
  ASSERT_EQ(expected.partitionBodies().length(), actual.partitionBodies().length());
  for (const auto& node : expected.partitionBodies()) {
    const LayoutPartitionBodies* other = actual.partitionBodies().find(node.key);
    ASSERT_NE(other, nullptr) << node.key.key.toString() << node.key.domain.toString();
    ASSERT_EQ(node.value.length(), other->length());
    // Compares the lists element by element, so the same bodies in another order fail.
    ASSERT_EQ(node.value.toVector(), other->toVector());
  }
  ASSERT_EQ(expected.domainTrees().length(), actual.domainTrees().length());
  for (const auto& node : expected.domainTrees()) {
    const LayoutDomainTree* other = actual.domainTrees().find(node.key);
    ASSERT_NE(other, nullptr);
    // The domains come from the expected tree's policy, and both trees are asked for the extent
    // and origin of each.
    for (const auto& domain : node.value.stackPolicy().domainOrder()) {
      ASSERT_EQ(node.value.extentOf(domain), other->extentOf(domain)) << domain.toString();
      ASSERT_EQ(node.value.originOf(domain), other->originOf(domain)) << domain.toString();
    }
  }
  ASSERT_EQ(supportsOf(expected.laneReverseSupports()), supportsOf(actual.laneReverseSupports()));
  ASSERT_EQ(supportsOf(expected.topReverseSupports()), supportsOf(actual.topReverseSupports()));
  ASSERT_EQ(expected.rangeIndexes().length(), actual.rangeIndexes().length());
  for (const auto& node : expected.rangeIndexes()) {
    const LayoutIntervalIndex* other = actual.rangeIndexes().find(node.key);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(intervalContents(node.value), intervalContents(*other));
  }
}

// The exception type is named by the caller and must offer message(). An exception of another type
// passes through and fails the test, while a call that does not throw yields a text that will not
// match an expected message.
template <class E, class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return "no failure";
}

}  // namespace solver_fixture
}  // namespace velmor::timeline::layout
