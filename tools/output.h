// quantile tool: the results as tsv, csv or json, and writing them (or any
// other text for standard output) with every failure reported.

#ifndef QUANTILE_TOOLS_OUTPUT_H_
#define QUANTILE_TOOLS_OUTPUT_H_

#include <quantile/stream.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/options.h"

namespace quantile_tool {

// The answers for one group (or for everything, with an empty key).
struct Row {
  std::string key;
  std::int64_t count = 0;
  std::vector<quantile::Estimate> answers;  // one per requested quantile
};

// The whole output as `o` asks for it (its format, quantiles, groups and
// --ranks): ungrouped, `rows` holds one row. `total` is the count of all
// numbers read.
std::string formatResults(const Options& o, std::int64_t total, const std::vector<Row>& rows);

// Writes `text` to standard output. Returns false after reporting
// "quantile: cannot write the output: REASON" on standard error when it
// cannot. (A closed pipe ends the process by SIGPIPE first, as for other
// tools, unless SIGPIPE is ignored.)
bool writeOutput(std::string_view text);

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_OUTPUT_H_
