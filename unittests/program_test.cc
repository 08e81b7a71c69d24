// The program quantile_check end to end, as a subprocess: a table of command
// lines with the exit status and the patterns its outputs must show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unittests/scratch_dir.h"

namespace {

// Starts the built quantile_check through the shell once per table row and compares its exit
// status and both outputs with what the row expects. runProgram quotes the command line, redirects
// the outputs to files in a scratch directory and reads them back into this struct. ProgramTest
// takes its parameters from kInvocations, so each row is a test of its own and a new case needs
// only a new row.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, not an error. An empty file does the same:
// the << inserts nothing and sets failbit on `s`, but str() still works.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `arg` as one word for /bin/sh.
std::string shellQuote(const std::string& arg) {
  std::string q = "'";
  for (const char c : arg) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word opened again: it's becomes 'it'\''s'.
      q.append("'\\''");
    } else {
      q.push_back(c);
    }
  }
  q.push_back('\'');
  return q;
}

using testutil::ScratchDir;

Outcome runProgram(const std::vector<std::string>& args) {
  // Has to outlive the reads below; the return statement fills the Outcome from both files before
  // this local is destroyed.
  const ScratchDir scratch("program_test");
  const std::string out = scratch.path() + "/stdout";
  const std::string err = scratch.path() + "/stderr";
  std::string command = shellQuote(QUANTILE_CHECK_PATH);
  for (const std::string& a : args) command.append(" ").append(shellQuote(a));
  command.append(" >").append(shellQuote(out)).append(" 2>").append(shellQuote(err));
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not the exit code, so it must be unpacked. The -1 for an
  // abnormal end equals no status in the table, so such a run fails its test.
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return {status, slurp(out), slurp(err)};
}

struct Invocation {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;     // regular expressions the output must contain
  std::vector<std::string> notOut;  // and must not
  std::vector<std::string> err;     // the same for standard error; empty: no error output
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const Invocation& i, std::ostream* os) { *os << i.name; }

// "=== RUN   <name>\n--- PASS: <name> (...)\n" for each name, in order.
std::string verbosePasses(std::initializer_list<const char*> names) {
  std::string re;
  for (const char* n : names) {
    // The time differs from run to run, so only its shape is matched: digits, a point and exactly
    // two decimals.
    re += std::string("=== RUN   ") + n + "\n--- PASS: " + n + " \\([0-9]+\\.[0-9]{2}s\\)\n";
  }
  return re;
}

// The brackets are escaped because this is used as a regular expression, and it has no anchor so
// that a row can put "^" in front. It must stay above kInvocations, which copies it during
// initialization: objects in one file are initialized in order of definition.
const std::string kUsage = "usage: quantile_check \\[--run=REGEX\\]";

// A pattern with both "^" and "$" fixes the whole output, so "^$" demands that nothing was
// printed, while one without anchors checks a part. As an argument, --run=^$ matches no check name
// and leaves only the benchmarks to run.
const Invocation kInvocations[] = {
    {"Default", {}, 0, {"^PASS\n$"}, {}, {}},
    {"VerboseRunsAllInTableOrder",
     {"-v"},
     0,
     {"^" +
      verbosePasses({"TestTargetedQuery", "TestLowBiasedQuery", "TestHighBiasedQuery",
                     "TestUncompressed", "TestUncompressedSamples", "TestUncompressedOne",
                     "TestDefaults"}) +
      "PASS\n$"},
     {},
     {}},
    {"RunUncompressed",
     {"--run=Uncompressed", "--verbose"},
     0,
     {"^" + verbosePasses({"TestUncompressed", "TestUncompressedSamples", "TestUncompressedOne"}) +
      "PASS\n$"},
     {},
     {}},
    {"RunSeparateValue", {"--run", "Defaults$", "-v"}, 0, {"^=== RUN   TestDefaults\n"}, {}, {}},
    {"PatternMatchingNothing", {"--run=NoSuchCheck", "-v"}, 0, {"^PASS\n$"}, {}, {}},
    {"InvalidCheckPattern",
     {"--run=(", "-v"},
     1,
     {"^$"},
     {},
     {"^quantile_check: invalid pattern for --run: .*\n$"}},
    {"InvalidBenchmarkPattern",
     {"--run=Defaults", "--bench=[z-a]"},
     1,
     {"^PASS\n$"},
     {},
     {"^quantile_check: invalid pattern for --bench: .*\n$"}},
    {"UnknownOption", {"--frob"}, 2, {"^$"}, {}, {"^quantile_check: unknown option", kUsage}},
    {"StrayArgument", {"Test"}, 2, {"^$"}, {}, {"unexpected argument \"Test\"\n", kUsage}},
    {"MissingValue", {"--bench"}, 2, {"^$"}, {}, {"option --bench needs a value\n", kUsage}},
    {"BadCount", {"--count=two"}, 2, {"^$"}, {}, {"invalid value \"two\" for --count", kUsage}},
    {"BadBenchtime", {"--benchtime=1y"}, 2, {"^$"}, {}, {"for --benchtime", kUsage}},
    {"FlagWithValue", {"-v=1"}, 2, {"^$"}, {}, {"option -v takes no value\n", kUsage}},
    {"Help", {"--help"}, 0, {"^" + kUsage, "--benchtime"}, {}, {}},
    {"List",
     {"--list=."},
     0,
     {"^TestTargetedQuery\nTestLowBiasedQuery\nTestHighBiasedQuery\nTestUncompressed\n"
      "TestUncompressedSamples\nTestUncompressedOne\nTestDefaults\nBenchmarkInsertTargeted\n"
      "BenchmarkInsertTargetedSmallEpsilon\nBenchmarkInsertBiased\n"
      "BenchmarkInsertBiasedSmallEpsilon\nBenchmarkQuery\nBenchmarkQuerySmallEpsilon\n$"},
     {"PASS"},
     {}},
    {"ListQuery",
     {"--list", "Query$"},
     0,
     {"^TestTargetedQuery\nTestLowBiasedQuery\nTestHighBiasedQuery\nBenchmarkQuery\n$"},
     {},
     {}},
    {"Count",
     {"--count=2", "--run=One|Defaults", "-v"},
     0,
     {"^" +
      verbosePasses(
          {"TestUncompressedOne", "TestDefaults", "TestUncompressedOne", "TestDefaults"}) +
      "PASS\n$"},
     {},
     {}},
    {"Benchmarks",
     {"--benchtime=3x", "--bench=."},
     0,
     {"^PASS\n"
      "BenchmarkInsertTargeted\t3\t[0-9.]+ ns/op\t[0-9]+ B/op\t[0-9]+ allocs/op\n"
      "BenchmarkInsertTargetedSmallEpsilon\t3\t[0-9.]+ ns/op\n"
      "BenchmarkInsertBiased\t3\t[0-9.]+ ns/op\n"
      "BenchmarkInsertBiasedSmallEpsilon\t3\t[0-9.]+ ns/op\n"
      "BenchmarkQuery\t3\t[0-9.]+ ns/op\n"
      "BenchmarkQuerySmallEpsilon\t3\t[0-9.]+ ns/op\n$"},
     {},
     {}},
    {"BenchmarksCounted",
     {"--run=^$", "--bench=SmallEpsilon$", "--benchtime", "2x", "--count", "2"},
     0,
     {"^PASS\n(BenchmarkInsertTargetedSmallEpsilon\t2\t[^\n]*\n){2}"
      "(BenchmarkInsertBiasedSmallEpsilon\t2\t[^\n]*\n){2}"
      "(BenchmarkQuerySmallEpsilon\t2\t[^\n]*\n){2}$"},
     {},
     {}},
};

class ProgramTest : public ::testing::TestWithParam<Invocation> {};

TEST_P(ProgramTest, ExitStatusAndOutput) {
  const Invocation& c = GetParam();
  const Outcome o = runProgram(c.args);
  EXPECT_EQ(o.status, c.status);
  for (const std::string& re : c.out) EXPECT_THAT(o.out, ::testing::ContainsRegex(re));
  for (const std::string& re : c.notOut) {
    EXPECT_THAT(o.out, ::testing::Not(::testing::ContainsRegex(re)));
  }
  // An empty list stands for silence on standard error, which the loop below cannot check because
  // it would have no pattern to try.
  if (c.err.empty()) {
    EXPECT_EQ(o.err, "");
  }
  for (const std::string& re : c.err) EXPECT_THAT(o.err, ::testing::ContainsRegex(re));
}

INSTANTIATE_TEST_SUITE_P(Invocations, ProgramTest, ::testing::ValuesIn(kInvocations),
                         [](const ::testing::TestParamInfo<Invocation>& i) {
                           // GoogleTest requires these names to be unique and made of letters,
                           // digits and underscores, and so the first field of each row must be
                           // too.
                           return std::string(i.param.name);
                         });

}  // namespace
