/*
 * Checks the shared JSON reading helpers on their own: integers of a given width, the walk over an
 * object's known fields, the check for missing ones, and lists. They report through a ReadError
 * that keeps a reason and a position. Outer readers extend the position as the error travels up,
 * and the last test turns the finished text into an engine error.
 */
#include <velmor_playback_contract/json_reader.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

TEST(ReadInteger, LiteralsWithinTheFieldWidth) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // The first four rows sit on and just past both 32-bit limits. 18446744073709551615 is the
  // largest unsigned 64-bit value and must be reported unchanged, not wrapped to -1. A literal
  // with a point or an exponent is floating point even when its value is whole, so 1e2 is refused
  // and shown as 100.0.
  const Case cases[] = {
      {"-2147483648", nullptr},
      {"2147483647", nullptr},
      {"2147483648", "invalid value: integer `2147483648`, expected a 32-bit signed integer"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected a 32-bit signed integer"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected a 32-bit signed integer"},
      {"1.0", "invalid type: floating point `1.0`, expected a 32-bit signed integer"},
      {"1e2", "invalid type: floating point `100.0`, expected a 32-bit signed integer"},
      {"\"1\"", "invalid type: string \"1\", expected a 32-bit signed integer"},
      {"true", "invalid type: boolean `true`, expected a 32-bit signed integer"},
      {"null", "invalid type: null, expected a 32-bit signed integer"},
  };
  for (const Case& c : cases) {
    const auto read = read_integer<std::int32_t>(Json::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.json;
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error().text(), c.error) << c.json;
    }
  }
  EXPECT_EQ(read_integer<std::uint16_t>(Json(65535)), 65535);
  // A negative number must not wrap into the unsigned range, where -1 would become 65535.
  EXPECT_FALSE(read_integer<std::uint16_t>(Json(-1)).has_value());
}

TEST(VisitFields, RefusesTheFirstUnknownKeyInByteOrder) {
  constexpr FieldKeys<2> keys = {"b", "d"};
  // "C" sorts before "a" and "c" in byte order.
  Json value = Json::parse(R"({"c": 1, "a": 1, "b": 1, "C": 1})");
  int visited = 0;
  const auto seen = visit_fields(value.get_ref<Json::object_t&>(), keys, [&](std::size_t, Json&) -> ReadResult<void> {
    ++visited;
    return {};
  });
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error().text(), "unknown field \"C\", expected one of `b`, `d`");
  // The known key b sorts after C, so the callback has not run when the refusal is returned.
  EXPECT_EQ(visited, 0);
}

TEST(CheckRequired, ReportsTheFirstMissingKeyInTheGivenOrder) {
  constexpr FieldKeys<3> keys = {"a", "b", "c"};
  std::bitset<3> seen;
  seen.set(1);
  // Both a and c are unseen; the caller's list puts index 2 first, so c is named. The next check
  // lists only b, which was seen, and the other two do not matter.
  EXPECT_EQ(check_required(seen, keys, {2, 0}).error().text(), "missing field `c`");
  EXPECT_EQ(check_required(seen, keys, {1}), ReadResult<void>{});
}

TEST(ReadList, PlacesAnElementsFailureAtItsPositionAndKeepsNothing) {
  Json value = Json::parse(R"(["a", 2, "c"])");
  const auto list = read_list<std::string>(value, read_string);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text(), "[1]: invalid type: integer `2`, expected a string");
  // An index joins the outer name without a dot, giving uris[1]. The error is copied first because
  // within() is called on an rvalue and the list is const.
  EXPECT_EQ(std::move(ReadError(list.error())).within("uris").text(),
            "uris[1]: invalid type: integer `2`, expected a string");
}

TEST(MalformedDataError, CarriesTheReadingText) {
  const EngineError error = malformed_data_error(ReadError{"missing field `id`", "visualLayers[0]"});
  EXPECT_EQ(error.message, "visualLayers[0]: missing field `id`");
  EXPECT_EQ(error.code, ErrorCode::malformedData);
  EXPECT_EQ(error.domain, ErrorDomain::platform);
}

}  // namespace
}  // namespace velmor::playback_contract
