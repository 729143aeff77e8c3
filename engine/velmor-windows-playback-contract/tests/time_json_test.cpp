/*
 * Exercises the JSON forms of times, ranges, sizes and revisions, in both directions. The
 * deserialize functions report a reader's error that names the broken key, and the parse value
 * functions turn that error into a runtime error with the malformedData code. Numerators and
 * revisions travel as decimal text, which keeps the full 64-bit range exact, and the writers are
 * checked against the same form.
 */
#include <velmor_playback_contract/time_json.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

// Takes JSON values instead of integers so that tests can put the wrong type in either place.
Json time_json(const Json& numerator, const Json& denominator) {
  return Json{{"numerator", numerator}, {"denominator", denominator}};
}

TEST(DeserializeTime, NumeratorTextForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The first two rows are the limits of a signed 64-bit integer, and the values one past each
  // limit are refused. One sign and leading zeros are allowed, spaces are not. "-0" reads as 0
  // here, although a revision refuses it.
  const Case cases[] = {
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"0x10", std::nullopt},
      {"\xef\xbc\x95", std::nullopt},  // full-width 5
  };
  for (const Case& c : cases) {
    const auto time = deserialize_time(time_json(c.text, 1));
    // Asserted so that a wrong result stops the test before the value is read.
    ASSERT_EQ(time.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (c.expected) {
      EXPECT_EQ(time->numerator, *c.expected) << c.text;
    }
  }
}

TEST(DeserializeTime, DenominatorMustBeAnUnsigned32BitIntegerLiteral) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // The rows are JSON source, so 1.0 and 1e2 arrive as floating-point numbers and are refused
  // although their values are whole. The first row is the largest 32-bit unsigned value and the
  // third is one more.
  const Case cases[] = {
      {"4294967295", true}, {"0", true},    {"4294967296", false}, {"-1", false},   {"1.5", false},
      {"1.0", false},       {"1e2", false}, {"\"1\"", false},      {"null", false},
  };
  for (const Case& c : cases) {
    const auto time = deserialize_time(time_json("1", Json::parse(c.json)));
    EXPECT_EQ(time.has_value(), c.accepted) << c.json;
  }
  // Zero decodes; the first operation on it refuses it.
  const auto zero = deserialize_time(time_json("3", 0));
  ASSERT_TRUE(zero.has_value());
  // Decoding checks only type and range, so code that receives a decoded time must still expect a
  // zero denominator until an operation such as reduced_time has refused it.
  EXPECT_EQ(reduced_time(*zero).error(), PlaybackContractError::invalid_value("time denominator must be positive"));
}

TEST(DeserializeTime, KeysInAnyOrderAndUnknownKeysIgnored) {
  // An unknown key is ignored here, unlike at the top level of a plan, where it is an error.
  const auto time = deserialize_time(Json::parse(R"({"extra": [1], "denominator": 4, "numerator": "-6"})"));
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(*time, Time(-6, 4));  // kept as it arrived
}

TEST(DeserializeTime, RefusalsNameTheBrokenPart) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A wrong JSON type and a value out of range give different wording, and the key is put in front
  // when the fault lies inside one. An empty object reports the numerator, so that key is checked
  // first when both are missing.
  const Case cases[] = {
      {R"({"numerator": 5, "denominator": 1})",
       "numerator: invalid type: integer `5`, expected a decimal integer string"},
      {R"({"denominator": 1})", "missing field `numerator`"},
      {R"({"numerator": "1"})", "missing field `denominator`"},
      {R"({})", "missing field `numerator`"},
      {R"({"numerator": "1", "denominator": 4294967296})",
       "denominator: invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {R"(null)", "invalid type: null, expected struct Time"},
      {R"("1/2")", "invalid type: string \"1/2\", expected struct Time"},
  };
  for (const Case& c : cases) {
    const auto time = deserialize_time(Json::parse(c.json));
    ASSERT_FALSE(time.has_value()) << c.json;
    EXPECT_EQ(time.error().text(), c.message) << c.json;
  }
}

TEST(DeserializeTimeRange, ReadsStartAndDurationAndPlacesInnerFailures) {
  const auto range = deserialize_time_range(Json::parse(
      R"({"duration": {"numerator": "10", "denominator": 1}, "start": {"numerator": "0", "denominator": 1}, "x": 1})"));
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(*range, (TimeRange{{0, 1}, {10, 1}}));

  const auto missing = deserialize_time_range(Json::parse(R"({"start": {"numerator": "0", "denominator": 1}})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing field `duration`");

  // Both parts are broken: start lacks its denominator and duration is null. The failure reported
  // is the one in duration, although start is written first.
  const auto inner = deserialize_time_range(Json::parse(R"({"start": {"numerator": "0"}, "duration": null})"));
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().text(), "duration: invalid type: null, expected struct Time");
}

TEST(DeserializeSize, TakesAnyNumbersAndRefusesOtherTypes) {
  const auto size = deserialize_size(Json::parse(R"({"height": -3, "width": 0, "depth": "x"})"));
  ASSERT_TRUE(size.has_value());
  // No range check is made, so zero and negative sizes decode; a caller that needs a positive size
  // must check for it.
  EXPECT_EQ(*size, (Size{0.0, -3.0}));
  EXPECT_EQ(deserialize_size(Json::parse(R"({"width": 1.5, "height": 2e3})")), (Size{1.5, 2000.0}));
  EXPECT_FALSE(deserialize_size(Json::parse(R"({"width": "1", "height": 2})")).has_value());
  EXPECT_FALSE(deserialize_size(Json::parse(R"({"width": 1})")).has_value());
  // An array is refused even with two numbers in it; the sides must be named.
  EXPECT_FALSE(deserialize_size(Json::parse(R"([1, 2])")).has_value());
}

TEST(ParseRevisionText, UnsignedDecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // As with numerators a plus sign is allowed, but any minus sign is refused, even on zero. The
  // second row is one more than the largest 64-bit unsigned value.
  const Case cases[] = {
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"+5", 5},
      {"0", 0},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"++5", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto revision = parse_revision_text(c.text);
    ASSERT_EQ(revision.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (c.expected) {
      EXPECT_EQ(*revision, *c.expected) << c.text;
    }
  }
  // The JSON number 5 is refused although the text "5" would be read.
  EXPECT_FALSE(deserialize_revision(Json(5)).has_value());
  EXPECT_EQ(deserialize_revision(Json("42")), 42U);
}

TEST(ParseTimeValue, ReadingFailureBecomesMalformedDataInThePlatformDomain) {
  EXPECT_EQ(parse_time_value(time_json("3", 2)), Time(3, 2));
  // The numerator has the right type but is not a number, so the reader's own message, key
  // included, must come through unchanged in the runtime error.
  const auto refused = parse_time_value(Json::parse(R"({"numerator": "x", "denominator": 2})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::malformedData);
  EXPECT_EQ(refused.error().domain, ErrorDomain::platform);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_TRUE(refused.error().platform_details.empty());
  EXPECT_EQ(refused.error().message,
            "numerator: invalid value: string \"x\", expected a decimal signed 64-bit integer");

  EXPECT_EQ(parse_size_value(Json::parse(R"({"width": 3, "height": 4})")), (Size{3.0, 4.0}));
  EXPECT_EQ(parse_size_value(Json(nullptr)).error().code, ErrorCode::malformedData);
}

TEST(RevisionValue, DecimalTextOrTheFallback) {
  EXPECT_EQ(revision_value(std::numeric_limits<std::uint64_t>::max(), nullptr), Json("18446744073709551615"));
  // Zero is a real revision and is written as such; only an absent one selects the fallback.
  EXPECT_EQ(revision_value(0, nullptr), Json("0"));
  EXPECT_EQ(revision_value(std::nullopt, nullptr), Json(nullptr));
  // The fallback is given back as it is, whatever its JSON type.
  EXPECT_EQ(revision_value(std::nullopt, Json{{"a", 1}}), Json({{"a", 1}}));
}

TEST(TimeValue, WritesTheNumeratorAsTextAndTheDenominatorAsInteger) {
  // The smallest 64-bit value has no positive counterpart, so this would catch a writer that
  // negates the number before printing its digits.
  const Json written = time_value({std::numeric_limits<std::int64_t>::min(), 7});
  EXPECT_EQ(written.dump(), R"({"denominator":7,"numerator":"-9223372036854775808"})");
  EXPECT_EQ(deserialize_time(written), Time(std::numeric_limits<std::int64_t>::min(), 7));
}

}  // namespace
}  // namespace velmor::playback_contract
