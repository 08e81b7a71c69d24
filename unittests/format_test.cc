// Formatted text: the three placeholders, the spelling of the values without
// digits, and plain reports. Texts that do not fit their operands do not
// compile (format_misuse.cc).

#include "harness/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace harness {
namespace {

// Runs a table of format texts and operands through Format and compares each result with an exact
// string. The remaining tests take the neighbouring functions directly: ShortestDouble is judged
// by parsing its text back, Plain by its separators, and FormatText by the text and source
// position it keeps. The comparisons are EXPECT checks, so one bad row prints its format text and
// the loop goes on to the next.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The two views point at string literals, which live as long as the program. The operands sit in a
// vector so that a row can carry several, or none at all, as "100%% sure" does.
struct FormatCase {
  std::string_view format;
  std::vector<Operand> operands;
  std::string_view want;
};

const FormatCase kFormatCases[] = {
    // %v: shortest round trip, exponent form below 1e-4 and from 1e6.
    {"%v", {1e6}, "1e+06"},
    {"%v", {999999.0}, "999999"},
    {"%v", {100000.0}, "100000"},
    {"%v", {1e-5}, "1e-05"},
    {"%v", {0.0001}, "0.0001"},
    {"%v", {0.00012345}, "0.00012345"},
    {"%v", {3.14}, "3.14"},
    {"%v", {-0.5}, "-0.5"},
    {"%v", {0.0}, "0"},
    {"%v", {-0.0}, "-0"},
    {"%v", {0.1 + 0.2}, "0.30000000000000004"},
    {"%v", {1234567.0}, "1.234567e+06"},
    {"%v", {1e100}, "1e+100"},
    {"%v", {std::numeric_limits<double>::max()}, "1.7976931348623157e+308"},
    {"%v", {std::numeric_limits<double>::denorm_min()}, "5e-324"},
    {"%v", {kNaN}, "NaN"},
    {"%v", {kInf}, "+Inf"},
    {"%v", {-kInf}, "-Inf"},
    {"%v", {2.5f}, "2.5"},
    {"%v %v %v", {std::int64_t{-7}, "text", true}, "-7 text true"},
    {"%v", {static_cast<const char*>(nullptr)}, "<null>"},
    // %f: six digits after the point.
    {"%f", {3.14}, "3.140000"},
    {"%f", {50.0}, "50.000000"},
    {"%f", {-0.0000004}, "-0.000000"},
    {"%f", {2.0 / 3}, "0.666667"},
    {"%f", {1e20}, "100000000000000000000.000000"},
    {"%f", {kNaN}, "NaN"},
    {"%f", {kInf}, "+Inf"},
    {"%f", {-kInf}, "-Inf"},
    // %d: decimal integers of any width and signedness.
    {"%d", {42}, "42"},
    {"%d", {-42}, "-42"},
    {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
    {"%d", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
    {"%d", {std::size_t{100}}, "100"},
    // Messages as the checks write them.
    {"want count 100, got %d", {99}, "want count 100, got 99"},
    {"want %f, got %f", {50.0, 51.0}, "want 50.000000, got 51.000000"},
    {"q=%f: want %v [%f,%f], got %v",
     {0.99, 2.3263, 2.30, 2.35, 2.2},
     "q=0.990000: want 2.3263 [2.300000,2.350000], got 2.2"},
    {"100%% sure", {}, "100% sure"},
};

TEST(FormatTest, Table) {
  for (const FormatCase& c : kFormatCases) {
    EXPECT_EQ(Format(c.format, c.operands), c.want) << "format \"" << c.format << "\"";
  }
}

TEST(FormatTest, ShortestDoubleReadsBack) {
  // The comparison is exact, with no tolerance, because the shortest text must still name the same
  // double. The smallest value, about 6.7e-301, is a normal double; std::stod may throw
  // std::out_of_range for subnormal ones.
  for (const double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 123456.789, 6.02214076e23, 1e-4 * 0.999}) {
    EXPECT_EQ(std::stod(ShortestDouble(v)), v) << ShortestDouble(v);
  }
}

TEST(FormatTest, PlainSeparatesOperandsBySingleSpaces) {
  const Operand operands[] = {"want PI, got", 3.0, 1e-7, 12, "end"};
  EXPECT_EQ(Plain(operands), "want PI, got 3 1e-07 12 end");
  EXPECT_EQ(Plain({}), "");
}

TEST(FormatTest, CheckedFormatTextKeepsTextAndCallLocation) {
  // The + 1 stands for the constructor call on the next line, so the two statements must stay
  // adjacent.
  const int line = __LINE__ + 1;
  const FormatText<double, int> text("%f and %d");
  EXPECT_EQ(text.text, "%f and %d");
  EXPECT_EQ(text.where.line, line);
  // Compares only the end of the path, since its directory part depends on how the compiler was
  // called.
  EXPECT_TRUE(std::string_view(text.where.file).ends_with("format_test.cc"));
}

}  // namespace
}  // namespace harness
