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
  last_ = 0;
  valid_ = true;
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
  if (!valid_) build(l);
  // Position j is in block j / kBlock, whose first position (1 for block 0)
  // the walk reaches holding blockRank_.
  const std::size_t b = j / kBlock;
  double r = blockRank_[b];
  for (std::size_t k = std::max<std::size_t>(b * kBlock, 1); k < j; ++k) r += l[k].Width;
  return r + l[j].Width;
}

}  // namespace quantile::internal
