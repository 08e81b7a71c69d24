// quantile tool: the command line. What the options are, how they are read,
// and the checks that refuse a combination or a value before any input is read.

#ifndef QUANTILE_TOOLS_OPTIONS_H_
#define QUANTILE_TOOLS_OPTIONS_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/parse.h"

namespace quantile_tool {

extern const std::string_view usage;

enum class Kind { targeted, lowBiased, highBiased, exact };
enum class Format { tsv, csv, json };

// The smallest --error, and the smallest --low-biased or --high-biased
// epsilon: below them the summary grows toward one entry per number and
// costs more than sorting everything (--exact).
constexpr double smallestError = 1e-4;
constexpr double smallestEpsilon = 1e-3;
// The default targeted error at q is min(q, 1 - q) / defaultDivisor.
constexpr double defaultDivisor = 100;
// A quantile below this is the minimum for every count a stream can hold
// (2^63): ceil(q * N) is 1, so it needs no target.
constexpr double tinyQuantile = 0x1p-63;
constexpr std::size_t mostQuantiles = 100;

struct Options {
  std::vector<double> quantiles{0.5, 0.9, 0.99, 0.999};
  Kind kind = Kind::targeted;
  std::optional<double> error;  // --error=E
  double epsilon = 0;           // --low-biased / --high-biased
  bool allowWide = false;
  bool help = false;
  bool version = false;
  bool merge = false;
  std::optional<std::string> save;
  ParseRules rules;
  std::size_t maxGroups = 100000;
  Format format = Format::tsv;
  unsigned jobs = 1;
  std::vector<std::string> files;
  std::vector<std::string> warnings;  // for standard error, before any input is read
};

// Fills `o` from the command line; returns the reason when it is malformed
// or asks for something refused (empty when all is well).
std::string parseCommandLine(int argc, char** argv, Options& o);

// The targeted stream's table for `o`: one target per requested q strictly
// between tinyQuantile and 1.
std::map<double, double> targetsFor(const Options& o);

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_OPTIONS_H_
