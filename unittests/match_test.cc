// The program's name matcher: unanchored RE2 search and its one-entry cache.

#include "_test/match.h"

#include <gtest/gtest.h>

namespace quantile {
namespace {

// Calls matchString directly and checks its answers, then uses the counter matchCompiles to see
// when a pattern is compiled afresh. The counter runs on from test to test, so those tests read it
// first and compare differences. The order of their calls matters, because the cache remembers a
// single pattern.
TEST(MatchTest, SearchesAnywhereInTheName) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matched;
  };
  const Case cases[] = {
      {"", "TestDefaults", true},
      {"Uncompressed", "TestUncompressedOne", true},
      {"Uncompressed", "TestDefaults", false},
      {"^Test", "TestDefaults", true},
      {"^Defaults", "TestDefaults", false},
      {"Query$", "TestTargetedQuery", true},
      {"Targeted|Biased", "BenchmarkInsertBiased", true},
      {"(?i)defaults", "TestDefaults", true},
      {"\\pL+", "TestDefaults", true},
  };
  for (const Case& c : cases) {
    const harness::MatchResult r = matchString(c.pattern, c.name);
    EXPECT_EQ(r.error, "") << c.pattern;
    EXPECT_EQ(r.matched, c.matched) << c.pattern << " on " << c.name;
  }
}

TEST(MatchTest, SamePatternCompilesOnce) {
  const std::int64_t before = matchCompiles();
  EXPECT_TRUE(matchString("Once", "TestOnce").matched);
  EXPECT_FALSE(matchString("Once", "TestTwice").matched);
  EXPECT_EQ(matchCompiles(), before + 1);
  EXPECT_TRUE(matchString("Twice", "TestTwice").matched);
  EXPECT_TRUE(matchString("Once", "TestOnce").matched);
  // "Twice" pushed "Once" out of the single entry, so asking for "Once" again compiles it again: 1
  // + 1 + 1 = 3.
  EXPECT_EQ(matchCompiles(), before + 3);
}

TEST(MatchTest, FailedPatternIsReportedAndCompiledAgainNextTime) {
  const std::int64_t before = matchCompiles();
  for (int i = 0; i < 2; ++i) {
    const harness::MatchResult r = matchString("(", "TestDefaults");
    EXPECT_FALSE(r.matched);
    EXPECT_NE(r.error, "");
  }
  EXPECT_EQ(matchCompiles(), before + 2);
  EXPECT_TRUE(matchString("Defaults", "TestDefaults").matched);
  EXPECT_TRUE(matchString("Defaults", "TestDefaults").matched);
  // Two failed attempts and one compilation of "Defaults" make 3; the second "Defaults" comes from
  // the cache.
  EXPECT_EQ(matchCompiles(), before + 3);
}

}  // namespace
}  // namespace quantile
