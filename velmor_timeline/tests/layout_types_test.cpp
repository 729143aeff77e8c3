/*
 * Pins down the value types the layout code is built on: checked 64-bit arithmetic, body
 * identities, stack and partition keys, and placements. Arithmetic is taken to the exact edge of
 * the signed range and one step past it, where the label given by the caller must end up in the
 * message. Identities, keys and partitions are compared for their order, since sorted containers
 * rely on it. The tests share no state beyond two limit constants and a helper that turns an
 * overflow into its message.
 */
#include <velmor_timeline/layout/layout_types.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {
namespace {

constexpr std::int64_t kTypesMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Runs the callable and returns the overflow's message. Another kind of exception passes through
// and fails the test, while a callable that does not throw yields "no failure", so the mismatch
// shows in the assertion output.
template <class F>
std::string overflowMessage(F&& f) {
  try {
    f();
  } catch (const LayoutNumericOverflow& e) {
    return e.message();
  }
  return "no failure";
}

TEST(LayoutChecked, AddAndSubtractFailAtTheEdgesWithTheirLabel) {
  EXPECT_EQ(checked::add_or_throw(kTypesMax, 0, LayoutOverflow{"x"}), kTypesMax);
  // Here -1 - (-2^63) is exactly 2^63 - 1, the largest value that fits. A subtraction done by
  // first negating the right side would overflow on the way, although the result is valid.
  EXPECT_EQ(checked::sub_or_throw(-1, kMin, LayoutOverflow{"x"}), kTypesMax);
  EXPECT_EQ(overflowMessage([] { (void)checked::add_or_throw(kTypesMax, 1, LayoutOverflow{"lane sum"}); }),
            "signed 64-bit overflow during lane sum");
  EXPECT_EQ(overflowMessage([] { (void)checked::add_or_throw(kMin, -1, LayoutOverflow{"a"}); }),
            "signed 64-bit overflow during a");
  EXPECT_EQ(overflowMessage([] { (void)checked::sub_or_throw(kMin, 1, LayoutOverflow{"b"}); }),
            "signed 64-bit overflow during b");
  // One more than the case above that fits: 0 - (-2^63) is 2^63, just past the maximum.
  EXPECT_EQ(overflowMessage([] { (void)checked::sub_or_throw(0, kMin, LayoutOverflow{"c"}); }),
            "signed 64-bit overflow during c");
  // The addition is done unsigned, where 2^63 is representable; adding 1 to the signed maximum
  // would be undefined before the check could run.
  EXPECT_EQ(overflowMessage([] { (void)checkLayoutInt64(static_cast<std::uint64_t>(kTypesMax) + 1, "start"); }),
            "signed 64-bit overflow during start");
  try {
    (void)checked::add_or_throw(kTypesMax, 1, LayoutOverflow{"q"});
  } catch (const LayoutException& e) {
    // Caught through the base type, what() puts the concrete type's name before the text, whereas
    // message() gives the text alone.
    EXPECT_STREQ(e.what(), "LayoutNumericOverflow: signed 64-bit overflow during q");
  }
}

TEST(LayoutBodyId, FactoriesCheckKindBeforeOrdinal) {
  const ElementHandle h(2, 2);
  // Reports which check refused the arguments: a failure about the kind returns its bare message,
  // one about the ordinal is prefixed with "range: ". The argument name is checked on the way.
  auto argumentMessage = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const ArgumentFailure& e) {
      EXPECT_EQ(e.name(), "kind");
      return e.message();
    } catch (const RangeFailure& e) {
      EXPECT_EQ(e.name(), "ordinal");
      return "range: " + e.message();
    }
    return "no failure";
  };
  // The ordinal -1 is invalid as well, so getting the kind's message shows that the kind is
  // examined first. The same holds for "element" below; "caption-cue" is an accepted kind, so
  // there the ordinal is what fails.
  EXPECT_EQ(argumentMessage([&] { (void)LayoutBodyId::derived("", -1, h, 0); }), "must not be empty");
  EXPECT_EQ(argumentMessage([&] { (void)LayoutBodyId::derived("element", -1, h, 0); }), "reserved identity kind");
  EXPECT_EQ(argumentMessage([&] { (void)LayoutBodyId::derived("reservation", 0, h, 0); }), "reserved identity kind");
  EXPECT_EQ(argumentMessage([&] { (void)LayoutBodyId::derived("caption-cue", -1, h, 0); }),
            "range: must be non-negative");
  EXPECT_EQ(argumentMessage([&] { (void)LayoutBodyId::reservation(h, -1, 1); }), "range: must be non-negative");
  // The leading number is the packed handle: slot 2 in the upper bits and generation 2 in the
  // lower 16, so 2 * 65536 + 2 = 131074.
  EXPECT_EQ(LayoutBodyId::element(h).toString(), "LayoutBodyId(131074:element:0:0)");
  EXPECT_EQ(LayoutBodyId::derived("caption-cue", 3, h, 1).toString(), "LayoutBodyId(131074:caption-cue:3:1)");
}

TEST(LayoutBodyId, TotalOrderIsPackedSourceKindOrdinalVariant) {
  // The packed source keeps only the low 16 bits of the generation, so generations 1 and 0x10001
  // of slot 1 pack alike. Slot 1 with generation 0xffff still sorts before slot 2 with generation
  // 1, because the slot sits above the generation.
  const ElementHandle a(1, 1), aNextGeneration(1, 2), b(2, 1);
  // Ascending, as listed.
  const std::vector<LayoutBodyId> sorted = {
      LayoutBodyId::derived("caption-cue", 0, a, 1),
      LayoutBodyId::derived("caption-cue", 1, a, 0),
      LayoutBodyId::element(a),
      // The same packed source: the whole generation decides last.
      LayoutBodyId::element(ElementHandle(1, 0x10001)),
      LayoutBodyId::reservation(a, 0, 0),
      LayoutBodyId::reservation(a, 0, 1),
      LayoutBodyId::element(aNextGeneration),
      LayoutBodyId::element(ElementHandle(1, 0xffff)),
      LayoutBodyId::derived("a", 0, b, 0),
      LayoutBodyId::element(b),
  };
  // Checks each ordered pair, the equal ones included, so antisymmetry and agreement between
  // compareTo, <=> and == are covered along with the order itself. compareTo must return exactly
  // -1, 0 or 1.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(sorted[i].compareTo(sorted[j]), i < j ? -1 : (i > j ? 1 : 0)) << i << " vs " << j;
      EXPECT_EQ(sorted[i] <=> sorted[j], i <=> j) << i << " vs " << j;
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
  // These two share a packed source but differ in kind and generation. The next line checks the
  // rule hashed containers need: equal identities built separately hash alike.
  EXPECT_NE(sorted[3].hash(), sorted[4].hash());
  EXPECT_EQ(LayoutBodyId::element(a).hash(), LayoutBodyId::element(ElementHandle(1, 1)).hash());
}

TEST(LayoutStackKey, OrdersByStorylineThenAboveBeforeBelow) {
  const LayoutStackKey s1a{storylineHandleAt(1), ConnectionSide::above};
  const LayoutStackKey s1b{storylineHandleAt(1), ConnectionSide::below};
  const LayoutStackKey s2a{storylineHandleAt(2), ConnectionSide::above};
  EXPECT_LT(s1a, s1b);
  EXPECT_LT(s1b, s2a);
  const LayoutPartition p{s1b, {"editor"}};
  // The stack decides before the domain: "zeta" on the upper side precedes "editor" on the lower
  // one. Within one stack the domain names compare, as the next line shows.
  EXPECT_LT((LayoutPartition{s1a, {"zeta"}}), p);
  EXPECT_LT((LayoutPartition{s1b, {"alpha"}}), p);
  EXPECT_EQ(LayoutDomainId{"editor"}.toString(), "LayoutDomainId(editor)");
}

TEST(LayoutPlacement, BottomIsCheckedAndEqualityCoversTheCertificate) {
  const LayoutPartition p{{storylineHandleAt(0), ConnectionSide::above}, {"editor"}};
  const auto id = LayoutBodyId::element(ElementHandle(1, 1));
  LayoutPlacement placement{id, 1, 20, 10, p, {}};
  EXPECT_EQ(placement.bottom(), 30);
  LayoutPlacement supported = placement;
  // Only the certificate differs from the copied placement, so an equality that looked at lane,
  // top and height alone would wrongly match.
  supported.certificate.laneSupport = LayoutBodyId::element(ElementHandle(2, 1));
  EXPECT_NE(placement, supported);
  // Building the placement does no arithmetic; the sum is checked when bottom() is asked for. The
  // top is 10 below the maximum and the height is 20, so the bottom would lie 10 past it.
  const LayoutPlacement huge{id, 1, kTypesMax - 10, 20, p, {}};
  EXPECT_EQ(overflowMessage([&] { (void)huge.bottom(); }), "signed 64-bit overflow during placement bottom");
}

}  // namespace
}  // namespace velmor::timeline::layout
