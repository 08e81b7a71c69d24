// How a stream batches the values it is given, chosen when it is built:
// `quantile::StreamOptions`, taken by the constructors of <quantile/stream.h>.
//
// Included by <quantile/stream.h>; users need not include it themselves.

#ifndef QUANTILE_OPTIONS_H_
#define QUANTILE_OPTIONS_H_

#include <cstdint>

namespace quantile {

// How many inserted values a stream gathers before it merges them into its
// summary (a flush).
enum class Batch : std::uint8_t {
  // 500 values, always: the stream the constructors build by default, whose
  // every answer, entry and serialized byte stays as it has been. A value
  // costs about m / 500 entry steps for a summary of m entries, so the cost
  // of a value grows with the accuracy asked for.
  kFixed,
  // 500 values until the first flush (the stream is exact until then), then
  // as many values as the bound needs entries at the stream's count, at
  // least 500 and at most 2^20 (and at most 512 while that count is below
  // 1,024), about 1/1.6 of the entries a summary holds on random input: a
  // value costs O(log batch + 1) entry steps whatever the accuracy. The buffer starts small and
  // grows as values come, so a stream
  // of a few dozen values costs a few hundred bytes. The same promise is
  // held, on every input order, with the same size limit (docs/accuracy.md);
  // the answers differ from kFixed's only where the summary compresses.
  kGrowing,
};

// The most headroom a stream takes (StreamOptions::Headroom).
inline constexpr double kMaxHeadroom = 1024;

// What a stream is built with besides its error bound. Not part of the
// bound: streams of one bound and different options merge and combine.
struct StreamOptions {
  quantile::Batch Batch = quantile::Batch::kFixed;
  // How much tighter than its bound the stream compresses: every rank range
  // an entry may span is the bound's divided by Headroom. The stream still
  // promises its bound (`Stream::Bound()`, the text form and the bytes say
  // so) and answers within it; the room left over is what a rollup uses up
  // as it combines summaries level after level (docs/accuracy.md, "Rollups").
  // A stream with headroom h holds about h times the entries. 1, the
  // default, is no headroom; NaN or anything below 1 is taken as 1, and
  // anything above kMaxHeadroom as kMaxHeadroom.
  double Headroom = 1;

  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

}  // namespace quantile

#endif  // QUANTILE_OPTIONS_H_
