/*
 * Exercises strictly_equal, a JSON comparison in which integers and floating-point numbers never
 * match, at the top level or nested.
 */
#include <velmor_playback_contract/shared_json.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

using Json = nlohmann::json;

TEST(StrictJsonEquality, NumbersEqualOnlyNumbersOfTheirKind) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The order of object keys does not matter, but a key holding null differs from a key that is
  // absent.
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"-1", "-1", true},
      {"1.5", "1.5", true},
      {"[1, 2]", "[1, 2.0]", false},
      {R"({"id": "g", "additive": true})", R"({"additive": true, "id": "g"})", true},
      {R"({"id": "g", "n": {"x": 1}})", R"({"id": "g", "n": {"x": 1.0}})", false},
      {R"({"id": "g"})", R"({"id": "g", "additive": null})", false},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const Case& c : cases) {
    // Both directions are tried, since the comparison must be symmetric.
    EXPECT_EQ(strictly_equal(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(strictly_equal(Json::parse(c.b), Json::parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // A signed and an unsigned integer of one value are one number.
  EXPECT_TRUE(strictly_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  // These two share the same 64 bits, so comparing them after a plain cast would wrongly call them
  // equal.
  EXPECT_FALSE(strictly_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ULL})));
}

}  // namespace
}  // namespace velmor::playback_contract
