// Internals of the quantile library: the index that lets a summary answer a
// query in O(log m) instead of walking its m entries. Not for use outside
// quantile/ and the unit tests.

#ifndef QUANTILE_INTERNAL_QUERY_INDEX_H_
#define QUANTILE_INTERNAL_QUERY_INDEX_H_

#include <cstddef>
#include <span>
#include <vector>

#include "quantile/sample.h"

namespace quantile::internal {

// The query walk over a list of entries l[0, len) holds a running rank
// r_j = l[0].Width + ... + l[j-1].Width (summed left to right) and stops at
// the first position j >= 1 where r_j + l[j].Width + l[j].Delta > t,
// answering l[j - 1].Value (or the last value when no position qualifies).
//
// The index splits positions into blocks of kBlock and keeps, per block, the
// rank the walk holds at its first position and the largest
// rank + Width + Delta up to its end (NaN sums left out), which is
// non-decreasing: the block that holds the answer is the first whose reach
// exceeds t. It answers exactly as the walk does. Valid until the list
// changes; the owner calls invalidate() then, and it is rebuilt on the next
// query (O(m)).
class QueryIndex {
 public:
  static constexpr std::size_t kBlock = 8;

  void invalidate() { valid_ = false; }
  // Invalidates the index and releases its storage.
  void release() {
    valid_ = false;
    blockRank_ = {};
    blockReach_ = {};
  }
  bool valid() const { return valid_; }

  // The walk's answer for target rank t over `entries`, rebuilding the
  // index first if needed. REQUIRES: entries is not empty.
  double find(std::span<const Sample> entries, double t);

  // The walk's running rank after entry j: entries[0].Width + ... +
  // entries[j].Width, summed left to right, rebuilding the index first if
  // needed. O(kBlock). REQUIRES: j < entries.size().
  double rankThrough(std::span<const Sample> entries, std::size_t j);

 private:
  void build(std::span<const Sample> entries);

  std::vector<double> blockRank_;
  std::vector<double> blockReach_;
  bool valid_ = false;
  // The block the last query ended in: a hint, checked before use, since
  // successive queries often land in the same block (a sweep over q, or
  // repeated percentiles).
  std::size_t lastBlock_ = 0;
};

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_QUERY_INDEX_H_
