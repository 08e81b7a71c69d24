// The error bound a stream was built with, as the caller can read it back
// (Stream::Bound()) to check that two streams are compatible before merging.
//
// Included by <quantile/stream.h>; users need not include it themselves.

#ifndef QUANTILE_BOUND_H_
#define QUANTILE_BOUND_H_

#include <map>

namespace quantile {

// Which of the three constructors built a stream.
enum class BoundKind {
  kLowBiased,   // NewLowBiased(Epsilon)
  kHighBiased,  // NewHighBiased(Epsilon)
  kTargeted,    // NewTargeted(Targets)
};

// A stream's error bound in canonical form: the parameters as the
// constructor normalised them (see NewLowBiased and NewTargeted), so that two
// streams built from equivalent arguments compare equal.
//
// `Epsilon`: the low- or high-biased epsilon, never NaN, negative or -0;
//            0 for a targeted bound.
// `Targets`: the targeted table (quantile -> allowed error), each quantile in
//            [0, 1] and each error never NaN, negative or -0; empty for the
//            biased bounds.
struct BoundParameters {
  BoundKind Kind = BoundKind::kLowBiased;
  double Epsilon = 0;
  std::map<double, double> Targets;

  friend bool operator==(const BoundParameters&, const BoundParameters&) = default;
};

}  // namespace quantile

#endif  // QUANTILE_BOUND_H_
