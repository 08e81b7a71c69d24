#include "harness/harness.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <ostream>
#include <string_view>

#include "harness/allocation.h"
#include "harness/command_line.h"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Benchmarks grow their iteration count up to this many.
constexpr std::int64_t kMaxGrownIterations = 1'000'000'000;

// A problem the harness found, on its way to the choke point.
struct Problem {
  int status;        // 1 or 2
  std::string what;  // one line
  bool showUsage;
};

// The one place where the harness reports its own errors: prints the problem
// on `err` as one line (control bytes escaped), with the usage after a
// malformed command line, and returns the exit status.
int fail(const Suite& suite, std::ostream& err, const Problem& p) {
  std::string line(suite.program);
  line += ": ";
  for (const char c : p.what) {
    if (static_cast<unsigned char>(c) < 0x20) {
      line += "\\x";
      line += "0123456789abcdef"[(c >> 4) & 15];
      line += "0123456789abcdef"[c & 15];
    } else {
      line += c;
    }
  }
  err << line << '\n';
  if (p.showUsage) err << Usage(suite.program);
  err.flush();
  return p.status;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Seconds with two decimals, as the check lines show them.
std::string seconds(Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr) + "s";
}

// ns/op with fewer decimals the larger it is.
std::string nanosPerOp(double ns) {
  const int decimals = ns >= 1000 ? 0 : ns >= 100 ? 1 : ns >= 10 ? 2 : 3;
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, ns, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

void printMessages(std::ostream& out, const CheckContext& t) {
  for (const Message& m : t.Messages()) {
    out << "    " << baseName(m.where.file) << ':' << m.where.line << ": ";
    for (const char c : m.text) {
      out << c;
      if (c == '\n') out << "        ";
    }
    out << '\n';
  }
}

// Runs one check and prints what the options ask for; returns whether it passed.
bool runCheck(const Check& check, const Options& o, std::ostream& out) {
  if (o.verbose) out << "=== RUN   " << check.name << '\n' << std::flush;
  CheckContext t;
  const Clock::time_point start = Clock::now();
  check.run(t);
  const Clock::duration took = Clock::now() - start;
  if (t.Failed()) {
    out << "--- FAIL: " << check.name << " (" << seconds(took) << ")\n";
    printMessages(out, t);
  } else if (o.verbose) {
    out << "--- PASS: " << check.name << " (" << seconds(took) << ")\n";
  }
  out.flush();
  return !t.Failed();
}

// What one call of a benchmark function measured.
struct Measured {
  std::chrono::nanoseconds elapsed;
  std::uint64_t bytes;
  std::uint64_t allocations;
  bool wantsAllocs;
};

// One call of the benchmark function with `n` iterations.
Measured runOnce(const Benchmark& bench, std::int64_t n) {
  BenchmarkContext b(n);
  bench.run(b);
  b.StopTimer();
  return {b.Elapsed(), b.AllocatedBytes(), b.Allocations(), b.WantsAllocs()};
}

// The next iteration count towards `goal`, from a run of `n` iterations that
// took `took`: aim 20% past the goal, grow at least by one and at most 100
// times over.
std::int64_t nextCount(std::int64_t n, std::chrono::nanoseconds took,
                       std::chrono::nanoseconds goal) {
  const double perOp =
      std::max<double>(1.0, static_cast<double>(took.count())) / static_cast<double>(n);
  double next = 1.2 * static_cast<double>(goal.count()) / perOp;
  next = std::min(next, 100.0 * static_cast<double>(n));
  next = std::max(next, static_cast<double>(n) + 1);
  return static_cast<std::int64_t>(std::min(next, static_cast<double>(kMaxGrownIterations)));
}

// Runs one benchmark to its benchtime and prints its line.
void runBenchmark(const Benchmark& bench, const Options& o, std::ostream& out) {
  const BenchTime& t = o.benchTime;
  std::int64_t n = t.iterations > 0 ? t.iterations : 1;
  Measured m = runOnce(bench, n);
  if (t.iterations == 0) {
    while (m.elapsed < t.duration && n < kMaxGrownIterations) {
      n = nextCount(n, m.elapsed, t.duration);
      m = runOnce(bench, n);
    }
  }
  const double perOp = static_cast<double>(m.elapsed.count()) / static_cast<double>(n);
  out << bench.name << '\t' << n << '\t' << nanosPerOp(perOp) << " ns/op";
  if (m.wantsAllocs) {
    const auto un = static_cast<std::uint64_t>(n);
    out << '\t' << m.bytes / un << " B/op\t" << m.allocations / un << " allocs/op";
  }
  out << '\n' << std::flush;
}

// Whether `pattern` accepts `name`; a refused pattern becomes a problem for
// `option`.
bool matches(const Suite& suite, const std::string& pattern, std::string_view name,
             std::string_view option, std::optional<Problem>& problem) {
  MatchResult r = suite.match(pattern, name);
  if (!r.error.empty()) {
    problem = Problem{1, "invalid pattern for " + std::string(option) + ": " + r.error, false};
    return false;
  }
  return r.matched;
}

int list(const Suite& suite, const std::string& pattern, std::ostream& out, std::ostream& err) {
  std::optional<Problem> problem;
  auto each = [&](std::string_view name) {
    if (!problem && matches(suite, pattern, name, "--list", problem)) out << name << '\n';
  };
  for (const Check& c : suite.checks) each(c.name);
  for (const Benchmark& b : suite.benchmarks) each(b.name);
  out.flush();
  return problem ? fail(suite, err, *problem) : 0;
}

}  // namespace

void CheckContext::report(Location where, std::string text) {
  messages.push_back(Message{where, std::move(text)});
}

BenchmarkContext::BenchmarkContext(std::int64_t n) : n(n) { ResetTimer(); }

void BenchmarkContext::ResetTimer() {
  running = true;
  elapsed = std::chrono::nanoseconds(0);
  bytes = 0;
  allocations = 0;
  startBytes = TotalAllocatedBytes();
  startAllocations = TotalAllocations();
  start = Clock::now();
}

void BenchmarkContext::StopTimer() {
  if (!running) return;
  const Clock::time_point now = Clock::now();
  running = false;
  elapsed += std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  bytes += TotalAllocatedBytes() - startBytes;
  allocations += TotalAllocations() - startAllocations;
}

std::vector<std::string> Arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::string Usage(std::string_view program) {
  std::string u = "usage: ";
  u += program;
  u += " [--run=REGEX] [--bench=REGEX] [--benchtime=DURATION|Nx] [--count=N] [--list=REGEX]"
       " [-v|--verbose] [-h|--help]\n"
       "  --run=REGEX        run the checks whose names match (default: all)\n"
       "  --bench=REGEX      after the checks pass, run the benchmarks whose names match"
       " (default: none)\n"
       "  --benchtime=D|Nx   run each benchmark for about D (e.g. 500ms, 1s, 2.5s, 1m) or"
       " exactly N iterations (default: 1s)\n"
       "  --count=N          run each selected check and benchmark N times (default: 1)\n"
       "  --list=REGEX       print the names of the matching checks and benchmarks and exit\n"
       "  -v, --verbose      print each check's name and result as it runs\n"
       "  -h, --help         print this help\n"
       "A REGEX matches anywhere in a name. Exit status: 0 when every selected check passed,"
       " 1 when one failed or a pattern is invalid, 2 for a malformed command line.\n";
  return u;
}

int Main(const Suite& suite, std::span<const std::string> args, std::ostream& out,
         std::ostream& err) {
  const ParsedCommandLine parsed = ParseCommandLine(args);
  if (!parsed.error.empty()) return fail(suite, err, Problem{2, parsed.error, true});
  const Options& o = parsed.options;
  if (o.help) {
    out << Usage(suite.program) << std::flush;
    return 0;
  }
  if (o.list) return list(suite, *o.list, out, err);

  std::optional<Problem> problem;
  bool passed = true;
  for (std::int64_t round = 0; round < o.count; ++round) {
    for (const Check& c : suite.checks) {
      if (!matches(suite, o.run, c.name, "--run", problem)) {
        if (problem) return fail(suite, err, *problem);
        continue;
      }
      passed = runCheck(c, o, out) && passed;
    }
  }
  if (!passed) {
    out << "FAIL\n" << std::flush;
    return 1;
  }
  out << "PASS\n" << std::flush;
  if (o.bench.empty()) return 0;
  for (const Benchmark& b : suite.benchmarks) {
    if (!matches(suite, o.bench, b.name, "--bench", problem)) {
      if (problem) return fail(suite, err, *problem);
      continue;
    }
    for (std::int64_t round = 0; round < o.count; ++round) runBenchmark(b, o, out);
  }
  return 0;
}

}  // namespace harness
