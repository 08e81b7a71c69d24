// One entry of a quantile summary or of a stream's pending buffer.
//
// Included by <quantile/stream.h>; users need not include it themselves.

#ifndef QUANTILE_SAMPLE_H_
#define QUANTILE_SAMPLE_H_

#include <vector>

namespace quantile {

// An observed value annotated with how many observations it stands for and how
// uncertain its rank is.
//
// `Value`: the observed value.
// `Width`: how many observations the entry stands for; 1 for a freshly inserted value.
// `Delta`: how far the entry's true rank may lie above its lowest possible rank;
//          0 for a freshly inserted value.
//
// An aggregate: `Sample{v, 1, 0}` is a single observation of `v`.
struct Sample {
  double Value;
  double Width;
  double Delta;

  // Field-by-field equality of doubles (so a NaN field is never equal).
  friend bool operator==(const Sample&, const Sample&) = default;
};

// An ordered list of samples. Streams sort such lists ascending by `Value` under
// the strict comparison `a.Value < b.Value`; the order among equal values is
// unspecified.
using Samples = std::vector<Sample>;

}  // namespace quantile

#endif  // QUANTILE_SAMPLE_H_
