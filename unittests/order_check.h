// Feeds an input order (orders.h) to a stream and measures what the stream
// promises: how many entries it keeps, and how far each answer on a dense
// grid of quantiles stands from the rank it was asked for, against the
// exact sorted values. Shared by unittests/orders_test.cc, which turns the
// misses into failures, and bench/orders_size.cc, which prints the table.

#ifndef QUANTILE_UNITTESTS_ORDER_CHECK_H_
#define QUANTILE_UNITTESTS_ORDER_CHECK_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quantile/stream.h"

namespace quantile::orders {

// A stream under test: how to build it, and its error bound as a function of
// the rank r (from 1) among n values.
struct StreamCase {
  std::string name;
  std::function<Stream()> make;
  BoundKind kind;
  double epsilon;                    // the biased kinds
  std::map<double, double> targets;  // the targeted kind

  // The bound at rank r: 2 eps r (low-biased), 2 eps (n - r) (high-biased),
  // and for a targeted table the least over its targets (q, e) of
  // 2 e r / q for r >= q n and 2 e (n - r) / (1 - q) below.
  double bound(double r, double n) const {
    switch (kind) {
      case BoundKind::kLowBiased:
        return 2 * epsilon * r;
      case BoundKind::kHighBiased:
        return 2 * epsilon * (n - r);
      case BoundKind::kTargeted: {
        double least = std::numeric_limits<double>::infinity();
        for (const auto& [q, e] : targets) {
          least = std::min(least, r >= n * q ? 2 * e * r / q : 2 * e * (n - r) / (1 - q));
        }
        return least;
      }
    }
    return 0;
  }

  // How far (in ranks) the answer for quantile q, asked for rank k, may
  // stand from k: eps k (low-biased), eps (n - k) (high-biased), e n at
  // each target q of a targeted table; nothing between targets.
  std::optional<double> promise(double q, double k, double n) const {
    switch (kind) {
      case BoundKind::kLowBiased:
        return epsilon * k;
      case BoundKind::kHighBiased:
        return epsilon * (n - k);
      case BoundKind::kTargeted: {
        const auto it = targets.find(q);
        if (it == targets.end()) return std::nullopt;
        return it->second * n;
      }
    }
    return std::nullopt;
  }
};

// The four streams every order is fed to.
inline const std::vector<StreamCase>& Streams() {
  static const std::vector<StreamCase>* const streams = [] {
    const std::map<double, double> five{
        {0.01, 0.001}, {0.1, 0.005}, {0.5, 0.005}, {0.9, 0.001}, {0.99, 0.0001}};
    const std::map<double, double> median{{0.5, 0.05}};
    return new std::vector<StreamCase>{
        {"low(0.01)", [] { return NewLowBiased(0.01); }, BoundKind::kLowBiased, 0.01, {}},
        {"high(0.01)", [] { return NewHighBiased(0.01); }, BoundKind::kHighBiased, 0.01, {}},
        {"targeted5", [five] { return NewTargeted(five); }, BoundKind::kTargeted, 0, five},
        {"median(0.05)", [median] { return NewTargeted(median); }, BoundKind::kTargeted, 0, median},
    };
  }();
  return *streams;
}

// Promises are checked only where they allow at least this many ranks:
// below it an off-by-one in the rounding of k would dominate the ratio.
inline constexpr double kMinPromise = 10;

// One answer that broke a promise.
struct Miss {
  double q = 0;
  std::int64_t k = 0;        // the rank asked for, ceil(q n)
  std::int64_t first = 0;    // the ranks the answer truly stands at,
  std::int64_t last = 0;     // [first, last]
  std::int64_t minRank = 0;  // the ranks the stream claimed for it
  std::int64_t maxRank = 0;
  double promise = 0;  // the distance allowed (0: exact)
  double ratio = 0;    // distance / promise (inf when exact failed)
};

// What one (order, stream) run measured.
struct Measurement {
  std::int64_t n = 0;         // values the order has
  std::int64_t inserted = 0;  // values inserted (fewer when aborted)
  bool aborted = false;       // stopped when the entries passed the cap
  std::size_t entries = 0;    // Size() after the last insert
  double worstRatio = 0;      // largest distance / promise over the checked q
  double worstQ = 0;          // where
  int promisesChecked = 0;
  std::vector<Miss> promiseMisses;   // distance > promise
  std::vector<Miss> exactMisses;     // distance > 0 where the bound is under a rank
  std::vector<Miss> intervalMisses;  // [MinRank, MaxRank] holds no true rank
};

// The grid of quantiles answers are checked on: 0.001, 0.002, ..., 0.999.
inline std::vector<double> QuantileGrid() {
  std::vector<double> qs;
  for (int j = 1; j <= 999; ++j) qs.push_back(j / 1000.0);
  return qs;
}

// Inserts `values` (sorted: the same values ascending) into a new stream of
// `stream`, then checks every answer on the grid. Insertion stops early,
// with `aborted` set and no answer checked, once Size() passes `maxEntries`
// (0: never), so that a summary that grows without bound costs little.
// The stream is built with `batch`.
inline Measurement Measure(const StreamCase& stream, std::span<const double> values,
                           std::span<const double> sorted, std::size_t maxEntries,
                           Batch batch = Batch::kFixed) {
  Measurement m;
  m.n = static_cast<std::int64_t>(values.size());
  Stream s = NewStream(stream.make().Bound(), {batch});
  for (double v : values) {
    s.Insert(v);
    ++m.inserted;
    if (maxEntries != 0 && s.Size() > maxEntries) {
      m.aborted = true;
      break;
    }
  }
  m.entries = s.Size();
  if (m.aborted) return m;

  const double n = static_cast<double>(m.n);
  for (double q : QuantileGrid()) {
    const Estimate e = s.QueryWithRanks(q);
    const auto k = static_cast<std::int64_t>(std::ceil(q * n));
    Miss miss;
    miss.q = q;
    miss.k = k;
    miss.first = std::lower_bound(sorted.begin(), sorted.end(), e.Value) - sorted.begin() + 1;
    miss.last = std::upper_bound(sorted.begin(), sorted.end(), e.Value) - sorted.begin();
    miss.minRank = e.MinRank;
    miss.maxRank = e.MaxRank;
    const std::int64_t distance = k < miss.first  ? miss.first - k
                                  : k > miss.last ? k - miss.last
                                                  : 0;
    if (std::max(miss.first, e.MinRank) > std::min(miss.last, e.MaxRank)) {
      m.intervalMisses.push_back(miss);
    }
    if (stream.bound(static_cast<double>(k), n) < 1 && distance != 0) {
      miss.ratio = std::numeric_limits<double>::infinity();
      m.exactMisses.push_back(miss);
    }
    const std::optional<double> promise = stream.promise(q, static_cast<double>(k), n);
    if (promise && *promise >= kMinPromise) {
      ++m.promisesChecked;
      miss.promise = *promise;
      miss.ratio = static_cast<double>(distance) / *promise;
      if (miss.ratio > m.worstRatio) {
        m.worstRatio = miss.ratio;
        m.worstQ = q;
      }
      if (distance > *promise) m.promiseMisses.push_back(miss);
    }
  }
  return m;
}

// One line for a miss: "q=0.999 k=999000 rank=[998980,998980] claimed=[..]
// promise=10 ratio=2.0".
inline std::string Describe(const Miss& miss) {
  char line[200];
  std::snprintf(line, sizeof line,
                "q=%.3f k=%lld rank=[%lld,%lld] claimed=[%lld,%lld] promise=%.6g ratio=%.4g",
                miss.q, static_cast<long long>(miss.k), static_cast<long long>(miss.first),
                static_cast<long long>(miss.last), static_cast<long long>(miss.minRank),
                static_cast<long long>(miss.maxRank), miss.promise, miss.ratio);
  return line;
}

// A table cell: "entries / worst ratio", or ">entries @inserted" when
// insertion stopped early (after `inserted` values, with `entries`).
inline std::string Cell(const Measurement& m) {
  char cell[64];
  if (m.aborted) {
    std::snprintf(cell, sizeof cell, ">%zu @%lld", m.entries, static_cast<long long>(m.inserted));
  } else {
    std::snprintf(cell, sizeof cell, "%zu / %.3f", m.entries, m.worstRatio);
  }
  return cell;
}

// One order's measurements, one per stream of Streams().
struct Row {
  std::string order;
  std::vector<Measurement> cells;
};

// Prints `rows` as a Markdown table: an order a line, a stream a column.
inline void PrintTable(std::FILE* out, std::int64_t n, const std::vector<Row>& rows) {
  std::fprintf(out,
               "Entries / worst distance over promise on the grid q = 0.001 ... 0.999, n = %lld"
               " (\">E @I\": stopped with E entries after I values):\n\n| %-26s |",
               static_cast<long long>(n), "order");
  for (const StreamCase& stream : Streams()) std::fprintf(out, " %-16s |", stream.name.c_str());
  std::fprintf(out, "\n|%s|", std::string(28, '-').c_str());
  for (std::size_t i = 0; i < Streams().size(); ++i) {
    std::fprintf(out, "%s:|", std::string(17, '-').c_str());
  }
  std::fprintf(out, "\n");
  for (const Row& row : rows) {
    std::fprintf(out, "| %-26s |", row.order.c_str());
    for (const Measurement& m : row.cells) std::fprintf(out, " %16s |", Cell(m).c_str());
    std::fprintf(out, "\n");
  }
}

}  // namespace quantile::orders

#endif  // QUANTILE_UNITTESTS_ORDER_CHECK_H_
