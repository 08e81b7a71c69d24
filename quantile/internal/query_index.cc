#include "quantile/internal/query_index.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "quantile/internal/numbers.h"

namespace quantile::internal {

void QueryIndex::build(std::span<const Sample> l) {
  const std::size_t len = l.size();
  const std::size_t blocks = len <= 1 ? 0 : (len - 1) / kBlock + 1;
  reach_.resize(len + 1);
  blockRank_.resize(blocks);
  double r = 0;
  double reach = -std::numeric_limits<double>::infinity();
  reach_[0] = reach;
  for (std::size_t j = 1; j < len; ++j) {
    r += l[j - 1].Width;
    if (j == 1 || j % kBlock == 0) blockRank_[j / kBlock] = r;
    const double s = r + l[j].Width + l[j].Delta;
    if (s > reach) reach = s;
    reach_[j] = reach;
  }
  reach_[len] = std::numeric_limits<double>::infinity();
  buildValues(l);
  last_ = 0;
  valid_ = true;
}

void QueryIndex::buildValues(std::span<const Sample> l) {
  blockValue_.resize((l.size() + kBlock - 1) / kBlock);
  for (std::size_t b = 0; b < blockValue_.size(); ++b) blockValue_[b] = l[b * kBlock].Value;
  lastBlock_ = 0;
  ranksValid_ = true;
}

void QueryIndex::buildRanks(std::span<const Sample> l, bool exact) {
  if (valid_ || ranksValid_) return;
  if (!exact) {
    build(l);
    return;
  }
  const std::size_t len = l.size();
  if (len <= 1) {
    blockRank_.clear();
    buildValues(l);
    return;
  }
  // Block b starts at position kBlock * b (position 1 for block 0) with
  // the widths of the entries before it: the sum of each block's kBlock
  // widths is independent of the others', and the running sum over the
  // blocks is one addition a block. The first value of each block is read
  // in the same pass.
  const std::size_t blocks = (len - 1) / kBlock + 1;
  blockRank_.resize(blocks);
  blockValue_.resize(blocks);
  double* const rank = blockRank_.data();
  double* const value = blockValue_.data();
  rank[0] = l[0].Width;
  value[0] = l[0].Value;
  double r = 0;
  for (std::size_t b = 1; b < blocks; ++b) {
    const Sample* const e = l.data() + (b - 1) * kBlock;
    const double sum = ((e[0].Width + e[1].Width) + (e[2].Width + e[3].Width)) +
                       ((e[4].Width + e[5].Width) + (e[6].Width + e[7].Width));
    r += sum;
    rank[b] = r;
    value[b] = e[kBlock].Value;
  }
  lastBlock_ = 0;
  ranksValid_ = true;
}

std::size_t QueryIndex::landing(std::span<const Sample> l, double v) {
  if (l.empty()) return 0;
  if (!valid_ && !ranksValid_) build(l);
  // The blocks whose first value is at or below v (all of them for NaN, as
  // std::upper_bound finds no value above NaN): a prefix, the values
  // ascending.
  const double* const first = blockValue_.data();
  const std::size_t blocks = blockValue_.size();
  std::size_t lo = lastBlock_;
  // Where the last landing's block still brackets v (a sweep over v, as a
  // CDF is drawn), no search.
  if (!(lo < blocks && !(v < first[lo]) && (lo + 1 == blocks || v < first[lo + 1]))) {
    std::size_t count = blocks;
    lo = 0;
    while (count > 1) {
      const std::size_t half = count / 2;
      // Both places the next step may read, fetched while this one decides.
      __builtin_prefetch(first + lo + half / 2);
      __builtin_prefetch(first + lo + half + half / 2);
      lo = v < first[lo + half] ? lo : lo + half;
      count -= half;
    }
    if (v < first[lo]) return 0;
    lastBlock_ = lo;
  }
  // Block lo starts at or below v and the next one (if any) above it: the
  // landing lies past its first entry and at most at the next block's.
  const std::size_t end = std::min(l.size(), (lo + 1) * kBlock);
  std::size_t j = lo * kBlock + 1;
  while (j < end && !(v < l[j].Value)) ++j;
  return j;
}

std::size_t QueryIndex::countAtOrBelow(std::size_t len, double t) {
  const double* const reach = reach_.data();
  std::size_t k = last_;
  if (reach[k] <= t) {
    // A sweep moves forward a few positions at a time: step there.
    const std::size_t stop = std::min(len, k + 9);
    while (k + 1 < stop && reach[k + 1] <= t) ++k;
    if (!(reach[k + 1] <= t)) return last_ = k;
  }
  const double* b = reach + 1;
  std::size_t count = len - 1;
  if (count == 0) return last_ = 0;
  while (count > 1) {
    const std::size_t half = count / 2;
    b = b[half] <= t ? b + half : b;
    count -= half;
  }
  return last_ = static_cast<std::size_t>(b - reach) - 1 + (*b <= t ? 1 : 0);
}

double QueryIndex::find(std::span<const Sample> l, double t) {
  assert(!l.empty());
  if (!valid_) build(l);
  // No reach is at most NaN, yet the walk answers the last value for it.
  if (isNaN(t)) return l.back().Value;
  return l[countAtOrBelow(l.size(), t)].Value;
}

std::optional<double> QueryIndex::findShared(std::span<const Sample> l, double lo, double hi) {
  assert(!l.empty());
  if (!(lo <= hi)) return std::nullopt;
  if (!valid_) build(l);
  const std::size_t k = countAtOrBelow(l.size(), lo);
  if (reach_[k + 1] <= hi) return std::nullopt;
  return l[k].Value;
}

double QueryIndex::rankThrough(std::span<const Sample> l, std::size_t j) {
  assert(j < l.size());
  if (j == 0) return l[0].Width;
  if (!valid_ && !ranksValid_) build(l);
  // Position j is in block j / kBlock, whose first position (1 for block 0)
  // the walk reaches holding blockRank_.
  const std::size_t b = j / kBlock;
  double r = blockRank_[b];
  for (std::size_t k = std::max<std::size_t>(b * kBlock, 1); k < j; ++k) r += l[k].Width;
  return r + l[j].Width;
}

}  // namespace quantile::internal
