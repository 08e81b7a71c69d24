/*
 * Gathers numbers batch by batch and answers quantiles by nearest rank. Add sends each batch to
 * the list, the segments or the stream, and tracks count, minimum and maximum beside them. Segment
 * diverts later batches into a SegmentedStream built from stream_; Finish puts its result back in
 * stream_, so it must run before Answers, which reads no segments.
 */
#include "tools/accumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quantile_tool {
namespace {

// The answers of ranks k for `qs` from `values` (reordered in place), each
// the order statistic of its rank.
std::vector<quantile::Estimate> exactAnswers(std::vector<double>& values,
                                             const std::vector<double>& qs) {
  const auto n = static_cast<std::int64_t>(values.size());
  std::vector<std::pair<std::int64_t, std::size_t>> ranks;  // rank, index into qs
  for (std::size_t i = 0; i < qs.size(); ++i) ranks.emplace_back(nearestRank(qs[i], n), i);
  // Ascending ranks let each selection start where the last one ended: for ranks 3 and 7 of 10,
  // the second call only partitions positions 2 to 9.
  std::sort(ranks.begin(), ranks.end());
  std::vector<quantile::Estimate> out(qs.size());
  auto from = values.begin();
  for (const auto& [rank, i] : ranks) {
    const auto at = values.begin() + (rank - 1);
    if (at >= from) {
      std::nth_element(from, at, values.end());
      from = at;
    }
    out[i] = {*at, rank, rank};
  }
  return out;
}

}  // namespace

std::int64_t nearestRank(double q, std::int64_t n) {
  const double k = std::ceil(q * static_cast<double>(n));
  // Negated so that a NaN product also gives rank 1, as q = 0 does; q = 0.5 with n = 5 gives
  // ceil(2.5) = 3.
  if (!(k > 1)) return 1;
  if (k >= static_cast<double>(n)) return n;
  return static_cast<std::int64_t>(k);
}

void Accumulator::Add(std::span<const double> values, double min, double max) {
  if (values.empty()) return;
  if (exact_) {
    values_.insert(values_.end(), values.begin(), values.end());
  } else if (segments_) {
    segments_->Add(values);
  } else {
    stream_.InsertMany(values);
  }
  // The first batch must overwrite the initial 0, which would otherwise stay the minimum of
  // positive numbers; hence count_ is raised last.
  if (count_ == 0 || min < min_) min_ = min;
  if (count_ == 0 || max > max_) max_ = max;
  count_ += static_cast<std::int64_t>(values.size());
}

void Accumulator::Segment(unsigned threads) {
  segments_ = std::make_unique<SegmentedStream>(stream_, threads);
}

void Accumulator::Finish() {
  if (!segments_) return;
  stream_ = segments_->Finish();
  segments_.reset();
}

void Accumulator::Reset() {
  stream_.Reset();
  values_.clear();
  count_ = 0;
  min_ = 0;
  max_ = 0;
}

void Accumulator::Reserve(std::size_t n) {
  if (exact_) values_.reserve(n);
}

std::vector<quantile::Estimate> Accumulator::Answers(const std::vector<double>& qs) {
  const std::int64_t n = Count();
  if (n == 0) {
    return std::vector<quantile::Estimate>(
        qs.size(), quantile::Estimate{std::numeric_limits<double>::quiet_NaN(), 0, 0});
  }
  if (exact_) return exactAnswers(values_, qs);
  std::vector<quantile::Estimate> out(qs.size());
  for (std::size_t i = 0; i < qs.size(); ++i) {
    // Merged summaries never pass through Add, so min_ and max_ hold nothing usable for them.
    if (!fromSummaries_) {
      const std::int64_t rank = nearestRank(qs[i], n);
      if (rank == 1) {
        out[i] = {min_, 1, 1};
        continue;
      }
      if (rank == n) {
        out[i] = {max_, n, n};
        continue;
      }
    }
    // Exact too while the stream holds every number (fewer than 500).
    out[i] = stream_.QueryWithRanks(qs[i]);
  }
  return out;
}

}  // namespace quantile_tool
