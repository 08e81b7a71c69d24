// What the measuring programs of combined summaries share (quantile_measure's
// tree mode and quantile_rollup): the kinds of stream they combine, each with
// the rank error its promise allows at q, and the error of an answer.

#ifndef QUANTILE_DOCS_TREE_KINDS_H_
#define QUANTILE_DOCS_TREE_KINDS_H_

#include <quantile/stream.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

namespace tree_kinds {

// The targeted table both programs measure.
inline const std::map<double, double> table{
    {0.01, 0.001}, {0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

// A kind of stream: its name, how to build one with given options, and the
// rank error its promise allows at q as a fraction of n (half its bound at
// rank q * n, what QueryWithRanks keeps its answers within).
struct Kind {
  const char* name;
  std::function<quantile::Stream(const quantile::StreamOptions&)> make;
  std::function<double(double q)> allowed;
};

inline const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k{
      {"targeted(table)", [](const auto& o) { return quantile::NewTargeted(table, o); },
       [](double q) {
         double f = 1e300;
         for (const auto& [t, e] : table)
           f = std::min(f, q >= t ? 2 * e * q / t : 2 * e * (1 - q) / (1 - t));
         return f / 2;
       }},
      {"low-biased(0.01)", [](const auto& o) { return quantile::NewLowBiased(0.01, o); },
       [](double q) { return 0.01 * q; }},
      {"high-biased(0.01)", [](const auto& o) { return quantile::NewHighBiased(0.01, o); },
       [](double q) { return 0.01 * (1 - q); }},
  };
  return k;
}

// The distance from rank ceil(q * n) (at least 1) to the ranks v holds in
// `sorted`, as a fraction of n: the nearest-rank answer's error.
inline double nearestRankError(const std::vector<double>& sorted, double v, double q) {
  const double n = static_cast<double>(sorted.size());
  const double lowest = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin() + 1;
  const double highest = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  const double target = std::max(1.0, std::ceil(q * n - 1e-9 * n));
  if (target < lowest) return (lowest - target) / n;
  if (target > highest) return (target - highest) / n;
  return 0;
}

}  // namespace tree_kinds

#endif  // QUANTILE_DOCS_TREE_KINDS_H_
