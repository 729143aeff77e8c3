/*
 * Checks that the lookup finds "windows" only as a direct string element of a JSON array, compared
 * exactly.
 */
#include <velmor_playback_contract/platform_exclusion.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

TEST(FindWindowsEntry, MatchesOnlyTheExactStringWindows) {
  struct Case {
    const char* list;
    bool expected;
  };
  // Different case, padding, nesting and object keys prevent a match; elements of other types are
  // skipped without an error.
  const Case cases[] = {
      {R"([])", false},
      {R"(["apple", "android"])", false},
      {R"([1, null, "windows"])", true},
      {R"(["Windows"])", false},
      {R"(["windows "])", false},
      {R"([" windows"])", false},
      {R"([["windows"], {"windows": 1}])", false},
      {R"(["apple", "windows", "android"])", true},
      {R"("windows")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_windows_entry(nlohmann::json::parse(c.list)), c.expected) << c.list;
  }
}

}  // namespace
}  // namespace velmor::playback_contract
