/*
 * Tests parsing of automation curves and their values at given times. A curve has keys joined by
 * an interpolation, a default value, and transforms that map the requested time before the keys
 * are consulted. Small helpers build the JSON, and tables then cover values, easing, lenient
 * readings and refusals. Transform cases use an identity curve, whose value equals its time, so
 * the expected number is the mapped time itself.
 */
#include <velmor_playback_contract/automation.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

using Json = nlohmann::json;

// The numerator is written as text and the denominator as a number; the parser refuses a numeric
// numerator, as the refusal table shows.
Json t(std::int64_t numerator, std::uint32_t denominator = 1) {
  return Json{{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}

// The interpolation belongs to the stretch that starts at this key, not the one that ends there.
Json key(Json time, double value, const char* interpolation = "linear") {
  return Json{{"time", std::move(time)}, {"value", value}, {"interpolation", interpolation}};
}

// The default of 0.5 differs from the key values used in the tables, so a result that came from
// the default stands out.
Json entry(Json keys, Json transforms = Json::array()) {
  return Json{
      {"target", "opacity"}, {"defaultValue", 0.5}, {"keys", std::move(keys)}, {"transforms", std::move(transforms)}};
}

// On failure it records the error and returns an empty curve, so the remaining rows of a table
// still run.
AutomationCurve parsed(const Json& value) {
  auto curve = parse_automation(value);
  EXPECT_TRUE(curve.has_value()) << (curve ? "" : curve.error().message) << " for " << value.dump();
  return curve ? *curve : AutomationCurve{};
}

TEST(AutomationCurve, ValuesAtTimes) {
  struct Case {
    const char* name;
    Json entry;
    double time;
    double expected;
  };
  // The value stays 0 from time 1 up to but not including 2, where the second key takes over with
  // 10.
  const Json hold = Json::array({key(t(1), 0, "hold"), key(t(2), 10)});
  const Json linear = Json::array({key(t(0), 0), key(t(2), 10)});
  // The mapped time is offset + rate * time, so 3 becomes 1 + 2 * 3 = 7.
  const Json shifted = Json::array({Json{{"offset", t(1)}, {"rate", t(2)}, {"segments", Json::array()}}});
  // sourceDelta is the distance covered over the whole duration, here 4 in 2 seconds. Time 1 gives
  // 10 + 4 * 1/2 = 12. Outside the segment the same slope goes on: time 3 gives 16 and time -1
  // gives 8.
  const Json segment = Json::array(
      {Json{{"offset", t(0)},
            {"rate", t(1)},
            {"segments", Json::array({Json{{"duration", t(2)}, {"sourceStart", t(10)}, {"sourceDelta", t(4)}}})}}});
  // Holds as an identity only from -100 to 100; beyond its end keys a curve stays at their values,
  // so mapped times have to fall inside.
  const Json identity = Json::array({key(t(-100), -100), key(t(100), 100)});
  // Outside the keys the nearest key's value applies, with no extrapolation. In the last row the
  // first key has no value and takes the default 0.5, so halfway to 2.5 the result is 0.5 + 2.0 /
  // 2 = 1.5.
  const Case cases[] = {
      {"no keys", entry(Json::array()), 7.0, 0.5},
      {"keys absent", Json{{"target", "x"}, {"defaultValue", 2}}, -1.0, 2.0},
      {"single key", entry(Json::array({key(t(3), 4)})), -9.0, 4.0},
      {"single key later", entry(Json::array({key(t(3), 4)})), 9.0, 4.0},
      {"hold between", entry(hold), 1.5, 0.0},
      {"hold at next key", entry(hold), 2.0, 10.0},
      {"hold after", entry(hold), 5.0, 10.0},
      {"linear middle", entry(linear), 1.0, 5.0},
      {"linear before", entry(linear), -1.0, 0.0},
      {"linear after", entry(linear), 3.0, 10.0},
      {"offset and rate", entry(identity, shifted), 3.0, 7.0},
      {"segment inside", entry(identity, segment), 1.0, 12.0},
      {"segment past its end", entry(identity, segment), 3.0, 16.0},
      {"segment before 0", entry(identity, segment), -1.0, 8.0},
      {"ease in-out midpoint", entry(Json::array({key(t(0), 0, "easeInOut"), key(t(1), 1)})), 0.5, 0.5},
      {"key without value takes default", entry(Json::array({Json{{"time", t(0)}}, key(t(2), 2.5)})), 1.0, 1.5},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(parsed(c.entry).value_at(c.time), c.expected, 1e-9) << c.name;
  }
}

TEST(AutomationCurve, EasingPresetsBendTheLinearRamp) {
  // A linear ramp from 0 to 1 would give 0.25 at this time. Ease-in starts slowly and has to lie
  // below that, ease-out above it.
  const auto ramp = [](const char* interpolation) {
    return parsed(entry(Json::array({key(t(0), 0, interpolation), key(t(1), 1)}))).value_at(0.25);
  };
  EXPECT_LT(ramp("easeIn"), 0.25);
  EXPECT_GT(ramp("easeOut"), 0.25);
  // The linear timing curve as explicit controls matches "linear".
  Json straight = key(t(0), 0, "bezier");
  // Both control points have x equal to y, so the curve is the straight diagonal and 0.3 maps to
  // 0.3.
  straight["bezier"] = Json::array({0.25, 0.25, 0.75, 0.75});
  EXPECT_NEAR(parsed(entry(Json::array({straight, key(t(1), 1)}))).value_at(0.3), 0.3, 1e-9);
  // Whatever the controls, the curve runs from 0 at time 0 to 1 at time 1; the solver must hit
  // both ends.
  EXPECT_NEAR(cubic_timing({0.42, 0.0, 1.0, 1.0}, 0.0), 0.0, 1e-9);
  EXPECT_NEAR(cubic_timing({0.42, 0.0, 1.0, 1.0}, 1.0), 1.0, 1e-9);
}

TEST(ParseAutomation, EvaluatesAtATime) {
  const auto at = [](const Json& value, double time) {
    // This overload parses and evaluates in one call, unlike parsed(...).value_at(...) above.
    auto result = parse_automation(value, time);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    // The fallback is far from every expected number, so a failed parse also fails the comparison
    // that follows.
    return result.value_or(-999.0);
  };
  const Json ramp01 = Json::array({key(t(0), 0, "easeIn"), key(t(1), 1)});
  // Ease-in and ease-out mirror each other, which is why the two midpoints add up to 1: 0.3154 +
  // 0.6846. Ease-in-out is symmetric and passes through 0.5.
  EXPECT_NEAR(at(entry(ramp01), 0.5), 0.3154, 5e-5);
  EXPECT_NEAR(at(entry(Json::array({key(t(0), 0, "easeOut"), key(t(1), 1)})), 0.5), 0.6846, 5e-5);
  EXPECT_NEAR(at(entry(Json::array({key(t(0), 0, "easeInOut"), key(t(1), 1)})), 0.5), 0.5, 1e-14);

  // Segments (1 s from 10 at 2x, then 1 s from 20 at 1x) under an identity curve.
  const Json identity = Json::array({key(t(-100), -100), key(t(100), 100)});
  const Json segments = Json::array(
      {Json{{"offset", t(0)},
            {"rate", t(1)},
            {"segments", Json::array({Json{{"duration", t(1)}, {"sourceStart", t(10)}, {"sourceDelta", t(2)}},
                                      Json{{"duration", t(1)}, {"sourceStart", t(20)}, {"sourceDelta", t(1)}}})}}});
  // At 0.5 the first segment gives 10 + 2 * 0.5 = 11. Time 1.0 already belongs to the second
  // segment, so it gives 20 and not 12. Time 3.0 runs past the end at the second segment's slope,
  // 20 + 2 = 22, and -1.0 runs back along the first, 10 - 2 = 8.
  for (auto [time, mapped] : {std::pair{0.5, 11.0}, {1.0, 20.0}, {3.0, 22.0}, {-1.0, 8.0}}) {
    EXPECT_NEAR(at(entry(identity, segments), time), mapped, 1e-12) << time;
  }
  // Has no "segments" member at all, which is accepted like an empty list: 2 + 4 * 1/2 = 4.
  const Json halved = Json::array({Json{{"offset", t(2)}, {"rate", t(1, 2)}}});
  EXPECT_NEAR(at(entry(identity, halved), 4.0), 4.0, 1e-12);

  // Readings the contract leaves open: absent default 0, a non-word interpolation is linear,
  // two-element array times, a signed numerator text, extra time members ignored.
  EXPECT_EQ(at(Json{{"keys", Json::array()}}, 3.0), 0.0);
  // With neither a key value nor a default, the key takes 0 as well.
  EXPECT_EQ(at(Json{{"keys", Json::array({Json{{"time", t(0)}}})}}, 3.0), 0.0);
  Json numeric = key(t(0), 0);
  // A number in this place is tolerated, whereas an unknown word such as "spring" is refused. A
  // quarter of the way from 0 to 10 is 2.5.
  numeric["interpolation"] = 7;
  EXPECT_NEAR(at(entry(Json::array({numeric, key(t(1), 10)})), 0.25), 2.5, 1e-12);
  EXPECT_EQ(at(entry(Json::array({Json{{"time", Json::array({"1", 2})}, {"value", 3}}})), 0.0), 3.0);
  EXPECT_EQ(parse_curve_time(Json::array({"1", 2})), 0.5);
  EXPECT_EQ(parse_curve_time(Json{{"numerator", "+3"}, {"denominator", 4}}), 0.75);
  EXPECT_EQ(parse_curve_time(Json{{"numerator", "1"}, {"denominator", 2}, {"extra", true}}), 0.5);
  EXPECT_EQ(parse_curve_time(Json{{"numerator", "1"}, {"denominator", 0}}).error().message, "Zero curve denominator");
  // A negative denominator is a malformed time, while 0 in the line above has a message of its
  // own.
  EXPECT_EQ(parse_curve_time(Json::array({"1", -2})).error().message, "Invalid curve time");
  // A NaN time lands on the last key rather than past the list.
  EXPECT_EQ(at(entry(Json::array({key(t(0), 1), key(t(1), 2)})), std::nan("")), 2.0);
}

TEST(ParseAutomation, Refusals) {
  struct Case {
    const char* name;
    Json entry;
    const char* message;
  };
  // The x controls must not decrease, and here 0.8 comes before 0.2.
  Json bezier_bad = key(t(0), 0, "bezier");
  bezier_bad["bezier"] = Json::array({0.8, 0, 0.2, 1});
  Json bezier_short = key(t(0), 0, "bezier");
  bezier_short["bezier"] = Json::array({0.1, 0, 0.2});
  // Several rows fix the order of checks by holding two faults at once. A repeated key time is
  // reported before that key's bad value, and a zero-length segment before unordered keys. Times
  // are compared by value, so 1/1 and 2/2 count as the same time. A null value is refused and not
  // treated as absent. An unknown interpolation is refused even on a lone key, where no stretch
  // would use it.
  const Case cases[] = {
      {"same time twice", entry(Json::array({key(t(1), 0), key(t(2, 2), 1)})), "Unordered curve"},
      {"decreasing", entry(Json::array({key(t(2), 0), key(t(1), 1)})), "Unordered curve"},
      {"numeric key time", entry(Json::array({Json{{"time", 1}, {"value", 0}}})), "Invalid curve time"},
      {"zero denominator", entry(Json::array({key(t(1, 0), 0)})), "Zero curve denominator"},
      {"string value", entry(Json::array({Json{{"time", t(0)}, {"value", "1"}}})), "Nonfinite geometry"},
      {"default as text", Json{{"defaultValue", "1"}}, "Nonfinite geometry"},
      {"null value", entry(Json::array({Json{{"time", t(0)}, {"value", nullptr}}})), "Nonfinite geometry"},
      {"numeric numerator", entry(Json::array({Json{{"time", Json{{"numerator", 1}, {"denominator", 2}}}}})),
       "Invalid curve time"},
      {"real denominator", entry(Json::array({Json{{"time", Json{{"numerator", "1"}, {"denominator", 2.0}}}}})),
       "Invalid curve time"},
      {"array of three", entry(Json::array({Json{{"time", Json::array({"1", 2, 3})}}})), "Invalid curve time"},
      {"unordered before a bad value", entry(Json::array({key(t(1), 0), Json{{"time", t(1)}, {"value", "x"}}})),
       "Unordered curve"},
      {"segment checked before keys",
       entry(
           Json::array({key(t(1), 0), key(t(0), 1)}),
           Json::array({Json{
               {"offset", t(0)},
               {"rate", t(1)},
               {"segments", Json::array({Json{{"duration", t(1)}, {"sourceStart", t(10)}, {"sourceDelta", t(2)}},
                                         Json{{"duration", t(0)}, {"sourceStart", t(0)}, {"sourceDelta", t(1)}}})}}})),
       "Nonpositive automation segment"},
      {"x1 above x2", entry(Json::array({bezier_bad, key(t(1), 1)})), "Invalid cubic controls"},
      {"three controls", entry(Json::array({bezier_short, key(t(1), 1)})), "Invalid cubic controls"},
      {"bezier without controls", entry(Json::array({key(t(0), 0, "bezier"), key(t(1), 1)})), "Invalid cubic controls"},
      {"empty segment",
       entry(
           Json::array(),
           Json::array({Json{
               {"offset", t(0)},
               {"rate", t(1)},
               {"segments", Json::array({Json{{"duration", t(0)}, {"sourceStart", t(0)}, {"sourceDelta", t(1)}}})}}})),
       "Nonpositive automation segment"},
      {"rate not a time", entry(Json::array(), Json::array({Json{{"offset", t(0)}, {"rate", 1}}})),
       "Invalid curve time"},
      {"unknown interpolation", entry(Json::array({key(t(0), 0, "spring")})),
       "preview.curveInterpolation is not implemented on Windows"},
  };
  for (const Case& c : cases) {
    const auto curve = parse_automation(c.entry);
    // Has to stop the test, because error() may be called only on a failed result.
    ASSERT_FALSE(curve.has_value()) << c.name;
    EXPECT_EQ(curve.error().message, c.message) << c.name;
  }
  // Compares the whole error and not just its message, so the code and detail are covered too.
  EXPECT_EQ(parse_automation(entry(Json::array({key(t(0), 0, "spring")}))).error(),
            not_implemented_error("preview.curveInterpolation"));
}

}  // namespace
}  // namespace velmor::playback_contract
