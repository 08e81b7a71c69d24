// Internals of the quantile library: the index that lets a summary answer a
// query in O(log m) instead of walking its m entries. Not for use outside
// quantile/ and the unit tests.

#ifndef QUANTILE_INTERNAL_QUERY_INDEX_H_
#define QUANTILE_INTERNAL_QUERY_INDEX_H_

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "quantile/sample.h"

namespace quantile::internal {

// The query walk over a list of entries l[0, len) holds a running rank
// r_j = l[0].Width + ... + l[j-1].Width (summed left to right) and stops at
// the first position j >= 1 where r_j + l[j].Width + l[j].Delta > t,
// answering l[j - 1].Value (or the last value when no position qualifies,
// as for a NaN t).
//
// The index keeps, per position j >= 1, the largest r_i + Width + Delta over
// positions 1..j (NaN sums left out): non-decreasing, and above t for the
// first time exactly where the walk stops. So the answer is l[k].Value for k
// the number of positions whose reach is at most t, found by a binary search
// that does not branch on the data, or at once when t falls where the last
// query's did (a sweep over q, repeated percentiles). It answers exactly as
// the walk does. Valid until the list changes; the owner calls invalidate()
// then, and it is rebuilt on the next query (O(m), 8 bytes per entry plus
// one double per 8 entries).
class QueryIndex {
 public:
  static constexpr std::size_t kBlock = 8;

  void invalidate() {
    valid_ = false;
    ranksValid_ = false;
  }
  // Invalidates the index and releases its storage.
  void release() {
    invalidate();
    // Assigning {} would keep the capacity; a fresh vector does not.
    reach_ = std::vector<double>();
    blockRank_ = std::vector<double>();
    blockValue_ = std::vector<double>();
  }

  // The walk's answer for target rank t over `entries`, rebuilding the
  // index first if needed. REQUIRES: entries is not empty.
  double find(std::span<const Sample> entries, double t);
  // The walk's answer shared by every target rank in [lo, hi], or nothing
  // when two of them get different answers (or lo <= hi fails, as for NaN).
  // The count of reaches at or below t grows with t, so the answer is shared
  // exactly when no reach lies in (lo, hi]: one comparison beyond find(lo).
  // REQUIRES: entries is not empty.
  std::optional<double> findShared(std::span<const Sample> entries, double lo, double hi);

  // True when the index is valid and the last query's answer, the value of
  // entry last(), is the walk's answer for every target in [lo, hi]:
  // reach_[last_] <= lo and hi < reach_[last_ + 1] (the sentinel +inf after
  // the last position makes that one comparison). False for NaN.
  bool lastHolds(double lo, double hi) const {
    // One branch on both comparisons: where they differ (a random target
    // past the last one's entry) neither is predictable.
    return valid_ &&
           (static_cast<int>(reach_[last_] <= lo) & static_cast<int>(hi < reach_[last_ + 1])) != 0;
  }
  std::size_t last() const { return last_; }

  // The walk's running rank after entry j: entries[0].Width + ... +
  // entries[j].Width, summed left to right, building the ranks of the
  // blocks first if needed. O(kBlock). REQUIRES: j < entries.size().
  double rankThrough(std::span<const Sample> entries, std::size_t j);

  // Builds what rankThrough and landing read (the first rank and value of
  // each block), not the reaches, unless they are built: what answering
  // near a rank needs, in one pass over the entries. `exact`: every width
  // is a whole number and their total is below 2^53, so that any order of
  // addition gives the running sums, and the blocks are summed side by side.
  void buildRanks(std::span<const Sample> entries, bool exact);

  // The position of the first entry whose value exceeds v (entries.size()
  // when none does, as for NaN): std::upper_bound by value, found by a
  // search over the first value of each block of kBlock entries (an eighth
  // of the list, where a random v costs a few cache misses rather than one
  // a step) and then within one block. Rebuilds the index first if needed.
  std::size_t landing(std::span<const Sample> entries, double v);

 private:
  void build(std::span<const Sample> entries);
  void buildValues(std::span<const Sample> entries);
  // The count of positions 1..len-1 whose reach is at most t (not NaN),
  // from the last query's count when t falls there or a few positions on.
  std::size_t countAtOrBelow(std::size_t len, double t);

  // reach_[j] for positions 1..len-1; reach_[0] is -inf and reach_[len]
  // +inf, so that every t but NaN lies between two of them.
  std::vector<double> reach_;
  // The running rank r_j at the first position of each block of kBlock
  // positions (position 1 for the first block).
  std::vector<double> blockRank_;
  // The value of entry kBlock * b, the first of block b.
  std::vector<double> blockValue_;
  // The block the last landing search ended in.
  std::size_t lastBlock_ = 0;
  // valid_: all of the index; ranksValid_: blockRank_ and blockValue_.
  bool valid_ = false;
  bool ranksValid_ = false;
  // The count of positions the last query found at or below its target;
  // below the entry count whenever the index is valid.
  std::size_t last_ = 0;
};

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_QUERY_INDEX_H_
