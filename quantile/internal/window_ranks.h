// Internals of the quantile library: the rank lists a WindowedStream answers
// from, and the query over two of them combined. Not for use outside
// quantile/ and the unit tests.

#ifndef QUANTILE_INTERNAL_WINDOW_RANKS_H_
#define QUANTILE_INTERNAL_WINDOW_RANKS_H_

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "quantile/internal/numbers.h"
#include "quantile/sample.h"

namespace quantile::internal {

// A list of entries ascending by value with their rank ranges: entry j
// stands somewhere in ranks [low(j), high(j)] of total() values, low(j)
// being the running sum of the widths of entries 0..j (summed left to
// right) and high(j) = low(j) + entry j's delta.
class RankList {
 public:
  // A stream's entries, ascending by value.
  void assign(std::span<const Sample> entries);
  // Values ascending, each an entry {v, 1, 0}.
  void assignUnits(std::span<const double> values);
  // The entries of a and b in one ascending list (a's first among equal
  // values), each entry's range widened by the other list's range at its
  // value: past entry i - 1 of a list (and before entry i) the count of its
  // values at or below the entry's value lies in [low(i - 1), high(i) - 1]
  // (0 before the first entry; its total past the last). The sums of both
  // lists' ranges bound the combined rank. This is internal::CombineStreams
  // without compression, kept as ranks: its entries' running widths and
  // widened deltas, the same bits when the widths are whole.
  // A and B are RankList or RankView.
  template <typename A, typename B>
  void combine(const A& a, const B& b);
  // The value whose rank range lies least far from q * total(): among the
  // entries two either side of where low passes q * total(), the first
  // whose max(r - low, high - r) is least. NaN answers the last value, a q
  // outside [0, 1] the nearest end. REQUIRES: not empty.
  double query(double q) const {
    if (isNaN(q)) return value_.back();
    const double r = clampToUnit(q) * total_;
    // Where the lows pass r: at once when that is where the last query's
    // r fell (a sweep over q, repeated percentiles), else by a search.
    const std::size_t n = low_.size();
    std::size_t past = last_;
    if (past > n || (past > 0 && r < low_[past - 1]) || (past < n && !(r < low_[past]))) {
      past = static_cast<std::size_t>(std::upper_bound(low_.begin(), low_.end(), r) - low_.begin());
      last_ = past;
    }
    return nearest(r, past);
  }

  std::size_t size() const { return value_.size(); }
  double value(std::size_t j) const { return value_[j]; }
  double low(std::size_t j) const { return low_[j]; }
  double high(std::size_t j) const { return high_[j]; }
  double total() const { return total_; }
  // The lows in order, for searches.
  const double* lowBegin() const { return low_.data(); }

 private:
  // The value of the entry nearest r among entries [past - 2, past + 2).
  double nearest(double r, std::size_t past) const;

  std::vector<double> value_, low_, high_;
  double total_ = 0;
  // Where the last query found the lows passing its r.
  mutable std::size_t last_ = 0;
};

// The accessors of a RankList over a stream's entries read in place (and
// valid while they stay unchanged), storing only the running sums of the
// widths; pending values (each {v, 1, 0}) are copied into entries of its
// own. `repoint` aims it at the same entries after they moved.
class RankView {
 public:
  // `entries` ascending by value. `exactWidths`: every width is a whole
  // number and their sum is below 2^53, so that every running sum is exact
  // in any order; they are then summed in blocks of independent sums, which
  // gives the left-to-right sums without their chain of additions.
  void assign(std::span<const Sample> entries, bool exactWidths);
  // `values` ascending.
  void assignUnits(std::span<const double> values);
  void repoint(std::span<const Sample> entries) {
    entries_ = entries.empty() ? std::span<const Sample>(units_) : entries;
  }

  std::size_t size() const { return low_.size(); }
  double value(std::size_t j) const { return entries_[j].Value; }
  double low(std::size_t j) const { return low_[j]; }
  double high(std::size_t j) const { return low_[j] + entries_[j].Delta; }
  double total() const { return low_.empty() ? 0 : low_.back(); }

 private:
  std::span<const Sample> entries_;
  std::vector<Sample> units_;
  std::vector<double> low_;
};

// RankList::combine(a, b) followed by query(q), answered without building
// the combined list: the same value, bit for bit, found by binary searches
// over a and b, O(log(m) ^ 2) for lists of m entries. B is RankList or
// RankView. REQUIRES: a and b not both empty.
template <typename B>
double queryCombined(const RankList& a, const B& b, double q);

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_WINDOW_RANKS_H_
