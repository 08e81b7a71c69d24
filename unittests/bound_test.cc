// The text form of a bound: every bound a constructor can build reads back
// as itself, and text that is not a bound is refused with its place.

#include "quantile/bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quantile/stream.h"

namespace quantile {
namespace {

// Each row is checked in both directions: the constructor's bound must print as the text, and the
// text must parse to an equal bound. Some arguments do not survive as given: an epsilon of -0.0 or
// NaN is expected to print as plain 0.
TEST(BoundText, EveryKindReadsBackAsItself) {
  const struct {
    Stream stream;
    const char* text;
  } cases[] = {
      {NewLowBiased(0.01), "low_biased(0.01)"},
      {NewHighBiased(1e-4), "high_biased(0.0001)"},
      {NewLowBiased(0), "low_biased(0)"},
      {NewLowBiased(-0.0), "low_biased(0)"},
      {NewHighBiased(std::numeric_limits<double>::quiet_NaN()), "high_biased(0)"},
      {NewTargeted({{0.5, 0.05}, {0.99, 0.001}}), "targeted({0.5: 0.05, 0.99: 0.001})"},
      {NewTargeted({}), "targeted({})"},
      {NewTargeted({{0.1, 1.0 / 3}}), "targeted({0.1: 0.3333333333333333})"},
  };
  for (const auto& c : cases) {
    const BoundParameters bound = c.stream.Bound();
    EXPECT_EQ(ToString(bound), c.text);
    std::string error;
    const std::optional<BoundParameters> back = ParseBound(c.text, &error);
    // Stops the test here on a failed parse, since the lines below dereference the optional.
    ASSERT_TRUE(back) << c.text << ": " << error;
    // Equality has no tolerance, so the sixteen digits printed for 1.0 / 3 must read back as the
    // same double.
    EXPECT_EQ(*back, bound) << c.text;
    // And the stream made from the text is the one its constructor made.
    EXPECT_EQ(NewStream(*back).Bound(), bound) << c.text;
  }
  // Spaces around the punctuation are fine.
  EXPECT_EQ(ParseBound("  targeted ( { 0.5 : 0.05 ,0.9:0.01 } )  "),
            NewTargeted({{0.5, 0.05}, {0.9, 0.01}}).Bound());
}

// Positions count from 0 and point past skipped spaces: in "low_biased 0.01" the name fills 0 to 9
// and the space is 10, so the missing '(' is reported at 11. The rows for out-of-range numbers
// expect no position.
TEST(BoundText, RefusesWhatIsNotABound) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "character 0: unknown kind of bound ''"},
      {"low-biased(0.01)", "character 0: unknown kind of bound 'low-biased'"},
      {"low_biased 0.01", "character 11: expected '('"},
      {"low_biased()", "character 11: epsilon: not a number"},
      {"low_biased(nan)", "character 11: epsilon: not a number"},
      {"high_biased(-1)", "epsilon must be 0 or more"},
      {"low_biased(0.01", "character 15: expected ')'"},
      {"low_biased(0.01) x", "character 17: unexpected text after the bound"},
      {"targeted(0.5)", "character 9: expected '{'"},
      {"targeted({0.5 0.05})", "character 14: expected ':'"},
      {"targeted({1.5: 0.05})", "quantile must lie in [0, 1]"},
      {"targeted({0.5: -1})", "error must be 0 or more"},
      {"targeted({0.5: 0.1, 0.5: 0.2})", "character 20: quantile 0.5 given twice"},
      {"targeted({0.5: 0.1 0.9: 0.2})", "character 19: expected ','"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseBound(c.text, &error)) << c.text;
    // A substring match, so a message may carry more text than the row lists.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    EXPECT_FALSE(ParseBound(c.text));  // no message asked for
  }
}

// The expected errors follow max(min(q, 1 - q), 0.0002) / 500: 0.99 gives 0.01 / 500 = 2e-5, while
// 0.99999 is held at 0.0002 / 500 = 4e-7.
TEST(DefaultRule, ErrorAndTargets) {
  // Within a few units in the last place: 1 - q rounds.
  const auto near = [](double got, double want) { EXPECT_NEAR(got, want, want * 1e-12) << want; };
  near(DefaultError(0.5), 0.001);
  near(DefaultError(0.99), 2e-5);
  near(DefaultError(0.001), 2e-6);
  near(DefaultError(0.99999), 4e-7);
  near(DefaultError(0), 4e-7);
  EXPECT_TRUE(std::isnan(DefaultError(NAN)));

  // Eight inputs leave four targets: the repeated 0.5 merges, NAN, -0.1 and 1.5 are dropped, and 0
  // and 1 move inward to 0.0002 and 1 - 0.0002.
  const std::vector<double> qs{0.5, 0.99, 0, 1, 0.5, NAN, -0.1, 1.5};
  const std::vector<std::pair<double, double>> expected{
      {0.0002, 4e-7}, {0.5, 0.001}, {0.99, 2e-5}, {1 - 0.0002, 4e-7}};
  const std::map<double, double> got = DefaultTargets(qs);
  // Must stop on a mismatch, or the iterator below could run past the map's end.
  ASSERT_EQ(got.size(), expected.size());
  auto it = got.begin();
  for (const auto& [q, e] : expected) {
    EXPECT_EQ(it->first, q);
    near(it->second, e);
    ++it;
  }
}

}  // namespace
}  // namespace quantile
