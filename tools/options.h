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

// The text --help prints, built from the table of options that the parser
// reads too.
std::string_view usage();

enum class Kind { targeted, lowBiased, highBiased, exact };
enum class Format { tsv, csv, json };

// The smallest --error, and the smallest --low-biased or --high-biased
// epsilon: below them the summary grows toward one entry per number and
// costs more than sorting everything (--exact).
constexpr double smallestError = 1e-4;
constexpr double smallestEpsilon = 1e-3;
// The targeted stream is built with each target's error this fraction of the
// error promised there (by default quantile::DefaultError(q), or --error). A summary folds entries
// when the bound at the rank just below them allows it, and a targeted
// bound grows away from its target, so an entry next to a target may be
// wider than the bound at the target itself, and the answer there a fraction
// of a rank past the promise (a whole rank where the promise is under one:
// 94 of the 2001 sizes from 9000 to 11000 missed at p99 without the margin,
// none with it).
constexpr double targetMargin = 0.98;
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
  bool ranks = false;  // --ranks: print each answer's guaranteed ranks too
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
// between tinyQuantile and 1, with the promised error (--error, else the
// library's default rule, quantile::DefaultTargets) times targetMargin.
std::map<double, double> targetsFor(const Options& o);

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_OPTIONS_H_
