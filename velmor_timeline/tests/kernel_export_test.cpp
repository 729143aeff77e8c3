/*
 * Checks that a kernel's export has one fixed form: importing it gives a kernel that exports equal
 * records, and a record with the same content in another order does not match. Builder describes a
 * timeline in ticks and imports it; the tests then read the exported record back. matchesDto
 * compares a kernel with a record, while dtoEquals compares two records, and the closing tests pin
 * what dtoEquals treats as equal. Other tests pass foreign versions, dead handles and hand-damaged
 * roots to the export and expect a specific failure message for each.
 */
#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "kernel_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_dto_equality.hpp>

namespace velmor::timeline {
namespace {

using detail::dtoEquals;
using kernel_test::Builder;
using kernel_test::T;
using testing::failure;

// Needs only an id() with a value(), so one helper lists elements, connections and transitions in
// exported order although their id types differ.
template <class Dto>
std::vector<std::string> idsOf(const std::vector<Dto>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id().value());
  return ids;
}

// Rebuilds d with other lists but keeps its id, format, primary storyline and name, so a mismatch
// can come only from a list.
TimelineDto withLists(const TimelineDto& d, std::vector<StorylineDto> s, std::vector<ElementDto> e,
                      std::vector<ConnectionDto> c, std::vector<TransitionDto> t) {
  return TimelineDto(d.id(), d.format(), d.primaryStorylineId(), std::move(s), std::move(e), std::move(c), std::move(t),
                     d.name());
}

// The second kernel is built from an export, so exporting it again must reproduce that record;
// both kernels must match it as well.
TEST(Export, RichTimelineRoundTripsAndMatches) {
  const TimelineKernel first = kernel_test::richTimeline().kernel();
  const TimelineDto exported = first.exportDto();
  const TimelineKernel second = TimelineKernel::importDto(exported);
  EXPECT_TRUE(second.matchesDto(exported));
  EXPECT_TRUE(first.matchesDto(exported));
  EXPECT_TRUE(dtoEquals(second.exportDto(), exported));
  EXPECT_TRUE(dtoEquals(first.exportDto(), exported));  // exporting twice gives equal records

  // The source form was in another order, so it does not match though its content is the same.
  EXPECT_FALSE(first.matchesDto(kernel_test::richTimeline().dto()));

  // Each altered list starts from a fresh copy of the exported one, so the changes do not add up
  // and every refusal has a single cause.
  auto elements = exported.elements();
  std::swap(elements[0], elements[1]);
  EXPECT_FALSE(first.matchesDto(
      withLists(exported, exported.storylines(), elements, exported.connections(), exported.transitions())));
  // Every element of the kernel still matches here and one record is left over, so comparing only
  // up to the kernel's own count would miss it.
  elements = exported.elements();
  elements.push_back(elements.back());
  EXPECT_FALSE(first.matchesDto(
      withLists(exported, exported.storylines(), elements, exported.connections(), exported.transitions())));
  // The opposite case: all remaining records match, but the last one is missing.
  elements = exported.elements();
  elements.pop_back();
  EXPECT_FALSE(first.matchesDto(
      withLists(exported, exported.storylines(), elements, exported.connections(), exported.transitions())));
  auto storylines = exported.storylines();
  std::swap(storylines[0], storylines[1]);
  EXPECT_FALSE(first.matchesDto(
      withLists(exported, storylines, exported.elements(), exported.connections(), exported.transitions())));
}

// The first call passes all four fields unchanged and must match. That shows the rebuilt record is
// sound, so each later refusal comes from the one field that differs, including a name that is
// absent rather than different.
TEST(Export, TimelineFieldsAreComparedBeforeAnyStoryline) {
  const TimelineKernel kernel = kernel_test::richTimeline().kernel();
  const TimelineDto d = kernel.exportDto();
  const auto with = [&](SequenceId id, std::optional<std::string> name, TimelineFormat format, StorylineId primary) {
    return TimelineDto(std::move(id), std::move(format), std::move(primary), d.storylines(), d.elements(),
                       d.connections(), d.transitions(), std::move(name));
  };
  EXPECT_TRUE(kernel.matchesDto(with(d.id(), d.name(), d.format(), d.primaryStorylineId())));
  EXPECT_FALSE(kernel.matchesDto(with(SequenceId("other"), d.name(), d.format(), d.primaryStorylineId())));
  EXPECT_FALSE(kernel.matchesDto(with(d.id(), std::nullopt, d.format(), d.primaryStorylineId())));
  EXPECT_FALSE(kernel.matchesDto(with(d.id(), d.name(), TimelineFormat::fps30(), d.primaryStorylineId())));
  EXPECT_FALSE(kernel.matchesDto(with(d.id(), d.name(), d.format(), StorylineId("sel"))));
}

TEST(Export, ElementsFollowSequenceThenConnectionOrder) {
  Builder b;
  // D is connected first and below, C second and above, both at tick 5 of A. The export lists the
  // storyline members A and B, then C before D, so neither the order of the connect calls nor the
  // equal anchor times decide the result.
  b.storyline("main", {"A", "B"}).clip("A", 100).clip("B", 100).clip("C", 10).clip("D", 10);
  b.connect("conn(D)", "A", "D", 5, 0, ConnectionSide::below).connect("conn(C)", "A", "C", 5, 0, ConnectionSide::above);
  const TimelineDto d = b.kernel().exportDto();
  EXPECT_EQ(idsOf(d.elements()), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(idsOf(d.connections()), (std::vector<std::string>{"conn(C)", "conn(D)"}));
  EXPECT_EQ(d.connections()[1].side(), ConnectionSide::below);
}

TEST(Export, TransitionsSitOnTheirBoundariesInSequence) {
  const TimelineDto d = kernel_test::richTimeline().kernel().exportDto();
  EXPECT_EQ(idsOf(d.transitions()), (std::vector<std::string>{"th", "tf", "tt"}));
  // A head transition has no left element, only the first element on its right, which is why it
  // precedes the others.
  const auto& head = d.transitions()[0];
  EXPECT_EQ(head.leftId(), std::nullopt);
  EXPECT_EQ(head.rightId(), ElementId("a"));
  // The plain overlap keeps its payload alone; the tail keeps its effect duration.
  EXPECT_FALSE(d.transitions()[1].hasPhaseData());
  EXPECT_EQ(d.transitions()[1].payloadRef(), PayloadRef("dissolve"));
  EXPECT_EQ(d.transitions()[2].effectDuration(), T(40));
  EXPECT_EQ(d.transitions()[2].storylineId(), StorylineId("main"));
}

TEST(Export, ParametersAreSortedById) {
  const TimelineDto d = kernel_test::richTimeline().kernel().exportDto();
  const auto b =
      std::find_if(d.elements().begin(), d.elements().end(), [](const auto& e) { return e.id().value() == "b"; });
  // These two checks must stop the test on failure, since the lines below dereference the iterator
  // and index the list.
  ASSERT_NE(b, d.elements().end());
  ASSERT_EQ(b->parameters().size(), 2U);
  EXPECT_EQ(b->parameters()[0].definition().id(), "blur");
  EXPECT_EQ(b->parameters()[1].definition().id(), "opacity");
}

// The storyline is called main because that is Builder's default primary id; the primary storyline
// must survive the export even with no members.
TEST(Export, EmptyPrimaryStorylineExportsAlone) {
  Builder b;
  b.storyline("main", {});
  const TimelineDto d = b.kernel().exportDto();
  ASSERT_EQ(d.storylines().size(), 1U);
  EXPECT_TRUE(d.storylines()[0].elementIds().empty());
  EXPECT_TRUE(d.elements().empty() && d.connections().empty() && d.transitions().empty());
}

// Both kernels have the same content, so the refusal shows that a version is tied to the kernel
// that made it and not to what it holds.
TEST(Export, RefusesVersionsOfOtherKernelsAndDeadElements) {
  const TimelineKernel kernel = kernel_test::richTimeline().kernel();
  const TimelineKernel other = kernel_test::richTimeline().kernel();
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)kernel.exportDto(other.current()); }),
            "export version belongs to another Kernel");
  // The handle is live in both kernels, so only the version can cause this failure.
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)kernel.exportElementDto(ElementHandle(0, 1), other.current()); }),
            "export version belongs to another Kernel");
  EXPECT_EQ(failure<StateFailure>([&] { (void)kernel.exportElementDto(ElementHandle(999, 1)); }),
            "element is not live");
  // Slot 0 belongs to the first imported element, here a, and its retime segments must come along
  // in a single-element export too.
  const ElementDto a = kernel.exportElementDto(ElementHandle(0, 1));
  EXPECT_EQ(a.id(), ElementId("a"));
  EXPECT_EQ(a.retimeSegments().size(), 2U);
}

// Each case damages one index of an otherwise valid version. versionWith works on a preview of the
// current version, which is never published here, so every case starts again from the intact
// roots.
TEST(Export, CorruptedVersionsAreRefused) {
  Builder b;
  b.storyline("main", {"a", "b", "c"}).clip("a", 100).clip("b", 100).clip("c", 100).clip("x", 10);
  b.transition("ab", "main", "a", "b", 10, -5).connect("k", "a", "x", 0, 0);
  TimelineKernel kernel = b.kernel();
  // Slots follow the order of the clip calls: a is 0, b is 1, c is 2 and x is 3.
  const ElementHandle c(2, 1), x(3, 1);
  // A boundary key is the element's slot doubled, plus one for the side after it, shifted left by
  // 16 bits, with 1 in the low bits. For c in slot 2 the doubled value is 4 before and 5 after,
  // giving 262145 and 327681; before b it is 2, giving 131073.
  const std::int64_t beforeC = (static_cast<std::int64_t>(c.slot()) * 2) << 16 | 1;
  const std::int64_t afterC = (static_cast<std::int64_t>(c.slot()) * 2 + 1) << 16 | 1;
  const std::int64_t beforeB = (std::int64_t{1} * 2) << 16 | 1;
  const auto exportOf = [&](const TimelineVersionRef& v) {
    return failure<StateFailure>([&] { (void)kernel.exportDto(v); });
  };
  // The boundary before c lies between b and c, while ab joins a and b.
  EXPECT_EQ(exportOf(kernel_test::versionWith(
                kernel, [&](VersionRoots& r) { r.transitionBoundaries = r.transitionBoundaries.set(beforeC, "ab"); })),
            "transition ab is not on an adjacent boundary");
  // Nothing follows c, so this is the tail of the storyline, and a transition with a right element
  // cannot sit there.
  EXPECT_EQ(exportOf(kernel_test::versionWith(
                kernel, [&](VersionRoots& r) { r.transitionBoundaries = r.transitionBoundaries.set(afterC, "ab"); })),
            "invalid virtual-black tail boundary");
  // The reverse damage: ab is still live by its ID, but no boundary carries it any more.
  EXPECT_EQ(exportOf(kernel_test::versionWith(
                kernel, [&](VersionRoots& r) { r.transitionBoundaries = r.transitionBoundaries.remove(beforeB); })),
            "live transition ID and boundary indexes are inconsistent");
  // Only the lookup from target x is removed; connection k is still in the other roots, so they no
  // longer agree.
  EXPECT_EQ(exportOf(kernel_test::versionWith(
                kernel, [&](VersionRoots& r) { r.connectionsByTarget = r.connectionsByTarget.remove(x.packedKey()); })),
            "connection order root is inconsistent");
}

TEST(DtoEquals, FloatingPointComparesBitsThenValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Setting the lowest bit keeps the value a NaN but changes its payload, which gives two NaNs
  // with different bits.
  const double otherNan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan) | 1U);
  // The two zeros are equal under ==, yet they differ in the sign bit and must count as different.
  // Two NaNs with the same bits count as equal, although == says otherwise.
  EXPECT_FALSE(dtoEquals(0.0, -0.0));
  EXPECT_TRUE(dtoEquals(1.5, 1.5));
  EXPECT_TRUE(dtoEquals(nan, nan));
  EXPECT_FALSE(dtoEquals(nan, otherNan));
  EXPECT_FALSE(dtoEquals(1.0, 2.0));
}

TEST(DtoEquals, RecordsCompareByTheirReaders) {
  // Different id types with the same text are equal, because the values they return are compared
  // and not their types.
  EXPECT_TRUE(dtoEquals(ElementId("x"), StorylineId("x")));
  using I = ParameterInterpolation;
  // Both definitions allow the same two interpolations; only the order differs, and that is enough
  // to make them unequal.
  const TimelineParameterDefinition ab("p", 0, 0, 1, "", ParameterSemantic::scalar, std::vector<I>{I::linear, I::hold});
  const TimelineParameterDefinition ba("p", 0, 0, 1, "", ParameterSemantic::scalar, std::vector<I>{I::hold, I::linear});
  EXPECT_FALSE(dtoEquals(ab, ba));

  const auto transition = [](TransitionDtoOptions o) {
    return TransitionDto(TransitionId("t"), StorylineId("s"), ElementId("a"), ElementId("b"), T(10), T(-5),
                         TransitionTiming::overlap, std::move(o));
  };
  const TransitionDto bare = transition({.payloadRef = PayloadRef("p")});
  // The duration is 10, so an overlapReduction of 10 states what bare already implies. The record
  // then has phase data and bare does not, but their readers return the same values, so they are
  // equal.
  const TransitionDto defaults = transition({.overlapReduction = T(10), .payloadRef = PayloadRef("p")});
  ASSERT_TRUE(defaults.hasPhaseData());
  EXPECT_TRUE(dtoEquals(bare, defaults));
  // An effectDuration of 10 is not such a default, even though it equals the duration, so it makes
  // the records differ.
  EXPECT_FALSE(dtoEquals(bare, transition({.effectDuration = T(10), .payloadRef = PayloadRef("p")})));
  EXPECT_FALSE(dtoEquals(bare, transition({.payloadRef = PayloadRef("q")})));
}

}  // namespace
}  // namespace velmor::timeline
