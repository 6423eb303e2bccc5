/*
 * Checks newer(candidate, current): a candidate is newer only when both strings are exactly three
 * dot-separated decimal parts and the candidate is greater, compared part by part as numbers.
 * Malformed input on either side, including spaces, signs, suffixes, missing or extra parts and
 * overflowing parts, yields false, and ownVersion must itself be such a release version.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace velmor::updater {
namespace {

TEST(Newer, AgainstOwnVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  } cases[] = {
      {"0.8.10", true},
      {"0.8.9", true},
      {"0.9.0", true},
      {"1.0.0", true},
      {"0.8.8", false},
      {"0.8.7", false},
      {"0.7.99", false},
      {"0.9", false},
      {"1.0.0.0", false},
      {"1.0.0-beta", false},
      {"", false},
      {"1..0", false},
      {"1.0.-1", false},
      {"a.b.c", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"1.0.99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.candidate, "0.8.8"), c.newer) << c.candidate;
}

TEST(Newer, NothingIsNewerThanAMalformedVersion) {
  EXPECT_FALSE(newer("9.9.9", "0.9"));
  EXPECT_FALSE(newer("9.9.9", "x"));
}

TEST(Newer, ComparesNumbersNotTexts) {
  EXPECT_TRUE(newer("10.0.0", "9.0.0"));
  EXPECT_TRUE(newer("0.10.0", "0.9.100"));
  // Not newer, whether the leading zero is refused or read as 10.
  EXPECT_FALSE(newer("010.0.0", "10.0.0"));
}

TEST(OwnVersion, IsAReleaseVersion) {
  EXPECT_TRUE(newer("999999.0.0", ownVersion())) << ownVersion();
}

}  // namespace
}  // namespace velmor::updater
