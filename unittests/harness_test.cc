// The harness as a program sees it: the report of failing and passing checks,
// the order of pattern matching and its errors, benchmark timing and
// allocation counting, and the command-line parser's durations.

#include "harness/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/allocation.h"
#include "harness/command_line.h"

namespace harness {
namespace {

using ::testing::HasSubstr;

// A matcher for these tests: substring search; the pattern "(" is refused.
// Records every pattern it is asked about.
std::vector<std::string> asked;
// Records the pattern before judging it, so a refused "(" also appears in `asked`. An empty
// pattern is found at position 0 of every name and therefore matches everything.
MatchResult substring(std::string_view pattern, std::string_view name) {
  asked.emplace_back(pattern);
  if (pattern == "(") return {false, "missing )"};
  return {name.find(pattern) != std::string_view::npos, {}};
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Calls Main in this process, with string streams for its output and `substring` as its matcher.
// Clearing `asked` first means that it holds the patterns of the latest run only, which matters in
// tests that make two runs.
Outcome run(std::span<const Check> checks, std::span<const Benchmark> benchmarks,
            std::vector<std::string> args) {
  asked.clear();
  std::ostringstream out;
  std::ostringstream err;
  const int status = Main({"prog", checks, benchmarks, substring}, args, out, err);
  return {status, out.str(), err.str()};
}

// Set while TestReports executes and read afterwards to build the expected output. They are
// globals because a check function receives nothing but its context.
int formattedLine = 0;
int plainLine = 0;
// Shared by the tests of this process, so a test that compares it sets it to 0 beforehand.
int ranChecks = 0;

void TestReports(CheckContext& t) {
  ++ranChecks;
  // Names the line of the report call, so that call must stay directly below; the same holds for
  // plainLine.
  formattedLine = __LINE__ + 1;
  t.Errorf("want %f, got %f", 50.0, 51.0);
  plainLine = __LINE__ + 1;
  t.Error("want PI, got", 3.0, 7);
}

void TestPasses(CheckContext&) { ++ranChecks; }

// The failing check stands first on purpose: a run that stopped at the first failure would leave
// ranChecks at 1 instead of 2.
constexpr Check kChecks[] = {{"TestReports", TestReports}, {"TestPasses", TestPasses}};

TEST(HarnessTest, FailuresAreReportedUnderTheirCheckAndTheRunGoesOn) {
  ranChecks = 0;
  const Outcome r = run(kChecks, {}, {"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ranChecks, 2);
  const std::string file = "harness_test.cc:";
  // The expected text is built only after run() has returned, because the line numbers are not
  // known earlier. MatchesRegex has to match the whole output, so an extra or reordered line fails
  // the test.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("=== RUN   TestReports\n"
                                             "--- FAIL: TestReports \\([0-9]+\\.[0-9][0-9]s\\)\n"
                                             "    " +
                                             file + std::to_string(formattedLine) +
                                             ": want 50.000000, got 51.000000\n"
                                             "    " +
                                             file + std::to_string(plainLine) +
                                             ": want PI, got 3 7\n"
                                             "=== RUN   TestPasses\n"
                                             "--- PASS: TestPasses \\([0-9.]+s\\)\n"
                                             "FAIL\n"));
  EXPECT_EQ(r.err, "");
}

TEST(HarnessTest, QuietRunPrintsOnlyFailuresAndTheVerdict) {
  const Outcome failing = run(kChecks, {}, {});
  // StartsWith rules out a "=== RUN" line ahead of the failure, which is the difference from the
  // -v run.
  EXPECT_THAT(failing.out, ::testing::StartsWith("--- FAIL: TestReports ("));
  EXPECT_THAT(failing.out, ::testing::EndsWith("got 3 7\nFAIL\n"));
  const Outcome passing = run(kChecks, {}, {"--run=Passes"});
  EXPECT_EQ(passing.status, 0);
  EXPECT_EQ(passing.out, "PASS\n");
}

TEST(HarnessTest, ContextCollectsReportsWithoutStopping) {
  // A context works without Main around it: reports pile up in Messages() in call order, and
  // Failed() turns true once there is one.
  CheckContext t;
  EXPECT_FALSE(t.Failed());
  t.Errorf("a %d", 1);
  t.Error("b", 2.5);
  ASSERT_EQ(t.Messages().size(), 2u);
  EXPECT_TRUE(t.Failed());
  EXPECT_EQ(t.Messages()[0].text, "a 1");
  EXPECT_EQ(t.Messages()[1].text, "b 2.5");
}

int benchCalls = 0;
void BenchmarkCounts(BenchmarkContext&) { ++benchCalls; }
constexpr Benchmark kBenchmarks[] = {{"BenchmarkCounts", BenchmarkCounts}};

TEST(HarnessTest, InvalidCheckPatternFailsBeforeAnyCheckRuns) {
  ranChecks = 0;
  const Outcome r = run(kChecks, kBenchmarks, {"--run", "("});
  // A pattern refused by the matcher gives status 1, the same as a failed check, while a command
  // line that does not parse gives 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ranChecks, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "prog: invalid pattern for --run: missing )\n");
}

TEST(HarnessTest, InvalidBenchmarkPatternIsMatchedOnlyAfterEveryCheckPassed) {
  // --run=Passes leaves the failing check out, so the run gets as far as the benchmark pattern.
  // PASS is already printed by then, and the status still ends up as 1.
  const Outcome passed = run(kChecks, kBenchmarks, {"--run=Passes", "--bench=("});
  EXPECT_EQ(passed.status, 1);
  EXPECT_EQ(passed.out, "PASS\n");
  EXPECT_EQ(passed.err, "prog: invalid pattern for --bench: missing )\n");

  // Without --run the failing check runs too, so the run ends at FAIL and the bad --bench pattern
  // raises no error.
  const Outcome failed = run(kChecks, kBenchmarks, {"--bench=("});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.out, ::testing::EndsWith("FAIL\n"));
  EXPECT_EQ(failed.err, "");
  EXPECT_THAT(asked, ::testing::Each(std::string()));  // only the check pattern was asked
}

TEST(HarnessTest, CountRepeatsChecksAndBenchmarks) {
  ranChecks = 0;
  benchCalls = 0;
  const Outcome r =
      run(kChecks, kBenchmarks, {"--run=Passes", "--count=3", "--bench=Counts", "--benchtime=5x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ranChecks, 3);
  // 5x fixes the iteration count, so each of the three repetitions calls the function once with N
  // = 5. BenchmarkCounts ignores N, so this counts calls, not iterations.
  EXPECT_EQ(benchCalls, 3);
  EXPECT_THAT(r.out, ::testing::MatchesRegex("PASS\n(BenchmarkCounts\t5\t[0-9.]+ ns/op\n){3}"));
}

TEST(HarnessTest, ListPrintsMatchingNamesAndRunsNothing) {
  ranChecks = 0;
  const Outcome r = run(kChecks, kBenchmarks, {"--list", "s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ranChecks, 0);
  // The letter "s" occurs in all three names. Checks come before benchmarks, each in table order.
  EXPECT_EQ(r.out, "TestReports\nTestPasses\nBenchmarkCounts\n");
  const Outcome bad = run(kChecks, kBenchmarks, {"--list=("});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("invalid pattern for --list"));
}

TEST(HarnessTest, MalformedCommandLineGivesReasonAndUsage) {
  const Outcome r = run(kChecks, kBenchmarks, {"--count=0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("prog: invalid value \"0\" for --count"));
  EXPECT_THAT(r.err, HasSubstr("\nusage: prog [--run=REGEX]"));
}

// Allocates `kBytes` per iteration after a set-up that the timer skips.
constexpr std::size_t kBytes = 48;
// The pointer itself is volatile, not the characters behind it, so every store to it has to be
// kept. Nothing reads it back.
char* volatile lastAllocation = nullptr;
void BenchmarkAllocates(BenchmarkContext& b) {
  b.ReportAllocs();
  std::vector<std::unique_ptr<char[]>> setUp(100);
  for (auto& p : setUp) p = std::make_unique<char[]>(1000);
  // Must come after the set-up. The 100 blocks of 1000 bytes, spread over 1000 iterations, would
  // otherwise add at least 100 B/op to the expected 48.
  b.ResetTimer();
  for (std::int64_t i = 0; i < b.N(); ++i) {
    auto p = std::make_unique<char[]>(kBytes);
    lastAllocation = p.get();  // keeps the allocation from being optimised away
  }
}
constexpr Benchmark kAllocating[] = {{"BenchmarkAllocates", BenchmarkAllocates}};

TEST(HarnessTest, AllocationsAreCountedWhileTheTimerRuns) {
  if (!harness::AllocationCountsAvailable()) {
    GTEST_SKIP() << "this sanitizer build leaves the allocation counter out";
  }
  // The check list is empty, and the run still prints PASS before it goes on to the benchmark.
  const Outcome r = run({}, kAllocating, {"--bench=Allocates", "--benchtime=1000x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "PASS\nBenchmarkAllocates\t1000\t[0-9.]+ ns/op\t48 B/op\t1 allocs/op\n"));
}

// Slow enough per iteration that a run of one iteration is far below the benchtime.
std::int64_t lastN = 0;
void BenchmarkSpins(BenchmarkContext& b) {
  // Overwritten on each call, so after the run it holds the N of the last call, which the test
  // expects to find in the printed result.
  lastN = b.N();
  volatile std::int64_t sink = 0;
  for (std::int64_t i = 0; i < b.N() * 100; ++i) sink = sink + i;
}
constexpr Benchmark kSpinning[] = {{"BenchmarkSpins", BenchmarkSpins}};

TEST(HarnessTest, IterationCountGrowsUntilTheRunLastsTheBenchtime) {
  const Outcome r = run({}, kSpinning, {"--bench=Spins", "--benchtime=20ms"});
  EXPECT_EQ(r.status, 0);
  // A loose floor that slow machines reach as well: 1000 iterations in 20 ms would allow 20 us for
  // just 100 additions.
  EXPECT_GT(lastN, 1000);
  EXPECT_THAT(r.out, HasSubstr("BenchmarkSpins\t" + std::to_string(lastN) + "\t"));
}

TEST(CommandLineTest, BenchTimes) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string_view text;
    std::int64_t nanos;  // -1: rejected
    std::int64_t iterations;
  };
  // The rejected rows cover zero and negative amounts, missing digits on either side of the point,
  // exponents, spaces, unknown units and overflow. For example, 9999999999h is about 3.6e22 ns,
  // while a signed 64-bit count ends near 9.2e18.
  const Case cases[] = {
      {"500ms", 500'000'000, 0},
      {"1s", 1'000'000'000, 0},
      {"2.5s", 2'500'000'000, 0},
      {"1m", 60'000'000'000, 0},
      {"3us", 3'000, 0},
      {"7ns", 7, 0},
      {"1h", 3'600'000'000'000, 0},
      {"100x", 1'000'000'000, 100},
      {"1x", 1'000'000'000, 1},
      {"0x", -1, 0},
      {"-1x", -1, 0},
      {"x", -1, 0},
      {"1.5x", -1, 0},
      {"0s", -1, 0},
      {"-1s", -1, 0},
      {"1", -1, 0},
      {"s", -1, 0},
      {".5s", -1, 0},
      {"1.s", -1, 0},
      {"1e3s", -1, 0},
      {"1 s", -1, 0},
      {"1sec", -1, 0},
      {"", -1, 0},
      {"99999999999999999999x", -1, 0},
      {"9999999999h", -1, 0},
  };
  for (const Case& c : cases) {
    const std::optional<BenchTime> t = ParseBenchTime(c.text);
    if (c.nanos < 0) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->iterations, c.iterations) << c.text;
    // For the "x" forms the duration is not compared, so the 1'000'000'000 in those rows is not
    // checked.
    if (c.iterations == 0) {
      EXPECT_EQ(t->duration, nanoseconds(c.nanos)) << c.text;
    }
  }
}

TEST(CommandLineTest, BothValueFormsAndTheLastOccurrenceWins) {
  const std::vector<std::string> args = {"--run", "A",  "--bench=B", "--run=C", "--count",
                                         "4",     "-v", "--list",    ""};
  const ParsedCommandLine p = ParseCommandLine(args);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.run, "C");
  EXPECT_EQ(p.options.bench, "B");
  EXPECT_EQ(p.options.count, 4);
  EXPECT_TRUE(p.options.verbose);
  // An empty argument after --list counts as its value, so the option is set to "" rather than
  // left unset.
  EXPECT_EQ(p.options.list, std::optional<std::string>(""));
}

TEST(CommandLineTest, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string_view reason;
  };
  // "-1" after --count is taken as its value despite the leading dash. In the last row the name is
  // cut at "=" and its newline is shown as \x0a, which keeps the message on one line.
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"-run=x"}, "unknown option \"-run\""},
      {{"stray"}, "unexpected argument \"stray\""},
      {{""}, "unexpected argument \"\""},
      {{"--run"}, "option --run needs a value"},
      {{"-v=1"}, "option -v takes no value"},
      {{"--help=yes"}, "option --help takes no value"},
      {{"--count=x"}, "invalid value \"x\" for --count"},
      {{"--count", "-1"}, "invalid value \"-1\" for --count"},
      {{"--benchtime=fast"}, "invalid value \"fast\" for --benchtime"},
      {{"--bogus\n=1"}, "unknown option \"--bogus\\x0a\""},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine p = ParseCommandLine(c.args);
    // Compares only the start, so the message may go on after the reason.
    EXPECT_THAT(p.error, ::testing::StartsWith(std::string(c.reason))) << c.args[0];
  }
}

}  // namespace
}  // namespace harness
