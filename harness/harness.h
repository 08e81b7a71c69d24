// A small harness for named checks and benchmarks, driven by a command line.
//
// A program lists its checks and benchmarks in two tables, hands them with a
// name matcher to `Main`, and exits with the status `Main` returns:
//
//   void TestAnswer(harness::CheckContext& t) {
//     if (int g = Answer(); g != 42) t.Errorf("want 42, got %d", g);
//   }
//   void BenchmarkAnswer(harness::BenchmarkContext& b) {
//     for (std::int64_t i = 0; i < b.N(); ++i) Answer();
//   }
//   constexpr harness::Check kChecks[] = {{"TestAnswer", TestAnswer}};
//   constexpr harness::Benchmark kBenchmarks[] = {{"BenchmarkAnswer", BenchmarkAnswer}};
//
//   int main(int argc, char** argv) {
//     std::exit(harness::Main({"program", kChecks, kBenchmarks, Match},
//                             harness::Arguments(argc, argv), std::cout, std::cerr));
//   }
//
// Command line (options as "--opt=value" or "--opt value"):
//
//   --run=REGEX        run the checks whose names the matcher accepts (default: all)
//   --bench=REGEX      then run the benchmarks it accepts (default: none)
//   --benchtime=D|Nx   run each benchmark for about D (500ms, 1s, 2.5s, 1m; units ns, us,
//                      ms, s, m, h) or exactly N iterations (default 1s)
//   --count=N          run the selected checks and benchmarks N times (default 1)
//   --list=REGEX       print the accepted check and benchmark names, run nothing
//   -v, --verbose      print each check's name as it starts and its result as it ends
//   -h, --help         print the usage
//
// Report (standard output): a failing check prints "--- FAIL: <name> (<seconds>s)" and
// then each of its messages on its own line, indented by four spaces and prefixed by
// "<file base name>:<line>: " of the call that reported it. With -v every check prints
// "=== RUN   <name>" as it starts and "--- PASS: <name> (<seconds>s)" or the failure
// lines as it ends. After the checks comes "PASS" or "FAIL". When every check passed,
// each selected benchmark then prints one line of tab-separated columns: name,
// iteration count, "<t> ns/op", and when it asked for the allocation report
// "<bytes> B/op" and "<allocations> allocs/op".
//
// With --count=N the table of checks runs N times over, then each selected benchmark
// runs N times in a row.
//
// Errors: every problem the harness itself finds goes through one choke point, which
// prints "<program>: <what was wrong>" on standard error and gives the exit status:
// 2 for a malformed command line (followed by the usage), 1 for a pattern the matcher
// refused. The check pattern is first matched against the first check's name, before
// any check runs; the benchmark pattern only after every check passed and "PASS" was
// printed.
//
// Exit status: 0 when every selected check passed (and with --list or --help), 1 when a
// check failed or a pattern was refused, 2 for a malformed command line.
//
// Thread-compatible: one `Main` at a time per process (allocation counting and the
// matcher are process-wide).

#ifndef HARNESS_HARNESS_H_
#define HARNESS_HARNESS_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "harness/format.h"

namespace harness {

// One failure a check reported.
struct Message {
  Location where;
  std::string text;
};

// What a check reports through. A report never stops the check; any report
// marks the check failed.
class CheckContext {
 public:
  CheckContext() = default;
  CheckContext(const CheckContext&) = delete;
  CheckContext& operator=(const CheckContext&) = delete;

  // An operand together with the location of the call it is passed to.
  struct Located {
    template <typename T>
    Located(const T& v, Location where = Location::Current())  // NOLINT
        : operand(v), where(where) {}
    Operand operand;
    Location where;
  };

  // Reports the format text with its operands (see harness/format.h). The text
  // must be a literal whose placeholders fit the operands; a mismatch does not
  // compile.
  template <typename... Args>
  void Errorf(FormatText<std::type_identity_t<Args>...> format, const Args&... args) {
    const Operand operands[] = {Operand(args)..., Operand(0)};
    report(format.where, Format(format.text, std::span(operands, sizeof...(Args))));
  }

  // Reports the operands one after another, separated by single spaces, each
  // as "%v" prints it.
  template <typename... Rest>
  void Error(Located first, const Rest&... rest) {
    const Operand operands[] = {first.operand, Operand(rest)...};
    report(first.where, Plain(operands));
  }

  // Whether anything was reported.
  bool Failed() const { return !messages.empty(); }

  // Everything reported so far, in order.
  const std::vector<Message>& Messages() const { return messages; }

 private:
  void report(Location where, std::string text);

  std::vector<Message> messages;
};

// What a benchmark runs with: the number of iterations to run, and the timer.
// The timer runs from the start of the benchmark function to its end.
class BenchmarkContext {
 public:
  explicit BenchmarkContext(std::int64_t n);
  BenchmarkContext(const BenchmarkContext&) = delete;
  BenchmarkContext& operator=(const BenchmarkContext&) = delete;

  // How many iterations to run. At least 1 when the harness runs a benchmark.
  std::int64_t N() const { return n; }

  // Restarts the timer: time and allocations before this call are not counted.
  void ResetTimer();

  // Asks for bytes and allocations per iteration in the benchmark's report
  // line. Allocations are counted only while the timer runs.
  void ReportAllocs() { reportAllocs = true; }

  // Stops the timer (the harness does when the benchmark returns); the
  // figures below then stay as they are until the next `ResetTimer`.
  void StopTimer();

  // Time, bytes asked for and allocations made while the timer ran.
  std::chrono::nanoseconds Elapsed() const { return elapsed; }
  std::uint64_t AllocatedBytes() const { return bytes; }
  std::uint64_t Allocations() const { return allocations; }

  // Whether `ReportAllocs` was called.
  bool WantsAllocs() const { return reportAllocs; }

 private:
  std::int64_t n;
  bool running = true;
  bool reportAllocs = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t startBytes = 0;
  std::uint64_t startAllocations = 0;
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
};

// A row of the table of checks.
struct Check {
  std::string_view name;
  void (*run)(CheckContext&);
};

// A row of the table of benchmarks.
struct Benchmark {
  std::string_view name;
  void (*run)(BenchmarkContext&);
};

// The answer of a name matcher: whether `pattern` accepts the name, or why the
// pattern is not usable (a non-empty `error`; `matched` is then false).
struct MatchResult {
  bool matched = false;
  std::string error;
};

// Decides whether a pattern accepts a name.
using Matcher = MatchResult (*)(std::string_view pattern, std::string_view name);

// Everything `Main` runs: the name the program reports under, its tables in
// run order, and its matcher.
struct Suite {
  std::string_view program;
  std::span<const Check> checks;
  std::span<const Benchmark> benchmarks;
  Matcher match;
};

// Parses `args` (the command line without the program's own name), runs what
// it selects from `suite`, writes the report to `out` and errors to `err`,
// and returns the exit status: 0, 1 or 2 (see the file comment). Never ends
// the process itself.
int Main(const Suite& suite, std::span<const std::string> args, std::ostream& out,
         std::ostream& err);

// The command-line arguments after the program's name, as strings.
std::vector<std::string> Arguments(int argc, const char* const* argv);

// The usage text, ending in a newline.
std::string Usage(std::string_view program);

}  // namespace harness

#endif  // HARNESS_HARNESS_H_
