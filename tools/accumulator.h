// quantile tool: where one group's numbers go (or all of them), and its
// answers. Every answer is the nearest-rank value, the value of rank
// k = ceil(q * N) (at least 1) among the N numbers sorted ascending, ranks
// counted from 1, with the ranks it is guaranteed to stand at: exactly from a
// sorted list (--exact), from the exact minimum and maximum where k is 1 or
// N, and otherwise from quantile::Stream::QueryWithRanks.

#ifndef QUANTILE_TOOLS_ACCUMULATOR_H_
#define QUANTILE_TOOLS_ACCUMULATOR_H_

#include <quantile/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tools/segments.h"

namespace quantile_tool {

// The nearest rank of q among n > 0 values: ceil(q * n) computed in double
// precision, as QueryWithRanks computes it, within [1, n].
std::int64_t nearestRank(double q, std::int64_t n);

// The numbers of one group in a stream, or for --exact in a plain list; the
// count, minimum and maximum are kept exactly either way.
class Accumulator {
 public:
  Accumulator(bool exact, quantile::Stream prototype)
      : exact_(exact), stream_(std::move(prototype)) {}
  // The stream of merged summaries: counted and answered by the stream
  // alone (a summary keeps no exact minimum).
  explicit Accumulator(quantile::Stream merged)
      : exact_(false), fromSummaries_(true), stream_(std::move(merged)) {}

  // The next numbers, with their minimum and maximum.
  void Add(std::span<const double> values, double min, double max);

  // From now on the numbers go through segments (tools/segments.h) fed by
  // `threads` threads (none: by Add itself), until Finish.
  void Segment(unsigned threads);
  void Finish();

  // Room for n numbers in the --exact list.
  void Reserve(std::size_t n);

  // Forgets every number, keeping the stream's bound and storage: what
  // follows answers as a new Accumulator(exact, prototype) would. Not for
  // one made from merged summaries, nor while segmented.
  void Reset();

  // One answer per q of `qs` (each in [0, 1]), in their order. An exact
  // answer, and one from the minimum or maximum, has MinRank = MaxRank = k;
  // with no numbers every answer is NaN with ranks 0. Reorders the --exact
  // list and flushes the stream's pending values.
  std::vector<quantile::Estimate> Answers(const std::vector<double>& qs);

  std::int64_t Count() const { return fromSummaries_ ? stream_.Count() : count_; }
  const quantile::Stream& Stream() const { return stream_; }

 private:
  bool exact_;
  bool fromSummaries_ = false;
  quantile::Stream stream_;
  std::unique_ptr<SegmentedStream> segments_;
  std::vector<double> values_;
  std::int64_t count_ = 0;
  double min_ = 0;
  double max_ = 0;
};

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_ACCUMULATOR_H_
