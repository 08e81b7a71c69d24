#include "quantile/internal/query_index.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace quantile::internal {

void QueryIndex::build(std::span<const Sample> l) {
  // Replays the walk once: block b holds positions [b * kBlock, (b + 1) *
  // kBlock), the first block starting at 1.
  const std::size_t len = l.size();
  const std::size_t blocks = len <= 1 ? 0 : (len - 1) / kBlock + 1;
  blockRank_.resize(blocks);
  blockReach_.resize(blocks);
  double r = 0;
  double reach = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 1; j < len; ++j) {
    r += l[j - 1].Width;
    const std::size_t b = j / kBlock;
    if (j == 1 || j % kBlock == 0) blockRank_[b] = r;
    const double s = r + l[j].Width + l[j].Delta;
    if (s > reach) reach = s;
    if ((j + 1) % kBlock == 0 || j + 1 == len) blockReach_[b] = reach;
  }
  valid_ = true;
}

double QueryIndex::find(std::span<const Sample> l, double t) {
  assert(!l.empty());
  if (!valid_) build(l);
  const std::size_t blocks = blockReach_.size();
  std::size_t b = lastBlock_;
  if (!(b < blocks && t < blockReach_[b] && (b == 0 || !(t < blockReach_[b - 1])))) {
    b = static_cast<std::size_t>(
        std::upper_bound(blockReach_.begin(), blockReach_.end(), t,
                         [](double target, double reach) { return target < reach; }) -
        blockReach_.begin());
    if (b == blocks) return l.back().Value;
    lastBlock_ = b;
  }
  const std::size_t lo = std::max<std::size_t>(b * kBlock, 1);
  const std::size_t hi = std::min(l.size(), (b + 1) * kBlock);
  double r = blockRank_[b];
  for (std::size_t j = lo; j < hi; ++j) {
    if (r + l[j].Width + l[j].Delta > t) return l[j - 1].Value;
    r += l[j].Width;
  }
  assert(false && "query index out of step with the list");
  return l.back().Value;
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
