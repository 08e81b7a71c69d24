// The harness's command line, parsed (the syntax is in harness/harness.h).

#ifndef HARNESS_COMMAND_LINE_H_
#define HARNESS_COMMAND_LINE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace harness {

// How long each benchmark runs: a duration, or a fixed iteration count when
// `iterations` is positive.
struct BenchTime {
  std::chrono::nanoseconds duration{std::chrono::seconds(1)};
  std::int64_t iterations = 0;
};

struct Options {
  std::string run;                  // check pattern; empty accepts every name
  std::string bench;                // benchmark pattern; empty runs none
  std::optional<std::string> list;  // set by --list
  BenchTime benchTime;
  std::int64_t count = 1;  // at least 1
  bool verbose = false;
  bool help = false;
};

// The outcome of parsing: the options, or (non-empty `error`) a one-line
// reason why the command line is malformed.
struct ParsedCommandLine {
  Options options;
  std::string error;
};

// Parses the arguments after the program's name. A later occurrence of an
// option overrides an earlier one. The value of "--opt value" is the next
// argument, whatever it is.
ParsedCommandLine ParseCommandLine(std::span<const std::string> args);

// Parses a --benchtime value: "<decimal><unit>" with unit ns, us, ms, s, m or h
// (rounded to whole nanoseconds: at least 1ns, at most 10^6 hours), or "<digits>x" (1 to 10^12
// iterations). Returns nothing for anything else.
std::optional<BenchTime> ParseBenchTime(std::string_view text);

}  // namespace harness

#endif  // HARNESS_COMMAND_LINE_H_
