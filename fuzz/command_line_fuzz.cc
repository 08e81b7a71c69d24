// Fuzzes the harness's command line and the program's name matcher.
//
// The input's bytes, split at NUL bytes, are the arguments after the program's
// name. They run through harness::Main with the program's real check and
// benchmark names and its real matcher, but with check and benchmark functions
// that do nothing (the checks themselves are not under test here, and a
// trivial benchmark keeps any --benchtime cheap). Whatever the arguments:
//
//   - Main returns 0, 1 or 2, and never crashes;
//   - 2 comes with "quantile_check: <reason>" on one line, then the usage, on
//     standard error, and nothing on standard output;
//   - 1 comes with "quantile_check: invalid pattern for <option>: ..." on one
//     line on standard error (every check here passes);
//   - 0 comes with nothing on standard error.
//
// The matcher is also compared with a fresh compilation of the same pattern:
// its cache must never change an answer.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "_test/match.h"
#include "harness/command_line.h"
#include "harness/harness.h"

namespace {

void pass(harness::CheckContext&) {}
void idle(harness::BenchmarkContext&) {}

constexpr harness::Check kChecks[] = {
    {"TestTargetedQuery", pass}, {"TestLowBiasedQuery", pass},      {"TestHighBiasedQuery", pass},
    {"TestUncompressed", pass},  {"TestUncompressedSamples", pass}, {"TestUncompressedOne", pass},
    {"TestDefaults", pass},
};

constexpr harness::Benchmark kBenchmarks[] = {
    {"BenchmarkInsertTargeted", idle}, {"BenchmarkInsertTargetedSmallEpsilon", idle},
    {"BenchmarkInsertBiased", idle},   {"BenchmarkInsertBiasedSmallEpsilon", idle},
    {"BenchmarkQuery", idle},          {"BenchmarkQuerySmallEpsilon", idle},
};

// Runs count times at most this often, to keep one input fast.
constexpr std::int64_t kMaxCount = 16;

void require(bool ok, const char* what, const std::string& out, const std::string& err) {
  if (ok) return;
  std::cerr << "violated: " << what << "\n--- stdout:\n" << out << "\n--- stderr:\n" << err << '\n';
  std::abort();
}

bool oneLineWithPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && !text.empty() && text.back() == '\n' &&
         text.find('\n') == text.size() - 1;
}

void checkMatcher(const std::string& pattern, std::string_view name) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 fresh(pattern, options);
  for (int i = 0; i < 2; ++i) {
    const harness::MatchResult r = quantile::matchString(pattern, name);
    if (r.error.empty() != fresh.ok() ||
        (fresh.ok() && r.matched != RE2::PartialMatch(name, fresh))) {
      std::cerr << "matcher disagrees with a fresh compilation\n";
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) args.clear();

  const harness::ParsedCommandLine parsed = harness::ParseCommandLine(args);
  if (parsed.error.empty() && parsed.options.count > kMaxCount) return -1;

  std::ostringstream outStream;
  std::ostringstream errStream;
  const harness::Suite suite{"quantile_check", kChecks, kBenchmarks, quantile::matchString};
  const int status = harness::Main(suite, args, outStream, errStream);
  const std::string out = outStream.str();
  const std::string err = errStream.str();

  require(status == 0 || status == 1 || status == 2, "status is 0, 1 or 2", out, err);
  if (status == 2) {
    require(out.empty(), "nothing on stdout for a malformed command line", out, err);
    const std::size_t firstLine = err.find('\n');
    require(err.starts_with("quantile_check: ") && firstLine != std::string::npos &&
                err.substr(firstLine + 1) == harness::Usage("quantile_check"),
            "a one-line reason and the usage on stderr", out, err);
    require(!parsed.error.empty(), "the parser agrees the command line is malformed", out, err);
  } else if (status == 1) {
    require(oneLineWithPrefix(err, "quantile_check: invalid pattern for --"),
            "an invalid-pattern message on stderr", out, err);
  } else {
    require(err.empty(), "nothing on stderr after success", out, err);
  }

  for (const std::string& a : args) checkMatcher(a, "TestUncompressedSamples");
  return 0;
}
