/*
 * Checks which texts parse as semantic versions and how the parsed ones compare.
 */
#include <velmor_velopack/semantic_version.hpp>

#include <gtest/gtest.h>

namespace velmor::velopack {
namespace {

TEST(SemanticVersionText, OnlyWholeVersionsParse) {
  for (const char* good : {"0.1.3", "10.20.30", "1.0.0-alpha.1", "1.0.0-0A.is.legal", "1.0.0+build.5", "1.0.0-rc-1+x"})
    EXPECT_TRUE(SemanticVersion::parse(good)) << good;
  // "1.2.3-01" fails for the leading zero of a numeric part, whereas "0A" above passes because it
  // has a letter. The twenty nines exceed what 64 bits can hold.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "v1.2.3", "1.2.3 ", "1.2.-3", "1.2.3-a/b", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
}

TEST(SemanticVersionText, PrecedenceFollowsNumbersPreReleasesAndIgnoresBuilds) {
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.9.0",         "1.10.0",           "2.0.0"};
  // Comparing neighbours is enough to test the chain. Numeric parts compare as numbers, so beta.2
  // comes before beta.11, which a text comparison would reverse.
  for (std::size_t i = 1; i < std::size(ascending); ++i)
    EXPECT_LT(*SemanticVersion::parse(ascending[i - 1]), *SemanticVersion::parse(ascending[i]))
        << ascending[i - 1] << " < " << ascending[i];
  // Build texts don't count in comparisons, yet text() keeps them.
  EXPECT_EQ(*SemanticVersion::parse("1.0.0+a"), *SemanticVersion::parse("1.0.0+b"));
  EXPECT_EQ(SemanticVersion::parse("1.0.0+a")->text(), "1.0.0+a");
}

}  // namespace
}  // namespace velmor::velopack
