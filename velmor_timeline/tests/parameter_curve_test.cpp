/*
 * Checks scalar parameter curves: how they are built from exchange records, evaluated between
 * keyframes, edited and written back. Small helpers create a definition, keyframes at tick
 * positions and a ParameterCurveRecord, which passes through ParameterCurveRecord::fromDto and so
 * through its validation. Edits return a record and leave the receiver unchanged, which lets the
 * tests compare before and after. A curve is held in a small form up to eight keyframes and in an
 * indexed form beyond that, and several tests run the same questions against both.
 */
#include <velmor_timeline/engine/parameter_curve.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/parameter.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {
namespace {

using I = ParameterInterpolation;
// One frame at 24 per second is 1,411,200,000 / 24 = 58,800,000 whole ticks. A time of 1/11 s does
// not divide evenly and cannot be expressed on this clock.
constexpr std::int64_t kCurveTicksPerSecond = 1'411'200'000;

// The arguments here run minimum, maximum, default, whereas the constructor takes the default
// before the bounds; definition(0, 1, 2) therefore has a default of 2, above its maximum.
TimelineParameterDefinition definition(double min = 0, double max = 100, double def = 0, std::string id = "p") {
  return TimelineParameterDefinition(std::move(id), def, min, max);
}

ParameterKeyframeDto key(std::int64_t tick, double value, I interpolation = I::linear,
                         std::optional<ParameterBezier> bezier = std::nullopt) {
  return ParameterKeyframeDto(RationalTime::timelineTicks(tick), value, interpolation, bezier);
}

// Keyframes may be passed in any order, since sorting and the duplicate check belong to the
// conversion being tested.
ParameterCurveRecordRef curve(std::vector<ParameterKeyframeDto> keys, TimelineParameterDefinition def = definition()) {
  return ParameterCurveRecord::fromDto(ParameterCurveDto(std::move(def), std::move(keys)));
}

// The range is half-open: a keyframe at a is included and one at b is not.
std::vector<std::int64_t> ticksInRange(const ParameterCurveRecord& c, std::int64_t a, std::int64_t b) {
  std::vector<std::int64_t> out;
  for (const ParameterKeyframeRecord& k : c.keyframesInRange(a, b)) out.push_back(k.sourceTick());
  return out;
}

template <class Failure>
void expectFailure(const std::function<void()>& call, const std::string& message, const std::string& label) {
  // Only the given failure type is caught. Another exception type leaves the helper and fails the
  // whole test, so the type is checked along with the exact message.
  try {
    call();
    ADD_FAILURE() << label << ": accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), message) << label;
  }
}

TEST(ParameterCurve, InterpolationsAtTheMiddleOfASegment) {
  struct Case {
    I interpolation;
    double expected;
    double tolerance;
  };
  // Linear and hold must be exact, hence the tolerance of 0. The ease-in and ease-out values add
  // up to 100 because the two curves mirror each other, and ease-in-out is symmetric about its
  // middle.
  for (const Case& c : std::vector<Case>{{I::linear, 50, 0},
                                         {I::hold, 0, 0},
                                         {I::easeIn, 31.5357, 1e-4},
                                         {I::easeOut, 68.4643, 1e-4},
                                         {I::easeInOut, 50, 1e-12}}) {
    const auto cv = curve({key(0, 0, c.interpolation), key(100, 100)});
    EXPECT_NEAR(cv->valueAt(50), c.expected, c.tolerance) << toString(c.interpolation);
    EXPECT_EQ(cv->valueAt(100), 100) << toString(c.interpolation);  // exact tick: the keyframe's own value
  }
  // Custom controls overshoot within the bounds the pair rule admits; no clamping.
  const auto overshoot =
      curve({key(0, 0, I::bezier, ParameterBezier(0.5, 3, 0.5, 1)), key(100, 10)}, definition(0, 30));
  // The first control value is 0 + 3 x (10 - 0) = 30, just allowed by the maximum of 30. At a
  // quarter of the time the curve parameter is about 0.2 and the value about 12.6, already above
  // the end value of 10.
  EXPECT_GT(overshoot->valueAt(25), 10);
  // Neighbours 2^64 - 1 ticks apart take the exact wide difference.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // Both hi - lo and 0 - lo, which is 2^63, overflow a signed 64-bit integer, so plain subtraction
  // would ruin the fraction. The true fraction at tick 0 is just over one half.
  const auto wide = curve({key(lo, 0), key(hi, 100)});
  EXPECT_NEAR(wide->valueAt(0), 50, 1e-9);
}

TEST(ParameterCurve, ValuesOutsideAndBetweenKeyframes) {
  // Without keyframes the definition's default is the value at every tick.
  const auto none = curve({}, definition(0, 100, 42));
  EXPECT_EQ(none->valueAt(-5), 42);
  EXPECT_EQ(none->valueAt(5), 42);
  EXPECT_TRUE(ticksInRange(*none, -100, 100).empty());
  EXPECT_TRUE(none->toDto().keyframes().empty());

  const auto one = curve({key(10, 7)});
  // A single keyframe has no segment to interpolate, so its value holds on both sides.
  for (std::int64_t t : {-1000, 9, 10, 11, 1000}) EXPECT_EQ(one->valueAt(t), 7) << t;

  const auto held = curve({key(0, 1, I::hold), key(10, 5, I::easeIn), key(20, 9)});
  EXPECT_EQ(held->valueAt(-1), 1);
  EXPECT_EQ(held->valueAt(9), 1);   // hold keeps its value up to the next keyframe
  EXPECT_EQ(held->valueAt(10), 5);  // and not at it
  EXPECT_EQ(held->valueAt(20), 9);
  // Past the last keyframe its value stays, and before the first one the first value applies;
  // nothing is extrapolated.
  EXPECT_EQ(held->valueAt(21), 9);
}

// The same keyframes in the small form (8 at most) and in the indexed form must read alike.
TEST(ParameterCurve, SmallAndIndexedFormsAgree) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::int64_t> ticks;
    while (ticks.size() < 8) {
      const auto t = static_cast<std::int64_t>(rng() % 400) - 200;
      // Ticks must be distinct, because fromDto refuses two keyframes at the same time.
      if (std::find(ticks.begin(), ticks.end(), t) == ticks.end()) ticks.push_back(t);
    }
    std::vector<ParameterKeyframeDto> keys;
    const I kinds[] = {I::linear, I::hold, I::easeIn, I::easeOut, I::easeInOut};
    for (std::int64_t t : ticks) keys.push_back(key(t, static_cast<double>(rng() % 100), kinds[rng() % 5]));
    const auto small = curve(keys);
    ASSERT_FALSE(small->isIndexed());
    // Tick 1000 lies beyond the keyframes and beyond the sampled range. Adding it forces the ninth
    // keyframe and the indexed form, and removing it restores the same content in the new form.
    std::int64_t extra = 1000;
    const auto ninth = small->setKeyframe(key(extra, 1));
    ASSERT_TRUE(ninth->isIndexed());
    const auto indexed = ninth->removeKeyframe(extra);
    ASSERT_TRUE(indexed->isIndexed());  // never back to the small form
    ASSERT_EQ(indexed->keyframeCount(), 8);
    std::vector<std::int64_t> sorted = ticks;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 40; ++i) {
      // Samples run from -250 to 249 while keyframes lie within -200 to 199, so ticks outside the
      // curve are covered as well.
      const auto t = static_cast<std::int64_t>(rng() % 500) - 250;
      // The comparison is exact, not approximate, so both forms have to arrive at the same double.
      EXPECT_EQ(small->valueAt(t), indexed->valueAt(t)) << "tick " << t;
      EXPECT_EQ(small->keyframeAt(t).has_value(), indexed->keyframeAt(t).has_value()) << "tick " << t;
      auto a = static_cast<std::int64_t>(rng() % 500) - 250;
      auto b = static_cast<std::int64_t>(rng() % 500) - 250;
      // An inverted range would fail on iteration. Equal ends are left alone and must give an
      // empty result.
      if (b < a) std::swap(a, b);
      std::vector<std::int64_t> expected;
      for (std::int64_t s : sorted) {
        if (s >= a && s < b) expected.push_back(s);
      }
      EXPECT_EQ(ticksInRange(*small, a, b), expected) << a << ".." << b;
      EXPECT_EQ(ticksInRange(*indexed, a, b), expected) << a << ".." << b;
    }
  }
}

TEST(ParameterCurve, KeyframesAroundZeroInBothForms) {
  std::vector<ParameterKeyframeDto> keys{key(-1, 10), key(0, 20), key(1, 30), key(-3, 0)};
  const auto small = curve(keys);
  // Five more keyframes bring the four up to nine, one past the small form. They lie at 100 and
  // above, so the answers around zero stay the same for both curves.
  for (std::int64_t t = 100; t < 105; ++t) keys.push_back(key(t, 40));
  const auto indexed = curve(keys);
  ASSERT_TRUE(indexed->isIndexed());
  for (const auto* c : {small.get(), indexed.get()}) {
    EXPECT_EQ(c->keyframeAt(-1)->value(), 10);
    EXPECT_EQ(c->keyframeAt(0)->value(), 20);
    EXPECT_EQ(c->keyframeAt(1)->value(), 30);
    EXPECT_FALSE(c->keyframeAt(-2));
    EXPECT_EQ(ticksInRange(*c, -1, 2), (std::vector<std::int64_t>{-1, 0, 1}));
    EXPECT_EQ(ticksInRange(*c, -3, 0), (std::vector<std::int64_t>{-3, -1}));
    // Tick -2 is halfway between value 0 at -3 and value 10 at -1, which gives 5.
    EXPECT_EQ(c->valueAt(-2), 5);  // across negative ticks
    EXPECT_TRUE(ticksInRange(*c, 5, 5).empty());
    auto inverted = c->keyframesInRange(5, 4);  // fails only once iterated
    expectFailure<ArgumentFailure>([&] { (void)inverted.begin(); }, "inverted keyframe range", "inverted");
  }
  // The keyframe at -3 was passed in fourth place; the exchange form lists keyframes in ascending
  // time.
  EXPECT_EQ(indexed->toDto().keyframes().front().sourceTime(), RationalTime::timelineTicks(-3));
}

TEST(ParameterCurve, ExchangeRecordsAreValidated) {
  const auto bez = [](double x1, double y1, double x2, double y2) { return ParameterBezier(x1, y1, x2, y2); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string message;
  };
  // Each call builds its keyframes inside the lambda, so a failure thrown while making a DTO is
  // caught too. A NaN y control is reported with the message for unordered x controls. In the
  // overflow case both bounds are finite, but their span of 2e308 exceeds the largest double.
  const std::vector<Case> cases{
      {"control value 20 above 10",
       [&] { curve({key(0, 0, I::bezier, bez(0.5, 2, 0.5, 0)), key(10, 10)}, definition(0, 10)); },
       "outside scalar parameter bounds"},
      {"x1 above x2", [&] { curve({key(0, 0, I::bezier, bez(0.6, 0, 0.4, 1))}); },
       "Bezier time controls must be monotone"},
      {"x2 above 1", [&] { curve({key(0, 0, I::bezier, bez(0, 0, 1.0000001, 1))}); },
       "Bezier time controls must be monotone"},
      {"y not finite", [&] { curve({key(0, 0, I::bezier, bez(0, nan, 1, 1))}); },
       "Bezier time controls must be monotone"},
      {"bezier without controls", [&] { curve({key(0, 0, I::bezier)}); },
       "only custom interpolation requires Bezier controls"},
      {"linear with controls", [&] { curve({key(0, 0, I::linear, bez(0, 0, 1, 1))}); },
       "only custom interpolation requires Bezier controls"},
      {"interpolation not allowed",
       [&] {
         // The last argument lists the permitted interpolations. Only linear is on it, so hold is
         // refused although the value 0 is within bounds.
         curve({key(0, 0, I::hold)},
               TimelineParameterDefinition("p", 0, 0, 1, "", ParameterSemantic::scalar, {{I::linear}}));
       },
       "unsupported parameter interpolation"},
      {"value out of bounds", [&] { curve({key(0, 101)}); }, "outside scalar parameter bounds"},
      {"value not finite", [&] { curve({key(0, nan)}); }, "outside scalar parameter bounds"},
      {"default out of bounds", [&] { curve({}, definition(0, 1, 2)); }, "outside scalar parameter bounds"},
      {"empty id", [&] { curve({}, definition(0, 1, 0, "")); }, "invalid scalar parameter definition"},
      {"minimum above maximum", [&] { curve({}, definition(2, 1, 1)); }, "invalid scalar parameter definition"},
      {"infinite bound", [&] { curve({}, definition(0, inf)); }, "invalid scalar parameter definition"},
      {"bound span overflows", [&] { curve({}, definition(-1e308, 1e308)); }, "invalid scalar parameter definition"},
      {"no interpolations",
       [&] { curve({}, TimelineParameterDefinition("p", 0, 0, 1, "", ParameterSemantic::scalar, std::vector<I>{})); },
       "invalid scalar parameter definition"},
      {"duplicate time", [&] { curve({key(5, 1), key(3, 2), key(5, 3)}); }, "duplicate source keyframe time"},
      {"time off the clock",
       [&] {
         (void)ParameterCurveRecord::fromDto(
             ParameterCurveDto(definition(), {ParameterKeyframeDto(RationalTime(1, 11), 0, I::linear)}));
       },
       "is not exactly representable by this timeline clock"},
  };
  // Catching the base type lets one loop cover the different failure classes; the message tells
  // the cases apart.
  for (const Case& c : cases) expectFailure<TimelineFailure>(c.call, c.message, c.label);
  // This is the first case again with the maximum raised to 20. Its control value is exactly 20,
  // so the bounds are inclusive.
  EXPECT_NO_THROW(curve({key(0, 0, I::bezier, bez(0.5, 2, 0.5, 0)), key(10, 10)}, definition(0, 20)));
  const auto sorted = curve({key(30, 3), key(10, 1), key(20, 2)});
  EXPECT_EQ(ticksInRange(*sorted, 0, 100), (std::vector<std::int64_t>{10, 20, 30}));
}

TEST(ParameterCurve, KeyframeEdits) {
  const auto c = curve({key(0, 0, I::easeIn), key(10, 5, I::bezier, ParameterBezier(0.2, 0.1, 0.8, 0.9)), key(20, 10)});
  // An edit that changes nothing returns the very same record, which the pointer comparison
  // checks.
  EXPECT_EQ(c->moveKeyframe(10, 10).get(), c.get());
  EXPECT_EQ(c->removeKeyframe(11).get(), c.get());
  expectFailure<StateFailure>([&] { (void)c->moveKeyframe(10, 20); }, "destination keyframe already exists",
                              "onto another");
  expectFailure<StateFailure>([&] { (void)c->moveKeyframe(11, 12); }, "unknown keyframe", "missing");
  // The missing keyframe has to be noticed before the shortcut for equal ticks, or this call would
  // quietly succeed.
  expectFailure<StateFailure>([&] { (void)c->moveKeyframe(11, 11); }, "unknown keyframe", "missing, same tick");

  const auto moved = c->moveKeyframe(10, 15);
  EXPECT_FALSE(moved->keyframeAt(10));
  const auto k = moved->keyframeAt(15);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->value(), 5);
  EXPECT_EQ(k->interpolation(), I::bezier);
  // A move carries the value, the interpolation and the Bezier controls to the new tick.
  EXPECT_EQ(k->bezier()->y2(), 0.9);
  EXPECT_TRUE(c->keyframeAt(10));  // the receiver is untouched

  const auto replaced = c->setKeyframe(key(20, 8));
  EXPECT_EQ(replaced->keyframeAt(20)->value(), 8);
  // Setting a keyframe on an occupied tick replaces it, so the count stays at 3.
  EXPECT_EQ(replaced->keyframeCount(), 3);

  // Removing the middle keyframe stretches a custom segment: its control value 2 x 10 leaves [0, 10].
  const auto stretch =
      curve({key(0, 0, I::bezier, ParameterBezier(0.5, 2, 0.5, 1)), key(10, 5), key(20, 10)}, definition(0, 10));
  expectFailure<ArgumentFailure>([&] { (void)stretch->removeKeyframe(10); }, "outside scalar parameter bounds",
                                 "stretched");
  // Editing a keyframe also revalidates the segment that leads into it. As built, the control
  // value is 2 x 5 = 10, just within bounds; raising the end to 8 makes it 2 x 8 = 16.
  expectFailure<ArgumentFailure>([&] { (void)stretch->setKeyframe(key(10, 8)); }, "outside scalar parameter bounds",
                                 "raised");
  EXPECT_EQ(stretch->keyframeCount(), 3);
}

TEST(ParameterCurve, ExchangeFormRoundTrips) {
  const auto c =
      curve({key(-kCurveTicksPerSecond, 1, I::easeOut), key(0, 2, I::bezier, ParameterBezier(0.1, 0.2, 0.3, 0.4)),
             key(kCurveTicksPerSecond / 24, 3, I::hold)});
  const ParameterCurveDto dto = c->toDto();
  // Ticks come back as reduced rational seconds: one second's worth of negative ticks reads as
  // -1/1, and 58,800,000 ticks read as 1/24.
  EXPECT_EQ(dto.keyframes()[0].sourceTime(), RationalTime(-1, 1));
  EXPECT_EQ(dto.keyframes()[2].sourceTime(), RationalTime(1, 24));
  const auto back = ParameterCurveRecord::fromDto(dto);
  const ParameterCurveDto again = back->toDto();
  ASSERT_EQ(again.keyframes().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again.keyframes()[i].sourceTime(), dto.keyframes()[i].sourceTime());
    EXPECT_EQ(again.keyframes()[i].value(), dto.keyframes()[i].value());
    EXPECT_EQ(again.keyframes()[i].interpolation(), dto.keyframes()[i].interpolation());
    EXPECT_EQ(again.keyframes()[i].bezier().has_value(), dto.keyframes()[i].bezier().has_value());
  }
  EXPECT_EQ(again.keyframes()[1].bezier()->x2(), 0.3);
  EXPECT_EQ(again.definition().id(), "p");
}

TEST(ParameterCurve, CurveListsAreKeyedAndSortedById) {
  // An empty list yields no index at all rather than an empty one, and the reverse conversion
  // turns a missing index back into an empty list.
  EXPECT_FALSE(parameterCurvesFromDto({}));
  EXPECT_TRUE(parameterCurvesToDto(std::nullopt).empty());
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: a surrogate pair in UTF-16
  const std::string halfwidth = "\xEF\xBD\xA1";  // U+FF61: after surrogates in UTF-16
  std::vector<ParameterCurveDto> list;
  for (const std::string& id : {std::string("b"), halfwidth, std::string("a.z"), emoji, std::string("a")}) {
    list.emplace_back(definition(0, 1, 0, id), std::vector<ParameterKeyframeDto>{});
  }
  const auto index = parameterCurvesFromDto(list);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->length(), 5);
  // The dot is an ordinary character of the key, and "a" and "a.z" are separate entries.
  EXPECT_TRUE((*index)["a.z"]);
  std::vector<std::string> ids;
  for (const auto& dto : parameterCurvesToDto(index)) ids.push_back(dto.definition().id());
  // Ids sort by UTF-16 code units. The emoji starts with the surrogate D83D, which is below FF61,
  // so it comes first; by UTF-8 bytes F0 would follow EF and the last two would swap.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a.z", "b", emoji, halfwidth}));
  // The repeated id is appended last, so the duplicate is not next to the first "a" and must be
  // found across the whole list.
  list.emplace_back(definition(0, 1, 0, "a"), std::vector<ParameterKeyframeDto>{});
  expectFailure<ArgumentFailure>([&] { (void)parameterCurvesFromDto(list); }, "duplicate parameter id", "duplicate");
}

}  // namespace
}  // namespace velmor::timeline
